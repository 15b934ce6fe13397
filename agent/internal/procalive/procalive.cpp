#include "agent/internal/procalive/procalive.h"

#include <signal.h>
#include <sys/types.h>

#include <cerrno>
#include <limits>
#include <string>

#include "pkg/base/file.h"

namespace quenlor::procalive {

bool Alive(int64_t pid) {
  if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) return false;
  if (kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return false;
  // The probe also succeeds for a zombie; its state letter in
  // /proc/<pid>/stat, after the parenthesised name, tells. When the file
  // cannot be read the probe's answer stands.
  auto stat = base::ReadFile("/proc/" + std::to_string(pid) + "/stat", 64 << 10);
  if (!stat) return true;
  size_t close = stat->rfind(')');
  if (close == std::string::npos || close + 2 >= stat->size()) return true;
  char state = (*stat)[close + 2];
  return state != 'Z' && state != 'X';
}

}  // namespace quenlor::procalive
