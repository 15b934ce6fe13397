#include "tools/brindlecast/runner.h"

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "pkg/base/file.h"
#include "pkg/base/format.h"
#include "tools/brindlecast/png_test.h"
#include "tools/brindlecast/run_context_test.h"
#include "tools/brindlecast/scripted_driver_test.h"
#include "tools/brindlecast/stable.h"

namespace quenlor::brindlecast {
namespace {

namespace fs = std::filesystem;
using Calls = std::vector<std::string>;
using Lines = std::vector<std::string>;

// A phone with every capability, and the web driver's capabilities; a
// WaitFor that misses spends its limit on the test's clock.
struct PhoneDriver : ScriptedPhone {
  explicit PhoneDriver(TestPacer& p) { pacer = &p; }
};
struct WebDriver : ScriptedWeb {
  explicit WebDriver(TestPacer& p) { pacer = &p; }
};

// VisibleLabels answers of these many labels, the last one repeated.
std::deque<std::vector<std::string>> Labels(std::initializer_list<size_t> counts) {
  std::deque<std::vector<std::string>> out;
  for (size_t n : counts) out.emplace_back(n, "label");
  return out;
}

// Screenshots of the bytes screen(n) for the n-th one.
ScriptedDriver::ShotWriter Screens(std::function<std::string(int n)> screen) {
  return [screen = std::move(screen)](const std::string& path, size_t n) {
    return base::WriteFileAtomic(path, screen(static_cast<int>(n)), 0644);
  };
}

class RunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    out = fs::temp_directory_path() / ("runner-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(out);
    fs::create_directories(out);
  }
  void TearDown() override { fs::remove_all(out); }

  base::Status Run(Driver& d, const Step& step, const std::string& flow = "Login", int depth = 0) {
    return RunStep(ctx, d, fc, spec, "com.example.app", flow, out.string(), step, shots, soft, depth);
  }
  // The driver's calls without the prompt checks every step begins with.
  static Calls Actions(const ScriptedDriver& d) {
    Calls out;
    for (const auto& c : d.calls) {
      if (c != "AnswerPrompt" && c != "DismissANR") out.push_back(c);
    }
    return out;
  }

