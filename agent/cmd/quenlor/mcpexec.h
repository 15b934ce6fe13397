// The hidden mcp-exec command: the assistant side runs it to start an MCP
// server of a project that this computer approved, with its saved keys, in
// the foreground.
#pragma once

#include "agent/cmd/quenlor/app.h"

namespace quenlor::cmd {

/// Adds `mcp-exec`.
void addMcpExecCommand(CLI::App& root);

}  // namespace quenlor::cmd
