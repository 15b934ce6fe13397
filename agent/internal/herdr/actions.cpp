// Agent actions: prompt, answer, send text, read the screen and pick its question.
#include "agent/internal/herdr/internal.h"

namespace quenlor::herdr {}  // namespace quenlor::herdr
