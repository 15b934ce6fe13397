// The Android driver against the stand-in emulator (a real program acting as
// adb and emulator), and one run of the real brindlecast program against it.
#include "tools/brindlecast/android.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "pkg/base/format.h"
#include "pkg/base/process.h"
#include "pkg/base/strings.h"
#include "testsupport/android_device_standin.h"
#include "testsupport/tempdir.h"
#include "tools/brindlecast/pace.h"
#include "tools/brindlecast/video_probe_test.h"
#include "tools/brindlecast/virtual_pacer_test.h"

namespace quenlor::brindlecast {
namespace {

namespace fs = std::filesystem;
using testsupport::AndroidCall;
using testsupport::AndroidDeviceStandin;
using testsupport::TempDir;

/// One leaf node of a uiautomator dump.
struct UINode {
  std::string text, desc, bounds;
};

std::string NodeOpen(const UINode& n, int index, bool leaf) {
  return base::Format(
      "<node index=\"%d\" text=\"%s\" resource-id=\"com.example.app:id/n%d\" class=\"%s\" "
      "package=\"com.example.app\" content-desc=\"%s\" checkable=\"false\" checked=\"false\" clickable=\"%s\" "
      "enabled=\"true\" focusable=\"true\" focused=\"false\" scrollable=\"false\" long-clickable=\"false\" "
      "password=\"false\" selected=\"false\" bounds=\"%s\"%s",
      index, n.text, index, leaf ? "android.widget.TextView" : "android.widget.FrameLayout", n.desc,
      leaf ? "true" : "false", n.bounds, leaf ? " />" : ">");
}

/// A real-looking dump: the nodes inside the usual frame layouts.
std::string Dump(const std::vector<UINode>& nodes) {
  std::string xml = "<?xml version='1.0' encoding='UTF-8' standalone='yes' ?><hierarchy rotation=\"0\">";
  xml += NodeOpen({"", "", "[0,0][1080,2400]"}, 0, false);
  xml += NodeOpen({"", "", "[0,63][1080,2400]"}, 0, false);
  for (size_t i = 0; i < nodes.size(); ++i) xml += NodeOpen(nodes[i], static_cast<int>(i), true);
  return xml + "</node></node></hierarchy>";
}

/// A pacer on the real clock whose pauses are short: the stand-in answers
/// at once, so the driver's polls need not wait their seconds; each pause
/// still moves the clock by its full length for the time limits.
class QuickPacer : public Pacer {
 public:
  void Sleep(Millis d) override {
    sleeps.push_back(d.count());
    ahead += d;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::chrono::steady_clock::time_point Now() override { return std::chrono::steady_clock::now() + ahead; }
  std::vector<int64_t> sleeps;
  std::chrono::steady_clock::duration ahead{};
};

class AndroidTest : public ::testing::Test {
 protected:
  void SetUp() override { dev_.SetDevices({"emulator-5554\tdevice"}); }

  /// A driver attached to the running emulator.
  std::unique_ptr<AndroidDriver> Booted() {
    auto d = std::make_unique<AndroidDriver>(ctx_, "Pixel_8");
    auto st = d->Boot();
    EXPECT_TRUE(st) << st.error().message();
    return d;
  }

  int CountShell(const std::string& joined) {
    auto calls = dev_.ShellCalls();
    return static_cast<int>(std::count_if(
        calls.begin(), calls.end(), [&](const std::vector<std::string>& w) { return base::Join(w, ' ') == joined; }));
  }

