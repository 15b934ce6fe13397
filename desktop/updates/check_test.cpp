#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "desktop/updates/service_test_fixture.h"
#include "desktop/updates/updates.h"
#include "pkg/base/file.h"

namespace quenlor::desktop::updates {
namespace {

using testing::BundleType;
using testsupport::StandIn;
using testsupport::UpdateFeed;

using CheckTest = testing::ServiceTest;

std::string ReadyEvent(const std::string& version, bool on_quit = false) {
  const std::string notes = on_quit ? "null" : "\"Release " + version + "\"";
  return "update://ready {\"version\":\"" + version + "\",\"notes\":" + notes +
         ",\"installsOnQuit\":" + (on_quit ? "true" : "false") + "}";
}

FoundUpdate Found(const std::string& version, std::optional<std::string> notes = std::nullopt) {
  FoundUpdate f;
  f.version = version;
  f.notes = std::move(notes);
  f.url = "https://h/p";
  return f;
}

TEST_F(CheckTest, AFoundUpdateIsDownloadedOnceAndRecorded) {
  Updates& u = Make();
  const std::string pkg = Offer("0.2.49");

  auto first = u.CheckForUpdate(true);
  ASSERT_TRUE(first) << first.error().message();
  const UpdateStatus want{"0.2.49", "Release 0.2.49", false};
  EXPECT_EQ(*first, want);
  EXPECT_EQ(u.Status(), want);
  EXPECT_EQ(Events(), std::vector<std::string>{ReadyEvent("0.2.49")});
  EXPECT_EQ(trays_, 1);

  // The package is on disk, in the download folder, as the feed served it.
  auto ready = u.state().ready.Get();
  ASSERT_TRUE(ready && ready->package);
  const std::string file = ready->package->path();
  EXPECT_EQ(base::DirName(file), DownloadDir());
  EXPECT_NE(file.find("0.2.49"), std::string::npos) << file;
  EXPECT_EQ(base::ReadFile(file).value_or("?"),
            base::ReadFile(dir_.Join("packages/quenlor-0.2.49.tar.gz")).value_or(""));
  ready.reset();

  // The same version at the same address: nothing downloaded or sent again.
  auto second = u.CheckForUpdate(false);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(*second, want);
  EXPECT_EQ(feed_.Requests(UpdateFeed::kManifestPath), 2u);
  EXPECT_EQ(feed_.Requests(pkg), 1u);
  EXPECT_EQ(Events().size(), 1u);
  EXPECT_EQ(trays_, 1);
  EXPECT_EQ(Downloads().size(), 1u);
}

TEST_F(CheckTest, ANewerVersionReplacesTheHeldPackage) {
  Updates& u = Make();
  Offer("0.2.49");
  ASSERT_TRUE(u.CheckForUpdate(true));
  const std::string old_file = u.state().ready.Get()->package->path();

  // The same version at another address is fetched anew too.
  const std::string moved = Offer("0.2.49", "moved.tar.gz");
  ASSERT_TRUE(u.CheckForUpdate(true));
  EXPECT_EQ(feed_.Requests(moved), 1u);
  EXPECT_FALSE(base::FileExists(old_file));
  EXPECT_EQ(Downloads().size(), 1u);

  const std::string newer = Offer("0.2.50");
  auto r = u.CheckForUpdate(false);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ((*r)->version, "0.2.50");
  EXPECT_EQ(feed_.Requests(newer), 1u);
  EXPECT_EQ(Events(), (std::vector<std::string>{ReadyEvent("0.2.49"), ReadyEvent("0.2.49"), ReadyEvent("0.2.50")}));
  EXPECT_EQ(trays_, 3);
  EXPECT_EQ(u.Status()->version, "0.2.50");
  // Only the new package is left.
  ASSERT_EQ(Downloads().size(), 1u);
  EXPECT_EQ(base::JoinPath(DownloadDir(), Downloads()[0]), u.state().ready.Get()->package->path());
}

// A restart into a new version never removes its package: the first check
// of the next run clears what earlier runs left, whether or not it
// downloads anything, and keeps the package that is held.
TEST_F(CheckTest, TheFirstCheckClearsPackagesOfEarlierRuns) {
  const std::string left = dir_.Write("downloads/quenlor-0.2.48-00112233aabbccdd.pkg", "old package");
  const std::string held = dir_.Write("downloads/quenlor-0.2.49-0011223344556677.pkg", "held package");
  const std::string other = dir_.Write("downloads/notes.txt", "not ours");
  Updates& u = Make();
  u.state().ready.Set(ReadyUpdate{Found("0.2.49"), std::make_shared<const PackageFile>(held)});
  feed_.SetManifestStatus(204);
  ASSERT_TRUE(u.CheckForUpdate(true));
  EXPECT_FALSE(base::FileExists(left));
  EXPECT_TRUE(base::FileExists(held));
  EXPECT_TRUE(base::FileExists(other));

  // Only the first check sweeps: later files are this run's.
  const std::string later = dir_.Write("downloads/quenlor-0.2.47-8899aabbccddeeff.pkg", "later");
  Offer("0.2.50");
  ASSERT_TRUE(u.CheckForUpdate(true));
  EXPECT_TRUE(base::FileExists(later));
  EXPECT_FALSE(base::FileExists(held));  // replaced by the new update
  EXPECT_TRUE(base::FileExists(u.state().ready.Get()->package->path()));
  EXPECT_EQ(Downloads().size(), 3u);
}

// A background check of a repository install downloads nothing, and sweeps
// all the same.
TEST_F(CheckTest, ARepositoryInstallsFirstCheckSweepsToo) {
  RepositoryInstall(BundleType::kDeb);
  const std::string left = dir_.Write("downloads/quenlor-0.2.49-00112233aabbccdd.pkg", "installed package");
  Updates& u = Make();
  ASSERT_TRUE(u.CheckForUpdate(false));
  EXPECT_FALSE(base::FileExists(left));
}

// Failures and "no update" leave what is ready as it was.
TEST_F(CheckTest, NoUpdateOrAFailureKeepsTheReadyUpdate) {
  Updates& u = Make();
  Offer("0.2.49");
  ASSERT_TRUE(u.CheckForUpdate(true));
  const std::string file = u.state().ready.Get()->package->path();

  testsupport::TestSigner other;
  struct Case {
    const char* name;
    std::function<void()> feed;
    std::string answer;
  };
  const Case cases[] = {
      {"no content", [&] { feed_.SetManifestStatus(204); }, "Quenlor 0.2.48 is up to date."},
      {"the running version", [&] { feed_.SetManifest(UpdateFeed::Manifest("0.2.48", feed_.URL("/pkg/x"), "sig")); },
       "Quenlor 0.2.48 is up to date."},
      {"an older version", [&] { feed_.SetManifest(UpdateFeed::Manifest("0.2.47", feed_.URL("/pkg/x"), "sig")); },
       "Quenlor 0.2.48 is up to date."},
      {"server error", [&] { feed_.SetManifestStatus(500); },
       "Update check failed: Could not fetch a valid release JSON from the remote"},
      {"garbage", [&] { feed_.SetManifest("{not json"); },
       "Update check failed: Could not fetch a valid release JSON from the remote"},
      {"package missing",
       [&] {
         feed_.ServeStatus("/pkg/gone.tar.gz", 404);
         feed_.SetManifest(
             UpdateFeed::Manifest("0.2.50", feed_.URL("/pkg/gone.tar.gz"), signer_.Sign(dir_.Write("gone", "gone"))));
       },
       "Update check failed: Download request failed with status: 404"},
      {"bad signature",
       [&] {
         const std::string path = Offer("0.2.50");
         const std::string package = dir_.Join("packages/quenlor-0.2.50.tar.gz");
         feed_.SetManifest(UpdateFeed::Manifest("0.2.50", feed_.URL(path), other.Sign(package)));
       },
       "Update check failed: The signature verification failed"},
      {"plain http", [&] { feed_.SetManifest(UpdateFeed::Manifest("0.2.50", "http://127.0.0.1:9/p.tar.gz", "sig")); },
       "Update check failed: the update download URL http://127.0.0.1:9/p.tar.gz does not use the `https` "
       "protocol"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.feed();
    EXPECT_EQ(u.CheckUpdatesAnswer(), c.answer);
    EXPECT_EQ(u.Status(), (UpdateStatus{"0.2.49", "Release 0.2.49", false}));
    EXPECT_EQ(u.state().ready.Get()->package->path(), file);
    EXPECT_TRUE(base::FileExists(file));
    EXPECT_EQ(Downloads().size(), 1u);
    EXPECT_EQ(Events().size(), 1u);
    EXPECT_EQ(trays_, 1);
  }
}

// While an install runs a check answers what it found, and downloads and
// stores nothing: the install's own outcome decides what is ready next.
TEST_F(CheckTest, NothingIsStoredWhileAnInstallRuns) {
  Updates& u = Make();
  const std::string pkg = Offer("0.2.49");
  u.state().installing = true;
  auto r = u.CheckForUpdate(true);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, (UpdateStatus{"0.2.49", "Release 0.2.49", false}));
  EXPECT_EQ(u.CheckUpdatesAnswer(), "Quenlor 0.2.49 is ready \xE2\x80\x94 restart to update.");
  EXPECT_FALSE(u.state().ready.Get());
  EXPECT_EQ(feed_.Requests(pkg), 0u);
  EXPECT_TRUE(Downloads().empty());
  EXPECT_TRUE(Events().empty());
  EXPECT_EQ(trays_, 0);

  u.state().installing = false;
  ASSERT_TRUE(u.CheckForUpdate(false));
  EXPECT_EQ(feed_.Requests(pkg), 1u);
  EXPECT_EQ(Events().size(), 1u);
}

TEST_F(CheckTest, AnswersOfThePageCommand) {
  Updates& u = Make();
  feed_.SetManifestStatus(204);
  EXPECT_EQ(u.CheckUpdatesAnswer(), "Quenlor 0.2.48 is up to date.");
  EXPECT_EQ(u.Status(), std::nullopt);
  Offer("0.2.49");
  EXPECT_EQ(u.CheckUpdatesAnswer(), "Quenlor 0.2.49 is ready \xE2\x80\x94 restart to update.");
  EXPECT_EQ(u.CheckUpdatesAnswer(), "Quenlor 0.2.49 is ready \xE2\x80\x94 restart to update.");
  // The command writes no log line of its own.
  EXPECT_TRUE(Log().empty());
}

// A check that comes while another downloads waits for it, then finds the
// same package and answers without a second download.
TEST_F(CheckTest, ASecondCheckWaitsForTheDownload) {
  Updates& u = Make();
  const std::string pkg = Offer("0.2.49");
  feed_.Hold(pkg);
  std::optional<base::Result<std::optional<UpdateStatus>>> first;
  std::thread a([&] { first = u.CheckForUpdate(true); });
  ASSERT_TRUE(testsupport::WaitUntil([&] { return feed_.Held(pkg) == 1; }, std::chrono::seconds(30)));
  std::string second;
  std::thread b([&] { second = u.CheckUpdatesAnswer(); });
  // Had the second check not waited, it would have found nothing ready
  // and fetched the package a second time.
  feed_.Release(pkg);
  a.join();
  b.join();
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((**first)->version, "0.2.49");
  EXPECT_EQ(second, "Quenlor 0.2.49 is ready \xE2\x80\x94 restart to update.");
  EXPECT_EQ(feed_.Requests(pkg), 1u);
  EXPECT_EQ(feed_.Requests(UpdateFeed::kManifestPath), 2u);
  EXPECT_EQ(Events().size(), 1u);
  EXPECT_EQ(Downloads().size(), 1u);
}

// The package manager installed a newer version: the downloaded package
// goes, the version installs on quit, and only its first sighting is sent.
TEST_F(CheckTest, ARepositoryInstallsVersionInstallsOnQuit) {
  RepositoryInstall(BundleType::kDeb);
  SetInstalled("0.2.50");
  Offer("0.2.51");
  Updates& u = Make();
  const std::string held = dir_.Write("downloads/held.pkg", "package");
  u.state().ready.Set(ReadyUpdate{Found("0.2.49"), std::make_shared<const PackageFile>(held)});

  const UpdateStatus want{"0.2.50", std::nullopt, true};
  for (bool explicit_check : {false, true, true}) {
    auto r = u.CheckForUpdate(explicit_check);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, want);
  }
  EXPECT_FALSE(u.state().ready.Get());
  EXPECT_FALSE(base::FileExists(held));
  EXPECT_EQ(u.Status(), want);
  EXPECT_EQ(Events(), std::vector<std::string>{ReadyEvent("0.2.50", true)});
  EXPECT_EQ(trays_, 1);

