#include "tools/brindlecast/desktop.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "pkg/base/file.h"
#include "pkg/base/format.h"
#include "pkg/base/json.h"
#include "pkg/base/process.h"
#include "pkg/base/strings.h"
#include "testsupport/tempdir.h"
#include "tools/brindlecast/flow_spec.h"
#include "tools/brindlecast/livestate.h"
#include "tools/brindlecast/media.h"
#include "tools/brindlecast/pace.h"
#include "tools/brindlecast/png_test.h"
#include "tools/brindlecast/run.h"
#include "tools/brindlecast/video_probe_test.h"
#include "tools/brindlecast/virtual_pacer_test.h"

namespace quenlor::brindlecast {
namespace {

using testsupport::TempDir;

constexpr std::string_view kOff =
    "desktop driving is OFF. A flow on --platform desktop moves the real mouse/keyboard and can act on any running "
    "app, so it must be enabled deliberately: set QUENLOR_DESKTOP_DRIVE=1 (the Quenlor app does this when you turn "
    "on desktop control). On macOS also grant Accessibility + Screen Recording permission to the controlling app in "
    "System Settings › Privacy & Security.";
constexpr std::string_view kNoBackend =
    "desktop driving is currently supported on macOS only (no linux backend yet — the desktopBackend seam is ready "
    "for one)";

// A 16×12 PNG of one grey level.
std::string GreyPNG(uint8_t level) {
  std::vector<uint8_t> rgba(16 * 12 * 4, level);
  for (size_t i = 3; i < rgba.size(); i += 4) rgba[i] = 255;
  return RgbaPNG(16, 12, rgba);
}

// The live file's last action as "op x,y,x2,y2 text" (absent parts left out),
// or "-" when the file has none, "gone" when there is no file.
std::string LiveLast() {
  auto path = LiveStatePath();
  if (!path) return "no path";
  auto text = base::ReadFile(*path);
  if (!text) return "gone";
  auto j = base::ParseJSON(*text);
  if (!j) return "bad json";
  auto it = j->find("lastAction");
  if (it == j->end()) return "-";
  std::string out = it->value("op", "");
  std::vector<std::string> xy;
  for (const char* k : {"x", "y", "x2", "y2"}) {
    if (it->contains(k)) xy.push_back(std::to_string((*it)[k].get<int>()));
  }
  if (!xy.empty()) {
    std::string joined;
    for (const auto& v : xy) joined += (joined.empty() ? "" : ",") + v;
    out += " " + joined;
  }
  if (it->contains("text")) out += " " + (*it)["text"].get<std::string>();
  return out;
}

// The backend of these tests: each call is kept with the live file's last
// action as the call saw it, so that the order of note and call shows.
class TestBackend : public DesktopBackend {
 public:
  base::Status Activate(const std::string& t) override { return Note("activate " + t); }
  base::Status ClickAt(int x, int y) override { return Note(base::Format("clickAt %d,%d", x, y)); }
  base::Status ClickText(const std::string& t) override { return Note("clickText " + t); }
  base::Status Drag(int x1, int y1, int x2, int y2) override {
    return Note(base::Format("drag %d,%d,%d,%d", x1, y1, x2, y2));
  }
  bool HasText(const std::string& t) override {
    (void)Note("hasText " + t);
    return ++text_asks > text_after;
  }
  base::Status Hide(const std::string& t) override { return Note("hide " + t); }
  base::Status Key(const std::string& k) override { return Note("key " + k); }
  std::string Name() override { return "test"; }
  base::Status OpenURL(const std::string& u) override { return Note("openURL " + u); }
  base::Status Quit(const std::string& t) override { return Note("quit " + t); }
  base::Status Screenshot(const std::string& path) override {
    if (ended.load()) shot_after_end = true;
    const int n = shots.fetch_add(1);
    {
      std::lock_guard l(mu);
      shot_paths.push_back(path);
    }
    if (n < fail_shots) return base::Fail("no screen to capture");
    return base::WriteFileAtomic(path, GreyPNG(static_cast<uint8_t>(n * 16)));
  }
  base::Status TypeText(const std::string& t) override { return Note("typeText " + t); }

