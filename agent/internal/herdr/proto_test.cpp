#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "agent/internal/herdr/fixture_test.h"
#include "pkg/base/unix_socket.h"

namespace quenlor::herdr {
namespace {

using namespace std::chrono_literals;

/// A socket server of raw lines: every connection's first line is kept and
/// handed to the handler, which writes what it likes; the connection is
/// closed when the handler returns. Connections are served one at a time.
class RawServer {
 public:
  using Handler = std::function<void(int fd, const std::string& request, const base::Stop& stop)>;

  RawServer(const std::string& path, Handler handler) : handler_(std::move(handler)) {
    auto l = base::OwnerSocket::Listen(path, {});
    EXPECT_TRUE(l.has_value()) << (l ? "" : l.error().message());
    if (!l) return;
    listener_.emplace(std::move(*l));
    thread_ = std::thread([this] { serve(); });
  }
  ~RawServer() {
    stop_.Raise();
    if (thread_.joinable()) thread_.join();
  }
  std::vector<std::string> requests() const {
    std::lock_guard l(mu_);
    return requests_;
  }
  static void write(int fd, std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      data.remove_prefix(static_cast<size_t>(n));
    }
  }

 private:
  void serve() {
    base::Waiter w(stop_);
    while (w.Wait(listener_->fd(), POLLIN) == base::Wake::kReady) {
      base::Fd c(::accept4(listener_->fd(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!c.valid()) continue;
      std::string line;
      char ch;
      while (::read(c.get(), &ch, 1) == 1 && ch != '\n') line.push_back(ch);
      {
        std::lock_guard l(mu_);
        requests_.push_back(line);
      }
      handler_(c.get(), line, stop_);
    }
  }

  Handler handler_;
  base::Stop stop_;
  std::optional<base::OwnerSocket> listener_;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<std::string> requests_;
};

/// A handler that answers with fixed lines.
RawServer::Handler lines(std::vector<std::string> out) {
  return [out](int fd, const std::string&, const base::Stop&) {
    for (const auto& l : out) RawServer::write(fd, l + "\n");
  };
}

/// A handler that says nothing until the client hangs up or the server goes.
void silent(int fd, const std::string&, const base::Stop& stop) {
  base::Waiter w(stop);
  char ch;
  while (w.Wait(fd, POLLIN) == base::Wake::kReady && ::read(fd, &ch, 1) > 0) {
  }
}

/// A server whose every answer is one endless line: each connection on a
/// thread of its own writes until the caller hangs up (or far past every
/// limit), and the bytes it got to write are counted.
class EndlessLines {
 public:
  explicit EndlessLines(const std::string& path) {
    auto l = base::OwnerSocket::Listen(path, {});
    EXPECT_TRUE(l.has_value()) << (l ? "" : l.error().message());
    if (!l) return;
    listener_.emplace(std::move(*l));
    acceptor_ = std::thread([this] { accept(); });
  }
  ~EndlessLines() {
    stop_.Raise();
    if (acceptor_.joinable()) acceptor_.join();
    for (auto& t : conns_) t.join();
  }
  /// Bytes written on each connection that has ended.
  std::vector<size_t> Written() const {
    std::lock_guard l(mu_);
    return written_;
  }

 private:
  static constexpr size_t kCeiling = 64u << 20;

  void accept() {
    base::Waiter w(stop_);
    while (w.Wait(listener_->fd(), POLLIN) == base::Wake::kReady) {
      int fd = ::accept4(listener_->fd(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd >= 0) conns_.emplace_back([this, fd] { flood(base::Fd(fd)); });
    }
  }
  void flood(base::Fd fd) {
    base::Waiter w(stop_);
    const std::string head = R"({"id":"rq","result":")", chunk(64u << 10, 'x');
    std::string_view next = head;
    size_t sent = 0;
    while (sent < kCeiling) {
      ssize_t n = ::send(fd.get(), next.data(), next.size(), MSG_NOSIGNAL);
      if (n > 0) {
        sent += static_cast<size_t>(n);
        next = chunk;
      } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        if (w.Wait(fd.get(), POLLOUT) != base::Wake::kReady) break;
      } else {
        break;
      }
    }
    std::lock_guard l(mu_);
    written_.push_back(sent);
  }

  base::Stop stop_;
  std::optional<base::OwnerSocket> listener_;
  std::thread acceptor_;
  std::vector<std::thread> conns_;  // the acceptor's own
  mutable std::mutex mu_;
  std::vector<size_t> written_;
};

class ProtoTest : public ::testing::Test {
 protected:
  HerdrEnv env_{false};
  std::string sock_ = env_.socket();
};

// ---------------------------------------------------------------------------
// One call

TEST_F(ProtoTest, CallSkipsEverythingButItsOwnAnswer) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    bool want_result;
    std::string result;  // expected raw result, or the expected error when err
    bool err;
  };
  const std::vector<Case> cases = {
      {"events, stray ids and noise before the answer",
       {R"({"event":"pane.updated","pane_id":"p1"})", R"({"id":"sub","result":{"x":1}})", R"({"id":7,"result":1})",
        R"({"result":2})", "not json", "[1,2]", R"({"id":"rq","result":{"a":1}})"},
       true,
       R"({"a":1})",
       false},
      {"no answer of ours, then the end",
       {R"({"id":"sub","result":{}})", R"({"id":1,"result":{}})"},
       true,
       "herdr: no answer",
       true},
      {"the error wins over a result",
       {R"({"id":"rq","error":{"code":"agent_blocked","message":"busy"},"result":{"a":1}})"},
       true,
       "herdr: agent_blocked: busy",
       true},
      {"no result member, result not read", {R"({"id":"rq"})"}, false, "", false},
      {"no result member, result wanted", {R"({"id":"rq"})"}, true, "herdr: the answer has no result", true},
      {"a null result is a result", {R"({"id":"rq","result":null})"}, true, "null", false},
      {"a null error is no error", {R"({"id":"rq","error":null,"result":3})"}, true, "3", false},
      {"an error of another shape is no answer",
       {R"({"id":"rq","error":"bad"})", R"({"id":"rq","result":"ok"})"},
       true,
       R"("ok")",
       false},
      {"nothing at all", {}, false, "herdr: no answer", true},
      {"a byte that is not UTF-8 (a folder's name) is read as U+FFFD",
       {std::string(R"({"id":"rq","result":{"cwd":"/caf)") + "\xe9" + R"("}})"},
       true,
       std::string(R"({"cwd":"/caf)") + "\xef\xbf\xbd" + R"("})",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer srv(sock_, lines(c.lines));
    auto r = callDeadline(base::Stop(), sock_, "pane.read", json{{"pane_id", "p1"}}, 2s, c.want_result);
    if (c.err) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), c.result);
    } else {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(*r, c.result);
    }
  }
}

