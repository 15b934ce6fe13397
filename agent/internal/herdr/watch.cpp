// Session watching: the scan, the follow task of a herdr session, its refreshes and its event subscription.
#include "agent/internal/herdr/internal.h"

namespace quenlor::herdr {}  // namespace quenlor::herdr
