// The repository change watch and the small services of automatic sync:
// the computer sync over a files root with real git publishes "gitChanged"
// to a local events channel; the computer list comes from the service
// stand-in.
#include <algorithm>
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "agent/internal/autosync/autosync.h"
#include "agent/internal/git/git_test_support.h"
#include "agent/internal/gitsync/service.h"
#include "agent/internal/peer/events.h"
#include "agent/internal/peer/fake_channel_test.h"
#include "pkg/base/file.h"
#include "testsupport/log_records.h"
#include "testsupport/standin.h"

namespace quenlor::gitsync {
namespace {

namespace fs = std::filesystem;
using git::testing::Commit;
using git::testing::Git;
using git::testing::WriteFile;
using peer::testing::FakeChannel;

class GitWatch : public git::testing::GitTest {
 protected:
  void SetUp() override {
    GitTest::SetUp();
    every = gitWatchEvery;
    lasts = gitWatchFor;
    gitWatchEvery = std::chrono::milliseconds(40);
    gitWatchFor = std::chrono::milliseconds(60000);
    Deps deps;
    // Its own: a watch's last pass may outlive the test's service.
    deps.Git = std::make_shared<git::Service>(resolver_, nullptr);
    deps.Publish = events->Publisher();
    m = NewService(deps);
    events->addLocalEvents(screen);
  }
  void TearDown() override {
    m->Close();
    gitWatchEvery = every;
    gitWatchFor = lasts;
  }
  /// The paths of the "gitChanged" events so far.
  std::vector<std::string> Changed() {
    std::vector<std::string> out;
    for (const auto& s : screen->Sent()) {
      auto j = nlohmann::json::parse(s, nullptr, false);
      if (j.is_object() && j.value("kind", "") == "gitChanged") out.push_back(j["data"].value("path", ""));
    }
    return out;
  }
  bool WaitChanged(size_t n) {
    return testsupport::WaitUntil([&] { return Changed().size() >= n; }, std::chrono::seconds(30));
  }

  std::chrono::milliseconds every{}, lasts{};
  std::shared_ptr<peer::Events> events = std::make_shared<peer::Events>();
  std::shared_ptr<FakeChannel> screen = std::make_shared<FakeChannel>("events");
  std::shared_ptr<Service> m;
};

TEST_F(GitWatch, AnEditIsAnnouncedOnceAndEachWrittenFormHasItsWatch) {
  const std::string app = Folder("app", true);
  m->watchGit("app");
  m->watchGit("/app");
  m->watchGit("app");  // extends the running watch
  // Each edit is written whole (a new file renamed over the old), so a pass
  // never sees it half written.
  // Each edit adds a line, so each one changes the status's line counts.
  std::string text;
  auto edit = [&] {
    text += "edited\n";
    WriteFile(app + "/README.md.new", text);
    fs::rename(app + "/README.md.new", app + "/README.md");
  };
  auto both = [&] {
    auto p = Changed();
    return std::count(p.begin(), p.end(), "/app") > 0 && std::count(p.begin(), p.end(), "app") > 0;
  };
  // A watch's first pass is its baseline and announces nothing; edits go on
  // until both watches have seen one after their baseline.
  ASSERT_TRUE(testsupport::WaitUntil([&] {
    if (both()) return true;
    edit();
    return testsupport::WaitUntil(both, std::chrono::seconds(1));
  }, std::chrono::seconds(30)));

  // Once the announcements of those edits are all in, one edit is one
  // announcement per watch.
  auto quiet = [&] {
    for (;;) {
      const size_t n = Changed().size();
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      if (Changed().size() == n) return n;
    }
  };
  const size_t before = quiet();
  edit();
  ASSERT_TRUE(WaitChanged(before + 2));
  auto paths = Changed();
  paths.erase(paths.begin(), paths.begin() + static_cast<std::ptrdiff_t>(before));
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<std::string>{"/app", "app"}));

