// The running agent program forwards TCP: a local client opens a "fwd-"
// channel on the agent's local socket to a loopback echo server and gets
// its bytes back; with the forward feature switched off in config.toml the
// same open is refused; a server that takes nothing holds only a bounded
// queue, which goes once the channel has closed. A phone forwards over its
// peer session, the project's test phone as well as Chromium: a megabyte
// each way to a server that then closes, and a refusal for a port where
// nothing listens.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>

#include "agent/cmd/quenlor/agent_process_test.h"
#include "agent/cmd/quenlor/browser_phone_test.h"
#include "agent/cmd/quenlor/peer_e2e_test.h"
#include "agent/internal/localclient/localclient.h"
#include "pkg/base/digest.h"
#include "pkg/base/hex.h"
#include "quenlor/v1/forward.pb.h"
#include "testsupport/closed_port.h"
#include "testsupport/loopback_server.h"
#include "testsupport/tempdir.h"

namespace quenlor::cmd {
namespace {

using namespace std::chrono_literals;
using testsupport::TempDir;
using testsupport::WaitUntil;

/// A server on 127.0.0.1 (port 0) for one connection: it sends `out` while
/// it reads until `want` bytes came (or the client's end), then closes the
/// connection.
class Exchange {
 public:
  Exchange(std::string out, size_t want)
      : out_(std::move(out)), want_(want), server_([this](int c) { serve(c); }) {
    if (!server_.ok()) ADD_FAILURE() << "exchange server not started";
  }
  uint16_t port() const { return server_.port(); }
  /// What the client sent, once the server has closed the connection.
  std::optional<std::string> Received(std::chrono::milliseconds wait = 30s) {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, wait, [&] { return got_.has_value(); })) return std::nullopt;
    return got_;
  }

 private:
  void serve(int c) {
    std::thread writer([&] {
      for (size_t at = 0; at < out_.size();) {
        ssize_t n = ::send(c, out_.data() + at, out_.size() - at, MSG_NOSIGNAL);
        if (n <= 0) break;
        at += static_cast<size_t>(n);
      }
    });
    std::string got;
    char buf[65536];
    while (got.size() < want_) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    writer.join();
    ::shutdown(c, SHUT_RDWR);
    {
      std::lock_guard lk(mu_);
      got_ = std::move(got);
    }
    cv_.notify_all();
  }

  const std::string out_;
  const size_t want_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<std::string> got_;
  testsupport::LoopbackServer server_;  // last: its thread ends before the rest goes
};

std::string RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(gen());
  return out;
}

constexpr size_t kMiB = 1u << 20;

std::string Open(uint32_t port) {
  v1::ForwardOpen o;
  o.set_port(port);
  return o.SerializeAsString();
}

TEST(ForwardE2E, TheDaemonForwardsALocalClientToALoopbackPort) {
  testsupport::LoopbackServer echo(testsupport::EchoBack);
  ASSERT_TRUE(echo.ok());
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
  std::atomic<int> reset{-1};  // 1 reset, 0 ended otherwise or not at all
  testsupport::LoopbackServer server(
      AF_INET,
      [&](int c) {
        pollfd p{c, POLLRDHUP, 0};
        const int r = ::poll(&p, 1, 40000);
        reset = r > 0 && (p.revents & (POLLHUP | POLLERR)) ? 1 : 0;
      },
      4096);
  ASSERT_TRUE(server.ok());
  const uint16_t port = server.port();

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
}

