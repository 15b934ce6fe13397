#include "desktop/updates/updates.h"

namespace quenlor::desktop::updates {

base::Status Updates::InstallUpdate(bool unattended) {
  (void)unattended;
  return base::Fail("No update is ready.");
}

std::optional<std::string> Updates::BusyReason() { return std::nullopt; }

base::Status Updates::WriteWatchdog(WatchdogKind kind, const Pending &p) {
  (void)kind;
  (void)p;
  return base::Fail("not built yet");
}

} // namespace quenlor::desktop::updates
