#include "desktop/emulators/os_images.h"

namespace quenlor::desktop::emulators {

// Stubs until the OS images are built.
nlohmann::ordered_json ToJSON(const EmuOsVersion&) { return nlohmann::ordered_json::object(); }
std::vector<EmuOsVersion> ListOsVersions(const std::string&) { return {}; }
std::vector<std::string> AndroidSdkCandidates() { return {}; }
std::vector<std::string> SystemImageDirs(const std::vector<std::string>&) { return {}; }
std::string OsImageDeviceName(const std::string&) { return "quenlor-android-"; }

}  // namespace quenlor::desktop::emulators
