// Small file helpers shared by the project, size and helper-copy code.
#pragma once

#include <string>
#include <vector>

namespace quenlor::workspaces {

/// The path with every link resolved; empty when that fails.
std::string resolvedPath(const std::string& path);

/// The project folders of the files root: its top-level repositories, by
/// name, hidden ones left out.
std::vector<std::string> projectDirs(const std::string& root);

}  // namespace quenlor::workspaces
