// Window capture against a real Xvfb display, with and without openbox, and
// real client windows of x11_window; the process calls against real
// processes.
#include "desktop/capture/capture.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <turbojpeg.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "desktop/testing/session.h"
#include "pkg/base/process.h"
#include "testsupport/tempdir.h"
#include "testsupport/x11_window.h"

namespace quenlor::desktop::capture {
namespace {

using namespace std::chrono_literals;
using testsupport::WaitUntil;
using testsupport::X11Window;

// A copy of a program under another name, so that /proc/<pid>/exe names it.
std::string CopyProgram(const testsupport::TempDir& dir, const std::string& from, const std::string& name) {
  const std::string to = dir.Join(name);
  std::filesystem::copy_file(from, to);
  std::filesystem::permissions(to, std::filesystem::perms::owner_all);
  return to;
}

const WindowInfo* Find(const std::vector<WindowInfo>& list, uint32_t id) {
  for (const WindowInfo& w : list)
    if (w.id == id) return &w;
  return nullptr;
}

// A test display, optionally managed by openbox.
struct Screen {
  std::unique_ptr<testing::Display> display;
  std::unique_ptr<testing::WindowManager> wm;
  const std::string& name() const { return display->name(); }
  std::unique_ptr<X11Window> Window(std::vector<std::string> args, const std::string& program = "") {
    auto w = X11Window::Start(name(), std::move(args), program);
    EXPECT_TRUE(w) << w.error().message();
    return w ? std::move(*w) : nullptr;
  }
};

Screen StartScreen(bool with_wm, bool with_shm = true) {
  Screen s;
  auto d = testing::Display::Start(testing::Display::Options{.without_shm = !with_shm});
  EXPECT_TRUE(d) << d.error().message();
  if (!d) return s;
  s.display = std::move(*d);
  if (with_wm) {
    auto wm = testing::WindowManager::Start(s.name());
    EXPECT_TRUE(wm) << wm.error().message();
    if (wm) s.wm = std::move(*wm);
  }
  return s;
}

// The frames a capture delivered, decoded.
struct Frame {
  int width = 0, height = 0;
  std::array<int, 3> centre{};
};

class Frames {
 public:
  // The callback for start_capture; answers go_on until told otherwise.
  FrameCallback Callback() {
    return [this](std::string jpeg) {
      Frame f = Decode(jpeg);
      std::lock_guard lock(mu_);
      frames_.push_back(f);
      return go_on_;
    };
  }
  void SetGoOn(bool v) {
    std::lock_guard lock(mu_);
    go_on_ = v;
  }
  size_t count() {
    std::lock_guard lock(mu_);
    return frames_.size();
  }
  std::vector<Frame> all() {
    std::lock_guard lock(mu_);
    return frames_;
  }
  bool WaitFor(const std::function<bool(const Frame&)>& want, std::chrono::milliseconds deadline = 20s) {
    return WaitUntil(
        [&] {
          std::lock_guard lock(mu_);
          return !frames_.empty() && want(frames_.back());
        },
        deadline);
  }

