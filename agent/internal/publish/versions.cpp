// The App Store listing's version loader. (To be written.)
#include "agent/internal/publish/internal.h"

namespace quenlor::publish {

base::Result<Versions> loadVersions(const State&, const std::string&, const std::string&) {
  return base::Fail("not built yet");
}

}  // namespace quenlor::publish