  TestPacer pacer;
  Lines lines;
  RunContext ctx{TestRun(&lines, &pacer)};
  Spec spec;
  FlowContext fc;  // the flow's choices: prompts left alone unless a test allows them
  fs::path out;
  int shots = 0;
  std::vector<std::string> soft;
};

Step Make(std::function<void(Step&)> set) {
  Step s;
  set(s);
  return s;
}

// A 10×10 opaque PNG, black but for the pixels set white.
std::string Png(const std::function<bool(int x, int y)>& white) {
  std::vector<uint8_t> rgba(10 * 10 * 4, 0);
  for (int y = 0; y < 10; ++y) {
    for (int x = 0; x < 10; ++x) {
      uint8_t* p = &rgba[(y * 10 + x) * 4];
      p[0] = p[1] = p[2] = white(x, y) ? 255 : 0;
      p[3] = 255;
    }
  }
  return RgbaPNG(10, 10, rgba);
}

TEST_F(RunnerTest, EachKindCallsItsOperationAndPrintsItsLine) {
  spec.launchArgs = {"--demo"};
  spec.actions["login"] = {Make([](Step& s) { s.text = "me"; })};
  struct Case {
    std::string name;
    Step step;
    Calls calls;
    Lines printed;
  } cases[] = {
      {"if then",
       Make([](Step& s) {
         s.if_ = "Welcome";
         s.then = {Make([](Step& t) { t.button = "back"; })};
         s.else_ = {Make([](Step& t) { t.button = "home"; })};
       }),
       {"HasLabel Welcome", "Button back"},
       {"  · if \"Welcome\" → then"}},
      {"if else",
       Make([](Step& s) {
         s.if_ = "Gone";
         s.else_ = {Make([](Step& t) { t.button = "home"; })};
       }),
       {"HasLabel Gone", "Button home"},
       {"  · if \"Gone\" → else"}},
      {"rotate", Make([](Step& s) { s.rotate = "landscape"; }), {"Rotate landscape"}, {"  · rotate landscape"}},
      {"location",
       Make([](Step& s) {
         s.location = {52.52, 13.405};
       }),
       {"SetLocation 52.52,13.405"},
       {"  · location 52.52000,13.40500"}},
      {"grant",
       Make([](Step& s) {
         s.grant = {"camera", "location"};
       }),
       {"Grant com.example.app camera location"},
       {"  · grant camera, location"}},
      {"backgroundFor",
       Make([](Step& s) { s.backgroundFor = 1500; }),
       {"Background", "Foreground com.example.app"},
       {"  · background for 1500ms"}},
      {"do", Make([](Step& s) { s.do_ = "login"; }), {"Text me"}, {"  · do \"login\""}},
      {"wait", Make([](Step& s) { s.wait = 250; }), {}, {}},
      {"tap",
       Make([](Step& s) {
         s.tap = {10, 20};
       }),
       {"Tap 10,20"},
       {}},
      {"tapFrac",
       Make([](Step& s) {
         s.tapFrac = {0.5, 0.333};
       }),
       {"ScreenSize", "Tap 540,799"},
       {"  · tapFrac [0.5,0.333] → [540,799]"}},
      {"tapText", Make([](Step& s) { s.tapText = "Next"; }), {"TapText Next"}, {"  · tapText \"Next\""}},
      {"tapTextOpt tapped",
       Make([](Step& s) { s.tapTextOpt = "Next"; }),
       {"TapText Next"},
       {"  · tapTextOpt \"Next\" (tapped)"}},
      {"scrollTo", Make([](Step& s) { s.scrollTo = "Next"; }), {"ScrollTo Next"}, {"  · scrollTo \"Next\""}},
      {"waitFor", Make([](Step& s) { s.waitFor = "Next"; }), {"WaitFor Next 1000"}, {"  · waitFor \"Next\""}},
      {"waitForGone",
       Make([](Step& s) { s.waitForGone = "Spinner"; }),
       {"HasLabel Spinner"},
       {"  · waitForGone \"Spinner\""}},
      {"text", Make([](Step& s) { s.text = "hello"; }), {"Text hello"}, {}},
      {"swipe",
       Make([](Step& s) {
         s.swipe = {1, 2, 3, 4};
       }),
       {"Swipe 1,2 3,4"},
       {}},
      {"swipeFrac",
       Make([](Step& s) {
         s.swipeFrac = {0.5, 0.9, 0.5, 0.1};
       }),
       {"ScreenSize", "Swipe 540,2160 540,240"},
       {}},
      {"button", Make([](Step& s) { s.button = "back"; }), {"Button back"}, {}},
      {"openurl", Make([](Step& s) { s.openurl = "app://home"; }), {"OpenURL app://home"}, {}},
      {"action launch", Make([](Step& s) { s.action = "launch"; }), {"Launch com.example.app --demo"}, {}},
  };
  for (auto& c : cases) {
    PhoneDriver d(pacer);
    d.visible = {"Welcome", "Next"};
    lines.clear();
    pacer.sleeps.clear();
    auto st = Run(d, c.step);
    EXPECT_TRUE(st) << c.name << ": " << (st ? "" : st.error().message());
    EXPECT_EQ(Actions(d), c.calls) << c.name;
    EXPECT_EQ(lines, c.printed) << c.name;
    if (c.name == "backgroundFor") {
      EXPECT_EQ(pacer.sleeps, (std::vector<int64_t>{1500}));  // away for its time
    }
  }
}

TEST_F(RunnerTest, TheFirstSetKeyDecidesAndHalfSetListsDoNot) {
  PhoneDriver d(pacer);
  ASSERT_TRUE(Run(d, Make([](Step& s) {
                    s.wait = 300;
                    s.tap = {1, 2};
                  })));
  EXPECT_EQ(Actions(d), Calls{});
  EXPECT_EQ(pacer.sleeps, (std::vector<int64_t>{300}));

  d.calls.clear();
  ASSERT_TRUE(Run(d, Make([](Step& s) {
                    s.rotate = "portrait";
                    s.openurl = "x://y";
                  })));
  EXPECT_EQ(Actions(d), (Calls{"Rotate portrait"}));

  Step only[] = {
      Make([](Step& s) {
        s.tap = {1, 2, 3};
      }),
      Make([](Step& s) { s.expect = "Home"; }),
      Make([](Step& s) { s.timeout = 500; }),
      Make([](Step& s) { s.location = {52.5}; }),
      Make([](Step& s) {
        s.swipe = {1, 2, 3};
      }),
      Make([](Step& s) { s.tapFrac = {0.5}; }),
      Make([](Step& s) {
        s.swipeFrac = {0.1, 0.2};
      }),
      Make([](Step& s) { s.then = {Make([](Step& t) { t.wait = 1; })}; }),
      Step{},
  };
  for (const auto& s : only) {
    d.calls.clear();
    auto st = Run(d, s);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().message().starts_with("empty or ambiguous step: {Wait:0 ")) << st.error().message();
    EXPECT_EQ(Actions(d), Calls{});
  }
}

