#include "desktop/updates/updates.h"

namespace quenlor::desktop::updates {

base::Result<std::optional<UpdateStatus>>
Updates::CheckForUpdate(bool explicit_check) {
  (void)explicit_check;
  return base::Fail("not built yet");
}

std::string Updates::CheckUpdatesAnswer() {
  return "Update check failed: not built yet";
}

} // namespace quenlor::desktop::updates