 private:
  static Frame Decode(const std::string& jpeg) {
    Frame f;
    tjhandle h = tjInitDecompress();
    int sub = 0, cs = 0;
    const auto* data = reinterpret_cast<const unsigned char*>(jpeg.data());
    if (tjDecompressHeader3(h, data, jpeg.size(), &f.width, &f.height, &sub, &cs) == 0) {
      std::vector<uint8_t> rgb(static_cast<size_t>(f.width) * f.height * 3);
      if (tjDecompress2(h, data, jpeg.size(), rgb.data(), f.width, 0, f.height, TJPF_RGB, 0) == 0) {
        const size_t i = (static_cast<size_t>(f.height / 2) * f.width + f.width / 2) * 3;
        f.centre = {rgb[i], rgb[i + 1], rgb[i + 2]};
      }
    }
    tjDestroy(h);
    return f;
  }
  std::mutex mu_;
  std::vector<Frame> frames_;
  bool go_on_ = true;
};

bool Near(const std::array<int, 3>& got, std::array<int, 3> want) {
  for (int i = 0; i < 3; i++)
    if (std::abs(got[i] - want[i]) > 6) return false;
  return true;
}

// ---------------------------------------------------------------------------
// Names and matching.

TEST(Matching, NormalizeAndMatch) {
  struct Case {
    std::string app, bundle, exe;
    std::string wanted;
    bool matches;
  };
  const std::vector<Case> cases = {
      {"Zephyr", "Zephyr.exe", "Zephyr.exe", "  zephyr.EXE ", true},
      {"Zephyr", "Zephyr.exe", "Zephyr.exe", "C:\\Program Files\\Zephyr\\ZEPHYR.exe", true},
      {"Zephyr", "Zephyr.exe", "Zephyr.exe", "/opt/zephyr/zephyr", true},
      {"", "", "ÉCLAIR", "éclair", true},  // Unicode lower-casing, exe name alone
      {"", "", "", "zephyr", false},       // nothing to compare with
      {"  ", " ", "", " ", false},         // blank on both sides
      {"Zephyr", "", "", "", false},       // a blank name matches nothing
      {"Zephyr", "", "", "Zephyr Editor", false},
      {"x", "", "", ".exe", false},  // ".exe" alone stays ".exe"
      {".exe", "", "", ".EXE", true},
  };
  for (const Case& c : cases) {
    WindowInfo w;
    w.app = c.app;
    w.bundle_id = c.bundle;
    w.exe_name = c.exe;
    w.title = c.wanted;  // the title never counts
    EXPECT_EQ(window_matches(w, c.wanted), c.matches) << "\"" << c.wanted << "\" vs " << c.app << "/" << c.exe;
  }
  EXPECT_EQ(normalize_app_name("  /usr/bin/Foo.Exe\t"), "foo");
  EXPECT_EQ(normalize_app_name("a\\b/C.EXE"), "c");
}

// ---------------------------------------------------------------------------
// Listing and finding.

class Listing : public ::testing::TestWithParam<bool> {};

TEST_P(Listing, KeepsOnlyCapturableWindowsWithTheirAttributes) {
  Screen s = StartScreen(GetParam());
  testsupport::TempDir dir;
  const std::string zephyr = CopyProgram(dir, X11Window::Program(), "Zephyr.EXE");
  auto plain = s.Window({"--title", "Grüße ✓", "--size", "40x40", "--pos", "30,40"}, zephyr);
  auto thin = s.Window({"--title", "thin", "--size", "39x400"}, CopyProgram(dir, X11Window::Program(), "Thin"));
  auto legacy = s.Window({"--legacy-title", "café"});
  auto invalid = s.Window({"--raw-title-hex", "41ff42"});
  auto string_typed = s.Window({"--string-net-name", "Ölbild"});
  auto dialog = s.Window({"--title", "dialog", "--type", "DIALOG"});
  std::vector<std::unique_ptr<X11Window>> left_out;
  for (const char* type : {"UTILITY", "DOCK", "TOOLBAR", "MENU", "SPLASH", "TOOLTIP", "NOTIFICATION", "DND"}) {
    left_out.push_back(s.Window({"--title", type, "--type", type}));
  }
  auto gone = s.Window({"--title", "unmapped"});
  ASSERT_TRUE(gone->Send("unmap"));
  ASSERT_TRUE(plain && thin && legacy && invalid && string_typed && dialog);

  std::vector<WindowInfo> list;
  ASSERT_TRUE(WaitUntil([&] {
    auto l = list_windows(s.name());
    if (!l) return false;
    list = *l;
    return Find(list, dialog->id()) != nullptr;  // the last mapped window that stays
  }));
  for (const auto& w : left_out) EXPECT_EQ(Find(list, w->id()), nullptr) << "type window listed";
  EXPECT_EQ(Find(list, gone->id()), nullptr) << "unmapped window listed";

  const WindowInfo* p = Find(list, plain->id());
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->app, "Zephyr");
  EXPECT_EQ(p->bundle_id, "Zephyr.EXE");
  EXPECT_EQ(p->exe_name, "Zephyr.EXE");
  ASSERT_TRUE(p->pid.has_value());
  EXPECT_EQ(*p->pid, static_cast<uint32_t>(plain->pid()));
  EXPECT_EQ(p->title, "Grüße ✓");
  EXPECT_EQ(p->w, 40u);
  EXPECT_EQ(p->h, 40u);
  if (!GetParam()) {  // openbox places windows below its decorations
    EXPECT_EQ(p->x, 30);
    EXPECT_EQ(p->y, 40);
  }
  const WindowInfo* t = Find(list, thin->id());
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->app, "Thin");
  EXPECT_EQ(t->w, 39u);
  EXPECT_EQ(t->h, 400u);
  ASSERT_NE(Find(list, legacy->id()), nullptr);
  EXPECT_EQ(Find(list, legacy->id())->title, "café");
  ASSERT_NE(Find(list, invalid->id()), nullptr);
  EXPECT_EQ(Find(list, invalid->id())->title, "");
  // A _NET_WM_NAME that is not UTF8_STRING leaves the title to WM_NAME.
  ASSERT_NE(Find(list, string_typed->id()), nullptr);
  EXPECT_EQ(Find(list, string_typed->id())->title, "Ölbild");

