// Live capture and the live drive as the running application serves them to
// its page: the page lists the windows of a real display under a real
// window manager, captures one through a channel of its own and sees each
// frame as a JPEG of the window, stops it or closes its channel, and reads
// and ends a drive that is a real process.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "desktop/cmd/quenlor/app.h"
#include "desktop/cmd/quenlor/app_folders_test.h"
#include "desktop/cmd/quenlor/page_script_test.h"
#include "desktop/context/context.h"
#include "desktop/live_capture/x_clients_test.h"
#include "desktop/shell/shell.h"
#include "desktop/testing/session.h"
#include "pkg/base/file.h"
#include "pkg/base/on_exit.h"
#include "pkg/base/process.h"
#include "testsupport/tempdir.h"
#include "testsupport/x11_window.h"

namespace quenlor::desktop::app {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using live_capture::OwnXClients;

// The page's driver with the captures' frames the page kept.
class CapturePage : public PageDriver {
 public:
  using PageDriver::PageDriver;

  bool Ready() {
    return testsupport::WaitUntil(
        [&] { return Run("return !!window.__QUENLOR__ && document.readyState === 'complete';") == Json(true); }, 60s);
  }

  // Starts a capture of app whose frames the page keeps under name.
  Json StartCapture(const std::string& name, const std::string& app) {
    return Run(
        "const Q = window.__QUENLOR__; window.__cap = window.__cap || {};"
        "const got = window.__cap[" +
        Json(name).dump() +
        "] = [];"
        "const ch = Q.channel((m) => got.push(m));"
        "window.__cap[" +
        Json(name + "/channel").dump() +
        "] = ch;"
        "try { return {ok: await Q.invoke('capture_start', {app: " +
        Json(app).dump() + ", onFrame: ch})}; } catch (e) { return {err: String(e)}; }");
  }

  // What the page has of the frames kept under name: how many, whether all
  // are whole JPEG pictures in ArrayBuffers, and the last one as the page
  // shows it (its size and the colour of its middle).
  Json Frames(const std::string& name) {
    return Run("const got = window.__cap[" + Json(name).dump() + "];" + R"JS(
      if (!got.length) return {count: 0};
      const jpeg = (f) => {
        if (!(f instanceof ArrayBuffer) || f.byteLength < 4) return false;
        const b = new Uint8Array(f);
        return b[0] === 0xff && b[1] === 0xd8 && b[b.length - 2] === 0xff && b[b.length - 1] === 0xd9;
      };
      const last = got[got.length - 1];
      if (!got.every(jpeg)) return {count: got.length, jpeg: false};
      const url = await new Promise((done) => {
        const r = new FileReader();
        r.onload = () => done(r.result);
        r.readAsDataURL(new Blob([last], {type: "image/jpeg"}));
      });
      const img = new Image();
      img.src = url;
      await img.decode();
      const c = document.createElement("canvas");
      c.width = img.naturalWidth;
      c.height = img.naturalHeight;
      const g = c.getContext("2d");
      g.drawImage(img, 0, 0);
      const p = g.getImageData(c.width >> 1, c.height >> 1, 1, 1).data;
      return {count: got.length, jpeg: true, w: c.width, h: c.height, rgb: [p[0], p[1], p[2]]};)JS");
  }

