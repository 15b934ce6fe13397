#include "agent/internal/trash/info.h"

#include <time.h>

#include <cstdio>

#include "pkg/base/strings.h"
#include "pkg/safepath/safepath.h"

namespace quenlor::trash {

namespace {

constexpr size_t kMaxLine = 64 * 1024;

// Exactly n decimal digits at s[at...].
std::optional<int> digits(std::string_view s, size_t at, size_t n) {
  int v = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

bool leapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int daysInMonth(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leapYear(y) ? 29 : kDays[m - 1];
}

}  // namespace

std::string EncodePath(std::string_view path) { return base::PercentEncode(path, "/"); }

std::optional<std::string> DecodePath(std::string_view value) {
  auto out = base::PercentDecode(value);
  // A NUL, encoded or not, cannot be part of a path.
  if (!out || out->find('\0') != std::string::npos) return std::nullopt;
  return out;
}

bool HasDotDot(std::string_view path) {
  for (const std::string& el : base::Split(path, '/')) {
    if (el == "..") return true;
  }
  return false;
}

std::string FormatDate(std::chrono::system_clock::time_point t) {
  time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm tm {};
  localtime_r(&secs, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::optional<std::chrono::system_clock::time_point> ParseDate(std::string_view s) {
  if (s.size() != 19 || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':') {
    return std::nullopt;
  }
  auto year = digits(s, 0, 4), month = digits(s, 5, 2), day = digits(s, 8, 2);
  auto hour = digits(s, 11, 2), minute = digits(s, 14, 2), second = digits(s, 17, 2);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  if (*month < 1 || *month > 12 || *day < 1 || *day > daysInMonth(*year, *month) || *hour > 23 || *minute > 59 ||
      *second > 59) {
    return std::nullopt;
  }
  struct tm tm {};
  tm.tm_year = *year - 1900;
  tm.tm_mon = *month - 1;
  tm.tm_mday = *day;
  tm.tm_hour = *hour;
  tm.tm_min = *minute;
  tm.tm_sec = *second;
  tm.tm_isdst = -1;
  time_t secs = mktime(&tm);
  return std::chrono::system_clock::from_time_t(secs);
}

std::string FormatInfo(std::string_view orig, std::chrono::system_clock::time_point t) {
  std::string out = "[Trash Info]\nPath=";
  out += EncodePath(orig);
  out += "\nDeletionDate=";
  out += FormatDate(t);
  out += '\n';
  return out;
}

Info ParseInfo(std::string_view text) {
  Info info;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (line.size() > kMaxLine) continue;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (base::HasPrefix(line, "Path=")) {
      if (auto p = DecodePath(line.substr(5))) {
        // A path with ".." elements is kept as written, so that Restore
        // refuses it instead of going where a lexical clean would lead.
        info.Orig = HasDotDot(*p) ? *p : safepath::Clean(*p);
      }
    } else if (base::HasPrefix(line, "DeletionDate=")) {
      if (auto t = ParseDate(line.substr(13))) info.Deleted = *t;
    }
  }
  if (info.Orig.empty() || info.Orig[0] != '/') info.Orig.clear();
  return info;
}

}  // namespace quenlor::trash