TEST_F(RunnerTest, AnEmptyStepShowsEveryFieldByName) {
  PhoneDriver d(pacer);
  auto st = Run(d, Make([](Step& s) {
                  s.tap = {1, 2, 3};
                  s.stableThreshold = 0.25;
                  s.stableRegion = {0, 0.1, 1e-5, 2e6};
                  s.expect = "Home";
                  s.grant = {};
                  s.then = {Make([](Step& t) { t.wait = 5; })};
                }));
  ASSERT_FALSE(st);
  std::string then =
      "{Wait:5 Tap:[] TapFrac:[] SwipeFrac:[] TapText: TapTextOpt: ScrollTo: WaitFor: WaitForGone: WaitStable:0 "
      "StableThreshold:0 StableRegion:[] Timeout:0 Text: Swipe:[] Button: OpenURL: Action: Shot: Expect: ExpectGone: "
      "Do: Rotate: Location:[] Grant:[] BackgroundFor:0 WaitForLog: If: Then:[] Else:[]}";
  EXPECT_EQ(st.error().message(),
            "empty or ambiguous step: {Wait:0 Tap:[1 2 3] TapFrac:[] SwipeFrac:[] TapText: TapTextOpt: ScrollTo: "
            "WaitFor: WaitForGone: WaitStable:0 StableThreshold:0.25 StableRegion:[0 0.1 1e-05 2e+06] Timeout:0 Text: "
            "Swipe:[] Button: OpenURL: Action: Shot: Expect:Home ExpectGone: Do: Rotate: Location:[] Grant:[] "
            "BackgroundFor:0 WaitForLog: If: Then:[" +
                then + "] Else:[]}");
}

TEST_F(RunnerTest, NumbersPrintInTheirShortestForm) {
  struct Case {
    double v;
    std::string text;
  } cases[] = {{0, "0"},           {1, "1"},        {0.1, "0.1"},
               {123456, "123456"}, {1e6, "1e+06"},  {1234567, "1.234567e+06"},
               {0.0001, "0.0001"}, {1e-5, "1e-05"}, {-2.5, "-2.5"},
               {1e21, "1e+21"}};
  for (const auto& c : cases) EXPECT_EQ(NumberText(c.v), c.text) << c.v;
}

TEST_F(RunnerTest, FractionsFarOffTheScreenLandOnTheEdgeOfTheIntRange) {
  struct Case {
    Step step;
    Calls calls;
  } cases[] = {
      {Make([](Step& s) {
         s.tapFrac = {1e300, -1e300};
       }),
       {"ScreenSize", "Tap 2147483647,-2147483648"}},
      {Make([](Step& s) {
         s.tapFrac = {3e6, -3e6};
       }),
       {"ScreenSize", "Tap 2147483647,-2147483648"}},
      {Make([](Step& s) {
         s.swipeFrac = {-1e300, 1e300, 0.5, 1e20};
       }),
       {"ScreenSize", "Swipe -2147483648,2147483647 540,2147483647"}},
  };
  for (auto& c : cases) {
    PhoneDriver d(pacer);
    ASSERT_TRUE(Run(d, c.step));
    EXPECT_EQ(Actions(d), c.calls);
  }
}