  AndroidDeviceStandin dev_;
  TestPacer pacer_;
  RunContext ctx_{{.pacer = &pacer_}};
};

TEST_F(AndroidTest, ProgramsComeFromTheEnvironmentAtEveryCall) {
  EXPECT_EQ(android::AdbProgram(), dev_.adb());
  EXPECT_EQ(android::EmulatorProgram(), dev_.emulator());
  {
    testsupport::ScopedEnv adb("ANDROID_ADB", "");
    testsupport::ScopedEnv emu("ANDROID_EMULATOR", nullptr);
    EXPECT_EQ(android::AdbProgram(), "adb");
    EXPECT_EQ(android::EmulatorProgram(), "emulator");
  }
}

TEST_F(AndroidTest, NewDriverTakesTheNamedOrTheFirstListedAVD) {
  struct Case {
    std::string device;
    std::vector<std::string> avds;
    bool fail_listing;
    std::string avd, error;
  } cases[] = {
      {"Named", {"Pixel_8"}, false, "Named", ""},
      {"", {"", "  Pixel_8  ", "Tablet"}, false, "Pixel_8", ""},
      {"", {}, false, "", "no Android AVDs found (create one with avdmanager)"},
      {"", {"Pixel_8"}, true, "", "-list-avds"},
  };
  for (const auto& c : cases) {
    AndroidDeviceStandin dev;
    dev.SetAvds(c.avds);
    if (c.fail_listing) dev.Fail({"-list-avds"}, "emulator: cannot list", 3);
    auto d = NewAndroidDriver(ctx_, c.device);
    if (c.error.empty()) {
      ASSERT_TRUE(d) << d.error().message();
      EXPECT_EQ((*d)->avd(), c.avd);
      EXPECT_EQ((*d)->serial(), "");
    } else {
      ASSERT_FALSE(d);
      EXPECT_NE(d.error().message().find(c.error), std::string::npos) << d.error().message();
    }
    // Nothing is started yet.
    for (const auto& call : dev.Calls()) EXPECT_EQ(call.args, std::vector<std::string>{"-list-avds"});
  }
}

TEST_F(AndroidTest, BootAttachesToARunningEmulatorWithoutStartingOne) {
  dev_.SetDevices({"emulator-5554\toffline", "emulator-5556\tdevice", "emulator-5558\tdevice"});
  dev_.SetBootAfter(0);
  AndroidDriver d(ctx_, "Unused");
  ASSERT_TRUE(d.Boot());
  EXPECT_EQ(d.serial(), "emulator-5556");
  for (const auto& c : dev_.Calls()) {
    EXPECT_EQ(c.prog, "adb");
    if (c.args != std::vector<std::string>{"devices"}) {
      EXPECT_EQ(c.args[1], "emulator-5556");
    }
  }
  EXPECT_EQ(CountShell("getprop sys.boot_completed"), 1);
}

TEST_F(AndroidTest, BootStartsTheEmulatorAndWaitsForItsAttachAndBoot) {
  QuickPacer quick;
  RunContext quick_ctx{{.pacer = &quick}};
  dev_.SetDevices({"emulator-5554\toffline"});
  dev_.SetAvds({"Pixel_8"});
  dev_.SetEmulatorSerial("emulator-5556");
  dev_.SetBootAfter(2);
  AndroidDriver d(quick_ctx, "Pixel_8");
  ASSERT_TRUE(d.Boot());
  EXPECT_EQ(d.serial(), "emulator-5556");
  auto calls = dev_.Calls();
  auto started = std::find_if(calls.begin(), calls.end(), [](const AndroidCall& c) { return c.prog == "emulator"; });
  ASSERT_NE(started, calls.end());
  EXPECT_EQ(started->args, (std::vector<std::string>{"-avd", "Pixel_8", "-no-snapshot", "-no-boot-anim"}));
  EXPECT_TRUE(std::any_of(calls.begin(), calls.end(), [](const AndroidCall& c) {
    return c.args == std::vector<std::string>{"-s", "emulator-5556", "wait-for-device"};
  }));
  EXPECT_EQ(CountShell("getprop sys.boot_completed"), 3);
  for (int64_t s : quick.sleeps) EXPECT_EQ(s, 2000);
}

TEST_F(AndroidTest, BootGivesUpOnAnEmulatorThatNeverBoots) {
  dev_.SetBootAfter(1000000);
  AndroidDriver d(ctx_, "Pixel_8");
  auto st = d.Boot();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "emulator emulator-5554 did not finish booting within timeout");
  EXPECT_EQ(CountShell("getprop sys.boot_completed"), 91);  // every 2 s for 180 s, both ends
}

TEST_F(AndroidTest, LaunchStartsTheResolvedActivityOrFallsBackToMonkey) {
  struct Case {
    std::string name;
    std::string activity;   // "" when none resolves
    int monkey_after = -1;  // -1: monkey cannot start it
    std::string front, error;
  } cases[] = {
      {"resolved", "com.example.app/.MainActivity", -1, "com.example.app", ""},
      {"monkey", "", 3, "com.example.app", ""},
      {"neither", "", -1, "",
       "could not launch com.example.app (no launcher activity resolved and app did not reach foreground)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AndroidDeviceStandin dev;
    dev.SetDevices({"emulator-5554\tdevice"});
    if (!c.activity.empty()) dev.SetActivity("com.example.app", c.activity);
    // Another app whose id begins with ours is never taken for it.
    dev.SetActivity("com.example.app.debug", "com.example.app.debug/.Main");
    if (c.monkey_after >= 0) dev.SetMonkeyLaunch("com.example.app", c.monkey_after);
    auto d = Booted();
    auto st = d->Launch("com.example.app", {"--ignored"});
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.error);
    }
    EXPECT_EQ(dev.Foreground(), c.front);
    auto starts = dev.ShellCalls("am");
    auto monkeys = dev.ShellCalls("monkey");
    if (!c.activity.empty()) {
      ASSERT_EQ(starts.size(), 1u);
      EXPECT_EQ(starts[0], (std::vector<std::string>{"am", "start", "-n", c.activity}));
      EXPECT_TRUE(monkeys.empty());
    } else {
      ASSERT_EQ(monkeys.size(), 1u);
      EXPECT_EQ(monkeys[0], (std::vector<std::string>{"monkey", "-p", "com.example.app", "-c",
                                                      "android.intent.category.LAUNCHER", "1"}));
    }
    auto resolves = dev.ShellCalls("cmd");
    ASSERT_EQ(resolves.size(), 1u);
    EXPECT_EQ(resolves[0], (std::vector<std::string>{"cmd", "package", "resolve-activity", "--brief", "-c",
                                                     "android.intent.category.LAUNCHER", "com.example.app"}));
  }
}

TEST_F(AndroidTest, TapTextTapsTheFirstMatchThroughEntitiesAndBlanks) {
  dev_.AddScreen("home", Dump({{"Welcome", "", "[0,100][1080,200]"},
                               {"Sign&#160;in  now", "", "[0,1000][1080,1200]"},
                               {"", "sign in", "[500,1500][580,1540]"},
                               {"Sign in", "", "not bounds"}}));
  dev_.AddScreen("next", Dump({{"Signed in", "", "[0,100][1080,200]"}}));
  dev_.OnTapIn("home", 0, 1000, 1080, 1200, "next");
  auto d = Booted();
  ASSERT_TRUE(d->TapText("SIGN IN"));
  EXPECT_EQ(dev_.ShellCalls("input"), (std::vector<std::vector<std::string>>{{"input", "tap", "540", "1100"}}));
  EXPECT_EQ(dev_.CurrentScreen(), "next");
  // The tap dropped the cached dump: the next look sees the new screen.
  EXPECT_TRUE(d->HasLabel("signed in"));
  EXPECT_FALSE(d->HasLabel("Welcome"));
}

TEST_F(AndroidTest, TapTextScrollsTheLabelIntoViewOrGivesUp) {
  dev_.AddScreen("top", Dump({{"First", "", "[0,100][1080,300]"}}));
  dev_.AddScreen("below", Dump({{"Settings", "", "[0,900][1080,1100]"}}));
  dev_.OnShell("top", "input swipe 540 1680 540 720", "below");
  auto d = Booted();
  ASSERT_TRUE(d->TapText("Settings"));
  EXPECT_EQ(dev_.ShellCalls("input"),
            (std::vector<std::vector<std::string>>{{"input", "swipe", "540", "1680", "540", "720"},
                                                   {"input", "tap", "540", "1000"}}));
  auto st = d->TapText("Nowhere");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "no visible element matching \"Nowhere\" (after 8 scroll attempts)");
  EXPECT_EQ(CountShell("input swipe 540 1680 540 720"), 1 + 8);
  // ScrollTo only brings it into view.
  dev_.SetScreen("top");
  pacer_.now += Millis(400);  // the cached dump is too old by now
  ASSERT_TRUE(d->ScrollTo("Settings"));
  EXPECT_EQ(dev_.CurrentScreen(), "below");
  EXPECT_EQ(CountShell("input tap 540 1000"), 1);
}

