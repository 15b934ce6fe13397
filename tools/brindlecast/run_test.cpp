#include "tools/brindlecast/run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "pkg/base/format.h"
#include "pkg/base/process.h"
#include "testsupport/tempdir.h"
#include "tools/brindlecast/match.h"
#include "tools/brindlecast/media.h"
#include "tools/brindlecast/run_context_test.h"
#include "tools/brindlecast/runner.h"
#include "tools/brindlecast/scripted_driver_test.h"
#include "tools/brindlecast/stable.h"

namespace quenlor::brindlecast {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;
using testsupport::TempDir;

// A short real mp4, made once for the recorders of all tests.
const std::string& SampleVideo() {
  static const std::string path = [] {
    static const TempDir dir;
    std::string p = dir.Join("sample.mp4");
    base::Command c;
    c.program = "ffmpeg";
    c.args = {"-y", "-loglevel", "error",    "-f",      "lavfi", "-i", "testsrc=size=160x120:rate=10",
              "-t", "0.5",       "-pix_fmt", "yuv420p", p};
    auto out = base::RunCapture(c, std::chrono::minutes(2));
    EXPECT_TRUE(out && out->status.code == 0) << (out ? out->err : out.error().message());
    return p;
  }();
  return path;
}

// A recorder that leaves a real mp4 (or the bytes given) at RecordStop.
std::function<void(const std::string&)> Recorder(const std::string& bytes = "") {
  return [bytes](const std::string& video_path) {
    if (bytes.empty()) {
      fs::copy_file(SampleVideo(), video_path, fs::copy_options::overwrite_existing);
    } else {
      std::ofstream(video_path, std::ios::binary) << bytes;
    }
  };
}

// The drivers of these tests record a real video. FlowDriver answers the
// labels of its screen and has no other capability; the web driver's side of
// a run is told each flow and gives its findings at the end; a phone's side
// marks the log at each flow's start and checks for a crash after it.
template <typename... Capabilities>
struct Recording : Scripted<Capabilities...> {
  Recording() { this->recorder = Recorder(); }
};
using FlowDriver = Recording<ScriptedLabelFinder>;
using ReportingDriver = Recording<ScriptedFlowAware, ScriptedReporter>;
using PhoneDriver = Recording<ScriptedLabelFinder, ScriptedLogSearcher, ScriptedCrashChecker>;

class RunFlowsTest : public ::testing::Test {
 protected:
  Spec Load(const std::string& json) {
    auto spec = LoadSpec(ctx_, dir_.Write("flows.json", json));
    EXPECT_TRUE(spec) << spec.error().message();
    return spec ? *spec : Spec{};
  }
  std::string Out(const std::string& name = "") const { return name.empty() ? out_ : out_ + "/" + name; }
  bool Printed(const std::string& line) const { return std::ranges::find(lines_, line) != lines_.end(); }
  Lines Tail(size_t n) const { return Lines(lines_.end() - std::min(n, lines_.size()), lines_.end()); }
  std::vector<std::string> Files() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(out_)) names.push_back(e.path().filename().string());
    std::ranges::sort(names);
    return names;
  }

  TestPacer pacer_;
  Lines lines_;
  RunContext ctx_{TestRun(&lines_, &pacer_)};
  TempDir dir_;
  std::string out_ = [this] {
    fs::create_directories(dir_.Join("out"));
    return dir_.Join("out");
  }();
};

TEST_F(RunFlowsTest, AFlowNameOfNoFlowRunsNothing) {
  Spec spec = Load(R"({"app": {"ios": "com.x"}, "flows": [{"name": "one", "steps": [{"tap": [1, 2]}]}]})");
  FlowDriver d;
  EXPECT_EQ(RunFlows(ctx_, d, spec, "ios", "com.x", "One", Out()), 0);
  EXPECT_TRUE(d.calls.empty());
  EXPECT_EQ(lines_, Lines{"done — 0 screenshot(s), 0 video(s) in " + Out()});
}

