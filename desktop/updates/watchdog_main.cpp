// quenlor-update-watchdog: started by the desktop application right before
// an update restart; see desktop/updates/watchdog.h.
#include <unistd.h>

#include <string>
#include <vector>

#include "desktop/updates/watchdog.h"

extern char** environ;

int main() {
  // The application starts us as the leader of a process group, which cannot
  // make a session; a child can. It leads a session of its own, so that the
  // application's end, its group's signals and its terminal pass it by, and
  // init takes it over once this first process has ended.
  const pid_t child = ::fork();
  if (child < 0) return 1;
  if (child > 0) ::_exit(0);
  (void)::setsid();
  // Whatever folder we were started in may be the one the rollback renames
  // and removes; neither we nor the program we start again keep it.
  if (::chdir("/") != 0) return 1;
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  return quenlor::desktop::updates::RunWatchdog(env, quenlor::desktop::updates::SystemWatchdogDeps());
}
