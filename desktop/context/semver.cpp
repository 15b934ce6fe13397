#include <algorithm>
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

// A numeric identifier of a pre-release part has no leading zero ("01").
bool NoLeadingZeros(std::string_view s) {
  while (!s.empty()) {
    size_t dot = s.find('.');
    std::string_view id = s.substr(0, dot);
    if (id.size() > 1 && id[0] == '0' && id.find_first_not_of("0123456789") == std::string_view::npos) return false;
    s = dot == std::string_view::npos ? std::string_view() : s.substr(dot + 1);
  }
  return true;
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
    if (!ValidIdentifiers(v.pre) || !NoLeadingZeros(v.pre)) return bad();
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

namespace {

int Sign(auto a, auto b) { return a < b ? -1 : (a > b ? 1 : 0); }

bool AllDigits(std::string_view s) { return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos; }

// One identifier of a pre-release or build part: numeric ones compare as
// numbers (by length first, so long digit runs never overflow) and sort
// below alphanumeric ones, which compare as text.
int CompareIdentifier(std::string_view a, std::string_view b) {
  bool an = AllDigits(a), bn = AllDigits(b);
  if (an && bn) {
    a.remove_prefix(std::min(a.find_first_not_of('0'), a.size() - 1));
    b.remove_prefix(std::min(b.find_first_not_of('0'), b.size() - 1));
    if (a.size() != b.size()) return Sign(a.size(), b.size());
    return Sign(a.compare(b), 0);
  }
  if (an != bn) return an ? -1 : 1;
  return Sign(a.compare(b), 0);
}

// Two non-empty lists of identifiers, one by one; of two lists that agree
// as far as the shorter goes, the shorter is lower.
int CompareIdentifiers(std::string_view a, std::string_view b) {
  while (true) {
    size_t ad = a.find('.'), bd = b.find('.');
    if (int c = CompareIdentifier(a.substr(0, ad), b.substr(0, bd)); c != 0) return c;
    bool a_more = ad != std::string_view::npos, b_more = bd != std::string_view::npos;
    if (!a_more || !b_more) return Sign(a_more ? 1 : 0, b_more ? 1 : 0);
    a.remove_prefix(ad + 1);
    b.remove_prefix(bd + 1);
  }
}

int ComparePre(std::string_view a, std::string_view b) {
  // A version without a pre-release part is greater than one with it.
  if (a.empty() || b.empty()) return Sign(a.empty() ? 1 : 0, b.empty() ? 1 : 0);
  return CompareIdentifiers(a, b);
}

int CompareBuild(std::string_view a, std::string_view b) {
  // A version without a build part is lower than one with it.
  if (a.empty() || b.empty()) return Sign(a.empty() ? 0 : 1, b.empty() ? 0 : 1);
  if (int c = CompareIdentifiers(a, b); c != 0) return c;
  // Numbers equal but for leading zeros ("7" and "007"): the text decides,
  // so that only equal versions compare equal.
  return Sign(a.compare(b), 0);
}

}  // namespace

int CompareSemVer(const SemVer& a, const SemVer& b) {
  if (int c = Sign(a.major, b.major); c != 0) return c;
  if (int c = Sign(a.minor, b.minor); c != 0) return c;
  if (int c = Sign(a.patch, b.patch); c != 0) return c;
  if (int c = ComparePre(a.pre, b.pre); c != 0) return c;
  return CompareBuild(a.build, b.build);
}

bool IsNewerVersion(std::string_view text, std::string_view current) {
  auto v = ParseSemVer(text);
  auto cur = ParseSemVer(current);
  return v && cur && CompareSemVer(*v, *cur) > 0;
}

}  // namespace quenlor::desktop::context