TEST_F(RunnerTest, TheWebPlatformRefusesWhatItCannotDoAndPrintsNothing) {
  WebDriver d(pacer);
  struct Case {
    Step step;
    std::string error;
  } cases[] = {
      {Make([](Step& s) {
         s.tapFrac = {0.5, 0.5};
       }),
       "fractional coordinates are not supported for this platform"},
      {Make([](Step& s) {
         s.swipeFrac = {0.5, 0.9, 0.5, 0.1};
       }),
       "fractional coordinates are not supported for this platform"},
      {Make([](Step& s) { s.if_ = "x"; }), "if is not supported for this platform"},
      {Make([](Step& s) { s.scrollTo = "x"; }), "scrollTo is not supported for this platform"},
      {Make([](Step& s) { s.waitForGone = "x"; }), "waitForGone is not supported for this platform"},
      {Make([](Step& s) { s.rotate = "landscape"; }), "rotate is not supported for this platform"},
      {Make([](Step& s) {
         s.location = {1, 2};
       }),
       "location is not supported for this platform"},
      {Make([](Step& s) { s.grant = {"camera"}; }), "grant is not supported for this platform"},
      {Make([](Step& s) { s.waitForLog = "ready"; }), "waitForLog is not supported for this platform"},
  };
  for (const auto& c : cases) {
    auto st = Run(d, c.step);
    ASSERT_FALSE(st) << c.error;
    EXPECT_EQ(st.error().message(), c.error);
  }
  EXPECT_EQ(lines, Lines{});
  EXPECT_EQ(d.calls, Calls{});
}

TEST_F(RunnerTest, MacrosNestNineLevelsAndNoMore) {
  PhoneDriver d(pacer);
  spec.actions["loop"] = {Make([](Step& s) { s.do_ = "loop"; })};
  auto st = Run(d, Make([](Step& s) { s.do_ = "loop"; }));
  ASSERT_FALSE(st);
  std::string want;
  for (int i = 0; i < 9; ++i) want += "action \"loop\" step 1: ";
  EXPECT_EQ(st.error().message(), want + "macro recursion too deep at \"loop\"");
  EXPECT_EQ(lines, Lines(9, "  · do \"loop\""));
  // The cause stays reachable through each layer.
  const base::Error* e = &st.error();
  int layers = 0;
  while (e->cause()) e = e->cause(), ++layers;
  EXPECT_EQ(layers, 9);
  EXPECT_EQ(e->message(), "macro recursion too deep at \"loop\"");

  spec.actions["leaf"] = {Make([](Step& s) { s.text = "deep"; })};
  EXPECT_TRUE(Run(d, Make([](Step& s) { s.do_ = "leaf"; }), "Login", 8));
  auto too_deep = Run(d, Make([](Step& s) { s.do_ = "leaf"; }), "Login", 9);
  ASSERT_FALSE(too_deep);
  EXPECT_EQ(too_deep.error().message(), "macro recursion too deep at \"leaf\"");

  auto unknown = Run(d, Make([](Step& s) { s.do_ = "nothing"; }));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "unknown action \"nothing\" (define it under spec.actions)");
}

TEST_F(RunnerTest, NestedErrorsAreWrappedOncePerLevel) {
  PhoneDriver d(pacer);
  d.visible = {"Banner"};
  spec.actions["checkout"] = {
      Make([](Step& s) { s.text = "card"; }),
      Make([](Step& s) {
        s.if_ = "Banner";
        s.then = {Make([](Step& t) {
          t.waitFor = "Pay";
          t.timeout = 2000;
        })};
      }),
      Make([](Step& s) { s.text = "never"; }),
  };
  auto st = Run(d, Make([](Step& s) { s.do_ = "checkout"; }));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "action \"checkout\" step 2: if \"Banner\" then step 1: timed out waiting for \"Pay\"");
  EXPECT_EQ(Actions(d), (Calls{"Text card", "HasLabel Banner", "WaitFor Pay 1000", "WaitFor Pay 1000",
                               "Screenshot " + (out / "Login-miss-Pay.png").string(), "DumpTree", "VisibleLabels"}));
}

