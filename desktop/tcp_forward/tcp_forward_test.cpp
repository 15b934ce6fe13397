#include "desktop/tcp_forward/tcp_forward.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "desktop/dispatch/dispatch.h"
#include "pkg/base/fd.h"
#include "testsupport/closed_port.h"

namespace quenlor::desktop::tcp_forward {
namespace {

using namespace std::chrono_literals;
constexpr auto kWait = 30s;

struct Ev {
  uint8_t op;
  uint32_t id;
  std::string data;
};

std::string Frame(uint8_t op, uint32_t id, const std::string& data = "") {
  std::string f{static_cast<char>(op), static_cast<char>(id >> 24), static_cast<char>(id >> 16),
                static_cast<char>(id >> 8), static_cast<char>(id)};
  return f + data;
}

dispatch::Body Raw(std::string bytes) { return dispatch::RawBytes{std::move(bytes)}; }

// What the page's channel has received, decoded.
class Page {
 public:
  EventFn Channel() {
    return [this](std::string m) {
      std::lock_guard lock(mu_);
      EXPECT_GE(m.size(), kHeaderBytes);
      uint32_t id = (uint32_t{uint8_t(m[1])} << 24) | (uint32_t{uint8_t(m[2])} << 16) |
                    (uint32_t{uint8_t(m[3])} << 8) | uint8_t(m[4]);
      events_.push_back({uint8_t(m[0]), id, m.substr(kHeaderBytes)});
      cv_.notify_all();
    };
  }
  // Waits until the events satisfy pred; returns a copy.
  template <typename P>
  std::vector<Ev> WaitFor(P pred) {
    std::unique_lock lock(mu_);
    EXPECT_TRUE(cv_.wait_for(lock, kWait, [&] { return pred(events_); })) << "events: " << events_.size();
    return events_;
  }
  std::vector<Ev> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  // The id of the n-th accepted connection (0-based), after waiting for it.
  uint32_t Accepted(size_t n) {
    auto evs = WaitFor([&](const std::vector<Ev>& e) { return AcceptedIds(e).size() > n; });
    return AcceptedIds(evs).at(n);
  }
  // Bytes of data events for id, and whether its closed event came.
  std::string DataOf(uint32_t id, bool* closed = nullptr) {
    std::lock_guard lock(mu_);
    std::string out;
    if (closed) *closed = false;
    for (const auto& e : events_) {
      if (e.id != id) continue;
      if (e.op == kOpData) out += e.data;
      if (e.op == kOpClosed && closed) *closed = true;
    }
    return out;
  }

 private:
  static std::vector<uint32_t> AcceptedIds(const std::vector<Ev>& e) {
    std::vector<uint32_t> ids;
    for (const auto& x : e) {
      if (x.op == kOpAccepted) ids.push_back(x.id);
    }
    return ids;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Ev> events_;
};

base::Fd Dial(uint16_t port) {
  base::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return base::Fd();
  return fd;
}

void WriteAll(int fd, const std::string& s) {
  for (size_t off = 0; off < s.size();) {
    ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    ASSERT_GT(n, 0);
    off += size_t(n);
  }
}

// Everything the peer reads until end of stream.
std::string ReadToEnd(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, size_t(n));
  }
  return out;
}

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = char((i * 131 + i / 7) & 0xff);
  return s;
}

uint16_t PortOf(const nlohmann::json& j) { return j.at("port").get<uint16_t>(); }

// Listens on a port the system picks and connects a peer; the id of its connection.
uint32_t ListenAndDial(Forwards& f, Page& page, base::Fd& peer) {
  auto l = f.Listen(0, page.Channel());
  EXPECT_TRUE(l);
  if (!l) return 0;
  peer = Dial(PortOf(*l));
  EXPECT_TRUE(peer.valid());
  return page.Accepted(0);
}

