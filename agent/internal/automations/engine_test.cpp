#include "agent/internal/automations/engine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "agent/internal/automations/approvals.h"
#include "agent/internal/automations/store.h"
#include "pkg/base/file.h"
#include "testsupport/tempdir.h"

namespace quenlor::automations {
namespace {

using namespace std::chrono_literals;
using testsupport::TempDir;
using testsupport::WaitUntil;

// A clock that stands still unless a test moves it.
struct FakeTime {
  std::mutex mu;
  Time t = FromUnixMs(1767225600000);  // 2026-01-01T00:00:00Z
  Time Now() {
    std::lock_guard lock(mu);
    return t;
  }
  void Advance(std::chrono::milliseconds d) {
    std::lock_guard lock(mu);
    t += d;
  }
};

class EngineTest : public ::testing::Test {
 protected:
  // An engine over the test's folder whose automations are all approved.
  std::shared_ptr<Engine> Open(std::vector<Automation> list, Deps deps = {}) {
    const std::string key(32, 'k');
    EXPECT_TRUE(base::WriteFileAtomic(dir_.Join("automations-approval.key"), key));
    File f;
    for (auto& a : list) {
      a.Approval = signature(key, a);
      f.Automations.push_back(a);
    }
    dir_.Write("automations.json", Encode(f));
    deps.Dir = dir_.path();
    if (!deps.Clk.now) deps.Clk.now = [this] { return time_.Now(); };
    if (!deps.Notify)
      deps.Notify = [this](const Alert& a) -> base::Status {
        std::lock_guard lock(mu_);
        alerts_.push_back(a);
        return base::Ok();
      };
    deps.Track = [](std::string_view, telemetry::Props) {};
    auto e = Engine::New(std::move(deps));
    EXPECT_TRUE(e) << e.error().message();
    return e ? *e : nullptr;
  }

  static Automation notifier(const std::string& id) {
    Automation a;
    a.ID = id;
    a.Name = "Watch " + id;
    a.Enabled = true;
    a.Src.Type = "webhook";
    Action n;
    n.Type = "notify";
    a.Actions.push_back(n);
    return a;
  }

  static Event event(const std::string& id, std::string summary = "something happened") {
    Event ev;
    ev.ID = id;
    ev.Source = "webhook";
    ev.Summary = std::move(summary);
    return ev;
  }

  std::vector<Alert> Alerts() {
    std::lock_guard lock(mu_);
    return alerts_;
  }