TEST_F(RunnerTest, ActionsAreReadWithoutRegardToCase) {
  spec.launchArgs = {"-a", "b"};
  struct Case {
    std::string action;
    Calls calls;
  } cases[] = {
      {"Cold", {"Terminate com.example.app", "Launch com.example.app -a b"}},
      {"RESET", {"Terminate com.example.app", "Launch com.example.app -a b"}},
      {"coldLaunch", {"Terminate com.example.app", "Launch com.example.app -a b"}},
      {"relaunch", {"Launch com.example.app -a b"}},
      {"Stop", {"Terminate com.example.app"}},
      {"terminate", {"Terminate com.example.app"}},
      {"background", {"Background"}},
      {"foreground", {"Foreground com.example.app"}},
  };
  for (const auto& c : cases) {
    PhoneDriver d(pacer);
    d.fail["Terminate"] = "not running";  // ignored by a cold start only
    auto st = Run(d, Make([&](Step& s) { s.action = c.action; }));
    bool stops = c.action == "Stop" || c.action == "terminate";
    EXPECT_EQ(st.has_value(), !stops) << c.action;
    EXPECT_EQ(Actions(d), c.calls) << c.action;
  }
  PhoneDriver d(pacer);
  auto st = Run(d, Make([](Step& s) { s.action = "Restart"; }));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "unknown action \"Restart\" (launch|relaunch|cold|stop|background|foreground)");
}

TEST_F(RunnerTest, WaitForWithPromptsWaitsInOneSecondSlices) {
  {
    // A phone flow that allows permissions still waits one full second.
    PhoneDriver d(pacer);
    fc.auto_allow = true;
    auto st = Run(d, Make([](Step& s) {
                    s.waitFor = "Home";
                    s.timeout = 500;
                  }));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "timed out waiting for \"Home\"");
    Calls waits;
    for (const auto& c : d.calls)
      if (c.starts_with("WaitFor")) waits.push_back(c);
    EXPECT_EQ(waits, Calls{"WaitFor Home 1000"});
  }
  {
    // A prompt answered between slices, then the label shows.
    fc.auto_allow = true;
    int slices = 0;
    struct Appearing : PhoneDriver {
      using PhoneDriver::PhoneDriver;
      int* slices;
      base::Status WaitFor(const std::string& label, Millis limit) override {
        if (++*slices == 2) visible.insert(label);
        return PhoneDriver::WaitFor(label, limit);
      }
    } s(pacer);
    s.slices = &slices;
    s.prompts = {"Allow"};  // showing when the step begins
    lines.clear();
    ASSERT_TRUE(Run(s, Make([](Step& st) { st.waitFor = "Home"; })));
    EXPECT_EQ(slices, 2);
    EXPECT_EQ(lines, (Lines{"  · permission prompt → Allow", "  · waitFor \"Home\""}));
  }
  {
    // Without prompts to answer the whole limit goes to one call.
    WebDriver d(pacer);
    fc.auto_allow = true;
    ASSERT_FALSE(Run(d, Make([](Step& s) {
                       s.waitFor = "Home";
                       s.timeout = 5000;
                     })));
    EXPECT_EQ(d.calls, (Calls{"WaitFor Home 5000", "Screenshot " + (out / "Login-miss-Home.png").string()}));
  }
}

TEST_F(RunnerTest, PromptsAreAnsweredBeforeEveryStep) {
  PhoneDriver d(pacer);
  d.anrs = {"App isn't responding"};
  d.prompts = {"While using the app"};
  ASSERT_TRUE(Run(d, Make([](Step& s) { s.text = "a"; })));
  EXPECT_EQ(lines, (Lines{"  · system dialog \"App isn't responding\" → Wait"}));
  EXPECT_EQ(pacer.sleeps, (std::vector<int64_t>{700}));
  EXPECT_EQ(d.calls, (Calls{"DismissANR", "Text a"}));  // prompts left alone while autoAllow is off

  fc.auto_allow = true;
  lines.clear();
  d.calls.clear();
  ASSERT_TRUE(Run(d, Make([](Step& s) { s.text = "b"; })));
  EXPECT_EQ(lines, (Lines{"  · permission prompt → While using the app"}));
  EXPECT_EQ(d.calls, (Calls{"DismissANR", "AnswerPrompt", "Text b"}));
}

