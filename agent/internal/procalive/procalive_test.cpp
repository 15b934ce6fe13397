#include "agent/internal/procalive/procalive.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace quenlor::procalive {
namespace {

TEST(AliveTest, Ids) {
  struct Case {
    int64_t pid;
    bool want;
  } cases[] = {
      {0, false},
      {-5, false},
      {getpid(), true},
      {int64_t{1} << 40, false},  // must not wrap onto a real pid
      {(int64_t{1} << 32) + getpid(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pid);
    EXPECT_EQ(Alive(c.pid), c.want);
  }
}

TEST(AliveTest, ProcessOfAnotherUserIsAlive) {
  if (geteuid() != 0) {
    EXPECT_TRUE(Alive(1));  // init belongs to root
    return;
  }
  // As root every probe succeeds; ask from a child that gave up root.
  pid_t root_pid = getpid();
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    _exit(Alive(root_pid) ? 0 : 1);
  }
  int st = 0;
  ASSERT_EQ(waitpid(child, &st, 0), child);
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0);
}

TEST(AliveTest, EndedProcessesAreNotAlive) {
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(0);
  // Ended but not reaped: a zombie still answers the kill probe.
  siginfo_t si{};
  ASSERT_EQ(waitid(P_PID, static_cast<id_t>(child), &si, WEXITED | WNOWAIT), 0);
  EXPECT_FALSE(Alive(child));
  int st;
  ASSERT_EQ(waitpid(child, &st, 0), child);
  EXPECT_FALSE(Alive(child));
}

}  // namespace
}  // namespace quenlor::procalive
