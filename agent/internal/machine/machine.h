// Package machine: what a computer needs before apps can be built and run on
// it, as a fixed list of set-up steps with a check and a bash script each;
// the `setup <step>` command's runner (RunTerminal) and the runner that
// carries out steps for the phone (Manager).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/log.h"
#include "pkg/base/stop.h"

namespace quenlor::machine {

/// A question of a running step to the user.
struct Prompt {
  std::string text;
  std::string context;  ///< left out when empty
  bool secret = false;  ///< a password: never shown, echoed or logged
};

/// One step as the phone sees it (JSON keys id, title, detail, state, needs,
/// blocker, message, error, prompt, optional, restarts; empty ones left out).
struct Step {
  std::string id, title, detail, state;
  std::vector<std::string> needs;
  std::string blocker, message, error;
  std::optional<Prompt> prompt;
  bool optional = false;
  bool restarts = false;
};
/// The step as its JSON object.
std::string StepJSON(const Step& s);

/// Error kind of RunTerminal's "unknown setup step %q".
inline constexpr std::string_view kUnknownStep = "machine.unknown_step";

/// Runs one step's script in this terminal (the `setup <step>` command for
/// every step but "android" and "ios"). A step it has no script for fails
/// with the kind kUnknownStep.
base::Status RunTerminal(const base::Stop& stop, const std::string& cfg_path, std::string_view step);

/// Empty when the iOS Simulator can be set up here, else the reason.
std::string IOSSimBlocker();

/// The state of a background set-up of a part ("android", "ios").
struct PartProgress {
  bool running = false;
  std::string message, error;
};

/// What the runners take from the headless set-up: the install folder, the
/// toolchain folder, the sleep settings' restore script, and starting and
/// reading a background set-up of a part. RealHost gives the real ones.
struct Host {
  std::function<std::string()> install_dir;
  std::function<std::string()> toolchain_dir;
  std::function<std::string()> restore_sleep_script;
  std::function<base::Status(const std::string& cfg_path, std::string_view part)> start_setup;
  std::function<PartProgress(const std::string& cfg_path, std::string_view part)> progress;
};
Host RealHost();

/// The runner of steps for the phone. Thread-safe. The daemon makes one for
/// the agent's life and hands it to the set-up requests and the busy report.
class Manager {
 public:
  /// With RealHost().
  Manager(std::string cfg_path, base::Logger log);
  Manager(std::string cfg_path, base::Logger log, Host host);
  ~Manager();
  /// The steps that apply to this computer, with their states and the
  /// state of their jobs.
  std::vector<Step> List();
  /// Starts the step's script; fails for an unknown step, one that does not
  /// apply, is blocked, done or already running.
  base::Status Run(std::string_view id);
  /// Answers the open prompt of the step's job.
  base::Status Input(std::string_view id, std::string_view value);
  /// Ends the step's running job.
  base::Status Cancel(std::string_view id);
  /// True while one of its jobs runs.
  bool Busy();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quenlor::machine
