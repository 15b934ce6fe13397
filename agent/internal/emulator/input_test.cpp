#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <mutex>

#include "agent/internal/emulator/emulator.h"
#include "agent/internal/emulator/fake_sdk_test.h"
#include "agent/internal/emulator/input_internal.h"
#include "agent/internal/emulator/stream_port_test.h"
#include "pkg/base/file.h"
#include "pkg/base/platform.h"
#include "pkg/base/strings.h"
#include "testsupport/standin.h"
#include "testsupport/tempdir.h"

namespace quenlor::emulator {
namespace {

using namespace std::chrono_literals;
using testing::FakeSdk;
using testing::StreamPort;
using testsupport::WaitUntil;

using Strings = std::vector<std::string>;

core::EmulatorEntry Entry(std::string name, std::string platform, int64_t port) {
  core::EmulatorEntry e;
  e.Name = std::move(name);
  e.Platform = std::move(platform);
  e.StreamPort = port;
  return e;
}

TEST(InputReadingTest, WmSize) {
  struct Case {
    std::string out;
    std::pair<int, int> size;  // 0, 0: an error
  } cases[] = {
      {"Physical size: 1080x2340\nOverride size: 720x1560\n", {720, 1560}},
      {"Physical size: 1080x2340\r\nOverride size: 0x0\r\n", {1080, 2340}},
      {"  Physical size:  1080 x 2340 \nPhysical size: 1440x3120\n", {1440, 3120}},
      {"Override size: 720x1560\n", {720, 1560}},
      {"Physical size: 1080\n", {0, 0}},
      {"Physical size: -1080x2340\n", {0, 0}},
      {"Physical size: axb\n", {0, 0}},
      {"error: no devices/emulators found\n", {0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    auto got = internal::ParseWmSize(c.out);
    if (c.size.first == 0) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), "could not parse screen size from " + base::Quote(base::TrimSpace(c.out)));
    } else {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.size);
    }
  }
}

TEST(InputReadingTest, EmulatorSerial) {
  struct Case {
    std::string out, serial;
  } cases[] = {
      {"List of devices attached\nemulator-5556\tdevice\nemulator-5554\tdevice\n", "emulator-5554"},
      {"List of devices attached\nemulator-5554\toffline\n\n", ""},
      {"List of devices attached\nR58M12345\tdevice usb:1-1\nemulator-5558 device\nemulator-5556 device\n",
       "emulator-5558"},
      {"* daemon started successfully\nList of devices attached\n", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(internal::ChooseEmulatorSerial(c.out), c.serial) << c.out;
}

TEST(InputReadingTest, TextKeysAndPositions) {
  EXPECT_EQ(internal::EscapeAndroidText("it's a b"), "'it'\\''s%sa%sb'");
  EXPECT_EQ(internal::EscapeAndroidText(""), "''");
  EXPECT_EQ(internal::AndroidKeyCode("Home"), "KEYCODE_HOME");
  EXPECT_EQ(internal::AndroidKeyCode("POWER"), "KEYCODE_POWER");
  EXPECT_EQ(internal::AndroidKeyCode("app_switch"), "KEYCODE_APP_SWITCH");
  EXPECT_EQ(internal::AndroidKeyCode("Volume_Down"), "KEYCODE_VOLUME_DOWN");
  EXPECT_EQ(internal::AndroidKeyCode("menu"), "");
  EXPECT_EQ(internal::ScalePosition(0.5, 393), 197);
  EXPECT_EQ(internal::ScalePosition(0.5, 852), 426);
  EXPECT_EQ(internal::ScalePosition(1, 2340), 2340);
  EXPECT_EQ(internal::ScalePosition(0, 1080), 0);
}

TEST(InputReadingTest, IosRequestsAndPointSizes) {
  struct Case {
    std::string button, text, body;  // body "": nothing sent
  } cases[] = {
      {"Home", "", R"({"action":"button","button":"home"})"},
      {"power", "", R"({"action":"button","button":"lock"})"},
      {"siri", "", R"({"action":"button","button":"siri"})"},
      {"ROTATE", "", R"({"action":"rotate"})"},
      {"home", "a \"b\"", R"({"action":"text","text":"a \"b\""})"},
      {"menu", "", ""},
      {"back", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.button + "/" + c.text);
    auto in = internal::IosInputFor(c.button, c.text);
    if (c.body.empty()) {
      EXPECT_FALSE(in);
    } else {
      ASSERT_TRUE(in);
      EXPECT_EQ(in->body, c.body);
    }
  }
  using P = std::pair<int, int>;
  EXPECT_EQ(internal::ParseIosPoints(R"({"screen_dimensions":{"width":1179,"height":2556,"density":3.0,
      "width_points":393,"height_points":852}})"),
            P(393, 852));
  EXPECT_EQ(internal::ParseIosPoints(R"({"screen_dimensions":{"width":1179,"height":2556,"density":3}})"), P(393, 852));
  EXPECT_EQ(internal::ParseIosPoints(R"({"screen_dimensions":{"width":1179,"height":2556,"density":0}})"), P(0, 0));
  EXPECT_EQ(internal::ParseIosPoints(R"({"screen_dimensions":{"width_points":"393","height_points":852}})"), P(0, 0));
  EXPECT_EQ(internal::ParseIosPoints(R"({"name":"iPhone"})"), P(0, 0));
  EXPECT_EQ(internal::ParseIosPoints("not json"), P(0, 0));
}

