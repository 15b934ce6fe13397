// Refreshing the vault's OAuth tokens shortly before they expire: directly
// at the token endpoint for an MCP OAuth sign-in, otherwise through the
// service's control API with the device token.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/internal/integrations/vault.h"
#include "pkg/base/error.h"
#include "pkg/base/log.h"
#include "pkg/base/stop.h"

namespace quenlor::httpc {
class Client;
}  // namespace quenlor::httpc

namespace quenlor::integrations {

/// The fields hold a refresh token and a decimal "expires_at" no more than
/// 300 seconds after now.
bool BearerExpiring(const std::map<std::string, std::string>& fields, std::chrono::system_clock::time_point now);

struct RefreshRun {
  int refreshed = 0;
  std::vector<std::string> failed;  ///< providers whose refresh failed
};

/// The clock of a refresh run (tests move it); the system clock when empty.
using RefreshClock = std::function<std::chrono::system_clock::time_point()>;

/// What a single credential's refresh (the connection test's) gave.
struct SingleRefresh {
  /// The fields to go on with: the stored ones with every non-empty new
  /// value laid over them (the stored ones unchanged when nothing came).
  std::map<std::string, std::string> fields;
  /// The refresh's own failure; the caller may go on with `fields`.
  base::Status refreshed;
  /// The vault write's failure; the new values are then kept in memory for
  /// the next run, as RefreshExpiring keeps them.
  base::Status written;
};

/// The name of the service's control server in the service road's errors
/// ("refresh github: quenlor-control returned 502").
inline constexpr std::string_view kControlServerName = "quenlor-control";

/// How long each of the callers' refresh runs may take: the daemon's timer
/// and the start of a chat's program.
inline constexpr std::chrono::seconds kRefreshLimit{25};

/// The refresh runs of one agent: the lock a whole run holds and the
/// memory of the refreshes (when a refresh token last failed, and the new
/// values of refreshes whose vault write failed). Made once by the daemon
/// and handed to everything that refreshes the vault's tokens. Thread-safe.
class Refresher {
 public:
  /// Held for a whole refresh run, and by the connection test's single
  /// refresh.
  std::mutex& RunMu() { return run_mu_; }

  /// Refreshes every expiring credential of config_dir's vault; nothing with
  /// an empty api_url. Bounded by stop (the callers give it 25 seconds).
  ///
  /// New tokens whose vault write failed are kept in memory for the life of
  /// the process (a rotating refresh token is spent once it was sent, so
  /// dropping them would lock the user out): the next run, or the connection
  /// test's refresh, lays them over the stored credential and writes them
  /// before it refreshes that credential again. The run still reports the
  /// failed write as its error.
  base::Result<RefreshRun> RefreshExpiring(const base::Stop& stop, const std::string& config_dir,
                                           const std::string& api_url, const std::string& device_token,
                                           std::shared_ptr<httpc::Client> http = nullptr);
  base::Result<RefreshRun> RefreshExpiring(const base::Stop& stop, const std::string& config_dir,
                                           const std::string& api_url, const std::string& device_token,
                                           std::shared_ptr<httpc::Client> http, const RefreshClock& now);

  /// The connection test's refresh of one credential, for a caller that holds
  /// RunMu() and has just read `stored` from the vault at vault_path:
  /// values kept from an earlier failed write are laid over it first; when it
  /// still expires (BearerExpiring) RefreshCred runs, without the periodic
  /// run's failure back-off; whatever is new is written with ApplyRefreshed
  /// through UpdateVault (an unreadable vault is not replaced).
  SingleRefresh RefreshStored(const base::Stop& stop, httpc::Client* http, const std::string& vault_path,
                              const std::string& api_url, const std::string& device_token, const std::string& provider,
                              const std::map<std::string, std::string>& stored);

  /// One RefreshExpiring run within kRefreshLimit under stop, logged: the
  /// count of refreshed credentials and the providers whose refresh failed
  /// (they need a new sign-in), or the run's failure. Nothing is logged when
  /// nothing needed a refresh; no value is ever logged.
  void RefreshAndLog(const base::Stop& stop, const std::string& config_dir, const std::string& api_url,
                     const std::string& device_token, const base::Logger& log);

 private:
  using Fields = std::map<std::string, std::string>;
  struct Pending;  // one credential's new values for the vault
  std::optional<Fields> takeUnsaved(const std::string& key);
  base::Result<int> saveResults(const std::string& vault_path, const std::vector<Pending>& results);

  std::mutex run_mu_;
  // Both maps keyed by the vault, provider and refresh token: when a refresh
  // token last failed, and the new values of a failed write (keyed by the
  // token they replaced).
  std::mutex mu_;  // over failed_at_ and unsaved_; never held across a network request
  std::map<std::string, std::chrono::system_clock::time_point> failed_at_;
  std::map<std::string, Fields> unsaved_;
};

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