  // Waits until the last frame kept under name shows the colour.
  bool ShowsColour(const std::string& name, int r, int g, int b, Json* last) {
    return testsupport::WaitUntil(
        [&] {
          *last = Frames(name);
          if (!last->value("jpeg", false)) return false;
          const Json& p = (*last)["rgb"];
          return std::abs(p[0].get<int>() - r) <= 16 && std::abs(p[1].get<int>() - g) <= 16 &&
                 std::abs(p[2].get<int>() - b) <= 16;
        },
        30s);
  }
};

void LiveCaptureAndDriveFromThePage() {
  auto gui = testing::GuiSession::Start();
  ASSERT_TRUE(gui) << gui.error().message();
  auto wm = testing::WindowManager::Start(gui->get()->display());
  ASSERT_TRUE(wm) << wm.error().message();
  AppFolders home;
  NoOpener no_opener(home.dir);
  ASSERT_TRUE(no_opener.ok());
  const std::string display = gui->get()->display();
  auto window = testsupport::X11Window::Start(display, {"--size", "320x240", "--color", "20c040"});
  ASSERT_TRUE(window) << window.error().message();
  auto& w = **window;

  // A copy of sleep whose name begins with the app driver's, as the running
  // drive.
  const std::string driver_exe = home.dir.Join("brindlecast-linux-amd64");
  std::filesystem::copy_file("/bin/sleep", driver_exe);
  chmod(driver_exe.c_str(), 0755);
  base::Command cmd;
  cmd.program = driver_exe;
  cmd.args = {"600"};
  auto driver = base::Process::Start(cmd);
  ASSERT_TRUE(driver) << driver.error().message();
  const std::string drive_file = home.config_dir + "/live/desktop-drive.json";
  const std::string drive_text = "{\"pid\": " + std::to_string(driver->pid()) + ", \"app\": \"x11_window\"}";

  Options opts;
  std::thread thread;
  int idle_clients = -1;  // the application's own connections to the display
  opts.after_setup = [&](shell::Shell& sh) {
    thread = std::thread([&, page = std::make_shared<CapturePage>(sh)] {
      base::OnExit exit_at_end([&] { page->Exit(); });
      ASSERT_TRUE(page->Ready());
      idle_clients = OwnXClients(display);
      ASSERT_GE(idle_clients, 0);
      auto captures = [&](int n) {
        return testsupport::WaitUntil([&] { return OwnXClients(display) == idle_clients + n; }, 30s);
      };

      EXPECT_EQ(page->Invoke("capture_info"),
                Json({{"ok", {{"os", "linux"}, {"kind", "x11"}, {"picker", false}, {"border", false}}}}));
      EXPECT_EQ(page->Run("return Object.keys(await window.__QUENLOR__.invoke('capture_info'));"),
                Json({"os", "kind", "picker", "border"}));
      EXPECT_EQ(page->Invoke("frames_screenshot", {{"x", -1}, {"y", 0}, {"w", 10}, {"h", 10}}),
                Json({{"err", "Frame screenshots work on macOS for now."}}));
      EXPECT_TRUE(base::IsDir(home.dir.Join(std::string("data/") + context::kIdentifier + "/screenshots")));
      EXPECT_EQ(page->Invoke("frames_screenshot", {{"x", 0}, {"y", 0}, {"w", 0.5}, {"h", 10}}),
                Json({{"err", "Nothing to capture."}}));

      // The window is listed with its process.
      Json list = page->Invoke("capture_list_windows");
      ASSERT_TRUE(list.contains("ok") && list["ok"].is_array()) << list.dump();
      Json mine;
      for (const auto& e : list["ok"]) {
        if (e.value("id", uint64_t{0}) == w.id()) mine = e;
      }
      ASSERT_TRUE(mine.is_object()) << list.dump();
      EXPECT_EQ(mine["app"], "x11_window");
      EXPECT_EQ(mine["pid"], w.pid());

      // Captured, each frame reaches the page as a JPEG of the window, and
      // a change of the window reaches it too.
      ASSERT_EQ(page->StartCapture("first", " x11_window "), Json({{"ok", nullptr}}));
      Json last;
      ASSERT_TRUE(page->ShowsColour("first", 0x20, 0xc0, 0x40, &last)) << last.dump();
      EXPECT_EQ(last["w"], 320);
      EXPECT_EQ(last["h"], 240);
      ASSERT_TRUE(w.Send("color c02040"));
      ASSERT_TRUE(page->ShowsColour("first", 0xc0, 0x20, 0x40, &last)) << last.dump();
      EXPECT_TRUE(captures(1));
      EXPECT_EQ(page->Invoke("capture_stop"), Json({{"ok", nullptr}}));
      EXPECT_TRUE(captures(0));
      EXPECT_EQ(page->Invoke("capture_stop"), Json({{"ok", nullptr}}));

      EXPECT_EQ(page->StartCapture("none", "   "), Json({{"err", "No app to capture."}}));

      // The page closes its channel: the next frame's send fails and the
      // capture ends by itself.
      ASSERT_EQ(page->StartCapture("second", "x11_window"), Json({{"ok", nullptr}}));
      ASSERT_TRUE(page->ShowsColour("second", 0xc0, 0x20, 0x40, &last)) << last.dump();
      EXPECT_TRUE(captures(1));
      EXPECT_EQ(page->Run("window.__cap['second/channel'].close(); return true;"), Json(true));
      ASSERT_TRUE(w.Send("color 2040c0"));
      EXPECT_TRUE(captures(0));
      EXPECT_EQ(page->Invoke("capture_stop"), Json({{"ok", nullptr}}));

      // The live drive: none, then the running one, which the page ends.
      EXPECT_EQ(page->Invoke("live_drive_state"), Json({{"ok", nullptr}}));
      ASSERT_TRUE(base::WriteFileAtomic(drive_file, drive_text));
      EXPECT_EQ(page->Invoke("live_drive_state"), Json({{"ok", drive_text}}));
      ASSERT_EQ(page->StartCapture("third", "x11_window"), Json({{"ok", nullptr}}));
      EXPECT_TRUE(captures(1));
      EXPECT_EQ(page->Invoke("live_drive_stop", {{"pid", driver->pid() + 1}}),
                Json({{"err", "That isn't the running drive."}}));
      EXPECT_TRUE(captures(0));  // the live view ended all the same
      EXPECT_FALSE(driver->TryWait());
      EXPECT_EQ(page->Invoke("live_drive_stop", {{"pid", driver->pid()}}), Json({{"ok", nullptr}}));
      auto ended = driver->WaitFor(30s);
      ASSERT_TRUE(ended);
      EXPECT_EQ(ended->signal, SIGKILL);
      EXPECT_EQ(page->Invoke("live_drive_state"), Json({{"ok", nullptr}}));
      EXPECT_EQ(page->Invoke("live_drive_stop", {{"pid", driver->pid()}}), Json({{"err", "The drive already ended."}}));

      // A capture left running ends with the application (that its stop
      // joins the capture thread is the capture module's own tests' job: a
      // count of X clients after the exit cannot tell a join from a thread
      // that ends by itself a little later).
      ASSERT_EQ(page->StartCapture("fourth", "x11_window"), Json({{"ok", nullptr}}));
      EXPECT_TRUE(captures(1));
    });
  };
  EXPECT_EQ(RunApp(std::move(opts)), 0);
  if (thread.joinable()) thread.join();
  ASSERT_GE(idle_clients, 0);
}

TEST(DesktopLiveCapture, LiveCaptureAndDriveFromThePage) { InOwnProcess(LiveCaptureAndDriveFromThePage); }

}  // namespace
}  // namespace quenlor::desktop::app
