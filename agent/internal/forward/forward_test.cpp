#include "agent/internal/forward/forward.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "agent/internal/localclient/localclient.h"
#include "agent/internal/peer/fake_channel_test.h"
#include "agent/internal/peer/local/local.h"
#include "pkg/base/stop.h"
#include "quenlor/v1/forward.pb.h"
#include "testsupport/closed_port.h"
#include "testsupport/log_records.h"
#include "testsupport/loopback_server.h"
#include "testsupport/tempdir.h"

namespace quenlor::forward {
namespace {

using namespace std::chrono_literals;
using peer::testing::FakeChannel;
using testsupport::LogRecords;
using testsupport::LoopbackServer;
using testsupport::WaitUntil;

std::string OpenMsg(uint32_t port) {
  v1::ForwardOpen o;
  o.set_port(port);
  return o.SerializeAsString();
}

/// Reads the connection to its end.
std::string ReadAll(int fd) {
  std::string got;
  char buf[65536];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

bool WriteAll(int fd, std::string_view p) {
  while (!p.empty()) {
    ssize_t n = ::send(fd, p.data(), p.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

/// The names of this process's threads.
std::vector<std::string> ThreadNames() {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream in(e.path() / "comm");
    std::string name;
    if (std::getline(in, name)) names.push_back(name);
  }
  return names;
}

struct Refusal {
  int reason;
  std::string message;
};

std::optional<Refusal> Refused(const FakeChannel& ch) {
  auto sent = ch.Sent();
  if (sent.size() != 1) return std::nullopt;
  v1::ForwardRefused r;
  if (!r.ParseFromString(sent[0])) return std::nullopt;
  return Refusal{r.reason(), r.message()};
}

TEST(Forward, RefusesWithReason) {
  LoopbackServer listening([](int) {});
  ASSERT_TRUE(listening.ok());
  testsupport::ClosedPort closed;
  const uint16_t reserved = listening.port();

  struct Case {
    std::string name;
    bool enabled;
    std::vector<int64_t> allowed;
    std::string first;
    int reason;
    std::string message;  // the whole text, or its start for a dial error
  };
  const Case cases[] = {
      {"not a ForwardOpen", true, {}, "GET / HTTP/1.1\r\n\r\n", 0, "invalid ForwardOpen"},
      {"port 0", true, {}, OpenMsg(0), 0, "invalid ForwardOpen"},
      {"port 70000", true, {}, OpenMsg(70000), 0, "invalid ForwardOpen"},
      {"disabled, port allowed", false, {3000}, OpenMsg(3000), 3, "port forwarding is disabled on this agent"},
      {"disabled, bad open", false, {}, OpenMsg(0), 0, "invalid ForwardOpen"},
      {"not allowed", true, {3000}, OpenMsg(3001), 2, "port 3001 is not in allowed_ports"},
      {"reserved, though listening", true, {}, OpenMsg(reserved), 2,
       "port " + std::to_string(reserved) + " is reserved for the agent's own use"},
      {"reserved, though allowed", true, {reserved}, OpenMsg(reserved), 2,
       "port " + std::to_string(reserved) + " is reserved for the agent's own use"},
      {"nothing listening", true, {}, OpenMsg(closed.Port()), 1,
       "dial tcp [::1]:" + std::to_string(closed.Port()) + ": connect: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rec = std::make_shared<LogRecords>();
    auto ch = std::make_shared<FakeChannel>("fwd-1");
    Config cfg;
    cfg.Enabled = c.enabled;
    cfg.AllowedPorts = c.allowed;
    cfg.ReservedPorts = [reserved] { return std::vector<uint16_t>{reserved}; };
    Serve(ch, cfg, base::Logger(rec));
    ch->Deliver(c.first);
    ASSERT_TRUE(WaitUntil([&] { return ch->Closed(); }));
    auto r = Refused(*ch);
    ASSERT_TRUE(r) << "one ForwardRefused, then the close";
    EXPECT_EQ(r->reason, c.reason);
    if (c.reason == 1) {
      EXPECT_TRUE(r->message.starts_with(c.message)) << r->message;
      EXPECT_GT(r->message.size(), c.message.size());
    } else {
      EXPECT_EQ(r->message, c.message);
    }
    auto logged = rec->Attrs("forward refused");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].at("reason"), std::to_string(c.reason));
    EXPECT_EQ(logged[0].at("msg"), r->message);
    EXPECT_EQ(logged[0].at("channel"), "fwd-1");
  }
  EXPECT_FALSE(listening.accepted()) << "a reserved port is never connected to";
}

TEST(Forward, ClosedBeforeTheOpenSaysNothing) {
  auto ch = std::make_shared<FakeChannel>("fwd-1");
  Config cfg;
  cfg.Enabled = true;
  Serve(ch, cfg, {});
  (void)ch->Close();
  EXPECT_EQ(ch->SentCount(), 0u);
}

TEST(Forward, AConnectionThatHangsIsGivenUpAtTheLimit) {
  // A listener whose backlog is full and that never accepts: the system
  // drops further connection attempts, so they neither succeed nor fail.
  int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(l, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(l, reinterpret_cast<sockaddr*>(&a), len), 0);
  ASSERT_EQ(::listen(l, 0), 0);
  ASSERT_EQ(::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len), 0);
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    (void)::connect(c, reinterpret_cast<sockaddr*>(&a), len);
    fillers.push_back(c);
  }
  const uint16_t port = ntohs(a.sin_port);

  auto ch = std::make_shared<FakeChannel>("fwd-slow");
  Config cfg;
  cfg.Enabled = true;
  cfg.ConnectLimit = 200ms;
  Serve(ch, cfg, {});
  ch->Deliver(OpenMsg(port));
  // Well within the product's 10 seconds per attempt.
  EXPECT_TRUE(WaitUntil([&] { return ch->Closed(); }, 5s));
  auto r = Refused(*ch);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->reason, 1);
  for (int c : fillers) ::close(c);
  ::close(l);
}

/// Opens a forward over a fake channel to the port and waits for the
/// acceptance (an empty message).
void ExpectAccepted(FakeChannel& ch) {
  ASSERT_TRUE(WaitUntil([&] { return ch.SentCount() >= 1 || ch.Closed(); }));
  auto sent = ch.Sent();
  ASSERT_FALSE(sent.empty()) << "closed without an answer";
  v1::ForwardRefused no;
  ASSERT_EQ(sent[0], "") << (no.ParseFromString(sent[0]) ? no.message() : "not an acceptance");
}

std::string Joined(const FakeChannel& ch) {
  std::string all;
  auto sent = ch.Sent();
  for (size_t i = 1; i < sent.size(); ++i) all += sent[i];
  return all;
}

TEST(Forward, ReachesAnIPv6OnlyServerOnTheSecondAttempt) {
  std::promise<std::string> got;
  LoopbackServer v6(AF_INET6, [&](int fd) { got.set_value(ReadAll(fd)); });
  if (!v6.ok()) GTEST_SKIP() << "no IPv6 loopback here";
  auto ch = std::make_shared<FakeChannel>("fwd-6");
  Config cfg;
  cfg.Enabled = true;
  cfg.AllowedPorts = {v6.port()};
  auto rec = std::make_shared<LogRecords>();
  Serve(ch, cfg, base::Logger(rec));
  ch->Deliver(OpenMsg(v6.port()));
  ExpectAccepted(*ch);
  ASSERT_TRUE(WaitUntil([&] { return rec->Attrs("forward open").size() == 1; }));
  EXPECT_EQ(rec->Attrs("forward open")[0].at("port"), std::to_string(v6.port()));
  ch->Deliver("hello over v6");
  (void)ch->Close();
  auto f = got.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(f.get(), "hello over v6");
}

TEST(Forward, BytesBeforeTheAcceptanceArriveInOrderAndAnswersComeBack) {
  std::promise<std::string> got;
  LoopbackServer echo(AF_INET, [&](int fd) {
    std::string want = "one two three ";
    std::string in;
    char buf[256];
    while (in.size() < want.size()) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      in.append(buf, static_cast<size_t>(n));
    }
    got.set_value(in);
    WriteAll(fd, "reply to " + in);
  });
  ASSERT_TRUE(echo.ok());
  auto rec = std::make_shared<LogRecords>();
  auto ch = std::make_shared<FakeChannel>("fwd-2");
  Config cfg;
  cfg.Enabled = true;
  Serve(ch, cfg, base::Logger(rec));
  // All before the forwarder has even connected: they wait in its queue.
  ch->Deliver(OpenMsg(echo.port()));
  ch->Deliver("one ");
  ch->Deliver("two ");
  ch->Deliver("three ");
  ExpectAccepted(*ch);
  auto f = got.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(f.get(), "one two three ");
  // The server's answer comes back, then its close closes the channel.
  ASSERT_TRUE(WaitUntil([&] { return ch->Closed(); }));
  EXPECT_EQ(Joined(*ch), "reply to one two three ");
  EXPECT_TRUE(WaitUntil([&] { return rec->Has(base::Level::Debug, "forward closed"); }));
}

