#include <cstdint>
#include <limits>

#include "desktop/toolchain/toolchain.h"

namespace quenlor::desktop::toolchain {

namespace {

// A decimal number of the type's range, a leading "+" allowed.
std::optional<uint64_t> ParsePiece(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// A decimal integer with an optional sign; the texts here are at most ten
// bytes, so the value always fits.
std::optional<int64_t> ParseSigned(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || s.size() > 18) return std::nullopt;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return neg ? -v : v;
}

// Days from 1970-01-01 of a proleptic Gregorian date (H. Hinnant's
// days_from_civil), month and day taken as they are.
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  y -= m <= 2 ? 1 : 0;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

}  // namespace

std::vector<uint64_t> VersionNumbers(std::string_view v) {
  while (!v.empty() && v.front() == 'v') v.remove_prefix(1);
  if (auto cut = v.find_first_of("-+"); cut != std::string_view::npos) v = v.substr(0, cut);
  std::vector<uint64_t> out;
  size_t start = 0;
  while (true) {
    const size_t dot = v.find('.', start);
    const std::string_view piece =
        v.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    out.push_back(ParsePiece(piece).value_or(0));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

bool CompareVersions(std::string_view a, std::string_view b) {
  const auto na = VersionNumbers(a);
  const auto nb = VersionNumbers(b);
  const size_t n = std::max(na.size(), nb.size());
  for (size_t i = 0; i < n; ++i) {
    const uint64_t x = i < na.size() ? na[i] : 0;
    const uint64_t y = i < nb.size() ? nb[i] : 0;
    if (x != y) return x > y;
  }
  return false;
}

std::optional<int64_t> ReleaseDateOf(std::string_view ts) {
  if (ts.size() < 10) return std::nullopt;
  // The cut after the tenth byte must fall between characters.
  if (ts.size() > 10 && (static_cast<unsigned char>(ts[10]) & 0xC0) == 0x80) return std::nullopt;
  const std::string_view head = ts.substr(0, 10);
  int64_t parts[3];
  size_t start = 0;
  for (int i = 0; i < 3; ++i) {
    if (start > head.size()) return std::nullopt;
    const size_t dash = head.find('-', start);
    const std::string_view piece =
        head.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start);
    auto v = ParseSigned(piece);
    if (!v) return std::nullopt;
    parts[i] = *v;
    start = dash == std::string_view::npos ? head.size() + 1 : dash + 1;
  }
  return DaysFromCivil(parts[0], parts[1], parts[2]);
}

}  // namespace quenlor::desktop::toolchain
