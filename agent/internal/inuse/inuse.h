// Package inuse tells which folders programs of the current user are using
// right now. It reads the kernel's process table under /proc: a process uses
// a folder when its working folder, its root, one of its open files or one of
// its mapped files lies at or below the folder. Processes of other users are
// not looked at. A process of ours that cannot be read (a non-dumpable one,
// such as ssh-agent) is left out, with a debug record saying so: the check
// counts as made when every process of ours that can be read was checked.
#pragma once

#include <set>
#include <string>
#include <sys/types.h>
#include <vector>

#include "pkg/base/log.h"

namespace quenlor::inuse {

/// One process found using one of the asked folders.
struct Holder {
  pid_t pid = 0;
  std::string folder;  ///< the asked folder, cleaned
  std::string path;    ///< what the process holds, as the kernel names it
};

/// The outcome of a check.
struct Answer {
  std::set<std::string> paths;  ///< see Held and HeldUnder
  bool ok = false;              ///< false: the check could not be made
};

/// Every (process, folder) use of the current user's processes, the calling
/// process left out (its own short-lived descriptors are not a program
/// using the folder). ok false when /proc cannot be listed; a process that
/// ends during the walk is simply not counted, and one of ours that cannot
/// be read is skipped and logged at debug level to log. proc_root is the
/// process table's mount point.
struct Holders {
  std::vector<Holder> holders;
  bool ok = false;
};
Holders Find(const std::vector<std::string>& folders, const std::string& proc_root = "/proc",
             const base::Logger& log = base::Logger());

/// The asked folders (cleaned) that some process uses.
Answer Held(const std::vector<std::string>& folders, const std::string& proc_root = "/proc",
            const base::Logger& log = base::Logger());

/// The entries directly inside the asked folders that some process uses,
/// each as the asked folder (cleaned) joined with the entry's name. A
/// process holding the asked folder itself, and not something below it,
/// marks no entry.
Answer HeldUnder(const std::vector<std::string>& parents, const std::string& proc_root = "/proc",
                 const base::Logger& log = base::Logger());

}  // namespace quenlor::inuse
