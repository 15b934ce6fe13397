// The live capture commands' bodies: the live drive's state file, the drive's
// end through a real process named like the driver, the frame screenshot,
// and live captures of real windows on a private display under a real
// window manager, raced against each other.
#include "desktop/live_capture/live_capture.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "desktop/live_capture/frames.h"
#include "desktop/live_capture/x_clients_test.h"
#include "desktop/testing/session.h"
#include "pkg/base/driver_process.h"
#include "pkg/base/file.h"
#include "pkg/base/process.h"
#include "testsupport/tempdir.h"
#include "testsupport/x11_window.h"

namespace quenlor::desktop::live_capture {
namespace {

using namespace std::chrono_literals;

// A configuration folder with a live drive state file.
struct DriveFolder {
  testsupport::TempDir dir;
  void Write(const std::string& text) const {
    ASSERT_TRUE(base::WriteFileAtomic(dir.Join("live/desktop-drive.json"), text));
  }
};

TEST(ReadLiveDrivePid, OnlyAnIntegerPidOfAProcessCounts) {
  struct Case {
    const char* name;
    std::optional<std::string> text;  // nullopt: no file
    std::optional<pid_t> pid;
  } cases[] = {
      {"no file", std::nullopt, std::nullopt},
      {"not JSON", "{\"pid\": 4", std::nullopt},
      {"not an object", "[4242]", std::nullopt},
      {"no pid", "{\"app\": \"x\"}", std::nullopt},
      {"pid 1", "{\"pid\": 1}", std::nullopt},
      {"pid 0", "{\"pid\": 0}", std::nullopt},
      {"negative", "{\"pid\": -7}", std::nullopt},
      {"a string", "{\"pid\": \"4242\"}", std::nullopt},
      {"a fraction", "{\"pid\": 4242.5}", std::nullopt},
      {"a whole number written as a fraction", "{\"pid\": 4242.0}", std::nullopt},
      {"2^32", "{\"pid\": 4294967296}", std::nullopt},
      {"one past the largest", "{\"pid\": 2147483648}", std::nullopt},
      {"beyond 64 bits", "{\"pid\": 18446744073709551616}", std::nullopt},
      {"the smallest", "{\"pid\": 2}", 2},
      {"the largest", "{\"pid\": 2147483647}", 2147483647},
      {"with other members", "{\"app\": \"Notes\", \"pid\": 4242, \"step\": [1, 2]}", 4242},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DriveFolder f;
    if (c.text) f.Write(*c.text);
    auto got = read_live_drive_pid(f.dir.path());
    ASSERT_EQ(got.has_value(), c.pid.has_value());
    if (!got) continue;
    EXPECT_EQ(got->pid, *c.pid);
    EXPECT_EQ(got->text, *c.text);  // the text as it was, untouched
  }
}

TEST(FramesScreenshot, ChecksTheRectangleThenPreparesTheFolder) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double x, y, w, h;
    const char* want;
  } cases[] = {
      {0, 0, 1, 1, "Frame screenshots work on macOS for now."},
      {-40, -3.5, 200, 100.5, "Frame screenshots work on macOS for now."},
      {0, 0, 0.5, 10, "Nothing to capture."},
      {0, 0, 10, 0, "Nothing to capture."},
      {0, 0, -5, 10, "Nothing to capture."},
      {nan, 0, 10, 10, "Nothing to capture."},
      {0, inf, 10, 10, "Nothing to capture."},
      {-inf, 0, 10, 10, "Nothing to capture."},
      {0, 0, nan, 10, "Nothing to capture."},
      {0, 0, 10, nan, "Nothing to capture."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.x << "," << c.y << " " << c.w << "x" << c.h);
    testsupport::TempDir data;
    const std::string app_data = data.Join("app");
    auto got = frames_screenshot(app_data, c.x, c.y, c.w, c.h);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.want);
    // The folder is made only for a rectangle that passed the check, and
    // nothing is written into it.
    const bool passed = std::string(c.want) != "Nothing to capture.";
    EXPECT_EQ(base::IsDir(app_data + "/screenshots"), passed);
    if (passed) {
      EXPECT_TRUE(base::ListNames(app_data + "/screenshots").value().empty());
    }
  }
}