  // Staging changes the status again; then it stays as it is, and so do the events.
  Git(app, {"add", "README.md"});
  ASSERT_TRUE(WaitChanged(before + 4));
  // (A pass that runs while git writes its index may see a state in between
  // and announce it too; what matters is that the events stop.)
  EXPECT_GE(quiet(), before + 4);
}

TEST_F(GitWatch, AFailingStatusSetsNoBaselineAndAnExpiredWatchStops) {
  gitWatchFor = std::chrono::milliseconds(800);
  const std::string later = root_ + "/later";
  // "later" leads to a file first, then (swapped in one step) to a
  // repository; both lie in the files root, as every folder git serves.
  WriteFile(root_ + "/targets/plain", "a file, not a folder\n");
  const std::string repo = root_ + "/targets/repo";
  fs::create_directories(repo);
  Git(repo, {"init", "-q", "-b", "main"});
  fs::create_symlink(root_ + "/targets/plain", later);
  ASSERT_FALSE(svc_->Status("later"));
  m->watchGit("later");  // every status fails while it leads to a file
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(Changed().empty());
  fs::create_directory_symlink(repo, later + ".new");
  fs::rename(later + ".new", later);
  // The first status that succeeds is the baseline. (A pass whose git runs
  // straddled the swap may see a state in between and announce it once; wait
  // until the announcements stop.)
  // Each look asks for the watch again, so it does not expire meanwhile.
  auto quiet = [&] {
    for (;;) {
      m->watchGit("later");
      const size_t n = Changed().size();
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
      if (Changed().size() == n) return n;
    }
  };
  const size_t base = quiet();
  EXPECT_LE(base, 1u);
  // A slow first status may take the baseline after a quiet spell: edit
  // again until an edit comes after it and is announced.
  ASSERT_TRUE(testsupport::WaitUntil(
      [&, n = 0]() mutable {
        m->watchGit("later");
        WriteFile(repo + "/a" + std::to_string(n++) + ".txt", "a\n");
        return testsupport::WaitUntil([&] { return Changed().size() > base; }, std::chrono::milliseconds(300));
      },
      std::chrono::seconds(30)));

  // No request for longer than the watch lasts: it ends, and changes go unannounced.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const size_t seen = Changed().size();
  WriteFile(repo + "/b.txt", "b\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_EQ(Changed().size(), seen);
  // A new request starts a new watch with a new baseline: an edit made once
  // the baseline is taken is announced. When the baseline is taken is not
  // seen from here, so edit again until one is announced.
  m->watchGit("later");
  ASSERT_TRUE(testsupport::WaitUntil(
      [&, n = 0]() mutable {
        m->watchGit("later");
        WriteFile(repo + "/c" + std::to_string(n++) + ".txt", "c\n");
        return testsupport::WaitUntil([&] { return Changed().size() > seen; }, std::chrono::milliseconds(300));
      },
      std::chrono::seconds(30)));
}

TEST_F(GitWatch, NothingWithoutAGitServiceOrAPath) {
  Deps deps;
  deps.Publish = events->Publisher();
  auto bare = NewService(deps);
  bare->watchGit("app");
  m->watchGit("");
  const std::string app = Folder("app", true);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  WriteFile(app + "/README.md", "edited\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(Changed().empty());
  bare->Close();
}

// ---- computers, refusals and notices ----

class SyncMemory : public ::testing::Test {
 protected:
  std::shared_ptr<Service> ServiceWith(const std::function<void(Deps&)>& fill) {
    Deps deps;
    fill(deps);
    return NewService(deps);
  }
};

TEST_F(SyncMemory, TheComputerListKeepsNamesAndGivesTheOthersOnline) {
  testsupport::StandIn server;
  server.Route("GET", "/v1/agent/computers", [](const testsupport::StandIn::Request& r) {
    if (r.Header("Authorization") != "Bearer tok") return testsupport::StandIn::Reply(401);
    return testsupport::StandIn::Reply::JSON(200, R"({"computers":[
      {"device_id":"me","name":"This one","online":true},
      {"device_id":"desk","name":"Desk","online":true},
      {"device_id":"laptop","name":"Laptop","online":false},
      {"device_id":"","name":"Nameless","online":true},
      {"device_id":"nameless","online":true}]})");
  });
  auto m = ServiceWith([&](Deps& d) {
    d.APIURL = server.URL() + "/";
    d.DeviceToken = "tok";
    d.DeviceID = "me";
  });
  base::Stop stop;
  auto list = m->otherComputers(stop);
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].ID, "desk");
  EXPECT_EQ((*list)[1].ID, "nameless");
  EXPECT_EQ(m->computerMemory().sourceName("me"), "This one");
  EXPECT_EQ(m->computerMemory().sourceName("laptop"), "Laptop");
  EXPECT_EQ(m->computerMemory().sourceName("nameless"), "another of your computers");
  EXPECT_EQ(m->computerMemory().sourceName("remote:origin"), "the online copy (origin)");

  struct Case {
    testsupport::StandIn::Reply reply;
    std::string error;
  };
  const Case cases[] = {
      {testsupport::StandIn::Reply(404), "server too old for computer lists"},
      {testsupport::StandIn::Reply(500), "computer list: HTTP 500"},
      {testsupport::StandIn::Reply::JSON(200, "not json"), "computer list: the answer is not a JSON object"},
  };
  for (const Case& c : cases) {
    server.Script("GET", "/v1/agent/computers", {c.reply});
    auto r = m->otherComputers(stop);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message().rfind(c.error, 0), 0u) << r.error().message();
  }
  auto out = ServiceWith([](Deps&) {});
  EXPECT_EQ(out->otherComputers(stop).error().message(), "not signed in");
  m->Close();
  out->Close();
}

