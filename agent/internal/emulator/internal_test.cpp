// The package's process, port and text helpers.
#include "agent/internal/emulator/internal.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <thread>

#include "pkg/base/utf8.h"
#include "testsupport/closed_port.h"
#include "testsupport/tempdir.h"

namespace quenlor::emulator::internal {
namespace {

using namespace std::chrono_literals;

base::Command Sh(const std::string& script) {
  base::Command c;
  c.program = "/bin/sh";
  c.args = {"-c", script};
  return c;
}

TEST(RunCombined, KeepsBothStreamsInWriteOrderAndReportsTheExit) {
  auto r = RunCombined(Sh("echo one; echo two >&2; echo three; exit 3"), 20s);
  EXPECT_EQ(r.out, "one\ntwo\nthree\n");
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().message(), "exit status 3");

  auto ok = RunCombined(Sh("cat; echo end >&2"), 20s, nullptr, "no\nno\n");
  EXPECT_TRUE(ok.status) << ok.status.error().message();
  EXPECT_EQ(ok.out, "no\nno\nend\n");

  auto sig = RunCombined(Sh("kill -9 $$"), 20s);
  ASSERT_FALSE(sig.status);
  EXPECT_EQ(sig.status.error().message(), "signal: killed");

  // What the program leaves running in the background is not waited for.
  auto bg = RunCombined(Sh("sleep 60 & echo $!"), 20s);
  EXPECT_TRUE(bg.status);
  ASSERT_FALSE(bg.out.empty());
  kill(std::stoi(bg.out), SIGKILL);

  base::Command nonexistent;
  nonexistent.program = "/nonexistent/tool";
  auto missing = RunCombined(nonexistent, 20s);
  ASSERT_FALSE(missing.status);
  EXPECT_NE(missing.status.error().message().find("/nonexistent/tool"), std::string::npos);
}

TEST(RunCombined, TimeLimitAndStopKillTheGroupAndKeepTheOutput) {
  testsupport::TempDir dir;
  const std::string pidfile = dir.Join("child.pid");
  // The shell waits for its background sleep: the limit kills both.
  auto r = RunCombined(Sh("echo started; sleep 60 & echo $! > " + pidfile + "; wait"), 300ms);
  ASSERT_FALSE(r.status);
  EXPECT_TRUE(r.status.error().Is("timeout")) << r.status.error().message();
  EXPECT_EQ(r.out, "started\n");
  std::string pid;
  {
    FILE* f = fopen(pidfile.c_str(), "r");
    ASSERT_NE(f, nullptr);
    char buf[32] = {};
    ASSERT_NE(fgets(buf, sizeof buf, f), nullptr);
    fclose(f);
    pid = buf;
  }
  EXPECT_TRUE(testsupport::WaitUntil([&] { return kill(std::stoi(pid), 0) != 0; }, 20s));

  base::Stop stop;
  std::thread raiser([&] { stop.Raise(); });
  auto c = RunCombined(Sh("echo x; sleep 60"), 0ms, &stop);
  raiser.join();
  ASSERT_FALSE(c.status);
  EXPECT_TRUE(c.status.error().Is("canceled")) << c.status.error().message();
}

TEST(Trim500, KeepsTheLastBytesWithoutSplittingACharacter) {
  EXPECT_EQ(Trim500("short"), "short");
  std::string exact(500, 'a');
  EXPECT_EQ(Trim500(exact), exact);
  std::string long_ascii = std::string(100, 'x') + std::string(500, 'y');
  EXPECT_EQ(Trim500(long_ascii), std::string(500, 'y'));
  // "é" is two bytes; 501 bytes of them would cut one in half at the start.
  std::string accents;
  while (accents.size() < 600) accents += "\xc3\xa9";
  accents += "z";
  auto t = Trim500(accents);
  EXPECT_EQ(t.size(), 499u);
  EXPECT_TRUE(base::ValidUTF8(t));
  EXPECT_EQ(t.back(), 'z');
}

TEST(PortOpen, AnswersOnlyForAListeningPort) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(fd, 4), 0);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const int port = ntohs(a.sin_port);
  EXPECT_TRUE(PortOpen(port));
  close(fd);
  testsupport::ClosedPort closed;
  EXPECT_FALSE(PortOpen(closed.Port()));
  EXPECT_FALSE(PortOpen(0));
  EXPECT_FALSE(PortOpen(-5));
  EXPECT_FALSE(PortOpen(70000));
}

TEST(Q, QuotesAsGoDoes) {
  EXPECT_EQ(Q("pixel"), "\"pixel\"");
  EXPECT_EQ(Q("a\"b\\c\n"), "\"a\\\"b\\\\c\\n\"");
}

}  // namespace
}  // namespace quenlor::emulator::internal
