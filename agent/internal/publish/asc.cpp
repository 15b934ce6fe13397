// App Store Connect requests, app status and key preparation. (To be written.)
#include "agent/internal/publish/internal.h"

namespace quenlor::publish {

std::string JaRes::attr(std::string_view) const { return {}; }
std::vector<std::string> JaRes::relIDs(std::string_view) const { return {}; }
JaRes jaRes(const nlohmann::json&) { return {}; }
JaList jaList(const nlohmann::json&) { return {}; }
JaOne jaOne(const nlohmann::json&) { return {}; }
base::Result<std::string> ascToken(const State&, const AppleCred&) { return base::Fail("not built yet"); }
Reply ascReq(const State&, const std::string&, std::string_view, std::string_view, const nlohmann::json*,
             nlohmann::json*) {
  return {0, base::Fail("not built yet")};
}
base::Result<std::optional<AscApp>> ascFindApp(const State&, const std::string&, const std::string&) {
  return base::Fail("not built yet");
}
base::Result<std::vector<v1::TestFlightApp>> ascListApps(const State&, const std::string&) {
  return base::Fail("not built yet");
}
std::string releasedVersion(const State&, const std::string&, const std::string&) { return {}; }
int compareVersions(std::string_view, std::string_view) { return 0; }
base::Status registerBundleID(const State&, const std::string&, const std::string&) {
  return base::Fail("not built yet");
}
std::string plainTestFlightError(const base::Error& e) { return e.message(); }
std::string formQuery(const std::map<std::string, std::string>&) { return {}; }

base::Result<v1::PublishAppleAppStatusResult> Manager::AppleAppStatus(const std::string&, const std::string&) {
  return base::Fail("not built yet");
}
base::Result<v1::PublishApplePrepareResult> Manager::ApplePrepareKey() { return base::Fail("not built yet"); }

}  // namespace quenlor::publish
