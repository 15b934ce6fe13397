// (To be written.)
#include "agent/internal/publishtool/tool.h"

namespace quenlor::publishtool {

base::Result<Args> DecodeArgs(std::string_view) { return base::Fail("not built yet"); }

Tool::Tool(TakeSecretFn take_secret) : take_secret_(std::move(take_secret)) {}

base::Result<std::string> Tool::Run(const base::Stop&, Service* service, const std::string&, const Args&) const {
  if (!service) return base::Fail("publishing isn't turned on for this computer's Quenlor");
  return base::Fail("not built yet");
}

}  // namespace quenlor::publishtool
