#include "desktop/deps/ios_check.h"

namespace quenlor::desktop::deps {

// Stubs until the checklist is built.
nlohmann::ordered_json ToJSON(const SetupCheck&) { return nlohmann::ordered_json::object(); }
std::vector<IosDevice> ParseDevicectlDevices(const std::string&) { return {}; }
bool HasIosRuntime(const std::string&) { return false; }
std::vector<SetupCheck> DetectIosSetup(const CheckRunner&) { return {}; }

}  // namespace quenlor::desktop::deps
