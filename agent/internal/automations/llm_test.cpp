// Assistant runs, the queue drain and run notifications, driven through a
// real engine: its store and queue in a temporary folder, a starter that
// records every turn it is asked for, a recording push callback and a clock
// the tests move.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/internal/automations/engine.h"
#include "agent/internal/automations/limiter.h"
#include "agent/internal/automations/queue.h"
#include "agent/internal/automations/store.h"
#include "pkg/base/format.h"
#include "testsupport/log_records.h"
#include "testsupport/tempdir.h"

namespace quenlor::automations {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Waits for cond, checking again every few milliseconds, for at most d.
bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds d = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + d;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Runs fn on a thread of its own: its result within d, or nothing (the
// thread, stuck, is left behind so that the test can report it).
std::optional<automations::Run> within(std::chrono::seconds d, std::function<automations::Run()> fn) {
  auto done = std::make_shared<std::promise<automations::Run>>();
  auto result = done->get_future();
  std::thread([done, fn = std::move(fn)] { done->set_value(fn()); }).detach();
  if (result.wait_for(d) != std::future_status::ready) return std::nullopt;
  return result.get();
}

// Starter answers.
TurnResult startedAs(std::string session, std::string reason = "", std::string worktree = "", std::string branch = "") {
  TurnResult r;
  r.Started = true;
  r.Session = std::move(session);
  r.Reason = std::move(reason);
  r.WorktreePath = std::move(worktree);
  r.Branch = std::move(branch);
  return r;
}
TurnResult busy() {
  TurnResult r;
  r.Busy = true;
  return r;
}
TurnResult refused(std::string reason) {
  TurnResult r;
  r.Reason = std::move(reason);
  return r;
}
HandleOpts testFire() {
  HandleOpts o;
  o.test = true;
  return o;
}
std::vector<automations::Run> history(Engine& e, const std::string& id) {
  RunQuery q;
  q.AutomationID = id;
  q.Limit = 500;
  return e.store().Runs(q);
}

// Answers each turn request with the next scripted answer (Started once the
// script is used up) and keeps every request; a hook may act on a request
// before the answer goes back.
class FakeStarter : public TriggeredTurnStarter {
 public:
  TurnResult StartTriggeredTurn(TurnSpec spec) override {
    TurnResult answer;
    std::function<void(TurnSpec&)> hook;
    {
      std::lock_guard g(mu_);
      if (!script_.empty()) {
        answer = script_.front();
        script_.pop_front();
      } else {
        answer.Started = true;
        answer.Session = "sess-" + std::to_string(specs_.size() + 1);
      }
      hook = hook_;
    }
    if (hook) hook(spec);
    {
      std::lock_guard g(mu_);
      specs_.push_back(spec);
    }
    cv_.notify_all();
    return answer;
  }

  void answer(TurnResult r) {
    std::lock_guard g(mu_);
    script_.push_back(std::move(r));
  }
  void onRequest(std::function<void(TurnSpec&)> hook) {
    std::lock_guard g(mu_);
    hook_ = std::move(hook);
  }
  size_t count() {
    std::lock_guard g(mu_);
    return specs_.size();
  }
  TurnSpec spec(size_t i) {
    std::lock_guard g(mu_);
    return specs_.at(i);
  }
  bool waitCount(size_t n, std::chrono::seconds d = 10s) {
    std::unique_lock g(mu_);
    return cv_.wait_for(g, d, [&] { return specs_.size() >= n; });
  }
  // Ends the i-th requested turn, on the calling thread, as a starter's
  // watcher would.
  void finish(size_t i, const std::string& resume = "") {
    std::function<void(const std::string&)> done;
    {
      std::lock_guard g(mu_);
      done = specs_.at(i).OnFinish;
    }
    ASSERT_TRUE(done) << "turn " << i << " has no OnFinish";
    done(resume);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<TurnResult> script_;
  std::vector<TurnSpec> specs_;
  std::function<void(TurnSpec&)> hook_;
};

class AssistantRuns : public ::testing::Test {
 protected:
  void SetUp() override { open(); }
  void TearDown() override {
    if (eng) eng->Close();
  }

  void open(bool withStarter = true) {
    Deps d;
    d.Dir = dir.path();
    d.Clk.now = [this] { return FromUnixMs(nowMs.load()); };
    d.Notify = [this](const Alert& a) -> base::Status {
      std::lock_guard g(alertMu);
      alerts.push_back(a);
      if (a.Title.starts_with("fail")) return base::Fail("the phone is offline");
      return base::Ok();
    };
    if (withStarter) d.Starter = starter;
    d.Track = [](std::string_view, telemetry::Props) {};
    if (busyRetry) d.BusyRetry = *busyRetry;
    auto e = Engine::New(std::move(d));
    ASSERT_TRUE(e) << e.error().message();
    eng = *e;
    eng->Start(stop);
  }

  // An automation relayed by the service (no local source task), with one
  // AI action in a project.
  Automation automation(const std::string& id) {
    Automation a;
    a.ID = id;
    a.Name = "Deploy watch";
    a.Enabled = true;
    a.Project = dir.path();
    a.Src.Type = "webhook";
    Action act;
    act.Type = "run_llm";
    act.Runtime = "claude";
    act.Prompt = "Look at the deploy.";
    a.Actions.push_back(act);
    a.Lim.CooldownSec = -1;
    a.Lim.MaxRunsPerHour = 1000;
    return a;
  }

  void put(const Automation& a) {
    auto st = eng->store().Update([&](File& f) {
      for (auto& x : f.Automations) {
        if (x.ID == a.ID) {
          x = a;
          return base::Ok();
        }
      }
      f.Automations.push_back(a);
      return base::Ok();
    });
    ASSERT_TRUE(st) << st.error().message();
  }
  void change(const std::string& id, const std::function<void(Automation&)>& fn) {
    auto a = eng->store().Get(id);
    ASSERT_TRUE(a);
    fn(*a);
    put(*a);
  }

  Event event(const std::string& summary) {
    Event ev;
    ev.ID = "e_" + std::to_string(++seq);
    ev.Source = "webhook";
    ev.At = nowMs.load();
    ev.Summary = summary;
    ev.Text = "details of " + summary;
    return ev;
  }
  automations::Run fire(const std::string& id, const std::string& summary, const HandleOpts& o = {}) {
    return eng->HandleEvent(id, event(summary), o);
  }
  static const ActionResult& llmResult(const automations::Run& r) {
    static const ActionResult none;
    for (const auto& a : r.Actions)
      if (a.Type == "run_llm") return a;
    return none;
  }

  size_t queuedFiles(const std::string& id) {
    std::error_code ec;
    size_t n = 0;
    for (auto it = fs::directory_iterator(queuePath(dir.path(), id), ec); !ec && it != fs::directory_iterator();
         it.increment(ec))
      ++n;
    return n;
  }
  std::vector<Alert> alertsWithKey(const std::string& prefix) {
    std::lock_guard g(alertMu);
    std::vector<Alert> out;
    for (const auto& a : alerts)
      if (a.DedupeKey.starts_with(prefix)) out.push_back(a);
    return out;
  }
  void advance(std::chrono::milliseconds d) { nowMs += d.count(); }

  testsupport::TempDir dir;
  std::atomic<int64_t> nowMs{1767261600000};  // 2026-01-01 10:00 UTC
  // The wait of a busy chat before its event is tried again; the engine's
  // own when unset.
  std::optional<std::chrono::milliseconds> busyRetry;
  std::shared_ptr<FakeStarter> starter = std::make_shared<FakeStarter>();
  std::mutex alertMu;
  std::vector<Alert> alerts;
  base::Stop stop;
  std::shared_ptr<Engine> eng;
  int seq = 0;
};

TEST_F(AssistantRuns, StartedTurnCarriesTheRequestAndBooksTheChat) {
  Automation a = automation("a_start001");
  a.Actions[0].Model = "opus";
  a.Lim.Helpers = 3;
  put(a);
  starter->answer(startedAs("s-1", "  started in a worktree \n", "/wt/auto", "auto/a_start001"));
  auto run = fire(a.ID, "deploy failed");
  EXPECT_EQ(run.Outcome, "ran");
  const auto& res = llmResult(run);
  EXPECT_TRUE(res.OK);
  EXPECT_EQ(res.ChatSession, "s-1");
  EXPECT_EQ(res.Detail, "started in a worktree");

  ASSERT_EQ(starter->count(), 1u);
  TurnSpec spec = starter->spec(0);
  EXPECT_EQ(spec.AutomationID, a.ID);
  EXPECT_EQ(spec.ChatID, "auto-a_start001");
  EXPECT_EQ(spec.ChatTitle, "Deploy watch");
  EXPECT_EQ(spec.Cwd, dir.path());
  EXPECT_EQ(spec.Provider, "claude");
  EXPECT_EQ(spec.Resume, "");
  EXPECT_EQ(spec.Model, "opus");
  EXPECT_EQ(spec.Perms.Mode, "ask");
  EXPECT_TRUE(spec.Perms.AllowedTools.empty());
  EXPECT_EQ(spec.Helpers, 3);
  EXPECT_TRUE(spec.Message.starts_with("Look at the deploy.\n\n[Automation ⚡ Deploy watch (a_start001) fired: "
                                       "deploy failed. "))
      << spec.Message;

  auto stored = eng->store().Get(a.ID);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->St.LastRunAt, nowMs.load());
  EXPECT_EQ(stored->Chat.ChatID, "auto-a_start001");
  EXPECT_EQ(stored->Chat.Provider, "claude");
  EXPECT_EQ(stored->Chat.CreatedAt, nowMs.load() / 1000);
  EXPECT_EQ(stored->Chat.WorktreePath, "/wt/auto");
  EXPECT_EQ(stored->Chat.Branch, "auto/a_start001");

  starter->finish(0, "resume-1");
  stored = eng->store().Get(a.ID);
  EXPECT_EQ(stored->Chat.Resume, "resume-1");
  fire(a.ID, "deploy failed again");
  ASSERT_EQ(starter->count(), 2u);
  EXPECT_EQ(starter->spec(1).Resume, "resume-1");
}

TEST_F(AssistantRuns, FailureTableTexts) {
  struct Case {
    const char* name;
    std::function<void(Automation&)> setup;  // the automation before it is stored
    std::function<void(const std::string& id)> before;  // just before the event
    HandleOpts opts;
    std::string detail;  // a prefix when it ends in ": "
    std::string outcome;
  };
  auto running = [this](const std::string& id) { ASSERT_EQ(fire(id, "running").Outcome, "ran"); };
  auto unwritable = [this](const std::string& id) {
    // A file where the automation's queue folder should go.
    dir.Write("automations-queue/" + id, "");
  };
  const Case cases[] = {
      {"no project", [](Automation& a) { a.Project.clear(); }, nullptr, {},
       "the automation has no project to run in", "error"},
      {"starter refuses", nullptr,
       [this](const std::string&) { starter->answer(refused("the project folder does not exist")); },
       {}, "the project folder does not exist", "error"},
      {"chat busy", nullptr, [this](const std::string&) { starter->answer(busy()); }, {},
       "queued: the automation's chat is busy", "queued"},
      {"queue not writable", nullptr,
       [&](const std::string& id) {
         running(id);
         unwritable(id);
       },
       {}, "couldn't save the event to the queue: ", "error"},
      {"chat busy, queue not writable", nullptr,
       [&](const std::string& id) {
         unwritable(id);
         starter->answer(busy());
       },
       testFire(), "the automation's chat is busy and the event couldn't be queued (0 waiting)",
       "error"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "a_fail000" + std::to_string(n++);
    Automation a = automation(id);
    if (c.setup) c.setup(a);
    put(a);
    if (c.before) c.before(id);
    auto run = fire(id, "x", c.opts);
    EXPECT_EQ(run.Outcome, c.outcome);
    const auto& res = llmResult(run);
    EXPECT_EQ(res.Type, "run_llm");
    EXPECT_FALSE(res.OK);
    if (c.detail.ends_with(": ")) {
      EXPECT_TRUE(res.Detail.starts_with(c.detail) && res.Detail.size() > c.detail.size()) << res.Detail;
    } else {
      EXPECT_EQ(res.Detail, c.detail);
    }
  }
}

TEST_F(AssistantRuns, NoStarterMeansNoAIRuns) {
  eng->Close();
  eng.reset();
  open(/*withStarter=*/false);
  Automation a = automation("a_nostart1");
  put(a);
  auto run = fire(a.ID, "x");
  EXPECT_EQ(run.Outcome, "error");
  EXPECT_EQ(llmResult(run).Detail, "AI runs are not available on this agent");
}

TEST_F(AssistantRuns, LimitsQueueTheFifthRunOfAnHourAndRunsWithinTheCooldown) {
  struct Case {
    const char* name;
    int64_t cooldownSec;
    int runsBefore;        // runs started (and finished) 10 s apart before the held one
    std::string retryAt;   // local time of the retry in the alert
  };
  // 10:00 UTC; the runs start at 10:00:00, 10:00:10, ...
  const Case cases[] = {
      {"hourly cap", -1, 4, "11:00"},
      {"default cooldown", 0, 1, "10:05"},
  };
  setenv("TZ", "UTC", 1);
  tzset();
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "a_limit00" + std::to_string(n++);
    Automation a = automation(id);
    a.Lim.CooldownSec = c.cooldownSec;
    a.Lim.MaxRunsPerHour = 0;
    put(a);
    const size_t base = starter->count();
    for (int i = 0; i < c.runsBefore; ++i) {
      auto run = fire(id, "run " + std::to_string(i));
      ASSERT_EQ(run.Outcome, "ran") << i;
      starter->finish(base + i);
      advance(10s);
    }
    auto held = fire(id, "held");
    EXPECT_EQ(held.Outcome, "queued");
    EXPECT_EQ(llmResult(held).Detail, "queued (1 waiting)");
    auto next = fire(id, "behind it");
    EXPECT_EQ(next.Outcome, "queued");
    EXPECT_EQ(llmResult(next).Detail, "queued (2 waiting)");
    EXPECT_EQ(starter->count(), base + c.runsBefore);
    EXPECT_EQ(queuedFiles(id), 2u);

    auto cap = alertsWithKey("auto:cap:" + id);
    ASSERT_EQ(cap.size(), 1u) << "one cooling-down alert per backlog";
    EXPECT_EQ(cap[0].Title, "⚡ Deploy watch: cooling down");
    EXPECT_EQ(cap[0].Body,
              "More events arrived than the automation's limits allow. They're queued and will run one at a time, "
              "the next at " + c.retryAt + ".");
    EXPECT_EQ(cap[0].Level, "info");
    EXPECT_EQ(cap[0].AutomationID, id);
  }
}

TEST_F(AssistantRuns, QueueBehindARunningTurnAndTheFullQueue) {
  Automation a = automation("a_queue001");
  put(a);
  ASSERT_EQ(fire(a.ID, "running").Outcome, "ran");
  auto run = fire(a.ID, "waits");
  EXPECT_EQ(run.Outcome, "queued");
  EXPECT_EQ(llmResult(run).Detail, "queued (1 waiting): the automation's run is still going");
  for (size_t i = 1; i < maxQueued; ++i) ASSERT_EQ(fire(a.ID, "fill").Outcome, "queued") << i;
  EXPECT_EQ(queuedFiles(a.ID), maxQueued);

  for (int i = 0; i < 2; ++i) {
    run = fire(a.ID, "one too many");
    EXPECT_EQ(run.Outcome, "capped");
    EXPECT_EQ(llmResult(run).Detail, "queue full (200 waiting): this event was not run");
  }
  EXPECT_EQ(queuedFiles(a.ID), maxQueued) << "the refused event's file is gone again";
  auto full = alertsWithKey("auto:qfull:" + a.ID);
  ASSERT_EQ(full.size(), 1u) << "one queue-full alert per backlog";
  EXPECT_EQ(full[0].Title, "⚡ Deploy watch: queue full");
  EXPECT_EQ(full[0].Body,
            "200 events are already waiting, so new ones are recorded but won't get an AI run until the queue "
            "shrinks.");
  EXPECT_EQ(starter->count(), 1u);
  EXPECT_TRUE(alertsWithKey("auto:cap:").empty()) << "a running turn is not a cooldown";
}

TEST_F(AssistantRuns, DrainRunsABacklogOneTurnAtATime) {
  Automation a = automation("a_drain001");
  put(a);
  ASSERT_EQ(fire(a.ID, "first").Outcome, "ran");
  for (int i = 2; i <= 4; ++i) ASSERT_EQ(fire(a.ID, "event " + std::to_string(i)).Outcome, "queued");

  const char* notes[] = {
      "2 more are queued after it; each gets its own run, so handle only this one.]",
      "1 more are queued after it; each gets its own run, so handle only this one.]",
      "[This event waited in the automation's queue (it arrived at the \"at\" time).]",
  };
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    starter->finish(i);
    ASSERT_EQ(starter->count(), static_cast<size_t>(i + 2)) << "the turn's end starts the next one";
    const std::string msg = starter->spec(i + 1).Message;
    EXPECT_NE(msg.find("fired: event " + std::to_string(i + 2) + "."), std::string::npos) << msg;
    EXPECT_TRUE(msg.ends_with(notes[i])) << msg.substr(msg.size() - 200);
    EXPECT_EQ(queuedFiles(a.ID), static_cast<size_t>(2 - i));
  }
  starter->finish(3);
  EXPECT_EQ(starter->count(), 4u);

  auto runs = history(*eng, a.ID);
  int ran = 0;
  for (const auto& r : runs) ran += r.Outcome == "ran";
  EXPECT_EQ(ran, 4) << "the first run and one per drained event";
}

TEST_F(AssistantRuns, DrainWithHelpersBatchesTwentyAndLeavesTheRest) {
  Automation a = automation("a_batch001");
  a.Lim.Helpers = 2;
  put(a);
  ASSERT_EQ(fire(a.ID, "first").Outcome, "ran");
  std::vector<std::string> ids;
  for (int i = 0; i < 25; ++i) {
    Event ev = event("queued " + std::to_string(i));
    ids.push_back(ev.ID);
    ASSERT_EQ(eng->HandleEvent(a.ID, ev).Outcome, "queued");
  }
  starter->answer(startedAs("batch-session"));
  starter->finish(0);
  ASSERT_EQ(starter->count(), 2u);
  TurnSpec spec = starter->spec(1);
  EXPECT_EQ(spec.Helpers, 2);
  EXPECT_NE(spec.Message.find("fired: queued 0 (and 19 more waiting)."), std::string::npos);
  EXPECT_NE(spec.Message.find("Event 20 of 20:\n"), std::string::npos);
  EXPECT_EQ(spec.Message.find("Event 21 of"), std::string::npos);
  EXPECT_NE(spec.Message.find("up to 2 helpers"), std::string::npos);
  EXPECT_TRUE(spec.Message.ends_with("\n\n[5 more events are still queued; they come in the next run.]"));
  EXPECT_EQ(queuedFiles(a.ID), 5u);

  auto runs = history(*eng, a.ID);
  int batched = 0;
  for (const auto& r : runs) {
    if (r.Actions.size() == 1 && r.Actions[0].Detail == "handled in one run with 19 other queued events") {
      ++batched;
      EXPECT_EQ(r.Outcome, "ran");
      EXPECT_TRUE(r.Actions[0].OK);
      EXPECT_EQ(r.Actions[0].ChatSession, "batch-session");
      ASSERT_TRUE(r.Ev);
      EXPECT_EQ(r.Ev->ID, r.ID);
    }
  }
  EXPECT_EQ(batched, 19);

  starter->finish(1);
  ASSERT_EQ(starter->count(), 3u);
  const std::string rest = starter->spec(2).Message;
  EXPECT_NE(rest.find("fired: queued 20 (and 4 more waiting)."), std::string::npos);
  EXPECT_NE(rest.find("Event 5 of 5:\n"), std::string::npos);
  EXPECT_EQ(rest.find("still queued"), std::string::npos);
  EXPECT_EQ(queuedFiles(a.ID), 0u);
}

TEST_F(AssistantRuns, RefusedHeadGivesUpItsBatchAndTheDrainGoesOn) {
  Automation a = automation("a_batch003");
  a.Lim.Helpers = 1;
  put(a);
  ASSERT_EQ(fire(a.ID, "first").Outcome, "ran");
  for (int i = 0; i < 3; ++i) ASSERT_EQ(fire(a.ID, "queued " + std::to_string(i)).Outcome, "queued");
  starter->answer(refused("the assistant is not installed"));
  starter->finish(0);
  ASSERT_EQ(starter->count(), 3u) << "the refused batch, then the rest at once";
  EXPECT_NE(starter->spec(1).Message.find("fired: queued 0 (and 2 more waiting)."), std::string::npos);
  EXPECT_NE(starter->spec(2).Message.find("fired: queued 1 (and 1 more waiting)."), std::string::npos);
  EXPECT_EQ(queuedFiles(a.ID), 0u);
  int batched = 0;
  for (const auto& r : history(*eng, a.ID))
    batched += r.Actions.size() == 1 && r.Actions[0].Detail == "handled in one run with 1 other queued events";
  EXPECT_EQ(batched, 1) << "only the batch of the turn that started is recorded as handled";
}

TEST_F(AssistantRuns, TestEventsAtTheHeadAreNeverBatched) {
  Automation a = automation("a_batch002");
  a.Lim.Helpers = 2;
  put(a);
  ASSERT_EQ(fire(a.ID, "first").Outcome, "ran");
  starter->answer(busy());
  ASSERT_EQ(fire(a.ID, "a test", testFire()).Outcome, "queued");
  ASSERT_EQ(fire(a.ID, "plain").Outcome, "queued");
  starter->finish(0);
  ASSERT_EQ(starter->count(), 3u);
  EXPECT_EQ(starter->spec(2).Message.find("Event 1 of"), std::string::npos);
  EXPECT_NE(starter->spec(2).Message.find("fired: a test."), std::string::npos);
}

TEST_F(AssistantRuns, BusyChatKeepsTheDrainedEventAndRetriesAfterItsWait) {
  busyRetry = 1500ms;
  eng->Close();
  open();
  Automation a = automation("a_busy0001");
  put(a);
  ASSERT_EQ(fire(a.ID, "first").Outcome, "ran");
  ASSERT_EQ(fire(a.ID, "second").Outcome, "queued");
  starter->answer(busy());
  const auto t0 = std::chrono::steady_clock::now();
  starter->finish(0);
  ASSERT_EQ(starter->count(), 2u) << "the drain asked once";
  EXPECT_EQ(queuedFiles(a.ID), 1u) << "the event stays at the head";
  EXPECT_EQ(eng->limiter().queued(a.ID), 1u);

  ASSERT_TRUE(starter->waitCount(3, 60s)) << "no retry";
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 1500ms);
  EXPECT_NE(starter->spec(2).Message.find("fired: second."), std::string::npos);
  EXPECT_TRUE(eventually([&] { return queuedFiles(a.ID) == 0; }));
}

