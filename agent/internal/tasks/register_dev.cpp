// The dev task area's registrations: dev-server and dev-prep.
#include "agent/internal/tasks/devtasks.h"

namespace quenlor::tasks {

void RegisterDevTasks(Tasks& t) {
  t.Register("dev-server", devServerTask);
  t.Register("dev-prep", devPrepTask);
}

}  // namespace quenlor::tasks
