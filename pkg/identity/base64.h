// Standard base64 (RFC 4648, with padding), the text form of keys in key
// files, pin files and the service's answers.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quenlor::identity {

/// Standard alphabet, padded with '='.
std::string Base64Encode(std::string_view data);

/// Strict decoding of the standard padded form: the length must be a
/// multiple of four, padding only at the end, unused bits zero. Nothing else
/// (no white space, no URL alphabet) is accepted.
std::optional<std::string> Base64Decode(std::string_view text);

}  // namespace quenlor::identity
