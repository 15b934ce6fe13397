// The serving sides of a pull and of a save hint, and the pull itself, until
// they are built: a pull or a hint is answered with an error the other
// computer shows, and a pull here fails.
#include "agent/internal/peer/session/manager.h"

namespace quenlor::peer {

void Manager::servePull(gitSyncResponder& r, const syncMsg&) {
  syncMsg m;
  m.T = std::string(kSyncError);
  m.Error = "pulls are not available on this computer yet";
  (void)r.ctl->send(m);
}

void Manager::serveHint(gitSyncResponder& r, const syncMsg&) {
  syncMsg m;
  m.T = std::string(kSyncError);
  m.Error = "save hints are not available on this computer yet";
  (void)r.ctl->send(m);
}

base::Result<bool> Manager::pullFromPeer(std::chrono::steady_clock::time_point, std::string_view, std::string_view,
                                         std::string_view, std::string_view, std::string_view) {
  return base::Fail(base::Error("pulls from another computer are not built yet"));
}

}  // namespace quenlor::peer