TEST_F(AssistantRuns, RuntimeChangeRenewsTheChatAndIgnoresTheOldRuntimesResume) {
  Automation a = automation("a_chat0001");
  put(a);
  ASSERT_EQ(fire(a.ID, "one").Outcome, "ran");
  starter->finish(0, "claude-1");
  ASSERT_EQ(fire(a.ID, "two").Outcome, "ran");  // keeps running
  EXPECT_EQ(starter->spec(1).Resume, "claude-1");
  const int64_t firstCreated = eng->store().Get(a.ID)->Chat.CreatedAt;

  advance(1h);
  change(a.ID, [](Automation& x) { x.Actions[0].Runtime = "pi"; });
  // A test fire passes the running turn's hold, as the user asked for it.
  ASSERT_EQ(fire(a.ID, "three", testFire()).Outcome, "ran");
  TurnSpec spec = starter->spec(2);
  EXPECT_EQ(spec.Provider, "pi");
  EXPECT_EQ(spec.Resume, "");
  auto chat = eng->store().Get(a.ID)->Chat;
  EXPECT_EQ(chat.Provider, "pi");
  EXPECT_EQ(chat.Resume, "");
  EXPECT_EQ(chat.ChatID, "auto-a_chat0001");
  EXPECT_EQ(chat.CreatedAt, firstCreated + 3600);

  starter->finish(1, "claude-2");  // the old runtime's turn ends late
  EXPECT_EQ(eng->store().Get(a.ID)->Chat.Resume, "");
  starter->finish(2, "pi-1");
  EXPECT_EQ(eng->store().Get(a.ID)->Chat.Resume, "pi-1");
  EXPECT_EQ(eng->store().Get(a.ID)->Chat.Provider, "pi");
}

