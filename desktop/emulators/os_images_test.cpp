#include "desktop/emulators/os_images.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>

#include "desktop/emulators/emulators.h"
#include "desktop/store/store.h"
#include "desktop/toolchain/installer.h"
#include "pkg/base/file.h"
#include "pkg/base/platform.h"
#include "pkg/base/strings.h"
#include "testsupport/android_sdk_standin.h"
#include "testsupport/scoped_env.h"
#include "testsupport/tempdir.h"

namespace quenlor::desktop::emulators {
namespace {

namespace fs = std::filesystem;
using testsupport::ScopedEnv;
using testsupport::TempDir;

const std::string kAbi = store::ThisHostArm64() ? "arm64-v8a" : "x86_64";

TEST(ListOsVersions, OffersTheTableAndFindsImagesInEveryCandidate) {
  TempDir other;
  ScopedEnv no_home("ANDROID_HOME", "");
  ScopedEnv root("ANDROID_SDK_ROOT", other.path());
  const std::string home = *base::HomeDir();
  EXPECT_EQ(AndroidSdkCandidates(), (std::vector<std::string>{store::AndroidSdkDir(), other.path(),
                                                              home + "/Library/Android/sdk", home + "/Android/Sdk"}));

  // 36.1 counts for 36; 350 is not 35; another tag counts; entries need not be folders.
  fs::create_directories(store::AndroidSdkDir() + "/system-images/android-36.1");
  fs::create_directories(store::AndroidSdkDir() + "/system-images/android-350");
  fs::create_directories(home + "/Android/Sdk/system-images/android-34/google_apis_playstore/" + kAbi);
  fs::create_directories(other.path() + "/system-images");
  base::WriteFileAtomic(other.path() + "/system-images/android-30", "");

  auto list = ListOsVersions("android");
  ASSERT_EQ(list.size(), 8u);
  std::vector<std::pair<std::string, bool>> got;
  for (const auto& v : list) {
    EXPECT_EQ(v.platform, "android");
    got.emplace_back(v.label, v.installed);
  }
  EXPECT_EQ(got, (std::vector<std::pair<std::string, bool>>{
                     {"Android 16 (API 36)", true},
                     {"Android 15 (API 35)", false},
                     {"Android 14 (API 34)", true},
                     {"Android 13 (API 33)", false},
                     {"Android 12L (API 32)", false},
                     {"Android 12 (API 31)", false},
                     {"Android 11 (API 30)", true},
                     {"Android 10 (API 29)", false},
                 }));
  EXPECT_EQ(records::ToJSON(list[4]).dump(),
            "{\"id\":\"system-images;android-32;google_apis;" + kAbi +
                "\",\"label\":\"Android 12L (API 32)\",\"platform\":\"android\",\"installed\":false}");
  EXPECT_TRUE(ListOsVersions("ios").empty());
  EXPECT_TRUE(ListOsVersions("Android").empty());
}

TEST(OsImageDeviceName, IsTheApiFieldOfTheId) {
  EXPECT_EQ(OsImageDeviceName("system-images;android-34;google_apis;x86_64"), "quenlor-android-34");
  EXPECT_EQ(OsImageDeviceName("system-images;android-android-35.1;x"), "quenlor-android-35.1");
  EXPECT_EQ(OsImageDeviceName("no-semicolon"), "quenlor-android-");
  EXPECT_EQ(OsImageDeviceName("a;;b"), "quenlor-android-");
}

TEST(IsSystemImageId, LetsOnlyImageIdsThrough) {
  for (const char* ok :
       {"system-images;android-34;google_apis;x86_64", "system-images;android-36.1;google_apis;arm64-v8a",
        "system-images;android-Baklava;google_apis_playstore;x86", "system-images;android-29;default;armeabi-v7a"}) {
    EXPECT_TRUE(IsSystemImageId(ok)) << ok;
  }
  for (const char* bad :
       {"", "platform-tools", "system-images;android-34;google_apis;mips",
        "system-images;android-../../x;google_apis;x86_64", "system-images;android-34;google_apis;x86_64;",
        "system-images;android-34;Google;x86_64", "system-images;android-34;google_apis;x86_64 --force",
        "system-images;android-34/..;google_apis;x86_64"}) {
    EXPECT_FALSE(IsSystemImageId(bad)) << bad;
  }
}

// The page's image downloads against the stand-in SDK in the toolchain,
// with the stand-in java where the toolchain's JDK would be.
class OsDownload : public ::testing::Test {
 protected:
  OsDownload() : installer_(InstallerDeps()), emulators_(EmulatorsDeps()) {}