// An Android emulator whose stream port answers, with a fake adb that
// lists the emulators of devices.txt and answers "wm size" from size.txt.
class AndroidInputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    devices_ =
        sdk_.dir().Write("devices.txt", "List of devices attached\nemulator-5556\tdevice\nemulator-5554\tdevice\n");
    size_ = sdk_.dir().Write("size.txt", "Physical size: 1080x2340\n");
    sdk_.Script("platform-tools/adb",
                "case \"$*\" in\n"
                "  devices) cat " +
                    base::ShellQuote(devices_) +
                    ";;\n"
                    "  *' wm size') cat " +
                    base::ShellQuote(size_) +
                    ";;\n"
                    "  *KEYCODE_VOLUME_UP) echo ' error: device offline '; exit 1;;\n"
                    "esac");
    port_.Open();
  }
  std::unique_ptr<Manager> Make(Options options = {}, std::string platform = "android") {
    return std::make_unique<Manager>(std::vector<core::EmulatorEntry>{Entry("off", "android", closed_.port()),
                                                                      Entry("pixel", platform, port_.port())},
                                     base::Logger(), std::move(options));
  }
  // The adb calls that sent input, without "adb -s emulator-5554 shell input ".
  Strings Inputs() {
    Strings out;
    for (const auto& c : sdk_.CallsOf("adb")) {
      size_t at = c.find(" shell input ");
      if (at != std::string::npos) out.push_back(c.substr(at + 13));
    }
    return out;
  }

  FakeSdk sdk_;
  std::string devices_, size_;
  StreamPort port_, closed_;
};

TEST_F(AndroidInputTest, TouchIsClampedScaledAndSentToTheChosenEmulator) {
  auto m = Make();
  ASSERT_TRUE(m->InjectTouch("ACTION_UNSPECIFIED", 0.5, 0.5, 0));
  ASSERT_TRUE(m->InjectTouch("down", -0.2, 1.7, 0));
  ASSERT_TRUE(m->InjectTouch("UP", std::nan(""), 0.5, 3));
  ASSERT_TRUE(WaitUntil([&] { return Inputs().size() == 2; }, 20s));
  EXPECT_EQ(Inputs(), (Strings{"motionevent DOWN 0 2340", "motionevent UP 0 1170"}));
  // One lookup of the serial and of the size serves both touches.
  EXPECT_EQ(sdk_.CallsOf("adb"), (Strings{"adb devices", "adb -s emulator-5554 shell wm size",
                                          "adb -s emulator-5554 shell input motionevent DOWN 0 2340",
                                          "adb -s emulator-5554 shell input motionevent UP 0 1170"}));
}

// An inject hook whose first call hangs until released, like a slow adb.
struct SlowInject {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, released = false;
  Strings calls;
  Options options() {
    Options o;
    o.inject = [this](const Strings& words) -> base::Status {
      std::unique_lock<std::mutex> l(mu);
      calls.push_back(base::Join(words, ' '));
      if (!entered) {
        entered = true;
        cv.notify_all();
        cv.wait(l, [&] { return released; });
      }
      return base::Ok();
    };
    return o;
  }
  void AwaitFirst() {
    std::unique_lock<std::mutex> l(mu);
    ASSERT_TRUE(cv.wait_for(l, 20s, [&] { return entered; }));
  }
  void Release() {
    std::lock_guard<std::mutex> l(mu);
    released = true;
    cv.notify_all();
  }
  Strings Calls() {
    std::lock_guard<std::mutex> l(mu);
    return calls;
  }
};

