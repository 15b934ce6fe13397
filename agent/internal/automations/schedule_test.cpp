#include "agent/internal/automations/schedule.h"

#include <gtest/gtest.h>
#include <time.h>

#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/base/rfc3339.h"
#include "testsupport/scoped_env.h"

namespace quenlor::automations {
namespace {

using std::chrono::seconds;

Time At(const std::string& rfc3339) {
  auto t = base::ParseRFC3339(rfc3339);
  EXPECT_TRUE(t.has_value()) << rfc3339;
  return t.value_or(Time{});
}

std::string Local(Time t) { return base::FormatRFC3339(t, base::TimeZone::kLocal); }

// Fake time: a sleep passes its whole duration at once unless the stop is
// raised. The run records every firing and stops after `want` events.
Source Every(int64_t sec) {
  Source s;
  s.Type = "schedule";
  s.EverySec = sec;
  return s;
}

Source CronAt(std::string expr, int64_t every = 0) {
  Source s = Every(every);
  s.Cron = std::move(expr);
  return s;
}

class Harness {
 public:
  Harness(Time start, size_t want) : now_(start), want_(want) {
    clock_.now = [this] {
      std::lock_guard lock(mu_);
      return now_;
    };
    clock_.sleep = [this](const base::Stop& stop, std::chrono::nanoseconds d) {
      if (stop.Raised()) return false;
      std::lock_guard lock(mu_);
      if (d > std::chrono::nanoseconds::zero()) now_ += std::chrono::duration_cast<Time::duration>(d);
      now_ -= set_back_;
      set_back_ = {};
      sleeps_.push_back(d);
      return true;
    };
  }

  base::Status Run(const Source& s, Time last) {
    return runSchedule(
        stop_, s, last, clock_,
        [this](Time fire) {
          std::lock_guard lock(mu_);
          fires_.push_back(fire);
        },
        [this](Event ev) {
          std::lock_guard lock(mu_);
          // onFire has stored the time before the event comes.
          EXPECT_EQ(fires_.size(), events_.size() + 1);
          events_.push_back(ev);
          emitted_at_.push_back(now_);
          now_ += handling_;
          if (events_.size() >= want_) stop_.Raise();
        });
  }

  /// The wall clock is set back by d during the next sleep.
  void SetBack(seconds d) { set_back_ = d; }
  /// Time that each handling of an event takes.
  void SetHandling(seconds d) { handling_ = d; }

  std::vector<Time> fires_;
  std::vector<Event> events_;
  std::vector<Time> emitted_at_;
  std::vector<std::chrono::nanoseconds> sleeps_;