TEST_F(SyncMemory, RefusalsAreRememberedPerProjectForHalfAnHour) {
  auto now = std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
  ComputerMemory memory([now] { return *now; });
  memory.noteRefusal("desk", "/app", base::Error("transfer failed: reset"));
  EXPECT_FALSE(memory.refusedRecently("desk", "/app"));
  memory.noteRefusal("desk", "/app", base::Error(std::string(kRefuseAutoSyncOff)));
  EXPECT_TRUE(memory.refusedRecently("desk", "/app"));
  EXPECT_FALSE(memory.refusedRecently("desk", "/other"));
  EXPECT_FALSE(memory.refusedRecently("laptop", "/app"));
  for (const std::string& text : {std::string("expected init"), refuseNoProject("/x"), refuseNoBranch("b", "/x"),
                                  std::string(kRefuseNothingToPull)}) {
    memory.noteRefusal("d2", text, base::Error("pull: " + text));
    EXPECT_TRUE(memory.refusedRecently("d2", text)) << text;
  }
  *now += std::chrono::seconds(1799);
  EXPECT_TRUE(memory.refusedRecently("desk", "/app"));
  *now += std::chrono::seconds(1);
  EXPECT_FALSE(memory.refusedRecently("desk", "/app"));
  memory.noteRefusal("desk", "/app", base::Error(std::string(kRefusalExpectedInit)));
  EXPECT_TRUE(memory.refusedRecently("desk", "/app"));
}