TEST_F(AndroidInputTest, MovesWaitingBehindSlowAdbMergeIntoTheLast) {
  SlowInject slow;
  auto m = Make(slow.options());
  ASSERT_TRUE(m->InjectTouch("DOWN", 0.1, 0.1, 0));
  slow.AwaitFirst();
  for (int i = 1; i <= 5; ++i) ASSERT_TRUE(m->InjectTouch("MOVE", 0.1 * i, 0.5, 0));
  ASSERT_TRUE(m->InjectTouch("UP", 0.5, 0.5, 0));
  ASSERT_TRUE(m->InjectTouch("MOVE", 0.9, 0.9, 0));
  ASSERT_TRUE(m->InjectTouch("DOWN", 1, 1, 0));
  ASSERT_TRUE(m->InjectTouch("MOVE", 0, 0, 0));
  slow.Release();
  const Strings want{"motionevent DOWN 108 234",  "motionevent MOVE 540 1170",  "motionevent UP 540 1170",
                     "motionevent MOVE 972 2106", "motionevent DOWN 1080 2340", "motionevent MOVE 0 0"};
  ASSERT_TRUE(WaitUntil([&] { return slow.Calls().size() >= want.size(); }, 20s));
  EXPECT_EQ(slow.Calls(), want);
}

TEST_F(AndroidInputTest, QueueKeepsTheNewest32WhileAdbHangs) {
  SlowInject slow;
  auto m = Make(slow.options());
  ASSERT_TRUE(m->InjectTouch("DOWN", 0, 0, 0));
  slow.AwaitFirst();
  Strings want{"motionevent DOWN 0 0"};
  for (int i = 1; i <= 40; ++i) {
    const char* action = i % 2 ? "UP" : "DOWN";
    ASSERT_TRUE(m->InjectTouch(action, i / 1080.0, 0, 0));
    if (i > 8) want.push_back(std::string("motionevent ") + action + " " + std::to_string(i) + " 0");
  }
  slow.Release();
  ASSERT_TRUE(WaitUntil([&] { return slow.Calls().size() >= want.size(); }, 20s));
  EXPECT_EQ(slow.Calls(), want);
  // A later burst is served by the same task.
  ASSERT_TRUE(m->InjectTouch("MOVE", 1, 1, 0));
  ASSERT_TRUE(WaitUntil([&] { return slow.Calls().size() == want.size() + 1; }, 20s));
  EXPECT_EQ(slow.Calls().back(), "motionevent MOVE 1080 2340");
}

TEST_F(AndroidInputTest, RotationClearsTheScreenSize) {
  auto m = Make();
  ASSERT_TRUE(m->InjectTouch("DOWN", 1, 1, 0));
  ASSERT_TRUE(WaitUntil([&] { return Inputs().size() == 1; }, 20s));
  sdk_.dir().Write("size.txt", "Physical size: 1080x2340\nOverride size: 2340x1080\n");
  ASSERT_TRUE(m->InjectKey("Rotate", ""));
  ASSERT_TRUE(m->InjectTouch("UP", 1, 1, 0));
  ASSERT_TRUE(WaitUntil([&] { return Inputs().size() == 2; }, 20s));
  EXPECT_EQ(Inputs(), (Strings{"motionevent DOWN 1080 2340", "motionevent UP 2340 1080"}));
  const Strings calls = sdk_.CallsOf("adb");
  // The rotation looks the serial up afresh, the next touch reads the size again.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "adb devices"), 2);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "adb -s emulator-5554 shell wm size"), 2);
  EXPECT_EQ(std::count(calls.begin(), calls.end(),
                       std::string("adb -s emulator-5554 shell ") + internal::kAndroidRotateScript),
            1);
}

TEST_F(AndroidInputTest, ButtonsAndText) {
  auto m = Make();
  struct Case {
    std::string button, text;
    std::string sent;  // the words after "shell input", or the error
    bool ok = true;
  } cases[] = {
      {"Home", "", "keyevent KEYCODE_HOME"},
      {"recents", "", "keyevent KEYCODE_APP_SWITCH"},
      {"ignored", "it's a b", "text 'it'\\''s%sa%sb'"},
      {"menu", "", "unknown emulator button \"menu\"", false},
      {"volume_up", "", "adb input: exit status 1: error: device offline", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.button);
    const size_t before = Inputs().size();
    auto st = m->InjectKey(c.button, c.text);
    if (c.ok) {
      ASSERT_TRUE(st) << st.error().message();
      ASSERT_EQ(Inputs().size(), before + 1);
      EXPECT_EQ(Inputs().back(), c.sent);
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.sent);
    }
  }
  // The serial is reused for all of them.
  const Strings calls = sdk_.CallsOf("adb");
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "adb devices"), 1);
}

