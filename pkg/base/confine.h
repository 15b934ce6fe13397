// Write confinement of child processes with Landlock: a ruleset that lets a
// process (and everything it starts) change the file system only beneath
// folders named by open descriptors. The rules hold the folders' inodes, not
// their names, so a folder renamed or swapped for a link after it was opened
// takes the permission with it, and a path that leads elsewhere by then
// leads to a folder the process may not write.
#pragma once

#include <span>

#include "pkg/base/error.h"
#include "pkg/base/fd.h"

namespace quenlor::base {

/// A Landlock ruleset that handles every kind of change to the file system
/// (writing, truncating, creating, removing, renaming and linking) and
/// allows them beneath each folder of dirs and on each file of files, all
/// given as open descriptors (O_PATH is enough). Reading and running
/// programs stay as they are. An invalid Fd (and no error) when the kernel
/// has no Landlock; an error when a descriptor cannot be used. Hand it to
/// Command::write_confinement.
Result<Fd> WriteConfinement(std::span<const int> dirs, std::span<const int> files);

}  // namespace quenlor::base