  // 40 x 40 is found; 39 x 400 is not.
  auto found = find_app_window(0ms, " zephyr.exe ", s.name());
  ASSERT_TRUE(found);
  EXPECT_EQ(found->id, plain->id());
  EXPECT_FALSE(find_app_window(0ms, "thin", s.name()));     // 39 wide
  EXPECT_FALSE(find_app_window(0ms, "Grüße ✓", s.name()));  // a title finds nothing
}

INSTANTIATE_TEST_SUITE_P(WithAndWithoutWindowManager, Listing, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Openbox" : "NoWindowManager"; });

TEST(ListingMarks, MinimisedWindowsAreLeftOut) {
  {
    Screen s = StartScreen(true);
    auto w = s.Window({"--title", "to iconify"});
    ASSERT_TRUE(WaitUntil([&] {
      auto l = list_windows(s.name());
      return l && Find(*l, w->id());
    }));
    ASSERT_TRUE(w->Send("iconify"));
    EXPECT_TRUE(WaitUntil([&] {
      auto l = list_windows(s.name());
      return l && !Find(*l, w->id());
    }));
  }
  // Without a window manager nobody unmaps it: the marks alone leave it out.
  Screen s = StartScreen(false);
  auto hidden = s.Window({"--hidden"});
  auto iconic = s.Window({"--iconic-state"});
  auto plain = s.Window({});
  auto over = s.Window({"--override"});
  auto l = list_windows(s.name());
  ASSERT_TRUE(l);
  EXPECT_FALSE(Find(*l, hidden->id()));
  EXPECT_FALSE(Find(*l, iconic->id()));
  EXPECT_FALSE(Find(*l, over->id()));
  EXPECT_TRUE(Find(*l, plain->id()));
}

TEST(ListingMarks, NoDisplay) {
  auto l = list_windows(":32766");
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().message(), "listing windows: no X display");
  EXPECT_FALSE(find_app_window(0ms, "x11_window", ":32766"));
}

TEST(Finding, AWindowThatOpensLater) {
  Screen s = StartScreen(true);
  testsupport::TempDir dir;
  const std::string late = CopyProgram(dir, X11Window::Program(), "latecomer");
  std::unique_ptr<X11Window> w;
  // The window opens 1 s after the search begins (the scenario itself).
  std::thread opener([&] {
    std::this_thread::sleep_for(1s);
    w = s.Window({"--title", "late"}, late);
  });
  const auto begun = std::chrono::steady_clock::now();
  auto found = find_app_window(15s, "latecomer", s.name());
  opener.join();
  ASSERT_TRUE(found);
  ASSERT_TRUE(w);
  EXPECT_EQ(found->id, w->id());
  EXPECT_GE(std::chrono::steady_clock::now() - begun, 1s);

  // Never: the search gives up once its time is over.
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(find_app_window(300ms, "nobody-has-this", s.name()));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 300ms);
}

// ---------------------------------------------------------------------------
// Capturing.

TEST(CaptureStart, Refusals) {
  Frames frames;
  auto blank = start_capture(" \t ", {}, frames.Callback(), ":32766");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message(), "No app to capture.");

  Screen s = StartScreen(false);
  auto w = s.Window({});
  // The callback holds something; a refused start releases it.
  auto held = std::make_shared<int>(1);
  CaptureSettings quick;
  quick.search_time = 0ms;
  auto none = start_capture(
      "  nothing-here  ", quick, [held](std::string) { return true; }, s.name());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "No on-screen window for app \"nothing-here\"");
  EXPECT_EQ(held.use_count(), 1);
}

// Where a capture runs: under openbox, without a window manager, and
// without MIT-SHM (pixels through the connection).
enum class Setup { kOpenbox, kNoWindowManager, kNoShm };

Screen StartScreen(Setup setup) {
  Screen s = StartScreen(setup == Setup::kOpenbox, setup != Setup::kNoShm);
  if (s.display && setup == Setup::kNoShm) {
    xcb_connection_t* c = xcb_connect(s.name().c_str(), nullptr);
    const xcb_query_extension_reply_t* shm = xcb_get_extension_data(c, &xcb_shm_id);
    EXPECT_FALSE(shm && shm->present) << "the display offers MIT-SHM";
    xcb_disconnect(c);
  }
  return s;
}