TEST_F(RunFlowsTest, LaunchesUnlessAttachedOrWithoutAppID) {
  struct Case {
    std::string name, flow, app_id;
    Lines calls;
    bool settles;
  } cases[] = {
      {"launch", R"({"name": "f", "steps": []})", "com.x", {"Launch com.x -a 1"}, true},
      {"reset",
       R"({"name": "f", "reset": true, "steps": []})",
       "com.x",
       {"Terminate com.x", "Launch com.x -a 1"},
       true},
      {"attach", R"({"name": "f", "attach": true, "reset": true, "steps": []})", "com.x", {}, false},
      {"no app id", R"({"name": "f", "reset": true, "steps": []})", "", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Spec spec = Load(R"({"launchArgs": ["-a", "1"], "flows": [)" + c.flow + "]}");
    FlowDriver d;
    d.fail["Terminate"] = "not running";  // a cold start ignores it
    pacer_.sleeps.clear();
    EXPECT_EQ(RunFlows(ctx_, d, spec, "ios", c.app_id, "", Out()), 0);
    EXPECT_EQ(d.calls, c.calls);
    // Without an inspector the settling is one pause of at most 2 s.
    EXPECT_EQ(pacer_.sleeps, c.settles ? std::vector<int64_t>{2000} : std::vector<int64_t>{});
    EXPECT_TRUE(Printed("  ✓ flow \"f\""));
  }
}

TEST_F(RunFlowsTest, RecordingKeepsTheFilesTheRecordAsksFor) {
  struct Case {
    std::string record;
    std::string recording;  // what the recorder leaves; "" is a real video
    std::vector<std::string> files;
    int videos;
    std::string line;  // one line that must be printed
  } cases[] = {
      {"MP4", "", {}, 0, "  ✓ flow \"f\""},
      {"mp4", "", {"f.mp4"}, 1, "  video → " + Out("f.mp4")},
      {"gif", "", {"f.gif"}, 1, "  gif → " + Out("f.gif")},
      {"both", "", {"f.gif", "f.mp4"}, 1, "  gif → " + Out("f.gif")},
      {"gif", "not a video", {"f.mp4"}, 1, "  video → " + Out("f.mp4")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.record + " " + c.recording);
    fs::remove_all(Out());
    fs::create_directories(Out());
    lines_.clear();
    Spec spec = Load(R"({"flows": [{"name": "f", "record": ")" + c.record + R"(", "steps": [{"wait": 5}]}]})");
    FlowDriver d;
    d.recorder = Recorder(c.recording);
    pacer_.sleeps.clear();
    EXPECT_EQ(RunFlows(ctx_, d, spec, "android", "", "", Out()), 0);
    EXPECT_EQ(Files(), c.files);
    EXPECT_TRUE(Printed(c.line)) << c.line;
    EXPECT_TRUE(Printed(base::Format("done — 0 screenshot(s), %d video(s) in %s", c.videos, Out())));
    if (c.videos > 0) {
      EXPECT_EQ(d.calls, (Lines{"RecordStart " + Out("f.mp4"), "RecordStop"}));
      // The recorder gets 700 ms before the first step.
      EXPECT_EQ(pacer_.sleeps, (std::vector<int64_t>{700, 5}));
    } else {
      EXPECT_TRUE(d.calls.empty());
    }
  }
  EXPECT_TRUE(std::ranges::any_of(
      lines_, [](const std::string& l) { return l.starts_with("  warning: gif conversion skipped: ffmpeg ["); }));
}

TEST_F(RunFlowsTest, AFlowNamedOutOfTheFolderRecordsInsideIt) {
  Spec spec = Load(R"({"flows": [{"name": "../../escape", "record": "both", "steps": []}]})");
  FlowDriver d;
  EXPECT_EQ(RunFlows(ctx_, d, spec, "web", "", "", Out()), 0);
  EXPECT_EQ(Files(), (std::vector<std::string>{".._.._escape.gif", ".._.._escape.mp4"}));
  EXPECT_FALSE(fs::exists(dir_.Join("escape.mp4")));
  EXPECT_FALSE(fs::exists(fs::path(dir_.path()).parent_path() / "escape.mp4"));
}

TEST_F(RunFlowsTest, FailuresOfStopAndLaunchAndStepsEndOnlyTheirFlow) {
  Spec spec = Load(R"({"flows": [
    {"name": "first", "record": "mp4", "steps": [{"tap": [1, 1]}]},
    {"name": "second", "record": "mp4", "steps": [{"tap": [2, 2]}, {"tapText": "Gone"}, {"tap": [3, 3]}]},
    {"name": "third", "steps": [{"tap": [4, 4]}]}]})");
  PhoneDriver d;
  d.crash = "SIGSEGV in main";
  d.fail["Launch"] = "no such app";
  EXPECT_EQ(RunFlows(ctx_, d, spec, "android", "com.x", "", Out()), 1);
  // The first flow stops at its launch: no recording, no steps, no crash check.
  ASSERT_GE(d.calls.size(), 2u);
  EXPECT_EQ(Lines(d.calls.begin(), d.calls.begin() + 2), (Lines{"MarkLogs", "Launch com.x"}));
  EXPECT_TRUE(Printed("  ✗ launch com.x: no such app"));
  EXPECT_EQ(Tail(4), (Lines{"3 flow issue(s):", "  · first: launch failed", "  · second: launch failed",
                            "  · third: launch failed"}));

  d.fail.erase("Launch");
  d.fail["RecordStop"] = "recorder gone";
  d.calls.clear();
  lines_.clear();
  EXPECT_EQ(RunFlows(ctx_, d, spec, "android", "com.x", "", Out()), 1);
  const Lines second = {"MarkLogs",         "Launch com.x", "RecordStart " + Out("second.mp4"),
                        "Tap 2,2",          "TapText Gone", "Screenshot " + Out("second-miss-Gone.png"),
                        "CrashSince com.x", "RecordStop"};
  auto at = std::ranges::search(d.calls, second);
  EXPECT_FALSE(at.empty()) << testing::PrintToString(d.calls);
  EXPECT_TRUE(Printed("  ✗ step 2: no visible element matching \"Gone\""));
  EXPECT_TRUE(Printed("  ✗ app crashed: SIGSEGV in main"));
  EXPECT_TRUE(Printed("  warning: stop recording: recorder gone"));
  EXPECT_TRUE(Printed("  video → " + Out("second.mp4")));
  // The step's failure is the second flow's only entry; the crashes count elsewhere.
  EXPECT_EQ(Tail(5), (Lines{"done — 0 screenshot(s), 2 video(s) in " + Out(),
                            "3 flow issue(s):", "  · first: app crashed: SIGSEGV in main",
                            "  · second: step 2: no visible element matching \"Gone\"",
                            "  · third: app crashed: SIGSEGV in main"}));
  EXPECT_TRUE(Printed("  ⚠ flow \"third\": 1 assertion failure(s)"));
}