TEST(Forwards, IdsPortsAndListenErrors) {
  Page page;
  Forwards f;
  testsupport::HeldPort held;
  auto a = f.Listen(held.Port(), page.Channel());
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ((*a)["server"], 1u);
  EXPECT_EQ(PortOf(*a), held.Port());

  // The same port again, and a port this user may not bind: no id is taken.
  auto busy = f.Listen(held.Port(), page.Channel());
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().message(), "EADDRINUSE: port " + std::to_string(held.Port()) + " is in use");
  if (::geteuid() != 0) {
    auto low = f.Listen(1, page.Channel());
    ASSERT_FALSE(low);
    EXPECT_EQ(low.error().message(), "Couldn't listen on port 1: Permission denied");
  }

  base::Fd peer = Dial(held.Port());
  ASSERT_TRUE(peer.valid());
  EXPECT_EQ(page.Accepted(0), 2u);

  auto b = f.Listen(0, page.Channel());
  ASSERT_TRUE(b);
  EXPECT_EQ((*b)["server"], 3u);
  EXPECT_NE(PortOf(*b), 0);
  EXPECT_NE(PortOf(*b), held.Port());
}

TEST(Forwards, BytesBothWaysInOrder) {
  Page page;
  Forwards f;
  base::Fd peer;
  uint32_t id = ListenAndDial(f, page, peer);

  // 100,000 bytes at once arrive as data events of at most 65,536 bytes, in order.
  std::string up = Pattern(100000);
  WriteAll(peer.get(), up);
  page.WaitFor([&](const std::vector<Ev>& e) {
    size_t n = 0;
    for (const auto& x : e) n += x.op == kOpData ? x.data.size() : 0;
    return n >= up.size();
  });
  EXPECT_EQ(page.DataOf(id), up);
  auto evs = page.Events();
  ASSERT_FALSE(evs.empty());
  EXPECT_EQ(evs.front().op, kOpAccepted);
  EXPECT_TRUE(evs.front().data.empty());
  for (const auto& e : evs) {
    if (e.op == kOpData) {
      EXPECT_LE(e.data.size(), kReadBytes);
    }
  }

  // Page to peer: successive sends keep their order; an empty data frame
  // writes nothing; a close delivers everything queued, then end of stream,
  // and the page hears no closed event for it.
  std::string down = Pattern(300000).substr(1000);
  ASSERT_TRUE(f.Send(Raw(Frame(kOpData, id, down.substr(0, 200000)))));
  ASSERT_TRUE(f.Send(Raw(Frame(kOpData, id))));
  ASSERT_TRUE(f.Send(Raw(Frame(kOpData, id, down.substr(200000)))));
  ASSERT_TRUE(f.Send(Raw(Frame(kOpClosed, id))));
  EXPECT_EQ(ReadToEnd(peer.get()), down);
  bool closed = true;
  page.DataOf(id, &closed);
  EXPECT_FALSE(closed);
  auto again = f.Send(Raw(Frame(kOpData, id, "x")));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "no such connection");
}

TEST(Forwards, PeerCloseEndsTheConnection) {
  struct Case {
    const char* name;
    int how;  // shutdown direction of the peer, or -1 for a full close
  };
  for (const Case& c : {Case{"close", -1}, Case{"half close", SHUT_WR}}) {
    SCOPED_TRACE(c.name);
    Page page;
    Forwards f;
    base::Fd peer;
    uint32_t id = ListenAndDial(f, page, peer);
    std::string queued = Pattern(5000);
    if (c.how == SHUT_WR) {
      ASSERT_TRUE(f.Send(Raw(Frame(kOpData, id, queued))));
    }
    WriteAll(peer.get(), "last words");
    if (c.how < 0) {
      peer.Close();
    } else {
      ::shutdown(peer.get(), c.how);
    }
    auto evs = page.WaitFor([&](const std::vector<Ev>& e) { return !e.empty() && e.back().op == kOpClosed; });
    EXPECT_EQ(page.DataOf(id), "last words");
    EXPECT_EQ(evs.back().id, id);
    // A half-closing peer still reads what the page queued, then end of stream.
    if (c.how == SHUT_WR) {
      EXPECT_EQ(ReadToEnd(peer.get()), queued);
    }
    auto late = f.Send(Raw(Frame(kOpData, id, "late")));
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().message(), "no such connection");
    ASSERT_EQ(page.Events().size(), evs.size()) << "one closed event only";
  }
}

