// Freshening and transfers: single-branch bundles, fetches into pull refs,
// the guarded fast-forward and the mirror push.
#include "agent/internal/git/git.h"

namespace quenlor::git {
namespace {
base::Error NotYet() { return base::Error("not built yet"); }
}  // namespace

bool validBranch(std::string_view) { return false; }
bool LowDisk(const std::string&) { return false; }
uint64_t FreeBytesAt(const std::string&) { return 0; }

bool Service::isAncestor(const std::string&, const std::string&, const std::string&) const { return false; }
base::Result<std::string> Service::runTimed(const std::string&, std::chrono::nanoseconds,
                                            const std::vector<std::string>&) const {
  return base::Fail(NotYet());
}
base::Result<uint64_t> Service::updateBytes(const std::string&, const std::string&) const {
  return base::Fail(NotYet());
}
base::Result<bool> Service::BundleBranch(std::string_view, const std::string&, std::string_view,
                                         const std::vector<std::string>&) const {
  return base::Fail(NotYet());
}
base::Status Service::FetchBundleBranch(std::string_view, const std::string&, std::string_view,
                                        std::string_view) const {
  return base::Fail(NotYet());
}
Service::OnlineTarget Service::OnlineRemote(const std::string&, std::string_view) const { return {}; }
Service::PullFetch Service::FetchRemoteForPull(std::string_view, std::string_view, std::chrono::nanoseconds) const {
  return {{}, {}, base::Fail(NotYet())};
}
std::vector<std::string> Service::PullRefsFor(std::string_view, std::string_view) const { return {}; }
Service::RefAhead Service::NewestDescendant(std::string_view, const std::vector<std::string>&) const { return {}; }
Service::RefAhead Service::Diverged(std::string_view, const std::vector<std::string>&) const { return {}; }
base::Result<std::string> Service::FastForwardTo(std::string_view, std::string_view) const {
  return base::Fail(NotYet());
}
Service::MirrorPush Service::MirrorToRemote(const std::string&, std::string_view, std::chrono::nanoseconds) const {
  return {{}, base::Fail(NotYet())};
}
std::string Service::BranchOfDir(const std::string&) const { return {}; }

}  // namespace quenlor::git
