// Pushing listing texts to the stores. (To be written.)
#include "agent/internal/publish/internal.h"

namespace quenlor::publish {

base::Result<v1::PublishMetadataPushResult> Manager::PushMetadata(const std::string&, v1::PublishProvider,
                                                                  const std::string&, const std::string&) {
  return base::Fail("not built yet");
}

}  // namespace quenlor::publish
