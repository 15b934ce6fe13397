// herdr-core sessions in the watcher: the terminals as rows, the event subscription and the status guess.
#include "agent/internal/herdr/internal.h"

namespace quenlor::herdr {}  // namespace quenlor::herdr
