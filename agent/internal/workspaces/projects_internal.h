// Small file helpers shared by the project, size and helper-copy code.
#pragma once

#include <string>

namespace quenlor::workspaces {

/// The path with every link resolved; empty when that fails.
std::string resolvedPath(const std::string& path);

}  // namespace quenlor::workspaces