class Capture : public ::testing::TestWithParam<Setup> {};

TEST_P(Capture, FramesShowTheWindowAndFollowItsChanges) {
  Screen s = StartScreen(GetParam());
  auto w = s.Window({"--size", "320x240", "--color", "1e140a", "--pos", "10,10"});
  Frames frames;
  auto session = start_capture("x11_window", {}, frames.Callback(), s.name());
  ASSERT_TRUE(session) << session.error().message();
  EXPECT_TRUE(frames.WaitFor([](const Frame& f) { return f.width == 320 && f.height == 240; }));
  EXPECT_TRUE(frames.WaitFor([](const Frame& f) { return Near(f.centre, {0x1e, 0x14, 0x0a}); }));

  // Covered by another window, it still gives its own pixels.
  auto cover = s.Window({"--size", "400x300", "--color", "ffffff", "--pos", "0,0", "--class", "cover"});
  ASSERT_TRUE(cover->Send("sync"));
  ASSERT_TRUE(w->Send("color 00c000"));
  EXPECT_TRUE(frames.WaitFor([](const Frame& f) { return Near(f.centre, {0, 0xc0, 0}); }));

  // A new size comes with the frames.
  ASSERT_TRUE(w->Send("resize 500 200"));
  EXPECT_TRUE(frames.WaitFor([](const Frame& f) { return f.width == 500 && f.height == 200; }));
  ASSERT_TRUE(w->Send("color 0000d0"));
  EXPECT_TRUE(frames.WaitFor([](const Frame& f) { return f.width == 500 && Near(f.centre, {0, 0, 0xd0}); }));
  EXPECT_FALSE(session->ended());

  // Stop joins the thread at once, and nothing more arrives.
  const auto t0 = std::chrono::steady_clock::now();
  std::move(*session).stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  const size_t n = frames.count();
  ASSERT_TRUE(w->Send("color 123456"));
  ASSERT_TRUE(w->Send("sync"));
  EXPECT_EQ(frames.count(), n);
}

TEST_P(Capture, PacedToTheFrameRate) {
  Screen s = StartScreen(GetParam());
  auto w = s.Window({"--size", "200x200", "--animate", "120"});
  Frames frames;
  CaptureSettings settings;
  settings.frames_per_second = 15;
  const auto t0 = std::chrono::steady_clock::now();
  auto session = start_capture("x11_window", settings, frames.Callback(), s.name());
  ASSERT_TRUE(session) << session.error().message();
  ASSERT_TRUE(WaitUntil([&] { return frames.count() >= 10; }, 30s));
  std::move(*session).stop();
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // Never above the rate (however slow the machine), one frame of slack.
  EXPECT_LE(static_cast<double>(frames.count()), secs * 15.0 * 1.04 + 1) << secs << " s";
}

TEST_P(Capture, EndsWhenTheWindowGoesOrTheCallbackSaysSo) {
  Screen s = StartScreen(GetParam());
  for (const char* how : {"unmap", "quit", "callback"}) {
    SCOPED_TRACE(how);
    auto w = s.Window({"--size", "100x100"});
    Frames frames;
    auto session = start_capture("x11_window", {}, frames.Callback(), s.name());
    ASSERT_TRUE(session) << session.error().message();
    ASSERT_TRUE(WaitUntil([&] { return frames.count() >= 1; }));
    if (std::string_view(how) == "callback") {
      frames.SetGoOn(false);
      ASSERT_TRUE(w->Send("color ff0000"));
    } else {
      ASSERT_TRUE(w->Send(how));
    }
    EXPECT_TRUE(WaitUntil([&] { return session->ended(); }));
    const size_t n = frames.count();
    if (std::string_view(how) != "quit") {
      ASSERT_TRUE(w->Send(std::string_view(how) == "unmap" ? "map" : "color 00ff00"));
      ASSERT_TRUE(w->Send("color 0000ff"));
      ASSERT_TRUE(w->Send("sync"));
    }
    EXPECT_EQ(frames.count(), n);
    // Stopping an ended capture returns at once.
    std::move(*session).stop();
  }
}