  std::vector<std::string> Calls() {
    std::lock_guard l(mu);
    return calls;
  }

  std::mutex mu;
  std::vector<std::string> calls;  // "call | live last action"
  std::vector<std::string> shot_paths;
  std::atomic<int> shots{0};
  std::atomic<bool> ended{false};           // set by a test once the recording must have stopped
  std::atomic<bool> shot_after_end{false};  // a screenshot was asked for after that
  int fail_shots = 0;                       // this many first screenshots fail
  int text_after = 0;                       // HasText is false for this many first asks
  int text_asks = 0;
  std::string fail;  // every input call fails with this, when set

 private:
  base::Status Note(const std::string& call) {
    {
      std::lock_guard l(mu);
      calls.push_back(call + " | " + LiveLast());
    }
    if (!fail.empty()) return base::Fail(fail);
    return base::Ok();
  }
};

class FrontBackend : public TestBackend, public FrontWindower {
 public:
  base::Result<FrontWindowInfo> FrontWindow() override {
    front_asks++;
    if (!front.has_value()) return base::Fail("no front window");
    return *front;
  }
  std::optional<FrontWindowInfo> front;
  int front_asks = 0;
};

// A run context of one test that collects the lines said and runs on a
// virtual clock.
class DesktopTest : public ::testing::Test {
 protected:
  void TearDown() override { ctx_.RunCleanups(); }
  std::vector<std::string> Lines() {
    std::lock_guard l(mu_);
    return lines_;
  }
  std::string State() {
    auto path = LiveStatePath();
    if (!path) return "";
    auto text = base::ReadFile(*path);
    return text ? *text : "";
  }

  TestPacer pacer_;
  std::mutex mu_;
  std::vector<std::string> lines_;
  RunContext ctx_{{.sayer =
                       [this](const std::string& line) {
                         std::lock_guard l(mu_);
                         lines_.push_back(line);
                       },
                   .pacer = &pacer_}};
};

TEST_F(DesktopTest, OnlyTheExactSwitchTurnsDrivingOn) {
  struct Case {
    const char* value;  // null: unset
    std::string_view want;
  } cases[] = {
      {nullptr, kOff}, {"", kOff}, {"true", kOff}, {"yes", kOff}, {"01", kOff}, {"1 ", kOff}, {"1", kNoBackend},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    if (c.value) {
      ::setenv("QUENLOR_DESKTOP_DRIVE", c.value, 1);
    } else {
      ::unsetenv("QUENLOR_DESKTOP_DRIVE");
    }
    auto d = NewDesktopDriver(ctx_, "ignored device");
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().message(), c.want);
  }
  ::unsetenv("QUENLOR_DESKTOP_DRIVE");
  EXPECT_EQ(OperatingSystemName(), "linux");
}

// The real program refuses before it boots anything: no live file, no output folder.
TEST(DesktopProgram, RefusesWithoutABackendOrWithoutTheSwitch) {
  TempDir dir;
  dir.Write("flows.json", R"({"app": {"desktop": "Notes"}, "flows": [{"name": "a", "steps": [{"tap": [1, 2]}]}]})");
  struct Case {
    std::string platform;
    std::string drive;  // QUENLOR_DESKTOP_DRIVE
    std::string_view why;
  } cases[] = {
      {"desktop", "1", kNoBackend}, {"linux", "1", kNoBackend}, {"windows", "1", kNoBackend},
      {"desktop", "", kOff},        {"Desktop", "yes", kOff},   {"pc", "true", kOff},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.platform + " " + c.drive);
    base::Command cmd;
    cmd.program = BRINDLECAST_BIN;
    cmd.args = {"--platform", c.platform, "--out", dir.Join("out")};
    cmd.dir = dir.path();
    cmd.env = base::EnvironWith({{"QUENLOR_DESKTOP_DRIVE", c.drive}, {"XDG_CONFIG_HOME", dir.Join("config")}});
    auto out = base::RunCapture(cmd, std::chrono::minutes(2));
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(out->status.code, 1);
    EXPECT_EQ(out->err, base::Format("brindlecast: init %s driver: %s\n", c.platform, c.why));
    EXPECT_EQ(out->out, "");
  }
  EXPECT_FALSE(std::filesystem::exists(dir.Join("out")));
  EXPECT_FALSE(std::filesystem::exists(dir.Join("config")));
}

