#include "desktop/emulators/first_launch.h"

namespace quenlor::desktop::emulators {

// Stub until the start-up set-up is built.
void FirstLaunchSetup(const FirstLaunchDeps&) {}

}  // namespace quenlor::desktop::emulators
