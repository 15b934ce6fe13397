#include "testsupport/leftovers.h"

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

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

std::string* g_home = nullptr;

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

void CheckAtExit() {
  const std::string& home = *g_home;
  std::vector<pid_t> left = WaitForLeftovers(home, Clock::now() + Grace());
  const bool failed = !left.empty();
  if (failed) {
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
  }
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
  if (failed) {
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(1);
  }
}

}  // namespace

void CheckForLeftoversAtExit(const std::string& home) {
  g_home = new std::string(home);
  std::atexit(CheckAtExit);
}

}  // namespace quenlor::testsupport
