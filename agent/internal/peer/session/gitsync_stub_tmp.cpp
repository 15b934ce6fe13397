#include "agent/internal/peer/session/manager.h"

namespace quenlor::peer {

namespace {
base::Error notYet() { return base::Error("not built yet"); }
}  // namespace

std::chrono::milliseconds gitWatchEvery{2000};
std::chrono::milliseconds gitWatchFor{90000};

void syncState::set(std::string_view) {}
void syncState::fail(std::string_view) {}
void syncState::finish(bool, std::string_view, std::string_view, std::vector<std::string>) {}
void syncState::setLists(std::vector<std::string>, std::vector<std::string>) {}
v1::GitSyncStatusResult syncState::snapshot() const { return {}; }
void syncState::changed() {}

gitSyncResponder::~gitSyncResponder() = default;
void gitSyncResponder::attachBundle(DataChannelPtr ch) { (void)ch->Close(); }
bool gitSyncResponder::waitBytes(std::chrono::milliseconds) { return false; }
bool gitSyncResponder::waitReady(std::chrono::milliseconds) { return false; }
void gitSyncResponder::closeFile() {}

void grantPull(std::string_view, std::string_view) {}
bool pullGranted(std::string_view, std::string_view) { return false; }
void setPullGrantClock(std::function<std::chrono::steady_clock::time_point()>) {}
settleOutcome settleSynced(const git::Service&, std::string_view, std::string_view, std::string_view) { return {}; }
std::string syncDetail(std::string_view outcome, std::string_view) { return std::string(outcome); }
std::string clashFileList(const std::vector<std::string>&) { return {}; }
bool syncOutcomeGood(std::string_view) { return false; }
std::string syncSubject(std::string_view s) { return std::string(s); }

base::Result<std::string> Manager::StartGitSync(std::string_view, std::string_view, std::string_view, bool,
                                                std::string_view) {
  return base::Fail(notYet());
}
std::optional<v1::GitSyncStatusResult> Manager::GitSyncStatus(std::string_view) { return std::nullopt; }
void Manager::watchGit(const std::string&) {}
void Manager::serveGitSyncChannel(DataChannelPtr ch, std::shared_ptr<ChannelOpener>) { (void)ch->Close(); }
void Manager::serveGitBundleChannel(DataChannelPtr ch) { (void)ch->Close(); }
std::shared_ptr<gitSyncResponder> Manager::acceptGitSync(DataChannelPtr, std::string_view, std::string_view) {
  return nullptr;
}
void Manager::serveGitSync(std::shared_ptr<gitSyncResponder>, std::string) {}
std::shared_ptr<gitSyncResponder> Manager::responder(std::string_view) { return nullptr; }
base::Result<Manager::storeRef> Manager::userStore(bool) { return base::Fail(notYet()); }
std::string Manager::bringBack(std::string_view, std::string_view, std::string_view, std::string_view,
                               std::string_view) {
  return {};
}
base::Result<std::vector<computer>> Manager::otherComputers(const base::Stop&) { return base::Fail(notYet()); }
bool Manager::AutoSyncEnabled(std::string_view) { return false; }
void Manager::recordSyncStatus(std::string_view, std::string_view, std::string_view, std::string_view, int) {}
void Manager::pushSyncClash(std::string_view, std::string_view, std::string_view) {}
void Manager::publish(std::string_view, const nlohmann::ordered_json&, bool) {}
std::string Manager::configDir() const { return {}; }
void Manager::runInitiator(std::shared_ptr<syncState>, std::string, std::string, std::string, std::string, bool,
                           std::string) {}
void Manager::runGitWatch(std::string) {}

std::string refuseNoProject(std::string_view path) {
  return "no git project at " + std::string(path) + " on this computer";
}
std::string refuseNoBranch(std::string_view branch, std::string_view path) {
  return "this computer has no branch " + std::string(branch) + " in " + std::string(path);
}
void noteComputerNames(const std::vector<computer>&) {}
std::string sourceName(std::string_view) { return {}; }
void noteRefusal(std::string_view, std::string_view, const base::Error&) {}
bool refusedRecently(std::string_view, std::string_view) { return false; }
void setRefusalClock(std::function<std::chrono::steady_clock::time_point()>) {}
void resetSyncMemory() {}
std::tuple<std::string, std::string, std::string> syncClashPush(std::string_view, std::string_view,
                                                                std::string_view) {
  return {};
}
void recoverLog(const base::Logger&, std::string_view, const std::function<void()>& fn) { fn(); }

}  // namespace quenlor::peer
