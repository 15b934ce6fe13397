#include "desktop/emulators/scripts.h"

namespace quenlor::desktop::emulators {

// Stubs until the scripts are built.
const char* const kDeclutterPackages = "";
EmulatorEntry EmulatorScripts(const ScriptPlaces&, std::string_view, uint16_t port) {
  EmulatorEntry e;
  e.stream_port = port;
  return e;
}
ScriptPlaces DefaultScriptPlaces() { return {}; }
std::string PowershellQuote(std::string_view) { return ""; }
std::string EncodePowershellCommand(std::string_view) { return ""; }
std::optional<std::string> AvdFromStartCommand(std::string_view) { return std::nullopt; }
base::Status SetEmulatorDeclutter(const std::string&, bool) { return base::Fail("not built"); }
bool EmulatorDeclutterOn(const std::string&) { return true; }
std::vector<std::string> AvdCreateArgs(std::string_view, std::string_view) { return {}; }

}  // namespace quenlor::desktop::emulators
