#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "desktop/updates/service_test_fixture.h"
#include "desktop/updates/updates.h"
#include "pkg/base/file.h"

namespace quenlor::desktop::updates {
namespace {

using testing::BundleType;
using testsupport::UpdateFeed;
using Timed = std::vector<std::pair<int64_t, std::string>>;

// The loop on the fake clock: every wait of the loop moves it on at once,
// and the run ends at the wait that reaches the test's end.
class LoopTest : public testing::ServiceTest {
 protected:
  LoopTest() { fake_clock_ = true; }

  // The log lines of the run, their "[updates] " cut off.
  Timed Run(std::chrono::seconds length) {
    RunLoopFor(length);
    Timed out;
    for (auto& [at, line] : TimedLog()) out.emplace_back(at, line.substr(std::string("[updates] ").size()));
    return out;
  }
  static Timed Only(const Timed& log, std::string_view prefix) {
    Timed out;
    for (const auto& e : log)
      if (e.second.starts_with(prefix)) out.push_back(e);
    return out;
  }
};

FoundUpdate Found(const std::string& version) {
  FoundUpdate f;
  f.version = version;
  return f;
}

// The loop as the application makes it, with no timings of its own: a
// minute before the first check, then a look every half minute while an
// update waits, installing once ten minutes have been quiet.
TEST_F(LoopTest, TheDefaultWaits) {
  Offer("0.2.49");
  Make();
  const Timed log = Run(std::chrono::seconds(60 + 600 + 1));
  std::vector<std::chrono::milliseconds> want{std::chrono::seconds(60)};
  want.resize(1 + 21, std::chrono::seconds(30));
  EXPECT_EQ(pauses_, want);
  EXPECT_EQ(Only(log, "installing"), (Timed{{660, "installing (idle)"}}));
}

TEST_F(LoopTest, NothingHappensInTheFirstMinute) {
  feed_.SetManifestStatus(204);
  Make();
  EXPECT_TRUE(Run(std::chrono::seconds(60)).empty());
  EXPECT_EQ(feed_.Requests(UpdateFeed::kManifestPath), 0u);
  EXPECT_EQ(pauses_, std::vector<std::chrono::milliseconds>{std::chrono::seconds(60)});
}

TEST_F(LoopTest, ChecksEverySixHours) {
  feed_.SetManifestStatus(204);
  Make();
  const Timed log = Run(std::chrono::seconds(60 + 2 * 21600 + 1));
  EXPECT_EQ(log, (Timed{{60, "up to date (0.2.48)"}, {21660, "up to date (0.2.48)"}, {43260, "up to date (0.2.48)"}}));
  EXPECT_EQ(feed_.Requests(UpdateFeed::kManifestPath), 3u);
}

// A failed check is logged and not tried again sooner.
TEST_F(LoopTest, AFailedCheckWaitsForTheNextTurn) {
  feed_.SetManifestStatus(500);
  Make();
  const Timed log = Run(std::chrono::seconds(60 + 21600 + 1));
  EXPECT_EQ(log, (Timed{{60, "check failed: Could not fetch a valid release JSON from the remote"},
                        {21660, "check failed: Could not fetch a valid release JSON from the remote"}}));
}

TEST_F(LoopTest, ARepositoryInstallChecksEveryHalfHour) {
  RepositoryInstall(BundleType::kDeb);
  SetRule(0);
  SetLatest("0.2.49");
  SetInstalled(kRunning);
  Offer("0.2.49");
  Make();
  const Timed log = Run(std::chrono::seconds(60 + 2 * 1800 + 1));
  EXPECT_EQ(log, (Timed{{60, "up to date (0.2.48)"}, {1860, "up to date (0.2.48)"}, {3660, "up to date (0.2.48)"}}));
  // Background checks ask neither the helper nor the feed.
  EXPECT_TRUE(Lines("helper.log").empty());
  EXPECT_EQ(feed_.Requests(UpdateFeed::kManifestPath), 0u);
}

// With an update ready and nothing going on, the loop says so once and
// installs at the first tick 600 seconds later; a failed install is logged
// and the quiet time starts again.
TEST_F(LoopTest, InstallsAfterTenQuietMinutes) {
  Offer("0.2.49");
  Make();  // no program path: the install fails and the update stays
  const Timed log = Run(std::chrono::seconds(1300));
  const std::string failed =
      "idle install failed: Update 0.2.49 wasn't installed: the path of the running program is unknown.";
  EXPECT_EQ(log, (Timed{{60, "update 0.2.49 ready"},
                        {60, "idle; installing after 10 quiet minutes"},
                        {660, "installing (idle)"},
                        {660, failed},
                        {1290, "installing (idle)"},
                        {1290, failed}}));
  EXPECT_EQ(updates_->Status()->version, "0.2.49");
}

// When installing by itself stops being allowed and is allowed again, the
// loop says so again and the quiet time starts anew from the restore.
TEST_F(LoopTest, AllowedAgainStartsTheQuietTimeAgain) {
  Offer("0.2.49");
  Make();
  std::optional<ReadyUpdate> taken;
  bool restored = false;
  at_ = [&](int64_t t) {
    if (t >= 200 && t < 300 && !taken && !restored) taken = updates_->state().ready.Exchange(std::nullopt);
    if (t >= 300 && taken) {
      updates_->state().ready.Set(std::move(*taken));
      taken.reset();
      restored = true;
    }
  };
  const Timed log = Run(std::chrono::seconds(1000));
  const std::string failed =
      "idle install failed: Update 0.2.49 wasn't installed: the path of the running program is unknown.";
  EXPECT_EQ(log, (Timed{{60, "update 0.2.49 ready"},
                        {60, "idle; installing after 10 quiet minutes"},
                        {300, "idle; installing after 10 quiet minutes"},
                        {900, "installing (idle)"},
                        {900, failed}}));
}

// The next check is counted from the end of the last one: a check that
// takes long moves the next one back by as much.
TEST_F(LoopTest, ALongCheckDelaysTheNext) {
  feed_.SetManifestStatus(204);
  feed_.Hold(UpdateFeed::kManifestPath);
  Make();
  until_ = start_ + std::chrono::seconds(1060 + 21600 + 1);
  std::thread loop([&] { updates_->RunLoop(); });
  EXPECT_TRUE(
      testsupport::WaitUntil([&] { return feed_.Held(UpdateFeed::kManifestPath) == 1; }, std::chrono::seconds(30)));
  {
    std::lock_guard lock(clock_mu_);
    now_ += std::chrono::seconds(1000);  // the check takes 1000 seconds
  }
  feed_.Release(UpdateFeed::kManifestPath);
  loop.join();
  Timed log;
  for (auto& [at, line] : TimedLog()) log.emplace_back(at, line.substr(std::string("[updates] ").size()));
  EXPECT_EQ(log, (Timed{{1060, "up to date (0.2.48)"}, {22660, "up to date (0.2.48)"}}));
}

// A successful install restarts the application: the loop ends there.
TEST_F(LoopTest, AnIdleInstallRestarts) {
  RepositoryInstall(BundleType::kDeb);
  SetInstalled("0.2.50");
  program_ = dir_.Join("install/quenlor");
  Make();
  const Timed log = Run(std::chrono::seconds(100000));
  EXPECT_EQ(log, (Timed{{60, "update 0.2.50 ready"},
                        {60, "idle; installing after 10 quiet minutes"},
                        {660, "installing (idle)"}}));
  EXPECT_EQ(restarts_, std::vector<std::string>{*program_});
  EXPECT_EQ(Elapsed(), 660);
}

// A busy reason is logged when it changes; any reason starts the quiet time
// again.
TEST_F(LoopTest, BusyReasonsAreLoggedWhenTheyChange) {
  Offer("0.2.49");
  Make();
  std::optional<busy::Busy::Job> job;
  at_ = [&](int64_t t) {
    sign_in_ = t < 200;
    if (t >= 300 && t < 420 && !job) job.emplace(busy_->StartJob());
    if (t >= 420) job.reset();
  };
  sign_in_ = true;
  const Timed log = Run(std::chrono::seconds(1100));
  EXPECT_EQ(Only(log, "update"), (Timed{{60, "update 0.2.49 ready"}}));
  EXPECT_EQ(Only(log, "idle install failed"), (Timed{{1020,
                                                      "idle install failed: Update 0.2.49 wasn't installed: "
                                                      "the path of the running program is unknown."}}));
  EXPECT_EQ(log.size(), 7u);
  EXPECT_EQ(Only(log, "waiting"),
            (Timed{{60, "waiting to install: busy (sign-in)"}, {300, "waiting to install: busy (desktop task)"}}));
  EXPECT_EQ(Only(log, "i"), (Timed{{210, "idle; installing after 10 quiet minutes"},
                                   {420, "idle; installing after 10 quiet minutes"},
                                   {1020, "installing (idle)"},
                                   {1020, log.back().second}}));
}

// The version that the last update rolled back is reported but never
// installed by the loop, also once its record can't be read any more.
TEST_F(LoopTest, ARolledBackVersionIsNeverInstalled) {
  ASSERT_TRUE(WriteOutcome(ConfigDir(), Outcome{.at = 1,
                                                .from = "0.2.48",
                                                .to = "0.2.49",
                                                .outcome = "rolled_back",
                                                .error = "the new version didn't start properly"}));
  Offer("0.2.49");
  Make();
  at_ = [&](int64_t t) {
    if (t == 120) dir_.Write("config/update-result.json", "{\"outcome\":");
  };
  const Timed log = Run(std::chrono::seconds(60 + 2 * 21600 + 1));
  EXPECT_EQ(log, (Timed{{60, "update 0.2.49 ready"}, {21660, "update 0.2.49 ready"}, {43260, "update 0.2.49 ready"}}));
  EXPECT_EQ(feed_.Requests(UpdateFeed::kManifestPath), 3u);
  EXPECT_EQ(Downloads().size(), 1u);
  // A newer version on the feed is another matter.
  Offer("0.2.50");
  EXPECT_EQ(Only(Run(std::chrono::seconds(3 * 21600 + 1)), "idle;"),
            (Timed{{43350, "idle; installing after 10 quiet minutes"}}));
}

// The record is read when the loop starts too: spoilt before the first
// check, it still keeps the rolled-back version from being installed.
TEST_F(LoopTest, ARolledBackVersionIsLearnedAtTheStart) {
  ASSERT_TRUE(WriteOutcome(ConfigDir(), Outcome{.at = 1,
                                                .from = "0.2.48",
                                                .to = "0.2.49",
                                                .outcome = "rolled_back",
                                                .error = "the new version didn't start properly"}));
  Offer("0.2.49");
  Make();
  at_ = [&](int64_t t) {
    if (t == 60) dir_.Write("config/update-result.json", "{\"outcome\":");
  };
  const Timed log = Run(std::chrono::seconds(60 + 1300));
  EXPECT_EQ(log, (Timed{{60, "update 0.2.49 ready"}}));
}

// The application's exit ends a check in flight at once (the manifest's
// fetch or the download), and the loop returns without calling it a failed
// check.
class LoopStopTest : public LoopTest {
 protected:
  void StopWhileHeld(const std::string& held) {
    feed_.Hold(held);
    Make();
    until_ = start_ + std::chrono::hours(1000);
    std::thread loop([&] { updates_->RunLoop(); });
    EXPECT_TRUE(testsupport::WaitUntil([&] { return feed_.Held(held) == 1; }, std::chrono::seconds(30)));
    stop_.Raise();
    loop.join();
    EXPECT_TRUE(Log().empty()) << Log().front();
    EXPECT_FALSE(updates_->Status());
    EXPECT_TRUE(Downloads().empty());
  }
};
TEST_F(LoopStopTest, DuringTheManifestsFetch) {
  Offer("0.2.49");
  StopWhileHeld(UpdateFeed::kManifestPath);
}
TEST_F(LoopStopTest, DuringTheDownload) { StopWhileHeld(Offer("0.2.49")); }

// On the real clock with the real waits: the exit ends the loop in its
// first wait, and the service's end does not wait out the minute.
using LoopOnTheRealClock = testing::ServiceTest;
TEST_F(LoopOnTheRealClock, TheExitEndsTheLoopPromptly) {
  feed_.SetManifestStatus(204);
  Make().StartLoop();
  const auto start = std::chrono::steady_clock::now();
  stop_.Raise();
  updates_.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  EXPECT_TRUE(Log().empty());
  EXPECT_EQ(feed_.Requests(UpdateFeed::kManifestPath), 0u);
}

TEST_F(LoopTest, WhenTheLoopMayInstallByItself) {
  struct Case {
    const char* name;
    BundleType bundle;
    bool repository;
    int rule;
    std::optional<std::string> ready, installed, repo;
    std::optional<Outcome> outcome;
    bool want;
  };
  const Outcome rolled{.at = 1, .from = "0.2.48", .to = "0.2.49", .outcome = "rolled_back", .error = "x"};
  Outcome failed = rolled;
  failed.outcome = "failed";
  Outcome older = rolled;
  older.to = "0.2.47";
  const Case cases[] = {
      {"nothing", BundleType::kAppImage, false, 0, {}, {}, {}, {}, false},
      {"ready, appimage", BundleType::kAppImage, false, 1, "0.2.49", {}, {}, {}, true},
      {"ready, unknown kind", BundleType::kUnknown, false, 1, "0.2.49", {}, {}, {}, true},
      {"ready, deb, password needed", BundleType::kDeb, false, 1, "0.2.49", {}, {}, {}, false},
      {"ready, deb, no password", BundleType::kDeb, false, 0, "0.2.49", {}, {}, {}, true},
      {"ready, rpm, no password", BundleType::kRpm, true, 0, "0.2.49", {}, {}, {}, true},
      {"installed by the package manager", BundleType::kDeb, true, 1, {}, "0.2.49", {}, {}, true},
      {"only in the repository", BundleType::kDeb, true, 0, {}, {}, "0.2.49", {}, false},
      {"rolled back", BundleType::kAppImage, false, 0, "0.2.49", {}, {}, rolled, false},
      {"rolled back, installed", BundleType::kDeb, true, 0, {}, "0.2.49", {}, rolled, false},
      {"another version rolled back", BundleType::kAppImage, false, 0, "0.2.49", {}, {}, older, true},
      {"failed, not rolled back", BundleType::kAppImage, false, 0, "0.2.49", {}, {}, failed, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bundle_ = c.bundle;
    SetRule(c.rule);
    RemovePath(ConfigDir());
    RemovePath(dir_.Join("etc"));
    if (c.repository) RepositoryInstall(c.bundle);
    if (c.outcome) {
      ASSERT_TRUE(WriteOutcome(ConfigDir(), *c.outcome));
    }
    Updates& u = Make();
    if (c.ready) u.state().ready.Set(ReadyUpdate{Found(*c.ready), nullptr});
    u.state().installed_version.Set(c.installed);
    u.state().repo_version.Set(c.repo);
    EXPECT_EQ(u.AutoInstallAllowed(), c.want);
  }
}

}  // namespace
}  // namespace quenlor::desktop::updates
