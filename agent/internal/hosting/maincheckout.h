// A chat worktree's main checkout, and its env files borrowed for a build.
#pragma once

#include <string>
#include <vector>

namespace quenlor::hosting {

/// Copies the main checkout's env files that dir lacks into dir (0600);
/// gives the paths written, which the caller removes.
std::vector<std::string> BorrowMainDotenv(const std::string& dir);

}  // namespace quenlor::hosting