TEST(FramesScreenshot, TheFoldersErrorsAreTheAnswer) {
  auto no_data = frames_screenshot(base::Fail("no data folder here"), 0, 0, 10, 10);
  ASSERT_FALSE(no_data);
  EXPECT_EQ(no_data.error().message(), "no data folder here");

  // A file where the folder should be.
  testsupport::TempDir data;
  ASSERT_TRUE(base::WriteFileAtomic(data.Join("app/screenshots"), "x"));
  auto blocked = frames_screenshot(data.Join("app"), 0, 0, 10, 10);
  ASSERT_FALSE(blocked);
  EXPECT_NE(blocked.error().message().find(data.Join("app/screenshots")), std::string::npos)
      << blocked.error().message();
  EXPECT_NE(blocked.error().message(), "Frame screenshots work on macOS for now.");
}

// A copy of /bin/sleep under the given name, run for a long time.
class Sleeper {
 public:
  Sleeper(const testsupport::TempDir& dir, const std::string& name) : path_(dir.Join(name)) {
    std::filesystem::copy_file("/bin/sleep", path_);
    chmod(path_.c_str(), 0755);
    base::Command cmd;
    cmd.program = path_;
    cmd.args = {"600"};
    auto p = base::Process::Start(cmd);
    if (p) process_.emplace(std::move(*p));
  }
  ~Sleeper() {
    if (process_ && !process_->TryWait()) process_->Terminate(1s);
  }
  bool ok() const { return process_.has_value(); }
  pid_t pid() const { return process_->pid(); }
  base::Process& process() { return *process_; }

 private:
  std::string path_;
  std::optional<base::Process> process_;
};

std::string DriveText(pid_t pid) { return "{\"pid\": " + std::to_string(pid) + ", \"app\": \"Notes\"}"; }

LiveCapture::Deps DepsFor(const std::string& config_dir) {
  return {.config_dir = [config_dir] { return config_dir; }, .display = "", .settings = {}};
}

TEST(LiveDrive, TheStateIsTheFileOfARunningDriver) {
  DriveFolder f;
  LiveCapture live(DepsFor(f.dir.path()));
  EXPECT_EQ(live.DriveState(), std::nullopt);  // no file

  Sleeper driver(f.dir, "brindlecast");
  ASSERT_TRUE(driver.ok());
  // The process name is read from the running process itself.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return base::IsBrindlecastProcess(driver.pid()); }, 10s));
  f.Write(DriveText(driver.pid()));
  EXPECT_EQ(live.DriveState(), DriveText(driver.pid()));

  // A program whose name begins with the driver's (byte for byte) is a
  // driver too; another program under the file's pid is none, also when its
  // name only contains the driver's or differs in case.
  const struct {
    const char* name;
    bool driver;
  } programs[] = {
      {"brindlecast-old", true}, {"brindlecast.sh", true}, {"xbrindlecast", false}, {"Brindlecast", false}};
  for (const auto& c : programs) {
    SCOPED_TRACE(c.name);
    Sleeper other(f.dir, c.name);
    ASSERT_TRUE(other.ok());
    ASSERT_TRUE(
        testsupport::WaitUntil([&] { return base::ProcessExecutable(other.pid()) == f.dir.Join(c.name); }, 10s));
    f.Write(DriveText(other.pid()));
    if (c.driver) {
      EXPECT_EQ(live.DriveState(), DriveText(other.pid()));
      continue;
    }
    EXPECT_EQ(live.DriveState(), std::nullopt);
    EXPECT_EQ(live.DriveStop(static_cast<uint32_t>(other.pid())).error().message(), "The drive already ended.");
    EXPECT_FALSE(other.process().TryWait());
  }

  // A driver that has ended (and was reaped): its file is stale.
  driver.process().Terminate(1s);
  f.Write(DriveText(driver.pid()));
  EXPECT_EQ(live.DriveState(), std::nullopt);
}

