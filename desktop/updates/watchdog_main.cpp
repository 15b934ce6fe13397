// quenlor-update-watchdog: started by the desktop application right before
// an update restart; see desktop/updates/watchdog.h.
#include <unistd.h>

#include <string>
#include <vector>

#include "desktop/updates/watchdog.h"

extern char **environ;

int main() {
  // A session of its own: the application's end, and its group's, pass it by.
  (void)setsid();
  std::vector<std::string> env;
  for (char **e = environ; e && *e; ++e)
    env.emplace_back(*e);
  return quenlor::desktop::updates::RunWatchdog(
      env, quenlor::desktop::updates::SystemWatchdogDeps());
}
