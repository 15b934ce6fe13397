// The pane view: a herdr pane as a terminal, its screen polled and redrawn as frames.
#include "agent/internal/herdr/internal.h"

namespace quenlor::herdr {}  // namespace quenlor::herdr
