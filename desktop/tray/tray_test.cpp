#include "desktop/tray/tray.h"

#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "desktop/testing/session.h"
#include "pkg/base/file.h"
#include "testsupport/scoped_env.h"
#include "testsupport/tempdir.h"

namespace quenlor::desktop::tray {
namespace {

using testing::PumpUntil;

// GTK opens its display once per process: one private X server and session
// bus (with no tray host on it) for the whole suite.
class TrayUnderX : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto s = testing::GuiSession::Start();
    ASSERT_TRUE(s) << s.error().message();
    session_ = std::move(*s);
  }
  static void TearDownTestSuite() { session_.reset(); }
  void SetUp() override {
    if (!session_) GTEST_SKIP() << "no X server or session bus";
    bus_ = &session_->private_bus();
  }

  static inline std::unique_ptr<testing::GuiSession> session_;
  const testing::PrivateBus* bus_ = nullptr;
};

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

  // The panel turns light right after the icon was made: the watcher starts
  // from the icon's theme and applies the switch.
  std::atomic<int> reads = 0;
  deps.light_theme = [&] { return reads++ > 0; };
  deps.theme_interval = std::chrono::milliseconds(10);
  deps.icon_dir = dir.Join("switching");
  auto switching = Tray::Create(deps);
  ASSERT_TRUE(switching) << switching.error().message();
  EXPECT_EQ((*switching)->IconPath(), dir.Join("switching/quenlor-tray-dark.png"));
  EXPECT_TRUE(PumpUntil([&] { return (*switching)->IconPath() == dir.Join("switching/quenlor-tray-light.png"); }));
  switching->reset();

  deps.light_theme = [] { return true; };
  deps.icon_dir = dir.Join("icons");
  deps.run_on_main = nullptr;
  EXPECT_FALSE(Tray::Create(deps));
  dir.Write("blocked", "a file where the icon folder should be");
  deps.run_on_main = OnMain;
  deps.icon_dir = dir.Join("blocked/icons");
  auto blocked = Tray::Create(deps);
  ASSERT_FALSE(blocked);
  EXPECT_NE(blocked.error().message().find("create the tray"), std::string::npos) << blocked.error().message();
}

// A panel's StatusNotifierWatcher, as small as the indicator needs it.
constexpr const char* kWatcher = R"(import dbus
BUS_NAME = 'org.kde.StatusNotifierWatcher'
MAIN_OBJ = '/StatusNotifierWatcher'
MAIN_IFACE = 'org.kde.StatusNotifierWatcher'
SYSTEM_BUS = False

def load(mock, parameters):
    mock.AddMethods(MAIN_IFACE, [
        ('RegisterStatusNotifierItem', 's', '', ''),
        ('RegisterStatusNotifierHost', 's', '', ''),
    ])
    mock.AddProperties(MAIN_IFACE, {
        'IsStatusNotifierHostRegistered': dbus.Boolean(True),
        'ProtocolVersion': dbus.Int32(0),
        'RegisteredStatusNotifierItems': dbus.Array([], signature='s'),
    })
)";

// The menu rows as the host reads them over dbusmenu: (id, label), a
// separator as ("-", "").
std::vector<std::pair<int, std::string>> HostRows(GVariant* layout) {
  std::vector<std::pair<int, std::string>> rows;
  GVariant* root = g_variant_get_child_value(layout, 1);  // (ia{sv}av)
  GVariant* children = g_variant_get_child_value(root, 2);
  for (gsize i = 0; i < g_variant_n_children(children); i++) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    gint32 id = 0;
    GVariant* props = nullptr;
    g_variant_get_child(child, 0, "i", &id);
    props = g_variant_get_child_value(child, 1);
    const char* type = nullptr;
    const char* label = nullptr;
    g_variant_lookup(props, "type", "&s", &type);
    g_variant_lookup(props, "label", "&s", &label);
    rows.emplace_back(id, type && std::string(type) == "separator" ? "-" : (label ? label : ""));
    g_variant_unref(props);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(root);
  return rows;
}