// A flow through the run of flows: the file appears at boot, each input
// action is in it before its backend call, and it goes at the end.
TEST_F(DesktopTest, AFlowReportsEachActionToTheLiveFileBeforeTheBackendActs) {
  TempDir dir;
  const std::string spec_path = dir.Write("flows.json", R"({
    "app": {"desktop": "Notes"},
    "flows": [{"name": "write", "steps": [
      {"tap": [0, 0]}, {"tapText": "New note"}, {"text": "héllo \"x\" $HOME"}, {"swipe": [10, 20, 30, 40]},
      {"button": "enter"}, {"waitFor": "Saved"}, {"openurl": "https://example.invalid/a?b=1"},
      {"shot": "after"}, {"action": "stop"}
    ]}]})");
  auto spec = LoadSpec(ctx_, spec_path);
  ASSERT_TRUE(spec) << spec.error().message();
  auto be = std::make_unique<FrontBackend>();
  be->front = FrontWindowInfo{"Finder", "x", "Desktop"};
  FrontBackend* b = be.get();
  DesktopDriver d(ctx_, std::move(be));
  auto path = LiveStatePath();
  ASSERT_TRUE(path);

  ASSERT_TRUE(d.Boot());
  ASSERT_TRUE(d.live());
  EXPECT_EQ(d.live()->path(), *path);
  auto started = base::ParseJSON(State());
  ASSERT_TRUE(started) << State();
  EXPECT_EQ((*started)["pid"], ::getpid());
  EXPECT_EQ((*started)["app"], "");
  EXPECT_FALSE(started->contains("lastAction"));
  EXPECT_EQ(Lines(), std::vector<std::string>{"  desktop driver ready (test backend) — driving the real screen"});

  EXPECT_EQ(RunFlows(ctx_, d, *spec, "desktop", "Notes", "", dir.Join("out")), 0) << testing::PrintToString(Lines());
  const std::vector<std::string> want = {
      "activate Notes | launch Notes",
      "clickAt 0,0 | click 0,0",
      "clickText New note | tapText New note",
      "typeText héllo \"x\" $HOME | type héllo \"x\" $HOME",
      "drag 10,20,30,40 | drag 10,20,30,40",
      "key enter | key enter",
      "hasText Saved | key enter",
      "openURL https://example.invalid/a?b=1 | key enter",
      "quit Notes | key enter",
  };
  EXPECT_EQ(b->Calls(), want);
  // The launch named the app: the front window was never asked.
  EXPECT_EQ(b->front_asks, 0);
  EXPECT_TRUE(base::FileExists(dir.Join("out/write-after.png")));
  // The end of the run removed the file.
  EXPECT_FALSE(base::FileExists(*path));
  EXPECT_EQ(LiveLast(), "gone");
}

