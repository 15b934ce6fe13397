#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "agent/internal/herdr/fixture_test.h"
#include "pkg/base/unix_socket.h"

namespace quenlor::herdr {
namespace {

using namespace std::chrono_literals;

// ---------------------------------------------------------------------------
// A herdr-core server of our own for the wire's corner cases: each
// connection is handed whole to the handler, which reads and writes as it
// likes; connections are served one at a time.

class Peer {
 public:
  explicit Peer(int fd) : fd_(fd) {}
  /// The next line without its line feed; nullopt at the end.
  std::optional<std::string> line() {
    std::string l;
    char ch;
    for (;;) {
      ssize_t n = ::read(fd_, &ch, 1);
      if (n <= 0) return std::nullopt;
      if (ch == '\n') return l;
      l.push_back(ch);
    }
  }
  std::optional<std::string> bytes(size_t n) {
    std::string out(n, '\0');
    size_t got = 0;
    while (got < n) {
      ssize_t r = ::read(fd_, out.data() + got, n - got);
      if (r <= 0) return std::nullopt;
      got += static_cast<size_t>(r);
    }
    return out;
  }
  std::optional<Frame> frame() {
    auto h = bytes(9);
    if (!h) return std::nullopt;
    auto u32 = [&](size_t at) {
      uint32_t v = 0;
      for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>((*h)[at + i]);
      return v;
    };
    Frame f{u32(0), static_cast<uint8_t>((*h)[4]), ""};
    auto p = bytes(u32(5));
    if (!p) return std::nullopt;
    f.payload = *p;
    return f;
  }
  bool write(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  /// Waits until the client hangs up (or the server goes).
  void drain(const base::Stop& stop) {
    base::Waiter w(stop);
    char ch;
    while (w.Wait(fd_, POLLIN) == base::Wake::kReady && ::read(fd_, &ch, 1) > 0) {
    }
  }

 private:
  int fd_;
};

class CoreServer {
 public:
  using Handler = std::function<void(Peer& peer, const base::Stop& stop)>;
  CoreServer(const std::string& path, Handler h) : handler_(std::move(h)) {
    auto l = base::OwnerSocket::Listen(path, {});
    EXPECT_TRUE(l.has_value()) << (l ? "" : l.error().message());
    if (!l) return;
    listener_.emplace(std::move(*l));
    thread_ = std::thread([this] {
      base::Waiter w(stop_);
      while (w.Wait(listener_->fd(), POLLIN) == base::Wake::kReady) {
        base::Fd c(::accept4(listener_->fd(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!c.valid()) continue;
        Peer p(c.get());
        handler_(p, stop_);
        ++served_;
      }
    });
  }
  ~CoreServer() {
    stop_.Raise();
    if (thread_.joinable()) thread_.join();
  }
  int served() const { return served_.load(); }

 private:
  Handler handler_;
  base::Stop stop_;
  std::optional<base::OwnerSocket> listener_;
  std::thread thread_;
  std::atomic<int> served_{0};
};

/// Answers one request with fixed lines; the request is kept.
CoreServer::Handler answer(std::vector<std::string> lines, std::vector<std::string>* requests = nullptr,
                           std::mutex* mu = nullptr) {
  return [=](Peer& p, const base::Stop&) {
    auto req = p.line();
    if (requests && req) {
      std::lock_guard l(*mu);
      requests->push_back(*req);
    }
    for (const auto& l : lines) p.write(l + "\n");
  };
}

std::string rpcFrame(uint32_t channel, uint8_t kind, const std::string& payload) {
  return encodeFrame(channel, kind, payload);
}

class CoreTest : public ::testing::Test {
 protected:
  testsupport::TempDir dir_;
  std::string sock_ = dir_.Join("herdr-core-me-default.sock");
  std::vector<std::string> requests_;
  std::mutex mu_;
  std::vector<std::string> requests() {
    std::lock_guard l(mu_);
    return requests_;
  }
};

// ---------------------------------------------------------------------------
// Places and sockets

TEST(CorePlacesTest, PipeNames) {
  EXPECT_EQ(alnum("Bob"), "bob");
  EXPECT_EQ(alnum("b.o.b"), "bob");
  EXPECT_EQ(alnum("Zoë_Smith-2"), "zosmith2");
  struct Case {
    const char* name;
    const char* user;
    std::optional<std::string> session;
  };
  const std::vector<Case> cases = {
      {"herdr-core-Bob-work.sock", "bob", "work"},
      {"HERDR-CORE-bob-work.sock", "bob", "work"},
      {"herdr-core-bob-Work-2.sock", "bob", "Work-2"},
      {"herdr-core-bob-work", "bob", std::nullopt},
      {"herdr-core-bob-work.SOCK", "bob", std::nullopt},
      {"herdr-core-bob-.sock", "bob", std::nullopt},
      {"herdr-core-bob-my.work.sock", "bob", std::nullopt},
      {"herdr-core-alice-work.sock", "bob", std::nullopt},
      {"herdr-core--work.sock", "", std::nullopt},
      {"herdr-core-", "bob", std::nullopt},
      {"herdr-cor", "bob", std::nullopt},
      {"herdr-core-bobwork.sock", "bob", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(corePipeSession(c.name, c.user), c.session) << c.name;
}

TEST(CorePlacesTest, Folders) {
  {
    testsupport::ScopedEnv x("XDG_DATA_HOME", "/data");
    testsupport::ScopedEnv r("XDG_RUNTIME_DIR", "/run/user/7");
    EXPECT_EQ(CoreStateDir(), "/data/herdr-core");
    EXPECT_EQ(CoreRuntimeDirs(), std::vector<std::string>{"/run/user/7/herdr-core"});
  }
  testsupport::ScopedEnv x("XDG_DATA_HOME", "");
  testsupport::ScopedEnv r("XDG_RUNTIME_DIR", nullptr);
  {
    testsupport::ScopedEnv h("HOME", "/home/me");
    EXPECT_EQ(CoreStateDir(), "/home/me/.local/share/herdr-core");
  }
  testsupport::ScopedEnv h("HOME", nullptr);
  EXPECT_EQ(CoreStateDir(), "");
  EXPECT_TRUE(CoreRuntimeDirs().empty());
}

TEST(CorePlacesTest, RunningSessionsAreLiveSocketsOfTheUser) {
  testsupport::TempDir a, b;
  testsupport::ScopedEnv user("USER", "Me.Too");
  auto listen = [](const std::string& path) {
    auto l = base::OwnerSocket::Listen(path, {});
    EXPECT_TRUE(l.has_value());
    return std::move(*l);
  };
  auto work = listen(a.Join("herdr-core-metoo-work.sock"));
  auto other = listen(a.Join("herdr-core-alice-work.sock"));
  auto dflt = listen(b.Join("herdr-core-metoo-default.sock"));
  auto dup = listen(b.Join("herdr-core-METOO-work.sock"));
  {
    // Stale: bound once, nobody listens now.
    base::Fd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    auto addr = base::UnixSocketAddress(a.Join("herdr-core-metoo-stale.sock"));
    ASSERT_EQ(::bind(s.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr), 0);
  }
  a.Write("herdr-core-metoo-file.sock", "");
  auto pipes = corePipes({a.path(), b.path(), a.Join("missing")});
  std::map<std::string, std::string> want = {{"default", b.Join("herdr-core-metoo-default.sock")},
                                             {"work", b.Join("herdr-core-METOO-work.sock")}};
  EXPECT_EQ(pipes, want);
  EXPECT_TRUE(corePipes({}).empty());
}

TEST(CorePlacesTest, Binary) {
  testsupport::TempDir t;
  auto prog = [&](const std::string& name) {
    std::string p = t.Write(name, "#!/bin/sh\n");
    std::filesystem::permissions(p, std::filesystem::perms::owner_all);
    return p;
  };
  testsupport::ScopedEnv home("HOME", t.Join("home"));
  {
    testsupport::ScopedEnv path("PATH", t.Join("none"));
    auto b = CoreBinary();
    ASSERT_FALSE(b.has_value());
    EXPECT_EQ(b.error().message(), "herdr-core isn't installed on this computer");
  }
  std::string core = t.Write("home/.local/bin/herdr-core", "");
  {
    testsupport::ScopedEnv path("PATH", t.Join("none"));
    EXPECT_EQ(CoreBinary().value_or(""), core);
    std::string hc = t.Write("home/.local/bin/hc", "");
    EXPECT_EQ(CoreBinary().value_or(""), hc);
  }
  std::string hc = prog("b/hc");
  std::string named = prog("c/herdr-core");
  testsupport::ScopedEnv path("PATH", t.Join("b") + ":" + t.Join("c"));
  EXPECT_EQ(CoreBinary().value_or(""), named);  // herdr-core wins over hc, wherever each is

  Agent a;
  a.PaneID = "t3";
  a.Session = "work";
  auto cmd = CoreAttachCommand(a);
  ASSERT_TRUE(cmd.has_value());
  EXPECT_EQ(cmd->program, named);
  EXPECT_EQ(cmd->args, (std::vector<std::string>{"attach", "t3"}));
  EXPECT_EQ(cmd->env, std::vector<std::string>{"HC_SESSION=work"});
}

// ---------------------------------------------------------------------------
// One call

TEST_F(CoreTest, CallTakesOnlyTheAnswerWithIdOne) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    bool want_result;
    std::string want;  // the raw result, or the error
    bool err;
  };
  const std::vector<Case> cases = {
      {"notifications and other ids first",
       {R"({"jsonrpc":"2.0","method":"heartbeat"})", R"({"id":"1","result":1})", R"({"id":2,"result":2})",
        R"({"id":1.0,"result":3})", "garbage", R"({"id":1,"result":{"terminals":[]}})"},
       true,
       R"({"terminals":[]})",
       false},
      {"the id as a text or another number is no answer",
       {R"({"id":"1","result":{}})", R"({"id":2,"result":{}})"},
       true,
       "herdr-core: no answer",
       true},
      {"an error object",
       {R"({"id":1,"error":{"code":-32000,"message":"no such terminal"}})"},
       true,
       "herdr-core: no such terminal",
       true},
      {"a null error is success", {R"({"id":1,"error":null,"result":null})"}, true, "null", false},
      {"no result, none wanted", {R"({"id":1})"}, false, "", false},
      {"no result, one wanted", {R"({"id":1})"}, true, "herdr-core: the answer has no result", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CoreServer srv(sock_, answer(c.lines));
    auto r = coreCallDeadline(base::Stop(), sock_, "terminal.list", json(), 2s, c.want_result);
    if (c.err) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), c.want);
    } else {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(*r, c.want);
    }
  }
}

TEST_F(CoreTest, RequestsOfTheOperations) {
  CoreServer srv(sock_, answer({R"({"id":1,"result":{"terminal":{"address":"t4"},"address":"t0","text":"$ "}})"},
                               &requests_, &mu_));
  EXPECT_EQ(CoreRun(base::Stop(), sock_, "", {}).value_or("?"), "t4");
  EXPECT_EQ(CoreRun(base::Stop(), sock_, "/src", {"claude", "--resume"}).value_or("?"), "t4");
  Agent a;
  a.Socket = sock_;
  a.PaneID = "t2";
  EXPECT_TRUE(corePrompt(base::Stop(), "fix it", a).has_value());
  EXPECT_TRUE(coreKeys(base::Stop(), {"enter"}, a).has_value());
  EXPECT_EQ(coreRead(base::Stop(), 0, a).value_or("?"), "$ ");
  EXPECT_TRUE(CoreCall(base::Stop(), sock_, "terminal.kill", "").has_value());
  EXPECT_TRUE(CoreCall(base::Stop(), sock_, "terminal.label", R"({"terminal":"t2","labels":{"a":"b"}})"));
  const std::vector<std::string> want = {
      R"({"id":1,"jsonrpc":"2.0","method":"terminal.run","params":{"argv":[]}})",
      R"({"id":1,"jsonrpc":"2.0","method":"terminal.run","params":{"argv":["claude","--resume"],"cwd":"/src"}})",
      R"({"id":1,"jsonrpc":"2.0","method":"terminal.send","params":{"terminal":"t2","text":"fix it"}})",
      R"({"id":1,"jsonrpc":"2.0","method":"terminal.keys","params":{"keys":["enter"],"terminal":"t2"}})",
      R"({"id":1,"jsonrpc":"2.0","method":"terminal.read","params":{"lines":0,"terminal":"t2"}})",
      R"({"id":1,"jsonrpc":"2.0","method":"terminal.kill","params":{}})",
      R"({"id":1,"jsonrpc":"2.0","method":"terminal.label","params":{"labels":{"a":"b"},"terminal":"t2"}})",
  };
  EXPECT_EQ(requests(), want);

  // Refused before anything is sent.
  for (const char* m : {"terminal.run", "server.stop", "terminal.list"}) {
    auto r = CoreCall(base::Stop(), sock_, m, "{}");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), std::string(m) + " isn't something Quenlor does in herdr-core");
  }
  EXPECT_FALSE(CoreCall(base::Stop(), sock_, "terminal.send", "[1]").has_value());
  EXPECT_EQ(requests().size(), want.size());
}

TEST_F(CoreTest, RunAddressAndResults) {
  struct Case {
    const char* answer;
    std::string want;  // address, or the error
    bool err;
  };
  const std::vector<Case> cases = {
      {R"({"id":1,"result":{"address":"t9"}})", "t9", false},
      {R"({"id":1,"result":{"terminal":{"address":""},"address":"t8"}})", "t8", false},
      {R"({"id":1,"result":{"terminal":{}}})", "herdr-core didn't say which terminal it made", true},
      {R"({"id":1,"result":null})", "herdr-core didn't say which terminal it made", true},
  };
  for (const auto& c : cases) {
    CoreServer srv(sock_, answer({c.answer}));
    auto r = CoreRun(base::Stop(), sock_, "", {"sh"});
    if (c.err) {
      ASSERT_FALSE(r.has_value()) << c.answer;
      EXPECT_EQ(r.error().message(), c.want);
    } else {
      EXPECT_EQ(r.value_or("?"), c.want) << c.answer;
    }
  }
  {
    CoreServer srv(sock_, answer({R"({"id":1,"result":null})"}));
    EXPECT_EQ(CoreCall(base::Stop(), sock_, "terminal.read", "").value_or("?"), "null");
  }
  {
    CoreServer srv(sock_, answer({R"({"id":1})"}));
    EXPECT_FALSE(CoreCall(base::Stop(), sock_, "terminal.read", "").has_value());
  }
}

TEST_F(CoreTest, BlockedPromptBecomesHerdrsRecord) {
  {
    CoreServer srv(sock_,
                   answer({R"({"id":1,"error":{"code":-32001,"message":"agent waits","data":{"kind":"blocked"}}})"}));
    Agent a;
    a.Socket = sock_;
    a.PaneID = "t1";
    auto err = coreCallDeadline(base::Stop(), sock_, "terminal.send", json(), 2s, false);
    ASSERT_FALSE(err.has_value());
    EXPECT_TRUE(IsCoreError(err.error().Wrap("send")));
    EXPECT_EQ(CoreErrorDataKind(err.error().Wrap("send")), "blocked");
    EXPECT_EQ(err.error().code(), -32001);
    EXPECT_FALSE(transient(err.error()));

    auto st = corePrompt(base::Stop(), "go", a);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(APIErrorCode(st.error()), "agent_blocked");
    EXPECT_EQ(st.error().message(), "herdr: agent_blocked: herdr-core: agent waits");
  }
  {
    CoreServer srv(sock_, answer({R"({"id":1,"error":{"code":1,"message":"gone","data":{"kind":"missing"}}})"}));
    Agent a;
    a.Socket = sock_;
    auto st = corePrompt(base::Stop(), "go", a);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), "herdr-core: gone");
    EXPECT_FALSE(IsAPIError(st.error()));
    EXPECT_EQ(CoreErrorDataKind(st.error()), "missing");
  }
  EXPECT_EQ(CoreErrorDataKind(base::Error("x")), "");
  EXPECT_FALSE(IsCoreError(APIError("a", "b")));
}

