#include "pkg/base/utf8.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace quenlor::base {

std::pair<char32_t, size_t> DecodeRune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c0 = b(0);
  if (c0 < 0x80) return {c0, 1};
  size_t len;
  char32_t r, min;
  if (c0 >= 0xC2 && c0 <= 0xDF) { len = 2; r = c0 & 0x1F; min = 0x80; }
  else if (c0 >= 0xE0 && c0 <= 0xEF) { len = 3; r = c0 & 0x0F; min = 0x800; }
  else if (c0 >= 0xF0 && c0 <= 0xF4) { len = 4; r = c0 & 0x07; min = 0x10000; }
  else return {kRuneError, 1};
  if (s.size() < len) return {kRuneError, 1};
  for (size_t i = 1; i < len; ++i) {
    if ((b(i) & 0xC0) != 0x80) return {kRuneError, 1};
    r = (r << 6) | (b(i) & 0x3F);
  }
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return {kRuneError, 1};
  return {r, len};
}

void AppendRune(std::string& out, char32_t r) {
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

bool ValidUTF8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    // Eight ASCII bytes at a time.
    uint64_t w;
    if (i + 8 <= s.size() && (std::memcpy(&w, s.data() + i, 8), (w & 0x8080808080808080ull) == 0)) {
      i += 8;
      continue;
    }
    if (static_cast<unsigned char>(s[i]) < 0x80) { ++i; continue; }
    auto [r, n] = DecodeRune(s.substr(i));
    if (r == kRuneError && n == 1) return false;
    i += n;
  }
  return true;
}

std::string RepairUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) { out += s[i++]; continue; }
    auto [r, n] = DecodeRune(s.substr(i));
    if (r == kRuneError && n == 1) {
      AppendRune(out, kRuneError);
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  return out;
}

std::string_view TruncateUTF8(std::string_view s, size_t max) {
  if (s.size() <= max) return s;
  // The byte at max may continue a character that starts up to three bytes
  // before it; only a whole, valid character is kept out of the cut.
  size_t start = max;
  while (start > 0 && max - start < 3 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  if (start < max) {
    auto [r, n] = DecodeRune(s.substr(start));
    if (n > 1 && start + n > max) return s.substr(0, start);
  }
  return s.substr(0, max);
}

bool IsPrintRune(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  if (r >= 0x80 && r <= 0xA0) return false;
  if (r == 0xAD || r == 0x1680 || r == 0x180E) return false;
  if (r >= 0x2000 && r <= 0x200F) return false;
  if (r >= 0x2028 && r <= 0x202F) return false;
  if (r >= 0x205F && r <= 0x206F) return false;
  if (r == 0x3000 || r == 0xFEFF) return false;
  if (r >= 0xD800 && r <= 0xDFFF) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  if ((r & 0xFFFE) == 0xFFFE) return false;
  if (r >= 0xF0000) return false;
  return r <= 0x10FFFF;
}

std::string_view CutRunes(std::string_view s, size_t max) {
  size_t i = 0;
  for (size_t count = 0; i < s.size() && count < max; ++count) {
    i += static_cast<unsigned char>(s[i]) < 0x80 ? 1 : DecodeRune(s.substr(i)).second;
  }
  return s.substr(0, i);
}

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n)
    i += static_cast<unsigned char>(s[i]) < 0x80 ? 1 : std::max<size_t>(1, DecodeRune(s.substr(i)).second);
  return n;
}

bool IsSpaceRune(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string_view TrimSpaceRunes(std::string_view s) {
  // Only the runes trimmed and the one that stops each end are decoded.
  while (!s.empty()) {
    auto [r, n] = DecodeRune(s);
    if (!IsSpaceRune(r)) break;
    s.remove_prefix(n);
  }
  if (s.empty()) return {};
  // The last rune starts at the nearest byte within three of the end that is
  // not a continuation byte; when what starts there does not end at the end,
  // the last byte is an invalid one, which stays.
  while (true) {
    size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    auto [r, n] = DecodeRune(s.substr(start));
    if (start + n != s.size() || !IsSpaceRune(r)) break;
    s.remove_suffix(n);
  }
  return s;
}

}  // namespace quenlor::base
