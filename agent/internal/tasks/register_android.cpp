// The Android package tasks, simulator builds and device installs.
#include "agent/internal/tasks/tasks.h"

namespace quenlor::tasks {

void registerAndroidPackageTasks();
void registerDeviceTasks();

void RegisterAndroidTasks() {
  registerAndroidPackageTasks();
  registerDeviceTasks();
}

}  // namespace quenlor::tasks
