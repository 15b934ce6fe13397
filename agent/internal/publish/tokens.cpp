// Signed tokens and credential checks. (To be written.)
#include "agent/internal/publish/internal.h"

namespace quenlor::publish {

base::Result<PrivateKey> parsePKCS8(std::string_view) { return base::Fail("not built yet"); }
base::Result<PrivateKey> parseECPrivateKey(std::string_view) { return base::Fail("not built yet"); }
base::Result<PrivateKey> parseRSAPrivateKey(std::string_view) { return base::Fail("not built yet"); }
base::Result<std::string> signES256(const PrivateKey&, std::string_view) { return base::Fail("not built yet"); }
base::Result<std::string> signRS256(const PrivateKey&, std::string_view) { return base::Fail("not built yet"); }
base::Result<std::string> makeJWT(const nlohmann::json&, const nlohmann::json&,
                                  const std::function<base::Result<std::string>(std::string_view)>&) {
  return base::Fail("not built yet");
}
base::Result<std::string> appleJWT(const State&, const AppleCred&, std::chrono::seconds) {
  return base::Fail("not built yet");
}
base::Result<std::string> googleAccessToken(const State&, const GoogleCred&, GoogleSA*) {
  return base::Fail("not built yet");
}
v1::PublishCredentialValidateResult validateApple(const State&, const AppleCred&) { return {}; }
v1::PublishCredentialValidateResult validateGoogle(const State&, const GoogleCred&) { return {}; }
std::string ascError(std::string_view body) { return std::string(body); }
std::string googleError(std::string_view body) { return std::string(body); }

}  // namespace quenlor::publish
