// The page's link to the agent: against the real agent program of this
// build, and against a scripted socket for what the agent never sends.
#include "desktop/local_client/local.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "agent/cmd/quenlor/agent_process_test.h"
#include "desktop/local_client/local_client.h"
#include "pkg/base/unix_socket.h"
#include "quenlor/v1/control.pb.h"
#include "testsupport/closed_port.h"
#include "testsupport/tempdir.h"

namespace quenlor::desktop::local_client {
namespace {

using namespace std::chrono_literals;
using testsupport::TempDir;
using testsupport::WaitUntil;

/// What the page's two channels received.
struct Page {
  dispatch::Channel OnFrame() {
    return [this](std::string m) {
      std::lock_guard lk(mu);
      frames.push_back(std::move(m));
    };
  }
  // The close message is a JSON value, kept as its text; bytes would be a fault.
  dispatch::Channel OnClose() {
    return dispatch::Channel(
        [this](std::string m) {
          std::lock_guard lk(mu);
          closes.push_back("bytes: " + m);
        },
        [this](const nlohmann::json& v) {
          std::lock_guard lk(mu);
          closes.push_back(v.dump());
        });
  }
  size_t FrameCount() {
    std::lock_guard lk(mu);
    return frames.size();
  }
  std::vector<std::string> Received() {
    std::lock_guard lk(mu);
    return frames;
  }
  std::vector<std::string> Closed() {
    std::lock_guard lk(mu);
    return closes;
  }
  std::mutex mu;
  std::vector<std::string> frames, closes;
};

Local::Deps DepsFor(const std::string& dir) {
  Local::Deps d;
  d.config_dir = [dir] { return dir; };
  return d;
}

dispatch::Body Raw(std::string bytes) { return dispatch::RawBytes{std::move(bytes)}; }

uint8_t KindOf(const std::string& frame) { return static_cast<uint8_t>(frame[4]); }

/// The agent program serving a fresh configuration folder.
struct Agent {
  Agent() {
    cfg = dir.Write("config.toml", "log_level = \"debug\"\ndevice_id = \"dev-g\"\ndevice_token = \"tok\"\n"
                                   "api_url = \"" + api.URL() + "\"\n");
    proc = std::make_unique<cmd::AgentProcess>(std::vector<std::string>{"--config", cfg, "run"});
    EXPECT_TRUE(proc->Saw("msg=\"local client socket listening\"")) << proc->err();
  }
  Local::Deps Deps() { return DepsFor(dir.path()); }
  TempDir dir;
  testsupport::ClosedPort api;
  std::string cfg;
  std::unique_ptr<cmd::AgentProcess> proc;
};

/// A ping on "ctl" (channel 1) as the page writes it: the open and the request.
std::string OpenCtlAndPing(uint64_t req_id) {
  v1::CtlRequest ping;
  ping.set_req_id(req_id);
  ping.mutable_ping();
  return EncodeFrame(2, 1, "ctl") + EncodeFrame(3, 1, ping.SerializeAsString());
}

/// The answers of "ctl" among the frames.
std::vector<v1::CtlResponse> CtlAnswers(const std::vector<std::string>& frames) {
  std::vector<v1::CtlResponse> out;
  for (const auto& f : frames) {
    if (KindOf(f) != 3 || f.substr(5, 4) != std::string("\0\0\0\1", 4)) continue;
    v1::CtlResponse r;
    if (r.ParseFromString(f.substr(kHeaderSize))) out.push_back(r);
  }
  return out;
}

TEST(AgentLink, RelaysThePagesFramesBothWaysUntilDisconnected) {
  Agent agent;
  Local local(agent.Deps());
  Page first;
  auto welcome = local.Connect(first.OnFrame(), first.OnClose());
  ASSERT_TRUE(welcome) << welcome.error().message() << agent.proc->err();
  auto w = nlohmann::json::parse(*welcome);
  EXPECT_EQ(w["deviceId"], "dev-g");
  EXPECT_TRUE(w.contains("apiUrl") && w.contains("version")) << *welcome;
  EXPECT_TRUE(agent.proc->Saw("client=desktop-v2")) << agent.proc->err();

  // Two frames in one send; the acknowledgement and the answer come back
  // whole, header included.
  ASSERT_TRUE(local.Send(Raw(OpenCtlAndPing(1))));
  ASSERT_TRUE(WaitUntil([&] { return !CtlAnswers(first.Received()).empty(); }, 20s)) << agent.proc->err();
  auto frames = first.Received();
  EXPECT_EQ(frames[0], EncodeFrame(2, 1, ""));
  for (const auto& f : frames) {
    uint32_t len = static_cast<uint32_t>(static_cast<unsigned char>(f[0])) << 24 |
                   static_cast<unsigned char>(f[1]) << 16 | static_cast<unsigned char>(f[2]) << 8 |
                   static_cast<unsigned char>(f[3]);
    EXPECT_EQ(len + 4, f.size());
  }
  auto answers = CtlAnswers(frames);
  EXPECT_EQ(answers[0].req_id(), 1u);
  EXPECT_TRUE(answers[0].has_ok());

  EXPECT_EQ(local.Send(nlohmann::json{{"bytes", "x"}}).error().message(), "local_send takes raw bytes");

  // A second connect replaces the link: the first page hears nothing more.
  Page second;
  ASSERT_TRUE(local.Connect(second.OnFrame(), second.OnClose()));
  const size_t first_had = first.FrameCount();
  ASSERT_TRUE(local.Send(Raw(OpenCtlAndPing(7))));
  ASSERT_TRUE(WaitUntil([&] { return !CtlAnswers(second.Received()).empty(); }, 20s));
  EXPECT_EQ(CtlAnswers(second.Received())[0].req_id(), 7u);

  local.Close();
  EXPECT_EQ(local.Send(Raw(OpenCtlAndPing(8))).error().message(), "not connected");
  local.Close();  // nothing to close
  EXPECT_EQ(first.FrameCount(), first_had);
  EXPECT_TRUE(first.Closed().empty());
  EXPECT_TRUE(second.Closed().empty());
}

TEST(AgentLink, ARefusedConnectNamesItsCause) {
  Agent agent;
  TempDir empty;
  TempDir no_agent;
  no_agent.Write("client-token", std::string(64, 'a') + "\n");
  TempDir stale;
  stale.Write("client-token", std::string(64, 'a') + "\n");
  {
    // A socket file that nobody listens on.
    auto addr = base::UnixSocketAddress(SocketPath(stale.path()));
    ASSERT_TRUE(addr);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr), 0);
    ::close(fd);
  }
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::string dir;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no token", nullptr, empty.path(), "The agent isn't set up on this computer yet."},
      {"nothing at the socket", nullptr, no_agent.path(), "Can't reach the agent: no such file or directory"},
      {"nobody listening", nullptr, stale.path(), "Can't reach the agent: connection refused"},
      {"another token",
       [&] { agent.dir.Write("client-token", std::string(64, 'b') + "\n"); },
       agent.dir.path(), "Agent handshake failed: the agent rejected the client token"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.prepare) c.prepare();
    Local local(DepsFor(c.dir));
    Page page;
    auto r = local.Connect(page.OnFrame(), page.OnClose());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
    EXPECT_EQ(local.Send(Raw("x")).error().message(), "not connected");
    EXPECT_TRUE(page.Closed().empty());
  }
}