TEST_F(ProtoTest, RequestLineAndAPIError) {
  RawServer srv(sock_, lines({R"({"id":"rq","error":{"code":"not_found","message":"no pane w1:t1:p9"}})"}));
  auto r = callDeadline(base::Stop(), sock_, "pane.send_text", json{{"text", "hi"}, {"pane_id", "p1"}}, 2s, false);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "herdr: not_found: no pane w1:t1:p9");
  base::Error wrapped = r.error().Wrap("send text");
  EXPECT_TRUE(IsAPIError(wrapped));
  EXPECT_EQ(APIErrorCode(wrapped), "not_found");
  EXPECT_FALSE(transient(wrapped));
  EXPECT_FALSE(IsAPIError(base::Error("herdr: no answer")));
  EXPECT_EQ(APIErrorCode(base::Error("x")), "");

  // Members in the order id, method, params; no params is {}.
  EXPECT_FALSE(callDeadline(base::Stop(), sock_, "server.stop", json(), 2s, false).has_value());
  // Text that is no UTF-8 (a phone's bytes) is sent, not thrown over.
  EXPECT_FALSE(callDeadline(base::Stop(), sock_, "pane.send_text", json{{"text", "bad\xff"}}, 2s, false).has_value());
  auto reqs = srv.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[2],
            std::string(R"({"id":"rq","method":"pane.send_text","params":{"text":"bad)") + "\xef\xbf\xbd" + R"("}})");
  EXPECT_EQ(reqs[0], R"({"id":"rq","method":"pane.send_text","params":{"pane_id":"p1","text":"hi"}})");
  EXPECT_EQ(reqs[1], R"({"id":"rq","method":"server.stop","params":{}})");
}

