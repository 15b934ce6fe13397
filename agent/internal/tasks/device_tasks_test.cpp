#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "agent/internal/tasks/android.h"
#include "agent/internal/tasks/tool_fakes_test.h"
#include "pkg/base/platform.h"
#include "testsupport/scoped_env.h"

namespace quenlor::tasks {
namespace {

using testing::Env;
using testing::Run;
using testing::TaskArgv;
using testing::ToolFakes;
using testsupport::TempDir;

using Args = std::vector<std::string>;

const std::string kExpoPackage = R"({"dependencies":{"expo":"~51.0.0"}})";
const std::string kSim = "5A3F9C2E-1B4D-4E6F-8A9B-0C1D2E3F4A5B";
const std::string kOtherSim = "0F1E2D3C-4B5A-4968-8776-655443322110";

std::vector<Args> ArgsOf(const Run& run, std::string_view tool) {
  std::vector<Args> got;
  for (const auto& c : run.Of(tool)) got.push_back(c.args);
  return got;
}

std::string Err(const Tasks& t, const std::string& task, const std::string& opts, const std::string& dir) {
  auto got = t.Command(TaskArgv(task, opts), dir, true);
  if (got) return "(no error)";
  return got.error().message();
}

TEST(DeviceTasks, RefuseBadChoices) {
  const Tasks t;
  TempDir runtime;
  testsupport::ScopedEnv runtimeEnv("XDG_RUNTIME_DIR", runtime.path());
  TempDir expo, rnAndroid, web, none;
  expo.Write("package.json", kExpoPackage);
  rnAndroid.Write("package.json", "{}");
  rnAndroid.Write("android/x", "");
  web.Write("package.json", "{}");
  const std::string id200(200, 'a'), id201(201, 'a');
  struct Case {
    std::string task, opts, dir, want;
  };
  const std::vector<Case> cases = {
      {"sim-build", R"({"platform":"iOS"})", expo.path(), "Pick iOS or Android (got \"iOS\")"},
      {"sim-build", R"({"Platform":"ios"})", "", "Pick a project first"},
      {"sim-build", R"({"platform":"ios"})", web.path(),
       "No iOS or Android app found in " + web.path().substr(web.path().rfind('/') + 1) +
           " (no Xcode, Gradle or Expo project)"},
      {"sim-build", R"({"platform":"ios"})", rnAndroid.path(), "This react-native project doesn't target iOS"},
      {"sim-build", R"({"platform":5})", expo.path(), "sim-build: bad options: "},
      {"sim-build", "[1]", expo.path(), "sim-build: bad options: "},
      {"device-install", R"({"platform":"android","deviceId":"-s"})", expo.path(),
       "That phone's id (\"-s\") doesn't look right \u2014 reconnect the phone and try again"},
      {"device-install", R"({"platform":"android","deviceId":"my phone"})", expo.path(),
       "That phone's id (\"my phone\") doesn't look right \u2014 reconnect the phone and try again"},
      {"device-install", R"J({"platform":"android","deviceId":"x'$(id)"})J", expo.path(),
       "That phone's id (\"x'$(id)\") doesn't look right \u2014 reconnect the phone and try again"},
      {"device-install", R"({"platform":"android","deviceId":")" + id201 + "\"}", expo.path(),
       "That phone's id (\"" + id201 + "\") doesn't look right \u2014 reconnect the phone and try again"},
      {"device-install", R"({"platform":"ios","deviceId":"00008110","teamId":"ABCDEFGHIJKLMNOPQRSTU"})", expo.path(),
       "The Apple Team ID \"ABCDEFGHIJKLMNOPQRSTU\" isn't valid \u2014 fix it in Settings"},
      {"device-install", R"J({"platform":"ios","deviceId":"00008110","teamId":"AB$(x)"})J", expo.path(),
       "The Apple Team ID \"AB$(x)\" isn't valid \u2014 fix it in Settings"},
      {"device-install", R"({"platform":"ios","deviceId":"00008110","clean":"yes"})", expo.path(),
       "device-install: bad options: "},
      {"device-install", R"({"platform":"ios","deviceId":"00008110"})", rnAndroid.path(),
       "This react-native project doesn't target iOS"},
      {"device-install-status", R"({"deviceId":"a b"})", "",
       "That phone's id (\"a b\") doesn't look right \u2014 reconnect the phone and try again"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.task + " " + c.opts);
    const std::string got = Err(t, c.task, c.opts, c.dir);
    if (c.want.back() == ' ') {
      EXPECT_EQ(got.substr(0, c.want.size()), c.want);
    } else {
      EXPECT_EQ(got, c.want);
    }
  }
  // 200 bytes of id are taken; a team id is trimmed.
  EXPECT_TRUE(
      t.Command(TaskArgv("device-install", R"({"platform":"android","deviceId":")" + id200 + "\"}"), expo.path(), true));
  EXPECT_TRUE(t.Command(TaskArgv("device-install", R"({"platform":"ios","deviceId":"u1","teamId":" ABCDE12345 "})"),
                        expo.path(), true));
}

