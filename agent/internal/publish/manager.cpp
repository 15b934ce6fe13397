// The store and the credential operations. (To be written.)
#include "agent/internal/publish/internal.h"

namespace quenlor::publish {

base::Error InvalidArg(std::string message) { return base::Error(std::move(message)).WithKind(std::string(kInvalidArg)); }
bool IsInvalidArg(const base::Error& e) { return e.kind() == kInvalidArg; }

Endpoints EndpointsFromEnv() { return {}; }

State::State(Deps d) : deps(std::move(d)) {
  http = deps.http ? deps.http : std::make_shared<httpc::Client>();
  path = deps.configDir + "/publish-credentials.json";
}
base::Status State::save() { return base::Fail("not built yet"); }
std::shared_ptr<const AppleCred> State::apple() const {
  std::shared_lock l(mu);
  return stored.Apple;
}
std::shared_ptr<const GoogleCred> State::google() const {
  std::shared_lock l(mu);
  return stored.Google;
}
std::shared_ptr<const GoogleSignCred> State::googleSigning() const {
  std::shared_lock l(mu);
  return stored.GoogleSigning;
}
void State::notify(const std::string&, const std::string&) {}
void State::notifyLink(const std::string&, const std::string&, const std::string&) {}
std::chrono::system_clock::time_point State::now() const {
  return deps.now ? deps.now() : std::chrono::system_clock::now();
}
int64_t State::nowUnix() const {
  return std::chrono::duration_cast<std::chrono::seconds>(now().time_since_epoch()).count();
}
base::Result<httpc::Response> State::send(httpc::Request req) const {
  req.timeout = kRequestLimit;
  req.stop = &deps.stop;
  return http->Do(req);
}

Manager::Manager(Deps deps) : s_(std::make_unique<State>(std::move(deps))) {}
Manager::~Manager() = default;

base::Status Manager::SetCredential(const v1::PublishCredentialSet&) { return base::Fail("not built yet"); }
base::Status Manager::DeleteCredential(v1::PublishProvider) { return base::Fail("not built yet"); }
v1::PublishCredentialStatusResult Manager::Status() { return {}; }
v1::PublishCredentialValidateResult Manager::Validate(v1::PublishProvider) { return {}; }
void Manager::SetProjectsRoot(std::string) {}
void Manager::SetBuildService(std::string, std::function<std::string()>) {}
void Manager::SetLinkNotify(LinkNotifyFn) {}

}  // namespace quenlor::publish