TEST_F(ProtoTest, DeadlineStopAndLongLines) {
  {
    RawServer srv(sock_, silent);
    auto t0 = std::chrono::steady_clock::now();
    auto r = callDeadline(base::Stop(), sock_, "session.snapshot", json(), 200ms, true);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(transient(r.error())) << r.error().message();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);

    // The caller's stop ends a waiting call at once, and that is no passing failure.
    base::Stop stop;
    std::thread raiser([&] {
      WaitUntil([&] { return srv.requests().size() == 2; });
      stop.Raise();
    });
    r = callDeadline(stop, sock_, "session.snapshot", json(), 20s, true);
    raiser.join();
    ASSERT_FALSE(r.has_value());
    EXPECT_FALSE(transient(r.error())) << r.error().message();

    // callWait bounds the whole call by its deadline and says so as a timeout.
    r = callWait(base::Stop(), sock_, "session.snapshot", json(), 200ms, true);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(transient(r.error())) << r.error().message();
  }
  {
    RawServer srv(sock_, [](int fd, const std::string&, const base::Stop&) {
      RawServer::write(fd, R"({"id":"rq","result":")" + std::string(kMaxAnswerLine, 'x') + "\"}\n");
    });
    auto r = callDeadline(base::Stop(), sock_, "pane.read", json(), 5s, true);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "herdr: line too long");
  }
  {
    // A line just inside the limit is read whole.
    std::string text(kMaxAnswerLine - 64, 'y');
    RawServer srv(sock_, lines({R"({"id":"rq","result":")" + text + "\"}"}));
    auto r = callDeadline(base::Stop(), sock_, "pane.read", json(), 5s, true);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(*r, "\"" + text + "\"");
  }
}

TEST_F(ProtoTest, ManyCallsAnsweredWithEndlessLinesEachBufferLittle) {
  // Thirty-two screen reads at once, each answered with a line that never
  // ends: every call gives up once its line passes the limit of an
  // ordinary answer, long before a session listing's limit.
  constexpr size_t kCalls = 32;
  {
    EndlessLines srv(sock_);
    Agent a;
    a.Socket = sock_;
    a.PaneID = "w1:t1:p1";
    std::vector<std::string> outcome(kCalls);
    std::vector<std::thread> calls;
    for (size_t i = 0; i < kCalls; ++i) {
      calls.emplace_back([&, i] {
        auto r = ReadScreen(base::Stop(), false, a);
        outcome[i] = r ? "read" : r.error().message();
      });
    }
    for (auto& t : calls) t.join();
    for (const auto& o : outcome) EXPECT_EQ(o, "herdr: line too long");
    ASSERT_TRUE(WaitUntil([&] { return srv.Written().size() == kCalls; }, 10s));
    // What a caller did not take stays in the socket's buffers, a few
    // hundred KiB at most.
    size_t total = 0;
    for (size_t w : srv.Written()) {
      EXPECT_LT(w, kMaxAnswerLine + (2u << 20));
      total += w;
    }
    EXPECT_LT(total, kCalls * (3u << 20));
  }
  {
    // A session's snapshot larger than any ordinary answer is still read.
    std::string label(3u << 20, 'z');
    RawServer srv(sock_, lines({R"({"id":"rq","result":{"snapshot":{"panes":[{"pane_id":"p1","label":")" + label +
                                R"("}]}}})"}));
    auto snap = snapshot(base::Stop(), sock_);
    ASSERT_TRUE(snap.has_value()) << snap.error().message();
    ASSERT_EQ(snap->panes.size(), 1u);
    EXPECT_EQ(snap->panes[0].label.size(), label.size());
  }
}

