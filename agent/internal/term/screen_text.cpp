#include "agent/internal/term/screen_text.h"

#include <locale.h>
#include <wctype.h>

#include "pkg/base/utf8.h"

namespace quenlor::term {
namespace {

// Full Unicode case mapping needs a UTF-8 character type; the C locale of
// glibc maps ASCII only. The locale object is made once and never freed.
locale_t UTF8Locale() {
  static locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return l;
  }();
  return loc;
}

char32_t LowerRune(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + ('a' - 'A') : r;
  locale_t loc = UTF8Locale();
  if (loc == static_cast<locale_t>(nullptr)) return r;
  wint_t l = towlower_l(static_cast<wint_t>(r), loc);
  return static_cast<char32_t>(l);
}

}  // namespace

std::string_view TrimSpaceText(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    auto [r, n] = base::DecodeRune(s.substr(start));
    if (!base::IsSpaceRune(r) || (r == base::kRuneError && n == 1)) break;
    start += n;
  }
  s.remove_prefix(start);
  // Walk forward remembering where the last non-space character ended, so
  // that multi-byte spaces at the end are found without decoding backwards.
  size_t end = 0;
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = base::DecodeRune(s.substr(i));
    i += n;
    if (!base::IsSpaceRune(r)) end = i;
  }
  return s.substr(0, end);
}

bool IsBlankText(std::string_view s) { return TrimSpaceText(s).empty(); }

std::string ToLowerText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out += static_cast<char>((c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c);
      ++i;
      continue;
    }
    auto [r, n] = base::DecodeRune(s.substr(i));
    base::AppendRune(out, LowerRune(r));
    i += n;
  }
  return out;
}

size_t RuneCount(std::string_view s) {
  size_t count = 0;
  for (size_t i = 0; i < s.size(); ++count) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    i += base::DecodeRune(s.substr(i)).second;
  }
  return count;
}

}  // namespace quenlor::term
