// The registry's own tasks: hello and listening-ports.
#include "agent/internal/tasks/tasks.h"

namespace quenlor::tasks {

void RegisterCoreTasks(Tasks& t) {
  // The object outlives its handlers and is never moved.
  t.Register("hello", [&t](const Request&) -> base::Result<Plan> {
    std::string line = "quenlor-tasks:";
    for (const auto& n : t.Names()) line += " " + n;
    Plan p;
    p.Shell = "echo " + ShQuote(line);
    return p;
  });
  t.Register("listening-ports", [](const Request&) -> base::Result<Plan> {
    Plan p;
    p.Shell =
        "for c in /usr/sbin/lsof /usr/bin/lsof /bin/lsof lsof; do \"$c\" -v >/dev/null 2>&1 && exec \"$c\" -nP "
        "-iTCP -sTCP:LISTEN -F pcn; done; exit 0";
    return p;
  });
}

}  // namespace quenlor::tasks