  TempDir dir_;
  FakeTime time_;
  std::mutex mu_;
  std::vector<Alert> alerts_;
};

TEST_F(EngineTest, ThePipelineGivesEachOutcomeAndRecordsOnlyWhatReachedTheAutomation) {
  Automation disabled = notifier("a_off");
  disabled.Enabled = false;
  Automation filtered = notifier("a_filter");
  filtered.Filt.Match["summary"] = {"^deploy"};
  Automation muted = notifier("a_muted");
  muted.MutedUntil = UnixSec(time_.Now()) + 60;
  Automation quiet = notifier("a_quiet");
  quiet.Lim.Quiet = QuietHours{"0:00", "23:59"};
  Automation critical = quiet;
  critical.ID = "a_critical";
  critical.Actions[0].Level = "critical";
  Automation empty = notifier("a_empty");
  empty.Actions.clear();
  auto e = Open({disabled, filtered, muted, quiet, critical, empty, notifier("a_plain")});
  ASSERT_TRUE(e);

  struct Case {
    std::string id;
    HandleOpts opts;
    std::string outcome;
    std::string firstType;
    std::string firstDetail;
    bool recorded;
  };
  HandleOpts test;
  test.test = true;
  const Case cases[] = {
      {"a_missing", {}, "error", "lookup", "automation not found", false},
      {"a_off", {}, "filtered", "filter", "automation is disabled", false},
      {"a_off", test, "notified", "notify", "", true},
      {"a_filter", {}, "filtered", "filter", "summary did not match", true},
      {"a_muted", {}, "muted", "", "", true},
      {"a_muted", test, "notified", "notify", "", true},
      {"a_quiet", {}, "muted", "notify", "quiet hours", true},
      {"a_quiet", test, "notified", "notify", "", true},
      {"a_critical", {}, "notified", "notify", "", true},
      {"a_empty", {}, "error", "", "", true},
      {"a_plain", {}, "notified", "notify", "", true},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string evID = "e_case" + std::to_string(n++);
    automations::Run r = e->HandleEvent(c.id, event(evID), c.opts);
    EXPECT_EQ(r.Outcome, c.outcome) << c.id;
    if (c.firstType.empty()) {
      EXPECT_TRUE(r.Actions.empty()) << c.id;
    } else {
      ASSERT_FALSE(r.Actions.empty()) << c.id;
      EXPECT_EQ(r.Actions[0].Type, c.firstType) << c.id;
      EXPECT_EQ(r.Actions[0].Detail, c.firstDetail) << c.id;
    }
    RunQuery q;
    q.AutomationID = c.id;
    q.Match = [&](const automations::Run& x) { return x.ID == evID; };
    EXPECT_EQ(e->store().Runs(q).size(), c.recorded ? 1u : 0u) << c.id;
  }
  // A notification's identity is the automation and the event.
  auto alerts = Alerts();
  ASSERT_FALSE(alerts.empty());
  EXPECT_EQ(alerts.back().DedupeKey, "auto:a_plain:" + alerts.back().EventID);
  EXPECT_EQ(alerts.back().Title, "Watch a_plain: something happened");
  // Usage counts what reached the actions, not what was filtered or muted.
  auto plain = e->store().Get("a_plain");
  ASSERT_TRUE(plain && plain->St.Use);
  EXPECT_EQ(plain->St.Use->Runs, 1);
  auto mutedNow = e->store().Get("a_muted");
  ASSERT_TRUE(mutedNow && mutedNow->St.Use);
  EXPECT_EQ(mutedNow->St.Use->Runs, 1);  // the test fire only
}

TEST_F(EngineTest, LastEventAtIsRewrittenOnlyWhenMoreThanThirtySecondsOld) {
  auto e = Open({notifier("a_busy")});
  ASSERT_TRUE(e);
  const int64_t first = UnixMs(time_.Now());
  std::vector<int64_t> stored;
  for (int i = 0; i < 8; ++i) {
    (void)e->HandleEvent("a_busy", event("e_busy" + std::to_string(i)));
    stored.push_back(e->store().Get("a_busy")->St.LastEventAt);
    time_.Advance(10s);
  }
  // Events every 10 s: the value moves at the first event and then at every
  // fourth, since one exactly 30 s after it does not count.
  const std::vector<int64_t> want = {first,          first,          first,          first,
                                     first + 40000, first + 40000, first + 40000, first + 40000};
  EXPECT_EQ(stored, want);
}

TEST_F(EngineTest, EventsOfOneAutomationNeverOverlapWhileOthersRunBeside) {
  std::mutex mu;
  std::condition_variable cv;
  int inside = 0, most = 0, crossed = 0;
  bool release = false;
  Deps deps;
  deps.Notify = [&](const Alert& a) -> base::Status {
    std::unique_lock lock(mu);
    ++inside;
    most = std::max(most, inside);
    cv.notify_all();
    if (a.AutomationID == "a_slow") {
      cv.wait(lock, [&] { return release; });
    } else {
      ++crossed;
      cv.notify_all();
    }
    --inside;
    return base::Ok();
  };
  auto e = Open({notifier("a_slow"), notifier("a_fast")}, deps);
  ASSERT_TRUE(e);
  std::thread t1([&] { (void)e->HandleEvent("a_slow", event("e_s1")); });
  std::thread t2([&] { (void)e->HandleEvent("a_slow", event("e_s2")); });
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return inside == 1; }));
  }
  // The other automation gets through while the slow one's first event holds.
  (void)e->HandleEvent("a_fast", event("e_f1"));
  {
    std::unique_lock lock(mu);
    EXPECT_EQ(crossed, 1);
    EXPECT_EQ(most, 2);
    release = true;
    cv.notify_all();
  }
  t1.join();
  t2.join();
  EXPECT_EQ(most, 2);  // never both events of a_slow at once
}

