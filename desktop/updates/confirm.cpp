#include "desktop/updates/updates.h"

namespace quenlor::desktop::updates {

void Updates::ConfirmUpdateOnStart() {}
void Updates::WatchAgentAfterUpdate(Pending p, std::string running_version) {
  (void)p;
  (void)running_version;
}
void Updates::ConfirmUpdate(const Pending &p, const std::string &version) {
  (void)p;
  (void)version;
}
bool Updates::MarkUpdateFailed(const Pending &p, const std::string &message) {
  (void)p;
  (void)message;
  return false;
}

} // namespace quenlor::desktop::updates
