// The real computer as an Env, the environment of a step's script, and the
// shared pieces of the two runners.
#pragma once

#include <string>
#include <vector>

#include "agent/internal/machine/machine.h"
#include "agent/internal/machine/steps.h"
#include "pkg/base/stop.h"

namespace quenlor::machine {

/// The Env of this computer.
Env RealEnv(const std::string& cfg_path, const Host& host);
/// The environment of a step script: ours, the toolchain's, then PATH with
/// the system folders, QUENLOR_TOOLCHAIN, QUENLOR_HEADLESS_DIR and
/// HOMEBREW_NO_ENV_HINTS=1 (later entries win).
std::vector<std::string> ScriptEnv(const Host& host);

/// SUDO=<sudo> and, for the "xcode" step, QUENLOR_XCODE_VERSION when a
/// release for this Mac is found.
std::vector<std::string> StepExtraEnv(const Def& def, const std::string& sudo, const base::Stop& stop);

/// The check of a definition as the runners start it: an error for a step
/// that does not apply, is blocked or done (done_ok: done is not an error,
/// and the result says so).
struct Ready {
  bool done = false;
};
base::Result<Ready> CheckRunnable(const Def& def, const Env& env, bool done_ok);

}  // namespace quenlor::machine
