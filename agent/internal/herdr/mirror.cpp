// The terminal mirror: the agent's own terminals shown in herdr and herdr-core, and its setting.
#include "agent/internal/herdr/internal.h"

namespace quenlor::herdr {}  // namespace quenlor::herdr
