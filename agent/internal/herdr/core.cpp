// herdr-core's client: its places, sockets, one JSON-RPC call and the small operations built on it.
#include "agent/internal/herdr/internal.h"

namespace quenlor::herdr {}  // namespace quenlor::herdr
