#include "agent/internal/integrationtool/tool.h"

namespace quenlor::integrationtool {}  // namespace quenlor::integrationtool