TEST_F(AssistantRuns, DisabledOrDeletedAutomationDropsItsQueueAtTheNextDrain) {
  struct Case {
    const char* name;
    bool remove;
  };
  const Case cases[] = {{"disabled", false}, {"deleted", true}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "a_drop000" + std::to_string(n++);
    put(automation(id));
    const size_t turn = starter->count();
    ASSERT_EQ(fire(id, "running").Outcome, "ran");
    for (int i = 0; i < 3; ++i) ASSERT_EQ(fire(id, "waiting").Outcome, "queued");
    ASSERT_EQ(queuedFiles(id), 3u);
    if (c.remove) {
      ASSERT_TRUE(eng->store().Update([&](File& f) {
        std::erase_if(f.Automations, [&](const Automation& x) { return x.ID == id; });
        return base::Ok();
      }));
    } else {
      change(id, [](Automation& x) { x.Enabled = false; });
    }
    starter->finish(turn);
    EXPECT_EQ(starter->count(), turn + 1) << "nothing more ran";
    EXPECT_FALSE(fs::exists(queuePath(dir.path(), id)));
    EXPECT_EQ(eng->limiter().queued(id), 0u);
  }
}

TEST_F(AssistantRuns, StuckRunIsReportedOnceWithEventsBehindIt) {
  struct Case {
    const char* name;
    std::optional<Permissions> perms;
    std::string title;
    std::string body;
  };
  const Case cases[] = {
      {"asks before acting", std::nullopt, "⚡ Deploy watch: waiting for you?",
       "Its run started 16 min ago and is probably waiting for your approval in its chat. 2 events are waiting "
       "behind it; they'll run one at a time once it finishes."},
      {"acts alone", Permissions{"acceptEdits", {}, false}, "⚡ Deploy watch: still running",
       "Its run started 16 min ago and hasn't finished. 2 events are waiting behind it; they'll run one at a time "
       "once it does."},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "a_stuck00" + std::to_string(n++);
    Automation a = automation(id);
    a.Actions[0].Perms = c.perms;
    put(a);
    const int64_t startSec = nowMs.load() / 1000;
    ASSERT_EQ(fire(id, "long run").Outcome, "ran");
    advance(14min);
    ASSERT_EQ(fire(id, "early").Outcome, "queued");  // waits, but the run is young
    EXPECT_TRUE(alertsWithKey("auto:stuck:" + id).empty());
    advance(2min + 30s);
    ASSERT_EQ(fire(id, "late").Outcome, "queued");
    ASSERT_EQ(fire(id, "later").Outcome, "queued");
    auto stuck = alertsWithKey("auto:stuck:" + id);
    ASSERT_EQ(stuck.size(), 1u) << "once per run";
    EXPECT_EQ(stuck[0].DedupeKey, base::Format("auto:stuck:%s:%d", id, startSec));
    EXPECT_EQ(stuck[0].Title, c.title);
    EXPECT_EQ(stuck[0].Body, c.body);
    EXPECT_EQ(stuck[0].Level, "info");
    EXPECT_EQ(stuck[0].EventID, "");
    advance(10min);
    eng->checkStuck(id);  // the stuck timer of the same run
    EXPECT_EQ(alertsWithKey("auto:stuck:" + id).size(), 1u);
  }
}