TEST_F(AndroidTest, LabelsOfTheDump) {
  dev_.AddScreen("home", Dump({{"  Hello&#160;there ", "greeting", "[0,0][10,10]"},
                               {"Tom &amp; Jerry", "Hello there", "[0,10][10,20]"},
                               {"", "", "[0,20][10,30]"}}));
  auto d = Booted();
  auto labels = d->VisibleLabels();
  ASSERT_TRUE(labels);
  EXPECT_EQ(*labels, (std::vector<std::string>{"Hello\u00a0there", "greeting", "Tom & Jerry", "Hello there"}));
  auto tree = d->DumpTree();
  ASSERT_TRUE(tree);
  EXPECT_EQ(tree->extension, "xml");
  EXPECT_NE(tree->bytes.find("<hierarchy"), std::string::npos);
  EXPECT_TRUE(d->HasLabel("tom & jerry"));
  // A waited-for label that never shows up.
  auto st = d->WaitFor("Goodbye", Millis(2000));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "timed out waiting for \"Goodbye\"");
  // The dump failing counts as an empty screen.
  dev_.Fail({"shell", "uiautomator"}, "ERROR: could not get idle state.", 1);
  d->Tap(1, 1).value();  // drops the cached dump
  EXPECT_FALSE(d->HasLabel("greeting"));
  EXPECT_EQ(d->VisibleLabels().value(), std::vector<std::string>{});
  EXPECT_EQ(d->DumpTree()->bytes, "");
}

