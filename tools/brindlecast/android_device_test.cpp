#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/base/strings.h"
#include "testsupport/android_device_standin.h"
#include "testsupport/tempdir.h"
#include "tools/brindlecast/android.h"
#include "tools/brindlecast/media.h"
#include "tools/brindlecast/pace.h"
#include "tools/brindlecast/virtual_pacer_test.h"

namespace quenlor::brindlecast {
namespace {

using Words = std::vector<std::string>;
using namespace std::chrono_literals;

constexpr const char* kSerial = "emulator-5554";
constexpr const char* kApp = "com.example.maps";

// One node of a dump as uiautomator writes it.
std::string Node(const std::string& text, const std::string& resource_id, const std::string& package,
                 const std::string& bounds, const std::string& desc = "") {
  return "<node index=\"0\" text=\"" + text + "\" resource-id=\"" + resource_id +
         "\" class=\"android.widget.Button\" package=\"" + package + "\" content-desc=\"" + desc +
         "\" checkable=\"false\" checked=\"false\" clickable=\"true\" enabled=\"true\" focusable=\"true\" "
         "focused=\"false\" scrollable=\"false\" long-clickable=\"false\" password=\"false\" selected=\"false\" "
         "bounds=\"" +
         bounds + "\" />";
}

std::string Screen(const std::string& package, const std::vector<std::string>& nodes) {
  std::string xml =
      "<?xml version='1.0' encoding='UTF-8' standalone='yes' ?><hierarchy rotation=\"0\">"
      "<node index=\"0\" text=\"\" resource-id=\"\" class=\"android.widget.FrameLayout\" package=\"" +
      package +
      "\" content-desc=\"\" checkable=\"false\" checked=\"false\" clickable=\"false\" enabled=\"true\" "
      "focusable=\"false\" focused=\"false\" scrollable=\"false\" long-clickable=\"false\" password=\"false\" "
      "selected=\"false\" bounds=\"[0,0][1080,2400]\">";
  for (const auto& n : nodes) xml += n;
  return xml + "</node></hierarchy>";
}

const std::string kAppScreen =
    Screen(kApp, {Node("Where to?", "com.example.maps:id/search", kApp, "[40,200][1040,320]")});

// A running emulator, a driver booted on it, and the lines it says.
class AndroidDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    device_.SetDevices({std::string(kSerial) + "\tdevice"});
    device_.AddScreen("app", kAppScreen);
    driver_ = Booted();
  }
  void TearDown() override { driver_.reset(); }

  std::unique_ptr<AndroidDriver> Booted() { return Booted(ctx_); }
  std::unique_ptr<AndroidDriver> Booted(RunContext& ctx) {
    auto d = std::make_unique<AndroidDriver>(ctx, "Pixel_7");
    auto booted = d->Boot();
    EXPECT_TRUE(booted) << booted.error().message();
    EXPECT_EQ(d->serial(), kSerial);
    return d;
  }

  /// LogContains, which never fails.
  bool LogHas(const std::string& text) {
    auto has = driver_->LogContains(text);
    EXPECT_TRUE(has) << has.error().message();
    return has && *has;
  }

  std::vector<std::string> Said() {
    std::lock_guard l(mu_);
    return said_;
  }