TEST(SimBuild, ExpoOnTheRunningEmulator) {
  ToolFakes fakes;
  TempDir project;
  project.Write("package.json", kExpoPackage);
  auto run = fakes.RunTask(
      TaskArgv("sim-build", R"({"platform":"android"})"), project.path(),
      {{"FAKE_ADB_DEVICES", "emulator-5556\tdevice\r\nemulator-5554\toffline\r\n"}, {"FAKE_AVD", "Pixel 7 'API' 34"}});
  EXPECT_EQ(run.code, 0) << run.out;
  EXPECT_NE(run.out.find("> Dependencies changed - installing...\n[quenlor] packages done\n"), std::string::npos)
      << run.out;
  EXPECT_EQ(ArgsOf(run, "npm"), std::vector<Args>{{"install"}});
  EXPECT_EQ(ArgsOf(run, "npx"),
            (std::vector<Args>{{"expo", "run:android", "--port", "8082", "--device=Pixel 7 'API' 34"}}));
  EXPECT_EQ(ArgsOf(run, "adb"), (std::vector<Args>{{"devices"},
                                                   {"-s", "emulator-5556", "shell", "getprop", "sys.boot_completed"},
                                                   {"-s", "emulator-5556", "emu", "avd", "name"}}));

  // Installed packages are not installed again; with no emulator the wait
  // gives up after its 60 rounds and the build picks its own device.
  auto again = fakes.RunTask(TaskArgv("sim-build", R"({"platform":"android"})"), project.path());
  EXPECT_EQ(again.code, 0);
  EXPECT_TRUE(again.Of("npm").empty());
  EXPECT_EQ(again.Of("adb").size(), 60u);
  EXPECT_EQ(again.Of("sleep").size(), 60u);
  EXPECT_EQ(ArgsOf(again, "npx"), (std::vector<Args>{{"expo", "run:android", "--port", "8082"}}));
}

TEST(SimBuild, NativeAndroidInstallsOnTheEmulatorAndLaunches) {
  ToolFakes fakes;
  TempDir project;
  project.Write("android/settings.gradle", "");
  ToolFakes::PutGradlew(project, "android/gradlew", fakes.gradlew());
  const std::map<std::string, std::string> emulator = {{"FAKE_ADB_DEVICES", "emulator-5554\tdevice\r\n"},
                                                       {"FAKE_ACTIVITY", "com.example.n/.Main"}};
  auto noID = fakes.RunTask(TaskArgv("sim-build", R"({"platform":"android"})"), project.path(), emulator);
  EXPECT_EQ(noID.code, 0) << noID.out;
  ASSERT_EQ(noID.Of("gradlew").size(), 1u);
  EXPECT_EQ(noID.Of("gradlew")[0].env, (Env{{"ANDROID_SERIAL", "emulator-5554"}}));
  EXPECT_EQ(noID.Of("gradlew")[0].pwd, project.path() + "/android");
  EXPECT_NE(noID.out.find("Installed \u2014 set applicationId in build.gradle to auto-launch."), std::string::npos);

  project.Write("android/app/build.gradle.kts", "defaultConfig {\n  applicationId \"com.example.n\"\n}\n");
  auto run = fakes.RunTask(TaskArgv("sim-build", R"({"platform":"android"})"), project.path(), emulator);
  EXPECT_EQ(run.code, 0) << run.out;
  auto adb = ArgsOf(run, "adb");
  ASSERT_EQ(adb.size(), 4u);
  EXPECT_EQ(adb[3], (Args{"-s", "emulator-5554", "shell", "am", "start", "-n", "com.example.n/.Main"}));
}

