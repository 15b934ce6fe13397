#include "desktop/emulators/emulators.h"

namespace quenlor::desktop::emulators {

// Stubs until the set-up is built.
std::optional<std::string> AvdImageMismatch(bool) { return std::nullopt; }
bool SdkPackageInstalled(const std::string&, const std::string&) { return false; }
base::Status PrepareWsScrcpy(const std::string&) { return base::Fail("not built"); }
std::string NpmCmdPath() { return ""; }
std::string AvdConfigPath(const std::string&) { return ""; }

Emulators::Emulators(Deps deps) : deps_(std::move(deps)) {}
void Emulators::EmuSetupTask(const std::string& platform) { EmitEmuDone(emit(), platform, base::Fail("not built")); }
base::Status Emulators::SetupAndroidEmulator() { return base::Fail("not built"); }
void Emulators::OsDownloadTask(const std::string& platform, const std::string&) {
  EmitEmuDone(emit(), platform, base::Fail("not built"));
}
base::Status Emulators::InstallOsImage(const std::string&) { return base::Fail("not built"); }
const EmitFn& Emulators::emit() const { return deps_.installer->emit(); }

}  // namespace quenlor::desktop::emulators
