#include "pkg/base/rfc3339.h"

#include <time.h>

#include <algorithm>
#include <cstdio>

#include "pkg/base/format.h"

namespace quenlor::base {

namespace {

using Clock = std::chrono::system_clock;
using std::chrono::days;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using std::chrono::sys_days;

constexpr int64_t kNanosPerSecond = 1'000'000'000;

// The n digits at pos as a number; -1 when any is not a digit.
int Digits(std::string_view s, size_t pos, size_t n) {
  if (pos + n > s.size()) return -1;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return -1;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

}  // namespace

void AppendRFC3339(std::string& out, Clock::time_point t, TimeZone zone, int digits) {
  digits = std::clamp(digits, 0, 9);
  const int64_t ns = std::chrono::duration_cast<nanoseconds>(t.time_since_epoch()).count();
  int64_t sec = ns / kNanosPerSecond;
  int64_t frac = ns % kNanosPerSecond;
  if (frac < 0) {
    frac += kNanosPerSecond;
    --sec;
  }
  long offset = 0;
  if (zone == TimeZone::kLocal) {
    const time_t tt = static_cast<time_t>(sec);
    struct tm tm {};
    if (localtime_r(&tt, &tm)) offset = tm.tm_gmtoff;
  }
  const int64_t wall = sec + offset;
  const int64_t day = (wall >= 0 ? wall : wall - 86399) / 86400;
  const int64_t in_day = wall - day * 86400;
  const std::chrono::year_month_day ymd{sys_days(days(day))};

  char buf[48];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                        static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                        static_cast<int>(in_day / 3600), static_cast<int>(in_day / 60 % 60),
                        static_cast<int>(in_day % 60));
  out.append(buf, static_cast<size_t>(std::max(n, 0)));
  if (digits > 0) {
    std::snprintf(buf, sizeof buf, ".%09lld", static_cast<long long>(frac));
    out.append(buf, static_cast<size_t>(digits) + 1);
  }
  if (offset == 0) {
    out += 'Z';
    return;
  }
  const char sign = offset < 0 ? '-' : '+';
  const long minutes = (offset < 0 ? -offset : offset) / 60;
  n = std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, minutes / 60 % 100, minutes % 60);
  out.append(buf, static_cast<size_t>(std::max(n, 0)));
}

std::string FormatRFC3339(Clock::time_point t, TimeZone zone, int digits) {
  std::string out;
  AppendRFC3339(out, t, zone, digits);
  return out;
}

Result<Clock::time_point> ParseRFC3339(std::string_view s) {
  auto bad = [s](std::string_view why) { return Fail(Format("%q is not an RFC 3339 time: %s", s, why)); };
  const int year = Digits(s, 0, 4), month = Digits(s, 5, 2), day = Digits(s, 8, 2);
  const int hour = Digits(s, 11, 2), minute = Digits(s, 14, 2), second = Digits(s, 17, 2);
  if (year < 0 || month < 0 || day < 0 || hour < 0 || minute < 0 || second < 0 || s[4] != '-' || s[7] != '-' ||
      (s[10] != 'T' && s[10] != 't') || s[13] != ':' || s[16] != ':')
    return bad("expected the form 2006-01-02T15:04:05Z");
  if (month < 1 || month > 12) return bad("month out of range");
  const std::chrono::year_month_day date{std::chrono::year(year) / month / day};
  if (!date.ok()) return bad("day out of range");
  if (hour > 23) return bad("hour out of range");
  if (minute > 59) return bad("minute out of range");
  if (second > 59) return bad("second out of range");

  size_t pos = 19;
  int64_t frac = 0;
  if (pos < s.size() && s[pos] == '.') {
    const size_t start = ++pos;
    int64_t scale = kNanosPerSecond / 10;
    for (; pos < s.size() && s[pos] >= '0' && s[pos] <= '9'; ++pos) {
      frac += (s[pos] - '0') * scale;
      scale /= 10;
    }
    if (pos == start) return bad("no digits after the decimal point");
  }
  if (pos >= s.size()) return bad("no zone (Z or an offset like +01:00)");
  int64_t offset = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    const int oh = Digits(s, pos + 1, 2), om = Digits(s, pos + 4, 2);
    if (oh < 0 || om < 0 || s[pos + 3] != ':') return bad("expected a zone offset like +01:00");
    if (oh > 23 || om > 59) return bad("zone offset out of range");
    offset = (int64_t{oh} * 60 + om) * 60 * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad("no zone (Z or an offset like +01:00)");
  }
  if (pos != s.size()) return bad("extra text after the zone");

  const seconds wall = sys_days(date).time_since_epoch() + seconds(int64_t{hour} * 3600 + minute * 60 + second);
  const seconds utc = wall - seconds(offset);
  if (utc < std::chrono::floor<seconds>(Clock::duration::min()) + seconds(1) ||
      utc > std::chrono::floor<seconds>(Clock::duration::max()) - seconds(1))
    return bad("outside the years this clock can hold");
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(utc + nanoseconds(frac)));
}

}  // namespace quenlor::base
