// Sync bundles and fast-forward merges from sync refs.
#include "agent/internal/git/git.h"
#include "agent/internal/git/settle_internal.h"

namespace quenlor::git {

namespace {
base::Error NotBuilt() { return base::Error("not built yet"); }
}  // namespace

base::Result<bool> Service::EnsureRepo(std::string_view) const { return base::Fail(NotBuilt()); }
base::Result<std::map<std::string, std::string>> Service::RefTips(std::string_view) const {
  return base::Fail(NotBuilt());
}
base::Result<std::string> Service::CurrentBranch(std::string_view) const { return base::Fail(NotBuilt()); }
base::Result<std::vector<std::string>> Service::HasObjects(std::string_view, const std::vector<std::string>&) const {
  return base::Fail(NotBuilt());
}
base::Result<bool> Service::IsDirty(std::string_view) const { return base::Fail(NotBuilt()); }
base::Result<std::string> Service::WipCommit(std::string_view, std::string_view) const {
  return base::Fail(NotBuilt());
}
base::Result<bool> Service::BundleCreate(std::string_view, const std::string&, const std::vector<std::string>&) const {
  return base::Fail(NotBuilt());
}
base::Status Service::BundleVerify(std::string_view, const std::string&) const { return base::Fail(NotBuilt()); }
base::Status Service::FetchBundle(std::string_view, const std::string&) const { return base::Fail(NotBuilt()); }
base::Status Service::MarkSyncFrom(std::string_view, std::string_view, std::string_view) const {
  return base::Fail(NotBuilt());
}
base::Result<Service::MergeOutcome> Service::MergeFfOnly(std::string_view, std::string_view) const {
  return base::Fail(NotBuilt());
}

}  // namespace quenlor::git