TEST(AgentLink, TheAgentGoingAwayIsReportedOnce) {
  Agent agent;
  Local local(agent.Deps());
  Page page;
  ASSERT_TRUE(local.Connect(page.OnFrame(), page.OnClose()));
  ASSERT_EQ(agent.proc->Stop(), 0) << agent.proc->err();
  ASSERT_TRUE(WaitUntil([&] { return !page.Closed().empty(); }, 20s));
  EXPECT_EQ(page.Closed(), std::vector<std::string>{"\"early eof\""});
  // The write side stays: the system says why the bytes can't go.
  auto sent = local.Send(Raw(OpenCtlAndPing(1)));
  ASSERT_FALSE(sent);
  EXPECT_NE(sent.error().message(), "not connected");
  EXPECT_EQ(sent.error().message(), "broken pipe");
  local.Close();
  EXPECT_EQ(page.Closed().size(), 1u);
}

/// A one-connection stand-in of the agent's socket that follows a script.
class ScriptedAgent {
 public:
  explicit ScriptedAgent(const std::string& dir) {
    auto addr = base::UnixSocketAddress(SocketPath(dir));
    EXPECT_TRUE(addr);
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(::bind(listen_fd_, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr), 0);
    EXPECT_EQ(::listen(listen_fd_, 1), 0);
  }
  ~ScriptedAgent() {
    if (thread_.joinable()) thread_.join();
    if (conn_ >= 0) ::close(conn_);
    ::close(listen_fd_);
  }
  /// Accepts the desktop, reads its hello and runs the script on the connection.
  void Run(std::function<void(int conn, const std::string& hello)> script) {
    thread_ = std::thread([this, script = std::move(script)] {
      conn_ = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      FrameReader r(conn_);
      auto hello = r.Next();
      script(conn_, hello ? *hello : std::string());
    });
  }

