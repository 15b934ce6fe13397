// The set-up steps themselves: what a check and a script may look at (Env),
// the step definitions, the checks and the scripts. Nothing here starts a
// script; runner.cpp and manager.cpp do.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace quenlor::machine {

/// What checks and scripts look at; tests build one by hand.
struct Env {
  std::string goos;       ///< "darwin", "linux", "windows"
  bool headless = false;  ///< a headless install folder exists
  bool desktop = false;   ///< the desktop application started the agent
  std::string cfg_path;
  std::string toolchain;             ///< the private toolchain folder
  std::string restore_sleep_script;  ///< "" when the installer left none
  /// A name with "/" must exist as a path; any other is found on the search path.
  std::function<bool(const std::string&)> look;
  std::function<bool(const std::string&)> exists;
  /// The program's standard output, trimmed; "" when it cannot start or fails.
  std::function<std::string(const std::string&, const std::vector<std::string>&)> out;
  /// Whether the path opens for reading and writing (the handle is closed again).
  std::function<bool(const std::string&)> opens_rw;
  /// Whether some path matches the glob pattern.
  std::function<bool(const std::string&)> glob_any;
  /// An environment variable of the agent.
  std::function<std::string(const std::string&)> getenv;
  /// Whether the configuration holds an emulator entry of the platform.
  std::function<bool(const std::string&)> has_emulator;
  /// Whether Xcode's licence or first-launch parts are still needed.
  std::function<bool()> xcode_setup_needed;
  /// Whether an available iOS simulator runtime exists.
  std::function<bool()> ios_runtime_ready;
};

struct CheckResult {
  std::string state;  ///< "", "done", "needed", "blocked"
  std::string message;
};

struct Def {
  std::string id, title, detail;
  std::vector<std::string> needs;
  bool optional = false;
  bool restarts = false;
  bool headless_only = false;
  std::function<CheckResult(const Env&)> check;
  std::function<std::string(const Env&)> script;  ///< empty for "ios" and "android"
  std::string progress_part;
};

/// The fixed list of steps, in order.
const std::vector<Def>& StepDefs();
/// StepDefs, preceded by the test-only "e2e" step in builds with test hooks
/// when QUENLOR_E2E_STEP_SCRIPT is set.
std::vector<Def> Defs();
/// The definition with exactly that id, or nullptr.
const Def* FindDef(const std::vector<Def>& defs, std::string_view id);

/// The helpers of the checks.
bool CltInstalled(const Env& e);
bool XcodeInstalled(const Env& e);
bool MacAdmin(const Env& e);
std::string BrewPath(const Env& e);
std::string PkgManager(const Env& e);
std::vector<std::string> MissingPackages(const Env& e);
bool SleepOK(const Env& e);
/// The "packages" step's script.
std::string ScriptPackages(const Env& e);
/// The "xcode" step's script.
std::string XcodeScript();

/// Whether an emulator entry of the platform is in the configuration file.
bool HasEmulator(const std::string& cfg_path, const std::string& platform);

}  // namespace quenlor::machine