// Without a launch the app's name comes from the front window, when the
// backend tells it; a failing backend still has its action noted.
TEST_F(DesktopTest, WithoutALaunchTheFrontWindowNamesTheApp) {
  struct Case {
    const char* name;
    std::optional<FrontWindowInfo> front;
    bool offers_front;
    std::string app, title;
  } cases[] = {
      {"front window", FrontWindowInfo{"TextEdit", "com.x", "Untitled"}, true, "TextEdit", "Untitled"},
      {"front window fails", std::nullopt, true, "", ""},
      {"front window without a name", FrontWindowInfo{"", "x", "Title"}, true, "", ""},
      {"no front windower", std::nullopt, false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<TestBackend> be;
    if (c.offers_front) {
      auto f = std::make_unique<FrontBackend>();
      f->front = c.front;
      be = std::move(f);
    } else {
      be = std::make_unique<TestBackend>();
    }
    be->fail = "no accessibility permission";
    DesktopDriver d(ctx_, std::move(be));
    ASSERT_TRUE(d.Boot());
    auto tapped = d.Tap(5, 6);
    ASSERT_FALSE(tapped);
    EXPECT_EQ(tapped.error().message(), "no accessibility permission");
    auto j = base::ParseJSON(State());
    ASSERT_TRUE(j) << State();
    EXPECT_EQ((*j)["app"], c.app);
    EXPECT_EQ(j->value("windowTitle", ""), c.title);
    EXPECT_EQ(LiveLast(), "click 5,6");
    // A later Foreground names the app and keeps the title.
    ASSERT_FALSE(d.Foreground("Mail"));
    j = base::ParseJSON(State());
    ASSERT_TRUE(j);
    EXPECT_EQ((*j)["app"], "Mail");
    EXPECT_EQ(j->value("windowTitle", ""), c.title);
    ctx_.RunCleanups();
    EXPECT_EQ(LiveLast(), "gone");
  }
}

TEST_F(DesktopTest, EmptyTargetsDoNothing) {
  auto be = std::make_unique<FrontBackend>();
  be->front = FrontWindowInfo{"Finder", "", "Desktop"};
  FrontBackend* b = be.get();
  DesktopDriver d(ctx_, std::move(be));
  ASSERT_TRUE(d.Boot());
  EXPECT_TRUE(d.Launch("", {"--arg"}));
  EXPECT_TRUE(d.Foreground(""));
  EXPECT_TRUE(d.Terminate(""));
  EXPECT_TRUE(d.Background());
  EXPECT_TRUE(d.Install("/tmp/App.app"));
  EXPECT_TRUE(d.RecordStop());  // not recording
  EXPECT_EQ(b->Calls(), std::vector<std::string>{});
  EXPECT_EQ(b->front_asks, 0);
  EXPECT_EQ(LiveLast(), "-");
  auto j = base::ParseJSON(State());
  ASSERT_TRUE(j) << State();
  EXPECT_EQ((*j)["app"], "");
  EXPECT_EQ(Lines().back(), "  (install ignored for desktop: /tmp/App.app)");
}

TEST_F(DesktopTest, WaitForAsksEveryHalfSecondUntilTheLimit) {
  struct Case {
    int text_after;
    int limit_ms;
    bool ok;
    std::vector<int64_t> sleeps;
  } cases[] = {
      {0, 2000, true, {}},
      {3, 5000, true, {500, 500, 500}},
      {100, 1200, false, {500, 500, 500}},  // asked at 0, 500, 1000 and 1500 ms
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text_after);
    pacer_.sleeps.clear();
    auto be = std::make_unique<TestBackend>();
    be->text_after = c.text_after;
    DesktopDriver d(ctx_, std::move(be));
    auto st = d.WaitFor("Saved \"draft\"", Millis(c.limit_ms));
    EXPECT_EQ(st.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(st.error().message(), "timed out waiting for \"Saved \\\"draft\\\"\"");
    }
    EXPECT_EQ(pacer_.sleeps, c.sleeps);
  }
}

