// Inside the supervisor: one spawned agent.
#pragma once

#include <cstdint>
#include <string>

#include "desktop/supervisor/supervisor.h"
#include "pkg/base/process.h"

namespace quenlor::desktop::supervisor {

/// Its generation (each start counts one up), the process and where its exit
/// note lies.
struct Supervisor::Child {
  uint64_t gen = 0;
  base::Process proc;
  std::string note_path;
};

}  // namespace quenlor::desktop::supervisor
