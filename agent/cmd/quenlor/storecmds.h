// The store and icon commands: app-icon (a project's icons from the user's
// picture) and the hidden ones that task scripts run, store-copy (a web
// store app copied into a projects folder) and placeholder-icon (a new
// project's initials icon).
#pragma once

#include "agent/cmd/quenlor/app.h"

namespace quenlor::cmd {

/// Adds `store-copy`, `app-icon` and `placeholder-icon`.
void addStoreCommands(CLI::App& root);

}  // namespace quenlor::cmd
