#include "agent/internal/peer/dial.h"

#include "pkg/base/random.h"

namespace quenlor::peer {

base::Result<std::string> newSessionID() { return base::RandomHex(16); }

}  // namespace quenlor::peer
