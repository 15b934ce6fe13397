// Operations of the service that are not here yet; each answers "not built
// yet" (or nothing) until its own file replaces it.
#include "agent/internal/workspaces/workspaces.h"

namespace quenlor::workspaces {

namespace {
base::Error NotBuilt() { return base::Error("not built yet"); }
}  // namespace

// Removal and automatic clean-up.
base::Result<uint64_t> Service::ClearBuild(const base::Stop&, std::string_view) { return base::Fail(NotBuilt()); }
base::Result<uint64_t> Service::Remove(const base::Stop&, std::string_view, bool) { return base::Fail(NotBuilt()); }
std::vector<AutoResult> Service::Auto(const base::Stop&, bool) { return {}; }
base::Result<uint64_t> Service::clearBuild(const Workspace&) { return base::Fail(NotBuilt()); }
base::Result<uint64_t> Service::remove(bool, const Workspace&) { return base::Fail(NotBuilt()); }
base::Status Service::guard(const std::string&, const std::string&) const { return base::Fail(NotBuilt()); }
std::function<base::Status(const std::string&)> Unshare = [](const std::string&) { return base::Ok(); };
std::function<void(const std::string&, const std::string&)> CarryMedia = [](const std::string&, const std::string&) {};

// Disk-pressure clean-up.
std::vector<AutoResult> Service::Pressure(const base::Stop&, const PressureOpts&, const std::function<bool()>&) {
  return {};
}
std::vector<std::string> Service::Dirs() { return {}; }

}  // namespace quenlor::workspaces
