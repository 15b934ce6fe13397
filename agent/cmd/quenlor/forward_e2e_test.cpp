// The running agent program forwards TCP: a local client opens a "fwd-"
// channel on the agent's local socket to a loopback echo server and gets
// its bytes back; with the forward feature switched off in config.toml the
// same open is refused; a server that takes nothing holds only a bounded
// queue, which goes once the channel has closed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "agent/cmd/quenlor/agent_process_test.h"
#include "agent/internal/localclient/localclient.h"
#include "quenlor/v1/forward.pb.h"
#include "testsupport/closed_port.h"
#include "testsupport/tempdir.h"

namespace quenlor::cmd {
namespace {

using namespace std::chrono_literals;
using testsupport::TempDir;
using testsupport::WaitUntil;

/// An echo server on 127.0.0.1 (port 0) for one connection.
class Echo {
 public:
  Echo() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 4) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ADD_FAILURE() << "echo server not started";
      return;
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      conn_ = c;
      char buf[4096];
      for (ssize_t n; (n = ::recv(c, buf, sizeof buf, 0)) > 0;) {
        if (::send(c, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
      }
    });
  }
  ~Echo() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    if (int c = conn_.load(); c >= 0) ::shutdown(c, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    if (int c = conn_.load(); c >= 0) ::close(c);
    if (fd_ >= 0) ::close(fd_);
  }
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<int> conn_{-1};
  std::thread thread_;
};

std::string Open(uint32_t port) {
  v1::ForwardOpen o;
  o.set_port(port);
  return o.SerializeAsString();
}

TEST(ForwardE2E, TheDaemonForwardsALocalClientToALoopbackPort) {
  Echo echo;
  testsupport::ClosedPort api;
  for (bool feature : {true, false}) {
    SCOPED_TRACE(feature ? "forward on" : "forward off");
    TempDir dir;
    std::string cfg = dir.Write("config.toml", "log_level = \"debug\"\ndevice_id = \"dev-fwd\"\ndevice_token = \"tok\"\n"
                                               "api_url = \"" + api.URL() + "\"\n" +
                                               "[features]\nforward = " + (feature ? "true" : "false") + "\n" +
                                               "[forward]\nallowed_ports = [" + std::to_string(echo.port()) + "]\n");
    AgentProcess agent({"--config", cfg, "run"});
    ASSERT_TRUE(agent.Saw("msg=\"local client socket listening\"")) << agent.err();
    auto client = localclient::Dial(dir.path(), "forward test");
    ASSERT_TRUE(client) << client.error().message() << "\n" << agent.err();
    auto ch = (*client)->Open("fwd-1");
    ASSERT_TRUE(ch) << ch.error().message();
    ASSERT_TRUE((*ch)->Send(Open(echo.port())));
    auto answer = (*ch)->Msgs.RecvFor(10s);
    ASSERT_TRUE(answer) << agent.err();

    if (!feature) {
      v1::ForwardRefused r;
      ASSERT_TRUE(r.ParseFromString(*answer));
      EXPECT_EQ(r.reason(), v1::ForwardRefused::REASON_FEATURE_DISABLED);
      EXPECT_EQ(r.message(), "port forwarding is disabled on this agent");
      EXPECT_TRUE(WaitUntil([&] { return (*ch)->Msgs.ended(); })) << "the refusal closes the channel";
      continue;
    }
    ASSERT_EQ(*answer, "") << "not accepted";
    ASSERT_TRUE((*ch)->Send("hello through the agent"));
    std::string back;
    while (back.size() < 23) {
      auto m = (*ch)->Msgs.RecvFor(10s);
      if (!m) break;
      back += *m;
    }
    EXPECT_EQ(back, "hello through the agent");
    EXPECT_TRUE(agent.Saw("msg=\"forward open\"")) << agent.err();
    (*ch)->Close();
  }
}

TEST(ForwardE2E, AServerThatReadsNothingIsResetOnceTheChannelHasClosed) {
  // The server reads nothing, with a small receive buffer, and watches its
  // connection for a reset.
  int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(l, 0);
  int small = 4096;
  ::setsockopt(l, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(l, reinterpret_cast<sockaddr*>(&a), len), 0);
  ASSERT_EQ(::listen(l, 4), 0);
  ASSERT_EQ(::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const uint16_t port = ntohs(a.sin_port);
  std::atomic<int> reset{-1};  // 1 reset, 0 ended otherwise or not at all
  std::thread server([&] {
    int c = ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    pollfd p{c, POLLRDHUP, 0};
    const int r = ::poll(&p, 1, 40000);
    reset = r > 0 && (p.revents & (POLLHUP | POLLERR)) ? 1 : 0;
    ::close(c);
  });

  testsupport::ClosedPort api;
  TempDir dir;
  std::string cfg = dir.Write("config.toml", "log_level = \"debug\"\ndevice_id = \"dev-fwd\"\ndevice_token = \"tok\"\n"
                                             "api_url = \"" + api.URL() + "\"\n[features]\nforward = true\n");
  AgentProcess agent({"--config", cfg, "run"});
  ASSERT_TRUE(agent.Saw("msg=\"local client socket listening\"")) << agent.err();
  auto client = localclient::Dial(dir.path(), "forward test");
  ASSERT_TRUE(client) << client.error().message() << "\n" << agent.err();
  auto ch = (*client)->Open("fwd-stuck");
  ASSERT_TRUE(ch) << ch.error().message();
  ASSERT_TRUE((*ch)->Send(Open(port)));
  auto answer = (*ch)->Msgs.RecvFor(10s);
  ASSERT_TRUE(answer) << agent.err();
  ASSERT_EQ(*answer, "") << "not accepted";

  // Far more than the forward, the channel and the sockets hold: the
  // channel is held back until the agent gives up on it and closes it.
  std::thread sender([&] { (void)(*ch)->Send(std::string(24u << 20, 'x')); });
  EXPECT_TRUE(WaitUntil([&] { return (*ch)->Msgs.ended(); }, 30s)) << agent.err();
  EXPECT_TRUE(WaitUntil([&] { return reset != -1; }, 30s)) << "the server's connection was kept\n" << agent.err();
  EXPECT_EQ(reset, 1) << "the connection ended without a reset";
  EXPECT_TRUE(agent.Saw("msg=\"forward dropped bytes the server did not take in time\"")) << agent.err();
  sender.join();
  ::shutdown(l, SHUT_RDWR);
  server.join();
  ::close(l);
}

}  // namespace
}  // namespace quenlor::cmd