// Frames every 250 ms into a folder of their own, then ffmpeg at 4 frames a
// second; the frame number grows only with a frame that was taken.
TEST_F(DesktopTest, RecordingJoinsTheFramesOrReturnsFFmpegsError) {
  if (!HaveFFmpeg()) GTEST_SKIP() << "no ffmpeg";
  struct Case {
    const char* name;
    int fail_shots;
    int wait_shots;  // screenshots asked for before the stop
    bool ok;
  } cases[] = {
      {"every shot taken", 0, 3, true},
      // ffmpeg looks for the first frame among the lowest numbers only: a
      // number spent on each failed shot would leave it none.
      {"the first shots fail", 8, 11, true},
      {"every shot fails", 1 << 30, 3, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto be = std::make_unique<TestBackend>();
    be->fail_shots = c.fail_shots;
    TestBackend* b = be.get();
    DesktopDriver d(ctx_, std::move(be));
    const std::string video = dir.Join("flow.mp4");
    ASSERT_TRUE(d.RecordStart(video));
    EXPECT_FALSE(d.RecordStart(dir.Join("second.mp4")));
    ASSERT_TRUE(testsupport::WaitUntil([&] { return b->shots.load() >= c.wait_shots; }, std::chrono::seconds(60)));
    auto st = d.RecordStop();
    std::vector<std::string> paths;
    {
      std::lock_guard l(b->mu);
      paths = b->shot_paths;
    }
    ASSERT_FALSE(paths.empty());
    const std::string frames = base::DirName(paths[0]);
    EXPECT_TRUE(base::PathBase(frames).starts_with("quenlor-desktop-frames-")) << frames;
    EXPECT_EQ(base::PathBase(paths[0]), "frame-00000.png");
    EXPECT_FALSE(std::filesystem::exists(frames)) << "the frame folder stays";
    EXPECT_EQ(b->Calls(), std::vector<std::string>{});  // no input action
    if (c.ok) {
      ASSERT_TRUE(st) << st.error().message();
      const VideoFacts facts = ProbeVideo(video, /*count_frames=*/true);
      ASSERT_EQ(facts.error, "");
      EXPECT_EQ(facts.codec, "h264");
      EXPECT_EQ(facts.width, 16);
      EXPECT_EQ(facts.height, 12);
      EXPECT_GE(facts.frames, 1);
    } else {
      ASSERT_FALSE(st);
      EXPECT_TRUE(st.error().message().starts_with("ffmpeg [-y -framerate 4 -i " + frames + "/frame-%05d.png"))
          << st.error().message();
      EXPECT_FALSE(std::filesystem::exists(video));
    }
    // Stopped once: a second stop does nothing.
    EXPECT_TRUE(d.RecordStop());
  }
}

// A driver that goes while it records stops its frame task.
TEST_F(DesktopTest, TheDriverEndsItsFrameTask) {
  auto be = std::make_unique<TestBackend>();
  TestBackend* b = be.get();
  auto d = std::make_unique<DesktopDriver>(ctx_, std::move(be));
  TempDir dir;
  ASSERT_TRUE(d->RecordStart(dir.Join("v.mp4")));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return b->shots.load() >= 1; }, std::chrono::seconds(60)));
  std::string frames;
  {
    std::lock_guard l(b->mu);
    frames = base::DirName(b->shot_paths[0]);
  }
  d.reset();  // joins the task (a leak or a running task would show under the sanitizers)
  EXPECT_FALSE(std::filesystem::exists(frames));
  EXPECT_FALSE(std::filesystem::exists(dir.Join("v.mp4")));
}

// An interrupt ends the process through the clean-ups alone, with no
// destructor: they stop the frame task and remove its folder of real-screen
// captures.
TEST_F(DesktopTest, TheCleanupsEndARecording) {
  auto be = std::make_unique<TestBackend>();
  TestBackend* b = be.get();
  DesktopDriver d(ctx_, std::move(be));
  TempDir dir;
  ASSERT_TRUE(d.RecordStart(dir.Join("v.mp4")));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return b->shots.load() >= 2; }, std::chrono::seconds(60)));
  std::string frames;
  {
    std::lock_guard l(b->mu);
    frames = base::DirName(b->shot_paths[0]);
  }
  ASSERT_TRUE(std::filesystem::exists(base::JoinPath(frames, "frame-00000.png")));
  ctx_.RunCleanups();
  b->ended = true;
  EXPECT_FALSE(std::filesystem::exists(frames)) << "the frame folder stays";
  // The driver's own stop afterwards finds no frames; its destructor no task.
  (void)d.RecordStop();
  EXPECT_FALSE(b->shot_after_end.load()) << "the frame task still ran";
  EXPECT_FALSE(std::filesystem::exists(frames));
}

}  // namespace
}  // namespace quenlor::brindlecast
