// Media types by file extension: the one table every package asks, kept
// here rather than read from /etc/mime.types, which many machines lack.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quenlor::base {

/// The media type registered for an extension, with or without its "."
/// and in any case ("png", ".PNG"); text types carry "; charset=utf-8".
/// nullopt when none is registered.
std::optional<std::string> MediaTypeByExtension(std::string_view ext);

}  // namespace quenlor::base