TEST_F(RunFlowsTest, ShotsCountAcrossFlowsMacrosAndBranches) {
  Spec spec = Load(R"({"actions": {"snap": [{"shot": "m"}, {"do": "inner"}], "inner": [{"shot": "i"}]},
    "flows": [
      {"name": "a", "steps": [{"shot": "s1", "expect": "Home", "expectGone": "Spinner"}, {"do": "snap"}]},
      {"name": "b", "steps": [{"if": "Banner", "then": [{"shot": "t"}], "else": [{"shot": "e"}]},
                              {"if": "Home", "then": [{"shot": "t2"}, {"shot": "t3"}]}]}]})");
  FlowDriver d;
  d.visible = {"Home", "Spinner"};
  EXPECT_EQ(RunFlows(ctx_, d, spec, "ios", "", "", Out()), 1);
  EXPECT_TRUE(Printed("done — 6 screenshot(s), 0 video(s) in " + Out()));
  EXPECT_TRUE(Printed("  ⚠ flow \"a\": 1 assertion failure(s)"));
  EXPECT_TRUE(Printed("  ✓ flow \"b\""));
  EXPECT_EQ(Tail(2), (Lines{"1 flow issue(s):", "  · a: shot \"s1\" expected \"Spinner\" gone (present)"}));
  EXPECT_TRUE(fs::exists(Out("b-t3.png")));
}

