#include "agent/internal/automations/cron.h"

#include <time.h>

#include <algorithm>
#include <array>
#include <string>
#include <utility>
#include <vector>

#include "pkg/base/format.h"
#include "pkg/base/strings.h"

namespace quenlor::automations {

namespace {

struct Alias {
  std::string_view name;
  std::string_view expr;
};

constexpr std::array<Alias, 7> cronAliases{{
    {"@yearly", "0 0 1 1 *"},
    {"@annually", "0 0 1 1 *"},
    {"@monthly", "0 0 1 * *"},
    {"@weekly", "0 0 * * 0"},
    {"@daily", "0 0 * * *"},
    {"@midnight", "0 0 * * *"},
    {"@hourly", "0 * * * *"},
}};

using Names = std::vector<std::pair<std::string_view, int>>;

const Names& monthNames() {
  static const Names names{{"jan", 1}, {"feb", 2}, {"mar", 3}, {"apr", 4},  {"may", 5},  {"jun", 6},
                           {"jul", 7}, {"aug", 8}, {"sep", 9}, {"oct", 10}, {"nov", 11}, {"dec", 12}};
  return names;
}

const Names& dowNames() {
  static const Names names{{"sun", 0}, {"mon", 1}, {"tue", 2}, {"wed", 3}, {"thu", 4}, {"fri", 5}, {"sat", 6}};
  return names;
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && IsBlank(s[i])) ++i;
    size_t j = i;
    while (j < s.size() && !IsBlank(s[j])) ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

base::Result<int64_t> cronNum(std::string_view text, const Names* names) {
  if (names) {
    for (const auto& [name, value] : *names) {
      if (text == name) return value;
    }
  }
  if (auto v = base::ParseInt(text)) return static_cast<int64_t>(*v);
  return base::Fail(base::Format("bad value %q", text));
}

struct Field {
  uint64_t bits = 0;
  bool star = false;
};

base::Result<Field> parseField(std::string_view text, int64_t lo, int64_t hi, const Names* names) {
  Field f;
  f.star = text == "*" || base::HasPrefix(text, "*/");
  for (const std::string& part : base::Split(text, ',')) {
    std::string_view rest = part;
    int64_t step = 1;
    if (size_t slash = rest.find('/'); slash != std::string_view::npos) {
      auto n = base::ParseInt(rest.substr(slash + 1));
      if (!n || *n <= 0) return base::Fail(base::Format("bad step in %q", part));
      step = static_cast<int64_t>(*n);
      rest = rest.substr(0, slash);
    }
    int64_t start = 0;
    int64_t end = 0;
    if (rest == "*") {
      start = lo;
      end = hi;
    } else if (size_t dash = rest.find('-'); dash == std::string_view::npos) {
      auto v = cronNum(rest, names);
      if (!v) return base::Fail(v.error());
      start = *v;
      end = step >= 2 ? hi : start;
    } else {
      auto a = cronNum(rest.substr(0, dash), names);
      if (!a) return base::Fail(a.error());
      auto b = cronNum(rest.substr(dash + 1), names);
      if (!b) return base::Fail(b.error());
      start = *a;
      end = *b;
    }
    if (start < lo || end > hi || start > end) {
      return base::Fail(base::Format("%q out of range %d-%d", rest, lo, hi));
    }
    for (int64_t v = start; v <= end; v += step) {
      f.bits |= uint64_t{1} << v;
      if (step > end - v) break;
    }
  }
  return f;
}

bool Has(uint64_t set, int v) { return v >= 0 && v < 64 && (set >> v) & 1; }

constexpr uint64_t kAllHours = (uint64_t{1} << 24) - 1;

// --- local time, in Unix seconds ---

std::tm LocalTm(int64_t t) {
  const time_t tt = static_cast<time_t>(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  return tm;
}

long OffsetAt(int64_t t) { return LocalTm(t).tm_gmtoff; }

// The wall-clock time of the fields as seconds counted like Unix time
// (out-of-range fields roll over into the next day, month or year).
int64_t WallOf(int year, int mon0, int mday, int hour, int min) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = mon0;
  tm.tm_mday = mday;
  tm.tm_hour = hour;
  tm.tm_min = min;
  return static_cast<int64_t>(timegm(&tm));
}

std::tm WallTm(int64_t wall) {
  const time_t tt = static_cast<time_t>(wall);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  return tm;
}

// The offsets in force within a day of the wall-clock time wall: every
// instant that shows wall lies in that range, since offsets stay within
// a day and zones change them at most once within two days.
std::array<long, 3> OffsetsNear(int64_t wall) {
  return {OffsetAt(wall - 86400), OffsetAt(wall), OffsetAt(wall + 86400)};
}

// The instants (ascending, at most a few) whose local wall-clock time is wall.
// None when the clock skips it.
std::vector<int64_t> InstantsOf(int64_t wall) {
  std::vector<int64_t> out;
  for (long o : OffsetsNear(wall)) {
    const int64_t t = wall - o;
    if (OffsetAt(t) == o && std::find(out.begin(), out.end(), t) == out.end()) out.push_back(t);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Whether the wall-clock time of t (whose offset is off) was shown at an
// earlier instant too: t lies in the second pass of a repeated hour.
bool ShownBefore(int64_t t, long off) {
  auto at = InstantsOf(t + off);
  return !at.empty() && at.front() < t;
}

// The first instant whose wall-clock time is at or after wall: the moment
// the clock jumps over a skipped wall time, or the time itself otherwise.
int64_t FirstAtOrAfter(int64_t wall) {
  const auto offsets = OffsetsNear(wall);
  int64_t lo = wall - *std::max_element(offsets.begin(), offsets.end());
  int64_t hi = wall - *std::min_element(offsets.begin(), offsets.end());
  while (lo < hi) {
    const int64_t mid = lo + (hi - lo) / 2;
    if (mid + OffsetAt(mid) >= wall) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  return lo;
}

// The instant to continue from after cur when the search moves on to the
// wall-clock time wall (a later one): its first occurrence after cur, the
// end of the gap when the clock skips it, and never cur or earlier.
int64_t JumpTo(int64_t cur, int64_t wall) {
  int64_t t = 0;
  auto at = InstantsOf(wall);
  auto it = std::find_if(at.begin(), at.end(), [&](int64_t x) { return x > cur; });
  if (it != at.end()) {
    t = *it;
  } else if (at.empty()) {
    t = FirstAtOrAfter(wall);
  }
  return t > cur ? t : cur + 60;
}

}  // namespace

base::Result<Cron> Cron::Parse(std::string_view expr) {
  std::string text = base::ToLower(base::TrimSpace(expr));
  for (const Alias& a : cronAliases) {
    if (text == a.name) {
      text = a.expr;
      break;
    }
  }
  const auto fields = Fields(text);
  if (fields.size() != 5) {
    return base::Fail(base::Format("cron needs 5 fields (minute hour day month weekday), got %d", fields.size()));
  }
  struct Spec {
    std::string_view name;
    int64_t lo, hi;
    const Names* names;
  };
  const std::array<Spec, 5> specs{{
      {"minute", 0, 59, nullptr},
      {"hour", 0, 23, nullptr},
      {"day of month", 1, 31, nullptr},
      {"month", 1, 12, &monthNames()},
      {"day of week", 0, 7, &dowNames()},
  }};
  std::array<Field, 5> parsed;
  for (size_t i = 0; i < specs.size(); ++i) {
    auto f = parseField(fields[i], specs[i].lo, specs[i].hi, specs[i].names);
    if (!f) return base::Fail(base::Format("%s: %s", specs[i].name, f.error().message()));
    parsed[i] = *f;
  }
  Cron c;
  c.min = parsed[0].bits;
  c.hour = parsed[1].bits;
  c.dom = parsed[2].bits;
  c.domStar = parsed[2].star;
  c.month = parsed[3].bits;
  c.dow = parsed[4].bits;
  c.dowStar = parsed[4].star;
  if (Has(c.dow, 7)) c.dow |= 1;
  return c;
}

bool Cron::dayMatches(const std::tm& local) const {
  const bool a = Has(dom, local.tm_mday);
  const bool b = Has(dow, local.tm_wday);
  if (domStar || dowStar) return a && b;
  return a || b;
}

bool Cron::matchesWall(const std::tm& wall) const {
  return Has(month, wall.tm_mon + 1) && dayMatches(wall) && Has(hour, wall.tm_hour) && Has(min, wall.tm_min);
}

Time Cron::Next(Time after) const {
  const int64_t sec = std::chrono::floor<std::chrono::minutes>(after).time_since_epoch() / std::chrono::seconds(1);
  const int64_t start = sec + 60;
  const std::tm s = LocalTm(start);
  const int64_t startWall = start + s.tm_gmtoff;
  const int64_t limitWall = WallOf(s.tm_year + 1900 + 5, s.tm_mon, s.tm_mday, s.tm_hour, s.tm_min);
  const int64_t limit = start + (limitWall - startWall);

  int64_t t = start;
  while (t < limit) {
    const std::tm lt = LocalTm(t);
    // The first minute after a spring-forward gap stands in for the
    // wall-clock minutes that the clock skipped.
    if (const long before = OffsetAt(t - 60); before < lt.tm_gmtoff) {
      const int64_t wall = t + lt.tm_gmtoff;
      for (int64_t w = t + before; w < wall; w += 60) {
        if (matchesWall(WallTm(w))) return Time(std::chrono::seconds(t));
      }
    }
    const int year = lt.tm_year + 1900;
    if (!Has(month, lt.tm_mon + 1)) {
      t = JumpTo(t, WallOf(year, lt.tm_mon + 1, 1, 0, 0));
    } else if (!dayMatches(lt)) {
      t = JumpTo(t, WallOf(year, lt.tm_mon, lt.tm_mday + 1, 0, 0));
    } else if (!Has(hour, lt.tm_hour)) {
      t = JumpTo(t, WallOf(year, lt.tm_mon, lt.tm_mday, lt.tm_hour + 1, 0));
    } else if (!Has(min, lt.tm_min)) {
      t += 60;
    } else if (hour != kAllHours && ShownBefore(t, lt.tm_gmtoff)) {
      // The second pass of a repeated hour: a schedule for particular
      // hours has fired in the first.
      t += 60;
    } else {
      return Time(std::chrono::seconds(t));
    }
  }
  return Time{};
}

}  // namespace quenlor::automations
