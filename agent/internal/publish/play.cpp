// Google Play. (To be written.)
#include "agent/internal/publish/internal.h"

namespace quenlor::publish {

std::string playAPIBase(const State& s) { return s.deps.endpoints.playHost + "/androidpublisher/v3"; }
std::string playUploadBase(const State& s) { return s.deps.endpoints.playHost + "/upload/androidpublisher/v3"; }
Reply playJSON(const State&, const std::string&, std::string_view, const std::string&, const nlohmann::json*,
               nlohmann::json*) {
  return {0, base::Fail("not built yet")};
}
std::string playAPIError(std::string_view body) { return std::string(body); }
void dropSigningFolders(State&) {}

base::Result<v1::PublishGooglePrepareResult> Manager::GooglePrepare() { return base::Fail("not built yet"); }
base::Result<v1::PublishGoogleUploadResult> Manager::PlayUpload(const std::string&, const std::string&,
                                                                const std::string&) {
  return base::Fail("not built yet");
}
base::Result<v1::PublishGoogleAppStatusResult> Manager::PlayAppStatus(const std::string&, const std::string&) {
  return base::Fail("not built yet");
}
base::Result<std::string> Manager::PlaySigningHome() { return base::Fail("not built yet"); }

}  // namespace quenlor::publish
