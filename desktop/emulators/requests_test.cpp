#include "desktop/emulators/requests.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "desktop/config/config.h"
#include "desktop/store/store.h"
#include "desktop/toolchain/toolchain.h"
#include "pkg/base/file.h"
#include "testsupport/closed_port.h"
#include "testsupport/tempdir.h"

namespace quenlor::desktop::emulators {
namespace {

using testsupport::TempDir;
using testsupport::WaitUntil;

void WriteFile(const std::string& path, const std::string& text, mode_t mode = 0644) {
  ASSERT_TRUE(base::MkdirAll(base::DirName(path), 0755));
  ASSERT_TRUE(base::WriteFileAtomic(path, text, mode)) << path;
}

std::string ReadText(const std::string& path) {
  auto t = base::ReadFile(path);
  return t ? *t : "";
}

class RequestsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)toolchain::RemoveTree(store::ToolchainDir());
    (void)toolchain::RemoveTree(config::ConfigDir());
    toolchain::Installer::Deps d;
    d.emit = [this](const std::string& event, const nlohmann::ordered_json& payload) {
      std::lock_guard l(mu_);
      // What the agent would read in the progress file when the event goes out.
      events_.push_back({event, payload, ReadText(Progress("android")), ReadText(Progress("ios"))});
    };
    // Every download host is a closed port: installs fail at once.
    const std::string closed = "https://127.0.0.1:" + std::to_string(closed_.Port());
    d.hosts.node = d.hosts.source = d.hosts.jdk_api = d.hosts.android_repo = closed;
    d.hosts.ws_scrcpy_url = closed + "/ws.zip";
    d.stop = &stop_;
    d.start_job = [this]() -> std::shared_ptr<void> {
      jobs_++;
      return std::shared_ptr<void>(nullptr, [this](void*) { jobs_--; });
    };
    installer_ = std::make_unique<toolchain::Installer>(std::move(d));
    emulators_ = std::make_unique<Emulators>(Emulators::Deps{
        .installer = installer_.get(), .restart_agent = [] {}, .config_dir = config::ConfigDir, .pause = {}, .log = {}});
    requests_ = std::make_unique<SetupRequests>(SetupRequests::Deps{
        .installer = installer_.get(), .emulators = emulators_.get(), .config_dir = config::ConfigDir});
  }
  void TearDown() override {
    (void)toolchain::RemoveTree(store::ToolchainDir());
    (void)toolchain::RemoveTree(config::ConfigDir());
  }

  static std::string Progress(const std::string& part) {
    return base::JoinPath(config::ConfigDir(), part + "-setup.json");
  }

  struct Event {
    std::string name;
    nlohmann::ordered_json payload;
    std::string android_file, ios_file;
  };
  std::vector<Event> EmuDone() const {
    std::lock_guard l(mu_);
    std::vector<Event> out;
    for (const auto& e : events_) {
      if (e.name == "emu://progress" && e.payload["done"].get<bool>()) out.push_back(e);
    }
    return out;
  }

  testsupport::ClosedPort closed_;
  base::Stop stop_;
  mutable std::mutex mu_;
  std::vector<Event> events_;
  std::atomic<int> jobs_{0};
  std::unique_ptr<toolchain::Installer> installer_;
  std::unique_ptr<Emulators> emulators_;
  std::unique_ptr<SetupRequests> requests_;
};

TEST_F(RequestsTest, WriteSetupProgressWritesTheWholeObject) {
  TempDir dir;
  WriteSetupProgress(dir.Join("cfg"), "android", true, "Installing Java (step 1 of 3)…", std::nullopt);
  EXPECT_EQ(ReadText(dir.Join("cfg/android-setup.json")),
            R"({"running":true,"message":"Installing Java (step 1 of 3)…","error":null})");
  WriteSetupProgress(dir.Join("cfg"), "ios", false, "", std::string("it \"failed\"\n"));
  EXPECT_EQ(ReadText(dir.Join("cfg/ios-setup.json")), R"({"running":false,"message":"","error":"it \"failed\"\n"})");
  // A folder that can't be made is no failure of the caller.
  WriteFile(dir.Join("file"), "x");
  WriteSetupProgress(dir.Join("file"), "ios", true, "x", std::nullopt);
  EXPECT_EQ(ReadText(dir.Join("file")), "x");
}