 private:
  int listen_fd_ = -1;
  int conn_ = -1;
  std::thread thread_;
};

TEST(ScriptedLink, APageThatFallsBehindHoldsUpReadingAndFramesPassUnchanged) {
  TempDir dir;
  dir.Write("client-token", " tok\r\n");
  ScriptedAgent agent(dir.path());

  constexpr size_t kFrames = 64;
  const std::string data = EncodeFrame(3, 9, std::string(16 << 10, 'd'));
  const std::string empty = EncodeFrame(3, 9, "");
  std::string bad(4, '\0');
  bad[0] = 0x01, bad[3] = 0x01;  // 16,777,217
  bad += std::string(5, '\0');

  std::string hello_seen;
  std::atomic<bool> buffer_full{false};
  std::atomic<size_t> delivered_when_full{0};
  std::mutex held_mu;
  std::vector<std::function<void()>> held;
  bool holding = true;
  Page page;

  agent.Run([&](int conn, const std::string& hello) {
    hello_seen = hello;
    WriteAll(conn, EncodeFrame(1, 7, "{\"apiUrl\":\"\xff\"}"));
    // Everything at once, until the socket takes no more.
    std::string rest;
    for (size_t i = 0; i < kFrames; ++i) rest += data;
    rest += empty + bad;
    std::string_view left = rest;
    while (!left.empty()) {
      ssize_t n = ::send(conn, left.data(), left.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) {
        left.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      if (!buffer_full) {
        delivered_when_full = page.FrameCount();
        buffer_full = true;
      }
      pollfd p{conn, POLLOUT, 0};
      ::poll(&p, 1, -1);
    }
  });

  Local::Deps deps = DepsFor(dir.path());
  deps.max_unconfirmed = 64 << 10;
  deps.after_delivery = [&](std::function<void()> fn) {
    std::unique_lock lk(held_mu);
    if (!holding) {
      lk.unlock();
      fn();
      return;
    }
    held.push_back(std::move(fn));
  };
  Local local(deps);
  auto welcome = local.Connect(page.OnFrame(), page.OnClose());
  ASSERT_TRUE(welcome) << welcome.error().message();
  EXPECT_EQ(*welcome, "{\"apiUrl\":\"\uFFFD\"}");
  EXPECT_EQ(hello_seen, EncodeFrame(0, 0, R"({"client":"desktop-v2","token":"tok"})"));

  // While nothing is confirmed, the reader stops after what fills the
  // allowance (four 16 KiB frames) although the socket holds far more.
  ASSERT_TRUE(WaitUntil([&] { return buffer_full.load(); }, 20s));
  ASSERT_TRUE(WaitUntil([&] { return page.FrameCount() == 4; }, 20s));
  EXPECT_LE(delivered_when_full.load(), 4u);
  EXPECT_EQ(page.FrameCount(), 4u);

  std::vector<std::function<void()>> release;
  {
    std::lock_guard lk(held_mu);
    holding = false;
    release.swap(held);
  }
  for (auto& fn : release) fn();
  ASSERT_TRUE(WaitUntil([&] { return !page.Closed().empty(); }, 20s));
  auto frames = page.Received();
  ASSERT_EQ(frames.size(), kFrames + 1);
  for (size_t i = 0; i < kFrames; ++i) ASSERT_TRUE(frames[i] == data) << i;
  EXPECT_EQ(frames.back(), empty);
  EXPECT_EQ(frames.back().size(), 9u);
  EXPECT_EQ(page.Closed(), std::vector<std::string>{"\"bad frame length 16777217\""});
}

TEST(ScriptedLink, AReaderThatMeetsAnExceptionReportsItAndEndsTheLink) {
  TempDir dir;
  dir.Write("client-token", "tok\n");
  ScriptedAgent agent(dir.path());
  agent.Run([&](int conn, const std::string&) {
    WriteAll(conn, EncodeFrame(1, 7, "{}") + EncodeFrame(3, 9, "one") + EncodeFrame(3, 9, "two"));
    pollfd p{conn, POLLIN, 0};
    ::poll(&p, 1, 20000);  // until the link goes
  });
  Page page;
  std::atomic<int> reported{0};
  Local::Deps deps = DepsFor(dir.path());
  deps.after_delivery = [](std::function<void()>) { throw std::runtime_error("delivery broke"); };
  deps.on_exception = [&](const std::source_location&) { ++reported; };
  Local local(deps);
  ASSERT_TRUE(local.Connect(page.OnFrame(), page.OnClose()));
  ASSERT_TRUE(WaitUntil([&] { return !page.Closed().empty(); }, 20s));
  EXPECT_EQ(page.Closed(), std::vector<std::string>{"\"delivery broke\""});
  EXPECT_EQ(page.Received(), std::vector<std::string>{EncodeFrame(3, 9, "one")});
  EXPECT_EQ(reported.load(), 1);
}

TEST(ScriptedLink, AnswersOtherThanAWelcomeFailTheHandshake) {
  struct Case {
    const char* name;
    std::string reply;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"not a welcome", EncodeFrame(3, 0, "{}"), "Agent handshake failed: unexpected reply to hello"},
      {"bad length", std::string("\0\0\0\4", 4), "Agent handshake failed: bad frame length 4"},
      {"cut short", EncodeFrame(1, 0, "{}").substr(0, 10),
       "Agent handshake failed: the agent rejected the client token"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    dir.Write("client-token", "t\n");
    ScriptedAgent agent(dir.path());
    agent.Run([&](int conn, const std::string&) {
      WriteAll(conn, c.reply);
      ::shutdown(conn, SHUT_WR);
    });
    Local local(DepsFor(dir.path()));
    Page page;
    auto r = local.Connect(page.OnFrame(), page.OnClose());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
  }
}


TEST(ScriptedLink, SendsBeyondTheAllowanceAreRefusedAndADisconnectEndsAStuckWrite) {
  TempDir dir;
  dir.Write("client-token", "t\n");
  ScriptedAgent agent(dir.path());
  std::atomic<int> conn_fd{-1};
  std::mutex done_mu;
  std::condition_variable done_cv;
  bool finish = false;
  // The agent answers the hello and then reads nothing more.
  agent.Run([&](int conn, const std::string&) {
    WriteAll(conn, EncodeFrame(1, 0, "{}"));
    conn_fd = conn;
    std::unique_lock lk(done_mu);
    done_cv.wait(lk, [&] { return finish; });
  });
  Local local(DepsFor(dir.path()));
  Page page;
  ASSERT_TRUE(local.Connect(page.OnFrame(), page.OnClose()));

  // Far more than any socket holds: this send stays in its write.
  base::Status big;
  std::thread sender([&] { big = local.Send(Raw(std::string(64u << 20, 'x'))); });
  ASSERT_TRUE(WaitUntil([&] {
    int queued = 0;
    return conn_fd >= 0 && ::ioctl(conn_fd, FIONREAD, &queued) == 0 && queued > 0;
  }, 20s));
  auto refused = local.Send(Raw("more"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "too much is waiting to be sent to the agent");

  local.Close();
  sender.join();
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), "broken pipe");
  EXPECT_TRUE(page.Closed().empty());
  {
    std::lock_guard lk(done_mu);
    finish = true;
  }
  done_cv.notify_all();
}

}  // namespace
}  // namespace quenlor::desktop::local_client