TEST(Forward, QueuedMessagesReachTheServerBeforeTheEndOfItsInput) {
  std::promise<std::string> got;
  LoopbackServer sink(AF_INET, [&](int fd) { got.set_value(ReadAll(fd)); });
  ASSERT_TRUE(sink.ok());
  auto ch = std::make_shared<FakeChannel>("fwd-3");
  Config cfg;
  cfg.Enabled = true;
  Serve(ch, cfg, {});
  std::string want;
  ch->Deliver(OpenMsg(sink.port()));
  for (int i = 0; i < 200; ++i) {
    std::string m = "message " + std::to_string(i) + std::string(1000, '.') + "\n";
    want += m;
    ch->Deliver(m);
  }
  // Closed right after the acceptance: most of them are still queued. (A
  // channel closed before the acceptance never opens the forward.)
  ExpectAccepted(*ch);
  (void)ch->Close();
  auto f = got.get_future();
  ASSERT_EQ(f.wait_for(20s), std::future_status::ready) << "the server's input never ended";
  std::string in = f.get();
  EXPECT_EQ(in.size(), want.size());
  EXPECT_TRUE(in == want) << "bytes lost or out of order";
}

/// The most bytes the system lets a TCP socket hold for sending.
size_t SendBufferMax() {
  std::ifstream f("/proc/sys/net/ipv4/tcp_wmem");
  size_t min = 0, def = 0, max = 0;
  if (f >> min >> def >> max) return max;
  return 4u << 20;
}