  SetInstalled("0.2.51");
  ASSERT_TRUE(u.CheckForUpdate(false));
  EXPECT_EQ(Events().back(), ReadyEvent("0.2.51", true));
  EXPECT_EQ(trays_, 2);
  // Neither the feed nor the helper was asked.
  EXPECT_EQ(feed_.Requests(UpdateFeed::kManifestPath), 0u);
  EXPECT_TRUE(Lines("sudo.log").empty());
}

TEST_F(CheckTest, TheHelperSaysWhatTheRepositoryHas) {
  RepositoryInstall(BundleType::kRpm);
  SetInstalled(kRunning);  // not newer: the helper is asked
  SetRule(0);
  Offer("0.2.60");
  Updates& u = Make();

  SetLatest("0.2.49");
  auto r = u.CheckForUpdate(true);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, (UpdateStatus{"0.2.49", std::nullopt, false}));
  EXPECT_EQ(u.state().repo_version.Get(), "0.2.49");
  EXPECT_EQ(Events(), std::vector<std::string>{"update://ready {\"version\":\"0.2.49\",\"notes\":null,"
                                               "\"installsOnQuit\":false}"});
  EXPECT_EQ(trays_, 1);
  ASSERT_TRUE(u.CheckForUpdate(true));  // unchanged: nothing sent
  EXPECT_EQ(Events().size(), 1u);
  EXPECT_EQ(trays_, 1);

