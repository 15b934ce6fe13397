#include "agent/internal/integrationtool/tool.h"

namespace quenlor::integrationtool {

base::Result<nlohmann::json> Tool::testServer(const base::Stop&, const std::string&, const Args&) {
  return base::Fail("not built yet");
}

}  // namespace quenlor::integrationtool
