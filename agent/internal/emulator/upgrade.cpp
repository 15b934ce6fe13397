// Brings emulator entries written by older set-ups up to date.
#include "agent/internal/emulator/internal.h"

namespace quenlor::emulator {
bool UpgradeEntries(std::vector<core::EmulatorEntry>&) { return false; }
}  // namespace quenlor::emulator
