#include "agent/internal/hosting/package.h"

namespace quenlor::hosting {

base::Result<std::string> OutputBase(const std::string&, const std::string&) { return base::Fail("not built yet"); }
base::Result<std::vector<DeployFile>> ReadTree(const std::string&, const TreeLimits&) { return base::Fail("not built yet"); }
base::Status CheckAssetSizes(const std::vector<DeployFile>&) { return {}; }
base::Result<StaticPackage> PackageStatic(const std::string&, const std::string&, const std::string&) { return base::Fail("not built yet"); }
base::Result<SSRPackage> PackageSSR(const std::string&, const SSRSpec&) { return base::Fail("not built yet"); }
void DropGitIgnored(const std::string&, std::vector<DeployFile>&, std::vector<LargeFile>&) {}

}  // namespace quenlor::hosting
