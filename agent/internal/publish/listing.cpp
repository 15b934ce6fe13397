// Listing text files and the icon check. (To be written.)
#include "agent/internal/publish/internal.h"

namespace quenlor::publish {

base::Result<v1::PublishMetadata> Manager::ReadMetadata(const std::string&, v1::PublishProvider,
                                                        const std::string&) {
  return base::Fail("not built yet");
}
base::Status Manager::WriteMetadata(const std::string&, v1::PublishProvider, const v1::PublishMetadata*) {
  return base::Fail("not built yet");
}
base::Result<v1::PublishIconCheckResult> Manager::CheckIcon(const std::string&, v1::PublishProvider) {
  return base::Fail("not built yet");
}

}  // namespace quenlor::publish
