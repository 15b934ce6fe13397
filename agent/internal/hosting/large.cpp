#include "agent/internal/hosting/large.h"

namespace quenlor::hosting {

HostingConfig FetchHostingConfig(const base::Stop&, const Options&) { return {}; }
base::Result<Partition> PartitionStatic(const std::string&, bool, const PublishFilter&, const PartitionLimits&) { return base::Fail("not built yet"); }
base::Result<std::string> HashFile(const std::string&) { return base::Fail("not built yet"); }
std::string LargeFileContentType(std::string_view) { return "application/octet-stream"; }
base::Status RewriteLargeFileURLs(std::vector<DeployFile>&, const std::vector<LargeFile>&) { return {}; }
base::Status UploadLargeObject(const base::Stop&, const Options&, const std::string&, const LargeFile&) { return base::Fail("not built yet"); }

}  // namespace quenlor::hosting
