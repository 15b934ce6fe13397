// Finding a program the way exec starts find it, on the PATH of a child's
// environment rather than the agent's own.
#pragma once

#include <string>
#include <vector>

#include "pkg/base/error.h"

namespace quenlor::exec {

/// The program's path for a child with environment env ("KEY=value"). A
/// name with '/' is used as it is and must be an executable file (errors:
/// "stat <name>: <reason>", "<name> is a directory", "<name>: permission
/// denied"). Any other name is searched in the folders of env's PATH entry,
/// in order, by base::LookPath. Not found (or no PATH entry):
/// `executable "<name>" not found in PATH`.
base::Result<std::string> LookPath(const std::string& name, const std::vector<std::string>& env);

}  // namespace quenlor::exec
