// The table of sub-commands, in the order they are registered.
#pragma once

#include <vector>

#include "agent/cmd/quenlor/app.h"

namespace quenlor::cmd {

std::vector<CommandBuilder> commandTable();

/// Adds `run`.
void addRunCommand(CLI::App& root);

}  // namespace quenlor::cmd
