#include "agent/internal/integrations/cli.h"

#include "agent/internal/integrations/manager.h"

namespace quenlor::integrations {

base::Result<v1::CliLoginStatusResult> Manager::CliLoginStatus(const base::Stop&, const std::string&) {
  return base::Fail("not built yet");
}
base::Result<v1::CliLoginStartResult> Manager::CliLoginStart(const base::Stop&, const std::string&) {
  return base::Fail("not built yet");
}
base::Result<v1::CliLoginCompleteResult> Manager::CliLoginComplete(const base::Stop&, const std::string&,
                                                                   const std::string&, const std::string&) {
  return base::Fail("not built yet");
}
base::Status Manager::CliLoginCancel(const std::string&, const std::string&) { return {}; }

}  // namespace quenlor::integrations