TEST(LiveDrive, StopEndsOnlyTheRunningDriver) {
  DriveFolder f;
  LiveCapture live(DepsFor(f.dir.path()));
  Sleeper driver(f.dir, "brindlecast");
  Sleeper other(f.dir, "sleeper");
  ASSERT_TRUE(driver.ok() && other.ok());
  ASSERT_TRUE(testsupport::WaitUntil([&] { return base::IsBrindlecastProcess(driver.pid()); }, 10s));

  struct Case {
    const char* name;
    std::optional<std::string> file;
    uint32_t pid;
    const char* want;
  } cases[] = {
      {"no file", std::nullopt, static_cast<uint32_t>(driver.pid()), "No drive is running."},
      {"bad JSON", "{", static_cast<uint32_t>(driver.pid()), "No drive is running."},
      {"pid 1", "{\"pid\": 1}", 1, "No drive is running."},
      {"not the file's pid", DriveText(driver.pid()), static_cast<uint32_t>(driver.pid()) + 1,
       "That isn't the running drive."},
      {"not the driver", DriveText(other.pid()), static_cast<uint32_t>(other.pid()), "The drive already ended."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(f.dir.Join("live/desktop-drive.json"));
    if (c.file) f.Write(*c.file);
    auto got = live.DriveStop(c.pid);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.want);
  }
  // No refusal touched either process.
  EXPECT_FALSE(driver.process().TryWait());
  EXPECT_FALSE(other.process().TryWait());

  f.Write(DriveText(driver.pid()));
  ASSERT_TRUE(live.DriveStop(static_cast<uint32_t>(driver.pid())));
  auto ended = driver.process().WaitFor(10s);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->signal, SIGKILL);
  EXPECT_FALSE(other.process().TryWait());
  // The file stays (it is the driver's); the drive reads as ended now.
  EXPECT_TRUE(base::FileExists(f.dir.Join("live/desktop-drive.json")));
  auto again = live.DriveStop(static_cast<uint32_t>(driver.pid()));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "The drive already ended.");
}

// The frames a page's channel received; the channel answers as told.
struct Frames {
  std::mutex mu;
  std::vector<std::string> got;
  std::atomic<bool> accept{true};

  static dispatch::Channel Channel(const std::shared_ptr<Frames>& f) {
    return [f](std::string jpeg) {
      std::lock_guard lk(f->mu);
      f->got.push_back(std::move(jpeg));
      return f->accept.load();
    };
  }
  size_t count() {
    std::lock_guard lk(mu);
    return got.size();
  }
};

// A start running on a thread of its own, as the blocking pool runs it.
class StartOnThread {
 public:
  StartOnThread(LiveCapture& live, std::string app, dispatch::Channel channel) {
    thread_ = std::thread([this, &live, app = std::move(app), channel = std::move(channel)]() mutable {
      tid_ = static_cast<pid_t>(syscall(SYS_gettid));
      answer_ = live.Start(app, std::move(channel));
    });
  }
  ~StartOnThread() {
    if (thread_.joinable()) thread_.join();
  }
  // Whether the start waits in the window search's pause between two looks,
  // which comes after it has read the slot's generation.
  bool Searching() const {
    const pid_t tid = tid_.load();
    if (tid == 0) return false;
    auto s = base::ReadFile("/proc/self/task/" + std::to_string(tid) + "/syscall");
    return s && s->starts_with(std::to_string(SYS_clock_nanosleep) + " ");
  }
  // The start's answer: "" for success, else its error.
  std::string Answer() {
    thread_.join();
    return answer_ ? "" : answer_.error().message();
  }

 private:
  std::atomic<pid_t> tid_{0};
  base::Status answer_;
  std::thread thread_;
};

