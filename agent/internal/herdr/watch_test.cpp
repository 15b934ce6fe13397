#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include "agent/internal/herdr/fixture_test.h"

namespace quenlor::herdr {
namespace {

using Change = std::pair<std::string, std::string>;
using namespace std::chrono_literals;

// A Unix socket at path that listens (live) or was closed again (stale).
class Listener {
 public:
  Listener(const std::string& path, bool live) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    fd_ = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path;
    EXPECT_EQ(listen(fd_, 8), 0);
    if (!live) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~Listener() {
    if (fd_ >= 0) close(fd_);
  }

 private:
  int fd_ = -1;
};

// A watcher of the environment's configuration folder whose Run runs on a
// thread of its own, with the changes it announces.
class Watching {
 public:
  explicit Watching(const std::string& dir, Duration backOff = WatcherOptions{}.BackOff) {
    w = std::make_shared<Watcher>(WatcherOptions{.Dir = dir,
                                                 .Log = {},
                                                 .OnChange =
                                                     [this](const std::string& id, const std::string& status) {
                                                       std::lock_guard lock(mu_);
                                                       changes_.emplace_back(id, status);
                                                     },
                                                 .BackOff = backOff});
  }
  ~Watching() { Stop(); }

  void Start() {
    run_ = std::thread([this] { w->Run(stop_); });
  }
  void Stop() {
    stop_.Raise();
    if (run_.joinable()) run_.join();
  }

  std::vector<Change> changes() const {
    std::lock_guard lock(mu_);
    return changes_;
  }
  size_t count(const Change& c) const {
    auto all = changes();
    return std::count(all.begin(), all.end(), c);
  }
  bool saw(const Change& c, std::chrono::milliseconds limit = 10s) const {
    return WaitUntil([&] { return count(c) > 0; }, limit);
  }
  void clear() {
    std::lock_guard lock(mu_);
    changes_.clear();
  }
  bool followed() const {
    std::lock_guard lock(w->state().mu);
    return !w->state().sessions.empty();
  }

  std::shared_ptr<Watcher> w;

 private:
  base::Stop stop_;
  std::thread run_;
  mutable std::mutex mu_;
  std::vector<Change> changes_;
};

TEST(WatchQuickFailures, CountAndEnd) {
  struct step {
    bool panesChanged;
    std::chrono::milliseconds lasted;
    int quick;  // the count after the step
    bool ends;
  };
  constexpr auto kShort = 2s, kLong = 31s;
  struct {
    const char* name;
    std::vector<step> steps;
  } cases[] = {
      {"a quick failure counts one more", {{false, kShort, 1, false}, {false, 30s, 2, false}}},
      {"a failure after a long subscription starts at one",
       {{false, kShort, 1, false}, {false, kShort, 2, false}, {false, kLong, 1, false}}},
      {"more than five quick failures end the task",
       {{false, kShort, 1, false},
        {false, kShort, 2, false},
        {false, kShort, 3, false},
        {false, kShort, 4, false},
        {false, kShort, 5, false},
        {false, kShort, 6, true}}},
      {"a quick return for new panes keeps the count",
       {{false, kShort, 1, false}, {false, kShort, 2, false}, {true, kShort, 2, false}, {true, 0s, 2, false}}},
      {"a long return for new panes clears the count",
       {{false, kShort, 1, false},
        {false, kShort, 2, false},
        {false, kShort, 3, false},
        {false, kShort, 4, false},
        {false, kShort, 5, false},
        {true, kLong, 0, false},
        {false, kShort, 1, false}}},
      {"returns for new panes never end the task",
       {{true, kShort, 0, false},
        {true, kShort, 0, false},
        {true, kShort, 0, false},
        {true, kShort, 0, false},
        {true, kShort, 0, false},
        {true, kShort, 0, false},
        {true, kShort, 0, false}}},
  };
  for (const auto& c : cases) {
    int quick = 0;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const step& st = c.steps[i];
      auto end = subscriptionEnded(quick, st.panesChanged, st.lasted);
      EXPECT_EQ(end.quick, st.quick) << c.name << ", step " << i;
      EXPECT_EQ(end.ends, st.ends) << c.name << ", step " << i;
      quick = end.quick;
    }
  }
}

TEST(WatchSockets, RunningSessionsOfTheFolder) {
  HerdrEnv env(false);
  Listener def(env.socket(), true);
  Listener work(env.socket("work"), true);
  Listener stale(env.socket("stale"), false);
  std::filesystem::create_directories(base::JoinPath(env.dir(), "sessions/old"));
  ASSERT_TRUE(base::WriteFileAtomic(base::JoinPath(env.dir(), "sessions/file"), "x").has_value());

  Watcher w(WatcherOptions{.Dir = env.dir(), .Log = {}, .OnChange = {}});
  EXPECT_EQ(w.sockets(), (std::map<std::string, std::string>{{"", env.socket()}, {"work", env.socket("work")}}));
  EXPECT_EQ(w.DefaultSocket(), env.socket());
  EXPECT_TRUE(w.Running());
  EXPECT_FALSE(w.CoreRunning());

  Watcher none(WatcherOptions{.Dir = "", .Log = {}, .OnChange = {}});
  EXPECT_TRUE(none.sockets().empty());
  EXPECT_EQ(none.DefaultSocket(), "");
  EXPECT_FALSE(none.Running());
  // Nothing to watch: Run returns at once.
  none.Run(base::Stop());
}

TEST(WatchSockets, OnlyANamedSession) {
  HerdrEnv env(false);
  Listener work(env.socket("work"), true);
  Watcher w(WatcherOptions{.Dir = env.dir(), .Log = {}, .OnChange = {}});
  EXPECT_EQ(w.DefaultSocket(), "");
  EXPECT_TRUE(w.Running());
}

// A stand-in session with one workspace and tab, followed by a watcher.
class WatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    herdr_ = testsupport::HerdrStandin::Start({.socket = env_.socket(), .tmux = nullptr});
    ASSERT_TRUE(herdr_);
    ws_ = herdr_->AddWorkspace("api", "/tmp");
    tab_ = herdr_->AddTab(ws_, "main");
  }

  std::string id(const std::string& pane) const { return PaneSessionID("", pane); }

  HerdrEnv env_;
  std::unique_ptr<testsupport::HerdrStandin> herdr_;
  std::string ws_, tab_;
};

