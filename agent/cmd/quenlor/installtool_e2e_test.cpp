// The assistants' install tool through the running agent: "tool" requests
// with the op "install" on its local control pipe. The phones come from a
// stand-in adb of the SDK that ANDROID_HOME names; an install runs the real
// device-install task in a terminal of the agent, where the project's
// gradlew prints its canned build output, and the job ends with the task.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>

#include "agent/cmd/quenlor/agent_process_test.h"
#include "agent/cmd/quenlor/pipe_call_test.h"
#include "pkg/base/file.h"
#include "testsupport/closed_port.h"
#include "testsupport/tempdir.h"

namespace quenlor::cmd {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testsupport::TempDir;

std::string Exe(const TempDir& dir, const std::string& rel, const std::string& body) {
  std::string path = dir.Write(rel, "#!/bin/sh\n" + body + "\n");
  EXPECT_EQ(::chmod(path.c_str(), 0755), 0);
  return path;
}

class InstallToolE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tmp_.Join("cfg"));
    fs::create_directories(tmp_.Join("run"));
    fs::create_directories(tmp_.Join("home/.config"));
    ::chmod(tmp_.Join("cfg").c_str(), 0700);
    ::chmod(tmp_.Join("run").c_str(), 0700);
    Exe(tmp_, "sdk/platform-tools/adb",
        "case \"$*\" in\n"
        "  'devices -l') printf 'List of devices attached\\n"
        "R5CT\\tdevice product:p model:Pixel_8 device:shiba transport_id:1\\n"
        "ABC123\\tunauthorized usb:1-1 transport_id:2\\n\\n' ;;\n"
        "esac");
    Exe(tmp_, "sdk/emulator/emulator", "[ \"$1\" = -list-avds ] && echo Pixel_8_API_35\nexit 0");
    tmp_.Write("home/.android/avd/Pixel_8_API_35.avd/config.ini",
               "image.sysdir.1=system-images/android-35/google_apis/x86_64/\n");
    const std::string cfg = tmp_.Write("cfg/config.toml", AgentConfig("dev-install", api_.URL(), tmp_.Join("root")));
    ::chmod(cfg.c_str(), 0600);
    agent_ = std::make_unique<AgentProcess>(
        std::vector<std::string>{"--config", cfg, "run"},
        std::vector<std::string>{"XDG_RUNTIME_DIR=" + tmp_.Join("run"), "ANDROID_HOME=" + tmp_.Join("sdk"),
                                 "ANDROID_SDK_ROOT=", "HOME=" + tmp_.Join("home"),
                                 "XDG_CONFIG_HOME=" + tmp_.Join("home/.config")});
    ASSERT_TRUE(agent_->Saw("msg=\"notify pipe listening\"")) << agent_->err();
  }

  /// One "install" tool call as the assistants' script sends it.
  json Install(const std::string& cwd, const std::string& args) {
    json req = {{"type", "tool"}, {"op", "install"}, {"cwd", cwd}, {"args", json::parse(args)}};
    json a = ParsedJSON(PipeCall(tmp_.Join("cfg/agent.sock"), req.dump()));
    EXPECT_TRUE(a.is_object()) << agent_->err();
    return a;
  }

  // A native Android project whose gradlew prints the build's output.
  std::string Project(const std::string& name, const std::string& gradlew) {
    tmp_.Write("root/" + name + "/settings.gradle", "include ':app'\n");
    tmp_.Write("root/" + name + "/app/build.gradle", "android {}\n");
    Exe(tmp_, "root/" + name + "/gradlew", gradlew);
    return tmp_.Join("root/" + name);
  }

  TempDir tmp_;
  testsupport::ClosedPort api_;
  std::unique_ptr<AgentProcess> agent_;
};

TEST_F(InstallToolE2E, ListsPhonesAndEmulatorsAndFollowsAnInstallToItsEnd) {
  const std::string project =
      Project("shop", "printf '\\033[1mBUILD\\033[0m 10%%\\rBUILD 100%%\\n'; echo 'Installed on 1 device.'");

  json list = Install(project, R"({"action":"list"})");
  ASSERT_EQ(list.value("ok", false), true) << list.dump() << agent_->err();
  const json& r = list["result"];
  EXPECT_EQ(r["app"], json::parse(R"({"type":"native-android","ios":false,"android":true})"));
  ASSERT_EQ(r["phones"].size(), 2u) << r.dump();
  EXPECT_EQ(r["phones"][0]["id"], "R5CT");
  EXPECT_EQ(r["phones"][0]["ready"], true);
  EXPECT_EQ(r["phones"][1]["ready"], false);
  EXPECT_EQ(r["emulators"], json::array());
  EXPECT_EQ(r["emulators_note"], "No emulator is set up on this computer yet: see emulator_setup.");
  ASSERT_EQ(r["devices_for_emulators"].size(), 1u) << r.dump();
  EXPECT_EQ(r["devices_for_emulators"][0]["id"], "Pixel_8_API_35");
  EXPECT_FALSE(r.contains("jobs"));

  json locked = Install(project, R"({"action":"phone","device":"ABC123"})");
  EXPECT_EQ(locked.value("ok", true), false);
  EXPECT_EQ(locked.value("error", ""),
            "ABC123 isn't ready: Unlock the phone and tap Allow on the \"Allow USB debugging?\" message.");
  json bad = Install(project, R"({"action":"status","wait_seconds":"soon"})");
  EXPECT_EQ(bad.value("error", ""), "bad args: wait_seconds must be a whole number");
  // The set-up operations of the control package answer: the iPhone
  // simulator is not offered off a Mac.
  EXPECT_FALSE(r.contains("emulator_setup") && r["emulator_setup"].contains("ios")) << r.dump();
  json ios = Install(project, R"({"action":"setup","platform":"ios"})");
  EXPECT_EQ(ios.value("error", ""), "the iPhone simulator only runs on a Mac");
  json unknown = Install(project, R"({"action":"List"})");
  EXPECT_EQ(unknown.value("error", ""), "unknown action \"List\" (list, phone, emulator, status, add or setup)");

  json started = Install(project, R"({"action":"phone","device":"R5CT"})");
  ASSERT_EQ(started.value("ok", false), true) << started.dump() << agent_->err();
  const std::string id = started["result"]["job"]["id"];
  const std::string target = r["phones"][0]["name"];
  EXPECT_EQ(started["result"]["job"]["target"], target);
  EXPECT_TRUE(agent_->Saw("msg=\"install tool\" component=notify action=phone device=R5CT")) << agent_->err();

  // Each wait stays inside the pipe call's own 30 seconds.
  json job = json::object();
  for (int i = 0; i < 10 && job.value("state", "running") == "running"; ++i) {
    json status = Install(project, R"({"action":"status","wait_seconds":20,"job":")" + id + "\"}");
    ASSERT_EQ(status.value("ok", false), true) << status.dump();
    job = status["result"]["job"];
  }
  EXPECT_EQ(job["state"], "done") << job.dump() << agent_->err();
  EXPECT_EQ(job["result"], "Installed and opened on " + target + ".");
  EXPECT_NE(job["log_tail"].get<std::string>().find("BUILD 100%\nInstalled on 1 device.\nInstalled."),
            std::string::npos)
      << job["log_tail"];

  json after = Install(project, R"({})");
  ASSERT_EQ(after["result"]["jobs"].size(), 1u);
  EXPECT_EQ(after["result"]["jobs"][0]["state"], "done");
}

}  // namespace
}  // namespace quenlor::cmd