// One display under openbox for the captures of this suite; each test opens
// its own windows.
class LiveCaptureOnDisplay : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto d = testing::Display::Start();
    ASSERT_TRUE(d) << d.error().message();
    display_ = d->release();
    auto wm = testing::WindowManager::Start(display_->name());
    ASSERT_TRUE(wm) << wm.error().message();
    wm_ = wm->release();
  }
  static void TearDownTestSuite() {
    delete wm_;
    delete display_;
    wm_ = nullptr;
    display_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(display_, nullptr);
    ASSERT_TRUE(Captures(0));  // nothing left of an earlier test
  }

  static const std::string& display() { return display_->name(); }
  LiveCapture::Deps Deps() const {
    auto d = DepsFor(config_.dir.path());
    d.display = display();
    return d;
  }
  // A window that changes all the time, so that frames keep coming; program
  // names another copy of x11_window, which is another app.
  std::unique_ptr<testsupport::X11Window> Window(const std::string& program = "") {
    std::string exe;
    if (!program.empty()) {
      exe = config_.dir.Join(program);
      if (!base::FileExists(exe)) std::filesystem::copy_file(testsupport::X11Window::Program(), exe);
    }
    auto w = testsupport::X11Window::Start(display(), {"--size", "160x120", "--animate", "30"}, exe);
    EXPECT_TRUE(w) << w.error().message();
    return w ? std::move(*w) : nullptr;
  }
  // Waits until exactly n capture threads run.
  ::testing::AssertionResult Captures(int n) {
    int now = -1;
    if (testsupport::WaitUntil([&] { return (now = OwnXClients(display())) == n; }, 20s)) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << now << " capture threads run, not " << n;
  }

  DriveFolder config_;
  static testing::Display* display_;
  static testing::WindowManager* wm_;
};
testing::Display* LiveCaptureOnDisplay::display_ = nullptr;
testing::WindowManager* LiveCaptureOnDisplay::wm_ = nullptr;

TEST_F(LiveCaptureOnDisplay, ListsTheWindowsAsJSON) {
  auto w = Window();
  ASSERT_TRUE(w);
  LiveCapture live(Deps());
  // The window manager takes the new window into its client list in its
  // own time.
  base::Result<nlohmann::ordered_json> list = base::Fail("not listed yet");
  nlohmann::ordered_json mine;
  testsupport::WaitUntil(
      [&] {
        list = live.ListWindows();
        if (!list || !list->is_array()) return false;
        for (const auto& e : *list) {
          if (e.value("id", uint64_t{0}) == w->id()) mine = e;
        }
        return mine.is_object();
      },
      20s);
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_TRUE(mine.is_object()) << list->dump();
  std::vector<std::string> keys;
  for (const auto& [k, v] : mine.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "app", "bundleId", "pid", "title", "x", "y", "w", "h"}));
  EXPECT_EQ(mine["app"], "x11_window");
  EXPECT_EQ(mine["pid"], w->pid());
  EXPECT_EQ(mine["w"], 160);
  EXPECT_EQ(mine["h"], 120);
}

TEST_F(LiveCaptureOnDisplay, StartErrorsAreTheAnswers) {
  LiveCapture live(Deps());
  auto f = std::make_shared<Frames>();
  auto blank = live.Start(" \t ", Frames::Channel(f));
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message(), "No app to capture.");
  auto none = live.Start("  nothing-here ", Frames::Channel(f));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "No on-screen window for app \"nothing-here\"");
  EXPECT_EQ(f->count(), 0u);
  EXPECT_EQ(OwnXClients(display()), 0);
}

TEST(LiveCaptureWithoutComposite, AStartThatCannotCaptureAnswersWhy) {
  // A display that cannot keep a window's contents: the window is found,
  // but its capture cannot start.
  auto d = testing::Display::Start({.width = 640, .height = 480, .without_composite = true});
  ASSERT_TRUE(d) << d.error().message();
  auto w = testsupport::X11Window::Start((*d)->name(), {"--size", "160x120"});
  ASSERT_TRUE(w) << w.error().message();
  DriveFolder config;
  auto deps = DepsFor(config.dir.path());
  deps.display = (*d)->name();
  LiveCapture live(deps);
  auto frames = std::make_shared<Frames>();
  auto got = live.Start("x11_window", Frames::Channel(frames));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "Windows capture failed: the display lacks the Composite or DAMAGE extension");
  EXPECT_EQ(frames->count(), 0u);
  EXPECT_EQ(OwnXClients((*d)->name()), 0);
}

