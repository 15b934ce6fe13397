#include "desktop/deps/download.h"

namespace quenlor::desktop::deps {

// Stubs until the downloads are built.
std::string ArchiveFileName(ArchiveKind) { return "archive"; }
base::Status DownloadAndExtract(const DownloadDeps&, ToolId, const std::string&, const std::string&, ArchiveKind,
                                const std::optional<ArchiveCheck>&) {
  return base::Fail("not built");
}
base::Status DownloadFile(const DownloadDeps&, const std::string&, const std::string&,
                          const std::optional<ArchiveCheck>&) {
  return base::Fail("not built");
}
base::Result<std::string> FetchText(const DownloadDeps&, const std::string&, size_t) { return base::Fail("not built"); }

}  // namespace quenlor::desktop::deps
