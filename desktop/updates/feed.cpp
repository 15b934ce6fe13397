#include "desktop/updates/feed.h"

namespace quenlor::desktop::updates {

base::Result<std::optional<FoundUpdate>> CheckFeed(const FeedConfig &,
                                                   const std::string &) {
  return base::Fail("Could not fetch a valid release JSON from the remote");
}
base::Status DownloadPackage(const FeedConfig &, const FoundUpdate &,
                             const std::string &, const base::Stop *) {
  return base::Fail("not built yet");
}
base::Status InstallPackage(const FeedConfig &, const FoundUpdate &,
                            const std::string &, const std::string &) {
  return base::Fail("not built yet");
}
base::Status CheckOwnInstallFolder(const std::string &) {
  return base::Fail("not built yet");
}

} // namespace quenlor::desktop::updates
