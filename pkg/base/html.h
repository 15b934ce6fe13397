// HTML character references, decoded the way a browser reads them in text.
#pragma once

#include <string>
#include <string_view>

namespace quenlor::base {

/// The text with its HTML character references decoded, one level deep
/// ("&amp;lt;" gives "&lt;"): numeric ones ("&#39;", "&#x2019;", the ";" may
/// be left out; 0, surrogates and codes past U+10FFFF give U+FFFD, 128 to 159
/// the Windows-1252 characters pages mean by them), the common named ones
/// with their ";" (case-sensitive: "&AMP;" stays), and the Latin-1 names and
/// amp, lt, gt, quot without it ("&ampx" is "&x"). Anything else stays as
/// written.
std::string DecodeCharRefs(std::string_view text);

}  // namespace quenlor::base
