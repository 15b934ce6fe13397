// The commands that connect this computer to the user's account: `login`
// (e-mailed code or approval in the phone app), `register` (an account token
// the caller already has, read from --token or standard input; the desktop
// application's way) and the older `pair` (a code entered on the phone).
// Each ends by saving device_id and device_token into config.toml. Tokens and
// poll secrets are never printed; only codes meant for the user are.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/internal/account/account.h"
#include "agent/internal/core/config.h"
#include "pkg/base/error.h"
#include "pkg/base/stop.h"
#include "pkg/httpc/httpc.h"

namespace CLI {
class App;
}

namespace quenlor::cmd {

/// Adds `login`, `register` and `pair` (the last two hidden).
void addLoginCommands(CLI::App& root);

/// Where the commands read and write: the process's standard input and
/// output unless a test says otherwise.
struct LoginIO {
  int inFd = 0;
  /// Writes text to standard output; called from more than one thread, and
  /// possibly after the command has returned (the code prompt's reader).
  std::function<void(std::string_view)> out;
  /// Whether standard input is a terminal; unset: asks the system.
  std::optional<bool> interactive;
  /// The host name; unset: asks the system.
  std::function<std::string()> hostname;
  /// The HTTP client for the service; null: a new one per request.
  std::shared_ptr<const httpc::Client> http;
  /// How often the phone approval is polled.
  std::chrono::milliseconds phonePoll{3000};
  /// Pauses of the pairing long poll (after a failure, after "not yet").
  std::chrono::milliseconds pairRetry{2000};
  std::chrono::milliseconds pairRepoll{1000};

  /// Standard input and output of the process.
  static LoginIO Std();
};

base::Status runLogin(const base::Stop& stop, std::string_view email, std::string_view code, bool wait,
                      const LoginIO& io);
base::Status runRegister(const base::Stop& stop, std::string_view token, bool managed, const LoginIO& io);
base::Status runPair(const base::Stop& stop, const LoginIO& io);

/// Registers with the access token and saves the device binding into cfg.
base::Status registerAndSave(const base::Stop& stop, core::Config& cfg, const account::Client& client,
                             std::string_view access_token, bool managed, const LoginIO& io);

/// The device name the phone shows: the host name trimmed, one trailing
/// ".local" (exactly so) removed.
std::string deviceName(std::string_view hostname);

}  // namespace quenlor::cmd
