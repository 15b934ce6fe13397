#include "agent/internal/tasks/preview_assets.h"

#include "pkg/base/format.h"

namespace quenlor::tasks {

base::Result<AssetMap> assetFiles(std::string_view sub) {
  return base::Fail(base::Format("no %s files in this build", sub));
}
std::string filesHash(const AssetMap&) { return "811c9dc5"; }
base::Status writeFilesOnce(const std::string&, const AssetMap&) { return base::Fail("not built yet"); }
base::Result<std::string> installPreviewFakes() { return base::Fail("not built yet"); }

}  // namespace quenlor::tasks
