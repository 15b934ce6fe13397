// The preview task area's registrations.
#include "agent/internal/tasks/tasks.h"

namespace quenlor::tasks {

void RegisterPreviewTasks() {}

}  // namespace quenlor::tasks