TEST_F(RunnerTest, WaitForLogPollsUntilFoundOrTheLimit) {
  {
    PhoneDriver d(pacer);
    d.log_answers = {false, false, true};
    ASSERT_TRUE(Run(d, Make([](Step& s) { s.waitForLog = "ready"; })));
    EXPECT_EQ(pacer.sleeps, (std::vector<int64_t>{1000, 1000}));
  }
  {
    PhoneDriver d(pacer);
    pacer.sleeps.clear();
    auto st = Run(d, Make([](Step& s) {
                    s.waitForLog = "ready";
                    s.timeout = 3000;
                  }));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "timed out waiting for log \"ready\"");
    EXPECT_EQ(pacer.sleeps.size(), 3u);
  }
  {
    PhoneDriver d(pacer);
    d.fail["LogContains"] = "logcat: device offline";
    auto st = Run(d, Make([](Step& s) { s.waitForLog = "ready"; }));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "logcat: device offline");
  }
}

TEST_F(RunnerTest, WaitForGonePollsEvery400ms) {
  PhoneDriver d(pacer);
  d.has_label_answers = {true, true, false};
  ASSERT_TRUE(Run(d, Make([](Step& s) { s.waitForGone = "Loading"; })));
  EXPECT_EQ(pacer.sleeps, (std::vector<int64_t>{400, 400}));

  d.visible = {"Loading"};
  auto st = Run(d, Make([](Step& s) {
                  s.waitForGone = "Loading";
                  s.timeout = 1000;
                }));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "timed out waiting for \"Loading\" to disappear");
}

TEST_F(RunnerTest, MissesOfTapTextScrollToAndWaitForLeaveADump) {
  struct Case {
    Step step;
    std::string kind;
  } cases[] = {
      {Make([](Step& s) { s.tapText = "Sign up!"; }), "tapText"},
      {Make([](Step& s) { s.scrollTo = "Sign up!"; }), "scrollTo"},
      {Make([](Step& s) { s.waitFor = "Sign up!"; }), "waitFor"},
  };
  for (const auto& c : cases) {
    PhoneDriver d(pacer);
    lines.clear();
    auto st = Run(d, c.step);
    ASSERT_FALSE(st) << c.kind;
    std::string shot = (out / "Login-miss-Sign-up.png").string();
    EXPECT_EQ(Actions(d).back(), "VisibleLabels") << c.kind;
    ASSERT_GE(lines.size(), 3u) << c.kind;
    EXPECT_EQ(lines[1], "  ↪ " + c.kind + " miss: screenshot → " + shot);
    EXPECT_EQ(lines[2], "  ↪ a11y tree → " + (out / "Login-miss-Sign-up-tree.xml").string());
    EXPECT_TRUE(fs::exists(shot));
    fs::remove_all(out);
    fs::create_directories(out);
  }
}

TEST_F(RunnerTest, TapTextOptNeverFailsAndLeavesNoDump) {
  PhoneDriver d(pacer);
  ASSERT_TRUE(Run(d, Make([](Step& s) { s.tapTextOpt = "Skip"; })));
  EXPECT_EQ(lines, (Lines{"  · tapTextOpt \"Skip\" (absent, skipped)"}));
  EXPECT_EQ(Actions(d), (Calls{"TapText Skip"}));
  EXPECT_TRUE(fs::is_empty(out));

  auto st = Run(d, Make([](Step& s) { s.tapText = "Skip"; }));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "no visible element matching \"Skip\"");
}

TEST_F(RunnerTest, ShotsAreSavedUnderTheFlowsNameAndCounted) {
  PhoneDriver d(pacer);
  spec.actions["snap"] = {Make([](Step& s) { s.shot = "deep"; })};
  ASSERT_TRUE(Run(d, Make([](Step& s) { s.shot = "home"; })));
  ASSERT_TRUE(Run(d, Make([](Step& s) { s.shot = "home"; }), ""));
  ASSERT_TRUE(Run(d, Make([](Step& s) { s.do_ = "snap"; })));
  EXPECT_EQ(shots, 3);
  EXPECT_TRUE(fs::exists(out / "Login-home.png"));
  EXPECT_TRUE(fs::exists(out / "home.png"));
  EXPECT_TRUE(fs::exists(out / "Login-deep.png"));
  EXPECT_EQ(lines[0], "  shot → " + (out / "Login-home.png").string());

  d.fail["Screenshot"] = "screencap failed";
  auto st = Run(d, Make([](Step& s) { s.shot = "again"; }));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "screencap failed");
  EXPECT_EQ(shots, 3);
}