TEST_F(AssistantRuns, TurnEndInsideTheStarterNeitherDeadlocksNorLeavesTheAutomationBusy) {
  Automation a = automation("a_sync0001");
  put(a);
  starter->onRequest([](TurnSpec& spec) {
    // A faulty starter: the turn ends before the start is answered.
    if (spec.OnFinish) spec.OnFinish("sync-resume");
  });
  auto handled = within(10s, [&] { return fire(a.ID, "quick"); });
  ASSERT_TRUE(handled) << "deadlocked on the automation's lock";
  EXPECT_EQ(handled->Outcome, "ran");
  ASSERT_TRUE(eventually([&] { return eng->store().Get(a.ID)->Chat.Resume == "sync-resume"; }));

  // The turn's end was booked after its start: the next event runs at once.
  starter->onRequest(nullptr);
  auto next = within(10s, [&] { return fire(a.ID, "next"); });
  ASSERT_TRUE(next);
  EXPECT_EQ(next->Outcome, "ran");
  // A second call of a turn's end counts for nothing.
  starter->finish(0, "again");
  EXPECT_EQ(eng->store().Get(a.ID)->Chat.Resume, "sync-resume");
  EXPECT_EQ(fire(a.ID, "behind the running one").Outcome, "queued");
}

Action notifyAction(std::string title, std::string body, std::string level = "", std::string link = "") {
  Action act;
  act.Type = "notify";
  act.Title = std::move(title);
  act.Body = std::move(body);
  act.Level = std::move(level);
  act.Link = std::move(link);
  return act;
}