TEST(SimBuild, NativeIOSOnTheChosenSimulator) {
  ToolFakes fakes;
  TempDir project;
  project.Write("My App.xcodeproj/project.pbxproj", "");
  const std::string booted = "    iPhone 15 (" + kSim + ") (Booted)\n";
  auto run = fakes.RunTask(TaskArgv("sim-build", R"({"platform":"ios","simUdid":")" + kSim + "\"}"), project.path(),
                           {{"FAKE_BOOTED", booted}});
  EXPECT_EQ(run.code, 0) << run.out;
  EXPECT_NE(run.out.find("Building My App for " + kSim + "\u2026"), std::string::npos) << run.out;
  EXPECT_EQ(ArgsOf(run, "xcodebuild"),
            (std::vector<Args>{{"-project", "My App.xcodeproj", "-scheme", "My App", "-configuration", "Debug", "-sdk",
                                "iphonesimulator", "-destination", "id=" + kSim, "-derivedDataPath", "build/quenlor",
                                "build"}}));
  const std::string app = "build/quenlor/Build/Products/Debug-iphonesimulator/My App.app";
  EXPECT_EQ(ArgsOf(run, "xcrun"),
            (std::vector<Args>{{"simctl", "list", "devices", "booted"},
                               {"simctl", "install", kSim, app},
                               {"simctl", "launch", "--terminate-running-process", kSim, "com.example.myapp"}}));
  EXPECT_TRUE(run.Of("sleep").empty());

  // A simUdid that is no UUID is not handed on: the first booted simulator
  // is taken from round 45 on.
  auto plan = fakes.tasks->Build({"sim-build", R"({"platform":"ios","simUdid":"x; rm -rf ~"})", project.path(), true});
  ASSERT_TRUE(plan.has_value());
  EXPECT_TRUE(plan->Env.empty());
  auto any = fakes.RunTask(TaskArgv("sim-build", R"({"platform":"ios","simUdid":"booted"})"), project.path(),
                           {{"FAKE_BOOTED", booted}});
  EXPECT_EQ(any.code, 0) << any.out;
  EXPECT_EQ(any.Of("sleep").size(), 44u);
  ASSERT_EQ(any.Of("xcodebuild").size(), 1u);
  EXPECT_EQ(any.Of("xcodebuild")[0].args[9], "id=" + kSim);

  // A failed build stops before the install.
  auto failed = fakes.RunTask(TaskArgv("sim-build", R"({"platform":"ios","simUdid":")" + kSim + "\"}"), project.path(),
                              {{"FAKE_BOOTED", booted}, {"FAKE_XCODEBUILD_EXIT", "65"}});
  EXPECT_EQ(failed.code, 65);
  EXPECT_EQ(failed.Of("xcrun").size(), 1u);
}

