#include "desktop/tray/tray.h"

#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "desktop/notify/session_testing.h"
#include "pkg/base/file.h"
#include "testsupport/scoped_env.h"
#include "testsupport/tempdir.h"

namespace quenlor::desktop::tray {
namespace {

// GTK opens its display once per process: one private X server and session
// bus (with no tray host on it) for the whole suite.
class TrayUnderX : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto display = testing::Display::Start();
    ASSERT_TRUE(display) << display.error().message();
    display_ = display->release();
    auto bus = testing::PrivateBus::Start();
    ASSERT_TRUE(bus) << bus.error().message();
    bus_ = bus->release();
    setenv("DISPLAY", display_->name().c_str(), 1);
    setenv("NO_AT_BRIDGE", "1", 1);  // the private bus has no accessibility bus
    setenv("DBUS_SESSION_BUS_ADDRESS", bus_->address().c_str(), 1);
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  }
  static void TearDownTestSuite() {
    delete bus_;
    delete display_;
  }
  void SetUp() override {
    if (!display_ || !bus_) GTEST_SKIP() << "no X server or session bus";
  }

  // Runs the main loop until cond holds or the deadline passes.
  static bool PumpUntil(const std::function<bool()>& cond, std::chrono::seconds deadline = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    const guint tick = g_timeout_add(10, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    while (!cond() && std::chrono::steady_clock::now() < end) g_main_context_iteration(nullptr, TRUE);
    g_source_remove(tick);
    return cond();
  }

  static testing::Display* display_;
  static testing::PrivateBus* bus_;
};
testing::Display* TrayUnderX::display_ = nullptr;
testing::PrivateBus* TrayUnderX::bus_ = nullptr;

void OnMain(std::function<void()> f) {
  g_idle_add(
      [](gpointer p) -> gboolean {
        std::unique_ptr<std::function<void()>> f(static_cast<std::function<void()>*>(p));
        (*f)();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(f)));
}

struct Calls {
  std::mutex mu;
  std::vector<std::string> list;
  void Add(std::string s) {
    std::lock_guard lock(mu);
    list.push_back(std::move(s));
  }
  std::vector<std::string> Get() {
    std::lock_guard lock(mu);
    return list;
  }
};

std::string Bytes(const std::string& path) {
  auto b = base::ReadFile(path);
  return b ? *b : "";
}

TEST_F(TrayUnderX, BuildsTheIndicatorWithoutATrayHostAndRunsItsMenu) {
  testsupport::TempDir dir;
  Calls calls;
  std::mutex update_mu;
  std::optional<std::string> ready;
  std::atomic<bool> light = false;

  TrayDeps deps;
  deps.actions.show_main_window = [&] { calls.Add("show"); };
  deps.actions.stop_agent = [&] { calls.Add("stop"); };
  deps.actions.start_agent = [&] { calls.Add("start"); };
  deps.actions.exit_app = [&](int status) { calls.Add("exit " + std::to_string(status)); };
  deps.actions.update_status = [&] {
    std::lock_guard lock(update_mu);
    return ready;
  };
  std::vector<std::thread> workers;
  deps.actions.post = [&](std::function<void()> f) { workers.emplace_back(std::move(f)); };
  deps.run_on_main = OnMain;
  deps.light_theme = [&] { return light.load(); };
  deps.theme_interval = std::chrono::milliseconds(10);
  deps.icon_dir = dir.Join("icons");

  auto tray = Tray::Create(deps);
  ASSERT_TRUE(tray) << tray.error().message();
  EXPECT_EQ((*tray)->Id(), "quenlor-tray");
  EXPECT_EQ((*tray)->Title(), "Quenlor");
  EXPECT_EQ((*tray)->ShownMenu(), BuildTrayMenu(std::nullopt));

  // The icon file is a 64x64 PNG with an alpha channel, for a dark panel.
  const std::string dark = (*tray)->IconPath();
  EXPECT_EQ(dark, dir.Join("icons/quenlor-tray-dark.png"));
  GError* error = nullptr;
  GdkPixbuf* image = gdk_pixbuf_new_from_file(dark.c_str(), &error);
  ASSERT_NE(image, nullptr) << (error ? error->message : "");
  EXPECT_EQ(gdk_pixbuf_get_width(image), 64);
  EXPECT_EQ(gdk_pixbuf_get_height(image), 64);
  EXPECT_TRUE(gdk_pixbuf_get_has_alpha(image));
  g_object_unref(image);

  // Choices in the menu and the host's secondary activation.
  EXPECT_TRUE((*tray)->Activate("open"));
  (*tray)->SecondaryActivate();
  EXPECT_EQ(calls.Get(), (std::vector<std::string>{"show", "show"}));
  EXPECT_FALSE((*tray)->Activate("update")) << "no update is ready";

  // An update becomes ready; the updates refresh the menu from their task.
  {
    std::lock_guard lock(update_mu);
    ready = "0.2.49";
  }
  std::thread([&] { (*tray)->Refresh(); }).join();
  ASSERT_TRUE(PumpUntil([&] { return (*tray)->ShownMenu() == BuildTrayMenu("0.2.49"); }));
  EXPECT_EQ((*tray)->ShownMenu()[1], (MenuItem{"update", "Restart to Update (0.2.49)"}));

  // The panel turns light: the watcher swaps the icon for the black glyph.
  light = true;
  ASSERT_TRUE(PumpUntil([&] { return (*tray)->IconPath() == dir.Join("icons/quenlor-tray-light.png"); }));
  EXPECT_NE(Bytes((*tray)->IconPath()), Bytes(dark));

  // Quit stops the agent before the application ends with status 0.
  EXPECT_TRUE((*tray)->Activate("quit"));
  for (auto& w : workers) w.join();
  EXPECT_EQ(calls.Get(), (std::vector<std::string>{"show", "show", "stop", "exit 0"}));
  tray->reset();
}

TEST_F(TrayUnderX, StartsLightWhenThePanelIsLightAndNeedsTheMainLoop) {
  testsupport::TempDir dir;
  TrayDeps deps;
  deps.run_on_main = OnMain;
  deps.light_theme = [] { return true; };
  deps.icon_dir = dir.Join("icons");
  auto tray = Tray::Create(deps);
  ASSERT_TRUE(tray) << tray.error().message();
  EXPECT_EQ((*tray)->IconPath(), dir.Join("icons/quenlor-tray-light.png"));

  deps.run_on_main = nullptr;
  EXPECT_FALSE(Tray::Create(deps));
  dir.Write("blocked", "a file where the icon folder should be");
  deps.run_on_main = OnMain;
  deps.icon_dir = dir.Join("blocked/icons");
  auto blocked = Tray::Create(deps);
  ASSERT_FALSE(blocked);
  EXPECT_NE(blocked.error().message().find("create the tray"), std::string::npos) << blocked.error().message();
}

}  // namespace
}  // namespace quenlor::desktop::tray