TEST_F(WatchTest, StatusChangesReachTheTable) {
  std::string p1 = herdr_->AddPane(tab_, "/tmp", "sleep 600", "claude");
  herdr_->SetStatus(p1, "idle");
  Watching watch(env_.dir());
  watch.Start();
  ASSERT_TRUE(watch.saw({id(p1), "idle"}));
  ASSERT_TRUE(herdr_->WaitSubscriptions(1));
  EXPECT_EQ(herdr_->SubscribedPanes(), std::vector<std::string>{p1});

  herdr_->SetStatus(p1, "working");
  EXPECT_TRUE(watch.saw({id(p1), "working"}));
  herdr_->SetStatus(p1, "blocked");
  EXPECT_TRUE(watch.saw({id(p1), "needs_you"}));
  auto a = watch.w->Get(id(p1));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Status, "needs_you");
  EXPECT_EQ(a->Workspace, "api");
  EXPECT_EQ(a->Socket, env_.socket());

  // Stopping clears the rows with one empty change.
  watch.clear();
  watch.Stop();
  EXPECT_EQ(watch.changes(), (std::vector<Change>{{"", ""}}));
  EXPECT_TRUE(watch.w->Agents().empty());
  EXPECT_FALSE(watch.followed());
}

TEST_F(WatchTest, BurstOfEventsIsOneRefresh) {
  std::string p1 = herdr_->AddPane(tab_, "/tmp", "sleep 600", "claude");
  Watching watch(env_.dir());
  watch.Start();
  ASSERT_TRUE(watch.saw({id(p1), "idle"}));
  ASSERT_TRUE(herdr_->WaitSubscriptions(1));
  // The answer's refresh has run once the row is there and subscribed.
  ASSERT_TRUE(WaitUntil([&] { return herdr_->Snapshots() >= 2; }));
  int before = herdr_->Snapshots();
  watch.clear();
  // A burst that renames the pane: its one refresh shows the new label.
  herdr_->SetPaneLabel(p1, "renamed");
  for (int i = 0; i < 4; ++i) herdr_->Emit("pane.updated", {{"pane_id", p1}});
  ASSERT_TRUE(watch.saw({"", ""}));
  auto a = watch.w->Get(id(p1));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->PaneLabel, "renamed");
  herdr_->SetStatus(p1, "working");
  ASSERT_TRUE(watch.saw({id(p1), "working"}));
  EXPECT_EQ(herdr_->Snapshots(), before + 2);
}