TEST(SimBuild, TheStreamedSimulatorWinsWhenTheChosenOneNeverBoots) {
  ToolFakes fakes;
  TempDir project, tools;
  project.Write("package.json", "{}");
  project.Write("ios/x", "");
  // A program called iossim, as the system's streaming program runs.
  const std::string iossim = tools.Join("iossim");
  ASSERT_TRUE(base::WriteFileAtomic(iossim, base::ReadFile("/bin/dash").value_or(""), 0755));
  base::Command c;
  c.program = iossim;
  c.args = {"-c", "read x; :", "--udid", kOtherSim};
  c.in = base::Stdio::Pipe();
  auto streamer = base::Process::Start(c);
  ASSERT_TRUE(streamer.has_value()) << streamer.error().message();
  auto run = fakes.RunTask(TaskArgv("sim-build", R"({"platform":"ios","simUdid":")" + kSim + "\"}"), project.path(),
                           {{"FAKE_BOOTED", "    iPad (" + kOtherSim + ") (Booted)\n"}});
  streamer->CloseFd(base::Process::Stream::kIn);
  streamer->Terminate(std::chrono::seconds(5));
  EXPECT_EQ(run.code, 0) << run.out;
  EXPECT_EQ(run.Of("sleep").size(), 59u);
  EXPECT_EQ(ArgsOf(run, "npx"),
            (std::vector<Args>{{"react-native", "run-ios", "--port", "8082", "--udid=" + kOtherSim}}));
  ASSERT_FALSE(run.Of("npx").empty());
  EXPECT_EQ(run.Of("npx")[0].env, (Env{{"RCT_METRO_PORT", "8082"}}));
}

TEST(FreePort, SkipsBusyPortsUpTo8200) {
  ToolFakes fakes;
  TempDir project;
  project.Write("package.json", "{}");
  project.Write("android/x", "");
  project.Write("node_modules/.package-lock.json", "");
  for (const auto& [busyBelow, port] :
       std::vector<std::pair<std::string, std::string>>{{"8085", "8085"}, {"9000", "8200"}}) {
    auto run = fakes.RunTask(TaskArgv("device-install", R"({"platform":"android","deviceId":"192.168.1.7:5555"})"),
                             project.path(), {{"FAKE_BUSY_BELOW", busyBelow}});
    EXPECT_EQ(run.code, 0) << run.out;
    EXPECT_EQ(ArgsOf(run, "npx"),
              (std::vector<Args>{{"react-native", "run-android", "--port", port, "--deviceId", "192.168.1.7:5555"}}));
  }
}

TEST(FreePort, TheBusyTestSeesARealListener) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string port = std::to_string(ntohs(addr.sin_port));
  auto busy = [&] {
    base::Command c;
    c.program = "sh";
    c.args = {"-c", "PORT=" + port + "; if " + PortInUse + "; then echo busy; else echo free; fi"};
    auto out = base::RunCapture(c, std::chrono::seconds(30));
    return out ? out->out : out.error().message();
  };
  EXPECT_EQ(busy(), "busy\n");
  close(fd);
  EXPECT_EQ(busy(), "free\n");
}

