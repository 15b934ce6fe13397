// What the staging, commit, branch and remote operations share, declared
// here so that each can be tested on its own.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"

namespace quenlor::git {

/// Refuses a client's name (branch, remote, URL) that git could read as an
/// option: one that begins with "-". what names it in the error.
base::Status checkName(std::string_view what, std::string_view value);
/// checkName, and also refuses a refspec in place of a branch name: one
/// that begins with "+" or holds ":".
base::Status checkRefName(std::string_view what, std::string_view value);

/// The files of a request as paths relative to dir (cleaned, "." for dir
/// itself); refuses an empty name and any name that leaves dir.
base::Result<std::vector<std::string>> confinedFiles(const std::string& dir, const std::vector<std::string>& files);

/// The abbreviated hash in git commit's "[branch (note) hash] subject"
/// line; empty when there is none.
std::string shortHashOf(std::string_view out);

}  // namespace quenlor::git
