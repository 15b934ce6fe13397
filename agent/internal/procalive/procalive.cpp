#include "agent/internal/procalive/procalive.h"

#include <signal.h>
#include <unistd.h>
#include <sys/types.h>

#include <cerrno>
#include <limits>
#include <sstream>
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

std::optional<uint64_t> StartTicks(int64_t pid) {
  if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) return std::nullopt;
  auto stat = base::ReadFile("/proc/" + std::to_string(pid) + "/stat", 64 << 10);
  if (!stat) return std::nullopt;
  size_t close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // After the name: state (field 3) ... starttime (field 22).
  std::istringstream rest(stat->substr(close + 1));
  std::string field;
  for (int i = 3; i <= 22; ++i) {
    if (!(rest >> field)) return std::nullopt;
  }
  try {
    return std::stoull(field);
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<std::chrono::system_clock::time_point> StartTime(int64_t pid) {
  auto ticks = StartTicks(pid);
  if (!ticks) return std::nullopt;
  auto stat = base::ReadFile("/proc/stat", 1 << 20);
  if (!stat) return std::nullopt;
  size_t at = stat->find("\nbtime ");
  if (at == std::string::npos) return std::nullopt;
  long long btime = 0;
  try {
    btime = std::stoll(stat->substr(at + 7));
  } catch (...) {
    return std::nullopt;
  }
  const long hz = ::sysconf(_SC_CLK_TCK);
  if (hz <= 0) return std::nullopt;
  auto since_boot = std::chrono::milliseconds(static_cast<int64_t>(*ticks * 1000 / static_cast<uint64_t>(hz)));
  return std::chrono::system_clock::time_point(std::chrono::seconds(btime)) + since_boot;
}

}  // namespace quenlor::procalive