TEST_F(WatchTest, NewPanesResubscribeWithoutBackingOff) {
  std::string p1 = herdr_->AddPane(tab_, "/tmp", "sleep 600", "claude");
  Watching watch(env_.dir());
  watch.Start();
  ASSERT_TRUE(watch.saw({id(p1), "idle"}));
  ASSERT_TRUE(herdr_->WaitSubscriptions(1));

  // More pane changes in a row than quick failures are allowed: each one is
  // covered by the next subscription and the session stays followed.
  std::vector<std::string> panes = {p1};
  for (int i = 0; i < 7; ++i) {
    panes.push_back(herdr_->AddPane(tab_, "/tmp", "sleep 600", "codex"));
    ASSERT_TRUE(WaitUntil([&] { return herdr_->SubscribedPanes().size() == panes.size(); }, 5s)) << i;
  }
  auto subscribed = herdr_->SubscribedPanes();
  std::sort(panes.begin(), panes.end());
  EXPECT_EQ(subscribed, panes);
  herdr_->SetStatus(panes.back(), "done");
  EXPECT_TRUE(watch.saw({id(panes.back()), "done"}));
  EXPECT_TRUE(watch.followed());
}

TEST_F(WatchTest, RefusedSubscriptionBacksOff) {
  std::string p1 = herdr_->AddPane(tab_, "/tmp", "sleep 600", "claude");
  herdr_->FailSubscribe("bad_request", "no events here");
  Watching watch(env_.dir());
  watch.Start();
  ASSERT_TRUE(watch.saw({id(p1), "idle"}));
  ASSERT_TRUE(herdr_->WaitRequest("events.subscribe"));
  auto refused = std::chrono::steady_clock::now();
  int snaps = herdr_->Snapshots();
  // The next snapshot comes after the back-off of one second; the row stays.
  ASSERT_TRUE(WaitUntil([&] { return herdr_->Snapshots() > snaps; }));
  EXPECT_GE(std::chrono::steady_clock::now() - refused, 900ms);
  EXPECT_TRUE(watch.w->Get(id(p1)));
  EXPECT_EQ(watch.count({"", ""}), 0u);
}

TEST_F(WatchTest, SixQuickFailuresEndTheFollowing) {
  std::string p1 = herdr_->AddPane(tab_, "/tmp", "sleep 600", "claude");
  herdr_->FailSubscribe("bad_request", "no events here");
  Watching watch(env_.dir(), 100ms);
  watch.Start();
  ASSERT_TRUE(watch.saw({id(p1), "idle"}));
  ASSERT_TRUE(herdr_->WaitRequest("events.subscribe"));
  auto first = std::chrono::steady_clock::now();
  // Back-offs of 1 to 5 steps, then the sixth refusal ends the task and its
  // rows go with one empty change (the next scan may follow it again).
  ASSERT_TRUE(watch.saw({"", ""}, 25s));
  EXPECT_GE(std::chrono::steady_clock::now() - first, 1400ms);
  EXPECT_GE(herdr_->Requests("events.subscribe").size(), 6u);
}

TEST_F(WatchTest, LostEventsStartOver) {
  std::string p1 = herdr_->AddPane(tab_, "/tmp", "sleep 600", "claude");
  Watching watch(env_.dir());
  watch.Start();
  ASSERT_TRUE(watch.saw({id(p1), "idle"}));
  ASSERT_TRUE(herdr_->WaitSubscriptions(1));
  ASSERT_TRUE(WaitUntil([&] { return herdr_->Snapshots() >= 2; }));
  size_t subs = herdr_->Requests("events.subscribe").size();
  int snaps = herdr_->Snapshots();
  herdr_->Emit("events_lost");
  // A fresh snapshot, then a new subscription.
  ASSERT_TRUE(WaitUntil([&] { return herdr_->Requests("events.subscribe").size() > subs; }));
  EXPECT_GT(herdr_->Snapshots(), snaps);
  herdr_->SetStatus(p1, "working");
  EXPECT_TRUE(watch.saw({id(p1), "working"}));
}