// What a panel sees: the item registers with the watcher, shows our id,
// title and icon, its secondary activation opens the main window, and a
// click in its menu reaches the item's action.
TEST_F(TrayUnderX, APanelSeesTheItemAndDrivesItOverTheBus) {
  testsupport::TempDir dir;
  auto watcher = testing::Mock::Start(*bus_, dir.Write("watcher.py", kWatcher), "org.kde.StatusNotifierWatcher");
  ASSERT_TRUE(watcher) << watcher.error().message();

  Calls calls;
  TrayDeps deps;
  deps.actions.show_main_window = [&] { calls.Add("show"); };
  deps.actions.start_agent = [&] { calls.Add("start"); };
  deps.run_on_main = OnMain;
  deps.light_theme = [] { return false; };
  deps.icon_dir = dir.Join("icons");
  auto tray = Tray::Create(deps);
  ASSERT_TRUE(tray) << tray.error().message();

  std::string item;
  ASSERT_TRUE(PumpUntil([&] {
    auto got = (*watcher)->Calls("/StatusNotifierWatcher");
    for (const auto& c : got ? *got : std::vector<testing::Mock::Call>{}) {
      if (c.method == "RegisterStatusNotifierItem" && !c.text_args.empty()) item = c.text_args[0];
    }
    return !item.empty();
  })) << "the indicator did not register with the panel";

  GDBusConnection* own = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  ASSERT_NE(own, nullptr);
  const std::string us = g_dbus_connection_get_unique_name(own);
  g_object_unref(own);
  ASSERT_TRUE(item.starts_with("/")) << item;

  // The panel's calls come in on our main loop: make them from a thread.
  auto from_panel = [&](std::function<void()> body) {
    std::atomic<bool> done = false;
    std::thread t([&] {
      body();
      done = true;
    });
    const bool finished = PumpUntil([&] { return done.load(); }, std::chrono::seconds(60));
    t.join();
    return finished;
  };

  std::map<std::string, std::string> props;
  std::string menu_path;
  ASSERT_TRUE(from_panel([&] {
    auto all = bus_->Call(us, item, "org.freedesktop.DBus.Properties", "GetAll",
                          g_variant_new("(s)", "org.kde.StatusNotifierItem"), "(a{sv})");
    ASSERT_TRUE(all) << all.error().message();
    GVariant* dict = g_variant_get_child_value(*all, 0);
    GVariantIter it;
    g_variant_iter_init(&it, dict);
    const char* key = nullptr;
    GVariant* value = nullptr;
    while (g_variant_iter_next(&it, "{&sv}", &key, &value)) {
      if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH)) {
        props[key] = g_variant_get_string(value, nullptr);
      }
      g_variant_unref(value);
    }
    g_variant_unref(dict);
    g_variant_unref(*all);
  }));
  EXPECT_EQ(props["Id"], "quenlor-tray");
  EXPECT_EQ(props["Title"], "Quenlor");
  EXPECT_EQ(props["Status"], "Active");
  EXPECT_EQ(props["IconName"], dir.Join("icons/quenlor-tray-dark.png"));
  menu_path = props["Menu"];
  ASSERT_FALSE(menu_path.empty());

  ASSERT_TRUE(from_panel([&] {
    auto r = bus_->Call(us, item, "org.kde.StatusNotifierItem", "SecondaryActivate", g_variant_new("(ii)", 10, 10),
                        nullptr);
    ASSERT_TRUE(r) << r.error().message();
    g_variant_unref(*r);
  }));
  ASSERT_TRUE(PumpUntil([&] { return calls.Get() == std::vector<std::string>{"show"}; })) << calls.Get().size();

  std::vector<std::pair<int, std::string>> rows;
  ASSERT_TRUE(from_panel([&] {
    auto layout = bus_->Call(us, menu_path, "com.canonical.dbusmenu", "GetLayout",
                             g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), "(u(ia{sv}av))");
    ASSERT_TRUE(layout) << layout.error().message();
    rows = HostRows(*layout);
    g_variant_unref(*layout);
  }));
  std::vector<std::string> labels;
  for (const auto& [id, label] : rows) labels.push_back(label);
  EXPECT_EQ(labels, (std::vector<std::string>{"Open Quenlor", "-", "Start Agent", "Stop Agent", "Restart Agent", "-",
                                              "Open Config", "-", "Quit"}));
  ASSERT_EQ(rows.size(), 9u);
  const int start_row = rows[2].first;
  ASSERT_TRUE(from_panel([&] {
    auto r = bus_->Call(us, menu_path, "com.canonical.dbusmenu", "Event",
                        g_variant_new("(isvu)", start_row, "clicked", g_variant_new_int32(0), 0u), nullptr);
    ASSERT_TRUE(r) << r.error().message();
    g_variant_unref(*r);
  }));
  EXPECT_TRUE(PumpUntil([&] { return calls.Get() == std::vector<std::string>{"show", "start"}; }));
  tray->reset();
  EXPECT_TRUE((*watcher)->Stop());
}

}  // namespace
}  // namespace quenlor::desktop::tray
