// The Android package tasks, simulator builds and device installs.
#include "agent/internal/tasks/tasks.h"

namespace quenlor::tasks {

void registerAndroidPackageTasks(Tasks& t);
void registerDeviceTasks(Tasks& t);

void RegisterAndroidTasks(Tasks& t) {
  registerAndroidPackageTasks(t);
  registerDeviceTasks(t);
}

}  // namespace quenlor::tasks