TEST_F(LiveCaptureOnDisplay, ASecondStartEndsTheFirstCaptureBeforeItsOwn) {
  auto a = Window();
  auto b = Window("otherwin");
  ASSERT_TRUE(a && b);
  LiveCapture live(Deps());
  auto fa = std::make_shared<Frames>(), fb = std::make_shared<Frames>();
  ASSERT_TRUE(live.Start("x11_window", Frames::Channel(fa)));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return fa->count() >= 2; }, 20s));
  {
    std::lock_guard lk(fa->mu);
    for (const auto& f : fa->got) EXPECT_TRUE(f.starts_with("\xff\xd8") && f.ends_with("\xff\xd9"));
  }
  EXPECT_TRUE(Captures(1));

  ASSERT_TRUE(live.Start(" OtherWin ", Frames::Channel(fb)));
  // The first capture's thread was joined before the second one started.
  const size_t first = fa->count();
  ASSERT_TRUE(testsupport::WaitUntil([&] { return fb->count() >= 3; }, 20s));
  EXPECT_TRUE(Captures(1));
  EXPECT_EQ(fa->count(), first);

  live.Stop();
  EXPECT_TRUE(Captures(0));
  const size_t second = fb->count();
  live.Stop();  // nothing runs: no error, nothing changes
  EXPECT_EQ(fb->count(), second);
}

TEST_F(LiveCaptureOnDisplay, OfTwoStartsAtOnceTheLastToTakeTheSlotKeepsItsCapture) {
  LiveCapture live(Deps());
  auto f1 = std::make_shared<Frames>(), f2 = std::make_shared<Frames>();
  // Both look for a window that is not there yet; the first took the slot
  // before the second (a start searches only after its take).
  StartOnThread s1(live, "x11_window", Frames::Channel(f1));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return s1.Searching(); }, 20s));
  StartOnThread s2(live, "x11_window", Frames::Channel(f2));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return s2.Searching(); }, 20s));
  auto w = Window();
  ASSERT_TRUE(w);
  const std::string a1 = s1.Answer(), a2 = s2.Answer();
  EXPECT_EQ(a1, "Capture was stopped.");
  EXPECT_EQ(a2, "");
  const size_t left = f1->count();
  ASSERT_TRUE(testsupport::WaitUntil([&] { return f2->count() >= 3; }, 20s));
  EXPECT_TRUE(Captures(1));
  EXPECT_EQ(f1->count(), left);
}

TEST_F(LiveCaptureOnDisplay, AStopDuringAStartsSearchEndsTheCaptureItStarts) {
  LiveCapture live(Deps());
  auto f = std::make_shared<Frames>();
  StartOnThread start(live, "x11_window", Frames::Channel(f));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return start.Searching(); }, 20s));
  live.Stop();
  auto w = Window();  // the window the start was waiting for
  ASSERT_TRUE(w);
  EXPECT_EQ(start.Answer(), "Capture was stopped.");
  const size_t after = f->count();
  EXPECT_TRUE(Captures(0));
  EXPECT_EQ(f->count(), after);
}

TEST_F(LiveCaptureOnDisplay, AFailedSendEndsTheCapture) {
  auto w = Window();
  ASSERT_TRUE(w);
  LiveCapture live(Deps());
  auto gone = std::make_shared<Frames>();
  gone->accept = false;  // the page's end is gone
  ASSERT_TRUE(live.Start("x11_window", Frames::Channel(gone)));
  EXPECT_TRUE(Captures(0));
  EXPECT_EQ(gone->count(), 1u);  // no send after the failed one

  // The ended capture's session still sits in the slot; the next start
  // takes it and captures as usual.
  auto f = std::make_shared<Frames>();
  ASSERT_TRUE(live.Start("x11_window", Frames::Channel(f)));
  EXPECT_TRUE(testsupport::WaitUntil([&] { return f->count() >= 2; }, 20s));
  EXPECT_TRUE(Captures(1));
  EXPECT_EQ(gone->count(), 1u);
}