TEST_F(ProtoTest, TheStreamEndingInsideALineIsAPassingFailure) {
  RawServer srv(sock_, [](int fd, const std::string&, const base::Stop&) { RawServer::write(fd, R"({"id":"rq")"); });
  auto r = callDeadline(base::Stop(), sock_, "pane.read", json(), 2s, true);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "unexpected EOF");
  EXPECT_TRUE(transient(r.error().Wrap("refresh")));
}

// ---------------------------------------------------------------------------
// The connection

TEST_F(ProtoTest, LinesAndBytesShareOneReader) {
  // A line and binary bytes in one write: the bytes after the line are kept.
  RawServer srv(sock_, [](int fd, const std::string&, const base::Stop&) {
    RawServer::write(fd, std::string("hello\r\n\x00\x01\n\x02rest", 12));
  });
  auto c = dial(base::Stop(), sock_);
  ASSERT_TRUE(c.has_value()) << c.error().message();
  (*c)->SetDeadline(std::chrono::steady_clock::now() + 5s);
  ASSERT_TRUE(send(**c, "rq", "x", json()).has_value());
  auto l = (*c)->ReadLine(kMaxAnswerLine);
  ASSERT_TRUE(l.has_value());
  EXPECT_EQ(*l, "hello");
  auto b = (*c)->ReadFull(4);
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(*b, std::string("\x00\x01\n\x02", 4));
  auto more = (*c)->ReadFull(10);
  ASSERT_FALSE(more.has_value());
  EXPECT_EQ(more.error().message(), "unexpected EOF");
  EXPECT_TRUE((*c)->ReadLine(100).error().Is(kEOFKind));
}

