#include "agent/internal/integrations/oauth.h"

#include "agent/internal/integrations/manager.h"

namespace quenlor::integrations {

base::Error ErrNeedsOwnApp() {
  return base::Error("this service's sign-in doesn't let Quenlor register itself: it needs the user's own OAuth app")
      .WithKind(std::string(kNeedsOwnApp));
}

std::string MCPOAuthRedirectURI(std::string_view) { return {}; }
std::string MCPClientMetadataURL(std::string_view) { return {}; }

base::Result<Manager::OAuthStart> Manager::McpOAuthStart(const base::Stop&, const std::string&, const std::string&,
                                                         const std::string&) {
  return base::Fail("not built yet");
}
base::Status Manager::McpOAuthComplete(const base::Stop&, const std::string&, const std::string&,
                                       const std::string&) {
  return base::Fail("not built yet");
}

}  // namespace quenlor::integrations