TEST_F(LiveCaptureOnDisplay, EveryFrameReachesThePageWhichTheCaptureWaitsFor) {
  // The page's channel as the shell makes it: a send that waits while the
  // page is behind (here: the first frame, until the test lets it go).
  auto w = Window();
  ASSERT_TRUE(w);
  LiveCapture live(Deps());
  struct Sink {
    std::mutex mu;
    std::condition_variable cv;
    bool released = false;
    std::vector<std::string> sent;
  };
  auto sink = std::make_shared<Sink>();
  dispatch::Channel channel(
      [sink](std::string jpeg) {
        std::unique_lock lk(sink->mu);
        sink->sent.push_back(std::move(jpeg));
        sink->cv.notify_all();
        // Bounded, so that a capture that never comes back fails the test.
        sink->cv.wait_for(lk, 60s, [&] { return sink->released; });
        return true;
      },
      [](const nlohmann::json&) { return true; });
  ASSERT_TRUE(live.Start("x11_window", std::move(channel)));
  {
    // The window keeps changing, yet while the page holds the first frame
    // the capture sends nothing else: it waits for the page.
    std::unique_lock lk(sink->mu);
    ASSERT_TRUE(sink->cv.wait_for(lk, 20s, [&] { return !sink->sent.empty(); }));
    EXPECT_EQ(sink->sent.size(), 1u);
    sink->released = true;
  }
  sink->cv.notify_all();
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] {
        std::lock_guard lk(sink->mu);
        return sink->sent.size() >= 4;
      },
      20s));
  live.Stop();
  EXPECT_TRUE(Captures(0));
  std::lock_guard lk(sink->mu);
  // Each send is a whole frame, and the window's animation shows in them.
  for (const auto& f : sink->sent) EXPECT_TRUE(f.starts_with("\xff\xd8") && f.ends_with("\xff\xd9"));
  EXPECT_NE(sink->sent.front(), sink->sent.back());
}

TEST_F(LiveCaptureOnDisplay, TheWindowClosingEndsTheCapture) {
  auto w = Window();
  ASSERT_TRUE(w);
  LiveCapture live(Deps());
  auto f = std::make_shared<Frames>();
  ASSERT_TRUE(live.Start("x11_window", Frames::Channel(f)));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return f->count() >= 1; }, 20s));
  ASSERT_TRUE(w->Quit());
  EXPECT_TRUE(Captures(0));
  const size_t last = f->count();
  live.Stop();
  EXPECT_EQ(f->count(), last);

  auto again = Window();
  ASSERT_TRUE(again);
  auto f2 = std::make_shared<Frames>();
  ASSERT_TRUE(live.Start("x11_window", Frames::Channel(f2)));
  EXPECT_TRUE(testsupport::WaitUntil([&] { return f2->count() >= 2; }, 20s));
}

TEST_F(LiveCaptureOnDisplay, ARefusedDriveStopEndsTheLiveCaptureAllTheSame) {
  auto w = Window();
  ASSERT_TRUE(w);
  LiveCapture live(Deps());
  struct Case {
    const char* name;
    std::optional<std::string> file;
    const char* want;
  } cases[] = {
      {"no drive", std::nullopt, "No drive is running."},
      {"another pid", "{\"pid\": 4242}", "That isn't the running drive."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(config_.dir.Join("live/desktop-drive.json"));
    if (c.file) config_.Write(*c.file);
    auto f = std::make_shared<Frames>();
    ASSERT_TRUE(live.Start("x11_window", Frames::Channel(f)));
    ASSERT_TRUE(Captures(1));
    auto got = live.DriveStop(77);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.want);
    EXPECT_TRUE(Captures(0));
  }
}

}  // namespace
}  // namespace quenlor::desktop::live_capture