  /// The calls from the given one on.
  std::vector<testsupport::AndroidCall> CallsFrom(size_t from) const {
    auto all = device_.Calls();
    return {all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())), all.end()};
  }
  /// The device-shell words of the calls from the given one on.
  std::vector<Words> ShellFrom(size_t from) const {
    std::vector<Words> out;
    for (const auto& c : CallsFrom(from))
      if (c.shell_call) out.push_back(c.shell);
    return out;
  }
  /// The input calls (taps, keys) from the given one on.
  std::vector<Words> InputsFrom(size_t from) const {
    std::vector<Words> out;
    for (const auto& w : ShellFrom(from))
      if (!w.empty() && w[0] == "input") out.push_back(w);
    return out;
  }
  /// The "emu geo fix" calls from the given one on, as their words.
  std::vector<Words> FixesFrom(size_t from) const {
    std::vector<Words> out;
    for (const auto& c : CallsFrom(from)) {
      if (c.args.size() > 2 && c.args[2] == "emu") out.emplace_back(c.args.begin() + 2, c.args.end());
    }
    return out;
  }
  bool WaitFix(size_t from, const Words& fix) const {
    return testsupport::WaitUntil(
        [&] {
          for (const auto& f : FixesFrom(from))
            if (f == fix) return true;
          return false;
        },
        20s);
  }
  /// The start of a failure message of an adb call.
  std::string AdbCall(const std::string& args) const { return device_.adb() + " [-s emulator-5554 " + args + "]: "; }

  testsupport::AndroidDeviceStandin device_;
  std::mutex mu_;
  std::vector<std::string> said_;
  RunContext ctx_{{.sayer = [this](const std::string& line) {
    std::lock_guard l(mu_);
    said_.push_back(line);
  }}};
  std::unique_ptr<AndroidDriver> driver_;
};