TEST(Forwards, SendRefusals) {
  Forwards f;
  struct Case {
    dispatch::Body body;
    std::string error;  // empty: resolves
  };
  const Case cases[] = {
      {nlohmann::json::object(), "tcp_send takes raw bytes"},
      {Raw(std::string("\x02\x00\x00\x00", 4)), "short frame"},
      {Raw(Frame(1, 7)), "unknown frame kind 1"},
      {Raw(Frame(200, 7, "zz")), "unknown frame kind 200"},
      {Raw(Frame(kOpData, 7, "zz")), "no such connection"},
      {Raw(Frame(kOpClosed, 7)), ""},
  };
  for (const auto& c : cases) {
    auto st = f.Send(c.body);
    if (c.error.empty()) {
      EXPECT_TRUE(st);
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.error);
    }
  }
  f.Unlisten(99);  // unknown: nothing happens
}

TEST(Forwards, UnlistenClosesItsOwnConnectionsOnly) {
  Page pa, pb;
  Forwards f;
  auto a = f.Listen(0, pa.Channel());
  auto b = f.Listen(0, pb.Channel());
  ASSERT_TRUE(a && b);
  base::Fd a1 = Dial(PortOf(*a)), a2 = Dial(PortOf(*a)), b1 = Dial(PortOf(*b));
  uint32_t ida1 = pa.Accepted(0), ida2 = pa.Accepted(1), idb1 = pb.Accepted(0);
  ASSERT_TRUE(f.Send(Raw(Frame(kOpData, ida1, "bye"))));

  f.Unlisten((*a)["server"].get<uint32_t>());
  EXPECT_EQ(ReadToEnd(a1.get()), "bye");
  EXPECT_EQ(ReadToEnd(a2.get()), "");
  for (uint32_t id : {ida1, ida2}) {
    auto st = f.Send(Raw(Frame(kOpData, id, "x")));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "no such connection");
  }
  // The port is free: nothing answers there, and it can be listened on again.
  EXPECT_FALSE(Dial(PortOf(*a)).valid());
  EXPECT_TRUE(f.Listen(PortOf(*a), pa.Channel()));

  // The other listener's connection lives on, both ways.
  ASSERT_TRUE(f.Send(Raw(Frame(kOpData, idb1, "still here"))));
  ASSERT_TRUE(f.Send(Raw(Frame(kOpClosed, idb1))));
  EXPECT_EQ(ReadToEnd(b1.get()), "still here");
  for (const auto& e : pa.Events()) {
    EXPECT_NE(e.op, kOpClosed) << "no closed events after unlisten";
  }
}

TEST(Forwards, GoneChannelClosesTheNewConnectionAndStopsAccepting) {
  Forwards f;
  std::atomic<int> calls = 0;
  auto l = f.Listen(0, [&](std::string) {
    ++calls;
    throw std::runtime_error("the page went away");
  });
  ASSERT_TRUE(l);
  base::Fd peer = Dial(PortOf(*l));
  ASSERT_TRUE(peer.valid());
  EXPECT_EQ(ReadToEnd(peer.get()), "");
  // The listener has stopped: a later connection is refused or never
  // answered. One that was taken would reach the channel and be closed.
  base::Fd late = Dial(PortOf(*l));
  if (late.valid()) {
    timeval limit{.tv_sec = 2, .tv_usec = 0};
    ASSERT_EQ(::setsockopt(late.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit), 0);
    // Unanswered (the read's time runs out) or reset with the listener's
    // socket; an end of stream would be a connection taken and closed.
    char c;
    const ssize_t n = ::recv(late.get(), &c, 1, 0);
    EXPECT_LT(n, 0) << "the late connection was taken";
  }
  EXPECT_EQ(calls.load(), 1);
}

