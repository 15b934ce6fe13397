// Cloud builds and the maker's service. (Not built yet.)
#include "agent/internal/publish/ios.h"

namespace quenlor::publish {

Reply serviceCall(const State&, const base::Stop&, std::string_view, const std::string&, const nlohmann::json*,
                  nlohmann::json*, std::chrono::milliseconds) {
  return Reply{0, base::Fail("not built yet")};
}
std::pair<bool, int32_t> buildServiceAvailable(State&) { return {false, 0}; }
v1::TestFlightBuildOptions buildOptions(State&) { return {}; }
bool useRemoteBuild(const State&, bool) { return false; }
base::Result<Pack> packProject(const std::string&, const std::vector<std::string>&) {
  return base::Fail("not built yet");
}
bool iosCommitted(const std::string&) { return false; }
base::Result<std::string> ascTeamID(const State&, const AppleCred&, const std::string&) {
  return base::Fail("not built yet");
}
bool isBundleNotRegistered(const base::Error&) { return false; }
base::Status putFile(const State&, const base::Stop&, const std::string&, const std::string&) {
  return base::Fail("not built yet");
}
base::Status runRemoteUpload(State&, const base::Stop&, const AppleCred&, const std::shared_ptr<UploadJob>&,
                             const appdetect::Info&, AppleBuildOpts, const LogWriter&, const StageFn&) {
  return base::Fail(prepError("not built yet"));
}

}  // namespace quenlor::publish