TEST_F(WatchTest, SessionThatGoesAwayLeavesNoRowsAndKeepsItsReadMarks) {
  std::string p1 = herdr_->AddPane(tab_, "/tmp", "sleep 600", "claude");
  herdr_->SetStatus(p1, "done");
  Watching watch(env_.dir());
  watch.Start();
  ASSERT_TRUE(watch.saw({id(p1), "done"}));
  watch.w->MarkRead(id(p1));
  {
    std::lock_guard lock(watch.w->state().mu);
    ASSERT_EQ(watch.w->state().read.count(id(p1)), 1u);
  }
  watch.clear();
  herdr_.reset();  // the server goes, its socket with it
  ASSERT_TRUE(WaitUntil([&] { return !watch.followed(); }));
  EXPECT_TRUE(watch.w->Agents().empty());
  EXPECT_EQ(watch.changes(), (std::vector<Change>{{"", ""}}));

  // herdr starts again with the same pane, still finished: the session is
  // followed again and the finish the user has seen stays read.
  watch.clear();
  SetUp();
  std::string again = herdr_->AddPane(tab_, "/tmp", "sleep 600", "claude");
  ASSERT_EQ(again, p1);
  herdr_->SetStatus(again, "done");
  ASSERT_TRUE(watch.saw({id(p1), "idle"}, 30s)) << "the session was not followed again";
  EXPECT_EQ(watch.count({id(p1), "done"}), 0u);
  auto a = watch.w->Get(id(p1));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Status, "idle");
}

TEST_F(WatchTest, FailingSnapshotEndsTheFollowing) {
  herdr_->AddPane(tab_, "/tmp", "sleep 600", "claude");
  herdr_->Fail("session.snapshot", "internal", "broken", -1);
  Watching watch(env_.dir());
  watch.Start();
  ASSERT_TRUE(herdr_->WaitRequest("session.snapshot"));
  ASSERT_TRUE(WaitUntil([&] { return !watch.followed(); }));
  // herdr's refusal is final: asked once, and no subscription.
  EXPECT_EQ(herdr_->Requests("session.snapshot").size(), 1u);
  EXPECT_TRUE(herdr_->Requests("events.subscribe").empty());
  EXPECT_TRUE(watch.changes().empty());
}

TEST_F(WatchTest, EverySessionIsFollowedAndClearedAtTheEnd) {
  auto work = testsupport::HerdrStandin::Start({.socket = env_.socket("work"), .tmux = nullptr});
  ASSERT_TRUE(work);
  std::string p1 = herdr_->AddPane(tab_, "/tmp", "sleep 600", "claude");
  std::string wws = work->AddWorkspace("w", "/tmp");
  std::string p2 = work->AddPane(work->AddTab(wws, "t"), "/tmp", "sleep 600", "codex");
  work->SetStatus(p2, "working");

  Watching watch(env_.dir());
  watch.Start();
  ASSERT_TRUE(watch.saw({id(p1), "idle"}));
  ASSERT_TRUE(watch.saw({PaneSessionID("work", p2), "working"}));
  auto a = watch.w->Get(PaneSessionID("work", p2));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Session, "work");
  EXPECT_EQ(watch.w->Agents().size(), 2u);

  watch.clear();
  watch.Stop();
  EXPECT_EQ(watch.changes(), (std::vector<Change>{{"", ""}, {"", ""}}));
  EXPECT_TRUE(watch.w->Agents().empty());
}

TEST_F(WatchTest, HiddenWorkspaceIsNotListedNorSubscribed) {
  std::string p1 = herdr_->AddPane(tab_, "/tmp", "sleep 600", "claude");
  std::string hidden = herdr_->AddWorkspace("mirror", "/tmp");
  std::string p2 = herdr_->AddPane(herdr_->AddTab(hidden, "t"), "/tmp", "sleep 600", "claude");
  const std::string sock = env_.socket();  // outlives the watcher, whose hide reads it
  Watching watch(env_.dir());
  watch.w->Hide([&](const std::string& socket, const std::string& ws) { return socket == sock && ws == hidden; });
  watch.Start();
  ASSERT_TRUE(watch.saw({id(p1), "idle"}));
  ASSERT_TRUE(herdr_->WaitSubscriptions(1));
  EXPECT_EQ(herdr_->SubscribedPanes(), std::vector<std::string>{p1});
  EXPECT_FALSE(watch.w->Get(id(p2)));
}

