#include "testsupport/processes.h"

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <climits>

#include "pkg/base/file.h"
#include "pkg/base/strings.h"

namespace quenlor::testsupport {

namespace {

std::string Proc(pid_t pid, const char* what) { return "/proc/" + std::to_string(pid) + "/" + what; }

// The program as the kernel names it; "" for a kernel thread, an ended
// process or one we may not look at.
std::string ExeOf(pid_t pid) {
  char buf[PATH_MAX + 16];
  const ssize_t n = ::readlink(Proc(pid, "exe").c_str(), buf, sizeof buf);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return {};
  std::string exe(buf, static_cast<size_t>(n));
  constexpr std::string_view kDeleted = " (deleted)";
  if (base::HasSuffix(exe, kDeleted)) exe.resize(exe.size() - kDeleted.size());
  return exe;
}

// Ended and not yet reaped: the state after the command's closing bracket.
bool Zombie(pid_t pid) {
  const std::string stat = base::ReadFile(Proc(pid, "stat")).value_or("");
  const size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z';
}

}  // namespace

std::vector<pid_t> PidsRunning(const std::string& program) {
  std::vector<std::string> names{program};
  if (char* real = ::realpath(program.c_str(), nullptr)) {
    if (program != real) names.emplace_back(real);
    ::free(real);
  }
  std::vector<pid_t> found;
  const pid_t self = ::getpid();
  for (const auto& entry : base::ListNames("/proc").value_or(std::vector<std::string>{})) {
    auto n = base::ParseUint(entry);
    if (!n || *n == 0 || *n > static_cast<unsigned long long>(INT_MAX)) continue;
    const auto pid = static_cast<pid_t>(*n);
    if (pid == self) continue;
    const std::string exe = ExeOf(pid);
    if (exe.empty() || std::find(names.begin(), names.end(), exe) == names.end() || Zombie(pid)) continue;
    found.push_back(pid);
  }
  std::sort(found.begin(), found.end());
  return found;
}

bool EnvironHas(pid_t pid, std::string_view entry) {
  const std::string env = base::ReadFile(Proc(pid, "environ"), 4 << 20).value_or("");
  for (const auto& e : base::Split(env, '\0')) {
    if (e == entry) return true;
  }
  return false;
}

}  // namespace quenlor::testsupport
