#include "desktop/deps/tools.h"

namespace quenlor::desktop::deps {

// Stubs until the tool detection is built.
std::string_view ToolName(ToolId) { return ""; }
std::string_view ToolLabel(ToolId) { return ""; }
bool IsAppleTool(ToolId id) { return id >= ToolId::kXcode; }
std::optional<ToolId> ParseToolId(std::string_view) { return std::nullopt; }
std::vector<ToolId> ParseToolNames(const std::vector<std::string>&) { return {}; }
Detection DetectTool(ToolId, const std::vector<std::string>&) { return {false, "not installed"}; }
bool ToolInstalled(ToolId) { return false; }
nlohmann::ordered_json ToJSON(const ToolStatus&) { return nlohmann::ordered_json::object(); }
std::vector<ToolStatus> CollectToolStatuses(const std::vector<ToolId>&, bool, const std::vector<std::string>&) {
  return {};
}
std::vector<ToolStatus> ToolStatuses() { return {}; }
std::vector<std::string> MissingToolNames(const std::vector<ToolId>&, const std::vector<std::string>&) { return {}; }
std::optional<std::string> RunCaptureOutput(const std::string&, const std::string&) { return std::nullopt; }
std::optional<std::string> PiPackageVersion(const std::string&, store::HostOs) { return std::nullopt; }
bool AndroidSdkInstalled() { return false; }
bool XcodeInstalled() { return false; }
std::optional<std::string> FindPython3() { return std::nullopt; }
nlohmann::ordered_json ToJSON(const DepsProgress&) { return nlohmann::ordered_json::object(); }
void EmitDepsProgress(const EmitFn&, ToolId, std::string_view, std::optional<double>, std::string_view) {}
void EmitDepsDone(const EmitFn&, ToolId, const base::Status&) {}
std::optional<VersionTriple> ParseVersion(std::string_view) { return std::nullopt; }
std::string ExitText(const base::ExitStatus& status) { return status.ToString(); }
std::string_view PackageProgram(PackageManager) { return ""; }
PackageCommand PackageInstallCommand(PackageManager, std::string_view) { return {}; }
std::string PackageId(bool, std::string_view) { return ""; }

}  // namespace quenlor::desktop::deps