// ---------------------------------------------------------------------------
// The history stream

TEST(FrameTest, Encoding) {
  EXPECT_EQ(encodeFrame(0x01020304, 2, "ab"), std::string("\x04\x03\x02\x01\x02\x02\x00\x00\x00"
                                                          "ab",
                                                          11));
  EXPECT_EQ(encodeFrame(0, 0, ""), std::string(9, '\0'));
}

/// Answers the hello, reads the attach frame (kept in *attach), then runs
/// the rest of the conversation.
CoreServer::Handler stream(std::function<void(Peer&, const base::Stop&)> rest, json* attach = nullptr,
                           std::optional<Frame>* end = nullptr, std::mutex* mu = nullptr,
                           std::string hello = R"({"id":2,"result":{}})"
                                               "\n"
                                               R"({"id":1,"result":{}})"
                                               "\n") {
  return [=](Peer& p, const base::Stop& stop) {
    auto h = p.line();
    if (!h || !p.write(hello)) return;
    auto f = p.frame();
    if (!f) return;
    if (attach) {
      std::lock_guard l(*mu);
      *attach = json::parse(f->payload, nullptr, false);
    }
    rest(p, stop);
    auto e = p.frame();
    if (end) {
      std::lock_guard l(*mu);
      *end = e;
    }
    p.drain(stop);
  };
}