TEST_F(ProtoTest, LineLimitCountsTheLineFeed) {
  struct Case {
    const char* name;
    std::string sent;
    std::vector<std::string> want;  // the lines, then the error of the read after them
  };
  const std::vector<Case> cases = {
      {"one byte under the limit with its feed", "1234567\n", {"1234567", "EOF"}},
      {"at the limit", "12345678\nnext\n", {"herdr: line too long", "herdr: line too long"}},
      {"a carriage return counts", "123456\r\n1234567\r\n", {"123456", "herdr: line too long"}},
      {"a half line at the limit", "12345678", {"herdr: line too long"}},
      {"a half line under it", "1234567", {"unexpected EOF"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer srv(sock_, [&c](int fd, const std::string&, const base::Stop&) { RawServer::write(fd, c.sent); });
    auto conn = dial(base::Stop(), sock_);
    ASSERT_TRUE(conn.has_value()) << conn.error().message();
    (*conn)->SetDeadline(std::chrono::steady_clock::now() + 5s);
    ASSERT_TRUE(send(**conn, "rq", "x", json()).has_value());
    std::vector<std::string> got;
    for (size_t i = 0; i < c.want.size(); ++i) {
      auto l = (*conn)->ReadLine(8);
      got.push_back(l ? *l : l.error().message());
      if (!l && l.error().Is(kEOFKind)) {
        EXPECT_EQ(l.error().Is(kCleanEOFKind), l.error().message() == "EOF");
      }
    }
    EXPECT_EQ(got, c.want);
  }
}

TEST_F(ProtoTest, NoAnswerIsAKind) {
  RawServer srv(sock_, lines({R"({"id":"other","result":{}})"}));
  auto r = callDeadline(base::Stop(), sock_, "pane.read", json(), 2s, true);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "herdr: no answer");
  EXPECT_TRUE(r.error().Is(kNoAnswerKind));
  EXPECT_FALSE(transient(r.error()));
}

TEST_F(ProtoTest, DialAndEndpoints) {
  // Nothing there.
  EXPECT_FALSE(isEndpoint(sock_));
  auto c = dial(base::Stop(), sock_);
  ASSERT_FALSE(c.has_value());
  EXPECT_TRUE(c.error().Is(kNotRunningKind)) << c.error().message();
  EXPECT_FALSE(transient(c.error()));

  // A live server.
  {
    RawServer srv(sock_, lines({}));
    EXPECT_TRUE(isEndpoint(sock_));
  }

  // A stale socket: the file is there, nobody listens.
  {
    base::Fd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    auto addr = base::UnixSocketAddress(sock_);
    ASSERT_TRUE(addr.has_value());
    ASSERT_EQ(::bind(s.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr), 0);
  }
  ASSERT_TRUE(base::ExistsNoFollow(sock_));
  EXPECT_FALSE(isEndpoint(sock_));
  c = dial(base::Stop(), sock_);
  ASSERT_FALSE(c.has_value());
  EXPECT_TRUE(c.error().Is(kNotRunningKind)) << c.error().message();
  ::unlink(sock_.c_str());

  // A regular file is no endpoint.
  std::ofstream(sock_) << "x";
  EXPECT_FALSE(isEndpoint(sock_));
  ::unlink(sock_.c_str());
}

// ---------------------------------------------------------------------------
// Retry

TEST_F(ProtoTest, RetryOnlyPassingFailuresOfALiveSession) {
  RawServer srv(sock_, lines({}));
  const auto eof = base::Error("EOF").WithKind(std::string(kEOFKind)).Wrap("read");
  struct Case {
    const char* name;
    std::vector<base::Status> outcomes;
    bool gone;
    int calls;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"success at once", {base::Ok()}, false, 1, true},
      {"a passing failure, then success", {base::Fail(eof), base::Ok()}, false, 2, true},
      {"herdr's refusal is final", {base::Fail(APIError("not_found", "x")), base::Ok()}, false, 1, false},
      {"a session that went is not tried again", {base::Fail(eof), base::Ok()}, true, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int calls = 0;
    std::string path = c.gone ? env_.socket("gone") : sock_;
    auto t0 = std::chrono::steady_clock::now();
    auto st = retryRefresh(base::Stop(), path, [&]() -> base::Status { return c.outcomes[calls++]; });
    EXPECT_EQ(calls, c.calls);
    EXPECT_EQ(st.has_value(), c.ok);
    if (c.calls == 2) {
      EXPECT_GE(std::chrono::steady_clock::now() - t0, 500ms);
    }
  }

  // Three attempts at most: the third one's error.
  {
    int calls = 0;
    auto st = retryRefresh(base::Stop(), sock_, [&]() -> base::Status {
      ++calls;
      return base::Fail(base::Error("EOF").WithKind(std::string(kEOFKind)).Wrap("attempt " + std::to_string(calls)));
    });
    EXPECT_EQ(calls, 3);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), "attempt 3: EOF");
  }

  // A stop raised from elsewhere while the retry waits ends the wait.
  base::Stop stop;
  std::atomic<int> calls = 0;
  std::thread raiser([&] {
    WaitUntil([&] { return calls.load() > 0; });
    stop.Raise();
  });
  auto t0 = std::chrono::steady_clock::now();
  auto st = retryRefresh(stop, sock_, [&]() -> base::Status {
    ++calls;
    return base::Fail(eof);
  });
  auto took = std::chrono::steady_clock::now() - t0;
  raiser.join();
  EXPECT_EQ(calls.load(), 1);
  EXPECT_FALSE(st.has_value());
  EXPECT_LT(took, 250ms);
}