TEST_F(AssistantRuns, NotificationTitleBodyAndCuts) {
  const std::string longTitle(250, 't');
  // Byte 199 is the second byte of "é", so the cut comes before the "é".
  const std::string splitTitle = std::string(198, 'a') + "é" + std::string(20, 'b');
  const std::string longBody(1200, 'b');
  struct Case {
    const char* name;
    Action act;
    std::string text;  // the event's text
    std::string title;
    std::string body;
  };
  const Case cases[] = {
      {"defaults", notifyAction("", ""), "", "Deploy watch: build broke", ""},
      {"event text is the body", notifyAction("", ""), "log tail", "Deploy watch: build broke", "log tail"},
      {"custom title carries the summary in the body", notifyAction("Build", ""), "", "Build", "build broke"},
      {"rendered title and body", notifyAction("CI: {{ event.summary }}", "{{event.text}}!"), "red",
       "CI: build broke", "red!"},
      {"body template that renders empty", notifyAction("", "{{colour}}"), "log tail", "Deploy watch: build broke",
       ""},
      {"long title", notifyAction(longTitle, ""), "", std::string(199, 't') + "…", "build broke"},
      {"title cut before a split character", notifyAction(splitTitle, ""), "", std::string(198, 'a') + "…",
       "build broke"},
      {"long body", notifyAction("", longBody), "", "Deploy watch: build broke", std::string(999, 'b') + "…"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Automation a = automation("a_note000" + std::to_string(n++));
    a.Actions = {c.act};
    put(a);
    Event ev = event("build broke");
    ev.Text = c.text;
    auto run = eng->HandleEvent(a.ID, ev);
    EXPECT_EQ(run.Outcome, "notified");
    ASSERT_EQ(run.Actions.size(), 1u);
    EXPECT_EQ(run.Actions[0].Type, "notify");
    EXPECT_TRUE(run.Actions[0].OK);
    EXPECT_EQ(run.Actions[0].Detail, "");
    auto sent = alertsWithKey("auto:" + a.ID + ":");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].Title, c.title);
    EXPECT_EQ(sent[0].Body, c.body);
    EXPECT_EQ(sent[0].Level, "info");
    EXPECT_EQ(sent[0].Source, "Deploy watch");
    EXPECT_EQ(sent[0].AutomationID, a.ID);
    EXPECT_EQ(sent[0].EventID, ev.ID);
    EXPECT_EQ(sent[0].DedupeKey, "auto:" + a.ID + ":" + ev.ID);
  }
}

