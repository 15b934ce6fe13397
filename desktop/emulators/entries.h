// The emulator entries of the agent's config.toml as the desktop writes
// them: an entry as a table, replacing entries by name, the platforms
// configured, and the refresh of a stale Android entry at every start.
// Every edit goes through the configuration's own lock and is written
// atomically; a file that can't be read is never written back.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "desktop/emulators/scripts.h"
#include "pkg/base/error.h"

namespace toml {
inline namespace v3 {
class table;
class array;
}  // namespace v3
}  // namespace toml

namespace quenlor::desktop::emulators {

/// {name, platform, stream_port, stream_kind, start, stop}.
toml::table EmulatorEntryTable(const EmulatorEntry& e);
/// Removes every table of "emulators" with the entry's name and appends the
/// entry; makes "emulators" an array of the entry when it is missing or not
/// an array.
void UpsertEmulatorEntry(toml::table& config, const toml::table& entry);
/// The distinct "platform" texts of the "emulators" tables, in order.
std::vector<std::string> ConfiguredEmulatorPlatforms(const toml::table& config);

/// Saves the entry into config.toml ("write config.toml" over the error),
/// then restarts the agent through restart_agent (stop now, start again a
/// second later) so that it reads it.
base::Status SaveEmulatorEntry(const EmulatorEntry& entry, const std::function<void()>& restart_agent);

/// Rewrites the first Android ws-scrcpy entry when its commands differ from
/// fresh ones for the same device and port; writes "refreshed Android
/// emulator entry" (or the failure) to standard error. Never fails; the
/// agent is not restarted.
void RefreshAndroidEmulatorEntry(const ScriptPlaces& places);

}  // namespace quenlor::desktop::emulators