TEST_F(AndroidTest, TheDumpIsSharedForAMomentAndDroppedByInput) {
  dev_.AddScreen("home", Dump({{"Hello", "", "[0,0][10,10]"}}));
  auto d = Booted();
  EXPECT_TRUE(d->HasLabel("Hello"));
  EXPECT_TRUE(d->HasLabel("Hello"));
  EXPECT_EQ(CountShell("uiautomator dump /sdcard/brindlecast-ui.xml"), 1);
  pacer_.now += Millis(400);
  EXPECT_TRUE(d->HasLabel("Hello"));
  EXPECT_EQ(CountShell("uiautomator dump /sdcard/brindlecast-ui.xml"), 2);
  for (auto op : std::vector<std::function<base::Status()>>{
           [&] { return d->Swipe(1, 2, 3, 4); }, [&] { return d->Text("x"); }, [&] { return d->Button("back"); },
           [&] { return d->Background(); }, [&] { return d->OpenURL("https://example.com/"); },
           [&] { return d->Terminate("com.example.app"); }}) {
    int before = CountShell("uiautomator dump /sdcard/brindlecast-ui.xml");
    ASSERT_TRUE(op());
    EXPECT_TRUE(d->HasLabel("Hello"));
    EXPECT_EQ(CountShell("uiautomator dump /sdcard/brindlecast-ui.xml"), before + 1);
  }
}

TEST_F(AndroidTest, TypedTextArrivesAsTyped) {
  const std::string cases[] = {
      "two words",
      "100%sure and %s twice %s%s",
      "it's \"quoted\" 'twice'",
      "a; rm -rf / && echo $HOME | cat `id` $(id) > /x < /y (z)",
      "back\\slash and 50% off %",
      "  leading and trailing  ",
      "ünïcödé ✓",
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    AndroidDeviceStandin dev;
    dev.SetDevices({"emulator-5554\tdevice"});
    auto d = Booted();
    auto st = d->Text(text);
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(dev.Typed(), text);
    // Each call reached the device shell as one word.
    for (const auto& words : dev.ShellCalls("input")) {
      ASSERT_EQ(words.size(), 3u) << base::Join(words, '|');
      EXPECT_EQ(words[1], "text");
    }
  }
  AndroidDeviceStandin dev;
  dev.SetDevices({"emulator-5554\tdevice"});
  ASSERT_TRUE(Booted()->Text("two words"));
  EXPECT_EQ(dev.ShellCalls("input"), (std::vector<std::vector<std::string>>{{"input", "text", "two%swords"}}));
}

TEST_F(AndroidTest, ScreenSizeOfWMSize) {
  struct Case {
    std::string output;
    int w, h;
    std::string error;
  } cases[] = {
      {"Physical size: 1080x2400\n", 1080, 2400, ""},
      {"Override size: 720x1600\nPhysical size: 1080x2400\n", 720, 1600, ""},
      {"Physical size: 1080x2400\nOverride size: 720 x 1600\n", 720, 1600, ""},
      {"  Physical size: 1x2\nPhysical size: 1440x3120  \nnoise\n", 1440, 3120, ""},
      {"Override size: bad\nPhysical size: 1080x2400\n", 1080, 2400, ""},
      {"  nothing here \n", 0, 0, "could not parse `wm size` output: \"nothing here\""},
      {"Physical size: 10x\n", 0, 0, "could not parse `wm size` output: \"Physical size: 10x\""},
      {"Physical size: 4294967296x2400\n", 0, 0,
       "could not parse `wm size` output: \"Physical size: 4294967296x2400\""},
  };
  auto d = Booted();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    dev_.SetWMSize(c.output);
    auto size = d->ScreenSize();
    if (c.error.empty()) {
      ASSERT_TRUE(size) << size.error().message();
      EXPECT_EQ(size->width, c.w);
      EXPECT_EQ(size->height, c.h);
    } else {
      ASSERT_FALSE(size);
      EXPECT_EQ(size.error().message(), c.error);
    }
  }
  dev_.Fail({"shell", "wm"}, "cmd: Can't find service: window", 20);
  auto size = d->ScreenSize();
  ASSERT_FALSE(size);
  EXPECT_NE(size.error().message().find("Can't find service: window"), std::string::npos) << size.error().message();
}

