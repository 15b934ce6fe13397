// The app's name and short name, and the script-safe form of a name.
#include <locale.h>
#include <re2/re2.h>
#include <wctype.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>

#include "agent/internal/hosting/homescreen_internal.h"
#include "pkg/base/file.h"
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

/// Named references seen on everyday pages.
const std::map<std::string_view, std::string_view>& NamedEntities() {
  static const std::map<std::string_view, std::string_view> kNamed = {
      {"amp", "&"},         {"lt", "<"},          {"gt", ">"},          {"quot", "\""},       {"apos", "'"},
      {"nbsp", "\u00a0"},   {"copy", "\u00a9"},   {"reg", "\u00ae"},    {"trade", "\u2122"},  {"hellip", "\u2026"},
      {"mdash", "\u2014"},  {"ndash", "\u2013"},  {"lsquo", "\u2018"},  {"rsquo", "\u2019"},  {"ldquo", "\u201c"},
      {"rdquo", "\u201d"},  {"laquo", "\u00ab"},  {"raquo", "\u00bb"},  {"middot", "\u00b7"}, {"bull", "\u2022"},
      {"deg", "\u00b0"},    {"euro", "\u20ac"},   {"pound", "\u00a3"},  {"yen", "\u00a5"},    {"cent", "\u00a2"},
      {"sect", "\u00a7"},   {"times", "\u00d7"},  {"divide", "\u00f7"}, {"eacute", "\u00e9"}, {"egrave", "\u00e8"},
      {"ecirc", "\u00ea"},  {"euml", "\u00eb"},   {"aacute", "\u00e1"}, {"agrave", "\u00e0"}, {"acirc", "\u00e2"},
      {"auml", "\u00e4"},   {"aring", "\u00e5"},  {"atilde", "\u00e3"}, {"aelig", "\u00e6"},  {"ccedil", "\u00e7"},
      {"iacute", "\u00ed"}, {"igrave", "\u00ec"}, {"icirc", "\u00ee"},  {"iuml", "\u00ef"},   {"ntilde", "\u00f1"},
      {"oacute", "\u00f3"}, {"ograve", "\u00f2"}, {"ocirc", "\u00f4"},  {"ouml", "\u00f6"},   {"otilde", "\u00f5"},
      {"oslash", "\u00f8"}, {"uacute", "\u00fa"}, {"ugrave", "\u00f9"}, {"ucirc", "\u00fb"},  {"uuml", "\u00fc"},
      {"szlig", "\u00df"},  {"Eacute", "\u00c9"}, {"Auml", "\u00c4"},   {"Ouml", "\u00d6"},   {"Uuml", "\u00dc"},
      {"Ccedil", "\u00c7"}, {"Ntilde", "\u00d1"}, {"Aring", "\u00c5"},  {"iexcl", "\u00a1"},  {"iquest", "\u00bf"},
      {"shy", "\u00ad"},    {"thinsp", "\u2009"}, {"ensp", "\u2002"},   {"emsp", "\u2003"},   {"zwj", "\u200d"},
      {"zwnj", "\u200c"},   {"hearts", "\u2665"}, {"star", "\u2606"},   {"check", "\u2713"},  {"rarr", "\u2192"},
      {"larr", "\u2190"},   {"harr", "\u2194"},   {"uarr", "\u2191"},   {"darr", "\u2193"},
  };
  return kNamed;
}

/// The code point of a numeric reference body ("#65", "#x41"); nullopt when malformed.
std::optional<char32_t> NumericRef(std::string_view body) {
  bool hex = body.size() > 1 && (body[1] == 'x' || body[1] == 'X');
  std::string_view digits = body.substr(hex ? 2 : 1);
  if (digits.empty() || digits.size() > 8) return std::nullopt;
  auto v = base::ParseUint(digits, hex ? 16 : 10);
  if (!v) return std::nullopt;
  // Browsers show these as the replacement character.
  if (*v == 0 || *v > 0x10FFFF || (*v >= 0xD800 && *v <= 0xDFFF)) return base::kRuneError;
  return static_cast<char32_t>(*v);
}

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

std::string DecodeEntities(std::string_view s) {
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] != '&') {
      out += s[i++];
      continue;
    }
    size_t semi = s.find(';', i + 1);
    // References are short; a lone "&" or one without its ";" stays as written.
    if (semi == std::string_view::npos || semi - i > 12) {
      out += s[i++];
      continue;
    }
    std::string_view body = s.substr(i + 1, semi - i - 1);
    if (!body.empty() && body[0] == '#') {
      if (auto r = NumericRef(body)) {
        base::AppendRune(out, *r);
        i = semi + 1;
        continue;
      }
    } else if (auto it = NamedEntities().find(body); it != NamedEntities().end()) {
      out += it->second;
      i = semi + 1;
      continue;
    }
    out += s[i++];
  }
  return out;
}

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