TEST(ForwardE2E, TheTestPhoneForwardsOverItsPeerSession) {
  AgentWorld w;
  auto phone = w.Phone("dev-phone");
  ASSERT_TRUE(phone);
  auto s = phone->Connect("ctl");
  ASSERT_TRUE(s) << s.error().message() << "\n" << w.Log();

  // Nothing listens on the port: refused with the connection's error, then closed.
  testsupport::ClosedPort closed;
  auto refused = (*s)->Open("fwd-refused");
  ASSERT_TRUE(refused) << refused.error().message() << "\n" << w.Log();
  auto refusedBox = testsupport::ChannelInbox::Of(*refused);
  ASSERT_TRUE((*refused)->Send(Open(closed.Port())));
  auto answer = refusedBox->Next();
  ASSERT_TRUE(answer) << w.Log();
  v1::ForwardRefused r;
  ASSERT_TRUE(r.ParseFromString(*answer));
  EXPECT_EQ(r.reason(), v1::ForwardRefused::REASON_DIAL_FAILED);
  EXPECT_NE(r.message().find("dial tcp"), std::string::npos) << r.message();
  EXPECT_NE(r.message().find(std::to_string(closed.Port())), std::string::npos) << r.message();
  EXPECT_TRUE(refusedBox->WaitClosed()) << "the refusal closes the channel";

  // A megabyte each way, byte for byte; the server's close closes the channel.
  const std::string down = RandomBytes(kMiB, 1), up = RandomBytes(kMiB, 2);
  Exchange server(down, up.size());
  auto ch = (*s)->Open("fwd-data");
  ASSERT_TRUE(ch) << ch.error().message() << "\n" << w.Log();
  auto box = testsupport::ChannelInbox::Of(*ch);
  ASSERT_TRUE((*ch)->Send(Open(server.port())));
  auto accepted = box->Next();
  ASSERT_TRUE(accepted) << "no answer to the open\n" << w.Log();
  ASSERT_EQ(*accepted, "") << "not accepted";
  // The phone's own empty message carries nothing and keeps the forward.
  ASSERT_TRUE((*ch)->Send(""));
  for (size_t at = 0; at < up.size(); at += 16384) ASSERT_TRUE((*ch)->Send(std::string_view(up).substr(at, 16384)));
  std::string got;
  while (auto m = box->Next()) got += *m;
  EXPECT_TRUE(box->WaitClosed()) << "the channel stayed open after the server closed\n" << w.Log();
  EXPECT_EQ(got.size(), down.size());
  EXPECT_TRUE(got == down) << "the server's bytes arrived changed";
  auto received = server.Received();
  ASSERT_TRUE(received) << "the server's connection did not end\n" << w.Log();
  EXPECT_EQ(received->size(), up.size());
  EXPECT_TRUE(*received == up) << "the phone's bytes arrived changed";
  EXPECT_TRUE(w.agent->Saw("msg=\"forward open\"")) << w.Log();
}

TEST(ForwardE2E, ChromiumAsThePhoneForwardsOverItsPeerSession) {
  AgentWorld w;
  testsupport::ClosedPort closed;
  const std::string down = RandomBytes(kMiB, 3);
  Exchange server(down, kMiB);
  auto report = RunBrowserPhone(w.server, w.service,
                                {{"forward", {{"port", server.port()}, {"refused", closed.Port()}, {"size", kMiB}}}});
  ASSERT_TRUE(report) << w.Log();
  ASSERT_TRUE((*report)["ok"].get<bool>()) << report->dump() << "\n" << w.Log();
  const auto& facts = (*report)["facts"];

  EXPECT_EQ(facts["refused"].value("reason", -1), v1::ForwardRefused::REASON_DIAL_FAILED) << report->dump();
  EXPECT_NE(facts["refused"].value("message", "").find("dial tcp"), std::string::npos) << report->dump();

  // The acceptance is the protocol's empty binary message to the browser.
  EXPECT_EQ(facts["acceptance"].value("type", ""), "object") << report->dump();
  EXPECT_EQ(facts["acceptance"].value("length", -1), 0) << report->dump();

  auto received = server.Received();
  ASSERT_TRUE(received) << "the server's connection did not end\n" << w.Log();
  EXPECT_EQ(received->size(), kMiB);
  auto sha = [](std::string_view b) { return base::HexEncode(base::Sha256(b)); };
  EXPECT_EQ(facts["forward"].value("sent", ""), sha(*received)) << "the browser's bytes arrived changed";
  EXPECT_EQ(facts["forward"].value("got_length", 0u), kMiB) << report->dump();
  EXPECT_EQ(facts["forward"].value("got", ""), sha(down)) << "the server's bytes arrived changed";
}

// The agent closes each refused forward, and the browser opens the next one
// as soon as its close is through, on the stream the agent has just reset:
// every one of them must still reach the agent and be answered, and so must
// the forward after them.
TEST(ForwardE2E, ChromiumOpensEachForwardRightAfterTheAgentClosedThePrevious) {
  constexpr int kRefusals = 40;
  AgentWorld w;
  testsupport::ClosedPort closed;
  const std::string down = RandomBytes(64 << 10, 5);
  Exchange server(down, 64 << 10);
  auto report = RunBrowserPhone(
      w.server, w.service,
      {{"forward",
        {{"port", server.port()}, {"refused", closed.Port()}, {"size", 64 << 10}, {"refusals", kRefusals}}}});
  ASSERT_TRUE(report) << w.Log();
  ASSERT_TRUE((*report)["ok"].get<bool>()) << report->dump() << "\n" << w.Log();
  const auto& facts = (*report)["facts"];
  EXPECT_EQ(facts["refused"].value("count", 0), kRefusals) << report->dump();
  EXPECT_EQ(facts["refused"].value("reason", -1), v1::ForwardRefused::REASON_DIAL_FAILED) << report->dump();
  EXPECT_EQ(facts["forward"].value("got_length", 0u), down.size()) << report->dump();
  EXPECT_EQ(w.Log().find("CRITICAL"), std::string::npos) << "the WebRTC stack complained\n" << w.Log();
}

}  // namespace
}  // namespace quenlor::cmd
