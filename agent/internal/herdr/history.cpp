// herdr-core's history stream: the hello, the attach and the framed output.
#include "agent/internal/herdr/internal.h"

namespace quenlor::herdr {}  // namespace quenlor::herdr
