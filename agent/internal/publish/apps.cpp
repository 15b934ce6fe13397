// Watched apps, review status, rollouts and the review watcher. (To be written.)
#include "agent/internal/publish/internal.h"

namespace quenlor::publish {

std::string humanizeState(std::string_view state) { return std::string(state); }
std::vector<StoredApp> watchedApps(const State&) { return {}; }
void watchApple(State&, const std::string&, const std::string&) {}
std::pair<std::string, std::string> appleNotice(const std::string&, const v1::PublishReviewStatusResult&) {
  return {};
}

base::Status Manager::AddApp(const v1::PublishApp&) { return base::Fail("not built yet"); }
base::Status Manager::RemoveApp(v1::PublishProvider, const std::string&) { return base::Fail("not built yet"); }
v1::PublishAppListResult Manager::ListApps() { return {}; }
base::Result<v1::PublishReviewStatusResult> Manager::ReviewStatus(v1::PublishProvider, const std::string&,
                                                                  const std::string&) {
  return base::Fail("not built yet");
}
base::Result<v1::PublishRolloutResult> Manager::Rollout(const v1::PublishRollout&) {
  return base::Fail("not built yet");
}
void Manager::Watch(const base::Stop&, NotifyFn) {}

}  // namespace quenlor::publish
