// The MCP OAuth sign-in of a remote MCP server: discovery of its
// authorization server, the OAuth client (the user's own, a client-id
// metadata document or a dynamic registration), PKCE and the token
// requests that the token refresh shares.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "pkg/base/error.h"
#include "pkg/base/stop.h"

namespace quenlor::httpc {
class Client;
}  // namespace quenlor::httpc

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
  std::string spec;  ///< the server description's JSON text, without "__client"
  std::chrono::system_clock::time_point created;
};

/// How many sign-ins may be pending at once, and the bytes they may keep
/// together; a new one makes room by dropping the oldest.
inline constexpr size_t kMaxPendingSignIns = 16;
inline constexpr size_t kMaxPendingBytes = 512u << 10;
/// The largest server description a sign-in takes.
inline constexpr size_t kMaxSignInSpecBytes = 64u << 10;

/// "this service's sign-in doesn't let Quenlor register itself: it needs the
/// user's own OAuth app", of kind kNeedsOwnApp (an error that wraps it counts).
inline constexpr std::string_view kNeedsOwnApp = "integrations.needs_own_app";
base::Error ErrNeedsOwnApp();

/// The service's OAuth callback and client metadata document, on its API host.
std::string MCPOAuthRedirectURI(std::string_view api_url);
std::string MCPClientMetadataURL(std::string_view api_url);

// ---- shared with the token refresh ----

/// A token endpoint's answer (only the first three are used).
struct MCPToken {
  std::string access_token;
  std::string refresh_token;
  int64_t expires_in = 0;
};

/// The "__mcp_oauth" field of an MCP OAuth credential: what a direct
/// refresh at the token endpoint needs.
struct MCPOAuthRefreshMaterial {
  std::string ClientID;
  std::string ClientSecret;
  std::string TokenEndpoint;
  std::string Resource;
  std::string AuthMethod;
};
/// nullopt when the text is not a JSON object of those string members.
std::optional<MCPOAuthRefreshMaterial> ParseRefreshMaterial(std::string_view text);

/// Whether an OAuth endpoint may be asked: https, or plain http on a
/// loopback host; otherwise an error that names the address.
base::Status CheckOAuthEndpoint(std::string_view url);

/// POSTs the form (application/x-www-form-urlencoded, the client
/// authenticated as the method says) to a token endpoint and reads the
/// token answer (at most 1 MiB). Never follows a redirect: a redirect
/// answer is an error, so no secret goes on to another host. Error texts
/// carry at most a few hundred bytes of the server's answer. Always the
/// package's own client (MCPOAuthHTTP(false)).
base::Result<MCPToken> MCPPostForm(const base::Stop& stop, const std::string& url,
                                   std::vector<std::pair<std::string, std::string>> form,
                                   const MCPOAuthClient& client);

/// The package's HTTP client for the sign-in's requests: 20 seconds a
/// request; follow_redirects only for reading metadata.
const httpc::Client& MCPOAuthHTTP(bool follow_redirects);

// ---- the sign-in's parts, open for the tests ----

/// The parameters of one WWW-Authenticate value (keys lower-cased; a
/// leading scheme word skipped; quoted values unescaped).
std::map<std::string, std::string> ParseAuthParams(std::string_view value);
/// Where an issuer's metadata may be: the path-inserted forms before the
/// appended ones, OAuth before OpenID.
std::vector<std::string> AuthServerMetadataURLs(const std::string& issuer);
std::string BuildAuthorizeURL(const MCPOAuthClient& client, const std::string& redirect_uri, const MCPOAuthMeta& meta,
                              const std::string& scope, const std::string& state, const std::string& challenge);
/// The challenge probe, protected-resource and authorization-server
/// metadata of the MCP server at mcp_url. Every discovered endpoint is
/// https (or plain http on a loopback host), else an error.
base::Result<MCPOAuthMeta> DiscoverMCPOAuth(const base::Stop& stop, const httpc::Client& http,
                                            const std::string& mcp_url);
/// Dynamic client registration at the metadata's registration endpoint.
base::Result<MCPOAuthClient> RegisterMCPClient(const base::Stop& stop, const std::string& client_uri,
                                               const std::string& redirect_uri, const MCPOAuthMeta& meta);

}  // namespace quenlor::integrations
