#include "agent/internal/automations/cron.h"

#include <gtest/gtest.h>
#include <time.h>

#include <string>
#include <vector>

#include "pkg/base/rfc3339.h"
#include "testsupport/scoped_env.h"

namespace quenlor::automations {
namespace {

// Sets the process's time zone for a scope.
class Zone {
 public:
  explicit Zone(const char* tz) : env_("TZ", tz) { tzset(); }
  ~Zone() { tzset(); }

 private:
  testsupport::ScopedEnv env_;
};

Time At(const std::string& rfc3339) {
  auto t = base::ParseRFC3339(rfc3339);
  EXPECT_TRUE(t.has_value()) << rfc3339;
  return t.value_or(Time{});
}

std::string Local(Time t) { return t == Time{} ? "never" : base::FormatRFC3339(t, base::TimeZone::kLocal); }

Cron MustParse(const std::string& expr) {
  auto c = ParseCron(expr);
  EXPECT_TRUE(c.has_value()) << expr << ": " << (c ? "" : c.error().message());
  return c.value_or(Cron{});
}

TEST(CronParse, ErrorTexts) {
  const struct {
    std::string expr;
    std::string want;
  } cases[] = {
      {"", "cron needs 5 fields (minute hour day month weekday), got 0"},
      {"* * * *", "cron needs 5 fields (minute hour day month weekday), got 4"},
      {"0 0 1 1 * 2026", "cron needs 5 fields (minute hour day month weekday), got 6"},
      {"@daly", "cron needs 5 fields (minute hour day month weekday), got 1"},
      {"60 * * * *", R"(minute: "60" out of range 0-59)"},
      {"5-1 * * * *", R"(minute: "5-1" out of range 0-59)"},
      {"10-70/5 * * * *", R"(minute: "10-70" out of range 0-59)"},
      {"*/0 * * * *", R"(minute: bad step in "*/0")"},
      {"1/x * * * *", R"(minute: bad step in "1/x")"},
      {"1,2/-3 * * * *", R"(minute: bad step in "2/-3")"},
      {"a * * * *", R"(minute: bad value "a")"},
      {"1,,2 * * * *", R"(minute: bad value "")"},
      {"-5 * * * *", R"(minute: bad value "")"},
      {"1-2-3 * * * *", R"(minute: bad value "2-3")"},
      {"\" * * * *", R"(minute: bad value "\"")"},
      {"61 25 * * *", R"(minute: "61" out of range 0-59)"},
      {"* 24 * * *", R"(hour: "24" out of range 0-23)"},
      {"* * 0 * *", R"(day of month: "0" out of range 1-31)"},
      {"* * * 13 *", R"(month: "13" out of range 1-12)"},
      {"* * * * 8", R"(day of week: "8" out of range 0-7)"},
      {"jan * * * *", R"(minute: bad value "jan")"},
      {"* * * mon *", R"(month: bad value "mon")"},
      {"* * * * jan", R"(day of week: bad value "jan")"},
      {"* * * * mon-sun", R"(day of week: "mon-sun" out of range 0-7)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expr);
    auto got = ParseCron(c.expr);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), c.want);
  }
}

TEST(CronParse, SpellingsOfTheSameSets) {
  const struct {
    std::string a, b;
  } cases[] = {
      {" @DAILY\t", "0 0 * * *"},
      {"@midnight", "0 0 * * *"},
      {"@hourly", "0 * * * *"},
      {"@weekly", "0 0 * * 0"},
      {"@monthly", "0 0 1 * *"},
      {"@yearly", "0 0 1 1 *"},
      {"@annually", "0 0 1 1 *"},
      {"*/15 * * * *", "0,15,30,45 * * * *"},
      {"5/15 * * * *", "5,20,35,50 * * * *"},
      {"5/1 * * * *", "5 * * * *"},
      {"+5 * * * *", "5 * * * *"},
      {"0-10/5 * * * *", "0,5,10 * * * *"},
      {"* * * * MON-Fri", "* * * * 1-5"},
      {"* * * * sun", "* * * * 0"},
      {"* * * jan *", "* * * 1 *"},
      {"* * * Jan-MAR,dec *", "* * * 1-3,12 *"},
      {"0  0\t1   1 *", "0 0 1 1 *"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a);
    EXPECT_EQ(MustParse(c.a), MustParse(c.b));
  }
}

TEST(CronParse, BitsAndStarFlags) {
  const Cron c = MustParse("*/20 9-17 */2 * 7");
  EXPECT_EQ(c.min, (1ULL << 0) | (1ULL << 20) | (1ULL << 40));
  EXPECT_EQ(c.hour, 0x3FE00ULL);
  EXPECT_TRUE(c.domStar);
  EXPECT_FALSE(c.dowStar);
  EXPECT_EQ(c.dow, (1ULL << 7) | 1ULL) << "7 is Sunday too";

  const Cron d = MustParse("0 0 1-31 * *");
  EXPECT_FALSE(d.domStar);
  EXPECT_TRUE(d.dowStar);
  EXPECT_NE(d, MustParse("0 0 * * *")) << "a written-out range is not a star";
}

TEST(CronDayMatches, StarDecidesBetweenAndOr) {
  const struct {
    std::string expr;
    int mday, wday;
    bool want;
  } cases[] = {
      {"0 0 13 * 5", 13, 2, true},  // the 13th, a Tuesday
      {"0 0 13 * 5", 14, 5, true},  // a Friday
      {"0 0 13 * 5", 14, 6, false},  {"0 0 * * 5", 13, 2, false},
      {"0 0 * * 5", 14, 5, true},    {"0 0 */2 * 5", 15, 5, true},  // a Friday on an odd day
      {"0 0 */2 * 5", 14, 5, false}, {"0 0 */2 * 5", 15, 6, false},
      {"0 0 1 * */2", 1, 1, false},  // star on the weekday: both must hold
      {"0 0 1 * */2", 1, 2, true},   {"0 0 * * 7", 4, 0, true},
      {"0 0 * * 0", 4, 0, true},     {"0 0 * * sun", 4, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expr + " mday " + std::to_string(c.mday) + " wday " + std::to_string(c.wday));
    std::tm tm{};
    tm.tm_mday = c.mday;
    tm.tm_wday = c.wday;
    EXPECT_EQ(MustParse(c.expr).dayMatches(tm), c.want);
  }
}

struct NextCase {
  const char* zone;
  std::string expr;
  std::string from;
  std::vector<std::string> want;  // successive results, each the next one's start
};

void CheckNext(const NextCase& c) {
  Zone zone(c.zone);
  SCOPED_TRACE(std::string(c.zone) + " " + c.expr + " from " + c.from);
  const Cron cron = MustParse(c.expr);
  Time t = At(c.from);
  for (const std::string& want : c.want) {
    t = cron.Next(t);
    ASSERT_EQ(Local(t), want);
  }
}

TEST(CronNext, Table) {
  const NextCase cases[] = {
      {"UTC", "0 * * * *", "2026-04-01T10:07:30Z", {"2026-04-01T11:00:00Z", "2026-04-01T12:00:00Z"}},
      {"UTC", "*/15 * * * *", "2026-04-01T10:00:00Z", {"2026-04-01T10:15:00Z", "2026-04-01T10:30:00Z"}},
      {"UTC", "5/15 * * * *", "2026-04-01T10:36:00Z", {"2026-04-01T10:50:00Z", "2026-04-01T11:05:00Z"}},
      {"UTC", "5 * * * *", "2026-04-01T10:05:00Z", {"2026-04-01T11:05:00Z"}},
      {"UTC", "59 23 31 12 *", "2026-06-01T00:00:00Z", {"2026-12-31T23:59:00Z", "2027-12-31T23:59:00Z"}},
      {"UTC", "0 0 1 1 *", "2026-12-31T23:59:59.5Z", {"2027-01-01T00:00:00Z"}},
      {"UTC", "0 12 * * mon-fri", "2026-04-04T13:00:00Z", {"2026-04-06T12:00:00Z"}},
      {"UTC",
       "0 0 13 * 5",
       "2026-04-04T00:00:00Z",
       {"2026-04-10T00:00:00Z", "2026-04-13T00:00:00Z", "2026-04-17T00:00:00Z"}},
      {"UTC", "0 0 * * 5", "2026-04-10T00:00:00Z", {"2026-04-17T00:00:00Z"}},
      {"UTC", "0 0 */2 * 5", "2026-04-01T00:00:00Z", {"2026-04-03T00:00:00Z", "2026-04-17T00:00:00Z"}},
      {"UTC", "0 0 29 2 *", "2025-03-01T00:00:00Z", {"2028-02-29T00:00:00Z", "2032-02-29T00:00:00Z"}},
      {"UTC", "0 0 31 2 *", "2026-01-01T00:00:00Z", {"never"}},
      {"UTC", "0 0 31 4,6 *", "2026-01-01T00:00:00Z", {"never"}},
      {"Europe/Berlin", "0 9 * * *", "2026-01-05T09:00:00+01:00", {"2026-01-06T09:00:00+01:00"}},
      {"Asia/Kolkata", "0 0 * * *", "2026-01-05T12:00:00+05:30", {"2026-01-06T00:00:00+05:30"}},
  };
  for (const auto& c : cases) CheckNext(c);
}

// New York springs forward at 02:00 on 2026-03-08 and falls back at 02:00
// on 2026-11-01; Berlin at 02:00 on 2026-03-29 and 03:00 on 2026-10-25.
TEST(CronNext, SpringForwardGap) {
  const NextCase cases[] = {
      // A daily time inside the skipped hour fires when the clock jumps, once.
      {"America/New_York",
       "30 2 * * *",
       "2026-03-07T12:00:00-05:00",
       {"2026-03-08T03:00:00-04:00", "2026-03-09T02:30:00-04:00"}},
      {"America/New_York",
       "*/15 2 * * *",
       "2026-03-08T00:00:00-05:00",
       {"2026-03-08T03:00:00-04:00", "2026-03-09T02:00:00-04:00"}},
      {"America/New_York",
       "0 * * * *",
       "2026-03-08T00:30:00-05:00",
       {"2026-03-08T01:00:00-05:00", "2026-03-08T03:00:00-04:00", "2026-03-08T04:00:00-04:00"}},
      {"America/New_York",
       "*/15 * * * *",
       "2026-03-08T01:40:00-05:00",
       {"2026-03-08T01:45:00-05:00", "2026-03-08T03:00:00-04:00", "2026-03-08T03:15:00-04:00"}},
      {"America/New_York", "30 3 * * *", "2026-03-08T00:00:00-05:00", {"2026-03-08T03:30:00-04:00"}},
      {"America/New_York",
       "0 0 * * *",
       "2026-03-07T12:00:00-05:00",
       {"2026-03-08T00:00:00-05:00", "2026-03-09T00:00:00-04:00"}},
      {"Europe/Berlin",
       "30 2 * * *",
       "2026-03-28T12:00:00+01:00",
       {"2026-03-29T03:00:00+02:00", "2026-03-30T02:30:00+02:00"}},
      {"Europe/Berlin",
       "0 * * * *",
       "2026-03-29T01:00:00+01:00",
       {"2026-03-29T03:00:00+02:00", "2026-03-29T04:00:00+02:00"}},
      {"Europe/Berlin", "0 3 * * *", "2026-03-29T00:00:00+01:00", {"2026-03-29T03:00:00+02:00"}},
  };
  for (const auto& c : cases) CheckNext(c);
}

TEST(CronNext, FallBackRepeatedHour) {
  const NextCase cases[] = {
      // A particular hour fires in the first pass only.
      {"America/New_York",
       "30 1 * * *",
       "2026-10-31T12:00:00-04:00",
       {"2026-11-01T01:30:00-04:00", "2026-11-02T01:30:00-05:00"}},
      {"America/New_York", "30 1 * * *", "2026-11-01T01:10:00-05:00", {"2026-11-02T01:30:00-05:00"}},
      {"America/New_York", "0 2 * * *", "2026-11-01T00:00:00-04:00", {"2026-11-01T02:00:00-05:00"}},
      // Every hour keeps its pace in elapsed time through both passes.
      {"America/New_York",
       "0 * * * *",
       "2026-11-01T00:30:00-04:00",
       {"2026-11-01T01:00:00-04:00", "2026-11-01T01:00:00-05:00", "2026-11-01T02:00:00-05:00"}},
      {"America/New_York",
       "*/30 * * * *",
       "2026-11-01T01:30:00-04:00",
       {"2026-11-01T01:00:00-05:00", "2026-11-01T01:30:00-05:00", "2026-11-01T02:00:00-05:00"}},
      {"Europe/Berlin",
       "30 2 * * *",
       "2026-10-24T12:00:00+02:00",
       {"2026-10-25T02:30:00+02:00", "2026-10-26T02:30:00+01:00"}},
      {"Europe/Berlin",
       "0 * * * *",
       "2026-10-25T01:30:00+02:00",
       {"2026-10-25T02:00:00+02:00", "2026-10-25T02:00:00+01:00", "2026-10-25T03:00:00+01:00"}},
  };
  for (const auto& c : cases) CheckNext(c);
}

// Over a whole year with both clock changes, a daily schedule fires once a
// day and an hourly one once per elapsed hour, always forwards.
TEST(CronNext, YearOfFiringsAcrossClockChanges) {
  const struct {
    const char* zone;
    std::string expr;
    int want;
  } cases[] = {
      {"America/New_York", "30 2 * * *", 365}, {"America/New_York", "30 1 * * *", 365},
      {"America/New_York", "0 * * * *", 8760}, {"Europe/Berlin", "30 2 * * *", 365},
      {"Europe/Berlin", "0 * * * *", 8760},
  };
  for (const auto& c : cases) {
    Zone zone(c.zone);
    SCOPED_TRACE(std::string(c.zone) + " " + c.expr);
    const Cron cron = MustParse(c.expr);
    const Time begin = At("2025-12-31T23:59:59Z");
    const Time end = At("2027-01-01T00:00:00Z");
    int n = 0;
    for (Time t = cron.Next(begin); t < end; t = cron.Next(t)) {
      ASSERT_NE(t, Time{});
      ASSERT_EQ(t.time_since_epoch() % std::chrono::minutes(1), std::chrono::nanoseconds(0)) << Local(t);
      ++n;
    }
    EXPECT_EQ(n, c.want);
  }
}

}  // namespace
}  // namespace quenlor::automations