// A second request while one runs ends at once; the first ends with the
// Java-or-SDK failure when the SDK did not arrive.
TEST_F(RequestsTest, AndroidRequestRunsOnceAndReportsAMissingSdk) {
  auto lock = installer_->LockInstalls();  // the JDK install waits for it
  std::thread first([&] { requests_->HandleAndroidSetupRequest(); });
  ASSERT_TRUE(WaitUntil([&] { return ReadText(Progress("android")).find("step 1 of 3") != std::string::npos; },
                        std::chrono::seconds(60)));
  EXPECT_EQ(ReadText(Progress("android")),
            R"({"running":true,"message":"Installing Java (step 1 of 3)…","error":null})");
  std::atomic<bool> second_done{false};
  std::thread second([&] {
    requests_->HandleAndroidSetupRequest();
    second_done = true;
  });
  EXPECT_TRUE(WaitUntil([&] { return second_done.load(); }, std::chrono::seconds(60)));
  second.join();
  lock.unlock();
  first.join();

  const std::string failure =
      "Java or the Android SDK didn't install. Open Quenlor on the computer and check Dependencies.";
  auto done = EmuDone();
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].payload.dump(), R"({"platform":"android","message":"","done":true,"error":")" + failure + "\"}");
  EXPECT_EQ(done[0].android_file,
            R"({"running":true,"message":"Installing the Android SDK (step 2 of 3)…","error":null})");
  EXPECT_EQ(ReadText(Progress("android")), R"({"running":false,"message":"","error":")" + failure + "\"}");
  EXPECT_EQ(jobs_.load(), 0);

  // The flag is cleared at the end: the next request runs again.
  requests_->HandleAndroidSetupRequest();
  EXPECT_EQ(EmuDone().size(), 2u);
}

// Once the application is closing a request writes nothing: the progress
// file keeps what it said, and no event goes out. One that was waiting for
// the install lock when the stop came ends there too.
TEST_F(RequestsTest, ARequestAfterTheStopWritesNothing) {
  auto lock = installer_->LockInstalls();
  std::thread waiting([&] { requests_->HandleAndroidSetupRequest(); });
  ASSERT_TRUE(WaitUntil([&] { return ReadText(Progress("android")).find("step 1 of 3") != std::string::npos; },
                        std::chrono::seconds(60)));
  const std::string said = ReadText(Progress("android"));
  stop_.Raise();
  lock.unlock();
  waiting.join();
  EXPECT_EQ(ReadText(Progress("android")), said);
  requests_->HandleIosSetupRequest();
  EXPECT_FALSE(base::FileExists(Progress("ios")));
  std::lock_guard l(mu_);
  EXPECT_TRUE(events_.empty());
}

// Stand-in programs in the toolchain's first program folder, found before
// the system's.
void WriteTool(const std::string& name, const std::string& body) {
  WriteFile(base::JoinPath(store::ToolchainDir(), "node/bin/" + name), "#!/bin/sh\n" + body, 0755);
}

TEST_F(RequestsTest, IosRequestNamesTheToolsThatDidNotInstall) {
  // The package manager refuses every package.
  TempDir logs;
  WriteTool("apt-get", "echo \"$*\" >> '" + logs.Join("apt.log") + "'\nexit 100\n");
  requests_->HandleIosSetupRequest();
  const std::string failure =
      "CocoaPods, XcodeGen, idb (iOS input) didn't install. Check Homebrew in Computer setup, then try again.";
  auto done = EmuDone();
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].payload["platform"], "ios");
  EXPECT_EQ(done[0].payload["error"], failure);
  EXPECT_EQ(done[0].ios_file, R"({"running":true,"message":"Installing idb (iOS input) (step 3 of 4)…","error":null})");
  EXPECT_EQ(ReadText(Progress("ios")), R"({"running":false,"message":"","error":")" + failure + "\"}");
  EXPECT_NE(ReadText(logs.Join("apt.log")).find("cocoapods"), std::string::npos);
  EXPECT_EQ(jobs_.load(), 0);
}

TEST_F(RequestsTest, IosRequestWithTheToolsStopsAtTheSimulatorStep) {
  for (const char* tool : {"pod", "xcodegen", "idb"}) WriteTool(tool, "exit 0\n");
  requests_->HandleIosSetupRequest();
  auto done = EmuDone();
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].payload.dump(),
            R"({"platform":"ios","message":"","done":true,"error":"iOS simulator is only available on macOS"})");
  EXPECT_EQ(done[0].ios_file,
            R"({"running":true,"message":"Adding the iPhone simulator (step 4 of 4)…","error":null})");
  EXPECT_EQ(ReadText(Progress("ios")),
            R"({"running":false,"message":"","error":"iOS simulator is only available on macOS"})");
  EXPECT_TRUE(ReadText(Progress("android")).empty());
}

}  // namespace
}  // namespace quenlor::desktop::emulators