 private:
  std::mutex mu_;
  Time now_;
  size_t want_;
  seconds handling_{0};
  seconds set_back_{0};
  base::Stop stop_;
  Clock clock_;
};

class Schedule : public ::testing::Test {
 protected:
  void SetUp() override { tzset(); }
  void TearDown() override { tzset(); }
  testsupport::ScopedEnv tz_{"TZ", "Europe/Berlin"};
};

TEST_F(Schedule, NewIntervalFiresOneIntervalAfterTheStart) {
  const Time start = At("2026-01-05T10:00:00+01:00");
  Harness h(start, 2);
  ASSERT_TRUE(h.Run(Every(600), Time{}).has_value());
  ASSERT_EQ(h.events_.size(), 2u);
  EXPECT_EQ(h.fires_, (std::vector<Time>{start + seconds(600), start + seconds(1200)}));
  EXPECT_EQ(h.events_[0].Summary, "Scheduled run (every 10m0s)");
  EXPECT_EQ(h.events_[0].Data, R"({"at":"2026-01-05T10:10:00+01:00"})");
  EXPECT_EQ(h.events_[1].Data, R"({"at":"2026-01-05T10:20:00+01:00"})");
  EXPECT_TRUE(h.events_[0].Text.empty());
  EXPECT_TRUE(h.events_[0].Kind.empty());
}

TEST_F(Schedule, IntervalAnchors) {
  const Time now = At("2026-01-05T10:00:00+01:00");
  const struct {
    std::string label;
    int64_t every;
    Time last;
    std::vector<Time> want;
  } cases[] = {
      // Restarted 400 s into the first 600: the first event comes 200 s later.
      {"restart before the first event", 600, now - seconds(400), {now + seconds(200), now + seconds(800)}},
      // Slept through five intervals: once at once, then every interval from then.
      {"slept through intervals", 600, now - seconds(5 * 600 + 17), {now, now + seconds(600)}},
      {"no interval runs every 300 s", 0, Time{}, {now + seconds(300), now + seconds(600)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Harness h(now, c.want.size());
    ASSERT_TRUE(h.Run(Every(c.every), c.last).has_value());
    EXPECT_EQ(h.fires_, c.want);
    EXPECT_EQ(h.emitted_at_, c.want);
  }
  Harness h(now, 1);
  ASSERT_TRUE(h.Run(Every(-3), Time{}).has_value());
  EXPECT_EQ(h.events_.at(0).Summary, "Scheduled run (every 5m0s)");
}

TEST_F(Schedule, IntervalCountsFromTheEndOfTheHandling) {
  const Time now = At("2026-01-05T10:00:00+01:00");
  Harness h(now, 2);
  h.SetHandling(seconds(45));
  ASSERT_TRUE(h.Run(Every(60), Time{}).has_value());
  EXPECT_EQ(h.fires_, (std::vector<Time>{now + seconds(60), now + seconds(165)}));
}

TEST_F(Schedule, CronCatchUpWithinTenMinutes) {
  const Time yesterday = At("2026-01-04T09:00:00+01:00");
  const struct {
    std::string label;
    std::string start;
    Time last;
    std::vector<std::string> want;
  } cases[] = {
      {"started at 09:07",
       "2026-01-05T09:07:00+01:00",
       yesterday,
       {"2026-01-05T09:00:00+01:00", "2026-01-06T09:00:00+01:00"}},
      {"started at 09:11",
       "2026-01-05T09:11:00+01:00",
       yesterday,
       {"2026-01-06T09:00:00+01:00", "2026-01-07T09:00:00+01:00"}},
      {"already fired today",
       "2026-01-05T09:07:00+01:00",
       At("2026-01-05T09:00:00+01:00"),
       {"2026-01-06T09:00:00+01:00"}},
      {"never fired before", "2026-01-05T09:05:00+01:00", Time{}, {"2026-01-05T09:00:00+01:00"}},
      {"missed by exactly ten minutes", "2026-01-05T09:10:00+01:00", Time{}, {"2026-01-06T09:00:00+01:00"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Harness h(At(c.start), c.want.size());
    ASSERT_TRUE(h.Run(CronAt("0 9 * * *"), c.last).has_value());
    std::vector<std::string> got;
    for (Time t : h.fires_) got.push_back(Local(t));
    EXPECT_EQ(got, c.want);
    ASSERT_FALSE(h.events_.empty());
    EXPECT_EQ(h.events_[0].Summary, "Scheduled run (0 9 * * *)");
    EXPECT_EQ(h.events_[0].Data, R"({"scheduled":")" + c.want[0] + R"("})");
  }
}

TEST_F(Schedule, CronWaitsForEachTimeAndSkipsTimesPassedInHandling) {
  const Time start = At("2026-01-05T10:07:30+01:00");
  Harness h(start, 3);
  // Handling each event takes 70 minutes: the next full hour passes meanwhile and is skipped.
  h.SetHandling(seconds(70 * 60));
  auto result = h.Run(CronAt("0 * * * *", 600), start);
  ASSERT_TRUE(result.has_value());
  std::vector<std::string> got;
  for (Time t : h.fires_) got.push_back(Local(t));
  EXPECT_EQ(got, (std::vector<std::string>{"2026-01-05T11:00:00+01:00", "2026-01-05T13:00:00+01:00",
                                           "2026-01-05T15:00:00+01:00"}));
  EXPECT_EQ(h.emitted_at_[0], At("2026-01-05T11:00:00+01:00")) << "the wait ends at the fire time";
  EXPECT_EQ(h.events_[0].Summary, "Scheduled run (0 * * * *)") << "the cron expression wins over everySec";
}

TEST_F(Schedule, CronClockSetBackDuringTheWaitFiresNoTimeTwice) {
  const Time start = At("2026-01-05T10:07:30+01:00");
  Harness h(start, 2);
  h.SetBack(seconds(30 * 60));
  ASSERT_TRUE(h.Run(CronAt("0 * * * *"), start).has_value());
  std::vector<std::string> got;
  for (Time t : h.fires_) got.push_back(Local(t));
  EXPECT_EQ(got, (std::vector<std::string>{"2026-01-05T11:00:00+01:00", "2026-01-05T12:00:00+01:00"}));
}

TEST_F(Schedule, CronFailures) {
  const struct {
    std::string cron;
    std::string want;
  } cases[] = {
      {"0 0 31 2 *", "cron expression never fires"},
      {"0 0 * *", "cron needs 5 fields (minute hour day month weekday), got 4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cron);
    Harness h(At("2026-01-05T10:00:00+01:00"), 1);
    auto st = h.Run(CronAt(c.cron), Time{});
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), c.want);
    EXPECT_TRUE(h.events_.empty());
  }
}

// With the real clock, raising the stop ends a long wait at once.
TEST_F(Schedule, StopEndsTheWait) {
  for (const Source& s : {Every(3600), CronAt("@yearly")}) {
    SCOPED_TRACE(s.Cron);
    base::Stop stop;
    Clock clock;
    bool fired = false;
    auto run = std::async(std::launch::async, [&] {
      return runSchedule(
          stop, s, clock.Now(), clock, [&](Time) { fired = true; }, [&](Event) { fired = true; });
    });
    EXPECT_EQ(run.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    stop.Raise();
    ASSERT_EQ(run.wait_for(seconds(10)), std::future_status::ready);
    EXPECT_TRUE(run.get().has_value());
    EXPECT_FALSE(fired);
  }
}

TEST(EveryOr, DefaultForZeroOrLess) {
  EXPECT_EQ(everyOr(45, 60), seconds(45));
  EXPECT_EQ(everyOr(0, 60), seconds(60));
  EXPECT_EQ(everyOr(-5, 300), seconds(300));
}

}  // namespace
}  // namespace quenlor::automations
