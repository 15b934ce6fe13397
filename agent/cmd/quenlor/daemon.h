// The daemon: the body of `run`.
#pragma once

#include "pkg/base/error.h"
#include "pkg/base/stop.h"

#include <string>

namespace quenlor::cmd {

/// Environment variables that mark a process as part of a chat turn; the
/// daemon removes them from its own environment.
inline constexpr const char* turnEnv[] = {"QUENLOR_AUTONOMOUS", "QUENLOR_AUTONOMOUS_DEPTH", "QUENLOR_EXEC_SESSION"};

/// Starts every service, runs until stop is raised, then shuts down in order.
/// Gives nothing after a normal shutdown (also when stopped while waiting
/// for sign-in).
base::Status runDaemon(const base::Stop& stop);

/// Whether the agent runs on a managed cloud computer (QUENLOR_MANAGED is
/// "1"), read afresh at each call.
bool managed();

/// "desktop", "cloud" or "headless": how this agent runs.
std::string agentHost();

}  // namespace quenlor::cmd