  // The running version itself, or an answer that is no version: no update;
  // the tray follows the emptied field once, and nothing is sent.
  SetLatest(kRunning);
  EXPECT_EQ(u.CheckUpdatesAnswer(), "Quenlor 0.2.48 is up to date.");
  EXPECT_EQ(u.state().repo_version.Get(), std::nullopt);
  EXPECT_EQ(trays_, 2);
  SetLatest("soon");
  EXPECT_EQ(u.CheckUpdatesAnswer(), "Quenlor 0.2.48 is up to date.");
  EXPECT_EQ(trays_, 2);
  SetLatest("0.2.49-rc.1+b7");  // pre-release and build parts count
  EXPECT_EQ(u.CheckUpdatesAnswer(), "Quenlor 0.2.49-rc.1+b7 is ready \xE2\x80\x94 restart to update.");
  EXPECT_EQ(trays_, 3);
  EXPECT_EQ(Events().size(), 2u);

  // The helper's failure is the answer; nothing recorded.
  tools_.SetHelperError("progress\nmirror unreachable\n\n");
  EXPECT_EQ(u.CheckUpdatesAnswer(), "Update check failed: mirror unreachable");
  EXPECT_EQ(u.state().repo_version.Get(), "0.2.49-rc.1+b7");
  EXPECT_EQ(trays_, 3);

