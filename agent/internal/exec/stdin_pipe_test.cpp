#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "agent/internal/exec/internal.h"

namespace quenlor::exec {
namespace {

std::string ReadToEnd(int fd) {
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  return out;
}

// A session is listed before its process runs: the input and the close
// that come in that moment reach the process once it has its pipe.
TEST(StdinPipe, InputAndACloseBeforeTheProcessRunsReachItOnceItDoes) {
  {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    StdinPipe pipe;
    EXPECT_TRUE(pipe.Write("one\n"));
    EXPECT_TRUE(pipe.Write("two\n"));
    pipe.Close();
    EXPECT_FALSE(pipe.Write("after the close\n"));
    pipe.Attach(fds[1]);  // takes the end and, closed before, closes it
    EXPECT_EQ(ReadToEnd(fds[0]), "one\ntwo\n");
    ::close(fds[0]);
  }
  {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    StdinPipe pipe;
    EXPECT_TRUE(pipe.Write("kept\n"));
    EXPECT_FALSE(pipe.Write(std::string(StdinPipe::kPendingMax, 'x')));  // past what is kept
    pipe.Attach(fds[1]);
    EXPECT_TRUE(pipe.Write("live\n"));
    pipe.Close();
    EXPECT_EQ(ReadToEnd(fds[0]), "kept\nlive\n");
    ::close(fds[0]);
  }
}

}  // namespace
}  // namespace quenlor::exec
