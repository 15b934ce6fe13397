#include "desktop/emulators/entries.h"

#include <toml++/toml.h>

namespace quenlor::desktop::emulators {

// Stubs until the entries are built.
toml::table EmulatorEntryTable(const EmulatorEntry&) { return {}; }
void UpsertEmulatorEntry(toml::table&, const toml::table&) {}
std::vector<std::string> ConfiguredEmulatorPlatforms(const toml::table&) { return {}; }
base::Status SaveEmulatorEntry(const EmulatorEntry&, const std::function<void()>&) { return base::Fail("not built"); }
void RefreshAndroidEmulatorEntry(const ScriptPlaces&) {}

}  // namespace quenlor::desktop::emulators