  toolchain::Installer::Deps InstallerDeps() {
    toolchain::Installer::Deps d;
    d.emit = [this](const std::string& event, const nlohmann::ordered_json& p) {
      std::lock_guard lock(mu_);
      EXPECT_EQ(event, "emu://progress");
      events_.push_back(p);
    };
    return d;
  }
  Emulators::Deps EmulatorsDeps() {
    Emulators::Deps d;
    d.installer = &installer_;
    return d;
  }

  std::unique_ptr<testsupport::AndroidSdkStandIn> Sdk(std::vector<std::string> refused = {}) {
    testsupport::AndroidSdkStandIn::Options o;
    o.java = store::ToolchainDir() + "/jdk-17/bin/java";
    o.platform_tools = true;
    o.refused = std::move(refused);
    return std::make_unique<testsupport::AndroidSdkStandIn>(store::AndroidSdkDir(), o);
  }

  std::vector<std::string> Messages() {
    std::vector<std::string> out;
    for (const auto& e : events_) out.push_back(e["message"].get<std::string>());
    return out;
  }

  std::mutex mu_;
  std::vector<nlohmann::ordered_json> events_;
  toolchain::Installer installer_;
  Emulators emulators_;
};

TEST_F(OsDownload, InstallsTheImageAndCreatesItsDevice) {
  auto sdk = Sdk();
  const std::string id = "system-images;android-34;google_apis;" + kAbi;
  emulators_.OsDownloadTask("android", id);

  ASSERT_FALSE(events_.empty());
  EXPECT_EQ(events_.back().dump(), R"({"platform":"android","message":"","done":true,"error":null})");
  auto messages = Messages();
  EXPECT_EQ(messages.front(), "Downloading " + id + " (large — this can take a while)…");
  EXPECT_NE(std::find(messages.begin(), messages.end(), "Installed " + id), messages.end());
  EXPECT_NE(std::find(messages.begin(), messages.end(), "Creating quenlor-android-34…"), messages.end());
  for (const auto& m : messages) EXPECT_EQ(m, base::TrimSpace(m));

  EXPECT_EQ(sdk->Calls(),
            (std::vector<std::string>{"sdkmanager " + id, "avdmanager create avd -n quenlor-android-34 -k " + id +
                                                              " --device pixel --force"}));
  EXPECT_EQ(sdk->Answers(), (std::vector<std::string>{"y", "no"}));
  auto config = base::ReadFile(store::ToolchainDir() + "/android-user/avd/quenlor-android-34.avd/config.ini");
  ASSERT_TRUE(config);
  EXPECT_NE(config->find("image.sysdir.1=system-images/android-34/google_apis/" + kAbi + "/"), std::string::npos);
}

TEST_F(OsDownload, FailuresEndWithTheirContext) {
  const std::string refused = "system-images;android-33;google_apis;" + kAbi;
  auto sdk = Sdk({refused});
  const std::string java = store::ToolchainDir() + "/jdk-17/bin/java";
  const std::string traversal = "system-images;android-34;google_apis;x86_64;../../../x";
  struct Case {
    std::string platform, id, error;
    bool only_final;
  } cases[] = {
      {"android", refused, "sdkmanager install: " + java + " exited with exit code: 1", false},
      {"android", "platform-tools", "not a system image id: platform-tools", true},
      {"android", traversal, "not a system image id: " + traversal, true},
      {"ios", "anything", "iOS runtimes are macOS-only", true},
      {"windows", "anything", "unknown platform windows", true},
  };
  for (const auto& c : cases) {
    events_.clear();
    emulators_.OsDownloadTask(c.platform, c.id);
    ASSERT_FALSE(events_.empty());
    EXPECT_EQ(events_.back()["error"], c.error);
    EXPECT_EQ(events_.back()["platform"], c.platform);
    EXPECT_TRUE(events_.back()["done"].get<bool>());
    if (c.only_final) {
      EXPECT_EQ(events_.size(), 1u) << c.id;
    }
  }
  EXPECT_EQ(sdk->Calls(), std::vector<std::string>{"sdkmanager " + refused}) << "no device for a refused image";
}

}  // namespace
}  // namespace quenlor::desktop::emulators
