// The android task area's registrations; its owner fills this in.
#include "agent/internal/tasks/tasks.h"

namespace quenlor::tasks {

void RegisterAndroidTasks() {}

}  // namespace quenlor::tasks
