// The source-host sign-in store: one GitHub token and its owner's login,
// kept in the agent's configuration folder, obtained through the OAuth
// device flow (the user types a short code on the host's page) or pasted by
// the user, and handed to every git the service runs through a small
// askpass script and a few environment entries.
//
// The token is a secret: it is never logged, never part of an error text
// and never part of an answer. The askpass script gives it only to git's
// prompts for the source host itself, never to another remote.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agent/internal/git/git.h"
#include "agent/internal/git/state.h"
#include "pkg/base/error.h"
#include "pkg/base/log.h"
#include "pkg/base/stop.h"
#include "quenlor/v1/git.pb.h"

namespace quenlor::httpc {
class Client;
}  // namespace quenlor::httpc

namespace quenlor::git {

/// Where the source host answers and how long the sign-in may wait for it.
/// The defaults are GitHub's.
struct HostOptions {
  /// The host's web address (device-code and token endpoints, and the
  /// remotes whose prompts the askpass script answers): a scheme ("https"
  /// or "http") and a host with an optional port, no path.
  std::string webURL = "https://github.com";
  /// The host's API address (the user endpoint).
  std::string apiURL = "https://api.github.com";
  /// The host name given to gh as GH_HOST.
  std::string ghHost = "github.com";
  /// The OAuth client id of the agent's GitHub app; the device flow is
  /// refused when it is empty.
  std::string clientID = std::string(githubClientID);
  /// The time limit of every request to the host.
  std::chrono::milliseconds requestTimeout{30000};
  /// The length of one of the host's seconds: the polling period and the
  /// lifetime of a device code are counted in it (tests shorten it).
  std::chrono::milliseconds second{1000};
  /// A PEM file of certificates trusted for the host beside the system's.
  std::string caFile;
  /// Where the store's warnings go (a credentials file others could read).
  base::Logger log;
};

/// The credentials file and the askpass script in the configuration folder.
inline constexpr std::string_view kCredentialsFile = "git-credentials.json";
inline constexpr std::string_view kAskpassFile = "git-askpass.sh";

/// The askpass script for a host origin ("https://github.com"): it answers
/// git's user-name prompt for exactly that origin with "x-access-token"
/// and its password prompt for exactly "x-access-token@" that origin with
/// the token from QUENLOR_GIT_TOKEN; every other prompt gets nothing.
std::string AskpassScript(std::string_view origin);

/// The sign-in store. Thread-safe; no lock is held across a request to
/// the host.
class AuthStore : public Auth {
 public:
  /// Use NewAuth.
  AuthStore(std::string configDir, HostOptions options);
  /// Ends every device flow still polling and waits for its poller.
  ~AuthStore() override;
  AuthStore(const AuthStore&) = delete;
  AuthStore& operator=(const AuthStore&) = delete;

  std::string Token() const;
  std::string Username() const;
  bool IsAuthenticated() const;
  const std::string& AskpassPath() const { return askpass_; }
  const std::string& CredentialsPath() const { return credPath_; }
  const HostOptions& Options() const { return opts_; }

  /// installed always set; authenticated and username from the store.
  v1::GitHubAuthStatusResult AuthStatus() const;
  /// Checks a pasted token with the host's user endpoint and stores it. A
  /// token the host refuses changes nothing ("invalid token: ..."). A
  /// failure to save is returned, but the token is in use for this run.
  base::Status SetToken(std::string_view token);
  /// Begins a device sign-in, or answers the codes of the one pending.
  base::Result<v1::GitAuthDeviceStartResult> StartDeviceFlow();
  /// How the current device sign-in stands: complete with the user name,
  /// an error text, or empty while the user has not finished.
  v1::GitAuthDeviceFinishResult PollDeviceFlow() const;
  /// Forgets token, user name and device flow (its poller stops and a later
  /// approval signs nobody in) and deletes the credentials file.
  base::Status Logout();

  /// Six entries when a token is stored, none otherwise.
  std::vector<std::string> EnvForGit() const override;

  /// Loads the credentials file and writes the askpass script when it is
  /// missing or differs; an error only when the script cannot be written.
  base::Status Open();

 private:
  struct deviceFlow;

  void load();
  base::Status save() const;
  base::Status ensureAskpass() const;
  void pollGitHub(const std::shared_ptr<deviceFlow>& flow);
  base::Result<std::string> fetchGitHubUsername(std::string_view token, const base::Stop* stop) const;
  /// Joins the pollers of flows that have ended; under flowMu_.
  void reapLocked();

  const HostOptions opts_;
  std::unique_ptr<httpc::Client> http_;

  mutable std::shared_mutex mu_;  // token_, username_
  std::string token_;
  std::string username_;
  const std::string credPath_;
  const std::string askpass_;
  /// Serialises writes and removals of the credentials file, so that the
  /// file always ends as the latest state in memory.
  mutable std::mutex fileMu_;

  mutable std::mutex flowMu_;  // flow_, retired_, starting_, generation_
  std::condition_variable startCv_;
  std::shared_ptr<deviceFlow> flow_;
  /// Flows that are no longer current whose pollers may still run.
  std::vector<std::shared_ptr<deviceFlow>> retired_;
  /// A start is talking to the host; later starts wait for it.
  bool starting_ = false;
  /// Raised by every sign-out, so that a start that was talking to the host
  /// meanwhile does not begin polling.
  uint64_t generation_ = 0;
};

/// A store over the configuration folder (the folder of config.toml); fails
/// with "write askpass: ..." when the askpass script cannot be written, or
/// when the host's web address is not one the script can name.
base::Result<std::shared_ptr<AuthStore>> NewAuth(const std::string& configDir, HostOptions options = {});

/// The sign-in store of a service: the store it was made with, or null when
/// it has none (or another kind of sign-in).
AuthStore* StoreOf(const Service& svc);

}  // namespace quenlor::git
