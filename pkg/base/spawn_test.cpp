// What a spawned child starts with, beyond the streams and folder its users
// check: a process group of its own, an empty signal mask with every signal
// at its default whatever the parent's, and no descriptor of ours but its
// three streams.
#include "pkg/base/spawn.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "testsupport/tempdir.h"

namespace quenlor::base {
namespace {

/// The pipe's read end to its end, then the child's exit code (-1 when a
/// signal ended it).
int ReadAndWait(int fd, pid_t pid, std::string* out) {
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    out->append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

/// Starts argv (looked up on PATH) with its output into a pipe; the pipe's
/// read end, or -1 when it did not start.
int Start(std::vector<std::string> argv, pid_t* pid, int in = kSpawnNull, int dir_fd = -1) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return -1;
  SpawnRequest req;
  req.program = argv.front();
  req.search = true;
  req.argv = std::move(argv);
  req.env = {"PATH=/usr/bin:/bin"};
  req.stdio[0] = in;
  req.stdio[1] = p[1];
  req.dir_fd = dir_fd;
  const int rc = Spawn(req, pid);
  ::close(p[1]);
  if (rc != 0) {
    ::close(p[0]);
    return -1;
  }
  return p[0];
}

TEST(Spawn, TheChildLeadsAProcessGroupOfItsOwn) {
  int in[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  pid_t pid = -1;
  // cat waits on its input until we close it, so its ids stay its own.
  int out = Start({"cat"}, &pid, in[0]);
  ::close(in[0]);
  ASSERT_GE(out, 0);
  EXPECT_EQ(::getpgid(pid), pid);
  EXPECT_NE(::getpgid(pid), ::getpgrp());
  ::close(in[1]);
  std::string text;
  EXPECT_EQ(ReadAndWait(out, pid, &text), 0);
}

TEST(Spawn, TheChildStartsWithNoSignalBlockedOrIgnored) {
  sigset_t usr1, old;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &usr1, &old), 0);
  struct sigaction ign{}, oldAct{};
  ign.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGUSR2, &ign, &oldAct), 0);
  pid_t pid = -1;
  int out = Start({"cat", "/proc/self/status"}, &pid);
  ::sigaction(SIGUSR2, &oldAct, nullptr);
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_GE(out, 0);
  std::string status;
  ASSERT_EQ(ReadAndWait(out, pid, &status), 0);
  for (const char* key : {"SigBlk:", "SigIgn:"}) {
    SCOPED_TRACE(key);
    const size_t at = status.find(key);
    ASSERT_NE(at, std::string::npos) << status;
    const std::string line = status.substr(at, status.find('\n', at) - at);
    // The standard signals, 1 to 31; the C library keeps a few real-time
    // ones for itself that no spawn resets.
    const uint64_t set = std::stoull(line.substr(std::string(key).size()), nullptr, 16);
    EXPECT_EQ(set & 0x7fffffffu, 0u) << line;
  }
}

TEST(Spawn, OnlyTheThreeStreamsReachTheChild) {
  // A descriptor opened without close-on-exec, as code elsewhere in the
  // program may open one.
  const int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 3);
  pid_t pid = -1;
  const std::string n = std::to_string(leaked);
  int out = Start({"sh", "-c", "[ -e /proc/$$/fd/1 ] && ! [ -e /proc/$$/fd/" + n + " ] && echo ok"}, &pid);
  ::close(leaked);
  ASSERT_GE(out, 0);
  std::string text;
  EXPECT_EQ(ReadAndWait(out, pid, &text), 0);
  EXPECT_EQ(text, "ok\n");
}

TEST(Spawn, AFolderGivenByDescriptorIsTheOneEntered) {
  testsupport::TempDir tmp;
  const std::string held = tmp.Join("held");
  ASSERT_EQ(::mkdir(held.c_str(), 0700), 0);
  const int fd = ::open(held.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // The folder moves away and a link to another takes its path.
  const std::string moved = held + "-moved";
  ASSERT_EQ(::rename(held.c_str(), moved.c_str()), 0);
  const std::string other = tmp.Join("other");
  ASSERT_EQ(::mkdir(other.c_str(), 0700), 0);
  ASSERT_EQ(::symlink(other.c_str(), held.c_str()), 0);
  pid_t pid = -1;
  int out = Start({"pwd", "-P"}, &pid, kSpawnNull, fd);
  ::close(fd);
  ASSERT_GE(out, 0);
  std::string text;
  EXPECT_EQ(ReadAndWait(out, pid, &text), 0);
  EXPECT_EQ(text, moved + "\n");
}

}  // namespace
}  // namespace quenlor::base
