// The agent table: rows from a snapshot, titles, shown statuses and read marks, and the queries.
#include "agent/internal/herdr/internal.h"

namespace quenlor::herdr {}  // namespace quenlor::herdr
