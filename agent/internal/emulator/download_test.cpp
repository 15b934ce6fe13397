#include <gtest/gtest.h>
#include <signal.h>

#include "agent/internal/emulator/emulator.h"
#include "agent/internal/emulator/images_sdk_test.h"
#include "pkg/base/file.h"

namespace quenlor::emulator {
namespace {

using namespace std::chrono_literals;
using testing::ImagesSdk;
using testsupport::WaitUntil;

constexpr auto kDeadline = 30s;
const std::string kImage35 = "system-images;android-35;google_apis;x86_64";
const std::string kDefaultImage = "system-images;android-36;google_apis;x86_64";

// The job's record once it is done.
OsProgress WaitDone(Manager& m) {
  EXPECT_TRUE(WaitUntil([&] { return m.GetOsProgress().done; }, kDeadline));
  return m.GetOsProgress();
}

bool WaitFor(Manager& m, const std::string& message, double pct) {
  return WaitUntil(
      [&] {
        auto p = m.GetOsProgress();
        return p.message == message && p.pct == pct;
      },
      kDeadline);
}

// Whether the process has ended (a zombie that nobody reaps counts as ended).
bool Gone(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  auto stat = base::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  auto close = stat->rfind(')');
  return close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] == 'Z';
}

TEST(DownloadOs, NothingBeforeTheFirstJob) {
  Manager m({}, base::Logger());
  auto p = m.GetOsProgress();
  EXPECT_FALSE(p.active);
  EXPECT_EQ(p.id, "");
  EXPECT_EQ(p.message, "");
  EXPECT_EQ(p.pct, 0);
  EXPECT_FALSE(p.done);
  EXPECT_EQ(p.err, "");
}

TEST(DownloadOs, DownloadsAnImageAndCreatesItsDeviceWithProgress) {
  ImagesSdk sdk;
  auto go1 = sdk.Fifo("go1"), go2 = sdk.Fifo("go2"), go3 = sdk.Fifo("go3");
  auto stdinCopy = sdk.dir.Join("sdk-stdin");
  // The progress bar is redrawn with carriage returns, as sdkmanager does.
  sdk.SdkManager("cat > " + stdinCopy + "\nprintf '[===      ] 20%% Downloading x86_64-35_r08.zip\\r'\n" +
                 "printf '[=====    ] 45%% Downloading x86_64-35_r08.zip\\r'\nread _ < " + go1 +
                 "\necho 'Unzipping...' >&2\nread _ < " + go2 + "\necho done");
  auto avdStdin = sdk.dir.Join("avd-stdin");
  sdk.AvdManager("read _ < " + go3 + "\ncat > " + avdStdin);
  Manager m({}, base::Logger());

  m.DownloadOs("android", kImage35);
  ASSERT_TRUE(WaitFor(m, "[=====    ] 45% Downloading x86_64-35_r08.zip", 0.45));
  // A request while the job runs changes nothing.
  m.DownloadOs("android", "system-images;android-30;google_apis;x86_64");
  EXPECT_EQ(m.GetOsProgress().id, kImage35);
  ASSERT_TRUE(sdk.Release("go1"));
  ASSERT_TRUE(WaitFor(m, "Unzipping...", 0.45));
  ASSERT_TRUE(sdk.Release("go2"));
  ASSERT_TRUE(WaitFor(m, "Creating quenlor-android-35", -1));
  ASSERT_TRUE(sdk.Release("go3"));

  auto p = WaitDone(m);
  EXPECT_TRUE(p.active);
  EXPECT_EQ(p.id, kImage35);
  EXPECT_EQ(p.message, "Downloaded");
  EXPECT_EQ(p.pct, 1);
  EXPECT_EQ(p.err, "");
  EXPECT_EQ(sdk.Calls("sdkmanager"), std::vector<std::string>{"sdkmanager|" + kImage35});
  EXPECT_EQ(base::ReadFile(stdinCopy).value_or("?"),
            "");  // nothing is answered for the user
  EXPECT_EQ(sdk.Calls("avdmanager"),
            std::vector<std::string>{"avdmanager|create|avd|-n|quenlor-android-35|-k|" + kImage35 + "|-d|pixel"});
  std::string no;
  for (int i = 0; i < 20; ++i) no += "no\n";
  EXPECT_EQ(base::ReadFile(avdStdin).value_or("?"), no);

  // Once done, the next request starts a job at once.
  auto hold = sdk.Fifo("hold");
  sdk.SdkManager("read _ < " + hold);
  sdk.AvdManager("true");
  m.DownloadOs("android", "system-images;android-30;google_apis;x86_64");
  p = m.GetOsProgress();
  EXPECT_EQ(p.id, "system-images;android-30;google_apis;x86_64");
  EXPECT_FALSE(p.done);
  EXPECT_TRUE(p.message == "Starting\u2026" || p.message == "Downloading system-images;android-30;google_apis;x86_64")
      << p.message;
  ASSERT_TRUE(sdk.Release("hold"));
  EXPECT_EQ(WaitDone(m).message, "Downloaded");
}

TEST(DownloadOs, AddsAPhoneDownloadingTheDefaultImageFirst) {
  ImagesSdk sdk;
  auto go1 = sdk.Fifo("go1"), go2 = sdk.Fifo("go2");
  sdk.SdkManager("read _ < " + go1);
  sdk.AvdManager("read _ < " + go2);
  Manager m({}, base::Logger());

  m.DownloadOs("android", "device:pixel_9");
  ASSERT_TRUE(WaitFor(m, "Downloading Android 16 (large)\u2026", -1));
  ASSERT_TRUE(sdk.Release("go1"));
  ASSERT_TRUE(WaitFor(m, "Adding Pixel 9\u2026", -1));
  ASSERT_TRUE(sdk.Release("go2"));
  EXPECT_EQ(WaitDone(m).message, "Downloaded");
  EXPECT_EQ(sdk.Calls("sdkmanager"), std::vector<std::string>{"sdkmanager|" + kDefaultImage});
  EXPECT_EQ(sdk.Calls("avdmanager"),
            std::vector<std::string>{"avdmanager|create|avd|-n|Pixel_9|-k|" + kDefaultImage + "|-d|pixel_9"});
}

TEST(DownloadOs, AddsPhonesWithTheNewestInstalledImage) {
  struct Case {
    std::string profile, avdArgs;
  };
  const std::vector<Case> cases = {
      {"pixel_9",
       "-n|Pixel_9|-k|system-images;android-36;google_apis_"
       "playstore;x86_64|-d|pixel_9"},
      {"6.7in Foldable",
       "-n|Foldable|-k|system-images;android-36;google_apis_"
       "playstore;x86_64|-d|6.7in Foldable"},
      {"custom phone",
       "-n|custom_phone|-k|system-images;android-36;google_"
       "apis_playstore;x86_64|-d|custom phone"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.profile);
    ImagesSdk sdk;
    testsupport::TempDir other;
    testsupport::ScopedEnv sdkRoot("ANDROID_SDK_ROOT", other.path());
    sdk.Image("android-34", "google_apis", "x86_64");
    sdk.Image("android-9", "default",
              "x86_64");  // after 36 by number, before it by bytes
    sdk.Image("android-36", "google_apis_playstore", "x86_64", other.path());
    ASSERT_TRUE(base::MkdirAll(sdk.Root() + "/system-images/android-37/google_apis/x86_64"));  // no system.img
    sdk.SdkManager("exit 1");
    sdk.AvdManager("true");
    Manager m({}, base::Logger());
    m.DownloadOs("android", "device:" + c.profile);
    auto p = WaitDone(m);
    EXPECT_EQ(p.err, "");
    EXPECT_TRUE(sdk.Calls("sdkmanager").empty());
    EXPECT_EQ(sdk.Calls("avdmanager"), std::vector<std::string>{"avdmanager|create|avd|" + c.avdArgs});
  }
}

TEST(DownloadOs, LeavesAnExistingDeviceAsItIs) {
  struct Case {
    std::string id, existing;  // existing: a path below the fixture
  };
  const std::vector<Case> cases = {
      {"device:pixel_9", "avd/Pixel_9.ini"},
      {"device:pixel_9", "home/.android/avd/Pixel_9.avd/config.ini"},
      {kImage35, "avd/quenlor-android-35.avd/config.ini"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.existing);
    ImagesSdk sdk;
    sdk.Image("android-35", "google_apis", "x86_64");
    sdk.dir.Write(c.existing, "kept");
    sdk.SdkManager("true");
    sdk.AvdManager("true");
    Manager m({}, base::Logger());
    m.DownloadOs("android", c.id);
    auto p = WaitDone(m);
    EXPECT_EQ(p.message, "Downloaded");
    EXPECT_EQ(p.err, "");
    EXPECT_TRUE(sdk.Calls("avdmanager").empty());
    EXPECT_EQ(base::ReadFile(sdk.dir.Join(c.existing)).value_or(""), "kept");
  }
}

TEST(DownloadOs, FailuresEndTheJob) {
  std::string longOut(600, 'x');
  longOut += "Error: Invalid --tag default for the selected package.";
  struct Case {
    const char* name;
    std::string platform, id, sdkmanager, avdmanager;
    std::string err;        // the whole error, or
    std::string errPrefix;  // its beginning
  };
  const std::vector<Case> cases = {
      {"failing avdmanager", "android", kImage35, "true", "printf '%s' '" + longOut + "'\nexit 1",
       "avdmanager: " + longOut.substr(longOut.size() - 500), ""},
      {"failing sdkmanager", "android", kImage35, "echo 'Warning: failed to fetch'\nexit 3", "true",
       "sdkmanager failed: exit status 3", ""},
      {"licences not accepted", "android", "device:pixel_9",
       "echo 'License android-sdk-license:'\necho 'Terms and "
       "Conditions'\nprintf 'Accept? (y/N): '\n"
       "if read a && [ \"$a\" = y ]; then exit 0; fi\necho\n"
       "echo 'Skipping following packages as the license is not "
       "accepted:'\necho 'Google APIs Intel x86_64 Atom System Image'\nexit 1",
       "true",
       "the Android SDK licences are not accepted yet: run sdkmanager "
       "--licenses on this computer and accept them",
       ""},
      {"missing sdkmanager", "android", kImage35, "", "true", "", "spawn sdkmanager: "},
      {"an option for an id", "android", "--licenses", "true", "true", "invalid system image id \"--licenses\"", ""},
      {"ios", "ios", "ios-18", "true", "true", "iOS runtimes are macOS-only", ""},
      {"unknown platform", "web", "x", "true", "true", "unknown platform \"web\"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ImagesSdk sdk;
    testsupport::ScopedEnv path("PATH", "/usr/bin:/bin");
    if (!c.sdkmanager.empty()) sdk.SdkManager(c.sdkmanager);
    sdk.AvdManager(c.avdmanager);
    Manager m({}, base::Logger());
    m.DownloadOs(c.platform, c.id);
    auto p = WaitDone(m);
    EXPECT_EQ(p.message, "failed");
    EXPECT_EQ(p.pct, 1);
    EXPECT_EQ(p.id, c.id);
    if (!c.err.empty()) {
      EXPECT_EQ(p.err, c.err);
    }
    if (!c.errPrefix.empty()) {
      EXPECT_TRUE(base::HasPrefix(p.err, c.errPrefix)) << p.err;
    }
    if (c.platform != "android") {
      EXPECT_TRUE(sdk.Calls("sdkmanager").empty());
    }
  }
}

TEST(DownloadOs, TheSdkManagerEndsWhenItStallsOrWithTheManager) {
  for (bool destroy : {false, true}) {
    SCOPED_TRACE(destroy ? "manager destroyed" : "stalled");
    ImagesSdk sdk;
    auto pidFile = sdk.dir.Join("pid");
    // The tool prints once, then nothing more, and leaves a child behind
    // that holds its output open.
    sdk.SdkManager("sleep 600 &\necho $! > " + pidFile + ".tmp && mv " + pidFile + ".tmp " + pidFile +
                   "\necho '10% Downloading'\nwait");
    Options o;
    o.sdk_stall = destroy ? std::chrono::milliseconds(std::chrono::hours(1)) : std::chrono::milliseconds(1000);
    auto m = std::make_unique<Manager>(std::vector<core::EmulatorEntry>{}, base::Logger(), o);
    m->DownloadOs("android", kImage35);
    ASSERT_TRUE(WaitFor(*m, "10% Downloading", 0.1));
    auto pid = base::ParseInt(base::TrimSpace(base::ReadFile(pidFile).value_or(""))).value_or(0);
    ASSERT_GT(pid, 0);
    if (destroy) {
      m.reset();  // returns once the job's tool is ended
    } else {
      auto p = WaitDone(*m);
      EXPECT_EQ(p.err, "sdkmanager failed: no progress for 1s");
    }
    EXPECT_TRUE(WaitUntil([&] { return Gone(static_cast<pid_t>(pid)); }, kDeadline));
  }
}

// A download on a slow link that keeps printing its progress runs past the
// stall limit many times over and finishes.
TEST(DownloadOs, ASlowSteadyDownloadRunsLongerThanTheStallLimit) {
  ImagesSdk sdk;
  const auto stall = std::chrono::milliseconds(1000);
  // 16 steps of a quarter of a second: 4 s in all, a step well within 1 s.
  sdk.SdkManager("i=1; while [ $i -le 16 ]; do echo \"$((i * 6))% Downloading\"; sleep 0.25; i=$((i + 1)); done\n"
                 "echo '100% Installed'");
  sdk.AvdManager("true");
  Options o;
  o.sdk_stall = stall;
  Manager m({}, base::Logger(), o);
  const auto start = std::chrono::steady_clock::now();
  m.DownloadOs("android", kImage35);
  auto p = WaitDone(m);
  EXPECT_EQ(p.err, "");
  EXPECT_EQ(p.message, "Downloaded");
  EXPECT_GT(std::chrono::steady_clock::now() - start, 3 * stall);
  EXPECT_EQ(sdk.Calls("sdkmanager").size(), 1u);
}

TEST(DownloadOs, ASdkManagerThatLeavesAChildRunningStillEnds) {
  ImagesSdk sdk;
  auto pidFile = sdk.dir.Join("pid");
  sdk.SdkManager("sleep 600 &\necho $! > " + pidFile + "\necho '100% Installed'");
  sdk.AvdManager("true");
  Manager m({}, base::Logger());
  m.DownloadOs("android", kImage35);
  auto p = WaitDone(m);
  EXPECT_EQ(p.message, "Downloaded");
  EXPECT_EQ(p.err, "");
  auto pid = base::ParseInt(base::TrimSpace(base::ReadFile(pidFile).value_or(""))).value_or(0);
  if (pid > 0) ::kill(static_cast<pid_t>(pid), SIGKILL);
}

}  // namespace
}  // namespace quenlor::emulator
