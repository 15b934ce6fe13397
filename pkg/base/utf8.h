// UTF-8 helpers: decoding, validity, repair and cutting at character boundaries.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace quenlor::base {

inline constexpr char32_t kRuneError = 0xFFFD;

/// Decodes the first rune of s: (rune, byte length). An invalid or truncated
/// sequence gives (kRuneError, 1); an empty s gives (kRuneError, 0).
std::pair<char32_t, size_t> DecodeRune(std::string_view s);
void AppendRune(std::string& out, char32_t r);
bool ValidUTF8(std::string_view s);
/// Replaces every invalid byte sequence with U+FFFD.
std::string RepairUTF8(std::string_view s);
/// The longest prefix of at most max bytes that does not split a character.
/// Only valid characters count as such (DecodeRune's): the bytes of an
/// overlong form, a surrogate or a broken sequence may be cut apart.
std::string_view TruncateUTF8(std::string_view s, size_t max);
/// The first max characters of s (all of s when it has fewer), an invalid
/// byte counting as one character.
std::string_view CutRunes(std::string_view s, size_t max);
/// The characters (code points) of s, an invalid byte counting as one.
size_t RuneCount(std::string_view s);
/// Whether Go's strconv would print the rune as it is (not escape it).
bool IsPrintRune(char32_t r);
/// Unicode white space (the characters Go's unicode.IsSpace takes).
bool IsSpaceRune(char32_t r);
/// s without the Unicode white space (IsSpaceRune) at both ends; an invalid
/// byte is not white space and stays.
std::string_view TrimSpaceRunes(std::string_view s);

}  // namespace quenlor::base
