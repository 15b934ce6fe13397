// The MCP OAuth sign-in of a remote MCP server: discovery of its
// authorization server, the OAuth client (the user's own, a client-id
// metadata document or a dynamic registration), PKCE and the token
// requests that the token refresh shares.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "pkg/base/error.h"

namespace quenlor::integrations {

/// An OAuth client as used here.
struct MCPOAuthClient {
  std::string ClientID;
  std::string ClientSecret;  ///< empty for a public client
  std::string AuthMethod;    ///< "client_secret_basic", "client_secret_post" or "none"
};

/// What discovery found.
struct MCPOAuthMeta {
  std::string authorizationEndpoint;
  std::string tokenEndpoint;
  std::string registrationEndpoint;
  std::vector<std::string> scopes;
  std::string resource;
  std::vector<std::string> authMethods;
  bool cimd = false;
};

/// One sign-in between its start and its completion.
struct MCPPending {
  std::string verifier;
  MCPOAuthClient client;
  MCPOAuthMeta meta;
  std::string scope;
  std::string label;
  nlohmann::json spec;  ///< without "__client"
  std::chrono::system_clock::time_point created;
};

/// "this service's sign-in doesn't let Quenlor register itself: it needs the
/// user's own OAuth app", of kind kNeedsOwnApp (an error that wraps it counts).
inline constexpr std::string_view kNeedsOwnApp = "integrations.needs_own_app";
base::Error ErrNeedsOwnApp();

/// The service's OAuth callback and client metadata document, on its API host.
std::string MCPOAuthRedirectURI(std::string_view api_url);
std::string MCPClientMetadataURL(std::string_view api_url);

}  // namespace quenlor::integrations