TEST(Forward, AServerThatTakesNothingHoldsTheChannelBackThenLosesWhatWaits) {
  struct Case {
    const char* name;
    bool client_goes;  // the client closes the channel while its bytes wait
    std::chrono::milliseconds limit;
  } cases[] = {
      {"the client goes", true, 3s},
      {"the client stays", false, 300ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The server reads nothing; it only watches its connection for a reset.
    std::promise<bool> reset;
    LoopbackServer sink(AF_INET, [&](int fd) {
      pollfd p{fd, POLLRDHUP, 0};
      const int r = ::poll(&p, 1, 30000);
      reset.set_value(r > 0 && (p.revents & (POLLHUP | POLLERR)));
    }, 4096);
    ASSERT_TRUE(sink.ok());
    auto rec = std::make_shared<LogRecords>();
    auto ch = std::make_shared<FakeChannel>("fwd-stuck");
    Config cfg;
    cfg.Enabled = true;
    cfg.FlushLimit = c.limit;
    Serve(ch, cfg, base::Logger(rec));
    ch->Deliver(OpenMsg(sink.port()));
    ExpectAccepted(*ch);

    // 64 MiB offered in 1 MiB messages: the forward takes what its queue
    // and the sockets hold, then the channel's delivery waits.
    constexpr size_t kMiB = 1u << 20, kMessages = 64;
    const std::string mib(kMiB, 'x');
    std::atomic<size_t> delivered{0};
    std::thread client([&] {
      for (size_t i = 0; i < kMessages && !ch->Closed(); ++i) {
        ch->Deliver(mib);
        delivered++;
      }
    });
    if (c.client_goes) {
      EXPECT_FALSE(WaitUntil([&] { return delivered == kMessages; }, 1s)) << "64 MiB taken for a server that reads nothing";
      EXPECT_LE(delivered * kMiB, kQueueBytes + SendBufferMax() + 2 * kMiB);
      (void)ch->Close();
    } else {
      EXPECT_TRUE(WaitUntil([&] { return ch->Closed(); })) << "the forward kept a server that takes nothing";
    }
    client.join();

    // What waits is dropped, and the server's connection is reset rather
    // than left hanging.
    auto f = reset.get_future();
    ASSERT_EQ(f.wait_for(20s), std::future_status::ready) << "the server's connection was kept";
    EXPECT_TRUE(f.get()) << "the connection ended without a reset: the queue was not dropped";
    ASSERT_TRUE(WaitUntil([&] { return !rec->Attrs("forward dropped bytes the server did not take in time").empty(); }));
    const auto dropped = rec->Attrs("forward dropped bytes the server did not take in time").at(0);
    EXPECT_EQ(dropped.at("port"), std::to_string(sink.port()));
    EXPECT_GT(std::stoull(dropped.at("bytes")), 0u);
    EXPECT_LE(std::stoull(dropped.at("bytes")), 2 * kQueueBytes);
  }
}

TEST(Forward, ARefusalReleasesADeliveryWaitingForRoom) {
  // Far more than the queue holds arrives before the open is answered; the
  // forward is refused, and the delivery that waited for room returns.
  auto ch = std::make_shared<FakeChannel>("fwd-refused");
  Config cfg;  // forwarding off
  auto first = std::async(std::launch::async, [&] {
    Serve(ch, cfg, {});
    ch->Deliver(OpenMsg(1));
    for (int i = 0; i < 8; ++i) ch->Deliver(std::string(1u << 20, 'x'));
  });
  ASSERT_EQ(first.wait_for(20s), std::future_status::ready) << "a delivery still waits for room";
  EXPECT_TRUE(WaitUntil([&] { return ch->Closed(); }));
  auto r = Refused(*ch);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->reason, 3);
}

