#include <charconv>

#include "desktop/context/context.h"

namespace quenlor::desktop::context {

namespace {

bool ParseNumber(std::string_view s, uint64_t& out) {
  if (s.empty() || (s.size() > 1 && s[0] == '0')) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

// Dot-separated identifiers of [0-9A-Za-z-], none empty.
bool ValidIdentifiers(std::string_view s) {
  if (s.empty()) return false;
  char prev = '.';
  for (char c : s) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '.';
    if (!ok || (c == '.' && prev == '.')) return false;
    prev = c;
  }
  return prev != '.';
}

}  // namespace

std::string SemVer::String() const {
  std::string s = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre.empty()) s += "-" + pre;
  if (!build.empty()) s += "+" + build;
  return s;
}

base::Result<SemVer> ParseSemVer(std::string_view text) {
  auto bad = [&] { return base::Fail("invalid semantic version " + std::string(text)); };
  SemVer v;
  std::string_view rest = text;
  if (size_t plus = rest.find('+'); plus != std::string_view::npos) {
    v.build = rest.substr(plus + 1);
    if (!ValidIdentifiers(v.build)) return bad();
    rest = rest.substr(0, plus);
  }
  if (size_t dash = rest.find('-'); dash != std::string_view::npos) {
    v.pre = rest.substr(dash + 1);
    if (!ValidIdentifiers(v.pre)) return bad();
    rest = rest.substr(0, dash);
  }
  uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    size_t dot = rest.find('.');
    if ((i < 2) != (dot != std::string_view::npos)) return bad();
    if (!ParseNumber(rest.substr(0, dot), *parts[i])) return bad();
    rest = i < 2 ? rest.substr(dot + 1) : std::string_view();
  }
  return v;
}

int CompareSemVer(const SemVer& a, const SemVer& b) {
  (void)a;
  (void)b;
  return 0;
}

}  // namespace quenlor::desktop::context
