// The App Store request: its entry and the order in which a request is served.
#include "agent/internal/publish/appstore.h"

namespace quenlor::publish {

namespace {
base::Error notYet() { return base::Error("not built yet"); }
}  // namespace

Reply AsRecord::req(std::string_view method, std::string_view path_query, const nlohmann::json* body,
                    nlohmann::json* out) const {
  return ascReq(s, token, method, path_query, body, out);
}

base::Status AsRecord::needVersion() const {
  if (!version) return base::Fail(InvalidArg("Start a new version first."));
  return base::Ok();
}

base::Status AsRecord::needEditable() const {
  if (auto st = needVersion(); !st) return st;
  if (!version->editable())
    return base::Fail(InvalidArg("Version " + version->version_string() +
                                 " is with App Review. Cancel the submission to change it."));
  return base::Ok();
}

std::optional<AsUpload> uploadOf(const v1::PublishAppStore&) { return std::nullopt; }

v1::PublishAppStoreResult Manager::AppStore(const v1::PublishAppStore&) {
  v1::PublishAppStoreResult r;
  (void)notYet;
  r.set_error("This part of publishing isn\u2019t available in this version of Quenlor yet.");
  return r;
}

}  // namespace quenlor::publish
