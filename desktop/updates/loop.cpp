#include "desktop/updates/updates.h"

namespace quenlor::desktop::updates {

void Updates::StartLoop() {}
void Updates::RunLoop() {}
bool Updates::AutoInstallAllowed() { return false; }

} // namespace quenlor::desktop::updates