TEST_P(Capture, AWindowResizedAgainAndAgainKeepsItsCapture) {
  // Shrinking while frames flow: a read meant for the old size comes too
  // late now and then; the capture reads the new size at the next frame.
  Screen s = StartScreen(GetParam());
  auto w = s.Window({"--size", "300x220", "--animate", "60", "--pos", "20,20"});
  Frames frames;
  CaptureSettings fast;
  fast.frames_per_second = 60;
  auto session = start_capture("x11_window", fast, frames.Callback(), s.name());
  ASSERT_TRUE(session) << session.error().message();
  ASSERT_TRUE(WaitUntil([&] { return frames.count() >= 1; }));
  for (int i = 0; i < 20; i++) ASSERT_TRUE(w->Send("flap 20 300 220 120 90"));
  EXPECT_FALSE(session->ended());
  ASSERT_TRUE(w->Send("resize 260 180"));
  EXPECT_TRUE(frames.WaitFor([](const Frame& f) { return f.width == 260 && f.height == 180; }));
  EXPECT_FALSE(session->ended());
}

INSTANTIATE_TEST_SUITE_P(Setups, Capture, ::testing::Values(Setup::kOpenbox, Setup::kNoWindowManager, Setup::kNoShm),
                         [](const auto& info) {
                           switch (info.param) {
                             case Setup::kOpenbox:
                               return "Openbox";
                             case Setup::kNoWindowManager:
                               return "NoWindowManager";
                             case Setup::kNoShm:
                               return "NoShm";
                           }
                           return "";
                         });

TEST(CaptureStart, AWindowPartlyOffTheScreenIsCapturedWhole) {
  for (const bool shm : {true, false}) {
    SCOPED_TRACE(shm ? "MIT-SHM" : "no MIT-SHM");
    Screen s = StartScreen(false, shm);
    // 1280 x 800: a third of it to the right, a quarter below, then above
    // and to the left.
    auto w = s.Window({"--size", "300x200", "--color", "2080c0", "--pos", "1180,750"});
    ASSERT_TRUE(w);
    Frames frames;
    auto session = start_capture("x11_window", {}, frames.Callback(), s.name());
    ASSERT_TRUE(session) << session.error().message();
    EXPECT_TRUE(frames.WaitFor([](const Frame& f) {
      return f.width == 300 && f.height == 200 && Near(f.centre, {0x20, 0x80, 0xc0});
    }));
    ASSERT_TRUE(w->Send("move -100 -60"));
    ASSERT_TRUE(w->Send("color c04020"));
    EXPECT_TRUE(frames.WaitFor([](const Frame& f) {
      return f.width == 300 && f.height == 200 && Near(f.centre, {0xc0, 0x40, 0x20});
    }));
    EXPECT_FALSE(session->ended());
  }
}

TEST(CaptureStart, DroppingTheSessionStopsIt) {
  Screen s = StartScreen(false);
  auto w = s.Window({"--animate", "60"});
  Frames frames;
  {
    auto session = start_capture("x11_window", {}, frames.Callback(), s.name());
    ASSERT_TRUE(session);
    ASSERT_TRUE(WaitUntil([&] { return frames.count() >= 2; }));
  }
  const size_t n = frames.count();
  ASSERT_TRUE(w->Send("sync"));
  ASSERT_TRUE(w->Send("color 000000"));
  EXPECT_EQ(frames.count(), n);
}

TEST(CaptureStart, AChangeThePacerHeldBackStillArrives) {
  // At 1 fps the change right after the first frame comes too early; with
  // nothing changing after it, it must still be shown once it is due.
  Screen s = StartScreen(false);
  auto w = s.Window({"--color", "000000"});
  Frames frames;
  CaptureSettings slow;
  slow.frames_per_second = 1;
  auto session = start_capture("x11_window", slow, frames.Callback(), s.name());
  ASSERT_TRUE(session) << session.error().message();
  ASSERT_TRUE(frames.WaitFor([](const Frame& f) { return Near(f.centre, {0, 0, 0}); }));
  ASSERT_TRUE(w->Send("color f0f0f0"));
  EXPECT_TRUE(frames.WaitFor([](const Frame& f) { return Near(f.centre, {0xf0, 0xf0, 0xf0}); }));
}

// ---------------------------------------------------------------------------
// The slot.