/// n bytes in which each 16 KiB differs from the ones beside it, so that a
/// piece of the stream that goes missing, twice or out of turn shows.
std::string Patterned(size_t n) {
  std::string data(n, '\0');
  for (size_t i = 0; i < n; ++i) data[i] = static_cast<char>('a' + (i * 7 + i / 16384) % 26);
  return data;
}

/// Waits for the server's whole input (what its handler hands to got) and
/// checks it is data.
void ExpectServerGot(std::promise<std::string>& got, const std::string& data) {
  auto f = got.get_future();
  ASSERT_EQ(f.wait_for(60s), std::future_status::ready) << "the server's input never ended";
  std::string in = f.get();
  EXPECT_EQ(in.size(), data.size());
  EXPECT_TRUE(in == data) << "bytes lost, changed or out of order";
}

/// A forward through real local-socket channels: the client's channel of
/// the local socket, the agent's local channel handed to Serve.
class LocalForward {
 public:
  /// Forwarding on, every port allowed.
  LocalForward() : LocalForward(ForwardingOn()) {}
  explicit LocalForward(Config cfg) {
    peer::LocalHandlers h;
    h.route = [cfg](peer::DataChannelPtr ch, std::shared_ptr<peer::ChannelOpener>, base::Logger log) {
      if (ch->Label().starts_with("fwd-")) return Serve(std::move(ch), cfg, log);
      (void)ch->Close();
    };
    peer::LocalOptions opts;
    // Held output beyond this ends the connection: the writer's back-pressure
    // keeps a forward within its bytes in flight (and one message more),
    // below this.
    opts.max_queued = kInFlightBytes + (256u << 10);
    opts.stuck_limit = 30s;
    server_ = std::thread([this, h, opts] {
      EXPECT_TRUE(peer::ServeLocal(stop_, dir_.path(), peer::Deps{}, base::Logger(), h, opts));
    });
  }
  ~LocalForward() {
    if (client_) client_->Close();
    stop_.Raise();
    server_.join();
  }
  localclient::Client* Dial() {
    EXPECT_TRUE(WaitUntil([&] {
      auto c = localclient::Dial(dir_.path(), "forward test");
      if (!c) return false;
      client_ = std::move(*c);
      return true;
    }));
    return client_.get();
  }
  /// The client Dial connected.
  localclient::Client* client() { return client_.get(); }
  /// Dials, opens a "fwd-" channel and asks for the port; nullptr (and a
  /// failure) when any step fails. The answer is left to the test.
  std::shared_ptr<localclient::Channel> Open(const std::string& label, uint16_t port) {
    auto* client = Dial();
    if (!client) return nullptr;
    auto ch = client->Open(label);
    if (!ch) {
      ADD_FAILURE() << ch.error().message();
      return nullptr;
    }
    EXPECT_TRUE((*ch)->Send(OpenMsg(port)));
    return *ch;
  }

