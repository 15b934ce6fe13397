// The storage commands of the full command tree (see storagecmds.cpp).
#pragma once

namespace CLI {
class App;
}

namespace quenlor::cmd {

/// Adds `storage selftest`, `storage share` and `storage leftovers` to the
/// `storage` command that addNotifyCommands made.
void addStorageToolCommands(CLI::App& root);

}  // namespace quenlor::cmd