  EXPECT_EQ(feed_.Requests(UpdateFeed::kManifestPath), 0u);
  EXPECT_EQ(Lines("helper.log"), std::vector<std::string>(6, "latest"));
  // Whether sudo needs a password was asked once.
  int asked = 0;
  for (const std::string& call : Lines("sudo.log")) asked += call.starts_with("-n -l ");
  EXPECT_EQ(asked, 1);
}

// A background check on a repository install contacts nothing: it answers
// from memory.
TEST_F(CheckTest, BackgroundChecksOfARepositoryInstallAskNobody) {
  RepositoryInstall(BundleType::kDeb);
  SetRule(0);
  SetLatest("0.2.49");
  Offer("0.2.49");
  Updates& u = Make();

  auto none = u.CheckForUpdate(false);
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_EQ(*none, std::nullopt);
  u.state().repo_version.Set("0.2.49");
  auto repo = u.CheckForUpdate(false);
  ASSERT_TRUE(repo);
  EXPECT_EQ(*repo, (UpdateStatus{"0.2.49", std::nullopt, false}));
  u.state().ready.Set(ReadyUpdate{Found("0.2.50", "Notes"), nullptr});
  auto ready = u.CheckForUpdate(false);
  ASSERT_TRUE(ready);
  EXPECT_EQ(*ready, (UpdateStatus{"0.2.50", "Notes", false}));

  EXPECT_TRUE(Lines("sudo.log").empty());
  EXPECT_TRUE(Lines("helper.log").empty());
  EXPECT_EQ(feed_.Requests(UpdateFeed::kManifestPath), 0u);
  EXPECT_TRUE(Events().empty());
  EXPECT_EQ(trays_, 0);
}