std::string attached(uint32_t channel) {
  return rpcFrame(0, 0, R"({"id":2,"result":{"channel":)" + std::to_string(channel) + "}}");
}

TEST_F(CoreTest, HistoryCollectsOnlyTheOutputChannel) {
  json attach;
  std::optional<Frame> end;
  CoreServer srv(sock_, stream(
                            [](Peer& p, const base::Stop&) {
                              p.write(rpcFrame(0, 0, R"({"id":1,"result":{"channel":9}})") +  // an old answer
                                      rpcFrame(0, 0, "not json") + rpcFrame(5, 0, "before") + attached(5) +
                                      rpcFrame(5, 0, "abc") + rpcFrame(0, 2, "zzz") + rpcFrame(7, 0, "other") +
                                      rpcFrame(5, 1, "kind1") + rpcFrame(5, 0, "def") + rpcFrame(5, 2, "") +
                                      rpcFrame(5, 0, "after"));
                            },
                            &attach, &end, &mu_));
  auto r = CoreHistory(base::Stop(), sock_, "t3", 500, 0, 40);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(*r, "abcdef");
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard l(mu_);
    return end.has_value();
  }));
  std::lock_guard l(mu_);
  EXPECT_EQ(attach, json::parse(R"({"id":2,"jsonrpc":"2.0","method":"terminal.attach",
      "params":{"terminal":"t3","cols":80,"rows":24,"observe":true,"history":500}})"));
  EXPECT_EQ(end->channel, 5u);
  EXPECT_EQ(end->kind, 2);
  EXPECT_EQ(end->payload, "");
}