TEST_F(AndroidTest, ButtonsPressTheirKeys) {
  struct Case {
    std::string name;
    std::string code;  // "" when refused
  } cases[] = {{"home", "3"},  {"Back", "4"},   {"ENTER", "66"},   {"menu", "82"}, {"app_switch", "187"},
               {"lock", "26"}, {"POWER", "26"}, {"volume_up", ""}, {"", ""},       {"home ", ""}};
  auto d = Booted();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t before = dev_.ShellCalls("input").size();
    auto st = d->Button(c.name);
    auto keys = dev_.ShellCalls("input");
    if (c.code.empty()) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(),
                "unknown button " + base::Quote(c.name) + " (home|back|enter|menu|app_switch|lock)");
      EXPECT_EQ(keys.size(), before);
    } else {
      ASSERT_TRUE(st) << st.error().message();
      ASSERT_EQ(keys.size(), before + 1);
      EXPECT_EQ(keys.back(), (std::vector<std::string>{"input", "keyevent", c.code}));
    }
  }
}

TEST_F(AndroidTest, AppAndURLValuesStayOneWord) {
  auto d = Booted();
  const std::string url = "https://example.com/a?b=1&c='2';$(reboot)";
  ASSERT_TRUE(d->OpenURL(url));
  ASSERT_TRUE(d->Terminate("com.example.app"));
  ASSERT_TRUE(d->Background());
  EXPECT_EQ(dev_.ShellCalls(),
            (std::vector<std::vector<std::string>>{{"getprop", "sys.boot_completed"},
                                                   {"am", "start", "-a", "android.intent.action.VIEW", "-d", url},
                                                   {"am", "force-stop", "com.example.app"},
                                                   {"input", "keyevent", "3"}}));
  // An app id that would be shell code reaches the device as a plain word.
  auto st = d->Launch("x; reboot", {});
  EXPECT_FALSE(st);
  for (const auto& c : dev_.Calls()) EXPECT_TRUE(c.shell.empty() || c.shell[0] != "reboot");
  EXPECT_EQ(dev_.ShellCalls("monkey").at(0).at(2), "x; reboot");
}

TEST_F(AndroidTest, ScreenshotAndInstall) {
  TempDir dir;
  auto d = Booted();
  ASSERT_TRUE(d->Screenshot(dir.Join("shot.png")));
  std::ifstream png(dir.Join("shot.png"), std::ios::binary);
  std::string head(8, '\0');
  png.read(head.data(), 8);
  EXPECT_EQ(head, "\x89PNG\r\n\x1a\n");
  std::string apk = dir.Write("app.apk", "PK");
  ASSERT_TRUE(d->Install(apk));
  auto st = d->Install(dir.Join("missing.apk"));
  ASSERT_FALSE(st);
  EXPECT_NE(
      st.error().message().find("adb [-s emulator-5554 install -r " + dir.Join("missing.apk") + "]: exit status 1"),
      std::string::npos)
      << st.error().message();
}

TEST_F(AndroidTest, RecordingInSegmentsJoinsThemIntoOnePlayableFile) {
  if (!HaveFFmpeg()) GTEST_SKIP() << "ffmpeg is missing";
  TempDir dir;
  auto d = Booted();
  d->SetSegmentLimit(std::chrono::seconds(1));
  ASSERT_TRUE(d->RecordStart(dir.Join("flow.mp4")));
  // The first recorder ends at its limit; the driver starts the next one.
  ASSERT_TRUE(dev_.WaitCall([](const AndroidCall& c) {
    return c.shell_call && !c.shell.empty() && c.shell.back() == android::SegmentPath(2);
  }));
  auto st = d->RecordStop();
  ASSERT_TRUE(st) << st.error().message();
  auto recorders = dev_.ShellCalls("screenrecord");
  ASSERT_GE(recorders.size(), 2u);
  EXPECT_EQ(recorders[0], (std::vector<std::string>{"screenrecord", "--bit-rate", "8000000", "--time-limit", "1",
                                                    "/sdcard/brindlecast-rec.mp4"}));
  auto video = ProbeVideo(dir.Join("flow.mp4"));
  EXPECT_EQ(video.codec, "h264") << video.error;
  // One second a segment, all of them in the file.
  EXPECT_NEAR(video.duration, static_cast<double>(recorders.size()), 0.2);
  EXPECT_EQ(dev_.DeviceFiles(), std::vector<std::string>{});
  EXPECT_EQ(dev_.RunningRecorders(), 0);
  // No part of the join is left beside the file.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST_F(AndroidTest, ARecordingOfOneSegmentIsPulledAsItIs) {
  TempDir dir;
  auto d = Booted();
  ASSERT_TRUE(d->RecordStart(dir.Join("flow.mp4")));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return dev_.RunningRecorders() == 1; }));
  ASSERT_TRUE(d->RecordStop());
  EXPECT_EQ(dev_.ShellCalls("screenrecord").size(), 1u);
  EXPECT_EQ(dev_.ShellCalls("screenrecord")[0][4], std::to_string(android::kSegmentLimit.count()));
  auto video = ProbeVideo(dir.Join("flow.mp4"));
  EXPECT_EQ(video.codec, "h264") << video.error;
  EXPECT_NEAR(video.duration, 1.0, 0.2);
  EXPECT_EQ(dev_.DeviceFiles(), std::vector<std::string>{});
  // Without a recording there is nothing to stop.
  EXPECT_FALSE(d->RecordStop());
  // A driver that goes while it records ends its recorder and its task,
  // stops the device's recorder and removes its file.
  ASSERT_TRUE(d->RecordStart(dir.Join("second.mp4")));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return dev_.RunningRecorders() == 1; }));
  const int stops = CountShell("pkill -INT screenrecord");
  d.reset();
  EXPECT_EQ(dev_.RunningRecorders(), 0);
  EXPECT_EQ(CountShell("pkill -INT screenrecord"), stops + 1);
  EXPECT_EQ(dev_.DeviceFiles(), std::vector<std::string>{});
}

