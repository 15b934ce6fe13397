// What /proc tells about the processes of a terminal: the members of its
// session, the children of a process, and the program in its foreground.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "agent/internal/term/pty.h"

namespace quenlor::term {

struct ProcStat {
  std::string comm;  ///< the program name (at most 15 bytes)
  pid_t ppid = 0;
  pid_t pgrp = 0;
  pid_t session = 0;
};

/// Parses the content of /proc/<pid>/stat; nullopt when malformed.
std::optional<ProcStat> ParseProcStat(std::string_view text);
/// Reads /proc/<pid>/stat; nullopt when the process is gone.
std::optional<ProcStat> ReadProcStat(pid_t pid);
/// Every live process whose session id is sid, in ascending pid order.
std::vector<pid_t> SessionMembers(pid_t sid);

/// The foreground program of the terminal whose own program is leader (a
/// session leader) and whose foreground process group is fg: among the
/// leader's descendants in that group (the leader itself excluded, at most
/// 257 looked at) the first one found, unless it is sh or bash and a later
/// one is neither.
Foreground ForegroundOf(pid_t leader, pid_t fg);

/// The choice rule on its own, over names in the order found.
std::string ChooseForeground(const std::vector<std::string>& names);

}  // namespace quenlor::term