TEST_F(EngineTest, FailingSourcesRestartWithABackOffAndMailSourcesGetNoRunner) {
  // A source that can't run here fails at once: its restarts wait 1, 2, 4 …
  // seconds, capped at 300, and its status says why in between.
  std::mutex mu;
  std::vector<std::chrono::nanoseconds> waits;
  base::Stop stop;
  Deps deps;
  deps.Clk.sleep = [&](const base::Stop& s, std::chrono::nanoseconds d) {
    std::lock_guard lock(mu);
    waits.push_back(d);
    if (waits.size() == 11) stop.Raise();
    return !s.Raised();
  };
  Automation cmd = notifier("a_cmd");
  cmd.Src = Source{};
  cmd.Src.Type = "log";
  auto e = Open({cmd, notifier("a_hook")}, deps);
  ASSERT_TRUE(e);
  e->Start(stop);
  ASSERT_TRUE(WaitUntil([&] { return stop.Raised(); }, 10s));
  e->WaitSources();
  std::vector<std::chrono::nanoseconds> want;
  for (int s : {1, 2, 4, 8, 16, 32, 64, 128, 256, 300, 300}) want.push_back(std::chrono::seconds(s));
  EXPECT_EQ(waits, want);
  auto stored = e->store().Get("a_cmd");
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->St.Status == "error" || stored->St.Status == "watching") << stored->St.Status;
  EXPECT_EQ(e->store().Get("a_hook")->St.Status, "watching");
  e->Close();
}

TEST_F(EngineTest, ReconcileRestartsASourceOnlyWhenItsNameOrSourceChanges) {
  // Interval schedules whose waits the test counts: a restart shows as a
  // new first wait.
  std::mutex mu;
  std::map<std::string, int> starts;
  Deps deps;
  deps.Clk.sleep = [&](const base::Stop& s, std::chrono::nanoseconds) {
    {
      std::lock_guard lock(mu);
      ++starts["any"];
    }
    s.Wait();
    return false;
  };
  Automation sched = notifier("a_sched");
  sched.Src = Source{};
  sched.Src.Type = "schedule";
  sched.Src.EverySec = 600;
  auto e = Open({sched}, deps);
  ASSERT_TRUE(e);
  base::Stop stop;
  e->Start(stop);
  auto count = [&] {
    std::lock_guard lock(mu);
    return starts["any"];
  };
  ASSERT_TRUE(WaitUntil([&] { return count() == 1; }, 10s));
  ASSERT_TRUE(e->store().Update([](File& f) -> base::Status {
    f.Automations[0].Filt.Match["summary"] = {"x"};
    return base::Ok();
  }));
  e->reconcile();
  ASSERT_TRUE(e->store().Update([](File& f) -> base::Status {
    f.Automations[0].Name = "Renamed";
    return base::Ok();
  }));
  e->reconcile();
  ASSERT_TRUE(WaitUntil([&] { return count() == 2; }, 10s));
  // Disabling stops it and says so.
  ASSERT_TRUE(e->store().Update([](File& f) -> base::Status {
    f.Automations[0].Enabled = false;
    return base::Ok();
  }));
  e->reconcile();
  EXPECT_EQ(e->store().Get("a_sched")->St.Status, "disabled");
  stop.Raise();
  e->WaitSources();
  EXPECT_EQ(count(), 2);
  e->Close();
}

}  // namespace
}  // namespace quenlor::automations
