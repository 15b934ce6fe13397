// The in-use checks over the kernel's process table.
#include "agent/internal/inuse/inuse.h"
#include "agent/internal/workspaces/workspaces.h"

namespace quenlor::workspaces {

OpenAnswer openUnderProc(const std::vector<std::string>& folders) {
  auto a = inuse::HeldUnder(folders);
  return OpenAnswer{std::move(a.paths), a.ok};
}

OpenAnswer Service::OpenWorkspaces(const std::vector<std::string>& folders) const {
  auto a = inuse::Held(folders);
  return OpenAnswer{std::move(a.paths), a.ok};
}

}  // namespace quenlor::workspaces