// An explicit check whose helper would need a password asks the feed.
TEST_F(CheckTest, AHelperThatNeedsAPasswordFallsBackToTheFeed) {
  RepositoryInstall(BundleType::kDeb);
  SetRule(1);
  SetLatest("0.2.70");
  const std::string pkg = Offer("0.2.49");
  Updates& u = Make();

  EXPECT_EQ(u.CheckUpdatesAnswer(), "Quenlor 0.2.49 is ready \xE2\x80\x94 restart to update.");
  EXPECT_EQ(feed_.Requests(pkg), 1u);
  EXPECT_EQ(u.state().repo_version.Get(), std::nullopt);
  EXPECT_EQ(Events(), std::vector<std::string>{ReadyEvent("0.2.49")});
  EXPECT_TRUE(Lines("helper.log").empty());
  EXPECT_EQ(Lines("sudo.log"), std::vector<std::string>{"-n -l " + paths_.helper});
}


// A package body that comes as the feed streams it: pieces of `piece`
// bytes, `pace` apart, at most `count` of them, with the length announced
// or not; `sent` counts the bytes given to the server, and `before_piece`
// (optional) runs before each.
StandIn::Reply Streamed(std::optional<uint64_t> length, size_t piece, int count, std::chrono::milliseconds pace,
                        std::shared_ptr<std::atomic<uint64_t>> sent, std::function<void()> before_piece = nullptr) {
  auto left = std::make_shared<int>(count);
  return StandIn::Reply::Stream(
      length,
      [=]() -> std::optional<std::string> {
        if ((*left)-- <= 0) return std::nullopt;
        if (before_piece) before_piece();
        *sent += piece;
        return std::string(piece, 'x');
      },
      pace);
}

// The largest file in the folder now, into most.
void NoteLargest(const std::string& dir, std::atomic<uint64_t>& most) {
  for (const auto& name : base::ListNames(dir).value_or(std::vector<std::string>{})) {
    struct stat st {};
    if (::stat(base::JoinPath(dir, name).c_str(), &st) != 0) continue;
    const auto size = static_cast<uint64_t>(st.st_size);
    if (size > most) most = size;
  }
}

// The check's answer, or none when it has not come within the limit.
std::optional<std::string> AnswerWithin(std::future<std::string>& answer, std::chrono::seconds limit) {
  if (answer.wait_for(limit) != std::future_status::ready) return std::nullopt;
  return answer.get();
}

