// The service's making, its end, and the sessions it dials.
#include "agent/internal/gitsync/service.h"

#include <utility>

namespace quenlor::gitsync {

Service::Service(Deps deps)
    : deps_(std::move(deps)), log_(deps_.Log.handler() ? deps_.Log : base::DefaultLogger()) {}

Service::~Service() = default;

std::shared_ptr<Service> NewService(Deps deps) { return std::make_shared<Service>(std::move(deps)); }

void Service::Close() {
  // Repository watches end with the service; each pass that is running is
  // waited for, so none outlives the agent's shutdown.
  {
    std::lock_guard lk(gitWatchMu_);
    gitWatchStop_ = true;
  }
  gitWatchCv_.notify_all();
  gitWatchThreads_.JoinAll();
}

base::Result<peer::Dialled> Service::dial(std::string_view device_id, std::string_view label) {
  if (!deps_.Dialler) return base::Fail("no other computer can be reached");
  return deps_.Dialler->Dial(device_id, label, kGitSyncPurpose);
}

void Service::hangup(std::string_view session_id, std::string_view reason) {
  if (deps_.Dialler) deps_.Dialler->Hangup(session_id, reason);
}

}  // namespace quenlor::gitsync