TEST_F(SyncMemory, TheClashNoticeIsSentOncePerTipAndAgainAfterTheProjectSettled) {
  testsupport::TempDir cfg;
  std::mutex mu;
  std::vector<std::vector<std::string>> pushed;
  auto m = ServiceWith([&](Deps& d) {
    d.DeviceID = "dev 1";
    d.ConfigDir = cfg.path();
    d.Push = [&](std::string_view t, std::string_view b, std::string_view l, std::string_view k) {
      std::lock_guard lk(mu);
      pushed.push_back({std::string(t), std::string(b), std::string(l), std::string(k)});
    };
  });
  m->computerMemory().noteComputerNames({{"desk", "Desk PC", true}});
  auto count = [&] {
    std::lock_guard lk(mu);
    return pushed.size();
  };
  m->pushSyncClash("/apps/my app", "desk", "tip1");
  ASSERT_TRUE(testsupport::WaitUntil([&] { return count() == 1; }, std::chrono::seconds(30)));
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(pushed[0][0], "my app changed on two computers");
    EXPECT_EQ(pushed[0][1], "This computer and Desk PC both saved changes. Tap to bring them together.");
    EXPECT_EQ(pushed[0][2], "quenlor://device/dev%201/sync-clash?project=%2Fapps%2Fmy+app&from=Desk+PC");
    EXPECT_EQ(pushed[0][3], "sync-clash:/apps/my app");
  }
  m->pushSyncClash("/apps/my app", "desk", "tip1");
  m->pushSyncClash("/apps/my app", "desk", "tip2");
  ASSERT_TRUE(testsupport::WaitUntil([&] { return count() == 2; }, std::chrono::seconds(30)));

  // A clash is recorded for the phone; a fast-forward clears it and lets the same tip notify again.
  m->recordSyncStatus("/apps/my app", "/abs/my app", "clash", "desk", 3);
  auto status = base::ReadFile(cfg.Join(std::string(autosync::kStatusFile)));
  ASSERT_TRUE(status);
  auto j = nlohmann::json::parse(*status);
  EXPECT_EQ(j["projects"]["/apps/my app"]["from_name"], "Desk PC");
  EXPECT_EQ(j["projects"]["/apps/my app"]["commits"], 3);
  m->recordSyncStatus("/apps/my app", "/abs/my app", "updated", "desk", 0);
  j = nlohmann::json::parse(base::ReadFile(cfg.Join(std::string(autosync::kStatusFile))).value_or("{}"));
  EXPECT_FALSE(j["projects"].contains("/apps/my app"));
  m->pushSyncClash("/apps/my app", "desk", "tip2");
  ASSERT_TRUE(testsupport::WaitUntil([&] { return count() == 3; }, std::chrono::seconds(30)));

  auto [title, body, link] = syncClashPush("d", "/", "x");
  EXPECT_EQ(title, ". changed on two computers");
  EXPECT_EQ(std::get<0>(syncClashPush("d", "", "x")), ". changed on two computers");
  EXPECT_EQ(std::get<0>(syncClashPush("d", "a\\b\\", "x")), "b changed on two computers");

  EXPECT_FALSE(m->AutoSyncEnabled("/apps/my app"));
  ASSERT_TRUE(autosync::Set(cfg.path(), "/apps/my app", true));
  EXPECT_TRUE(m->AutoSyncEnabled("apps/my app"));
  auto noCfg = ServiceWith([](Deps&) {});
  EXPECT_FALSE(noCfg->AutoSyncEnabled("/apps/my app"));
  m->Close();
  noCfg->Close();
}

TEST_F(SyncMemory, TheTaskGuardLogsAFailureAndGoesOn) {
  auto rec = std::make_shared<testsupport::LogRecords>();
  EXPECT_NO_THROW(recoverLog(base::Logger(rec), "catch up", [] { throw std::runtime_error("boom"); }));
  EXPECT_NO_THROW(recoverLog(base::Logger(rec), "mirror", [] { throw 42; }));
  ASSERT_EQ(rec->With("panic in catch up").size(), 1u);
  EXPECT_EQ(rec->Attrs("panic in catch up").at(0).at("panic"), "boom");
  ASSERT_EQ(rec->With("panic in mirror").size(), 1u);
  EXPECT_EQ(rec->Attrs("panic in mirror").at(0).at("panic"), "unknown failure");
}

}  // namespace
}  // namespace quenlor::gitsync
