// Pieces of Command shared by its steps.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/internal/posixsh/posixsh.h"

namespace quenlor::posixsh::internal {

/// The last steps of Command once the tool's path is known: for the shells
/// the "-c" script is moved into the environment (env already has the
/// install's folders on PATH).
Mapped Finish(std::string_view tool, std::string path, const std::vector<std::string>& args,
              std::vector<std::string> env);

}  // namespace quenlor::posixsh::internal