TEST_F(RunFlowsTest, AReporterHearsEachFlowAndItsFindingsAreWrittenAtTheEnd) {
  Spec spec = Load(R"({"flows": [{"name": "a", "allowPermissions": true, "steps": [{"tapText": "Missing"}]},
                                 {"name": "b", "steps": []}]})");
  ReportingDriver d;
  Finding f;
  f.flow = "a";
  f.kind = "console";
  f.level = "error";
  f.message = "boom <b>";
  f.url = "http://x/";
  d.findings = {f};
  EXPECT_EQ(RunFlows(ctx_, d, spec, "web", "http://x/", "", Out()), 1);
  EXPECT_EQ(d.calls.front(), "SetFlow a");
  EXPECT_NE(std::ranges::find(d.calls, "SetFlow b"), d.calls.end());
  EXPECT_EQ(d.calls.back(), "Findings");
  std::ifstream in(Out("findings.json"));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find(R"("message": "boom \u003cb\u003e")"), std::string::npos) << text;
  EXPECT_TRUE(Printed("  · [console/error] boom <b> (http://x/)"));
}

TEST_F(RunFlowsTest, PermissionPromptsAreAnsweredOnlyInTheFlowsThatAllowThem) {
  Spec spec = Load(R"({"flows": [{"name": "a", "allowPermissions": true, "steps": [{"wait": 1}]},
                                 {"name": "b", "steps": [{"wait": 1}]},
                                 {"name": "c", "allowPermissions": true, "steps": [{"wait": 1}]}]})");
  Recording<ScriptedLabelFinder, ScriptedPromptAnswerer> d;
  d.prompts = {"Allow a", "Allow c"};
  EXPECT_EQ(RunFlows(ctx_, d, spec, "android", "", "", Out()), 0);
  EXPECT_EQ(std::ranges::count(d.calls, "AnswerPrompt"), 2);
  EXPECT_TRUE(Printed("  · permission prompt → Allow a"));
  EXPECT_TRUE(Printed("  · permission prompt → Allow c"));
  const auto b = std::ranges::find(lines_, "flow \"b\"");
  ASSERT_NE(b, lines_.end());
  EXPECT_EQ(*std::next(b), "  ✓ flow \"b\"");  // nothing answered in between
}

TEST_F(RunFlowsTest, TheCleanUpsRunOnceAtTheEndOfEveryRun) {
  Spec spec = Load(R"({"flows": [{"name": "a", "steps": [{"tapText": "Missing"}]}]})");
  for (const bool fails : {false, true}) {
    int ran = 0;
    ctx_.AddCleanup([&] { ran++; });
    FlowDriver d;
    if (!fails) d.visible = {"Missing"};
    EXPECT_EQ(RunFlows(ctx_, d, spec, "ios", "", "", Out()), fails ? 1 : 0);
    EXPECT_EQ(ran, 1);
    ctx_.RunCleanups();
    EXPECT_EQ(ran, 1);
  }
}

TEST_F(RunFlowsTest, AFailedRecordingStartIsFatal) {
  Spec spec = Load(R"({"flows": [{"name": "a", "record": "mp4", "steps": []}]})");
  EXPECT_EXIT(
      {
        RunContext ctx;
        FlowDriver d;
        d.fail["RecordStart"] = "no recorder";
        ctx.AddCleanup([] { std::fputs("cleaned up\n", stderr); });
        RunFlows(ctx, d, spec, "ios", "", "", Out());
      },
      ::testing::ExitedWithCode(1), "flow \"a\"\nbrindlecast: flow \"a\" start recording: no recorder\ncleaned up\n$");
}

}  // namespace
}  // namespace quenlor::brindlecast
