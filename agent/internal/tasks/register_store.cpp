// The store task area's registrations.
#include "agent/internal/tasks/store_tasks.h"

namespace quenlor::tasks {

void RegisterStoreTasks(Tasks& t) {
  RegisterScaffoldTask(t);
  RegisterStoreCopyTask(t);
}

}  // namespace quenlor::tasks
