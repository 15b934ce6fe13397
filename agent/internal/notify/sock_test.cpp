#include "agent/internal/notify/sock.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <string>
#include <thread>

namespace quenlor::notify::sock {
namespace {

using namespace std::chrono_literals;

TEST(Conn, ReadBufferHoldsOnlyWhatIsStillToBeHandedOut) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
  Conn reader{Fd(fds[0])};
  Conn writer{Fd(fds[1])};
  writer.SetDeadline(Clock::now() + 20s);
  constexpr size_t kSmall = 1024;  // far below one read's worth
  std::string line;
  int err = 0;

  // Waiting for a first line that does not come.
  reader.SetDeadline(Clock::now());
  EXPECT_EQ(reader.ReadLine(line, 1 << 20, &err), Conn::Read::kFailed);
  EXPECT_EQ(err, ETIMEDOUT);
  EXPECT_LT(reader.BufferCapacity(), kSmall);

  reader.SetDeadline(Clock::now() + 20s);
  ASSERT_EQ(writer.WriteAll("{\"title\":\"x\"}\n"), 0);
  ASSERT_EQ(reader.ReadLine(line, 1 << 20, &err), Conn::Read::kLine);
  EXPECT_EQ(line, "{\"title\":\"x\"}");
  EXPECT_LT(reader.BufferCapacity(), kSmall);

  // A long line, and the start of the next one.
  const std::string big(600 << 10, 'b');
  std::thread w([&] { EXPECT_EQ(writer.WriteAll(big + "\n{\"ti"), 0); });
  ASSERT_EQ(reader.ReadLine(line, 1 << 20, &err), Conn::Read::kLine);
  w.join();
  EXPECT_EQ(line, big);
  EXPECT_LT(reader.BufferCapacity(), kSmall);

  ASSERT_EQ(writer.WriteAll("tle\":\"y\"}\n"), 0);
  ASSERT_EQ(reader.ReadLine(line, 1 << 20, &err), Conn::Read::kLine);
  EXPECT_EQ(line, "{\"title\":\"y\"}");
  EXPECT_LT(reader.BufferCapacity(), kSmall);
}

}  // namespace
}  // namespace quenlor::notify::sock