TEST(TransientTest, Kinds) {
  struct Case {
    base::Error err;
    bool passing;
  };
  const std::vector<Case> cases = {
      {base::Error("EOF").WithKind(std::string(kEOFKind)), true},
      {base::Error("i/o timeout").WithKind(std::string(kTimeoutKind)).Wrap("snapshot"), true},
      {base::Error("broken pipe").WithKind(std::string(kResetKind)).Wrap("a").Wrap("b"), true},
      {APIError("agent_not_ready", "later"), false},
      {base::Error("dial x: connection refused").WithKind(std::string(kNotRunningKind)), false},
      {base::Error("anything"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(transient(c.err), c.passing) << c.err.message();
}

// ---------------------------------------------------------------------------
// Places and programs

TEST(PlacesTest, ConfigDir) {
  testsupport::TempDir t;
  std::filesystem::create_directories(t.Join("cfg"));
  std::filesystem::create_directories(t.Join("xdg/herdr"));
  struct Case {
    const char* herdr;  // nullptr: unset
    const char* xdg;
    const char* home;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"cfg", "xdg", "home", t.Join("cfg")},
      {"missing", "xdg", "home", t.Join("xdg/herdr")},
      {"missing", "nowhere", "home", t.Join("nowhere/herdr")},  // the last candidate, existing or not
      {"", "xdg", "home", t.Join("xdg/herdr")},
      {"missing", nullptr, "home", t.Join("home/.config/herdr")},
      {"missing", "", "home", t.Join("home/.config/herdr")},
      {nullptr, nullptr, nullptr, ""},
      {"missing", nullptr, nullptr, t.Join("missing")},
  };
  for (const auto& c : cases) {
    auto val = [&](const char* v) -> std::optional<std::string> {
      if (!v) return std::nullopt;
      return *v ? t.Join(v) : std::string();
    };
    auto h = val(c.herdr), x = val(c.xdg), o = val(c.home);
    testsupport::ScopedEnv e1("HERDR_CONFIG_DIR", h ? h->c_str() : nullptr);
    testsupport::ScopedEnv e2("XDG_CONFIG_HOME", x ? x->c_str() : nullptr);
    testsupport::ScopedEnv e3("HOME", o ? o->c_str() : nullptr);
    EXPECT_EQ(ConfigDir(), c.want) << (c.herdr ? c.herdr : "-") << " " << (c.xdg ? c.xdg : "-");
  }
  EXPECT_EQ(socketPath("/c", ""), "/c/herdr.sock");
  EXPECT_EQ(socketPath("/c", "work"), "/c/sessions/work/herdr.sock");
}

TEST(PlacesTest, Binary) {
  testsupport::TempDir t;
  {
    testsupport::ScopedEnv path("PATH", t.path());
    auto b = Binary();
    ASSERT_FALSE(b.has_value());
    EXPECT_EQ(b.error().message(), "herdr isn't installed on this computer");
  }
  // The search path first; a folder named herdr is no program.
  std::filesystem::create_directories(t.Join("a/herdr"));
  std::string prog = t.Write("b/herdr", "#!/bin/sh\n");
  std::filesystem::permissions(prog, std::filesystem::perms::owner_all);
  testsupport::ScopedEnv path("PATH", t.Join("a") + ":" + t.Join("b"));
  EXPECT_EQ(Binary().value_or(""), prog);

  // Then the user's own folders.
  testsupport::ScopedEnv none("PATH", t.Join("a"));
  testsupport::ScopedEnv home("HOME", t.path());
  std::string cargo = t.Write(".cargo/bin/herdr", "");
  EXPECT_EQ(Binary().value_or(""), cargo);
  std::string local = t.Write(".local/bin/herdr", "");
  EXPECT_EQ(Binary().value_or(""), local);
}

// ---------------------------------------------------------------------------
// Subscriptions and snapshots

TEST(SubscriptionsTest, EventsThenSortedPanes) {
  json s = subscriptions({"w1:t1:p3", "w1:t1:p1"});
  const auto& list = s["subscriptions"];
  ASSERT_EQ(list.size(), 22u);
  EXPECT_EQ(list[0], json({{"type", "workspace.created"}}));
  EXPECT_EQ(list[19], json({{"type", "layout.updated"}}));
  EXPECT_EQ(list[20], json({{"type", "pane.agent_status_changed"}, {"pane_id", "w1:t1:p1"}}));
  EXPECT_EQ(list[21], json({{"type", "pane.agent_status_changed"}, {"pane_id", "w1:t1:p3"}}));
  EXPECT_EQ(listEvents().size(), 20u);
}

TEST(SnapshotTest, Parse) {
  json snap = json::parse(R"({
    "focused_pane_id": "w1:t1:p2",
    "workspaces": [{"workspace_id": "w1", "label": "api", "number": 4}],
    "tabs": [{"tab_id": "w1:t1", "workspace_id": "w1", "label": "main"}],
    "panes": [{"pane_id": "w1:t1:p2", "tab_id": "w1:t1", "workspace_id": "w1", "terminal_id": "term2",
               "agent": "claude", "agent_status": "working", "cwd": "/src", "foreground_cwd": "/src/a",
               "label": "", "terminal_title": "\u001b[1mt", "terminal_title_stripped": "t", "focused": true,
               "extra": [1]}],
    "layouts": [{"area": {"x": 0, "y": 1, "width": 80, "height": 24}, "focused_pane_id": "w1:t1:p2",
                 "zoomed": true, "panes": [{"pane_id": "w1:t1:p2", "rect": {"x": 40, "y": 1, "width": 40,
                 "height": 24}}]}],
    "agents": [{"pane_id": "w1:t1:p2", "name": "claude-2", "kind": "claude"}]
  })");
  auto d = parseSnapshot(snap);
  ASSERT_TRUE(d.has_value()) << d.error().message();
  EXPECT_EQ(d->focused, "w1:t1:p2");
  ASSERT_EQ(d->workspaces.size(), 1u);
  EXPECT_EQ(d->workspaces[0].label, "api");
  ASSERT_EQ(d->panes.size(), 1u);
  const auto& p = d->panes[0];
  EXPECT_EQ(p.terminal, "term2");
  EXPECT_EQ(p.agent, "claude");
  EXPECT_EQ(p.status, "working");
  EXPECT_EQ(p.foreground_cwd, "/src/a");
  EXPECT_EQ(p.title_stripped, "t");
  EXPECT_TRUE(p.focused);
  ASSERT_EQ(d->layouts.size(), 1u);
  EXPECT_EQ(d->layouts[0].y, 1);
  EXPECT_EQ(d->layouts[0].w, 80);
  EXPECT_TRUE(d->layouts[0].zoomed);
  ASSERT_EQ(d->layouts[0].panes.size(), 1u);
  EXPECT_EQ(d->layouts[0].panes[0].x, 40);
  EXPECT_EQ(d->names.at("w1:t1:p2"), "claude-2");

  auto edges = parseSnapshot(json::parse(R"({"layouts": [{"area": {"x": 2147483647, "y": -2147483648}}]})"));
  ASSERT_TRUE(edges.has_value());
  EXPECT_EQ(edges->layouts.at(0).x, 2147483647);
  EXPECT_EQ(edges->layouts.at(0).y, -2147483647 - 1);

  auto empty = parseSnapshot(json::object());
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->panes.empty() && empty->layouts.empty() && empty->names.empty());

  for (const char* bad :
       {R"([])", R"({"panes": {}})", R"({"panes": [{"pane_id": 3}]})", R"({"layouts": [{"area": {"x": "0"}}]})",
        R"({"panes": [{"focused": "yes"}]})", R"({"layouts": [{"area": {"x": 4294967296}}]})",
        R"({"layouts": [{"area": {"y": -2147483649}}]})",
        R"({"layouts": [{"panes": [{"rect": {"width": 2147483648}}]}]})",
        R"({"layouts": [{"area": {"height": 1.5}}]})"})
    EXPECT_FALSE(parseSnapshot(json::parse(bad)).has_value()) << bad;
}

