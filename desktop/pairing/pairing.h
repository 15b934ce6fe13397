// Module pairing: connects this computer to the user's account. It runs the
// agent program once as `register --config <config.toml>`, hands it the
// sign-in's access token on its standard input and watches it to its end
// within a time limit. A run has succeeded when register exited 0 and left a
// device token in config.toml that was not there before; then the account
// hears of it, the page gets "pairing://done" and the agent is started.
// Every failure is one "pairing://error" carrying its message. Depends on
// base and desktop/config; the sign-in, the agent's start and the page come
// in through Deps.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "pkg/base/error.h"

namespace quenlor::desktop::pairing {

/// The events to the page: done carries null, error the message as a string.
inline constexpr const char* kDoneEvent = "pairing://done";
inline constexpr const char* kErrorEvent = "pairing://error";
/// Why a start is refused while a run is under way.
inline constexpr const char* kAlreadyRunning = "this computer is already being connected";
/// How long one register run may take by default.
inline constexpr std::chrono::milliseconds kDefaultTimeLimit = std::chrono::minutes(2);

struct Deps {
  /// Required: sends an event to every window; called from the run's thread
  /// and from Start.
  std::function<void(const std::string& event, const nlohmann::ordered_json& payload)> emit;
  /// Required: the agent program, the same one the supervisor starts.
  std::function<base::Result<std::string>()> agent_program;
  /// Required: starts the agent once this computer is paired.
  std::function<void()> start_agent;
  /// The sign-in session's access token; none (or empty) when nobody is
  /// signed in. Unset: never signed in.
  std::function<std::optional<std::string>()> access_token;
  /// The account's follow-up once this computer is paired, called before
  /// "pairing://done" on the run's thread; nothing when unset. A start or a
  /// stop that comes meanwhile waits for it, so it must not block for long.
  std::function<void()> on_paired;
  /// How long one register run may take; at the limit its process group is
  /// ended and the run fails.
  std::chrono::milliseconds time_limit = kDefaultTimeLimit;
};

/// Thread-safe. At most one run at a time; each run has a thread of its own
/// that starts register (which dies with that thread), reads what it prints
/// and reports its outcome. Destruction stops a run that is under way.
class Pairing {
 public:
  explicit Pairing(Deps deps);
  ~Pairing();
  Pairing(const Pairing&) = delete;
  Pairing& operator=(const Pairing&) = delete;

  /// start_pairing: returns once register has been started and given the
  /// token, or once the failure's event has been sent. Fails with
  /// kAlreadyRunning, and changes nothing, while a run is under way (until
  /// its outcome's event is sent).
  base::Status Start();
  /// stop_pairing: ends a running register and its whole process group and
  /// waits until its run has ended; that run sends no event. Nothing runs:
  /// nothing happens.
  void Stop();
  /// Whether a run is under way.
  bool Running();

 private:
  struct Run;
  /// Reports the outcome of a run whose register has ended.
  void Finish(const std::shared_ptr<Run>& run);
  void Emit(const std::string& event, const nlohmann::ordered_json& payload);

  Deps deps_;
  std::mutex control_;  // serialises Start and Stop, and guards thread_
  std::thread thread_;  // the latest run's thread
  std::mutex mu_;       // guards run_
  std::shared_ptr<Run> run_;
};

}  // namespace quenlor::desktop::pairing