TEST(DeviceInstall, NativeAndroidLeavesItsExitCodeForTheStatus) {
  ToolFakes fakes;
  TempDir project;
  project.Write("build.gradle", "");
  project.Write("app/build.gradle", "android {\n  defaultConfig {\n    applicationId = 'com.example.it'\n  }\n}\n");
  ToolFakes::PutGradlew(project, "gradlew", fakes.gradlew());
  const std::string id = "emulator-5554";
  auto status = [&] {
    auto run = fakes.RunTask(TaskArgv("device-install-status", R"({"deviceId":")" + id + "\"}"), "");
    EXPECT_EQ(run.code, 0);
    return run.out.substr(0, run.out.find(kDoneMarker));
  };
  EXPECT_EQ(status(), "") << "never installed";

  auto exitFile = DeviceInstallExitFile(id);
  ASSERT_TRUE(exitFile.has_value());
  EXPECT_EQ(*exitFile, *base::PrivateRuntimeDir() + "/quenlor-install-emulator_5554.done");

  auto run = fakes.RunTask(TaskArgv("device-install", R"({"platform":"android","deviceId":")" + id + "\"}"),
                           project.path(), {{"FAKE_ACTIVITY", "com.example.it/.MainActivity"}});
  EXPECT_EQ(run.code, 0) << run.out;
  EXPECT_EQ(ArgsOf(run, "gradlew"), std::vector<Args>{{":app:installDebug"}});
  EXPECT_EQ(ArgsOf(run, "adb"),
            (std::vector<Args>{{"-s", id, "shell", "cmd", "package", "resolve-activity", "--brief", "-c",
                                "android.intent.category.LAUNCHER", "com.example.it"},
                               {"-s", id, "shell", "am", "start", "-n", "com.example.it/.MainActivity"}}));
  EXPECT_EQ(status(), "0\n");

  // Building the next install's plan clears the last result.
  ASSERT_TRUE(fakes.tasks->Command(TaskArgv("device-install", R"({"platform":"android","deviceId":")" + id + "\"}"),
                                   project.path(), true));
  EXPECT_EQ(status(), "");
  auto failed = fakes.RunTask(TaskArgv("device-install", R"({"platform":"android","deviceId":")" + id + "\"}"),
                              project.path(), {{"FAKE_GRADLE_EXIT", "3"}});
  EXPECT_EQ(failed.code, 3);
  EXPECT_TRUE(failed.Of("adb").empty());
  EXPECT_EQ(status(), "3\n");

  // Without an activity to resolve the launcher intent is sent instead.
  auto monkey =
      fakes.RunTask(TaskArgv("device-install", R"({"platform":"android","deviceId":")" + id + "\"}"), project.path());
  ASSERT_EQ(monkey.Of("adb").size(), 2u);
  EXPECT_EQ(monkey.Of("adb")[1].args,
            (Args{"-s", id, "shell", "monkey", "-p", "com.example.it", "-c", "android.intent.category.LAUNCHER", "1"}));
}

TEST(DeviceInstall, ExpoAndroidTargetsThePhonesModelAndProcessor) {
  ToolFakes fakes;
  TempDir project;
  project.Write("package.json", kExpoPackage);
  project.Write("node_modules/.package-lock.json", "");
  const std::string serial = "R5CT1234";
  for (const auto& [list, device] : std::vector<std::pair<std::string, std::string>>{
           {serial + "  device usb:1-1 product:a54 model:Galaxy_A54 device:a54\n", "Galaxy_A54"},
           {"other  device model:Other\n" + serial + "  device usb:1-1\n", serial}}) {
    auto run = fakes.RunTask(
        TaskArgv("device-install", R"({"platform":"android","deviceId":")" + serial + R"(","clean":true})"),
        project.path(), {{"FAKE_ADB_DEVICES_L", list}, {"FAKE_ABI", "arm64-v8a"}});
    EXPECT_EQ(run.code, 0) << run.out;
    EXPECT_EQ(
        ArgsOf(run, "npx"),
        (std::vector<Args>{{"expo", "prebuild", "--clean", "-p", "android"},
                           {"expo", "run:android", "--variant", "release", "--no-bundler", "--device=" + device}}));
    ASSERT_EQ(run.Of("npx").size(), 2u);
    EXPECT_EQ(run.Of("npx")[1].env, (Env{{"ORG_GRADLE_PROJECT_reactNativeArchitectures", "arm64-v8a"}}));
  }
}

