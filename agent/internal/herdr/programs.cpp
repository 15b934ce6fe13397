// Program detection: the foreground program of a plain pane as a short label.
#include "agent/internal/herdr/internal.h"

namespace quenlor::herdr {}  // namespace quenlor::herdr
