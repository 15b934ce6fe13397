#include "desktop/updates/watchdog.h"

namespace quenlor::desktop::updates {

std::vector<std::pair<std::string, std::string>>
WatchdogEnv(const std::string &, WatchdogKind, const Pending &,
            std::chrono::seconds, const std::string &) {
  return {};
}
base::Status
StartWatchdog(const std::string &,
              const std::vector<std::pair<std::string, std::string>> &) {
  return base::Fail("not built yet");
}
WatchdogDeps SystemWatchdogDeps() { return {}; }
int RunWatchdog(const std::vector<std::string> &, const WatchdogDeps &) {
  return 0;
}

} // namespace quenlor::desktop::updates