TEST_F(CoreTest, HistoryBytesThatCameWithTheHelloAreKept) {
  // The hello answer, the attach answer and output in one write, before the
  // attach is even read.
  CoreServer srv(sock_, [](Peer& p, const base::Stop& stop) {
    p.line();
    p.write(std::string(R"({"id":1,"result":{}})") + "\n" + attached(3) + rpcFrame(3, 0, "early") + rpcFrame(3, 2, ""));
    p.frame();
    p.drain(stop);
  });
  auto r = CoreHistory(base::Stop(), sock_, "t1", 10, 100, 30);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(*r, "early");
}

TEST_F(CoreTest, HistoryQuietTerminalAndFailures) {
  {
    // Attached, then silence: nothing, no error, after the quiet time.
    CoreServer srv(sock_, stream([](Peer& p, const base::Stop&) { p.write(attached(4)); }));
    auto t0 = std::chrono::steady_clock::now();
    auto r = CoreHistory(base::Stop(), sock_, "t1", 10, 80, 24);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(*r, "");
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 300ms);
  }
  struct Case {
    const char* name;
    std::string hello;
    std::string after;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"hello refused",
       R"({"id":1,"error":{"code":3,"message":"no framing"}})"
       "\n",
       "", "herdr-core: no framing"},
      {"attach refused",
       R"({"id":1,"result":{}})"
       "\n",
       rpcFrame(0, 0, R"({"id":2,"error":{"code":4,"message":"no terminal t1"}})"), "herdr-core: no terminal t1"},
      {"a frame too big",
       R"({"id":1,"result":{}})"
       "\n",
       attached(1) + std::string("\x01\x00\x00\x00\x00\x01\x00\x00\x01", 9), "herdr-core: frame too big"},
      {"the end before the attach answer",
       R"({"id":1,"result":{}})"
       "\n",
       rpcFrame(0, 0, "x").substr(0, 4), "unexpected EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CoreServer srv(sock_, [&](Peer& p, const base::Stop&) {
      p.line();
      p.write(c.hello);
      if (c.after.empty()) return;
      p.frame();
      p.write(c.after);
    });
    auto r = CoreHistory(base::Stop(), sock_, "t1", 10, 80, 24);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.want);
  }
  {
    // Output already collected survives a failure after it.
    CoreServer srv(sock_, [](Peer& p, const base::Stop&) {
      p.line();
      p.write(std::string(R"({"id":1,"result":{}})") + "\n");
      p.frame();
      p.write(attached(2) + rpcFrame(2, 0, "kept") + std::string("\x02\x00\x00\x00\x00\x01\x00\x00\x01", 9));
    });
    auto r = CoreHistory(base::Stop(), sock_, "t1", 10, 80, 24);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(*r, "kept");
  }
  {
    // Exactly 16 MiB is still a frame.
    CoreServer srv(sock_, stream([](Peer& p, const base::Stop&) {
                     p.write(attached(2) + rpcFrame(2, 0, "kept") + rpcFrame(2, 0, std::string(kMaxFrame, 'z')));
                   }));
    auto r = CoreHistory(base::Stop(), sock_, "t1", 10, 80, 24);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->size(), 4 + kMaxFrame);
  }
}