TEST_F(AssistantRuns, NotificationLevelsQuietHoursAndFailures) {
  setenv("TZ", "UTC", 1);
  tzset();
  struct Case {
    const char* name;
    std::vector<Action> acts;
    HandleOpts opts;
    std::vector<std::pair<bool, std::string>> results;  // OK and Detail per action
    std::string outcome;
    size_t sent;
  };
  const Case cases[] = {
      {"info in quiet hours", {notifyAction("", "")}, {}, {{false, "quiet hours"}}, "muted", 0},
      {"high in quiet hours", {notifyAction("", "", "high")}, {}, {{false, "quiet hours"}}, "muted", 0},
      {"critical passes quiet hours", {notifyAction("", "", "critical", "https://ci.example/{{event.id}}")}, {},
       {{true, ""}}, "notified", 1},
      {"a test fire passes quiet hours", {notifyAction("", "", "high")}, testFire(), {{true, ""}},
       "notified", 1},
      {"only the second push goes out", {notifyAction("fail", "", "critical"), notifyAction("", "", "critical")},
       {}, {{false, "the phone is offline"}, {true, ""}}, "notified", 2},
      {"every push fails", {notifyAction("fail", "", "critical")}, {}, {{false, "the phone is offline"}}, "error",
       1},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Automation a = automation("a_quiet00" + std::to_string(n++));
    a.Actions = c.acts;
    a.Lim.Quiet = QuietHours{"09:00", "11:00"};  // the clock stands at 10:00 UTC
    put(a);
    Event ev = event("build broke");
    auto run = eng->HandleEvent(a.ID, ev, c.opts);
    EXPECT_EQ(run.Outcome, c.outcome);
    ASSERT_EQ(run.Actions.size(), c.results.size());
    for (size_t i = 0; i < c.results.size(); ++i) {
      EXPECT_EQ(run.Actions[i].OK, c.results[i].first) << i;
      EXPECT_EQ(run.Actions[i].Detail, c.results[i].second) << i;
    }
    auto sent = alertsWithKey("auto:" + a.ID + ":");
    EXPECT_EQ(sent.size(), c.sent);
    if (std::string(c.name) == "critical passes quiet hours" && !sent.empty()) {
      EXPECT_EQ(sent[0].Level, "critical");
      EXPECT_EQ(sent[0].Link, "https://ci.example/" + ev.ID);
    }
  }
}

