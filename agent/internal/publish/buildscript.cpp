// The iOS build scripts and the build number. (Not built yet.)
#include "agent/internal/publish/ios.h"

namespace quenlor::publish {

std::string appleBuildCommand(const appdetect::Info&, const AppleBuildOpts&) { return ""; }
std::string localResignCommand(const std::string&, const appdetect::Info&, const AppleBuildOpts&) { return ""; }
std::string appleRemoteScript(const appdetect::Info&, const AppleBuildOpts&, bool) { return ""; }
std::string nextAppleBuildNumber(std::string_view, std::chrono::system_clock::time_point, std::string_view) {
  return "1";
}
bool teamIDValid(std::string_view) { return false; }

}  // namespace quenlor::publish
