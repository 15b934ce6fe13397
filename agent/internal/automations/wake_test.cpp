#include <gtest/gtest.h>

#include <sys/stat.h>

#include <mutex>

#include "agent/internal/automations/approvals.h"
#include "agent/internal/automations/engine.h"
#include "agent/internal/automations/store.h"
#include "pkg/base/file.h"
#include "testsupport/tempdir.h"

namespace quenlor::automations {
namespace {

using namespace std::chrono_literals;
using testsupport::TempDir;

const Time kMidnight = FromUnixMs(1767225600000);  // 2026-01-01T00:00:00Z
const Time kNine = kMidnight + 9h;

Automation schedule(const std::string& id, Time lastFire, int64_t everySec = 3600) {
  Automation a;
  a.ID = id;
  a.Name = "Every " + id;
  a.Enabled = true;
  a.Src.Type = "schedule";
  a.Src.EverySec = everySec;
  a.St.LastFireAt = lastFire == Time{} ? 0 : UnixMs(lastFire);
  return a;
}

Automation poller(const std::string& id, const std::string& type, int64_t wakeEveryMin) {
  Automation a;
  a.ID = id;
  a.Name = "Poll " + id;
  a.Enabled = true;
  a.Src.Type = type;
  a.Lim.WakeEveryMin = wakeEveryMin;
  return a;
}

// A relayed automation that notifies; its notification takes the time the
// test gives it, so that each run has a known length.
Automation notifier(const std::string& id) {
  Automation a;
  a.ID = id;
  a.Name = "Hook " + id;
  a.Enabled = true;
  a.Src.Type = "webhook";
  Action n;
  n.Type = "notify";
  a.Actions.push_back(n);
  return a;
}

class WakeTest : public ::testing::Test {
 protected:
  std::shared_ptr<Engine> Open(std::vector<Automation> list) {
    const std::string key(32, 'k');
    EXPECT_TRUE(base::WriteFileAtomic(dir_.Join("automations-approval.key"), key));
    File f;
    for (auto& a : list) {
      a.Approval = signature(key, a);
      f.Automations.push_back(a);
    }
    dir_.Write("automations.json", Encode(f));
    Deps deps;
    deps.Dir = dir_.path();
    deps.Clk.now = [this] {
      std::lock_guard lock(mu_);
      return now_;
    };
    deps.Notify = [this](const Alert&) -> base::Status {
      Advance(runTakes_);
      return base::Ok();
    };
    deps.Track = [](std::string_view, telemetry::Props) {};
    auto e = Engine::New(std::move(deps));
    EXPECT_TRUE(e) << e.error().message();
    return e ? *e : nullptr;
  }

  void Advance(std::chrono::milliseconds d) {
    std::lock_guard lock(mu_);
    now_ += d;
  }
  void SetNow(Time t) {
    std::lock_guard lock(mu_);
    now_ = t;
  }

  // One event through the automation whose run lasts d.
  void RunFor(Engine& e, const std::string& id, std::chrono::milliseconds d, bool test = false) {
    runTakes_ = d;
    Event ev;
    ev.Source = "webhook";
    ev.Summary = "hook called";
    HandleOpts o;
    o.test = test;
    EXPECT_EQ(e.HandleEvent(id, ev, o).Outcome, "notified");
  }

  // Active milliseconds and runs of this month, once every count is written.
  static std::pair<int64_t, int64_t> Used(Engine& e, const std::string& id) {
    auto a = e.get(id);
    if (!a || !a->St.Use) return {0, 0};
    return {a->St.Use->ActiveMs, a->St.Use->Runs};
  }

  std::string Record() {
    auto text = base::ReadFile(dir_.Join("automations-next-wake.json"));
    return text ? *text : "<none>";
  }

