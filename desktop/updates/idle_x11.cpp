#include "desktop/updates/updates.h"

namespace quenlor::desktop::updates {

std::optional<std::chrono::milliseconds> UserIdleTime() { return std::nullopt; }

} // namespace quenlor::desktop::updates
