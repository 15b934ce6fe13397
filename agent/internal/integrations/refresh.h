// Refreshing the vault's OAuth tokens shortly before they expire: directly
// at the token endpoint for an MCP OAuth sign-in, otherwise through the
// service's control API with the device token.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/internal/integrations/vault.h"
#include "pkg/base/error.h"
#include "pkg/base/stop.h"

namespace quenlor::httpc {
class Client;
}  // namespace quenlor::httpc

namespace quenlor::integrations {

/// Held for a whole refresh run, and by the connection test's single refresh.
std::mutex& RefreshMu();

/// The fields hold a refresh token and a decimal "expires_at" no more than
/// 300 seconds after now.
bool BearerExpiring(const std::map<std::string, std::string>& fields, std::chrono::system_clock::time_point now);

struct RefreshRun {
  int refreshed = 0;
  std::vector<std::string> failed;  ///< providers whose refresh failed
};

/// Refreshes every expiring credential of config_dir's vault; nothing with
/// an empty api_url. Bounded by stop (the callers give it 25 seconds).
base::Result<RefreshRun> RefreshExpiring(const base::Stop& stop, const std::string& config_dir,
                                         const std::string& api_url, const std::string& device_token,
                                         std::shared_ptr<httpc::Client> http = nullptr);

/// New field values for one credential: directly when its "__mcp_oauth"
/// holds refresh material, otherwise through the service.
base::Result<std::map<std::string, std::string>> RefreshCred(const base::Stop& stop, httpc::Client* http,
                                                             const std::string& api_url,
                                                             const std::string& device_token,
                                                             const std::string& provider,
                                                             const std::map<std::string, std::string>& fields);

/// Writes every non-empty new value over the provider's field and stamps
/// it, only while its "refresh_token" is still `used`; whether it did.
bool ApplyRefreshed(Providers& stored, const std::string& provider, const std::string& used,
                    const std::map<std::string, std::string>& fields);

}  // namespace quenlor::integrations
