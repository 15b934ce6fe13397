#include "agent/internal/workspaces/workspaces.h"

namespace quenlor::workspaces {

std::string Service::Abs(std::string_view) const { return {}; }
std::string Service::jailPath(const std::string& abs) const { return abs; }
std::string Service::store() const { return Root + "/.quenlor/worktrees"; }
bool Service::inStore(const std::string&) const { return false; }
std::string Service::workspaceOf(const std::string&) const { return {}; }
std::string Service::projectOf(const std::string&) const { return {}; }
void Service::Touch(const std::string&) {}
void Service::Claim(const std::vector<std::string>&) {}
bool Service::Restore(const std::string&) { return false; }
void Service::forgetRemoved(const std::string&) {}
bool Service::AutoEnabled() { return true; }
void Service::SetAuto(bool) {}
std::pair<SavedSize, bool> Service::cachedSize(const std::string&, bool, std::string_view) { return {{}, false}; }
void Service::storeSize(const std::string&, SavedSize) {}
void Service::dropSize(const std::string&) {}
std::unique_lock<std::mutex> Service::measureLock(const std::string& path) {
  std::shared_ptr<std::mutex> m;
  {
    std::lock_guard l(mu);
    auto& slot = measuring_[path];
    if (!slot) slot = std::make_shared<std::mutex>();
    m = slot;
  }
  return std::unique_lock<std::mutex>(*m);
}
std::chrono::system_clock::time_point Service::now() const { return Now ? Now() : std::chrono::system_clock::now(); }
int64_t Service::nowMs() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(now().time_since_epoch()).count();
}
State& Service::load() {
  if (!state_) state_ = std::make_unique<State>();
  return *state_;
}
void Service::save() {}
GitOutput Service::gitRaw(const std::string&, const std::vector<std::string>&) const {
  return {"", base::Fail("not built yet")};
}
GitOutput Service::git(const std::string& folder, const std::vector<std::string>& args) const {
  return gitRaw(folder, args);
}

}  // namespace quenlor::workspaces