TEST(CaptureSlot, GenerationRules) {
  Screen s = StartScreen(false);
  auto w = s.Window({});
  auto start = [&] {
    auto session = start_capture(
        "x11_window", {}, [](std::string) { return true; }, s.name());
    EXPECT_TRUE(session) << session.error().message();
    return std::move(*session);
  };
  CaptureSlot slot;
  EXPECT_EQ(slot.capture_generation(), 0u);
  EXPECT_FALSE(slot.take_capture());  // an empty take still counts
  EXPECT_EQ(slot.capture_generation(), 1u);

  // An offer made with an old generation is handed back, running.
  auto back = slot.install_capture(0, start());
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->ended());
  // With the current one it is kept; a second offer is refused.
  EXPECT_FALSE(slot.install_capture(1, std::move(*back)));
  auto second = slot.install_capture(1, start());
  ASSERT_TRUE(second);
  std::move(*second).stop();
  EXPECT_EQ(slot.capture_generation(), 1u);

  auto taken = slot.take_capture();
  ASSERT_TRUE(taken);
  EXPECT_FALSE(taken->ended());
  EXPECT_EQ(slot.capture_generation(), 2u);
  EXPECT_FALSE(slot.take_capture());
  std::move(*taken).stop();
}

// ---------------------------------------------------------------------------
// Process operations.

struct Sleeper {
  base::Process process;
  // None when the program did not start (the failure is reported).
  static std::unique_ptr<Sleeper> Start(const std::string& program) {
    base::Command cmd;
    cmd.program = program;
    cmd.args = {"600"};
    auto p = base::Process::Start(cmd);
    if (!p) {
      ADD_FAILURE() << p.error().message();
      return nullptr;
    }
    return std::unique_ptr<Sleeper>(new Sleeper{std::move(*p)});
  }
  ~Sleeper() {
    if (process.pid() > 0) process.Terminate(1s);
  }
};

TEST(ProcessOps, DriverTestAndNames) {
  testsupport::TempDir dir;
  struct Case {
    const char* name;
    bool driver;
  };
  for (const Case& c : {Case{"brindlecast", true}, Case{"brindlecastx", true}, Case{"brindlecast.exe", true},
                        Case{"xbrindlecast", false}, Case{"Brindlecast", false}, Case{"brindle", false}}) {
    const std::string program = CopyProgram(dir, "/bin/sleep", c.name);
    auto s = Sleeper::Start(program);
    ASSERT_TRUE(s);
    EXPECT_EQ(is_driver_process(s->process.pid()), c.driver) << c.name;
    EXPECT_EQ(process_file_name(s->process.pid()), c.name);
    EXPECT_EQ(process_image_name(s->process.pid()), std::filesystem::canonical(program).string());
  }
  EXPECT_FALSE(process_image_name(0));
  EXPECT_FALSE(is_driver_process(-1));
}

TEST(ProcessOps, KillThroughThePidfd) {
  testsupport::TempDir dir;
  auto s = Sleeper::Start(CopyProgram(dir, "/bin/sleep", "brindlecast"));
  ASSERT_TRUE(s);
  const pid_t pid = s->process.pid();

  // The check sees the process while its pidfd is open; false spares it.
  pid_t checked = 0;
  auto spared = kill_process(pid, [&](pid_t p) {
    checked = p;
    return false;
  });
  ASSERT_FALSE(spared);
  EXPECT_TRUE(spared.error().Is("gone"));
  EXPECT_EQ(checked, pid);
  EXPECT_FALSE(s->process.WaitFor(100ms));  // still running

  ASSERT_TRUE(kill_process(pid, is_driver_process));
  auto st = s->process.Wait();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->signal, SIGKILL);

  // Reaped: the pid names nobody now.
  auto again = kill_process(pid);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "couldn't open pid " + std::to_string(pid) + ": No such process");
}

TEST(ProcessOps, AProcessThatEndsDuringTheCheckIsGone) {
  // The check reads /proc by number; a process that ended meanwhile (its pid
  // free for another) is gone, not a failed stop. Ended but not yet reaped
  // (the pidfd is readable), and reaped (the signal meets ESRCH).
  testsupport::TempDir dir;
  const std::string program = CopyProgram(dir, "/bin/sleep", "brindlecast");
  for (const bool reap : {false, true}) {
    SCOPED_TRACE(reap ? "reaped" : "not reaped");
    auto s = Sleeper::Start(program);
    ASSERT_TRUE(s);
    const pid_t pid = s->process.pid();
    auto st = kill_process(pid, [&](pid_t p) {
      const bool driver = is_driver_process(p);
      ::kill(p, SIGKILL);
      if (reap) {
        EXPECT_TRUE(s->process.Wait());
      } else {
        siginfo_t info{};
        EXPECT_EQ(waitid(P_PID, static_cast<id_t>(p), &info, WEXITED | WNOWAIT), 0);
      }
      return driver;
    });
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is("gone")) << st.error().message();
  }
}

}  // namespace
}  // namespace quenlor::desktop::capture
