// The iOS touch relay.
#include "agent/internal/emulator/internal.h"

namespace quenlor::emulator {
base::Status Manager::injectIOS(std::string_view, double, double,
                                const core::EmulatorEntry &) {
  return base::Fail("not built yet");
}
std::pair<int, int> Manager::iosScreen(const std::string &) { return {0, 0}; }
base::Result<int> Manager::ensureIosHid(const std::string &) {
  return base::Fail("not built yet");
}
void Manager::stopIosHid() {}
void Manager::stopIosHidLocked() {}
} // namespace quenlor::emulator
