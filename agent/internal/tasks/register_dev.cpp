// The dev task area's registrations: dev-server and dev-prep.
#include "agent/internal/tasks/devtasks.h"

namespace quenlor::tasks {

void RegisterDevTasks() {
  Register("dev-server", devServerTask);
  Register("dev-prep", devPrepTask);
}

}  // namespace quenlor::tasks
