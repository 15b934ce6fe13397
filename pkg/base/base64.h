// Base64 (RFC 4648) in its standard and URL alphabets, padded or not: the
// text form of keys, digests, tokens and bodies. Decoding is strict.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quenlor::base {

/// Which Base64: the alphabet ("+/" or the URL's "-_") and whether the text
/// ends with '=' padding to a multiple of four characters.
struct Base64Form {
  bool url = false;
  bool pad = true;
};
inline constexpr Base64Form kBase64Std{};
inline constexpr Base64Form kBase64RawURL{.url = true, .pad = false};

std::string Base64Encode(std::string_view data, Base64Form form = kBase64Std);

/// The bytes of text in exactly the given form; nullopt for anything else:
/// a character outside the alphabet (white space included), padding missing,
/// misplaced or where the form has none, a length no encoding has, or
/// unused bits that are not zero.
std::optional<std::string> Base64Decode(std::string_view text, Base64Form form = kBase64Std);

}  // namespace quenlor::base