 private:
  static Config ForwardingOn() {
    Config cfg;
    cfg.Enabled = true;
    return cfg;
  }

  testsupport::TempDir dir_;
  base::Stop stop_;
  std::thread server_;
  std::unique_ptr<localclient::Client> client_;
};

TEST(Forward, ALargeStreamBothWaysArrivesWhole) {
  // The server echoes everything it reads, so the bytes come back while
  // more go out.
  LoopbackServer echo(testsupport::EchoBack);
  ASSERT_TRUE(echo.ok());
  Config cfg;
  cfg.Enabled = true;
  cfg.AllowedPorts = {echo.port()};
  LocalForward local(cfg);
  auto ch = local.Open("fwd-big", echo.port());
  ASSERT_TRUE(ch);
  auto first = ch->Msgs.RecvFor(10s);
  ASSERT_TRUE(first);
  ASSERT_EQ(*first, "");

  std::string out;
  out.reserve(8u << 20);
  for (size_t i = 0; out.size() < (8u << 20); ++i) out += std::to_string(i) + ",";
  std::string back;
  std::thread reader([&] {
    while (back.size() < out.size()) {
      auto m = ch->Msgs.RecvFor(20s);
      if (!m) return;
      back += *m;
    }
  });
  ASSERT_TRUE(ch->Send(out));
  reader.join();
  EXPECT_EQ(back.size(), out.size());
  EXPECT_TRUE(back == out) << "the echo came back changed";
  EXPECT_FALSE(local.client()->closed()) << "the connection was ended for holding too much output";
}

TEST(Forward, HoldsBackAServerFasterThanTheClient) {
  // The server writes far more than every buffer on the way holds while the
  // client reads nothing, until the server finds its socket full. Only then
  // does the client read. Without the hold-back the forwarder would pile the
  // stream up in the agent's connection, which ends it just past the bytes a
  // forward may have in flight. Meanwhile the forward's tasks go by their
  // names.
  constexpr size_t kTotal = 32u << 20;
  const std::string data = Patterned(kTotal);
  std::promise<void> blocked;
  LoopbackServer fast(AF_INET, [&](int fd) {
    (void)::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    bool told = false;
    for (std::string_view rest = data; !rest.empty();) {
      ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n > 0) {
        rest.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno != EAGAIN && errno != EINTR) break;
      if (!told) blocked.set_value();
      told = true;
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, 30000) <= 0) break;
    }
    if (!told) blocked.set_value();
  });
  ASSERT_TRUE(fast.ok());
  LocalForward local;
  auto ch = local.Open("fwd-fast", fast.port());
  ASSERT_TRUE(ch);
  auto f = blocked.get_future();
  ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
  const auto named = ::testing::IsSupersetOf({"fwd.to-tcp", "fwd.from-tcp"});
  // Each task names itself once it runs.
  WaitUntil([&] { return ::testing::Matches(named)(ThreadNames()); });
  EXPECT_THAT(ThreadNames(), named);

  auto first = ch->Msgs.RecvFor(10s);
  ASSERT_TRUE(first);
  ASSERT_EQ(*first, "");
  std::string got;
  while (got.size() < kTotal) {
    auto m = ch->Msgs.RecvFor(20s);
    if (!m) break;
    got += *m;
  }
  EXPECT_FALSE(local.client()->closed()) << "the connection was ended for holding too much output";
  ASSERT_EQ(got.size(), kTotal);
  EXPECT_TRUE(got == data) << "the stream came back changed";
}