TEST_F(RunnerTest, NamesNeverWriteOutsideTheOutputFolder) {
  PhoneDriver d(pacer);
  struct Case {
    std::string flow, shot, file;
  } cases[] = {
      {"../..", "x", ".._..-x.png"},
      {"", "../escape", ".._escape.png"},
      {"", "/etc/passwd", "_etc_passwd.png"},
      {"a/../../b", "c", "a_.._.._b-c.png"},
  };
  for (const auto& c : cases) {
    d.calls.clear();
    ASSERT_TRUE(Run(d, Make([&](Step& s) { s.shot = c.shot; }), c.flow));
    EXPECT_EQ(Actions(d), Calls{"Screenshot " + (out / c.file).string()});
    EXPECT_TRUE(fs::is_regular_file(out / c.file)) << c.file;
  }
  size_t files = 0;
  for (const auto& e : fs::recursive_directory_iterator(out)) files += e.is_regular_file();
  EXPECT_EQ(files, std::size(cases));
}

TEST_F(RunnerTest, WaitStablePrintsItsSettings) {
  struct Case {
    Step step;
    std::string line;
  } cases[] = {
      {Make([](Step& s) { s.waitStable = 800; }), "  · waitStable (800ms settle)"},
      {Make([](Step& s) {
         s.waitStable = 800;
         s.stableRegion = {0, 0.1, 1, 0.8};
       }),
       "  · waitStable (800ms settle, region)"},
      {Make([](Step& s) {
         s.waitStable = 500;
         s.stableThreshold = 0.015;
       }),
       "  · waitStable (500ms settle, ≤1.5% pixels)"},
  };
  for (const auto& c : cases) {
    PhoneDriver d(pacer);
    lines.clear();
    EXPECT_TRUE(Run(d, c.step)) << c.line;  // the scripted screen never changes
    EXPECT_EQ(lines, Lines{c.line});
    EXPECT_FALSE(fs::exists(out / ".waitstable.png"));
  }
}

TEST_F(RunnerTest, WaitStableOnAChangingScreenSpendsItsLimit) {
  const std::string timed_out = "  · waitStable: screen still changing at timeout, proceeding";
  struct Case {
    std::string name;
    Step step;
    int64_t limit_ms;
  } cases[] = {
      {"default", Make([](Step& s) { s.waitStable = 800; }), 20000},
      {"timeout", Make([](Step& s) {
         s.waitStable = 800;
         s.timeout = 3000;
       }),
       3000},
  };
  for (const auto& c : cases) {
    PhoneDriver d(pacer);
    d.screenshot = Screens([](int n) { return Png([n](int x, int y) { return x == 0 && y == 0 && n % 2 == 1; }); });
    lines.clear();
    const auto start = pacer.now;
    ASSERT_TRUE(Run(d, c.step)) << c.name;
    const int64_t spent = std::chrono::duration_cast<Millis>(pacer.now - start).count();
    EXPECT_GE(spent, c.limit_ms) << c.name;
    EXPECT_LE(spent, c.limit_ms + 400) << c.name;
    EXPECT_EQ(lines.back(), timed_out) << c.name;
    EXPECT_FALSE(fs::exists(out / ".waitstable.png")) << c.name;
  }
}