TEST(DeviceInstall, NativeIOSSignsWithAFoundTeam) {
  ToolFakes fakes;
  TempDir project;
  project.Write("My App.xcworkspace/contents.xcworkspacedata", "");
  project.Write("My App.xcodeproj/project.pbxproj", "");
  const std::string udid = "00008110-001A2B3C4D5E801E";
  struct Case {
    std::string team, want;
  };
  for (const auto& c : std::vector<Case>{{"", "QWERTY1234"}, {"  TEAMID0001 ", "TEAMID0001"}}) {
    auto run = fakes.RunTask(
        TaskArgv("device-install", R"({"platform":"ios","deviceId":")" + udid + R"(","teamId":")" + c.team + "\"}"),
        project.path());
    EXPECT_EQ(run.code, 0) << run.out;
    EXPECT_EQ(ArgsOf(run, "xcodebuild"),
              (std::vector<Args>{{"-workspace", "My App.xcworkspace", "-scheme", "My App", "-configuration", "Release",
                                  "-destination", "id=" + udid, "-allowProvisioningUpdates",
                                  "DEVELOPMENT_TEAM=" + c.want, "-derivedDataPath", "build/quenlor", "build"}}));
    const std::string app = "build/quenlor/Build/Products/Release-iphoneos/My App.app";
    EXPECT_EQ(ArgsOf(run, "xcrun"),
              (std::vector<Args>{{"devicectl", "device", "install", "app", "--device", udid, app},
                                 {"devicectl", "device", "process", "launch", "--device", udid, "com.example.myapp"}}));
  }
}

TEST(DeviceInstall, ReactNativeIOSPassesTheTeamToXcode) {
  ToolFakes fakes;
  TempDir project;
  project.Write("package.json", "{}");
  project.Write("ios/Podfile", "");
  project.Write("node_modules/.package-lock.json", "");
  auto run = fakes.RunTask(
      TaskArgv("device-install", R"({"platform":"ios","deviceId":"00008110","teamId":"ABCDE12345","clean":true})"),
      project.path());
  EXPECT_EQ(run.code, 0) << run.out;
  EXPECT_EQ(ArgsOf(run, "npx"),
            (std::vector<Args>{{"pod-install"},
                               {"react-native", "run-ios", "--udid", "00008110", "--mode", "Release", "--no-packager",
                                "--extra-params",
                                "-allowProvisioningUpdates DEVELOPMENT_TEAM=ABCDE12345 CODE_SIGN_STYLE=Automatic"}}));
  // Without clean the pods are installed because none are there yet.
  auto plain = fakes.RunTask(
      TaskArgv("device-install", R"({"platform":"ios","deviceId":"00008110","teamId":"ABCDE12345"})"), project.path());
  EXPECT_EQ(ArgsOf(plain, "pod"), std::vector<Args>{{"install"}});
  ASSERT_EQ(plain.Of("pod").size(), 1u);
  EXPECT_EQ(plain.Of("pod")[0].pwd, project.path() + "/ios");
}

TEST(DeviceInstall, AnAppInASubfolderIsBuiltThere) {
  ToolFakes fakes;
  TempDir project;
  project.Write("package.json", "{}");
  project.Write("apps/mobile/package.json", kExpoPackage);
  project.Write("apps/mobile/node_modules/.package-lock.json", "");
  auto run = fakes.RunTask(TaskArgv("device-install", R"({"platform":"ios","deviceId":"00008110"})"), project.path());
  EXPECT_EQ(run.code, 0) << run.out;
  ASSERT_EQ(run.Of("npx").size(), 1u);
  EXPECT_EQ(run.Of("npx")[0].pwd, project.path() + "/apps/mobile");
  EXPECT_EQ(run.Of("npx")[0].args,
            (Args{"expo", "run:ios", "--configuration", "Release", "--no-bundler", "--device=00008110"}));
}

TEST(AndroidDeviceName, TakesAnySerialAsOneWord) {
  ToolFakes fakes;
  const std::string serial = "it's $(x) \\n";
  base::Command c;
  c.program = "sh";
  c.args = {"-c", AndroidDeviceName(serial) + "; printf '%s' \"$QENDEV\""};
  c.env = std::vector<std::string>{"PATH=" + fakes.bin() + ":/usr/bin:/bin", "FAKE_LOG=/dev/null",
                                   "FAKE_ADB_DEVICES_L=" + serial + " device model:Pixel_8\n"};
  auto out = base::RunCapture(c, std::chrono::seconds(30));
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->out, serial) << "a serial with blanks is no adb line of its own";
}

}  // namespace
}  // namespace quenlor::tasks
