// Touch, key and rotation input to the running emulator.
#include "agent/internal/emulator/internal.h"

namespace quenlor::emulator {
base::Status Manager::InjectTouch(std::string_view, double, double, int32_t) {
  return base::Fail("not built yet");
}
base::Status Manager::InjectKey(std::string_view, std::string_view) {
  return base::Fail("not built yet");
}
void Manager::drainAndroid() {}
base::Status Manager::injectAndroid(std::string_view, double, double) {
  return base::Fail("not built yet");
}
base::Status Manager::adbInput(const std::vector<std::string> &) {
  return base::Fail("not built yet");
}
base::Result<std::pair<int, int>> Manager::androidScreen() {
  return base::Fail("not built yet");
}
std::string Manager::androidSerialCached() { return {}; }
} // namespace quenlor::emulator
