// Inside the supervisor: one spawned agent.
#pragma once

#include <cstdint>
#include <string>

#include "desktop/supervisor/supervisor.h"
#include "pkg/base/fd.h"
#include "pkg/base/process.h"

namespace quenlor::desktop::supervisor {

/// Its generation (each start counts one up), the process, where its exit
/// note lies and the read end of its request pipe (the agent's fd
/// kIpcFdInAgent, which nothing the agent starts inherits).
struct Supervisor::Child {
  uint64_t gen = 0;
  base::Process proc;
  std::string note_path;
  base::Fd ipc;
};

}  // namespace quenlor::desktop::supervisor
