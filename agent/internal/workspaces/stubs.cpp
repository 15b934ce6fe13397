// Operations of the service that are not here yet; each answers "not built
// yet" (or nothing) until its own file replaces it.
#include "agent/internal/workspaces/workspaces.h"

namespace quenlor::workspaces {

namespace {
base::Error NotBuilt() { return base::Error("not built yet"); }
}  // namespace

// Project sizes.
std::vector<ProjectSize> Service::ProjectSizes(const base::Stop&, bool) { return {}; }
std::pair<SavedSize, bool> Service::projectSize(const base::Stop&, const std::string&, bool,
                                                const std::vector<std::string>&) {
  return {SavedSize{}, false};
}
SavedSize Service::measureProject(const base::Stop&, const std::string&, const std::vector<std::string>&,
                                  const std::vector<std::string>&) {
  return {};
}
void Service::pruneSizes(const std::set<std::string>&, const std::vector<Workspace>&) {}

// Project builds and big folders.
std::vector<ProjectBuild> Service::ProjectBuilds(const base::Stop&) { return {}; }
base::Result<uint64_t> Service::ClearProjectBuild(const base::Stop&, const std::string&, bool) {
  return base::Fail(NotBuilt());
}
std::pair<std::vector<Extra>, std::vector<Extra>> Service::ProjectExtras(const base::Stop&) { return {}; }
base::Result<uint64_t> Service::ClearProjectOutput(const base::Stop&, const std::string&) {
  return base::Fail(NotBuilt());
}
base::Result<uint64_t> Service::TrashProjectFolder(const base::Stop&, const std::string&, const std::string&,
                                                   const MoveFunc&) {
  return base::Fail(NotBuilt());
}
std::vector<std::string> Service::projects() const { return {}; }
int64_t Service::projectLastUsed(const std::string&, const State&) const { return 0; }

// Helper copies.
std::vector<Helper> Service::Helpers(const base::Stop&, bool) { return {}; }
base::Result<uint64_t> Service::RemoveHelper(const base::Stop&, const std::string&) { return base::Fail(NotBuilt()); }
std::vector<AutoResult> Service::AutoHelpers(const base::Stop&, bool) { return {}; }
std::map<std::string, std::vector<std::string>> Service::helperWorktrees() const { return {}; }
Helper Service::inspectHelper(const base::Stop&, const std::string&, const std::string&, bool) { return {}; }
std::string Service::helperInUse(const std::string&) const { return {}; }
bool Service::noiseChange(const std::string&, std::string_view) const { return false; }

}  // namespace quenlor::workspaces
