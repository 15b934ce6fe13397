// The helper task area's registrations.
#include "agent/internal/tasks/tasks.h"

namespace quenlor::tasks {

void RegisterHelperTasks() {}

}  // namespace quenlor::tasks
