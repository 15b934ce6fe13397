#include "desktop/deps/deps.h"

namespace quenlor::desktop::deps {

HostOs ThisHostOs() { return HostOs::kLinux; }

bool ThisHostArm64() {
#if defined(__aarch64__)
  return true;
#else
  return false;
#endif
}

std::vector<uint64_t> VersionNumbers(std::string_view) { return {}; }
bool CompareVersions(std::string_view, std::string_view) { return false; }
std::optional<int64_t> ReleaseDateOf(std::string_view) { return std::nullopt; }

}  // namespace quenlor::desktop::deps