TEST_F(CoreTest, HistoryStopsAfterEightMegabytes) {
  const std::string chunk(1u << 20, 'o');
  CoreServer srv(sock_, stream([&](Peer& p, const base::Stop& stop) {
                   p.write(attached(6));
                   // Keeps printing until the client hangs up.
                   while (!stop.Raised() && p.write(rpcFrame(6, 0, chunk))) {
                   }
                 }));
  auto r = CoreHistory(base::Stop(), sock_, "t1", 10, 80, 24);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_GT(r->size(), 8u << 20);
  EXPECT_LE(r->size(), (8u << 20) + chunk.size());
}

TEST_F(CoreTest, HistoryEndsWithTheCallersStop) {
  std::atomic<bool> hello{false};
  CoreServer srv(sock_, [&](Peer& p, const base::Stop& stop) {
    p.line();
    hello = true;
    p.drain(stop);  // never answers the hello
  });
  base::Stop stop;
  std::thread raiser([&] {
    WaitUntil([&] { return hello.load(); });
    stop.Raise();
  });
  auto t0 = std::chrono::steady_clock::now();
  auto r = CoreHistory(stop, sock_, "t1", 10, 80, 24);
  raiser.join();
  EXPECT_TRUE(hello.load());
  EXPECT_FALSE(r.has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
}

// ---------------------------------------------------------------------------
// Against the stand-in server (real tmux panes behind it)

TEST(CoreStandinTest, OperationsOnARealTerminal) {
  std::shared_ptr<testsupport::Tmux> tmux = testsupport::Tmux::Start();
  if (!tmux) GTEST_SKIP() << "tmux is not installed";
  testsupport::TempDir dir;
  const std::string sock = dir.Join("herdr-core-me-default.sock");
  auto srv = testsupport::CoreStandin::Start({sock, tmux});
  ASSERT_TRUE(srv);

  auto address = CoreRun(base::Stop(), sock, dir.path(), {});
  ASSERT_TRUE(address.has_value()) << address.error().message();
  auto run = srv->Requests("terminal.run");
  ASSERT_EQ(run.size(), 1u);
  EXPECT_EQ(run[0]["params"], json({{"argv", json::array()}, {"cwd", dir.path()}}));

  Agent a;
  a.Socket = sock;
  a.PaneID = *address;
  a.Core = true;
  ASSERT_TRUE(corePrompt(base::Stop(), "for i in 1 2 3; do echo core-line-$i; done", a).has_value());
  ASSERT_TRUE(coreKeys(base::Stop(), {"enter"}, a).has_value());
  std::string screen;
  EXPECT_TRUE(WaitUntil([&] {
    screen = coreRead(base::Stop(), 0, a).value_or("");
    return screen.find("core-line-3") != std::string::npos;
  })) << screen;

  // The history, then what the terminal prints in the next moments.
  int chunks = 0;
  srv->SetLiveOutput([&]() -> std::optional<std::string> {
    if (chunks == 3) return std::nullopt;
    return "live-" + std::to_string(++chunks) + ";";
  });
  auto h = CoreHistory(base::Stop(), sock, *address, 100, 0, 0);
  ASSERT_TRUE(h.has_value()) << h.error().message();
  EXPECT_NE(h->find("core-line-2"), std::string::npos) << *h;
  EXPECT_TRUE(h->ends_with("live-1;live-2;live-3;")) << *h;
  auto attach = srv->Requests("terminal.attach");
  ASSERT_EQ(attach.size(), 1u);
  EXPECT_EQ(attach[0]["params"]["cols"], 80);
  EXPECT_EQ(attach[0]["params"]["rows"], 24);

  // A label through the phone's call comes back raw.
  auto labelled = CoreCall(base::Stop(), sock, "terminal.label",
                           json({{"terminal", *address}, {"labels", {{"quenlor.title", "T"}}}}).dump());
  ASSERT_TRUE(labelled.has_value()) << labelled.error().message();
  EXPECT_EQ(json::parse(*labelled)["labels"]["quenlor.title"], "T");

  // herdr-core's refusals: a blocked agent, a wrong id, an unknown terminal.
  srv->Fail("terminal.send", "the agent waits for you", "blocked", 1);
  auto st = corePrompt(base::Stop(), "more", a);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(APIErrorCode(st.error()), "agent_blocked");
  srv->Script("terminal.list", {R"({"id":"1","result":{"terminals":[]}})"});
  auto l = coreCallDeadline(base::Stop(), sock, "terminal.list", json(), kCallDeadline, true);
  ASSERT_FALSE(l.has_value());
  EXPECT_EQ(l.error().message(), "herdr-core: no answer");
  Agent gone = a;
  gone.PaneID = "t999";
  auto g = coreRead(base::Stop(), 0, gone);
  ASSERT_FALSE(g.has_value());
  EXPECT_TRUE(IsCoreError(g.error()));
  EXPECT_EQ(CoreErrorDataKind(g.error()), "not_found");
}

TEST(CoreSocketTest, FindsTheRunningSession) {
  testsupport::TempDir dir;
  testsupport::ScopedEnv user("USER", "Wire User");
  const std::string dflt = dir.Join("herdr-core-wireuser-default.sock");
  const std::string work = dir.Join("herdr-core-wireuser-work.sock");
  Watcher w(WatcherOptions{});
  w.WatchCore("", {dir.path()});
  {
    // Nobody listens on a socket left behind.
    base::Fd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    auto addr = base::UnixSocketAddress(work);
    ASSERT_EQ(::bind(s.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr), 0);
  }
  CoreServer a(dflt, answer({}));
  EXPECT_EQ(w.CoreSocket("").value_or(""), dflt);
  EXPECT_EQ(w.CoreSocket("default").value_or(""), dflt);
  auto r = w.CoreSocket("work");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "herdr-core isn't running on this computer");
  ::unlink(work.c_str());
  CoreServer b(work, answer({}));
  EXPECT_EQ(w.CoreSocket("work").value_or(""), work);
}

}  // namespace
}  // namespace quenlor::herdr