TEST_F(AndroidDeviceTest, RotateSetsTheRotationSettingsAndForgetsTheScreen) {
  const Words accel_off{"settings", "put", "system", "accelerometer_rotation", "0"};
  auto user = [](const char* v) { return Words{"settings", "put", "system", "user_rotation", v}; };
  struct Case {
    std::string orientation;
    std::vector<Words> want;  // the shell calls, in order
    std::string error;        // "" for success
    Words fail = {};          // a settings call the device refuses
  } cases[] = {
      {"portrait", {accel_off, user("0")}, ""},
      {"Landscape", {accel_off, user("1")}, ""},
      {"LANDSCAPE-Left", {accel_off, user("1")}, ""},
      {"portrait-upside-down", {accel_off, user("2")}, ""},
      {"Landscape-Right", {accel_off, user("3")}, ""},
      {"AUTO", {{"settings", "put", "system", "accelerometer_rotation", "1"}}, ""},
      {"sideways",
       {},
       "unknown rotation \"sideways\" (portrait|landscape|landscape-right|portrait-upside-down|auto)"},
      {"landscape",
       {accel_off},
       AdbCall("shell settings put system accelerometer_rotation 0") + "exit status 1: no settings",
       {"shell", "settings", "put", "system", "accelerometer_rotation", "0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.orientation);
    if (!c.fail.empty()) device_.Fail(c.fail, "no settings");
    const size_t from = device_.Calls().size();
    auto rotated = driver_->Rotate(c.orientation);
    if (c.error.empty()) {
      EXPECT_TRUE(rotated) << rotated.error().message();
    } else {
      ASSERT_FALSE(rotated);
      EXPECT_EQ(rotated.error().message(), c.error);
    }
    EXPECT_EQ(ShellFrom(from), c.want);
  }

  // The screen turned: a dump taken just before is not used after.
  device_.AddScreen("turned", Screen(kApp, {Node("Turned", "", kApp, "[0,0][100,100]")}));
  device_.SetScreen("app");
  ASSERT_TRUE(driver_->HasLabel("where to"));
  device_.SetScreen("turned");
  ASSERT_TRUE(driver_->Rotate("auto"));
  EXPECT_TRUE(driver_->HasLabel("turned"));
}

TEST_F(AndroidDeviceTest, GrantStopsAtAnUnknownNameAndReportsRefusalsOnTheirOwnLines) {
  // The app id reaches pm as typed, shell characters and all.
  const std::string app = "com.example.maps;reboot 'x'";
  size_t from = device_.Calls().size();
  auto granted = driver_->Grant(app, {"Camera", "teleport", "microphone"});
  ASSERT_FALSE(granted);
  EXPECT_EQ(granted.error().message(),
            "unknown permission \"teleport\" "
            "(camera|microphone|location|location-always|notifications|photos|contacts|calendar)");
  EXPECT_EQ(ShellFrom(from), (std::vector<Words>{{"pm", "grant", app, "android.permission.CAMERA"}}));

  device_.RefuseGrants({"android.permission.ACCESS_FINE_LOCATION", "android.permission.ACCESS_BACKGROUND_LOCATION"});
  from = device_.Calls().size();
  granted = driver_->Grant(kApp, {"location-always"});
  ASSERT_TRUE(granted) << granted.error().message();
  EXPECT_EQ(ShellFrom(from), (std::vector<Words>{
                                 {"pm", "grant", kApp, "android.permission.ACCESS_FINE_LOCATION"},
                                 {"pm", "grant", kApp, "android.permission.ACCESS_COARSE_LOCATION"},
                                 {"pm", "grant", kApp, "android.permission.ACCESS_BACKGROUND_LOCATION"},
                             }));
  // Each refusal on a line of its own, with the first line of the device's
  // answer (not the exception's trace below it).
  std::vector<std::string> want;
  for (const std::string perm :
       {"android.permission.ACCESS_FINE_LOCATION", "android.permission.ACCESS_BACKGROUND_LOCATION"}) {
    want.push_back("  · grant " + perm + ": " + AdbCall("shell pm grant 'com.example.maps' " + perm) +
                   "exit status 255: Exception occurred while executing 'grant':");
  }
  EXPECT_EQ(Said(), want);
}

TEST_F(AndroidDeviceTest, LogSearchesReadOnlyWhatCameAfterTheMark) {
  device_.SetLog("main",
                 "01-02 03:04:04.900  812  812 I Maps: before the mark\n"
                 "01-02 03:04:05.000  812  812 I Maps: route ready\n"
                 "01-02 03:04:06.250  812  812 W Maps: tile cache full\n");
  // No mark yet: the whole log.
  EXPECT_EQ(LogHas("before the mark"), true);

  device_.SetDate("01-02 03:04:05.000\n");
  size_t from = device_.Calls().size();
  driver_->MarkLogs();
  EXPECT_EQ(driver_->log_mark(), "01-02 03:04:05.000");
  EXPECT_EQ(ShellFrom(from), (std::vector<Words>{{"date", "+%m-%d %H:%M:%S.000"}}));

  struct Case {
    std::string text;
    bool want;
  } cases[] = {
      {"route ready", true},
      {"tile cache full", true},
      {"before the mark", false},
      {"Route Ready", false},  // exact, case and all
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(LogHas(c.text), c.want);
  }

  // A failing date keeps the mark; a failing log read is a miss, not an error.
  device_.Fail({"shell", "date"}, "date: not permitted");
  driver_->MarkLogs();
  EXPECT_EQ(driver_->log_mark(), "01-02 03:04:05.000");
  device_.Fail({"logcat"}, "logcat: read failed");
  EXPECT_EQ(LogHas("route ready"), false);
}

const char* const kCrash =
    "01-02 03:04:07.100  900  900 E AndroidRuntime: FATAL EXCEPTION: main\n"
    "01-02 03:04:07.100  900  900 E AndroidRuntime: Process: com.example.maps, PID: 900\n"
    "01-02 03:04:07.100  900  900 E AndroidRuntime: java.lang.IllegalStateException: no route\n"
    "01-02 03:04:07.100  900  900 E AndroidRuntime: \tat com.example.maps.Router.plan(Router.java:42)\n"
    "01-02 03:04:07.100  900  900 E AndroidRuntime: Caused by: java.io.IOException: tile server gone\n"
    "01-02 03:04:07.100  900  900 E AndroidRuntime: \tat com.example.maps.Tiles.load(Tiles.java:7)\n"
    "01-02 03:04:07.100  900  900 E AndroidRuntime: Caused by: java.net.SocketException: reset\n"
    "01-02 03:04:07.100  900  900 E AndroidRuntime: Caused by: java.lang.NullPointerException\n";

TEST(CrashText, TakesTheFirstFourExceptionLinesOfTheAppsOwnCrash) {
  const std::string other =
      "01-02 03:04:07.100  950  950 E AndroidRuntime: FATAL EXCEPTION: main\n"
      "01-02 03:04:07.100  950  950 E AndroidRuntime: Process: com.example.mapsplus, PID: 950\n"
      "01-02 03:04:07.100  950  950 E AndroidRuntime: java.lang.RuntimeException: boom\n";
  struct Case {
    std::string name, log, app, want;
  } cases[] = {
      {"own crash, more than four lines", kCrash, kApp,
       "FATAL EXCEPTION: main | java.lang.IllegalStateException: no route | Caused by: java.io.IOException: tile "
       "server "
       "gone | Caused by: java.net.SocketException: reset"},
      {"another app's crash only", other, kApp, ""},
      {"another app's crash only, ours a prefix of its id", other, "com.example.map", ""},
      {"the other app's own view", other, "com.example.mapsplus",
       "FATAL EXCEPTION: main | java.lang.RuntimeException: boom"},
      {"a line without the tag is taken whole", "Process: com.example.maps\n  Caused by: java.lang.Error: x  \r\n",
       kApp, "Caused by: java.lang.Error: x"},
      {"no app", kCrash, "", ""},
      {"empty log", "", kApp, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(android::CrashText(c.log, c.app), c.want);
  }
}

TEST_F(AndroidDeviceTest, CrashSinceReadsTheCrashBufferAfterTheMark) {
  device_.SetLog("crash", kCrash);
  device_.SetDate("01-02 03:04:07.000\n");
  driver_->MarkLogs();
  size_t from = device_.Calls().size();
  EXPECT_EQ(driver_->CrashSince(kApp),
            "FATAL EXCEPTION: main | java.lang.IllegalStateException: no route | Caused by: java.io.IOException: tile "
            "server gone | Caused by: java.net.SocketException: reset");
  auto calls = CallsFrom(from);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args, (Words{"-s", kSerial, "logcat", "-d", "-b", "crash", "-T", "01-02 03:04:07.000"}));
  EXPECT_EQ(driver_->CrashSince(""), "");

  // The same crash before the flow's mark is not this flow's.
  device_.SetDate("01-02 03:04:08.000\n");
  driver_->MarkLogs();
  EXPECT_EQ(driver_->CrashSince(kApp), "");
}

const char* const kController = "com.google.android.permissioncontroller";
std::string Id(const char* name) { return std::string(kController) + ":id/" + name; }

TEST_F(AndroidDeviceTest, AnswerPromptPressesTheBestAllowingButton) {
  TestPacer pacer;
  RunContext paced{{.pacer = &pacer}};
  struct Case {
    std::string name, xml;
    std::pair<std::string, bool> want;
    std::vector<Words> taps;  // the input calls, in order
  } cases[] = {
      {"foreground-only first, whatever the order on screen",
       Screen(kController,
              {Node("Allow Maps to access this device&apos;s location?", Id("permission_message"), kController,
                    "[80,900][1000,1000]"),
               Node("Allow", Id("permission_allow_button"), kController, "[80,1100][1000,1200]"),
               // Without bounds that parse a node is passed over.
               Node("While using the app", Id("permission_allow_foreground_only_button"), kController, "[80,1250]"),
               Node("While using the app", Id("permission_allow_foreground_only_button"), kController,
                    "[80,1300][1000,1400]"),
               Node("Don&apos;t allow", Id("permission_deny_button"), kController, "[80,1500][1000,1600]")}),
       {"permission_allow_foreground_only_button", true},
       {{"input", "tap", "540", "1350"}}},
      {"allow always, then back to the app",
       Screen(kController,
              {Node("Allow all the time", Id("permission_allow_always_radio_button"), kController, "[0,600][1080,700]"),
               Node("Deny", Id("permission_deny_radio_button"), kController, "[0,700][1080,800]")}),
       {"permission_allow_always_radio_button", true},
       {{"input", "tap", "540", "650"}, {"input", "keyevent", "4"}}},
      {"an older controller's allow button",
       Screen("com.android.permissioncontroller", {Node("ALLOW", "com.android.permissioncontroller:id/allow_button",
                                                        "com.android.permissioncontroller", "[600,1400][900,1500]")}),
       {"allow_button", true},
       {{"input", "tap", "750", "1450"}}},
      {"the app's own allow button is no system prompt",
       Screen(kApp, {Node("Allow", "com.example.maps:id/allow_button", kApp, "[0,0][100,100]")}),
       {"", false},
       {}},
      {"a prompt with nothing to allow",
       Screen(kController, {Node("Deny", Id("permission_deny_button"), kController, "[0,0][100,100]")}),
       {"", false},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    device_.AddScreen(c.name, c.xml);
    device_.SetScreen(c.name);
    pacer.sleeps.clear();
    // A fresh driver: no dump of the screen before is still cached.
    driver_ = Booted(paced);
    const size_t from = device_.Calls().size();
    EXPECT_EQ(driver_->AnswerPrompt(), c.want);
    EXPECT_EQ(InputsFrom(from), c.taps);
    if (c.taps.size() == 2) {
      EXPECT_EQ(pacer.sleeps, (std::vector<int64_t>{500}));
    }
  }
  driver_.reset();
}

TEST_F(AndroidDeviceTest, AnswerPromptDumpsTheScreenAfreshOnceItTapped) {
  device_.AddScreen(
      "prompt",
      Screen(kController, {Node("Allow", Id("permission_allow_button"), kController, "[0,1000][1080,1100]")}));
  device_.SetScreen("prompt");
  device_.OnTapIn("prompt", 0, 1000, 1080, 1100, "app");
  EXPECT_EQ(driver_->AnswerPrompt(), std::make_pair(std::string("permission_allow_button"), true));
  // The prompt is gone; the dump of it must not answer it again.
  EXPECT_EQ(driver_->AnswerPrompt(), std::make_pair(std::string(), false));
  EXPECT_EQ(device_.CurrentScreen(), "app");
}

TEST_F(AndroidDeviceTest, DismissANRWaitsAndGivesTheDecodedTitle) {
  struct Case {
    std::string name, xml;
    std::pair<std::string, bool> want;
    std::vector<Words> taps;
  } cases[] = {
      {"the apostrophe as an entity",
       Screen("android", {Node("Maps  isn&apos;t responding", "android:id/alertTitle", "android", "[60,900][1020,980]"),
                          Node("Close app", "android:id/aerr_close", "android", "[60,1000][1020,1100]"),
                          Node(" WAIT ", "android:id/aerr_wait", "android", "[60,1100][1020,1200]")}),
       {"maps isn't responding", true},
       {{"input", "tap", "540", "1150"}}},
      {"no wait button",
       Screen("android", {Node("Maps isn't responding", "android:id/alertTitle", "android", "[60,900][1020,980]"),
                          Node("Close app", "android:id/aerr_close", "android", "[60,1000][1020,1100]")}),
       {"", false},
       {}},
      {"no dialog", kAppScreen, {"", false}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    device_.AddScreen(c.name, c.xml);
    device_.SetScreen(c.name);
    driver_ = Booted();
    const size_t from = device_.Calls().size();
    EXPECT_EQ(driver_->DismissANR(), c.want);
    EXPECT_EQ(InputsFrom(from), c.taps);
  }
}

TEST(GeoFix, AlternatesBetweenThePointAndATinyStepOffInTheShortestForm) {
  struct Case {
    double v;
    std::string want;
  } numbers[] = {
      {0, "0"},
      {37.42, "37.42"},
      {-122.084, "-122.084"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {-5e-05, "-5e-05"},
      {37.42 + 0.00001, "37.420010000000005"},
  };
  for (const auto& c : numbers) EXPECT_EQ(android::GeoNumber(c.v), c.want) << c.want;

  EXPECT_EQ(android::GeoFix(37.42, -122.08, 0), (Words{"emu", "geo", "fix", "-122.08", "37.42"}));
  EXPECT_EQ(android::GeoFix(37.42, -122.08, 1), (Words{"emu", "geo", "fix", "-122.07999", "37.420010000000005"}));
  EXPECT_EQ(android::GeoFix(37.42, -122.08, 2), android::GeoFix(37.42, -122.08, 0));
}

TEST_F(AndroidDeviceTest, ASecondLocationReplacesTheFirstsTask) {
  const double paris[2] = {48.8566, 2.3522}, tokyo[2] = {35.6762, 139.6503};
  size_t from = device_.Calls().size();
  ASSERT_TRUE(driver_->SetLocation(paris[0], paris[1]));
  ASSERT_TRUE(driver_->SetLocation(tokyo[0], tokyo[1]));
  // Each call's first fix is the exact point, sent before it returns.
  EXPECT_EQ(FixesFrom(from),
            (std::vector<Words>{android::GeoFix(paris[0], paris[1], 0), android::GeoFix(tokyo[0], tokyo[1], 0)}));
  from = device_.Calls().size();
  // The task's first fix is the point a step off.
  ASSERT_TRUE(WaitFix(from, android::GeoFix(tokyo[0], tokyo[1], 1)));
  driver_.reset();  // stops and joins the task
  for (const auto& fix : FixesFrom(from)) {
    EXPECT_TRUE(fix == android::GeoFix(tokyo[0], tokyo[1], 0) || fix == android::GeoFix(tokyo[0], tokyo[1], 1))
        << base::ListText(fix);
  }
  // The clean-up of a driver that has gone finds nothing to stop.
  from = device_.Calls().size();
  ctx_.RunCleanups();
  EXPECT_EQ(FixesFrom(from), std::vector<Words>{});
}

TEST_F(AndroidDeviceTest, ALocationSetAfterTheCleanUpGetsACleanUpOfItsOwn) {
  const double paris[2] = {48.8566, 2.3522}, tokyo[2] = {35.6762, 139.6503}, lima[2] = {-12.0464, -77.0428};
  ASSERT_TRUE(driver_->SetLocation(paris[0], paris[1]));
  ctx_.RunCleanups();
  ASSERT_TRUE(driver_->SetLocation(tokyo[0], tokyo[1]));
  size_t from = device_.Calls().size();
  ASSERT_TRUE(WaitFix(from, android::GeoFix(tokyo[0], tokyo[1], 1)));
  ctx_.RunCleanups();
  // Another driver's task marks the time: by its first repeat Tokyo's would
  // have sent one more fix, had the second clean-up left it running.
  from = device_.Calls().size();
  auto other = Booted();
  ASSERT_TRUE(other->SetLocation(lima[0], lima[1]));
  ASSERT_TRUE(WaitFix(from, android::GeoFix(lima[0], lima[1], 1)));
  other.reset();
  for (const auto& fix : FixesFrom(from)) {
    EXPECT_TRUE(fix == android::GeoFix(lima[0], lima[1], 0) || fix == android::GeoFix(lima[0], lima[1], 1))
        << base::ListText(fix);
  }
}

TEST_F(AndroidDeviceTest, AFailedFirstFixKeepsTheOldTaskAndTheCleanUpEndsIt) {
  const double paris[2] = {48.8566, 2.3522}, tokyo[2] = {35.6762, 139.6503}, lima[2] = {-12.0464, -77.0428};
  ASSERT_TRUE(driver_->SetLocation(paris[0], paris[1]));
  Words tokyo_fix = android::GeoFix(tokyo[0], tokyo[1], 0);
  device_.Fail(tokyo_fix, "KO: console gone");
  size_t from = device_.Calls().size();
  auto moved = driver_->SetLocation(tokyo[0], tokyo[1]);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().message(), AdbCall("emu geo fix 139.6503 35.6762") + "exit status 1: KO: console gone");
  // Paris's task still runs (and no Tokyo one does).
  ASSERT_TRUE(WaitFix(from, android::GeoFix(paris[0], paris[1], 1)));

  ctx_.RunCleanups();
  // Another driver's task marks the time: by its first repeat Paris's would
  // have sent one more fix, had the clean-up left it running.
  from = device_.Calls().size();
  auto other = Booted();
  ASSERT_TRUE(other->SetLocation(lima[0], lima[1]));
  ASSERT_TRUE(WaitFix(from, android::GeoFix(lima[0], lima[1], 1)));
  other.reset();
  for (const auto& fix : FixesFrom(from)) {
    EXPECT_TRUE(fix == android::GeoFix(lima[0], lima[1], 0) || fix == android::GeoFix(lima[0], lima[1], 1))
        << base::ListText(fix);
  }
}

}  // namespace
}  // namespace quenlor::brindlecast
