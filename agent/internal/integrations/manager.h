// The integrations service: one Manager per daemon, over the vault at one
// path. It keeps no copy of the vault, the global MCP server list or the
// trust file: every operation reads them afresh. Its credential operations
// are in credentials.cpp, the connection test in test.cpp, the global list
// and trust records in globalmcp.cpp, the MCP OAuth sign-in in oauth.cpp and
// the command-line sign-ins in cli.cpp.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "agent/internal/integrations/oauth.h"
#include "pkg/base/error.h"
#include "pkg/base/stop.h"
#include "quenlor/v1/integrations.pb.h"

namespace quenlor::httpc {
class Client;
}  // namespace quenlor::httpc

namespace quenlor::integrations {

class Refresher;  // the token refresher (refresh.h)

/// What a Manager is made with besides its vault path; the defaults are the
/// product's.
struct ManagerOptions {
  /// The HTTP client of the OAuth sign-in, the direct token refresh and the
  /// connection test; none: the package's own clients with their time-outs.
  std::shared_ptr<httpc::Client> HTTP;
  /// Entries laid over the agent's environment for the command-line sign-in
  /// tools (the child-process environment); none: the agent's own only.
  std::function<std::vector<std::string>()> ToolchainEnv;
  /// The product's public web address, sent as "client_uri" in a dynamic
  /// client registration.
  std::string ClientURI = "https://quenlor.dev";
  /// Host of the Firebase tool's sign-in page, matched in its output.
  std::string FirebaseLoginHost = "auth.firebase.tools";
  /// The agent's token refresher, whose run lock the connection test's
  /// refresh holds; none: one of the Manager's own.
  std::shared_ptr<integrations::Refresher> Refresher;
};

class Manager {
 public:
  explicit Manager(std::string vault_path, ManagerOptions options = {});
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  const std::string& VaultPath() const { return path_; }
  const ManagerOptions& Options() const { return options_; }

  // ---- credentials (credentials.cpp) ----
  base::Status SetCredential(const v1::SetIntegrationCredential& req);
  base::Status DeleteCredential(const std::string& provider);
  v1::ListIntegrationsResult List() const;
  /// The service address and device token for refreshes through the service.
  void SetRefreshCreds(std::string api_url, std::string device_token);
  /// Both, read under the shared lock.
  std::pair<std::string, std::string> RefreshCreds() const;

  // ---- connection test (test.cpp); never fails ----
  v1::TestIntegrationResult Test(const std::string& provider);

  // ---- global MCP servers and trust records (globalmcp.cpp) ----
  base::Result<std::string> GetGlobalMcp();
  base::Status SetGlobalMcp(std::string_view text);
  base::Status SetMcpTrust(const std::string& project, const std::string& name, const std::string& fingerprint);
  base::Status RemoveMcpTrust(const std::string& project, const std::string& name);
  std::map<std::string, std::string> GetMcpTrust(const std::string& project);
  /// The folder of the vault joined with "mcp.json" and "mcp-trusted.json".
  std::string GlobalMcpPath() const;
  std::string TrustPath() const;

  // ---- MCP OAuth sign-in (oauth.cpp) ----
  struct OAuthStart {
    std::string authorizationURL;
    std::string state;
  };
  base::Result<OAuthStart> McpOAuthStart(const base::Stop& stop, const std::string& provider,
                                         const std::string& label, const std::string& mcp_spec);
  base::Status McpOAuthComplete(const base::Stop& stop, const std::string& provider, const std::string& code,
                                const std::string& state);

  // ---- command-line sign-ins (cli.cpp) ----
  base::Result<v1::CliLoginStatusResult> CliLoginStatus(const base::Stop& stop, const std::string& provider);
  base::Result<v1::CliLoginStartResult> CliLoginStart(const base::Stop& stop, const std::string& provider);
  base::Result<v1::CliLoginCompleteResult> CliLoginComplete(const base::Stop& stop, const std::string& provider,
                                                            const std::string& session_id, const std::string& code);
  base::Status CliLoginCancel(const std::string& provider, const std::string& session_id);

 private:
  const ManagerOptions options_;
  /// Over apiURL_, deviceToken_, mcpPending_ and the global list and trust files.
  mutable std::shared_mutex mu_;
  const std::string path_;
  std::string apiURL_;
  std::string deviceToken_;
  std::map<std::string, MCPPending> mcpPending_;  ///< by state
};

}  // namespace quenlor::integrations