TEST_F(AndroidTest, TheCleanUpsEndARunningRecording) {
  TempDir dir;
  auto d = Booted();
  ASSERT_TRUE(d->RecordStart(dir.Join("flow.mp4")));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return dev_.RunningRecorders() == 1; }));
  ctx_.RunCleanups();
  EXPECT_EQ(dev_.RunningRecorders(), 0);
  EXPECT_EQ(CountShell("pkill -INT screenrecord"), 1);
  EXPECT_EQ(dev_.DeviceFiles(), std::vector<std::string>{});
  // The driver still ends its recording, with nothing left to pull, and a
  // stopped recording is not reached by a later clean-up.
  EXPECT_FALSE(d->RecordStop());
  ASSERT_TRUE(d->RecordStart(dir.Join("second.mp4")));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return dev_.RunningRecorders() == 1; }));
  ASSERT_TRUE(d->RecordStop());
  const auto calls = dev_.Calls().size();
  ctx_.RunCleanups();
  EXPECT_EQ(dev_.Calls().size(), calls);
  EXPECT_TRUE(fs::exists(dir.Join("second.mp4")));
}

TEST_F(AndroidTest, ARecorderThatFailsIsNotStartedAgain) {
  TempDir dir;
  auto d = Booted();
  dev_.Fail({"shell", "screenrecord"}, "screenrecord: unable to open the display", 1);
  ASSERT_TRUE(d->RecordStart(dir.Join("flow.mp4")));
  auto recorder = [](const AndroidCall& c) { return c.shell_call && !c.shell.empty() && c.shell[0] == "screenrecord"; };
  ASSERT_TRUE(dev_.WaitCall(recorder));
  // A recorder started again would show here at once.
  EXPECT_FALSE(dev_.WaitCall([&](const AndroidCall&) { return dev_.ShellCalls("screenrecord").size() > 1; },
                             std::chrono::milliseconds(300)));
  auto st = d->RecordStop();
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("unable to open the display"), std::string::npos) << st.error().message();
  EXPECT_NE(st.error().message().find("exit status 1"), std::string::npos) << st.error().message();
  EXPECT_EQ(dev_.ShellCalls("screenrecord").size(), 1u);
  EXPECT_FALSE(fs::exists(dir.Join("flow.mp4")));
}

TEST_F(AndroidTest, TheStopIsSentAgainUntilTheRecorderEnds) {
  if (!HaveFFmpeg()) GTEST_SKIP() << "ffmpeg is missing";
  TempDir dir;
  auto d = Booted();
  // The recorder misses the first interrupt; its own limit is far away.
  dev_.SetRecorderMissesStops(1);
  ASSERT_TRUE(d->RecordStart(dir.Join("flow.mp4")));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return dev_.RunningRecorders() == 1; }));
  const auto began = std::chrono::steady_clock::now();
  auto st = d->RecordStop();
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(8));
  EXPECT_GE(CountShell("pkill -INT screenrecord"), 2);
  auto video = ProbeVideo(dir.Join("flow.mp4"));
  EXPECT_EQ(video.codec, "h264") << video.error;
  EXPECT_EQ(dev_.DeviceFiles(), std::vector<std::string>{});
}