TEST_F(WatchTest, PlainPanesShowTheirProgram) {
  std::string plain = herdr_->AddPane(tab_, "/tmp", "sh");
  std::string agent = herdr_->AddPane(tab_, "/tmp", "sleep 600", "claude");
  Watching watch(env_.dir());
  watch.Start();
  ASSERT_TRUE(watch.saw({id(plain), "idle"}));
  ASSERT_TRUE(watch.saw({id(agent), "idle"}));
  EXPECT_EQ(watch.w->Get(id(plain))->Program, "");
  // Only plain panes are asked.
  for (const auto& r : herdr_->Requests("pane.process_info")) EXPECT_EQ(r["params"]["pane_id"], plain);

  // A program started in the pane shows within the programs' period.
  herdr_->tmux().SendText(herdr_->TmuxPane(plain), "sleep 321\n");
  ASSERT_TRUE(WaitUntil([&] {
    auto a = watch.w->Get(id(plain));
    return a && a->Program == "sleep 321";
  }));
  // The change is told once the watcher's lock is let go.
  EXPECT_TRUE(WaitUntil([&] { return watch.count({"", ""}) >= 1u; }));
  EXPECT_EQ(watch.w->Get(id(plain))->Title(), "sleep 321");
}

TEST_F(WatchTest, StopDuringProgramsAppliesNothing) {
  std::string agent = herdr_->AddPane(tab_, "/tmp", "sleep 600", "claude");
  herdr_->AddPane(tab_, "/tmp", "sleep 600");
  herdr_->Delay("pane.process_info", 10s);
  std::vector<Change> changes;
  Watcher w(WatcherOptions{.Dir = env_.dir(), .Log = {}, .OnChange = [&](const std::string& id, const std::string& st) {
                             changes.emplace_back(id, st);
                           }});
  session s;
  s.socket = env_.socket();
  base::Stop stop;
  std::optional<base::Result<std::vector<std::string>>> got;
  std::thread t([&] { got = refresh(w.state(), s, stop); });
  ASSERT_TRUE(herdr_->WaitRequest("pane.process_info"));
  stop.Raise();
  t.join();
  ASSERT_TRUE(got);
  ASSERT_FALSE(*got);
  EXPECT_EQ(got->error().message(), "canceled");
  EXPECT_TRUE(s.agents.empty());
  EXPECT_TRUE(changes.empty());
  EXPECT_FALSE(w.Get(id(agent)));
}

TEST_F(WatchTest, HerdrWithoutProcessInfoIsAskedOnce) {
  std::string plain = herdr_->AddPane(tab_, "/tmp", "sh");
  herdr_->AddPane(tab_, "/tmp", "sh");
  herdr_->Fail("pane.process_info", "invalid_request", "unknown variant `pane.process_info`", -1);
  Watching watch(env_.dir());
  watch.Start();
  ASSERT_TRUE(watch.saw({id(plain), "idle"}));
  ASSERT_TRUE(herdr_->WaitSubscriptions(1));
  // A later refresh asks nothing more.
  int snaps = herdr_->Snapshots();
  herdr_->Emit("pane.updated", {{"pane_id", plain}});
  ASSERT_TRUE(WaitUntil([&] { return herdr_->Snapshots() > snaps; }));
  EXPECT_EQ(herdr_->Requests("pane.process_info").size(), 1u);
  std::lock_guard lock(watch.w->state().mu);
  for (const auto& [sock, s] : watch.w->state().sessions) EXPECT_TRUE(s->noProcInfo);
}

TEST_F(WatchTest, AWaitForARowEndsWhenTheWatcherListsIt) {
  std::string p1 = herdr_->AddPane(tab_, "/tmp", "sleep 600", "claude");
  Watching watch(env_.dir());
  watch.Start();
  // The first scan lists the pane; the wait ends then, not at its limit.
  auto a = watch.w->WaitFor(id(p1), 60s);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Workspace, "api");
  // A row that never comes ends the wait at its limit, without a row.
  EXPECT_FALSE(watch.w->WaitFor(id("p-none"), 100ms));
}

}  // namespace
}  // namespace quenlor::herdr
