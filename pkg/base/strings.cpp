#include "pkg/base/strings.h"

#include <locale.h>
#include <wctype.h>

#include <cerrno>
#include <cstdlib>

#include "pkg/base/hex.h"
#include "pkg/base/utf8.h"

namespace quenlor::base {

std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
  if (from.empty()) return std::string(s);
  std::string out;
  out.reserve(s.size());
  size_t copied = 0;
  for (size_t at = s.find(from); at != std::string_view::npos; at = s.find(from, copied)) {
    out.append(s, copied, at - copied);
    out += to;
    copied = at + from.size();
  }
  out.append(s, copied, std::string_view::npos);
  return out;
}

std::string_view TrimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

namespace {

// The C library's Unicode tables; none when the locale is missing.
locale_t UnicodeLocale() {
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return loc;
}

// Simple case folding through the C library's Unicode tables.
char32_t Fold(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + ('a' - 'A') : r;
  const locale_t loc = UnicodeLocale();
  if (!loc) return r;
  if (r == 0x212A) return 'k';  // Kelvin sign
  if (r == 0x017F) return 's';  // long s
  return static_cast<char32_t>(towlower_l(towupper_l(static_cast<wint_t>(r), loc), loc));
}

}  // namespace

std::string ToLowerUnicode(std::string_view s) {
  const locale_t loc = UnicodeLocale();
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    auto [r, n] = DecodeRune(s);
    if (r == kRuneError && n == 1) {
      out += s[0];  // an invalid byte stays as it is
    } else if (r == 0x130) {
      out += "i\xCC\x87";  // İ lower-cases to i and a combining dot
    } else if (r < 0x80) {
      out += static_cast<char>((r >= 'A' && r <= 'Z') ? r + ('a' - 'A') : r);
    } else {
      AppendRune(out, loc ? static_cast<char32_t>(towlower_l(static_cast<wint_t>(r), loc)) : r);
    }
    s.remove_prefix(n == 0 ? 1 : n);
  }
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  while (!a.empty() && !b.empty()) {
    auto [ra, na] = DecodeRune(a);
    auto [rb, nb] = DecodeRune(b);
    if (ra != rb && Fold(ra) != Fold(rb)) return false;
    a.remove_prefix(na);
    b.remove_prefix(nb);
  }
  return a.empty() && b.empty();
}

std::string Join(const std::vector<std::string>& items, char sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += sep;
    out += items[i];
  }
  return out;
}

std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

bool HasPrefix(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }
bool HasSuffix(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }

std::optional<long long> ParseInt(std::string_view s) {
  if (s.empty() || s.size() > 32) return std::nullopt;
  std::string tmp(s);
  if (!(tmp[0] == '-' || tmp[0] == '+' || (tmp[0] >= '0' && tmp[0] <= '9'))) return std::nullopt;
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(tmp.c_str(), &end, 10);
  if (errno != 0 || end != tmp.c_str() + tmp.size()) return std::nullopt;
  return v;
}

std::optional<unsigned long long> ParseUint(std::string_view s, int base) {
  if (s.empty() || s.size() > 64) return std::nullopt;
  std::string tmp(s);
  for (char c : tmp) {
    bool ok = (c >= '0' && c <= '9') || (base == 16 && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')));
    if (!ok) return std::nullopt;
  }
  errno = 0;
  char* end = nullptr;
  unsigned long long v = std::strtoull(tmp.c_str(), &end, base);
  if (errno != 0 || end != tmp.c_str() + tmp.size()) return std::nullopt;
  return v;
}

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; };
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && space(s[i])) ++i;
    const size_t start = i;
    while (i < s.size() && !space(s[i])) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

std::string ShellQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

std::string ListText(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ' ';
    out += items[i];
  }
  return out + "]";
}

std::string PathBase(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return "/";
  size_t pos = p.rfind('/');
  if (pos != std::string_view::npos) p.remove_prefix(pos + 1);
  return std::string(p);
}

std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::string PercentEncode(std::string_view s, std::string_view keep) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                 c == '_' || c == '~' || keep.find(static_cast<char>(c)) != std::string_view::npos;
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string QueryEscape(std::string_view s) {
  std::string enc = PercentEncode(s), out;
  out.reserve(enc.size());
  for (size_t i = 0; i < enc.size(); ++i) {
    if (enc.compare(i, 3, "%20") == 0) {
      out += '+';
      i += 2;
    } else {
      out += enc[i];
    }
  }
  return out;
}

namespace {

/// The decoding of both forms: false for a bad escape when strict, which
/// otherwise stands for itself.
bool Unescape(std::string_view s, bool form, bool strict, std::string& out) {
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (form && s[i] == '+') {
      out += ' ';
      continue;
    }
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    const auto byte = i + 2 < s.size() ? HexDecode(s.substr(i + 1, 2)) : std::nullopt;
    if (!byte) {
      if (strict) return false;
      out += '%';
      continue;
    }
    out += *byte;
    i += 2;
  }
  return true;
}

}  // namespace

std::optional<std::string> PercentDecode(std::string_view s) {
  std::string out;
  if (!Unescape(s, false, true, out)) return std::nullopt;
  return out;
}

std::string FormDecode(std::string_view s) {
  std::string out;
  Unescape(s, true, false, out);
  return out;
}

}  // namespace quenlor::base