TEST_F(AssistantRuns, WithoutPushesNotificationsAreUnavailableAndSystemAlertsDropped) {
  eng->Close();
  eng.reset();
  auto records = std::make_shared<testsupport::LogRecords>();
  Deps d;
  d.Dir = dir.path();
  d.Clk.now = [this] { return FromUnixMs(nowMs.load()); };
  d.Starter = starter;
  d.Track = [](std::string_view, telemetry::Props) {};
  d.Log = base::Logger(records);
  auto e = Engine::New(std::move(d));
  ASSERT_TRUE(e);
  eng = *e;
  eng->Start(stop);

  Automation a = automation("a_nopush01");
  a.Actions.insert(a.Actions.begin(), notifyAction("", ""));
  put(a);
  ASSERT_EQ(fire(a.ID, "running").Outcome, "ran");
  auto run = fire(a.ID, "queued");
  ASSERT_EQ(run.Actions.size(), 2u);
  EXPECT_FALSE(run.Actions[0].OK);
  EXPECT_EQ(run.Actions[0].Detail, "push unavailable");
  EXPECT_EQ(run.Outcome, "queued");
  // The stuck alert has nowhere to go and is skipped without a word.
  advance(20min);
  fire(a.ID, "queued too");
  EXPECT_FALSE(records->Has(base::Level::Warn, "system alert dropped"));
}

TEST_F(AssistantRuns, FailedSystemAlertIsLogged) {
  eng->Close();
  eng.reset();
  auto records = std::make_shared<testsupport::LogRecords>();
  Deps d;
  d.Dir = dir.path();
  d.Clk.now = [this] { return FromUnixMs(nowMs.load()); };
  d.Starter = starter;
  d.Notify = [](const Alert&) -> base::Status { return base::Fail("the phone is offline"); };
  d.Track = [](std::string_view, telemetry::Props) {};
  d.Log = base::Logger(records);
  auto e = Engine::New(std::move(d));
  ASSERT_TRUE(e);
  eng = *e;
  eng->Start(stop);

  Automation a = automation("a_alerts01");
  a.Lim.MaxRunsPerHour = 0;
  a.Lim.CooldownSec = 0;
  put(a);
  ASSERT_EQ(fire(a.ID, "first").Outcome, "ran");
  starter->finish(0);
  EXPECT_EQ(fire(a.ID, "cooling").Outcome, "queued");
  auto logged = records->Attrs("system alert dropped");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0]["err"], "the phone is offline");
  EXPECT_EQ(logged[0]["component"], "automations");
}

}  // namespace
}  // namespace quenlor::automations
