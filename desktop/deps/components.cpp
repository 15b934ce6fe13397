#include "desktop/deps/components.h"

namespace quenlor::desktop::deps {

// Stubs until the components are built.
nlohmann::ordered_json ToJSON(const ComponentUsage& u) { return {{"id", u.id}, {"bytes", u.bytes}}; }
std::vector<ComponentUsage> ToolchainUsage() { return {}; }
uint64_t DirSize(const std::string&) { return 0; }
base::Status RemoveToolchainComponent(std::string_view) { return base::Ok(); }
std::vector<std::string> PiInstallArgs(const std::string&) { return {}; }

}  // namespace quenlor::desktop::deps