TEST_F(RunnerTest, WaitStablePassesItsRegionAndThresholdToTheCheck) {
  // Each shot flips the whole top row (10% of the pixels) or one pixel (1%).
  const auto top_row = [](int n) { return Png([n](int, int y) { return y == 0 && n % 2 == 1; }); };
  const auto one_pixel = [](int n) { return Png([n](int x, int y) { return x == 9 && y == 9 && n % 2 == 1; }); };
  struct Case {
    std::string name;
    std::function<std::string(int)> screen;
    Step step;
    bool settles;
  } cases[] = {
      {"no region", top_row, Make([](Step& s) { s.waitStable = 800; }), false},
      {"region below the change", top_row, Make([](Step& s) {
         s.waitStable = 800;
         s.stableRegion = {0, 0.5, 1, 0.5};
       }),
       true},
      {"region over the change", top_row, Make([](Step& s) {
         s.waitStable = 800;
         s.stableRegion = {0, 0, 1, 0.5};
       }),
       false},
      {"threshold above the change", one_pixel, Make([](Step& s) {
         s.waitStable = 800;
         s.stableThreshold = 0.015;
       }),
       true},
      {"threshold below the change", one_pixel, Make([](Step& s) {
         s.waitStable = 800;
         s.stableThreshold = 0.005;
       }),
       false},
  };
  for (const auto& c : cases) {
    PhoneDriver d(pacer);
    d.screenshot = Screens(c.screen);
    lines.clear();
    const auto start = pacer.now;
    ASSERT_TRUE(Run(d, c.step)) << c.name;
    const int64_t spent = std::chrono::duration_cast<Millis>(pacer.now - start).count();
    const bool timed_out = lines.back() == "  · waitStable: screen still changing at timeout, proceeding";
    EXPECT_EQ(!timed_out, c.settles) << c.name;
    if (c.settles) {
      EXPECT_LT(spent, 2000) << c.name;  // two probes to see the settle of 800 ms through
    } else {
      EXPECT_GE(spent, 20000) << c.name;
    }
  }
}

TEST_F(RunnerTest, WaitsWithoutATimeoutUseTheirDefaultLimits) {
  struct Case {
    std::string name;
    Step step;
    int64_t limit_ms, slack_ms;
    std::string error;
  } cases[] = {
      {"waitFor", Make([](Step& s) { s.waitFor = "Missing"; }), 8000, 1000, "timed out waiting for \"Missing\""},
      {"waitForGone", Make([](Step& s) { s.waitForGone = "Welcome"; }), 8000, 400,
       "timed out waiting for \"Welcome\" to disappear"},
      {"waitForLog", Make([](Step& s) { s.waitForLog = "ready"; }), 30000, 1000, "timed out waiting for log \"ready\""},
  };
  for (const auto& c : cases) {
    PhoneDriver d(pacer);
    d.visible = {"Welcome"};
    const auto start = pacer.now;
    auto st = Run(d, c.step);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().message(), c.error) << c.name;
    const int64_t spent = std::chrono::duration_cast<Millis>(pacer.now - start).count();
    EXPECT_GE(spent, c.limit_ms) << c.name;
    EXPECT_LE(spent, c.limit_ms + c.slack_ms) << c.name;
  }
}

TEST_F(RunnerTest, SettleWaitsForThreeEqualCountsAboveOne) {
  {
    PhoneDriver d(pacer);
    d.labels = Labels({0, 4, 7, 7, 7});
    SettleUI(ctx, d, Millis(8000));
    EXPECT_EQ(d.calls, Calls(5, "VisibleLabels"));
    EXPECT_EQ(pacer.sleeps, (std::vector<int64_t>(4, 450)));
  }
  {
    // One label is not a settled screen: polls go on until the limit.
    PhoneDriver d(pacer);
    pacer.sleeps.clear();
    d.labels = Labels({1});
    SettleUI(ctx, d, Millis(2000));
    EXPECT_EQ(d.calls.size(), 5u);  // at 0, 450, 900, 1350 and 1800 ms
  }
  {
    WebDriver d(pacer);
    pacer.sleeps.clear();
    SettleUI(ctx, d, Millis(8000));
    SettleUI(ctx, d, Millis(500));
    EXPECT_EQ(pacer.sleeps, (std::vector<int64_t>{2000, 500}));
  }
}

TEST_F(RunnerTest, BackgroundForStopsAtItsFirstError) {
  PhoneDriver d(pacer);
  d.fail["Background"] = "home key failed";
  auto st = Run(d, Make([](Step& s) { s.backgroundFor = 2000; }));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "home key failed");
  EXPECT_EQ(Actions(d), Calls{"Background"});
  EXPECT_TRUE(pacer.sleeps.empty());
}

}  // namespace
}  // namespace quenlor::brindlecast
