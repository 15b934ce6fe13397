// The hardware acceleration check of the Android emulator.
#include "agent/internal/emulator/internal.h"

namespace quenlor::emulator {
const AccelFix AccelFixFeature{};
const AccelFix AccelFixFirmware{};
std::string AccelFix::Text() const { return Title; }
std::optional<AccelFix> AndroidAccelProblem() { return std::nullopt; }
void ClearAccelCache() {}
}  // namespace quenlor::emulator