TEST(Forward, AStreamThatOutrunsTheServerArrivesInOrder) {
  // The server reads nothing until the forward has held the channel back
  // (its queue full, a message of the channel waits for the channel's
  // delivery task), then reads to the end. So the stream goes every way the
  // forward takes messages: kept as they come on the channel's reader, the
  // queue's buffers used again, and waited for room on the delivery task.
  // Each chunk differs from the ones beside it, so a buffer handed on while
  // its bytes still wait shows as a changed stream.
  constexpr size_t kTotal = 24u << 20;
  const std::string data = Patterned(kTotal);
  std::promise<std::string> got;
  LoopbackServer slow(AF_INET, [&](int fd) {
    auto held = [] {
      auto names = ThreadNames();
      return std::find(names.begin(), names.end(), "local.deliver") != names.end();
    };
    EXPECT_TRUE(WaitUntil(held, 30s)) << "the forward never held the channel back";
    got.set_value(ReadAll(fd));
  });
  ASSERT_TRUE(slow.ok());
  LocalForward local;
  auto ch = local.Open("fwd-slow", slow.port());
  ASSERT_TRUE(ch);
  auto first = ch->Msgs.RecvFor(10s);
  ASSERT_TRUE(first);
  ASSERT_EQ(*first, "");
  ASSERT_TRUE(ch->Send(data));
  ch->Close();
  ExpectServerGot(got, data);
}

/// The pipes this process has open.
size_t OpenPipes() {
  size_t n = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    auto target = std::filesystem::read_symlink(e.path(), ec);
    if (!ec && target.string().starts_with("pipe:")) ++n;
  }
  return n;
}

TEST(Forward, AnUploadTakenOffTheClientSocketArrivesWholeAndLeavesNothingOpen) {
  // A client's large messages go from its socket through the forward's
  // pipes to a server that reads as fast as they come, so the pipes take
  // turns; each 16 KiB differs from the ones beside it, so bytes of one
  // pipe written ahead of the other's show as a changed stream. The pipes
  // are made for the upload, and go with the forward.
  constexpr size_t kTotal = 32u << 20, kMiB = 1u << 20;
  const std::string data = Patterned(kTotal);
  std::promise<std::string> got;
  LoopbackServer sink(AF_INET, [&](int fd) {
    char hello[5];
    if (::recv(fd, hello, sizeof hello, MSG_WAITALL) != 5 || !WriteAll(fd, "ready")) return got.set_value("");
    got.set_value(ReadAll(fd));
  });
  ASSERT_TRUE(sink.ok());
  std::optional<LocalForward> local(std::in_place);
  auto ch = local->Open("fwd-up", sink.port());
  ASSERT_TRUE(ch);
  auto first = ch->Msgs.RecvFor(10s);
  ASSERT_TRUE(first);
  ASSERT_EQ(*first, "");
  // Small messages are read as usual; the answer shows both tasks run.
  ASSERT_TRUE(ch->Send("hello"));
  auto ready = ch->Msgs.RecvFor(10s);
  ASSERT_TRUE(ready);
  ASSERT_EQ(*ready, "ready");
  const size_t before = OpenPipes();

  for (size_t off = 0; off < kTotal; off += kMiB) {
    ASSERT_TRUE(ch->Send(std::string_view(data).substr(off, kMiB)));
  }
  // A pipe, once made, stays while the connection does, and the connection
  // stays until the client closes: the upload went through one when one is
  // open now (the forward may still be taking the messages off the socket).
  EXPECT_TRUE(WaitUntil([&] { return OpenPipes() > before; })) << "the upload never went through a pipe";
  ch->Close();
  ExpectServerGot(got, data);
  // The forward's tasks end on their own after the connection.
  local.reset();
  EXPECT_TRUE(WaitUntil([&] { return OpenPipes() <= before; })) << "a forward's pipe outlived it";
}

}  // namespace
}  // namespace quenlor::forward
