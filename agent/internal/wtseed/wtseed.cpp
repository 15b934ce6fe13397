#include "agent/internal/wtseed/wtseed.h"

namespace quenlor::wtseed {

const base::Error errUnsupported =
    base::Error("copy-on-write clones not supported here").WithKind("wtseed.unsupported");
bool IsUnsupported(const base::Error& err) { return err.Is(errUnsupported.kind()); }

namespace {
base::Error NotYet() { return base::Error("not built yet"); }
}  // namespace

base::Result<std::vector<std::string>> Candidates(const std::string&) { return base::Fail(NotYet()); }
SeedResult Seed(const std::string&, const std::string&) { return {{}, {}, base::Fail(NotYet())}; }
void SeedAsync(const std::string&, const std::string&, const base::Logger&) {}
ShareResult Share(const std::string&, const std::string&) { return {{}, 0, 0, {}, base::Fail(NotYet())}; }
std::map<std::string, std::string> Worktrees(const std::string&) { return {}; }
void MigrateExisting(const std::string&, const std::string&, const base::Logger&) {}
base::Status cloneFile(const std::string&, const std::string&) { return base::Fail(NotYet()); }
base::Result<bool> shareFile(const std::string&, const std::string&) { return base::Fail(NotYet()); }

}  // namespace quenlor::wtseed
