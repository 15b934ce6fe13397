#include "agent/internal/integrations/manager.h"

namespace quenlor::integrations {

v1::TestIntegrationResult Manager::Test(const std::string&) {
  v1::TestIntegrationResult r;
  r.set_message("not built yet");
  return r;
}

}  // namespace quenlor::integrations
