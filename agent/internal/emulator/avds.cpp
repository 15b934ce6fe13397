// Android virtual devices and the OS list.
#include "agent/internal/emulator/internal.h"

namespace quenlor::emulator {
std::vector<Avd> Manager::ListAvds() { return {}; }
std::vector<OsVersion> Manager::ListOs() { return {}; }
} // namespace quenlor::emulator
