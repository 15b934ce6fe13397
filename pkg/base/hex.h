// Hexadecimal text of bytes: digests, random ids, tokens and key file names.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quenlor::base {

/// The bytes as lower-case hexadecimal, two digits a byte.
std::string HexEncode(std::string_view bytes);

/// The bytes of hexadecimal text (either case); nullopt for an odd length
/// or anything but hex digits.
std::optional<std::string> HexDecode(std::string_view text);

}  // namespace quenlor::base