  TempDir dir_;
  std::mutex mu_;
  Time now_ = kNine - 30min;
  std::chrono::milliseconds runTakes_{0};
};

TEST_F(WakeTest, TheNextWakeGroupsCandidatesWithinAMinuteOfTheEarliest) {
  Automation cron = schedule("a_cron", {});
  cron.Src.Cron = "*/15 * * * *";
  Automation badCron = schedule("a_badcron", {});
  badCron.Src.Cron = "61 * * * *";
  Automation fromAnchor = schedule("a_anchor", {}, 600);
  fromAnchor.St.ScheduleFrom = UnixMs(kNine - 5min);
  Automation muted = schedule("a_muted", kNine - 1h);
  muted.MutedUntil = UnixSec(kNine);
  Automation disabled = schedule("a_off", kNine - 1h);
  disabled.Enabled = false;
  Automation logs = poller("a_log", "log", 5);

  struct Case {
    const char* name;
    std::vector<Automation> list;
    Time now;
    Time want;  // Time{}: no wake
    std::vector<std::string> ids;
  } cases[] = {
      {"two due within a minute share a wake, a third two minutes on is left out",
       {schedule("a_c", kNine - 1h + 2min), schedule("a_b", kNine - 1h + 45s), schedule("a_a", kNine - 1h)},
       kNine - 30min, kNine, {"a_a", "a_b"}},
      {"an earlier candidate takes the group's time; one a minute past it no longer joins",
       {schedule("a_1", kNine - 1h + 50s), schedule("a_2", kNine - 1h), schedule("a_3", kNine - 1h + 90s)},
       kNine - 30min, kNine, {"a_1", "a_2"}},
      {"an overdue interval asks for now", {schedule("a_late", kNine - 2h)}, kNine - 30min, kNine - 30min, {"a_late"}},
      {"no anchor: one interval from now", {schedule("a_new", {}, 0)}, kNine, kNine + 300s, {"a_new"}},
      {"the first-start anchor", {fromAnchor}, kNine - 30min, kNine + 5min, {"a_anchor"}},
      {"a cron expression, and one that does not parse", {badCron, cron}, kNine + 1min, kNine + 15min, {"a_cron"}},
      {"polling sources wake at least 15 minutes on, and only when asked",
       {poller("a_tcp0", "tcp", 0), poller("a_tcp5", "tcp", 5), logs}, kNine, kNine + 15min, {"a_tcp5"}},
      {"a longer wake interval of a poller", {poller("a_http", "http", 20), poller("a_cmd", "command", 40)}, kNine,
       kNine + 20min, {"a_http"}},
      {"muted and disabled automations ask for nothing", {muted, disabled, logs}, kNine - 30min, Time{}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = Open(c.list);
    ASSERT_TRUE(e);
    auto [at, ids] = e->NextWake(c.now);
    EXPECT_EQ(UnixMs(at), UnixMs(c.want));
    EXPECT_EQ(ids, c.ids);
  }
}

TEST_F(WakeTest, TheRecordHoldsThePlanAndIsWrittenOnlyWhenItChanges) {
  auto e = Open({schedule("a_b", kNine - 1h + 30s), schedule("a_a", kNine - 1h)});
  ASSERT_TRUE(e);
  e->NextWake(kNine - 30min);
  EXPECT_EQ(Record(), R"({"at":)" + std::to_string(UnixMs(kNine)) + R"(,"ids":["a_a","a_b"]})");
  struct stat first {};
  ASSERT_EQ(::stat(dir_.Join("automations-next-wake.json").c_str(), &first), 0);
  EXPECT_EQ(first.st_mode & 0777, 0600u);
  e->NextWake(kNine - 20min);
  struct stat second {};
  ASSERT_EQ(::stat(dir_.Join("automations-next-wake.json").c_str(), &second), 0);
  EXPECT_EQ(second.st_ino, first.st_ino) << "an unchanged plan was written again";

  auto none = Open({poller("a_log", "log", 30)});
  ASSERT_TRUE(none);
  auto [at, ids] = none->NextWake(kNine);
  EXPECT_EQ(at, Time{});
  EXPECT_TRUE(ids.empty());
  EXPECT_EQ(Record(), R"({"at":0,"ids":null})");
  EXPECT_EQ(none->EnabledCount(), 1);
}

TEST_F(WakeTest, AWindowChargesItsLengthToWhatRanInItAndTakesBackWhatRanBefore) {
  auto e = Open({notifier("a_one"), notifier("a_two"), notifier("a_idle")});
  ASSERT_TRUE(e);
  const Time started = now_;
  // Before the window: runs count their own length, and are remembered.
  RunFor(*e, "a_one", 20s);
  RunFor(*e, "a_two", 5s, /*test=*/true);  // a test run is never taken back
  e->AutomationWake(started);
  EXPECT_TRUE(e->inWake("a_two"));
  // In the window a run counts, but not its length.
  RunFor(*e, "a_two", 7s);
  e->AutomationWake(started - 1h);  // already open: nothing changes
  SetNow(started + 10min);
  e->EndAutomationWake();
  EXPECT_FALSE(e->inWake("a_one"));
  // Closed: no second window in this run of the agent, and runs count their
  // own length again, never to be taken back.
  e->AutomationWake(now_);
  EXPECT_FALSE(e->inWake("a_one"));
  RunFor(*e, "a_idle", 3s);
  e->EndAutomationWake();
  e->Close();
  EXPECT_EQ(Used(*e, "a_one"), (std::pair<int64_t, int64_t>{5 * 60000, 1}));
  EXPECT_EQ(Used(*e, "a_two"), (std::pair<int64_t, int64_t>{5000 + 5 * 60000, 2}));
  EXPECT_EQ(Used(*e, "a_idle"), (std::pair<int64_t, int64_t>{3000, 1}));
}

TEST_F(WakeTest, AWindowWithoutRunsChargesTheAutomationsOfTheMatchingPlan) {
  struct Case {
    const char* name;
    std::chrono::minutes wokenAfterPlan;
    int64_t wantEach;  // ms charged to each planned automation
  } cases[] = {
      {"woken at the planned time", 0min, 3 * 60000},
      {"woken 9 minutes late", 9min, 3 * 60000},
      {"woken 12 minutes late: not the planned wake", 12min, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Time plan = kNine;
    {
      auto before = Open({schedule("a_x", plan - 1h), schedule("a_y", plan - 1h + 10s), notifier("a_z")});
      ASSERT_TRUE(before);
      ASSERT_EQ(before->NextWake(plan - 2h).first, plan);
    }
    // The agent starts afresh after the wake and reads the plan.
    auto e = Open({schedule("a_x", plan - 1h), schedule("a_y", plan - 1h + 10s), notifier("a_z")});
    ASSERT_TRUE(e);
    const Time started = plan + c.wokenAfterPlan;
    e->AutomationWake(started);
    SetNow(started + 6min);
    e->EndAutomationWake();
    e->Close();
    EXPECT_EQ(Used(*e, "a_x").first, c.wantEach);
    EXPECT_EQ(Used(*e, "a_y").first, c.wantEach);
    EXPECT_EQ(Used(*e, "a_z").first, 0);
  }
}

TEST_F(WakeTest, ClosingWithoutAWindowDoesNothingAndDoesNotStopTheFirstWindow) {
  auto e = Open({notifier("a_one")});
  ASSERT_TRUE(e);
  e->EndAutomationWake();  // a user connected before any wake: nothing to close
  RunFor(*e, "a_one", 4s);
  e->AutomationWake(now_ - 1min);
  RunFor(*e, "a_one", 4s);
  SetNow(now_ + 1min);
  e->EndAutomationWake();
  e->EndAutomationWake();
  e->Close();
  // The window's whole length, from a minute before the first run ended to
  // a minute after the second, replaces the first run's own length.
  EXPECT_EQ(Used(*e, "a_one"), (std::pair<int64_t, int64_t>{2 * 60000 + 4000, 2}));
}

}  // namespace
}  // namespace quenlor::automations
