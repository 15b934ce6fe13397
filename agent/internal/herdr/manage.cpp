// herdr session and agent management: sessions, the phone's calls, kinds, agents, new panes and the version.
#include "agent/internal/herdr/internal.h"

namespace quenlor::herdr {}  // namespace quenlor::herdr
