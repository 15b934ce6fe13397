// HTML character references, decoded the way a browser reads them in text.
#include "pkg/base/html.h"

#include <cstdint>

#include "pkg/base/utf8.h"

namespace quenlor::base {
namespace {

struct NamedRef {
  std::string_view name;
  char32_t rune;
};

// The named references that show up in the labels of app screens and web
// pages; names are case-sensitive as in HTML.
constexpr NamedRef kNamedRefs[] = {
    {"amp", '&'},      {"lt", '<'},       {"gt", '>'},        {"quot", '"'},      {"apos", '\''},
    {"nbsp", 0xA0},    {"ensp", 0x2002},  {"emsp", 0x2003},   {"thinsp", 0x2009}, {"zwnj", 0x200C},
    {"zwj", 0x200D},   {"lrm", 0x200E},   {"rlm", 0x200F},    {"shy", 0xAD},      {"ndash", 0x2013},
    {"mdash", 0x2014}, {"lsquo", 0x2018}, {"rsquo", 0x2019},  {"sbquo", 0x201A},  {"ldquo", 0x201C},
    {"rdquo", 0x201D}, {"bdquo", 0x201E}, {"bull", 0x2022},   {"hellip", 0x2026}, {"middot", 0xB7},
    {"laquo", 0xAB},   {"raquo", 0xBB},   {"lsaquo", 0x2039}, {"rsaquo", 0x203A}, {"copy", 0xA9},
    {"reg", 0xAE},     {"trade", 0x2122}, {"deg", 0xB0},      {"plusmn", 0xB1},   {"times", 0xD7},
    {"divide", 0xF7},  {"micro", 0xB5},   {"para", 0xB6},     {"sect", 0xA7},     {"cent", 0xA2},
    {"pound", 0xA3},   {"yen", 0xA5},     {"euro", 0x20AC},   {"curren", 0xA4},   {"iexcl", 0xA1},
    {"iquest", 0xBF},  {"larr", 0x2190},  {"uarr", 0x2191},   {"rarr", 0x2192},   {"darr", 0x2193},
    {"harr", 0x2194},  {"check", 0x2713}, {"star", 0x2606},   {"hearts", 0x2665}, {"frac12", 0xBD},
    {"frac14", 0xBC},  {"frac34", 0xBE},  {"sup2", 0xB2},     {"sup3", 0xB3},     {"ordf", 0xAA},
    {"ordm", 0xBA},    {"Agrave", 0xC0},  {"Aacute", 0xC1},   {"Acirc", 0xC2},    {"Atilde", 0xC3},
    {"Auml", 0xC4},    {"Aring", 0xC5},   {"AElig", 0xC6},    {"Ccedil", 0xC7},   {"Egrave", 0xC8},
    {"Eacute", 0xC9},  {"Ecirc", 0xCA},   {"Euml", 0xCB},     {"Igrave", 0xCC},   {"Iacute", 0xCD},
    {"Icirc", 0xCE},   {"Iuml", 0xCF},    {"Ntilde", 0xD1},   {"Ograve", 0xD2},   {"Oacute", 0xD3},
    {"Ocirc", 0xD4},   {"Otilde", 0xD5},  {"Ouml", 0xD6},     {"Oslash", 0xD8},   {"Ugrave", 0xD9},
    {"Uacute", 0xDA},  {"Ucirc", 0xDB},   {"Uuml", 0xDC},     {"Yacute", 0xDD},   {"szlig", 0xDF},
    {"agrave", 0xE0},  {"aacute", 0xE1},  {"acirc", 0xE2},    {"atilde", 0xE3},   {"auml", 0xE4},
    {"aring", 0xE5},   {"aelig", 0xE6},   {"ccedil", 0xE7},   {"egrave", 0xE8},   {"eacute", 0xE9},
    {"ecirc", 0xEA},   {"euml", 0xEB},    {"igrave", 0xEC},   {"iacute", 0xED},   {"icirc", 0xEE},
    {"iuml", 0xEF},    {"ntilde", 0xF1},  {"ograve", 0xF2},   {"oacute", 0xF3},   {"ocirc", 0xF4},
    {"otilde", 0xF5},  {"ouml", 0xF6},    {"oslash", 0xF8},   {"ugrave", 0xF9},   {"uacute", 0xFA},
    {"ucirc", 0xFB},   {"uuml", 0xFC},    {"yacute", 0xFD},   {"yuml", 0xFF},     {"Tab", '\t'},
    {"NewLine", '\n'},
};

// The names that old pages write without the ";" and that HTML still reads
// so: the Latin-1 ones and amp, lt, gt, quot.
bool IsLegacyName(const NamedRef& ref) {
  return (ref.rune >= 0xA0 && ref.rune <= 0xFF) || ref.name == "amp" || ref.name == "lt" || ref.name == "gt" ||
         ref.name == "quot";
}

// What the numeric references 128 to 159 stand for: the Windows-1252
// characters that pages mean by them, as browsers read them.
constexpr char32_t kCp1252[32] = {
    0x20AC, 0x81,   0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x8D,   0x017D, 0x8F,   0x90,   0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x9D,   0x017E, 0x0178,
};

bool IsAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes the reference at text[0] == '&'; gives the bytes used (0 when the
// text there is no reference) and appends the character.
size_t DecodeOne(std::string_view text, std::string& out) {
  if (text.size() < 3) return 0;
  if (text[1] == '#') {
    size_t i = 2;
    bool hex = i < text.size() && (text[i] == 'x' || text[i] == 'X');
    if (hex) ++i;
    size_t digits_from = i;
    uint32_t code = 0;
    bool too_big = false;
    while (i < text.size()) {
      int v = hex ? HexValue(text[i]) : (text[i] >= '0' && text[i] <= '9' ? text[i] - '0' : -1);
      if (v < 0) break;
      code = code * (hex ? 16 : 10) + static_cast<uint32_t>(v);
      if (code > 0x10FFFF) too_big = true, code = 0x110000;
      ++i;
    }
    if (i == digits_from) return 0;
    if (i < text.size() && text[i] == ';') ++i;
    char32_t r = static_cast<char32_t>(code);
    if (too_big || code == 0 || (code >= 0xD800 && code <= 0xDFFF)) {
      r = kRuneError;
    } else if (code >= 0x80 && code <= 0x9F) {
      r = kCp1252[code - 0x80];
    }
    AppendRune(out, r);
    return i;
  }
  size_t end = 1;
  while (end < text.size() && end < 40 && IsAlnum(text[end])) ++end;
  if (end == 1) return 0;
  std::string_view name = text.substr(1, end - 1);
  if (end < text.size() && text[end] == ';') {
    for (const auto& ref : kNamedRefs) {
      if (ref.name == name) {
        AppendRune(out, ref.rune);
        return end + 1;
      }
    }
  }
  // Without its ";" (or with a name we do not know), the longest legacy
  // name the letters start with stands for its character: "&ampx" is "&x".
  const NamedRef* legacy = nullptr;
  for (const auto& ref : kNamedRefs) {
    if (IsLegacyName(ref) && name.starts_with(ref.name) && (!legacy || ref.name.size() > legacy->name.size())) {
      legacy = &ref;
    }
  }
  if (!legacy) return 0;
  AppendRune(out, legacy->rune);
  return 1 + legacy->name.size();
}

}  // namespace

std::string DecodeCharRefs(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '&') {
      size_t used = DecodeOne(text.substr(i), out);
      if (used > 0) {
        i += used;
        continue;
      }
    }
    out += text[i++];
  }
  return out;
}

}  // namespace quenlor::base