TEST_F(AndroidInputTest, NoReadyEmulatorLeavesOutTheSerial) {
  sdk_.dir().Write("devices.txt", "List of devices attached\nemulator-5554\toffline\n");
  auto m = Make();
  ASSERT_TRUE(m->InjectKey("back", ""));
  EXPECT_EQ(sdk_.CallsOf("adb"), (Strings{"adb devices", "adb shell input keyevent KEYCODE_BACK"}));
}

TEST_F(AndroidInputTest, NothingRunningOrAnotherPlatform) {
  {
    auto m = Make({}, "tvos");
    EXPECT_EQ(m->InjectTouch("DOWN", 0, 0, 0).error().message(), "touch injection unsupported for platform \"tvos\"");
    EXPECT_EQ(m->InjectKey("home", "").error().message(), "key injection unsupported for platform \"tvos\"");
  }
  port_.Close();
  auto m = Make();
  EXPECT_EQ(m->InjectTouch("DOWN", 0, 0, 0).error().message(), "no emulator is running");
  EXPECT_EQ(m->InjectKey("home", "").error().message(), "no emulator is running");
  EXPECT_TRUE(sdk_.CallsOf("adb").empty());
}

TEST_F(AndroidInputTest, TouchTraceInTheRuntimeFolderWhenAsked) {
  auto dir = base::PrivateRuntimeDir();
  ASSERT_TRUE(dir);
  const std::string log = base::JoinPath(*dir, "quenlor-touch.log");
  auto m = Make();
  ASSERT_TRUE(m->InjectTouch("UP", 0.25, 0.5, 0));
  EXPECT_FALSE(base::FileExists(log));
  ASSERT_TRUE(base::WriteFileAtomic(base::JoinPath(*dir, "quenlor-touch-debug"), ""));
  ASSERT_TRUE(m->InjectTouch("UP", -0.25, 1.5, 0));
  ASSERT_TRUE(m->InjectTouch("MOVE", 0.1239, 0.5, 0));
  auto text = base::ReadFile(log);
  ASSERT_TRUE(text) << text.error().message();
  auto lines = base::Split(base::TrimSpace(*text), '\n');
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].substr(12), " UP   -0.250 1.500");
  EXPECT_EQ(lines[1].substr(12), " MOVE 0.124 0.500");
  EXPECT_EQ(lines[0][2], ':');
  EXPECT_EQ(lines[0][8], '.');
  struct stat st {};
  ASSERT_EQ(stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // A link in its place is not followed.
  const std::string elsewhere = sdk_.dir().Join("elsewhere");
  ASSERT_EQ(unlink(log.c_str()), 0);
  ASSERT_EQ(symlink(elsewhere.c_str(), log.c_str()), 0);
  ASSERT_TRUE(m->InjectTouch("DOWN", 0, 0, 0));
  EXPECT_FALSE(base::FileExists(elsewhere));
  unlink(log.c_str());
  unlink(base::JoinPath(*dir, "quenlor-touch-debug").c_str());
}

// An iOS simulator whose stream server takes "/input" requests.
TEST(IosKeyTest, ButtonsAndTextGoToTheStreamServer) {
  testsupport::StandIn server;
  server.Route("POST", "/input", [](const testsupport::StandIn::Request& r) {
    if (r.body.find("siri") != std::string::npos) return testsupport::StandIn::Reply(503, "  simulator is gone \n");
    return testsupport::StandIn::Reply(204);
  });
  Manager m({Entry("sim", "ios", server.Port())}, base::Logger());
  struct Case {
    std::string button, text, body, err;
  } cases[] = {
      {"HOME", "", R"({"action":"button","button":"home"})", ""},
      {"power", "", R"({"action":"button","button":"lock"})", ""},
      {"rotate", "", R"({"action":"rotate"})", ""},
      {"", "héllo", R"({"action":"text","text":"héllo"})", ""},
      {"menu", "", "", ""},
      {"siri", "", R"({"action":"button","button":"siri"})", "iOS button: simulator is gone"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.button + c.text);
    server.ClearRequests();
    auto st = m.InjectKey(c.button, c.text);
    if (c.err.empty()) {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.err);
    }
    auto reqs = server.RequestsTo("POST", "/input");
    if (c.body.empty()) {
      EXPECT_TRUE(reqs.empty());
    } else {
      ASSERT_EQ(reqs.size(), 1u);
      EXPECT_EQ(reqs[0].body, c.body);
      EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
    }
  }
}

}  // namespace
}  // namespace quenlor::emulator