TEST_F(ProtoTest, SnapshotCall) {
  {
    RawServer srv(sock_, lines({R"({"id":"rq","result":{"snapshot":{"focused_pane_id":"p1"}}})"}));
    auto s = snapshot(base::Stop(), sock_);
    ASSERT_TRUE(s.has_value()) << s.error().message();
    EXPECT_EQ(s->focused, "p1");
    EXPECT_EQ(srv.requests().at(0), R"({"id":"rq","method":"session.snapshot","params":{}})");
  }
  for (const char* answer :
       {R"({"id":"rq","result":{}})", R"({"id":"rq","result":{"snapshot":null}})", R"({"id":"rq","result":null})"}) {
    RawServer srv(sock_, lines({answer}));
    auto s = snapshot(base::Stop(), sock_);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().message(), "herdr: empty snapshot") << answer;
  }
}

// ---------------------------------------------------------------------------
// Against the stand-in session (real tmux panes behind it)

TEST(ProtoStandinTest, CallsOfARealSession) {
  HerdrEnv env;
  std::shared_ptr<testsupport::Tmux> tmux = testsupport::Tmux::Start();
  if (!tmux) GTEST_SKIP() << "tmux is not installed";
  testsupport::TempDir work;
  auto srv = testsupport::HerdrStandin::Start({env.socket("work"), tmux});
  ASSERT_TRUE(srv);
  const std::string sock = env.socket("work");
  std::string ws = srv->AddWorkspace("api", work.path());
  std::string tab = srv->AddTab(ws, "main");
  std::string agent = srv->AddPane(tab, work.path(), "", "claude", "claude-2");
  std::string plain = srv->AddPane(tab, work.path(), "");
  srv->SetStatus(agent, "working");
  EXPECT_TRUE(isEndpoint(sock));

  auto snap = snapshot(base::Stop(), sock);
  ASSERT_TRUE(snap.has_value()) << snap.error().message();
  ASSERT_EQ(snap->panes.size(), 2u);
  std::map<std::string, snapPane> panes;
  for (const auto& p : snap->panes) panes[p.pane] = p;
  EXPECT_EQ(panes.at(agent).agent, "claude");
  EXPECT_EQ(panes.at(agent).status, "working");
  EXPECT_EQ(panes.at(agent).workspace, ws);
  EXPECT_EQ(panes.at(plain).agent, "");
  EXPECT_EQ(snap->names.at(agent), "claude-2");
  ASSERT_FALSE(snap->workspaces.empty());
  EXPECT_EQ(snap->workspaces.back().label, "api");
  ASSERT_FALSE(snap->layouts.empty());
  size_t laid = 0;
  for (const auto& l : snap->layouts) laid += l.panes.size();
  EXPECT_EQ(laid, 2u);

  // Typing and reading go to the real pane.
  auto st = callDeadline(base::Stop(), sock, "pane.send_text",
                         json{{"pane_id", plain}, {"text", "echo wire-$((40+2))\n"}}, kCallDeadline, false);
  ASSERT_TRUE(st.has_value()) << st.error().message();
  std::string screen;
  EXPECT_TRUE(WaitUntil([&] {
    auto raw = callDeadline(base::Stop(), sock, "pane.read",
                            json{{"pane_id", plain}, {"source", "visible"}, {"format", "text"}, {"strip_ansi", true}},
                            kCallDeadline, true);
    if (!raw) return false;
    auto v = decodeResult(*raw);
    screen = v ? v->value("/read/text"_json_pointer, std::string()) : "";
    return screen.find("wire-42") != std::string::npos;
  })) << screen;

  // herdr's refusals, a hang-up and a slow answer.
  srv->Fail("pane.read", "not_found", "pane gone", 1);
  auto r = callDeadline(base::Stop(), sock, "pane.read", json{{"pane_id", plain}}, kCallDeadline, true);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(APIErrorCode(r.error()), "not_found");
  srv->Hangup("session.snapshot");
  auto s2 = snapshot(base::Stop(), sock);
  ASSERT_FALSE(s2.has_value());
  EXPECT_EQ(s2.error().message(), "herdr: no answer");
  srv->Hangup("session.snapshot", false);
  srv->Delay("pane.read", 3s);
  r = callWait(base::Stop(), sock, "pane.read", json{{"pane_id", plain}}, 300ms, true);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(transient(r.error())) << r.error().message();

  // Once the session is gone it does not run.
  srv.reset();
  EXPECT_FALSE(isEndpoint(sock));
  auto c = dial(base::Stop(), sock);
  ASSERT_FALSE(c.has_value());
  EXPECT_TRUE(c.error().Is(kNotRunningKind));
}

}  // namespace
}  // namespace quenlor::herdr
