// Unicode text helpers for rendered terminal lines: white space, lower case
// and lengths counted in characters (code points) rather than bytes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quenlor::term {

/// s without leading and trailing Unicode white space. Invalid UTF-8 is
/// never trimmed.
std::string_view TrimSpaceText(std::string_view s);
/// True when s is empty or holds nothing but Unicode white space.
bool IsBlankText(std::string_view s);
/// s lower-cased character by character (Unicode simple case mapping).
/// Invalid bytes become U+FFFD, so the result has exactly as many characters
/// as s has when read with DecodeRune.
std::string ToLowerText(std::string_view s);
/// Characters in s, an invalid byte counting as one.
size_t RuneCount(std::string_view s);

}  // namespace quenlor::term
