#include "agent/internal/workspaces/workspaces.h"

namespace quenlor::workspaces {

std::string changeSig(const std::string&, std::string_view, std::string_view, const std::vector<std::string>&) {
  return {};
}
void statInto(std::string&, const std::string&) {}
bool isRepo(const std::string&) { return false; }
int classify(std::string_view) { return 0; }
TreeSize TreeBytes(const base::Stop&, const std::string&) { return {}; }

std::vector<Workspace> Service::Scan(const base::Stop&, bool) { return {}; }
base::Result<Workspace> Service::find(const base::Stop&, std::string_view) { return base::Fail("not built yet"); }
std::map<std::string, std::string> Service::listWorktrees() const { return {}; }
OpenSet Service::openSet(const std::map<std::string, std::string>&) const { return {}; }
std::map<std::string, std::vector<std::string>> Service::leftoversIn(const std::map<std::string, std::string>&) const {
  return {};
}
void Service::closeLeftovers(const std::string&) const {}
Workspace Service::inspect(const base::Stop&, const std::string&, const std::string&, int64_t, bool) { return {}; }
IgnoredFiles Service::ignoredFiles(const std::string&) const { return {}; }
std::vector<std::string> Service::nestedBuild(const std::string&, const std::string&) const { return {}; }
void Service::measure(const base::Stop&, Workspace&) const {}
std::string Service::baseOf(const std::string&) const { return "HEAD"; }
int64_t Service::lastUsed(const std::string&, int64_t stored) const { return stored; }

}  // namespace quenlor::workspaces
