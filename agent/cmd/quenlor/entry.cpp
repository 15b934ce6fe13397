#include "agent/cmd/quenlor/entry.h"

namespace quenlor::cmd {
int Main(int, char**) { return 0; }
}  // namespace quenlor::cmd
