// Submitting for review. (To be written.)
#include "agent/internal/publish/internal.h"

namespace quenlor::publish {

std::string territoryProblem(const std::vector<std::string>&) { return {}; }

base::Result<v1::PublishSubmitResult> Manager::Submit(const v1::PublishSubmit&) {
  return base::Fail("not built yet");
}

}  // namespace quenlor::publish
