// herdr-core session management: sessions, version, kinds, start, stop and delete.
#include "agent/internal/herdr/internal.h"

namespace quenlor::herdr {}  // namespace quenlor::herdr
