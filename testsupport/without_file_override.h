// Runs a step in a child process that lacks the capabilities with which
// root reads, enters and writes any folder, so that a folder's permission
// bits bind the step whoever runs the tests.
#pragma once

#include <linux/capability.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>

namespace quenlor::testsupport {

/// Runs step in a forked child without CAP_DAC_OVERRIDE and
/// CAP_DAC_READ_SEARCH; true when the child could drop them, ran step and
/// step answered true. Only what step does to the file system is seen by
/// the caller.
inline bool WithoutFileOverride(const std::function<bool()>& step) {
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct caps[2]{};
    if (::syscall(SYS_capget, &hdr, caps) != 0) ::_exit(2);
    caps[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    if (::syscall(SYS_capset, &hdr, caps) != 0) ::_exit(2);
    ::_exit(step() ? 0 : 1);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace quenlor::testsupport