TEST_F(AndroidTest, SegmentsThatCannotBePulledAreLeftOut) {
  if (!HaveFFmpeg()) GTEST_SKIP() << "ffmpeg is missing";
  struct Case {
    std::string name;
    std::vector<std::string> failing_pull;
    bool joined;
  };
  for (const Case& c : std::vector<Case>{
           {"the first segment", {"pull", android::SegmentPath(1)}, true},
           {"every segment", {"pull"}, false},
       }) {
    SCOPED_TRACE(c.name);
    AndroidDeviceStandin dev;
    dev.SetDevices({"emulator-5554\tdevice"});
    dev.Fail(c.failing_pull, "adb: error: failed to copy: remote read failed", 1);
    TempDir dir;
    AndroidDriver d(ctx_, "Pixel_8");
    ASSERT_TRUE(d.Boot());
    d.SetSegmentLimit(std::chrono::seconds(1));
    ASSERT_TRUE(d.RecordStart(dir.Join("flow.mp4")));
    ASSERT_TRUE(dev.WaitCall([](const AndroidCall& call) {
      return call.shell_call && !call.shell.empty() && call.shell.back() == android::SegmentPath(3);
    }));
    auto st = d.RecordStop();
    auto recorders = dev.ShellCalls("screenrecord");
    if (c.joined) {
      ASSERT_TRUE(st) << st.error().message();
      auto video = ProbeVideo(dir.Join("flow.mp4"));
      EXPECT_EQ(video.codec, "h264") << video.error;
      EXPECT_NEAR(video.duration, static_cast<double>(recorders.size() - 1), 0.2);
    } else {
      ASSERT_FALSE(st);
      EXPECT_NE(st.error().message().find("remote read failed"), std::string::npos) << st.error().message();
      EXPECT_FALSE(fs::exists(dir.Join("flow.mp4")));
    }
    // The segments that could not be pulled stay on the device; the others go.
    std::vector<std::string> kept;
    if (c.joined) {
      kept = {android::SegmentPath(1)};
    } else {
      for (const auto& r : recorders) kept.push_back(r.back());
      std::sort(kept.begin(), kept.end());
    }
    EXPECT_EQ(dev.DeviceFiles(), kept);
  }
}

TEST_F(AndroidTest, AKilledRecorderIsStillCopiedAndAFailedCopyStaysOnTheDevice) {
  if (!HaveFFmpeg()) GTEST_SKIP() << "ffmpeg is missing";
  struct Case {
    std::string name;
    int missed_stops;  // interrupts the recorder passes over
    bool pull_fails;
    bool segments;  // a first segment ends at its limit before the stop
    int pulls;
  };
  for (const Case& c : std::vector<Case>{
           {"a recorder killed at the limit", 1000, false, false, 1},
           // What the killed one left ends the joined file.
           {"a recorder killed after a whole segment", 1000, false, true, 2},
           {"a copy that fails", 0, true, false, 1},
       }) {
    SCOPED_TRACE(c.name);
    AndroidDeviceStandin dev;
    dev.SetDevices({"emulator-5554\tdevice"});
    dev.SetRecorderMissesStops(c.missed_stops);
    if (c.pull_fails) dev.Fail({"pull"}, "adb: error: failed to copy: remote read failed", 1);
    TempDir dir;
    AndroidDriver d(ctx_, "Pixel_8");
    ASSERT_TRUE(d.Boot());
    d.SetRecorderStopLimit(std::chrono::milliseconds(300));
    if (c.segments) d.SetSegmentLimit(std::chrono::seconds(1));
    ASSERT_TRUE(d.RecordStart(dir.Join("flow.mp4")));
    if (c.segments) {
      ASSERT_TRUE(dev.WaitCall([](const AndroidCall& call) {
        return call.shell_call && !call.shell.empty() && call.shell.back() == android::SegmentPath(2);
      }));
    }
    ASSERT_TRUE(testsupport::WaitUntil([&] { return dev.RunningRecorders() == 1; }));
    auto st = d.RecordStop();
    EXPECT_EQ(dev.RunningRecorders(), 0);
    const auto calls = dev.Calls();
    auto pulls = std::count_if(calls.begin(), calls.end(), [](const AndroidCall& call) {
      return call.args.size() > 2 && call.args[2] == "pull";
    });
    EXPECT_EQ(pulls, c.pulls);
    if (c.pull_fails) {
      ASSERT_FALSE(st);
      EXPECT_NE(st.error().message().find("remote read failed"), std::string::npos) << st.error().message();
      EXPECT_EQ(dev.DeviceFiles(), std::vector<std::string>{android::kRemoteRecording});
    } else {
      ASSERT_TRUE(st) << st.error().message();
      EXPECT_GT(fs::file_size(dir.Join("flow.mp4")), 0u);
      if (c.segments) {
        EXPECT_NEAR(ProbeVideo(dir.Join("flow.mp4")).duration, 1.0, 0.2);
      }
      EXPECT_EQ(dev.DeviceFiles(), std::vector<std::string>{});
    }
  }
}

}  // namespace
}  // namespace quenlor::brindlecast

