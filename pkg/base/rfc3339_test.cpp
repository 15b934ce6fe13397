#include "pkg/base/rfc3339.h"

#include <gtest/gtest.h>
#include <time.h>

#include "pkg/base/format.h"
#include "testsupport/scoped_env.h"

namespace quenlor::base {
namespace {

using Clock = std::chrono::system_clock;
using std::chrono::nanoseconds;

// Sets the local zone for a scope; the old one is back (and read again) after.
struct LocalZone {
  struct Reread {
    ~Reread() { tzset(); }
  } reread;
  testsupport::ScopedEnv env;
  explicit LocalZone(const char* tz) : env("TZ", tz) { tzset(); }
};

int64_t UnixNanos(Clock::time_point t) {
  return std::chrono::duration_cast<nanoseconds>(t.time_since_epoch()).count();
}

TEST(RFC3339, ParsesOnlyRealTimes) {
  constexpr int64_t kBad = INT64_MIN;
  constexpr int64_t kS = 1'000'000'000;
  struct Case {
    const char* text;
    int64_t unix_nanos;  // kBad: refused
    const char* why = "";
  } cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"2030-01-02T03:04:05Z", 1893553445 * kS},
      {"2030-01-02t03:04:05z", 1893553445 * kS},
      {"2030-01-02T05:04:05+02:00", 1893553445 * kS},
      {"2030-01-01T22:04:05-05:00", 1893553445 * kS},
      {"2030-01-02T03:04:05-00:00", 1893553445 * kS},
      {"2030-01-02T03:34:05+00:30", 1893553445 * kS},
      {"2030-01-02T03:04:05.5Z", 1893553445 * kS + 500'000'000},
      {"2030-01-02T03:04:05.000000001Z", 1893553445 * kS + 1},
      {"2030-01-02T03:04:05.1234567891Z", 1893553445 * kS + 123'456'789},
      {"1969-12-31T23:59:59.25Z", -kS + 250'000'000},
      {"1678-01-01T00:00:00Z", -9214560000 * kS},
      {"2261-12-31T23:59:59Z", 9214646399 * kS},
      {"1600-01-01T00:00:00Z", kBad, "outside the years this clock can hold"},
      {"9999-12-31T23:59:59Z", kBad, "outside the years this clock can hold"},
      // February 29 exists in leap years only: every fourth, not centuries, but every fourth century.
      {"2024-02-29T12:00:00Z", 1709208000 * kS},
      {"2000-02-29T00:00:00Z", 951782400 * kS},
      {"2023-02-29T12:00:00Z", kBad, "day out of range"},
      {"1900-02-29T00:00:00Z", kBad, "day out of range"},
      {"2024-02-30T00:00:00Z", kBad, "day out of range"},
      {"2024-02-31T00:00:00Z", kBad, "day out of range"},
      {"2024-04-31T00:00:00Z", kBad, "day out of range"},
      {"2024-01-32T00:00:00Z", kBad, "day out of range"},
      {"2024-01-00T00:00:00Z", kBad, "day out of range"},
      {"2024-00-10T00:00:00Z", kBad, "month out of range"},
      {"2024-13-10T00:00:00Z", kBad, "month out of range"},
      {"2024-01-10T24:00:00Z", kBad, "hour out of range"},
      {"2024-01-10T23:60:00Z", kBad, "minute out of range"},
      {"2024-12-31T23:59:60Z", kBad, "second out of range"},
      {"2024-01-10T10:00:00+24:00", kBad, "zone offset out of range"},
      {"2024-01-10T10:00:00+01:60", kBad, "zone offset out of range"},
      {"2024-01-10T10:00:00+0100", kBad, "expected a zone offset like +01:00"},
      {"2024-01-10T10:00:00+1:00", kBad, "expected a zone offset like +01:00"},
      {"2024-01-10T10:00:00", kBad, "no zone (Z or an offset like +01:00)"},
      {"2024-01-10T10:00:00 Z", kBad, "no zone (Z or an offset like +01:00)"},
      {"2024-01-10T10:00:00.Z", kBad, "no digits after the decimal point"},
      {"2024-01-10T10:00:00,5Z", kBad, "no zone (Z or an offset like +01:00)"},
      {"2024-01-10T10:00:00Zjunk", kBad, "extra text after the zone"},
      {"2024-01-10 10:00:00Z", kBad, "expected the form 2006-01-02T15:04:05Z"},
      {"2024-1-10T10:00:00Z", kBad, "expected the form 2006-01-02T15:04:05Z"},
      {"24-01-10T10:00:00Z", kBad, "expected the form 2006-01-02T15:04:05Z"},
      {"+2024-01-10T10:00:00Z", kBad, "expected the form 2006-01-02T15:04:05Z"},
      {"2024-01-10T10:00Z", kBad, "expected the form 2006-01-02T15:04:05Z"},
      {"", kBad, "expected the form 2006-01-02T15:04:05Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = ParseRFC3339(c.text);
    if (c.unix_nanos == kBad) {
      ASSERT_FALSE(t) << UnixNanos(*t);
      EXPECT_EQ(t.error().message(), Format("%q is not an RFC 3339 time: %s", c.text, c.why));
      continue;
    }
    ASSERT_TRUE(t) << t.error().message();
    EXPECT_EQ(UnixNanos(*t), c.unix_nanos);
  }
}

TEST(RFC3339, FormatsInEitherZoneAndReadsBack) {
  const int64_t nanos = 1893553445'123456789;
  const Clock::time_point t{std::chrono::duration_cast<Clock::duration>(nanoseconds(nanos))};
  const Clock::time_point before1970{std::chrono::duration_cast<Clock::duration>(nanoseconds(-750'000'000))};
  LocalZone india("IST-5:30");
  struct Case {
    Clock::time_point t;
    TimeZone zone;
    int digits;
    const char* want;
    int64_t back;  // what the text reads back as, in Unix nanoseconds
  } cases[] = {
      {t, TimeZone::kUTC, 0, "2030-01-02T03:04:05Z", 1893553445'000000000},
      {t, TimeZone::kUTC, 3, "2030-01-02T03:04:05.123Z", 1893553445'123000000},
      {t, TimeZone::kUTC, 9, "2030-01-02T03:04:05.123456789Z", nanos},
      {t, TimeZone::kUTC, 12, "2030-01-02T03:04:05.123456789Z", nanos},
      {t, TimeZone::kLocal, 0, "2030-01-02T08:34:05+05:30", 1893553445'000000000},
      {t, TimeZone::kLocal, 3, "2030-01-02T08:34:05.123+05:30", 1893553445'123000000},
      {before1970, TimeZone::kUTC, 3, "1969-12-31T23:59:59.250Z", -750'000'000},
      {before1970, TimeZone::kUTC, 0, "1969-12-31T23:59:59Z", -1'000'000'000},
      {Clock::time_point(std::chrono::seconds(1709208000)), TimeZone::kUTC, 0, "2024-02-29T12:00:00Z",
       1709208000'000000000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatRFC3339(c.t, c.zone, c.digits), c.want);
    auto back = ParseRFC3339(c.want);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(UnixNanos(*back), c.back);
  }

  // A zone west of UTC, and UTC itself, as the local zone.
  LocalZone west("XST+3");
  EXPECT_EQ(FormatRFC3339(t, TimeZone::kLocal), "2030-01-02T00:04:05-03:00");
  LocalZone utc("UTC0");
  EXPECT_EQ(FormatRFC3339(t, TimeZone::kLocal), "2030-01-02T03:04:05Z");
}

}  // namespace
}  // namespace quenlor::base
