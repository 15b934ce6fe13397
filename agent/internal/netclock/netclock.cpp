#include "agent/internal/netclock/netclock.h"

#include <array>

#include "pkg/base/strings.h"

namespace quenlor::netclock {
namespace {

using namespace std::chrono;

constexpr std::array<std::string_view, 7> kShortDays = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr std::array<std::string_view, 7> kLongDays = {"Monday", "Tuesday", "Wednesday", "Thursday",
                                                       "Friday", "Saturday", "Sunday"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A left-to-right reader over the date text; every step fails once anything
// does not match, so a form is checked with one chain of calls.
class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}

  bool Lit(std::string_view lit) {
    if (!s_.starts_with(lit)) return false;
    s_.remove_prefix(lit.size());
    return true;
  }

  // Exactly n decimal digits.
  bool Digits(size_t n, int& out) {
    if (s_.size() < n) return false;
    int v = 0;
    for (size_t i = 0; i < n; ++i) {
      char c = s_[i];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    s_.remove_prefix(n);
    out = v;
    return true;
  }

  // One or two digits (asctime's day of the month).
  bool ShortNumber(int& out) {
    if (Digits(2, out)) return true;
    return Digits(1, out);
  }

  template <size_t N>
  bool Name(const std::array<std::string_view, N>& names, int& index) {
    for (size_t i = 0; i < N; ++i) {
      if (s_.starts_with(names[i])) {
        s_.remove_prefix(names[i].size());
        index = static_cast<int>(i);
        return true;
      }
    }
    return false;
  }

  bool TimeOfDay(int& h, int& m, int& sec) {
    return Digits(2, h) && Lit(":") && Digits(2, m) && Lit(":") && Digits(2, sec);
  }

  // Skips one c when it is next; never fails.
  bool Optional(char c) {
    if (!s_.empty() && s_.front() == c) s_.remove_prefix(1);
    return true;
  }

  bool End() const { return s_.empty(); }

 private:
  std::string_view s_;
};

struct Fields {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

std::optional<Clock::time_point> ToTime(const Fields& f) {
  if (f.hour > 23 || f.minute > 59 || f.second > 59) return std::nullopt;
  year_month_day ymd{year{f.year}, month{static_cast<unsigned>(f.month + 1)}, day{static_cast<unsigned>(f.day)}};
  if (!ymd.ok()) return std::nullopt;
  return Clock::time_point(sys_days(ymd) + hours(f.hour) + minutes(f.minute) + seconds(f.second));
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::optional<Clock::time_point> ParseIMF(std::string_view s) {
  Reader r(s);
  Fields f;
  int wday = 0;
  if (r.Name(kShortDays, wday) && r.Lit(", ") && r.Digits(2, f.day) && r.Lit(" ") && r.Name(kMonths, f.month) &&
      r.Lit(" ") && r.Digits(4, f.year) && r.Lit(" ") && r.TimeOfDay(f.hour, f.minute, f.second) && r.Lit(" GMT") &&
      r.End()) {
    return ToTime(f);
  }
  return std::nullopt;
}

// "Sunday, 06-Nov-94 08:49:37 GMT"; two-digit years from 69 on are 19xx.
std::optional<Clock::time_point> ParseRFC850(std::string_view s) {
  Reader r(s);
  Fields f;
  int wday = 0;
  if (r.Name(kLongDays, wday) && r.Lit(", ") && r.Digits(2, f.day) && r.Lit("-") && r.Name(kMonths, f.month) &&
      r.Lit("-") && r.Digits(2, f.year) && r.Lit(" ") && r.TimeOfDay(f.hour, f.minute, f.second) && r.Lit(" GMT") &&
      r.End()) {
    f.year += f.year >= 69 ? 1900 : 2000;
    return ToTime(f);
  }
  return std::nullopt;
}

// "Sun Nov  6 08:49:37 1994" (the day padded with a space, or not).
std::optional<Clock::time_point> ParseAsctime(std::string_view s) {
  Reader r(s);
  Fields f;
  int wday = 0;
  if (r.Name(kShortDays, wday) && r.Lit(" ") && r.Name(kMonths, f.month) && r.Lit(" ") && r.Optional(' ') &&
      r.ShortNumber(f.day) && r.Lit(" ") && r.TimeOfDay(f.hour, f.minute, f.second) && r.Lit(" ") &&
      r.Digits(4, f.year) && r.End()) {
    return ToTime(f);
  }
  return std::nullopt;
}

constexpr nanoseconds kSmallDifference = seconds(5);

}  // namespace

std::optional<Clock::time_point> ParseHTTPDate(std::string_view text) {
  text = base::TrimSpace(text);
  if (auto t = ParseIMF(text)) return t;
  if (auto t = ParseRFC850(text)) return t;
  return ParseAsctime(text);
}

Observation ServerClock::ObserveDate(std::string_view date, Clock::time_point received) {
  auto server = ParseHTTPDate(date);
  if (!server) return {};
  nanoseconds d = duration_cast<nanoseconds>(*server - received);
  if (d > -kSmallDifference && d < kSmallDifference) d = nanoseconds(0);
  offset_ns_.store(d.count(), std::memory_order_relaxed);
  return {d, true};
}

nanoseconds ServerClock::Offset() const { return nanoseconds(offset_ns_.load(std::memory_order_relaxed)); }

Clock::time_point ServerClock::Now() const {
  return Clock::now() + duration_cast<Clock::duration>(Offset());
}

namespace {
ServerClock& Process() {
  static ServerClock clock;
  return clock;
}
}  // namespace

Observation ObserveDate(std::string_view date, Clock::time_point received) {
  return Process().ObserveDate(date, received);
}
nanoseconds Offset() { return Process().Offset(); }
Clock::time_point Now() { return Process().Now(); }

}  // namespace quenlor::netclock
