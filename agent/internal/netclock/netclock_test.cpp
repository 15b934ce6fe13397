#include "agent/internal/netclock/netclock.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace quenlor::netclock {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

Clock::time_point At(int y, unsigned mo, unsigned d, int h, int mi, int s) {
  return Clock::time_point(sys_days(year{y} / month{mo} / day{d}) + hours(h) + minutes(mi) + seconds(s));
}

TEST(ParseHTTPDate, AcceptsTheThreeForms) {
  struct Case {
    std::string text;
    Clock::time_point want;
  } cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", At(1994, 11, 6, 8, 49, 37)},
      {"Sunday, 06-Nov-94 08:49:37 GMT", At(1994, 11, 6, 8, 49, 37)},
      {"Sun Nov  6 08:49:37 1994", At(1994, 11, 6, 8, 49, 37)},
      {"Thu Feb 29 23:59:59 2024", At(2024, 2, 29, 23, 59, 59)},
      {"Wednesday, 01-Jan-25 00:00:00 GMT", At(2025, 1, 1, 0, 0, 0)},
      {"Wednesday, 31-Dec-69 00:00:00 GMT", At(1969, 12, 31, 0, 0, 0)},
      {"  Tue, 15 Jul 2025 10:11:12 GMT\r\n", At(2025, 7, 15, 10, 11, 12)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseHTTPDate(c.text);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.want);
  }
}

TEST(ParseHTTPDate, RejectsEverythingElse) {
  const char* cases[] = {
      "",
      "yesterday",
      "Sun, 06 Nov 1994 08:49:37 UTC",        // not GMT
      "Sun, 06 Nov 1994 08:49:37 +0000",      // numeric zone
      "Sun, 6 Nov 1994 08:49:37 GMT",         // day not two digits
      "Sun, 06 November 1994 08:49:37 GMT",   // long month
      "Sun, 31 Feb 1994 08:49:37 GMT",        // no such day
      "Sun, 06 Nov 1994 24:00:00 GMT",        // hour out of range
      "Sun, 06 Nov 1994 08:60:00 GMT",        // minute out of range
      "Sun, 06 Nov 1994 08:49:60 GMT",        // second out of range
      "Sun, 06 Nov 1994 08:49:37 GMT extra",  // trailing text
      "Sunday, 06-Nov-1994 08:49:37 GMT",     // RFC 850 takes two-digit years
      "Sun Nov  6 08:49:37 94",               // asctime takes four-digit years
      "2025-07-15T10:11:12Z",                 // RFC 3339 is no HTTP date
      "Sun, 06 Nov 1994 08:49",               // cut short
  };
  for (const char* c : cases) {
    SCOPED_TRACE(c);
    EXPECT_FALSE(ParseHTTPDate(c).has_value());
  }
}

TEST(ServerClock, FollowsTheDateHeader) {
  const std::string date = "Tue, 15 Jul 2025 10:11:12 GMT";
  const auto server = At(2025, 7, 15, 10, 11, 12);
  ServerClock clock;
  EXPECT_EQ(clock.Offset(), 0ns);

  // Each step observes the header at a local receive time; the offset
  // carries over from one step to the next.
  struct Step {
    const char* name;
    std::string header;
    Clock::time_point received;
    bool ok;
    nanoseconds offset;
  } steps[] = {
      {"4.9 s ahead is not corrected", date, server - 4900ms, true, 0ns},
      {"5 s ahead", date, server - 5s, true, 5s},
      {"missing header keeps the offset", "", server, false, 5s},
      {"malformed header keeps the offset", "Tue, 15 Jul 2025", server, false, 5s},
      {"3 min behind", date, server + 3min, true, -3min},
      {"4.9 s behind is not corrected", date, server + 4900ms, true, 0ns},
      {"5 s behind", date, server + 5s, true, -5s},
      {"a later answer 1 s off sets it back to 0", date, server + 1s, true, 0ns},
      {"RFC 850 form", "Tuesday, 15-Jul-25 10:11:12 GMT", server - 1h, true, 1h},
      {"asctime form", "Tue Jul 15 10:11:12 2025", server - 2h, true, 2h},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    Observation got = clock.ObserveDate(s.header, s.received);
    EXPECT_EQ(got.ok, s.ok);
    EXPECT_EQ(got.offset, s.ok ? s.offset : 0ns);
    EXPECT_EQ(clock.Offset(), s.offset);
  }
}

TEST(ServerClock, NowAddsTheOffset) {
  ServerClock clock;
  const std::string date = "Tue, 15 Jul 2025 10:11:12 GMT";
  const auto server = At(2025, 7, 15, 10, 11, 12);
  // Pretend the local clock is an hour behind the service.
  ASSERT_TRUE(clock.ObserveDate(date, server - 1h).ok);
  auto before = Clock::now();
  auto now = clock.Now();
  auto after = Clock::now();
  EXPECT_GE(now, before + 1h);
  EXPECT_LE(now, after + 1h);
}

TEST(ServerClock, ConcurrentObserversLeaveOneOfTheirValues) {
  ServerClock clock;
  const std::string date = "Tue, 15 Jul 2025 10:11:12 GMT";
  const auto server = At(2025, 7, 15, 10, 11, 12);
  std::vector<std::thread> threads;
  for (int i = 1; i <= 8; ++i) {
    threads.emplace_back([&, i] {
      for (int n = 0; n < 1000; ++n) {
        clock.ObserveDate(date, server - i * 10s);
        (void)clock.Now();
      }
    });
  }
  for (auto& t : threads) t.join();
  auto off = clock.Offset();
  EXPECT_EQ(off % 10s, 0ns);
  EXPECT_GE(off, 10s);
  EXPECT_LE(off, 80s);
}

TEST(ProcessClock, SharedAcrossCallers) {
  const std::string date = "Tue, 15 Jul 2025 10:11:12 GMT";
  const auto server = At(2025, 7, 15, 10, 11, 12);
  Observation got = ObserveDate(date, server + 3min);
  EXPECT_TRUE(got.ok);
  EXPECT_EQ(Offset(), -3min);
  EXPECT_FALSE(ObserveDate("", server).ok);
  EXPECT_EQ(Offset(), -3min);
  auto now = Now();
  EXPECT_LE(now, Clock::now() - 3min + 1s);
  ObserveDate(date, server);  // back to 0 for whatever runs next in this process
  EXPECT_EQ(Offset(), 0ns);
}

}  // namespace
}  // namespace quenlor::netclock