// A package larger than the bound, announced or not, and a download folder
// without the room, are refused: no more than the bound reaches the disk
// (nothing of an announced one) and no file stays behind.
TEST_F(CheckTest, OversizedPackagesAreRefused) {
  struct Case {
    const char* name;
    std::optional<uint64_t> announced;
    uint64_t max_bytes, keep_free;
    std::string want;
    uint64_t written;  // at most, while the feed streams
  };
  const uint64_t kDefaultMax = DownloadLimits{}.max_bytes;
  const Case cases[] = {
      {"announced as 1 TiB", uint64_t{1} << 40, kDefaultMax, 0,
       "Update check failed: the update package is larger than " + std::to_string(kDefaultMax) + " bytes", 0},
      {"no length, past the limit", std::nullopt, uint64_t{1} << 20, 0,
       "Update check failed: the update package is larger than 1048576 bytes", uint64_t{1} << 20},
      {"no room in the download folder", uint64_t{1} << 10, kDefaultMax, uint64_t{1} << 62,
       "Update check failed: not enough free space for the update package in " + DownloadDir(), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    limits_.max_bytes = c.max_bytes;
    limits_.keep_free = c.keep_free;
    Updates& u = Make();
    const std::string pkg = Offer("0.2.49");
    // 64 MiB at most, as fast as the loopback takes it; before each piece
    // the largest download on disk is noted.
    auto sent = std::make_shared<std::atomic<uint64_t>>(0);
    auto written = std::make_shared<std::atomic<uint64_t>>(0);
    const std::string dir = DownloadDir();
    feed_.ServeReply(pkg, [=] {
      return Streamed(c.announced, 64 << 10, 1024, std::chrono::milliseconds(0), sent,
                      [=] { NoteLargest(dir, *written); });
    });
    auto answer = std::async(std::launch::async, [&] { return u.CheckUpdatesAnswer(); });
    EXPECT_EQ(AnswerWithin(answer, std::chrono::seconds(60)), c.want);
    EXPECT_LE(written->load(), c.written) << "the download went on";
    EXPECT_TRUE(Downloads().empty());
    EXPECT_FALSE(u.Status());
  }
}

// A package that trickles in, a few bytes a second, ends at the rate's
// window, well before the stall limit of a download that gets nothing.
TEST_F(CheckTest, ATricklingDownloadEndsAtTheRateWindow) {
  limits_.min_rate = 1024;
  limits_.rate_window = std::chrono::seconds(1);
  Updates& u = Make();
  const std::string pkg = Offer("0.2.49");
  auto sent = std::make_shared<std::atomic<uint64_t>>(0);
  // Two bytes every half second, for a minute at most.
  feed_.ServeReply(pkg, [=] { return Streamed(1000, 2, 120, std::chrono::milliseconds(500), sent); });
  auto answer = std::async(std::launch::async, [&] { return u.CheckUpdatesAnswer(); });
  EXPECT_EQ(AnswerWithin(answer, std::chrono::seconds(20)),
            "Update check failed: the update download was too slow (less than 1024 bytes a second)");
  stop_.Raise();  // ends a download that went on (the check without the bound)
  EXPECT_TRUE(Downloads().empty());
}

// A later check does not wait behind a download that is stuck: the stuck
// one gives way long before its rate window ends, and the later check
// downloads the package itself.
TEST_F(CheckTest, ALaterCheckOvertakesAStuckDownload) {
  limits_.rate_window = std::chrono::minutes(10);
  limits_.judge_after = std::chrono::milliseconds(300);
  Updates& u = Make();
  const std::string pkg = Offer("0.2.49");
  const std::string file = dir_.Join("packages/quenlor-0.2.49.tar.gz");
  auto sent = std::make_shared<std::atomic<uint64_t>>(0);
  auto asked = std::make_shared<std::atomic<int>>(0);
  // The first request trickles, two bytes a second; later ones get the package.
  feed_.ServeReply(pkg, [=] {
    if ((*asked)++ == 0) return Streamed(1 << 20, 1, 120, std::chrono::milliseconds(500), sent);
    return StandIn::Reply(200, base::ReadFile(file).value_or(""));
  });
  auto first = std::async(std::launch::async, [&] { return u.CheckForUpdate(false); });
  ASSERT_TRUE(testsupport::WaitUntil([&] { return sent->load() > 0; }, std::chrono::seconds(30)));
  auto later = std::async(std::launch::async, [&] { return u.CheckUpdatesAnswer(); });
  EXPECT_EQ(AnswerWithin(later, std::chrono::seconds(20)), "Quenlor 0.2.49 is ready \xE2\x80\x94 restart to update.");
  stop_.Raise();  // ends the stuck download when it did not give way
  auto stuck = first.get();
  ASSERT_FALSE(stuck);
  EXPECT_EQ(stuck.error().message(),
            "the update download was too slow (less than " + std::to_string(DownloadLimits{}.min_rate) +
                " bytes a second)");
  EXPECT_EQ(feed_.Requests(pkg), 2u);
  EXPECT_EQ(Downloads().size(), 1u);
}

}  // namespace
}  // namespace quenlor::desktop::updates
