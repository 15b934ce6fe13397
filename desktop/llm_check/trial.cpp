#include "desktop/llm_check/llm_check.h"

namespace quenlor::desktop::llm_check {

base::Status Updater::Trial(const std::string&) { return base::Fail("not built yet"); }
void Updater::EnsureModelServer() {}

}  // namespace quenlor::desktop::llm_check
