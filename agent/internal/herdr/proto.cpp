// herdr's socket protocol: places, the endpoint test, the dial, one call, the bounded retry and the program search.
#include "agent/internal/herdr/internal.h"

namespace quenlor::herdr {}  // namespace quenlor::herdr
