#include "desktop/deps/installer.h"

namespace quenlor::desktop::deps {

// Stubs until the installer is built.
Installer::Installer(Deps deps) : deps_(std::move(deps)) {}
void Installer::DepsInstall(const std::vector<std::string>& names) { EnsureTools(ParseToolNames(names)); }
void Installer::EnsureTools(const std::vector<ToolId>& tools) {
  for (ToolId t : tools) InstallTool(t);
}
void Installer::InstallTool(ToolId tool) {
  auto lock = LockInstalls();
  EmitDepsDone(deps_.emit, tool, Recipe(tool));
}
base::Status Installer::InstallNode() { return base::Fail("not built"); }
base::Status Installer::Recipe(ToolId) { return base::Fail("not built"); }
std::unique_lock<std::mutex> Installer::LockInstalls() { return std::unique_lock(install_lock_); }
std::unique_lock<std::mutex> Installer::TryLockInstalls() { return std::unique_lock(install_lock_, std::try_to_lock); }
DownloadDeps Installer::Downloads() const {
  return DownloadDeps{deps_.emit, deps_.download_proxy, deps_.hosts.ca_file, deps_.stop};
}
std::shared_ptr<void> Installer::StartJob() const { return deps_.start_job ? deps_.start_job() : nullptr; }

CheckResult RunCheck(const std::string&, const std::vector<std::string>&, std::chrono::milliseconds) { return {}; }

}  // namespace quenlor::desktop::deps
