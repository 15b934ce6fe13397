// The in-use checks over the kernel's process table.
#include "agent/internal/inuse/inuse.h"
#include "agent/internal/workspaces/workspaces.h"

namespace quenlor::workspaces {

OpenAnswer openUnderProc(const std::vector<std::string>& folders, const base::Logger& log) {
  auto a = inuse::HeldUnder(folders, "/proc", log);
  return OpenAnswer{std::move(a.paths), a.ok};
}

OpenAnswer Service::OpenWorkspaces(const std::vector<std::string>& folders) const {
  auto a = inuse::Held(folders, "/proc", Log.value_or(base::Logger()));
  return OpenAnswer{std::move(a.paths), a.ok};
}

}  // namespace quenlor::workspaces
