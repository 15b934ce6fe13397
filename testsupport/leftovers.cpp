#include "testsupport/leftovers.h"

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace quenlor::testsupport {
namespace {

using Clock = std::chrono::steady_clock;

// How long processes still running after the tests get to end by
// themselves (a program a test stopped a moment before it ended).
constexpr std::chrono::milliseconds kDefaultGrace{3000};

std::chrono::milliseconds Grace() {
  // The harness's own test shortens it.
  if (const char* v = std::getenv("QUENLOR_TEST_LEFTOVER_GRACE_MS"); v && *v) {
    return std::chrono::milliseconds(std::strtol(v, nullptr, 10));
  }
  return kDefaultGrace;
}

std::string ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Whether a variable of the environment names the home folder or a path in
// it (HOME, XDG_RUNTIME_DIR, QUENLOR_TEST_HOME, ...).
bool Carries(const std::string& environ, std::string_view home) {
  size_t at = 0;
  while (at < environ.size()) {
    size_t end = environ.find('\0', at);
    if (end == std::string::npos) end = environ.size();
    const std::string_view e(environ.data() + at, end - at);
    const size_t eq = e.find('=');
    if (eq != std::string_view::npos) {
      const std::string_view value = e.substr(eq + 1);
      if (value.starts_with(home) && (value.size() == home.size() || value[home.size()] == '/')) return true;
    }
    at = end + 1;
  }
  return false;
}

/// The running processes, other than this one, whose environment names the
/// home folder.
std::vector<pid_t> Leftovers(std::string_view home) {
  std::vector<pid_t> out;
  const pid_t self = ::getpid();
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end != '\0' || pid == self) continue;
    // A zombie has no environment left: it has ended.
    if (Carries(ReadAll(std::string("/proc/") + e->d_name + "/environ"), home)) out.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(d);
  return out;
}

std::string CommandLine(pid_t pid) {
  std::string line = ReadAll("/proc/" + std::to_string(pid) + "/cmdline");
  while (!line.empty() && line.back() == '\0') line.pop_back();
  for (char& c : line)
    if (c == '\0') c = ' ';
  return line;
}

/// Waits until none is left or the deadline passes; gives those left.
std::vector<pid_t> WaitForLeftovers(std::string_view home, Clock::time_point deadline) {
  for (;;) {
    std::vector<pid_t> left = Leftovers(home);
    const auto now = Clock::now();
    if (left.empty() || now >= deadline) return left;
    // The end of any of them wakes the wait; the list is read again then,
    // or after a tenth of a second at most for one started meanwhile.
    std::vector<pollfd> fds;
    for (pid_t pid : left) {
      const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
      if (fd >= 0) fds.push_back({fd, POLLIN, 0});
    }
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    (void)::poll(fds.data(), fds.size(), static_cast<int>(std::min<long long>(wait.count(), 100)));
    for (const pollfd& p : fds) ::close(p.fd);
  }
}

pid_t g_tests = -1;

void Forward(int sig) {
  if (g_tests > 0) ::kill(g_tests, sig);
}

[[noreturn]] void Supervise(pid_t tests, const std::string& home) {
  g_tests = tests;
  struct sigaction fwd {};
  fwd.sa_handler = Forward;
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) ::sigaction(sig, &fwd, nullptr);
  int status = 0;
  while (::waitpid(tests, &status, 0) < 0 && errno == EINTR) {
  }
  g_tests = -1;
  int rc = WIFEXITED(status) ? WEXITSTATUS(status) : 1;

  std::vector<pid_t> left = WaitForLeftovers(home, Clock::now() + Grace());
  if (!left.empty()) {
    std::fprintf(stderr, "test harness: %zu process(es) started by the tests still running after them:\n", left.size());
    for (pid_t pid : left) std::fprintf(stderr, "  pid %d: %s\n", static_cast<int>(pid), CommandLine(pid).c_str());
    // Each goes with its group; what it started goes in the next round.
    for (int round = 0; round < 20 && !left.empty(); ++round) {
      for (pid_t pid : left) {
        if (::getpgid(pid) == pid) ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
      }
      left = WaitForLeftovers(home, Clock::now() + std::chrono::seconds(2));
    }
    if (rc == 0) rc = 1;
  }
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
  std::fflush(stderr);
  if (WIFSIGNALED(status)) {
    // End as the tests did, so that the runner reports the signal.
    ::signal(WTERMSIG(status), SIG_DFL);
    ::kill(::getpid(), WTERMSIG(status));
  }
  ::_exit(rc);
}

}  // namespace

void RunUnderLeftoverCheck(const std::string& home) {
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t parent = ::getpid();
  const pid_t tests = ::fork();
  if (tests < 0) return;  // the tests run without the check
  if (tests > 0) Supervise(tests, home);
  // The tests end with the harness, whatever ends it.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(1);
}

}  // namespace quenlor::testsupport