namespace quenlor::brindlecast {
namespace {

// The real program run on the stand-in in the folder, with the flow spec
// "flows.json" there and its output in "out".
base::Command Program(const AndroidDeviceStandin& dev, const std::string& dir) {
  base::Command c;
  c.program = BRINDLECAST_BIN;
  c.args = {"--platform", "android", "--spec", "flows.json", "--out", "out"};
  c.dir = dir;
  c.env = base::EnvironWith(dev.Env());
  return c;
}

TEST(AndroidProgramTest, AFlowRunsOnTheRunningEmulator) {
  AndroidDeviceStandin dev;
  dev.SetAvds({"Pixel_8"});
  dev.SetDevices({"emulator-5560\tdevice"});
  dev.SetActivity("com.example.app", "com.example.app/.MainActivity");
  dev.AddScreen("home", Dump({{"Welcome", "", "[0,100][1080,200]"}, {"Sign in", "", "[340,1800][740,1900]"}}));
  dev.AddScreen("form", Dump({{"Email", "", "[0,400][1080,500]"}}));
  dev.OnTapIn("home", 340, 1800, 740, 1900, "form");
  TempDir dir;
  dir.Write("flows.json", R"({"app": {"android": "com.example.app"}, "flows": [
    {"name": "signin", "record": "both", "steps": [
      {"tapText": "sign in"}, {"waitFor": "Email"}, {"text": "it's me; $HOME"}, {"shot": "form"}]}]})");
  auto out = base::RunCapture(Program(dev, dir.path()), std::chrono::minutes(3));
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->status.code, 0) << out->err;
  for (const std::string line : {"flow \"signin\"\n", "  shot → out/signin-form.png\n", "  video → out/signin.mp4\n",
                                 "  gif → out/signin.gif\n", "  ✓ flow \"signin\"\n"}) {
    EXPECT_NE(out->err.find(line), std::string::npos) << line << "\n" << out->err;
  }
  EXPECT_EQ(dev.Foreground(), "com.example.app");
  EXPECT_EQ(dev.CurrentScreen(), "form");
  EXPECT_EQ(dev.Typed(), "it's me; $HOME");
  for (const char* name : {"signin-form.png", "signin.mp4", "signin.gif"}) {
    EXPECT_TRUE(fs::exists(dir.Join(std::string("out/") + name))) << name;
  }
  auto video = ProbeVideo(dir.Join("out/signin.mp4"));
  EXPECT_EQ(video.codec, "h264") << video.error;
  EXPECT_EQ(dev.DeviceFiles(), std::vector<std::string>{"/sdcard/brindlecast-ui.xml"});
}

// The program catches the stop signals from its start, but an Android run
// asks for no orderly stop: an interrupt ends it the default way.
TEST(AndroidProgramTest, AnInterruptEndsTheRunByTheSignal) {
  AndroidDeviceStandin dev;
  dev.SetAvds({"Pixel_8"});
  dev.SetDevices({"emulator-5560\tdevice"});
  dev.SetBootAfter(1000000);
  TempDir dir;
  dir.Write("flows.json", R"({"app": {"android": "com.example.app"}, "flows": [{"name": "a", "steps": []}]})");
  base::Command c = Program(dev, dir.path());
  c.err = base::Stdio::Pipe();
  auto p = base::Process::Start(c);
  ASSERT_TRUE(p) << p.error().message();
  const auto booting = [&] {
    for (const auto& w : dev.ShellCalls()) {
      if (base::Join(w, ' ') == "getprop sys.boot_completed") return true;
    }
    return false;
  };
  ASSERT_TRUE(testsupport::WaitUntil(booting, std::chrono::seconds(60)));
  ASSERT_TRUE(p->SignalProcess(SIGINT));
  auto st = p->WaitFor(std::chrono::seconds(60));
  if (!st) p->Terminate(std::chrono::seconds(5));
  ASSERT_TRUE(st) << "the interrupt did not end the run";
  EXPECT_EQ(st->signal, SIGINT) << st->ToString();
  std::string err;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(p->fd(base::Process::Stream::kErr), buf, sizeof buf)) > 0) err.append(buf, n);
  EXPECT_EQ(err.find("stopped by"), std::string::npos) << err;
}

}  // namespace
}  // namespace quenlor::brindlecast
