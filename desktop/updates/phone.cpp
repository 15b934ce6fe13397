#include "desktop/updates/updates.h"

namespace quenlor::desktop::updates {

supervisor::DesktopUpdate
Updates::HandleDesktopUpdate(const supervisor::IpcRequest &req) {
  return DesktopUpdateStatus(req.id);
}

supervisor::DesktopUpdate Updates::DesktopUpdateStatus(const std::string &id) {
  (void)id;
  supervisor::DesktopUpdate u;
  u.current = deps_.version;
  return u;
}

void Updates::PhoneCheckTask() {}
void Updates::PhoneUpdateTask() {}

} // namespace quenlor::desktop::updates
