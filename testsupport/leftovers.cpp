#include "testsupport/leftovers.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace quenlor::testsupport {
namespace {

using Clock = std::chrono::steady_clock;

// How long processes still running after the tests get to end by
// themselves (a program a test stopped a moment before it ended).
constexpr std::chrono::milliseconds kDefaultGrace{3000};

// Set in the first process from the program's initial environment (the C
// library's environ is not set up yet when the check starts).
std::chrono::milliseconds g_grace = kDefaultGrace;

// The value of name in envp, or null.
const char* Lookup(char** envp, std::string_view name) {
  for (char** e = envp; e && *e; ++e) {
    const std::string_view entry(*e);
    if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=') {
      return *e + name.size() + 1;
    }
  }
  return nullptr;
}

// Read with the system's calls alone: the first process never runs the
// initialisers that the C++ streams need.
std::string ReadAll(const std::string& path) {
  std::string out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(fd);
  return out;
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
// The child's end of the pipe that carries the home folder to the first
// process; -1 where no check runs.
int g_home_out = -1;

void Forward(int sig) {
  if (g_tests > 0) ::kill(g_tests, sig);
}

// Whether a name in the tests' temporary folder is one that our programs,
// our tests and the browser they drive give the temporary folders they make
// (and should remove).
bool OursToRemove(std::string_view name) {
  return name.starts_with("quenlor-") || name.starts_with("org.chromium.Chromium.");
}

/// The folders of ours left in the tests' temporary folder, sorted.
std::vector<std::string> LeftFolders(const std::string& tmp) {
  std::vector<std::string> out;
  DIR* d = ::opendir(tmp.c_str());
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    if (OursToRemove(e->d_name)) out.push_back(tmp + "/" + e->d_name);
  }
  ::closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) {
  (void)::remove(path);
  return 0;
}

// The home folder as the tests' process sends it; empty when it ended
// before main made one.
std::string ReceiveHome(int in) {
  std::string home;
  char buf[512];
  for (;;) {
    const ssize_t n = ::read(in, buf, sizeof buf);
    if (n > 0) {
      home.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(in);
  return home;
}

[[noreturn]] void Supervise(pid_t tests, int home_in) {
  g_tests = tests;
  struct sigaction fwd {};
  fwd.sa_handler = Forward;
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) ::sigaction(sig, &fwd, nullptr);
  const std::string home = ReceiveHome(home_in);
  int status = 0;
  while (::waitpid(tests, &status, 0) < 0 && errno == EINTR) {
  }
  g_tests = -1;
  int rc = WIFEXITED(status) ? WEXITSTATUS(status) : 1;

  if (!home.empty()) {
    std::vector<pid_t> left = WaitForLeftovers(home, Clock::now() + g_grace);
    if (!left.empty()) {
      std::fprintf(stderr, "test harness: %zu process(es) started by the tests still running after them:\n",
                   left.size());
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
    // The temporary folder of the tests is in the home folder
    // (test_main.cpp), so what is in it is theirs.
    const std::vector<std::string> folders = LeftFolders(home + "/tmp");
    if (!folders.empty()) {
      std::fprintf(stderr, "test harness: %zu temporary folder(s) made by the tests still there after them:\n",
                   folders.size());
      for (const std::string& f : folders) std::fprintf(stderr, "  %s\n", f.c_str());
      if (rc == 0) rc = 1;
    }
    // Depth first, links not followed: what std::filesystem::remove_all
    // does, without the library state it needs.
    (void)::nftw(home.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
  }
  std::fflush(stderr);
  if (WIFSIGNALED(status)) {
    // End as the tests did, so that the runner reports the signal.
    ::signal(WTERMSIG(status), SIG_DFL);
    ::kill(::getpid(), WTERMSIG(status));
  }
  ::_exit(rc);
}

}  // namespace

void StartLeftoverCheck(char** envp) {
  if (const char* home = Lookup(envp, "QUENLOR_TEST_HOME"); home && *home) return;
  // The harness's own test shortens the grace.
  if (const char* v = Lookup(envp, "QUENLOR_TEST_LEFTOVER_GRACE_MS"); v && *v) {
    g_grace = std::chrono::milliseconds(std::strtol(v, nullptr, 10));
  }
  int pipe[2];
  if (::pipe2(pipe, O_CLOEXEC) != 0) return;  // the tests run without the check
  const pid_t parent = ::getpid();
  const pid_t tests = ::fork();
  if (tests < 0) {
    ::close(pipe[0]);
    ::close(pipe[1]);
    return;
  }
  if (tests > 0) {
    ::close(pipe[1]);
    Supervise(tests, pipe[0]);
  }
  ::close(pipe[0]);
  g_home_out = pipe[1];
  // The tests end with the harness, whatever ends it.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(1);
}

void WatchHome(const std::string& home) {
  if (g_home_out < 0) return;
  const char* at = home.data();
  size_t left = home.size();
  while (left > 0) {
    const ssize_t n = ::write(g_home_out, at, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    at += n;
    left -= static_cast<size_t>(n);
  }
  ::close(g_home_out);
  g_home_out = -1;
}

}  // namespace quenlor::testsupport