// A page that does not take events holds the peer back through TCP: the
// peer's writes stop being accepted long before they add up to much.
TEST(Forwards, SlowPageBlocksThePeer) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  size_t data_events = 0;
  std::string got;
  auto channel = [&](std::string m) {
    std::unique_lock lock(mu);
    if (m[0] != char(kOpData)) return;
    ++data_events;
    got += m.substr(kHeaderBytes);
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  };
  Forwards f;
  auto l = f.Listen(0, channel);
  ASSERT_TRUE(l);
  base::Fd peer = Dial(PortOf(*l));
  ASSERT_TRUE(peer.valid());
  ::fcntl(peer.get(), F_SETFL, O_NONBLOCK);
  constexpr size_t kLimit = 256u << 20;
  std::string block = Pattern(1 << 20);
  std::string sent;
  while (sent.size() < kLimit) {
    ssize_t n = ::send(peer.get(), block.data(), block.size(), MSG_NOSIGNAL);
    if (n > 0) {
      sent.append(block, 0, size_t(n));
      continue;
    }
    ASSERT_EQ(errno, EAGAIN);
    pollfd p{peer.get(), POLLOUT, 0};
    if (::poll(&p, 1, 2000) == 0) break;  // the socket stays full: the peer is held back
  }
  {
    std::lock_guard lock(mu);
    EXPECT_LE(data_events, 1u);
  }
  EXPECT_LT(sent.size(), size_t{64} << 20);
  {
    std::lock_guard lock(mu);
    release = true;
    cv.notify_all();
  }
  peer.Close();
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, kWait, [&] { return got.size() >= sent.size(); }));
  EXPECT_TRUE(got == sent) << "bytes differ";
}

// A peer that does not read fills the page's write queue: the send past the
// bound is refused, the connection ends and the page hears it closed.
TEST(Forwards, FullWriteQueueEndsTheConnection) {
  Forwards f(Forwards::Options{.max_queued_bytes = 1 << 20});
  Page page;
  base::Fd peer;
  uint32_t id = ListenAndDial(f, page, peer);
  std::string chunk = Frame(kOpData, id, Pattern(256 << 10));
  base::Status st;
  size_t sends = 0;
  for (; sends < 4096 && st; ++sends) st = f.Send(Raw(chunk));
  ASSERT_FALSE(st) << "the queue grew past 1 GiB";
  EXPECT_EQ(st.error().message(), "connection closed");
  page.WaitFor([&](const std::vector<Ev>& e) { return !e.empty() && e.back().op == kOpClosed && e.back().id == id; });
  auto after = f.Send(Raw(chunk));
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message(), "no such connection");
  // The peer sees the end of the connection.
  char buf[65536];
  for (;;) {
    ssize_t n = ::recv(peer.get(), buf, sizeof buf, 0);
    if (n <= 0) break;
  }
}

// The dispatcher reads the port as a 16-bit number before the body runs.
TEST(Forwards, DispatcherRefusesPortsOutOfRange) {
  Page page;
  Forwards f;
  auto open = [&](const std::string&, const nlohmann::json&) -> base::Result<dispatch::Channel> {
    return dispatch::Channel(page.Channel());
  };
  dispatch::Dispatcher d({.post = [](std::function<void()> fn) { fn(); }, .restart_app = nullptr, .open_channel = open});
  d.Manage(f);
  d.Async("tcp_listen", [](Forwards& fw, uint16_t port, dispatch::Channel ev) { return fw.Listen(port, ev); },
          dispatch::State<Forwards>{"state"}, dispatch::Arg<uint16_t>{"port"}, dispatch::ChannelArg{"onEvent"});
  d.Async("tcp_send", [](Forwards& fw, dispatch::Body body) { return fw.Send(body); },
          dispatch::State<Forwards>{"state"}, dispatch::RawBody{});
  auto call = [&](std::string name, dispatch::Body body) {
    base::Result<dispatch::Json> out = base::Fail("unanswered");
    dispatch::CommandRequest req;
    req.name = std::move(name);
    req.body = std::move(body);
    req.window = "main";
    req.responder = dispatch::CommandResponder([&](base::Result<dispatch::Json> a) { out = std::move(a); });
    EXPECT_TRUE(d.Invoke(std::move(req)));
    return out;
  };
  for (int port : {70000, -1}) {
    auto r = call("tcp_listen", nlohmann::json{{"port", port}, {"onEvent", {{"__channel", 1}}}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message().rfind("invalid args `port` for command `tcp_listen`", 0), 0u) << r.error().message();
  }
  // No listener was opened: the first good one gets the first id.
  auto ok = call("tcp_listen", nlohmann::json{{"port", 0}, {"onEvent", {{"__channel", 1}}}});
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ((*ok)["server"], 1u);
  auto raw = call("tcp_send", nlohmann::json::object());
  ASSERT_FALSE(raw);
  EXPECT_EQ(raw.error().message(), "tcp_send takes raw bytes");
}

}  // namespace
}  // namespace quenlor::desktop::tcp_forward
