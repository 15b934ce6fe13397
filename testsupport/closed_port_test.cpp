// The held ports: nothing answers until a server of the test's takes the
// port over, and no one else can have it meanwhile.
#include "testsupport/closed_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>

#include "pkg/base/process.h"
#include "testsupport/tempdir.h"

namespace quenlor::testsupport {
namespace {

using namespace std::chrono_literals;

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

bool Answers(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = Loopback(port);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

/// Whether a socket of this process can bind the port, with or without SO_REUSEADDR.
bool Binds(uint16_t port, bool reuse) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  if (reuse) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a = Loopback(port);
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

TEST(HeldPort, AServerOfTheTestTakesItOverWhileNoOneElseCan) {
  TempDir dir;
  const HeldPort held;
  const uint16_t port = held.Port();
  EXPECT_FALSE(Answers(port));
  EXPECT_FALSE(Binds(port, false));  // a program that does not share gets no port that is held
  EXPECT_TRUE(Binds(port, true));

  // Python's web server binds the held port, serves on it, and a second one
  // does so again after the first ended (a restarted dev server).
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    base::Command c;
    c.program = "python3";
    c.args = {"-m", "http.server", std::to_string(port), "--bind", "127.0.0.1"};
    c.dir = dir.path();
    auto server = base::Process::Start(c);
    ASSERT_TRUE(server) << server.error().message();
    EXPECT_TRUE(WaitUntil([&] { return Answers(port); }, 30s));
    EXPECT_FALSE(Binds(port, true));  // taken while it listens
    server->Terminate(5s);
    EXPECT_FALSE(Answers(port));
  }
}

TEST(ClosedPort, RefusesEveryConnectionAndCannotBeShared) {
  const ClosedPort closed;
  EXPECT_FALSE(Answers(closed.Port()));
  EXPECT_FALSE(Binds(closed.Port(), true));
}

}  // namespace
}  // namespace quenlor::testsupport
