#include "agent/internal/automations/text.h"

#include "pkg/base/rfc3339.h"
#include "pkg/base/utf8.h"

namespace quenlor::automations {

namespace {

constexpr std::string_view kEllipsis = "\u2026";
constexpr size_t kOneLineMax = 200;

}  // namespace

std::string oneLine(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool gap = false;
  while (!s.empty()) {
    auto [r, n] = base::DecodeRune(s);
    if (base::IsSpaceRune(r)) {
      gap = true;
    } else {
      if (gap && !out.empty()) out += ' ';
      gap = false;
      out.append(s.substr(0, n));
    }
    s.remove_prefix(n);
  }
  return clip(out, kOneLineMax);
}

std::string clip(std::string_view s, size_t max) {
  if (s.size() <= max) return std::string(s);
  std::string out(base::TruncateUTF8(s, max == 0 ? 0 : max - 1));
  out += kEllipsis;
  return out;
}

std::string formatPointInTime(Time t) { return base::FormatRFC3339(t, base::TimeZone::kLocal); }

}  // namespace quenlor::automations
