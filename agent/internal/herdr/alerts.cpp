// Agent alerts: a notification when an agent needs the user or has finished.
#include "agent/internal/herdr/internal.h"

namespace quenlor::herdr {}  // namespace quenlor::herdr
