// The app's name and short name, and the script-safe form of a name.
#include <locale.h>
#include <re2/re2.h>
#include <wctype.h>

#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "agent/internal/hosting/homescreen_internal.h"
#include "pkg/base/file.h"
#include "pkg/base/html.h"
#include "pkg/base/json.h"
#include "pkg/base/strings.h"
#include "pkg/base/utf8.h"
#include "pkg/safepath/safepath.h"

namespace quenlor::hosting::home {

namespace {

constexpr size_t kMaxName = 45;
constexpr size_t kMaxShort = 12;

locale_t UTF8Locale() {
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return loc;
}

std::u32string Runes(std::string_view s) {
  std::u32string out;
  while (!s.empty()) {
    auto [r, n] = base::DecodeRune(s);
    out.push_back(r);
    s.remove_prefix(n);
  }
  return out;
}

std::string Utf8(std::u32string_view rs) {
  std::string out;
  for (char32_t r : rs) base::AppendRune(out, r);
  return out;
}

size_t RuneCount(std::string_view s) { return Runes(s).size(); }

/// s without leading and trailing Unicode white space.
std::string TrimUnicode(std::string_view s) {
  std::u32string rs = Runes(s);
  size_t b = 0, e = rs.size();
  while (b < e && base::IsSpaceRune(rs[b])) ++b;
  while (e > b && base::IsSpaceRune(rs[e - 1])) --e;
  return Utf8(std::u32string_view(rs).substr(b, e - b));
}

std::string CapName(std::string s) {
  if (RuneCount(s) > kMaxName) s = TrimUnicode(base::CutRunes(s, kMaxName));
  return s;
}

char32_t ToUpper(char32_t c) { return static_cast<char32_t>(towupper_l(static_cast<wint_t>(c), UTF8Locale())); }

}  // namespace

std::string AsciiJSString(std::string_view s) {
  std::string out = "\"";
  char buf[8];
  auto unit = [&](unsigned u) {
    std::snprintf(buf, sizeof buf, "\\u%04x", u);
    out += buf;
  };
  for (char32_t r : Runes(s)) {
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (r < 32 || r > 126 || r == '<' || r == '>' || r == '&') {
      if (r >= 0x10000) {
        const unsigned v = r - 0x10000;
        unit(0xD800 + (v >> 10));
        unit(0xDC00 + (v & 0x3FF));
      } else {
        unit(r);
      }
    } else {
      out += static_cast<char>(r);
    }
  }
  out += '"';
  return out;
}

std::string DecodeEntities(std::string_view s) { return base::DecodeCharRefs(s); }

std::string PrettyName(std::string_view s) {
  if (base::HasPrefix(s, "@")) s.remove_prefix(1);
  if (size_t slash = s.rfind('/'); slash != std::string_view::npos) s = s.substr(slash + 1);
  std::vector<std::u32string> words(1);
  for (char32_t r : Runes(s)) {
    if (r == '-' || r == '.' || r == '_' || r == ' ') {
      if (!words.back().empty()) words.emplace_back();
      continue;
    }
    words.back().push_back(words.back().empty() ? ToUpper(r) : r);
  }
  if (words.back().empty()) words.pop_back();
  if (words.empty()) return "My App";
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out += ' ';
    out += Utf8(w);
  }
  return out;
}

std::string AppName(const std::optional<std::string>& page, const std::string& projectPath) {
  if (page) {
    static const re2::RE2 kTitle("(?is)<title[^>]*>(.*?)</title>");
    std::string title;
    if (re2::RE2::PartialMatch(*page, kTitle, &title)) {
      std::string name = TrimUnicode(DecodeEntities(title));
      if (!name.empty()) return CapName(std::move(name));
    }
  }
  if (auto text = base::ReadFile(base::JoinPath(projectPath, "package.json"))) {
    if (auto pkg = base::ParseJSON(*text); pkg && pkg->is_object()) {
      if (auto d = base::GetString(*pkg, "displayName"); d && !d->empty()) return CapName(*d);
      if (auto n = base::GetString(*pkg, "name"); n && !n->empty()) return CapName(PrettyName(*n));
    }
  }
  std::error_code ec;
  const std::string folder = safepath::Clean(std::filesystem::absolute(projectPath, ec).string());
  return CapName(PrettyName(base::PathBase(folder)));
}

std::string ShortName(std::string_view name) {
  if (RuneCount(name) <= kMaxShort) return std::string(name);
  for (std::string_view sep : {" - ", " | ", " \u2014 ", ": "}) {
    size_t at = name.find(sep);
    // "After the first character": the text before it is not empty.
    if (at == std::string_view::npos || at == 0) continue;
    std::string_view before = name.substr(0, at);
    if (RuneCount(before) <= kMaxShort) return std::string(before);
  }
  std::vector<std::u32string> words;
  std::u32string cur;
  for (char32_t r : Runes(name)) {
    if (base::IsSpaceRune(r)) {
      if (!cur.empty()) words.push_back(std::move(cur));
      cur.clear();
    } else {
      cur.push_back(r);
    }
  }
  if (!cur.empty()) words.push_back(std::move(cur));
  std::u32string taken;
  for (const auto& w : words) {
    if (taken.size() + 1 + w.size() > kMaxShort) break;
    if (!taken.empty()) taken += U' ';
    taken += w;
  }
  if (taken.empty()) return TrimUnicode(base::CutRunes(name, kMaxShort));
  return Utf8(taken);
}

}  // namespace quenlor::hosting::home
