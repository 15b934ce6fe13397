#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop/updates/service_test_fixture.h"
#include "desktop/updates/updates.h"
#include "testsupport/scoped_env.h"

namespace quenlor::desktop::updates {
namespace {

using testing::BundleType;
using testsupport::ScopedEnv;
using testsupport::UpdateFeed;

// The self-test's wait runs on the fake clock, so the test sees the wait
// asked for without spending it.
class SelftestTest : public testing::ServiceTest {
 protected:
  SelftestTest() { fake_clock_ = true; }
  // Runs the switch and waits for the task it may have started.
  std::vector<std::string> Switch() {
    until_ = start_ + std::chrono::hours(1);
    Make().SelftestSwitch();
    updates_.reset();  // joins the self-test's task
    return Log();
  }
};

TEST_F(SelftestTest, OnlyExactlyApplyActs) {
  Offer("0.2.49");
  for (const char* value : {"Apply", " apply", "apply ", "APPLY", "1", ""}) {
    SCOPED_TRACE(value);
    ScopedEnv env("QUENLOR_UPDATE_SELFTEST", value);
    EXPECT_TRUE(Switch().empty());
  }
  ScopedEnv unset("QUENLOR_UPDATE_SELFTEST", nullptr);
  EXPECT_TRUE(Switch().empty());
  EXPECT_EQ(feed_.Requests(UpdateFeed::kManifestPath), 0u);
  EXPECT_TRUE(pauses_.empty());
}

TEST_F(SelftestTest, InstallsWhatTheFeedOffersAfterItsWait) {
  ScopedEnv env("QUENLOR_UPDATE_SELFTEST", "apply");
  Offer("0.2.49");
  EXPECT_EQ(Switch(), (std::vector<std::string>{"[updates] self-test: installing 0.2.49",
                                                "[updates] self-test: install failed: Update 0.2.49 wasn't "
                                                "installed: the path of the running program is unknown."}));
  EXPECT_EQ(pauses_, std::vector<std::chrono::milliseconds>{std::chrono::seconds(10)});
  // Each line reached standard error too.
  ASSERT_EQ(stderr_.size(), 2u);
  EXPECT_EQ(stderr_[0], "[updates] self-test: installing 0.2.49\n");
}

// The install runs unattended and restarts into the program.
TEST_F(SelftestTest, ASuccessfulInstallRestarts) {
  ScopedEnv env("QUENLOR_UPDATE_SELFTEST", "apply");
  RepositoryInstall(BundleType::kRpm);
  SetInstalled("0.2.49");
  program_ = dir_.Join("install/quenlor");
  EXPECT_EQ(Switch(), std::vector<std::string>{"[updates] self-test: installing 0.2.49"});
  EXPECT_EQ(restarts_, std::vector<std::string>{*program_});
  // Unattended: the relaunch note is there for the new version.
  EXPECT_TRUE(base::FileExists(UpdateFile(ConfigDir(), kRelaunchFile)));
}

TEST_F(SelftestTest, NoUpdateOrAFailedCheck) {
  ScopedEnv env("QUENLOR_UPDATE_SELFTEST", "apply");
  feed_.SetManifestStatus(204);
  EXPECT_EQ(Switch(), std::vector<std::string>{"[updates] self-test: no update on the feed"});
  feed_.SetManifestStatus(500);
  EXPECT_EQ(Switch(), (std::vector<std::string>{
                          "[updates] self-test: no update on the feed",
                          "[updates] self-test: check failed: Could not fetch a valid release JSON from the remote"}));
}

// After an update, the new version (started with the same environment)
// doesn't install again.
TEST_F(SelftestTest, NotAgainAfterAnUpdate) {
  ScopedEnv env("QUENLOR_UPDATE_SELFTEST", "apply");
  Offer("0.2.50");
  const std::vector<std::string> already{"[updates] self-test: an update already ran; not applying again"};
  ASSERT_TRUE(WritePending(
      ConfigDir(),
      Pending{
          .from = "0.2.48", .to = "0.2.49", .at = 1, .agent = false, .backup = "", .target = "", .package = false}));
  EXPECT_EQ(Switch(), already);
  RemovePath(UpdateFile(ConfigDir(), kPendingFile));
  ASSERT_TRUE(
      WriteOutcome(ConfigDir(), Outcome{.at = 1, .from = "0.2.48", .to = "0.2.49", .outcome = "updated", .error = ""}));
  log_.clear();
  EXPECT_EQ(Switch(), already);
  EXPECT_EQ(feed_.Requests(UpdateFeed::kManifestPath), 0u);
  EXPECT_TRUE(pauses_.empty());
}

// The application's exit stops the self-test during its wait: on the real
// clock with the real 10 seconds, the service's end is well under them.
TEST_F(SelftestTest, TheStopEndsTheWait) {
  ScopedEnv env("QUENLOR_UPDATE_SELFTEST", "apply");
  Offer("0.2.49");
  fake_clock_ = false;
  ASSERT_EQ(timings_.selftest_delay, std::chrono::seconds(10));
  Make().SelftestSwitch();
  const auto start = std::chrono::steady_clock::now();
  stop_.Raise();
  updates_.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_TRUE(Log().empty());
  EXPECT_EQ(feed_.Requests(UpdateFeed::kManifestPath), 0u);
}

// The exit during the self-test's download ends it without a failure line.
TEST_F(SelftestTest, TheStopEndsItsDownload) {
  ScopedEnv env("QUENLOR_UPDATE_SELFTEST", "apply");
  const std::string pkg = Offer("0.2.49");
  feed_.Hold(pkg);
  until_ = start_ + std::chrono::hours(1);
  Make().SelftestSwitch();
  ASSERT_TRUE(testsupport::WaitUntil([&] { return feed_.Held(pkg) == 1; }, std::chrono::seconds(30)));
  stop_.Raise();
  updates_.reset();
  EXPECT_TRUE(Log().empty()) << Log().front();
}

TEST_F(SelftestTest, TheCrashSwitchNamesTheRunningVersion) {
  for (const char* value : {"0.2.49", "0.2.48 ", "v0.2.48", ""}) {
    SCOPED_TRACE(value);
    ScopedEnv env("QUENLOR_UPDATE_SELFTEST_CRASH", value);
    Make().SelftestCrashSwitch();
    EXPECT_TRUE(exits_.empty());
    EXPECT_TRUE(stderr_.empty());
  }
  ScopedEnv env("QUENLOR_UPDATE_SELFTEST_CRASH", kRunning);
  Make().SelftestCrashSwitch();
  EXPECT_EQ(exits_, std::vector<int>{3});
  EXPECT_EQ(stderr_, std::vector<std::string>{"[updates] self-test: 0.2.48 crashes on start\n"});
  EXPECT_TRUE(Log().empty());  // not in the agent log
}

// Without a hook of its own the process really ends, with status 3.
TEST(SelftestCrash, EndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        setenv("QUENLOR_UPDATE_SELFTEST_CRASH", "1.4.0-rc.2", 1);
        base::Stop stop;
        Updates::Deps d;
        d.version = "1.4.0-rc.2";
        d.config_dir = [] { return std::string("/nonexistent"); };
        d.stop = &stop;
        Updates u(std::move(d));
        u.SelftestCrashSwitch();
        std::exit(0);
      },
      ::testing::ExitedWithCode(3), "\\[updates\\] self-test: 1\\.4\\.0-rc\\.2 crashes on start");
}

}  // namespace
}  // namespace quenlor::desktop::updates
