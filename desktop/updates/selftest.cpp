#include "desktop/updates/updates.h"

namespace quenlor::desktop::updates {

void Updates::SelftestCrashSwitch() {}
void Updates::SelftestSwitch() {}
void Updates::RunSelftest() {}

} // namespace quenlor::desktop::updates
