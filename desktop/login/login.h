// Module login: the coding-model providers' sign-in. A sign-in runs the
// login script (claude-bridge/pi-login.mjs of the resource folder) under
// node and relays between it and the page: each JSON line the script prints
// goes to the page as a "pilogin://frame" event, what the user types goes to
// the script's standard input as a JSON line, and the sign-in and device-code
// addresses it asks for are opened with the system opener. The script stores
// the credentials itself; auth.h reads which providers are signed in.
// Depends on base only.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/stop.h"

namespace quenlor::desktop::login {

/// The event that carries the script's frames: {"provider", "frame"}.
inline constexpr const char* kFrameEvent = "pilogin://frame";

/// Whether name is one of the page's provider names ("claude", "codex",
/// "copilot"), byte for byte.
bool IsProvider(const std::string& name);

/// One sign-in at a time. Thread-safe; its lock is held only to store, take,
/// test or remove the running sign-in, never while writing to the script or
/// waiting. Each sign-in gets a generation number: only the reader of the
/// sign-in stored now removes it when its script's output ends, and the
/// frames a replaced sign-in's script still prints are dropped.
class LoginState {
 public:
  using Env = std::vector<std::pair<std::string, std::string>>;
  struct Deps {
    /// Required: sends an event to every window; called from the readers.
    std::function<void(const std::string& event, const nlohmann::ordered_json& payload)> emit;
    /// Required: opens an address with the user's browser; its failure is ignored.
    std::function<void(const std::string& url)> open_url;
    /// The application's resource folder; none when empty or answering none.
    std::function<std::optional<std::string>()> resources_dir;
    /// The desktop folder of the source tree (the layout of a development
    /// run); empty: none. The build's own by default.
    std::optional<std::string> source_dir;
    /// Set on top of our environment for the script (the toolchain's
    /// entries); a "PATH" entry is also where node is looked for. None by default.
    std::function<Env()> toolchain_env;
    /// How long a line may wait for the script to take it.
    std::chrono::milliseconds write_limit{10000};
    /// How long a stopped script's last error lines are waited for.
    std::chrono::milliseconds tail_limit{2000};
  };

  /// Throws std::invalid_argument when a required dependency is missing.
  explicit LoginState(Deps deps);
  /// Ends a running sign-in and waits for its readers.
  ~LoginState();
  LoginState(const LoginState&) = delete;
  LoginState& operator=(const LoginState&) = delete;

  /// Starts the script for provider, replacing (and ending) a running
  /// sign-in; answers once the script runs and has its first line.
  base::Status Start(const std::string& provider);
  /// Writes {"t":"auth_input","value":value} to the running script.
  base::Status Input(const std::string& value);
  /// Ends the running sign-in, if any, without waiting for its script.
  void Abort();
  /// Whether a sign-in is stored; never waits on the script.
  bool Running() const;

 private:
  struct Session;
  struct Worker {
    std::thread thread;
    std::shared_ptr<bool> done;  // written under workers_mu_
  };

  std::optional<std::string> ScriptPath() const;
  /// Takes the stored sign-in out; marks it replaced when a new one follows.
  std::shared_ptr<Session> Take(bool replaced);
  void Spawn(std::function<void()> body);
  void ReadOutput(const std::shared_ptr<Session>& s);
  void ReadErrors(const std::shared_ptr<Session>& s);

  Deps deps_;
  base::Stop stop_;
  mutable std::mutex mu_;
  std::shared_ptr<Session> current_;
  uint64_t next_gen_ = 0;
  std::mutex workers_mu_;
  std::list<Worker> workers_;
};

}  // namespace quenlor::desktop::login
