// The local client socket, agent side, driven by raw frames over a real
// socket.
#include "agent/internal/peer/local/local.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <poll.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "agent/internal/peer/fake_channel_test.h"
#include "agent/internal/peer/local/local_test_client.h"
#include "agent/internal/peer/local/localconn.h"
#include "agent/internal/peer/local/localsock.h"
#include "pkg/base/fd.h"
#include "pkg/base/file.h"
#include "pkg/base/json.h"
#include "pkg/base/strings.h"
#include "pkg/wire/writer.h"
#include "quenlor/v1/control.pb.h"
#include "testsupport/log_records.h"
#include "testsupport/tempdir.h"

namespace quenlor::peer {
namespace {

using namespace std::chrono_literals;
using testsupport::TempDir;
using testsupport::WaitUntil;

using LogRecorder = testsupport::LogRecords;
using namespace localtest;

/// Messages an agent-side channel received, in order.
class Inbox {
 public:
  void Attach(const DataChannelPtr& ch) {
    ch->OnMessage([this](std::string_view m) {
      std::lock_guard lk(mu_);
      msgs_.emplace_back(m);
      cv_.notify_all();
    });
    ch->OnClose([this] {
      std::lock_guard lk(mu_);
      ++closes_;
      cv_.notify_all();
    });
  }
  bool WaitCount(size_t n, std::chrono::milliseconds d = 10s) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, d, [&] { return msgs_.size() >= n; });
  }
  bool WaitClosed(std::chrono::milliseconds d = 10s) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, d, [&] { return closes_ > 0; });
  }
  std::vector<std::string> Msgs() {
    std::lock_guard lk(mu_);
    return msgs_;
  }
  int closes() {
    std::lock_guard lk(mu_);
    return closes_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> msgs_;
  int closes_ = 0;
};

// ---- token ----

TEST(LocalToken, EnsureKeepsOrReplaces) {
  struct Case {
    const char* name;
    std::optional<std::string> content;  // nullopt: no file
    std::optional<std::string> kept;     // the token given back unchanged, or nullopt for a fresh one
  } cases[] = {
      {"missing", std::nullopt, std::nullopt},
      {"empty", "", std::nullopt},
      {"31 characters", std::string(31, 'b'), std::nullopt},
      {"32 characters", std::string(32, 'c'), std::string(32, 'c')},
      {"surrounding white space", " \t" + std::string(40, 'D') + " \n\n", std::string(40, 'D')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string path = dir.Join("client-token");
    if (c.content) std::ofstream(path) << *c.content;
    auto tok = EnsureLocalToken(dir.path());
    ASSERT_TRUE(tok) << tok.error().message();
    if (c.kept) {
      EXPECT_EQ(*tok, *c.kept);
      continue;
    }
    ASSERT_EQ(tok->size(), 64u);
    EXPECT_EQ(tok->find_first_not_of("0123456789abcdef"), std::string::npos);
    auto file = base::ReadFile(path);
    ASSERT_TRUE(file);
    EXPECT_EQ(*file, *tok + "\n");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(base::FileExists(path + ".tmp"));
    // Read again: the same token.
    EXPECT_EQ(*EnsureLocalToken(dir.path()), *tok);
  }
  // Two fresh tokens differ.
  TempDir a, b;
  EXPECT_NE(*EnsureLocalToken(a.path()), *EnsureLocalToken(b.path()));
}

TEST(LocalToken, FailureIsReported) {
  TempDir dir;
  std::string file = dir.Write("plain", "x");
  EXPECT_FALSE(EnsureLocalToken(file));  // a file where the folder should be
}

TEST(LocalToken, Matches) {
  std::string t(64, 'a');
  EXPECT_TRUE(LocalTokenMatches(t, t));
  EXPECT_FALSE(LocalTokenMatches(std::string(64, 'A'), t));
  EXPECT_FALSE(LocalTokenMatches(t + "a", t));
  EXPECT_FALSE(LocalTokenMatches(t.substr(1), t));
  EXPECT_FALSE(LocalTokenMatches("", ""));
  EXPECT_FALSE(LocalTokenMatches(std::string(63, 'a') + "b", t));
}

// ---- hello ----

TEST(LocalServe, WelcomesAClientWithTheRightToken) {
  Server s;
  s.Start();
  struct stat st {};
  ASSERT_EQ(::lstat(s.Sock().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  Raw c(s.Sock());
  ASSERT_EQ(c.Send(kLocalHello, 0, R"({"token":")" + kToken + R"(","client":"quenlor attach"})"), 0);
  auto w = c.Read();
  ASSERT_TRUE(w);
  EXPECT_EQ(w->kind, kLocalWelcome);
  EXPECT_EQ(w->id, 0u);
  EXPECT_EQ(w->payload, R"({"apiUrl":"http://127.0.0.1:9","deviceId":"dev-1","version":1})");
  EXPECT_TRUE(WaitUntil([&] { return s.rec->Has(base::Level::Info, "local client connected"); }));
}

TEST(LocalServe, RefusesBadFirstFramesAndKeepsServing) {
  Server s;
  s.Start();
  auto hello = [](std::string body) { return EncodeLocalFrame(kLocalHello, 0, body); };
  struct Case {
    const char* name;
    std::string bytes;
    bool bad_token_warning;
  } cases[] = {
      {"upper-case token", hello(R"({"token":")" + std::string(64, 'A') + R"("})"), true},
      {"space inside", hello(R"({"token":")" + std::string(32, 'a') + " " + std::string(32, 'a') + R"("})"), true},
      {"one character more", hello(R"({"token":")" + kToken + R"(a"})"), true},
      {"empty token", hello(R"({"token":""})"), true},
      {"no token", hello(R"({"client":"x"})"), true},
      {"not JSON", hello("token=" + kToken), true},
      {"client not a text", hello(R"({"token":")" + kToken + R"(","client":5})"), true},
      {"open before hello", EncodeLocalFrame(kLocalOpen, 1, "ctl"), false},
      {"data before hello", EncodeLocalFrame(kLocalData, 1, "x"), false},
      {"length 4", std::string("\0\0\0\4\0\0\0\0\0", 9), false},
      // A hello longer than any hello needs is refused before its payload is read.
      {"oversized hello", std::string("\0\x10\0\0\0\0\0\0\0", 9), false},
      {"truncated hello", hello(R"({"token":")" + kToken + R"("})").substr(0, 20), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Raw r(s.Sock());
    ASSERT_TRUE(r.SendBytes(c.bytes));
    if (std::string_view(c.name) == "truncated hello") ::shutdown(r.fd(), SHUT_WR);
    EXPECT_TRUE(r.EndsWithin(10s));  // closed, and no welcome came first
  }
  EXPECT_TRUE(s.rec->Has(base::Level::Warn, "local client rejected: bad token"));
  // Another client is served as before.
  Raw good(s.Sock());
  good.Hello();
  good.Open(1, "ctl");
  EXPECT_TRUE(s.NextRouted());
}

TEST(LocalServe, TheWholeHelloHasOneDeadline) {
  Server s;
  s.opts.hello_wait = 300ms;
  s.Start();
  const std::string hello = EncodeLocalFrame(kLocalHello, 0, R"({"token":")" + kToken + R"(","client":"drip"})");
  struct Case {
    const char* name;
    bool drip;  // one byte every 20 ms, far apart from any per-read limit but too slow for the whole
  } cases[] = {{"silent", false}, {"dripping", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Raw client(s.Sock());
    std::atomic<bool> done{false};
    std::thread dripper([&] {
      for (size_t i = 0; c.drip && i < hello.size() && !done.load(); ++i) {
        if (!client.SendBytes(hello.substr(i, 1))) return;
        ::poll(nullptr, 0, 20);
      }
    });
    Raw good(s.Sock());
    good.Hello();  // served meanwhile
    EXPECT_TRUE(client.EndsWithin(10s));  // closed, and no welcome came first
    done.store(true);
    dripper.join();
  }
}

// ---- channels ----

TEST(LocalServe, ChannelsOpenedByTheClient) {
  Server s;
  s.Start();
  Raw c(s.Sock());
  c.Hello();
  c.Open(1, "exec-1");
  auto routed = s.NextRouted();
  ASSERT_TRUE(routed);
  EXPECT_EQ(routed->ch->Label(), "exec-1");
  EXPECT_EQ(routed->ch->BufferedAmount(), 0u);

  // Messages that came before a handler was set are held for it.
  ASSERT_EQ(c.Send(kLocalData, 1, "early"), 0);
  ASSERT_EQ(c.Send(kLocalData, 1, ""), 0);  // length 5: an empty message
  // A second open of an id in use is ignored: the next frame answers the third open.
  ASSERT_EQ(c.Send(kLocalOpen, 1, "again"), 0);
  // A data frame for an id never opened, an unknown kind and a second hello are ignored.
  ASSERT_EQ(c.Send(kLocalData, 7, "nobody"), 0);
  ASSERT_EQ(c.Send(9, 1, "odd kind"), 0);
  ASSERT_EQ(c.Send(kLocalHello, 0, "{}"), 0);
  c.Open(3, "ctl");
  auto second = s.NextRouted();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->ch->Label(), "ctl");

  Inbox in;
  in.Attach(routed->ch);
  ASSERT_TRUE(in.WaitCount(2));
  for (int i = 0; i < 100; ++i) ASSERT_EQ(c.Send(kLocalData, 1, std::to_string(i)), 0);
  ASSERT_TRUE(in.WaitCount(102));
  auto msgs = in.Msgs();
  EXPECT_EQ(msgs[0], "early");
  EXPECT_EQ(msgs[1], "");
  for (int i = 0; i < 100; ++i) EXPECT_EQ(msgs[2 + i], std::to_string(i));  // in order

  // The agent writes one data frame per Send.
  ASSERT_TRUE(second->ch->Send("answer"));
  auto f = c.Read();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->kind, kLocalData);
  EXPECT_EQ(f->id, 3u);
  EXPECT_EQ(f->payload, "answer");

  // The client closes channel 1: its close callback runs, once, and sends then fail.
  ASSERT_EQ(c.Send(kLocalClose, 1, ""), 0);
  ASSERT_TRUE(in.WaitClosed());
  auto s1 = routed->ch->Send("late");
  ASSERT_FALSE(s1);
  EXPECT_EQ(s1.error().message(), "local channel closed");
  ASSERT_EQ(c.Send(kLocalData, 1, "after close"), 0);  // dropped
  int ran = 0;
  routed->ch->OnClose([&] { ++ran; });  // registered late: runs at once
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(in.closes(), 1);

  // The agent closes channel 3: a close frame, the callback once.
  Inbox in3;
  in3.Attach(second->ch);
  ASSERT_TRUE(second->ch->Close());
  ASSERT_TRUE(second->ch->Close());
  f = c.Read();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->kind, kLocalClose);
  EXPECT_EQ(f->id, 3u);
  EXPECT_EQ(in3.closes(), 1);
  EXPECT_EQ(in.Msgs().size(), 102u);
}

TEST(LocalServe, MessagesBeforeTheClientsCloseAreAllHandled) {
  Server s;
  s.Start();
  Raw c(s.Sock());
  c.Hello();
  c.Open(1, "fwd-1");
  auto r = s.NextRouted();
  ASSERT_TRUE(r);
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  std::vector<std::string> seen;  // messages, then "closed"
  r->ch->OnMessage([&](std::string_view m) {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return released; });
    seen.emplace_back(m);
  });
  r->ch->OnClose([&] {
    std::lock_guard lk(mu);
    seen.push_back("closed");
    cv.notify_all();
  });
  for (int i = 0; i < 10; ++i) ASSERT_EQ(c.Send(kLocalData, 1, "tail " + std::to_string(i)), 0);
  ASSERT_EQ(c.Send(kLocalClose, 1, ""), 0);
  // Frames are read in order: once this open is answered, the close has
  // been read while the handler still holds the first message.
  c.Open(3, "x");
  auto s1 = r->ch->Send("x");
  ASSERT_FALSE(s1);
  EXPECT_EQ(s1.error().message(), "local channel closed");
  ::shutdown(c.fd(), SHUT_RDWR);  // and the connection ends too
  {
    std::unique_lock lk(mu);
    released = true;
    cv.notify_all();
    ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return !seen.empty() && seen.back() == "closed"; }));
  }
  ASSERT_EQ(seen.size(), 11u);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(seen[i], "tail " + std::to_string(i));
}

TEST(LocalServe, SendRefusesTooLargeMessages) {
  Server s;
  s.Start();
  Raw c(s.Sock());
  c.Hello();
  c.Open(1, "x");
  auto r = s.NextRouted();
  ASSERT_TRUE(r);
  auto st = r->ch->Send(std::string(kLocalMaxPayload + 1, 'x'));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "local frame too large");
  // The largest payload goes through whole.
  std::thread reader([&] {
    auto f = c.Read();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->payload.size(), kLocalMaxPayload);
  });
  EXPECT_TRUE(r->ch->Send(std::string(kLocalMaxPayload, 'y')));
  reader.join();
}

TEST(LocalServe, BadLengthsEndTheConnection) {
  Server s;
  s.Start();
  for (uint32_t len : {4u, kLocalMaxLength + 1}) {
    SCOPED_TRACE(len);
    Raw c(s.Sock());
    c.Hello();
    c.Open(1, "x");
    auto r = s.NextRouted();
    ASSERT_TRUE(r);
    Inbox in;
    in.Attach(r->ch);
    std::string h(9, '\0');
    PutLocalHeader(h.data(), kLocalData, 1, 0);
    h[0] = static_cast<char>(len >> 24), h[1] = static_cast<char>(len >> 16), h[2] = static_cast<char>(len >> 8),
    h[3] = static_cast<char>(len);
    ASSERT_TRUE(c.SendBytes(h));
    EXPECT_TRUE(c.EndsWithin(10s));
    EXPECT_TRUE(in.WaitClosed());  // the end of the connection closes its channels
  }
}

TEST(LocalServe, ChannelsOpenedByTheAgent) {
  Server s;
  s.Start();
  Raw c(s.Sock());
  c.Hello();
  c.Open(1, "ctl");
  auto r = s.NextRouted();
  ASSERT_TRUE(r);

  auto opening = std::async(std::launch::async, [&] { return r->opener->OpenChannel("term-abc"); });
  auto open = c.Read();
  ASSERT_TRUE(open);
  EXPECT_EQ(open->kind, kLocalOpen);
  EXPECT_EQ(open->id, 2u);
  EXPECT_EQ(open->payload, "term-abc");
  // Data right after the acknowledgement reaches the channel.
  ASSERT_EQ(c.Send(kLocalOpen, 2, ""), 0);
  ASSERT_EQ(c.Send(kLocalData, 2, "keys"), 0);
  auto ch = opening.get();
  ASSERT_TRUE(ch) << ch.error().message();
  EXPECT_EQ((*ch)->Label(), "term-abc");
  Inbox in;
  in.Attach(*ch);
  ASSERT_TRUE(in.WaitCount(1));
  EXPECT_EQ(in.Msgs()[0], "keys");

  // Ids grow by two; an acknowledgement nobody waits for is ignored.
  ASSERT_EQ(c.Send(kLocalOpen, 8, ""), 0);
  opening = std::async(std::launch::async, [&] { return r->opener->OpenChannel("file-1"); });
  open = c.Read();
  ASSERT_TRUE(open);
  EXPECT_EQ(open->id, 4u);
  // The connection ends while the open waits: it fails at once.
  ::shutdown(c.fd(), SHUT_RDWR);
  auto failed = opening.get();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "local client disconnected");
  ASSERT_TRUE(in.WaitClosed());
  auto again = r->opener->OpenChannel("term-x");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "local client disconnected");
}

TEST(LocalServe, AgentOpenTimesOut) {
  Server s;
  s.opts.open_wait = 200ms;
  s.Start();
  Raw c(s.Sock());
  c.Hello();
  c.Open(1, "ctl");
  auto r = s.NextRouted();
  ASSERT_TRUE(r);
  auto ch = r->opener->OpenChannel("ctlresp-7");  // the client never acknowledges
  ASSERT_FALSE(ch);
  EXPECT_EQ(ch.error().message(), "timed out opening local channel ctlresp-7");
  auto open = c.Read();
  ASSERT_TRUE(open);
  EXPECT_EQ(open->id, 2u);
  // A late acknowledgement and data for that id change nothing; the connection goes on.
  ASSERT_EQ(c.Send(kLocalOpen, 2, ""), 0);
  ASSERT_EQ(c.Send(kLocalData, 2, "late"), 0);
  c.Open(3, "exec-1");
  EXPECT_TRUE(s.NextRouted());
}

TEST(LocalServe, EventsChannelsJoinTheLocalFanOut) {
  Server s;
  s.Start();
  Raw c(s.Sock());
  c.Hello();
  c.Open(1, "events");
  // "events" is not handed to the router.
  ASSERT_TRUE(WaitUntil([&] {
    s.events->PublishLocal("terminalRaise", {{"sessionId", "abc"}});
    auto f = c.Read(100ms);
    return f && f->id == 1 && f->payload == R"({"kind":"terminalRaise","data":{"sessionId":"abc"}})";
  }));
  EXPECT_FALSE(s.NextRouted(0ms));
}

TEST(LocalServe, AnEventsClientThatStopsReadingIsCutOffAndHoldsNobodyBack) {
  Server s;
  s.events = std::make_shared<Events>(base::Logger(s.rec));
  // Sending never waits on the socket: what the stuck client does not read
  // piles up in its connection's queue, and the connection ends at the cap.
  s.opts.max_queued = 256u << 10;
  s.Start();
  Raw stuck(s.Sock());
  stuck.Hello();
  stuck.Open(1, "events");
  Raw healthy(s.Sock());
  healthy.Hello();
  healthy.Open(1, "events");
  auto is_probe = [](const LocalFrame& f) { return f.payload.find(R"("kind":"probe")") != std::string::npos; };
  // Both channels are registered once a probe reaches each of them.
  bool stuck_in = false, healthy_in = false;
  ASSERT_TRUE(WaitUntil([&] {
    s.events->PublishLocal("probe", nlohmann::ordered_json::object());
    if (!stuck_in) stuck_in = stuck.Read(100ms).has_value();
    if (!healthy_in) healthy_in = healthy.Read(100ms).has_value();
    return stuck_in && healthy_in;
  }));

  const std::string pad(200, 's');
  auto data = [&](int i) { return nlohmann::ordered_json{{"sessionId", pad}, {"status", std::to_string(i)}}; };
  auto encoded = [&](int i) {
    nlohmann::ordered_json e;
    e["kind"] = "terminalStatus";
    e["data"] = data(i);
    return base::EncodeJSON(e);
  };

  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> got;
  bool ended = false;
  std::thread reader([&] {
    for (;;) {
      auto f = healthy.Read(20s);
      if (!f || f->kind != kLocalData) break;
      if (is_probe(*f)) continue;
      std::lock_guard lk(mu);
      got.push_back(std::move(f->payload));
      cv.notify_all();
    }
    std::lock_guard lk(mu);
    ended = true;
    cv.notify_all();
  });
  struct Joiner {
    Raw& c;
    std::thread& t;
    ~Joiner() {
      ::shutdown(c.fd(), SHUT_RDWR);
      t.join();
    }
  } join_reader{healthy, reader};

  // The healthy client keeps reading; the publisher keeps a little ahead
  // of it, the stuck one falls further and further behind.
  constexpr int kCount = 3000;
  auto publishing = std::async(std::launch::async, [&] {
    for (int i = 0; i < kCount; ++i) {
      {
        std::unique_lock lk(mu);
        if (!cv.wait_for(lk, 20s, [&] { return ended || got.size() + 64 > size_t(i); }) || ended) return false;
      }
      s.events->PublishLocal("terminalStatus", data(i));
    }
    return true;
  });
  bool done = publishing.wait_for(60s) == std::future_status::ready;
  if (!done) ::shutdown(stuck.fd(), SHUT_RDWR);  // lets a held-back publisher go, so the test ends
  ASSERT_TRUE(done) << "publishing was held back by the client that stopped reading";
  EXPECT_TRUE(publishing.get());

  {
    std::unique_lock lk(mu);
    EXPECT_TRUE(cv.wait_for(lk, 20s, [&] { return ended || got.size() == size_t(kCount); }));
    ASSERT_EQ(got.size(), size_t(kCount));
    for (int i = 0; i < kCount; ++i) ASSERT_EQ(got[i], encoded(i)) << i;
  }
  EXPECT_TRUE(s.rec->Has(base::Level::Warn, "local client not reading; closing the connection"));

  // The stuck client, reading again, finds the start of the events, in
  // order, then the end of its connection: the rest was not kept for it.
  int n = 0;
  for (;;) {
    auto f = stuck.Read();
    if (!f) {
      EXPECT_TRUE(stuck.ended()) << "after " << n << " events";
      break;
    }
    ASSERT_EQ(f->kind, kLocalData);
    if (is_probe(*f)) continue;
    ASSERT_EQ(f->payload, encoded(n)) << n;
    ++n;
  }
  EXPECT_LT(n, kCount);
  EXPECT_GT(n, 0);

  // The healthy client still hears what comes next.
  s.events->PublishLocal("terminalStatus", data(kCount));
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 20s, [&] { return ended || got.size() == size_t(kCount) + 1; }));
    EXPECT_EQ(got.back(), encoded(kCount));
  }
}

// ---- flow ----

/// A local channel as a framed writer sees it, counting what went through.
class Counting : public wire::Channel {
 public:
  explicit Counting(DataChannelPtr ch) : ch_(std::move(ch)) {}
  uint64_t BufferedAmount() override { return ch_->BufferedAmount(); }
  void OnBufferedAmountLow(uint64_t threshold, std::function<void()> cb) override {
    ch_->OnBufferedAmountLow(threshold, std::move(cb));
  }
  base::Status Send(std::string_view m) override {
    auto st = ch_->Send(m);
    if (st) sent.fetch_add(m.size());
    return st;
  }
  // The writer's runs of chunks go to the channel together, as they do
  // without this wrapper.
  base::Status SendMany(std::span<const std::string_view> ms, size_t* n) override {
    auto st = ch_->SendMany(ms, n);
    for (size_t i = 0; i < *n; ++i) sent.fetch_add(ms[i].size());
    return st;
  }
  std::atomic<size_t> sent{0};

 private:
  DataChannelPtr ch_;
};

TEST(LocalServe, AFramedWriterWaitsAtHighWaterWhileOtherChannelsTakeTheirTurns) {
  Server s;
  s.Start();
  Raw c(s.Sock());
  c.Hello();
  std::vector<Routed> routed;
  for (uint32_t id : {1u, 3u, 5u}) {
    c.Open(id, "ch-" + std::to_string(id));
    auto r = s.NextRouted();
    ASSERT_TRUE(r);
    routed.push_back(*r);
  }
  auto stream = routed[0].ch, other = routed[1].ch, third = routed[2].ch;

  constexpr uint64_t kLow = 64u << 10, kHigh = 1u << 20;
  constexpr size_t kTotal = 8u << 20;
  std::string data(kTotal, '\0');
  for (size_t i = 0; i < kTotal; ++i) data[i] = static_cast<char>('a' + (i / 1000) % 26);
  auto counting = std::make_shared<Counting>(stream);
  auto writer = wire::NewWriterWatermarks(counting, kLow, kHigh);
  auto writing = std::async(std::launch::async, [&] { return writer->Write(data); });
  struct Release {  // a failed assertion must not leave the writer waiting
    std::shared_ptr<wire::Writer> w;
    Raw& c;
    ~Release() {
      w->Close();
      ::shutdown(c.fd(), SHUT_RDWR);
    }
  } release{writer, c};

  // The client reads nothing: the writer fills the socket, then the
  // channel's queue up to the high watermark, and waits there.
  ASSERT_TRUE(WaitUntil([&] { return stream->BufferedAmount() >= kHigh; }));
  EXPECT_LE(stream->BufferedAmount(), kHigh + wire::kChunkSize);
  const size_t sent_before = counting->sent.load();
  EXPECT_LT(sent_before, kTotal);
  EXPECT_EQ(writing.wait_for(0s), std::future_status::timeout);

  // Meanwhile the connection's other channels send, close and open at once.
  const std::string note = "ahead of the stream";
  auto others = std::async(std::launch::async, [&] { return other->Send(note) && other->Close() && third->Close(); });
  ASSERT_EQ(others.wait_for(2s), std::future_status::ready);
  EXPECT_TRUE(others.get());
  EXPECT_EQ(other->BufferedAmount(), note.size());
  auto conn = std::dynamic_pointer_cast<LocalConn>(routed[0].opener);
  ASSERT_TRUE(conn);
  const size_t queued = conn->writer().QueuedFramesForTest();
  auto opening = std::async(std::launch::async, [&] { return routed[0].opener->OpenChannel("ctlresp-9"); });
  // The open is queued behind the stream before the client reads again.
  ASSERT_TRUE(WaitUntil([&] { return conn->writer().QueuedFramesForTest() > queued; }));

  // Reading resumes the writer. The other channels' frames have their turn
  // before the stream's queued bytes, each channel's own in order (the
  // note before its channel's close); the stream arrives whole and in order.
  std::string got;
  std::optional<size_t> note_at, other_closed_at, third_closed_at, open_at;
  while (got.size() < kTotal || !other_closed_at || !third_closed_at || !open_at) {
    auto f = c.Read();
    ASSERT_TRUE(f) << "after " << got.size() << " bytes";
    if (f->kind == kLocalData && f->id == 1) {
      got += f->payload;
    } else if (f->kind == kLocalData && f->id == 3) {
      EXPECT_EQ(f->payload, note);
      EXPECT_FALSE(other_closed_at);
      note_at = got.size();
    } else if (f->kind == kLocalClose && f->id == 3) {
      EXPECT_TRUE(note_at);
      other_closed_at = got.size();
    } else if (f->kind == kLocalClose && f->id == 5) {
      third_closed_at = got.size();
    } else if (f->kind == kLocalOpen && f->id % 2 == 0) {
      EXPECT_EQ(f->payload, "ctlresp-9");
      ASSERT_EQ(c.Send(kLocalOpen, f->id, ""), 0);
      open_at = got.size();
    }
  }
  ASSERT_TRUE(note_at);
  EXPECT_LT(*note_at, sent_before);
  EXPECT_LT(*other_closed_at, sent_before);
  EXPECT_LT(*third_closed_at, sent_before);
  EXPECT_LT(*open_at, sent_before);
  EXPECT_TRUE(got == data);
  ASSERT_EQ(writing.wait_for(10s), std::future_status::ready);
  auto w = writing.get();
  EXPECT_TRUE(w.ok());
  EXPECT_EQ(w.n, kTotal);
  ASSERT_EQ(opening.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(opening.get());
  EXPECT_TRUE(WaitUntil([&] { return stream->BufferedAmount() == 0 && other->BufferedAmount() == 0; }));
}

/// How a channel streams to the client in AnswerWhileStreaming.
enum class Flood { kRuns, kFromSocket };

/// Pings on one channel, answered by the agent, while another channel
/// streams to a client that reads as fast as the stream comes. The socket
/// then never fills, so the stream's sender goes straight onto it step after
/// step; an answer must not wait for the stream to end or pause.
void AnswerWhileStreaming(Flood how) {
  Server s;
  s.Start();
  Raw c(s.Sock());
  c.Hello();
  c.Open(1, "stream");
  auto stream = s.NextRouted();
  ASSERT_TRUE(stream);
  c.Open(3, "pings");
  auto pings = s.NextRouted();
  ASSERT_TRUE(pings);
  pings->ch->OnMessage([w = std::weak_ptr<DataChannel>(pings->ch)](std::string_view m) {
    if (auto ch = w.lock()) (void)ch->Send(m);
  });

  std::atomic<bool> stop{false};
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  base::Fd source(sv[0]), feed(sv[1]);
  std::thread feeder, flood;
  if (how == Flood::kRuns) {
    // Runs of frames back to back, as a framed writer with a backlog sends
    // them, with as little as can be between one run and the next.
    flood = std::thread([&] {
      const std::string chunk(wire::kChunkSize, 's');
      const std::vector<std::string_view> run(kLocalRun, chunk);
      while (!stop.load()) {
        if (stream->ch->BufferedAmount() > (1u << 20)) {
          std::this_thread::yield();
          continue;
        }
        size_t sent = 0;
        if (!stream->ch->SendMany(run, &sent)) return;
      }
    });
  } else {
    // A socket's bytes moved to the channel, as a terminal's output is.
    feeder = std::thread([&] {
      const std::string block(1u << 20, 's');
      while (!stop.load())
        if (::send(feed.get(), block.data(), block.size(), MSG_NOSIGNAL) <= 0) return;
    });
    flood = std::thread([&] {
      while (!stop.load()) {
        auto r = stream->ch->SendFrom(source.get(), 1u << 20);
        if (!r || !*r || **r == 0) return;
      }
    });
  }
  std::mutex mu;
  std::condition_variable cv;
  uint64_t pongs = 0, streamed = 0;
  std::thread reader([&] {
    // The client reads with nothing else to do, so that the socket seldom
    // fills: frames are only counted, not kept, from reads of a megabyte.
    // (The frame reader and parser copy each payload or read one frame a
    // call; a client that slow lets the socket fill, and the fault hides.)
    std::vector<char> buf(1u << 20);
    unsigned char header[kLocalHeaderSize];
    size_t have = 0;
    uint64_t left = 0;
    uint32_t id = 0;
    for (;;) {
      ssize_t n = ::recv(c.fd(), buf.data(), buf.size(), 0);
      if (n <= 0) return;
      uint64_t got = 0, answers = 0;
      for (size_t i = 0; i < static_cast<size_t>(n);) {
        if (left == 0) {
          header[have++] = static_cast<unsigned char>(buf[i++]);
          if (have < kLocalHeaderSize) continue;
          have = 0;
          left = ((uint64_t{header[0]} << 24) | (header[1] << 16) | (header[2] << 8) | header[3]) - kLocalMinLength;
          id = (uint32_t{header[5]} << 24) | (header[6] << 16) | (header[7] << 8) | header[8];
          if (left == 0 && id == 3) ++answers;
          continue;
        }
        const uint64_t k = std::min<uint64_t>(left, static_cast<size_t>(n) - i);
        if (id == 1) got += k;
        i += k;
        left -= k;
        if (left == 0 && id == 3) ++answers;
      }
      std::lock_guard lk(mu);
      streamed += got;
      pongs += answers;
      cv.notify_all();
    }
  });
  struct Stop {  // a failed assertion must not leave the threads running
    std::atomic<bool>& stop;
    Raw& c;
    int source, feed;
    std::thread &feeder, &flood, &reader;
    ~Stop() {
      stop.store(true);
      ::shutdown(feed, SHUT_RDWR);
      ::shutdown(source, SHUT_RDWR);
      if (feeder.joinable()) feeder.join();
      flood.join();
      ::shutdown(c.fd(), SHUT_RDWR);
      reader.join();
    }
  } ending{stop, c, source.get(), feed.get(), feeder, flood, reader};
  uint64_t before;
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return streamed >= (8u << 20); }));
    before = streamed;
  }

  std::vector<double> ms;
  for (uint64_t i = 1; i <= 3000; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(c.Send(kLocalData, 3, "ping"), 0);
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return pongs >= i; })) << "ping " << i;
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  uint64_t after;
  {
    std::lock_guard lk(mu);
    after = streamed;
  }
  std::sort(ms.begin(), ms.end());
  // Each answer goes behind at most a socket's worth of the stream, well
  // under a millisecond here. The bounds leave room for a slow, loaded
  // machine; an answer starved of the connection's lock waited a tenth of a
  // second to a second.
  EXPECT_LT(ms[ms.size() / 2], 20.0) << "max " << ms.back() << " ms";
  EXPECT_LT(ms.back(), 100.0) << "median " << ms[ms.size() / 2] << " ms";
  EXPECT_GT(after, before) << "the stream went on meanwhile";
}

TEST(LocalServe, AnAnswerGoesOutPromptlyWhileAnotherChannelStreamsToAClientThatKeepsUp) {
  {
    SCOPED_TRACE("runs of frames");
    AnswerWhileStreaming(Flood::kRuns);
  }
  {
    SCOPED_TRACE("a stream moved from a socket");
    AnswerWhileStreaming(Flood::kFromSocket);
  }
}

/// The two ends of a loopback TCP connection.
std::pair<base::Fd, base::Fd> TCPPair() {
  base::Fd l(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  EXPECT_EQ(::bind(l.get(), reinterpret_cast<sockaddr*>(&a), len), 0);
  EXPECT_EQ(::listen(l.get(), 1), 0);
  EXPECT_EQ(::getsockname(l.get(), reinterpret_cast<sockaddr*>(&a), &len), 0);
  base::Fd c(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  EXPECT_EQ(::connect(c.get(), reinterpret_cast<sockaddr*>(&a), len), 0);
  return {base::Fd(::accept4(l.get(), nullptr, nullptr, SOCK_CLOEXEC)), std::move(c)};
}

/// Moves the socket's stream to the writer's channel until its end or a
/// failure; the bytes moved.
wire::WriteResult MoveAll(wire::Writer& w, int fd) {
  wire::WriteResult all;
  for (;;) {
    auto r = w.WriteFrom(fd, 128u << 10);
    if (!r) {
      all.err = base::Error("the channel cannot take a socket's stream");
      return all;
    }
    all.n += r->n;
    if (!r->ok() || r->n == 0) {
      all.err = r->err;
      return all;
    }
  }
}

/// Sends data on fd from a task of its own, then ends the output.
std::thread SendAll(int fd, const std::string& data) {
  return std::thread([fd, &data] {
    for (std::string_view rest = data; !rest.empty();) {
      ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n <= 0) break;
      rest.remove_prefix(static_cast<size_t>(n));
    }
    ::shutdown(fd, SHUT_WR);
  });
}

/// Reads the client's frames until n bytes came on "stream" and the message
/// "note" on "other"; what came on "stream", or nullopt (with the failure
/// recorded) when the frames were not so.
std::optional<std::string> ReadStreamAndNote(Raw& c, size_t n) {
  std::string got;
  bool note = false;
  while (got.size() < n || !note) {
    auto f = c.Read();
    if (!f) {
      ADD_FAILURE() << "the stream ended after " << got.size() << " bytes";
      return std::nullopt;
    }
    if (f->kind != kLocalData || (f->id != 1 && f->id != 3)) {
      ADD_FAILURE() << "frame of kind " << int(f->kind) << " on " << f->id << " after " << got.size() << " bytes";
      return std::nullopt;
    }
    if (f->id == 3) {
      EXPECT_EQ(f->payload, "note");
      note = true;
      continue;
    }
    if (f->payload.empty() || f->payload.size() > wire::kChunkSize) {
      ADD_FAILURE() << "a frame of " << f->payload.size() << " bytes after " << got.size() << " bytes";
      return std::nullopt;
    }
    got += f->payload;
  }
  return got;
}

/// Ends what a failed assertion leaves running: the source's connection and
/// the client's socket shut down, which ends the source and the move.
struct EndOnExit {
  std::thread& source;
  int fds[3];
  ~EndOnExit() {
    for (int fd : fds) ::shutdown(fd, SHUT_RDWR);
    if (source.joinable()) source.join();
  }
};

/// A raw client with the channels "stream" (1) and "other" (3) open, and
/// the agent's ends of them. The client's socket is shut down at the end,
/// so that a failed assertion leaves no task waiting on it.
class LocalStream : public ::testing::Test {
 protected:
  void SetUp() override {
    s_.Start();
    raw_ = std::make_unique<Raw>(s_.Sock());
    raw_->Hello();
    raw_->Open(1, "stream");
    if (auto r = s_.NextRouted()) {
      stream = r->ch;
      conn = std::dynamic_pointer_cast<LocalConn>(r->opener);
    }
    raw_->Open(3, "other");
    if (auto r = s_.NextRouted()) other = r->ch;
    ASSERT_TRUE(stream && other && conn);
  }
  void TearDown() override {
    if (raw_) ::shutdown(raw_->fd(), SHUT_RDWR);
  }
  Raw& c() { return *raw_; }

  /// Moves data from a TCP connection to "stream"; once ready() holds,
  /// "other" sends "note". The client then reads, and must get want (what
  /// "stream" had queued, then data) whole and in order, and the note
  /// between two frames.
  void MoveAndRead(const std::string& data, const std::string& want, const std::function<bool()>& ready) {
    auto [from, to] = TCPPair();
    ASSERT_TRUE(from.valid() && to.valid());
    std::thread source = SendAll(to.get(), data);
    auto writer = wire::NewWriterWatermarks(stream, 64u << 10, 1u << 20);
    auto moving = std::async(std::launch::async, [&, fd = from.get()] { return MoveAll(*writer, fd); });
    EndOnExit end{source, {from.get(), to.get(), c().fd()}};
    ASSERT_TRUE(WaitUntil(ready));
    ASSERT_TRUE(other->Send("note"));

    auto got = ReadStreamAndNote(c(), want.size());
    ASSERT_TRUE(got);
    source.join();
    ASSERT_EQ(moving.wait_for(10s), std::future_status::ready);
    auto moved = moving.get();
    EXPECT_TRUE(moved.ok()) << moved.err->message();
    EXPECT_EQ(moved.n, data.size());
    ASSERT_EQ(got->size(), want.size());
    EXPECT_TRUE(*got == want) << "bytes lost, changed or out of order";
    // The amount falls once the writer's call returns, which may be after
    // the client has read what it wrote.
    EXPECT_TRUE(WaitUntil([&] { return stream->BufferedAmount() == 0; })) << stream->BufferedAmount();
  }

  DataChannelPtr stream, other;
  std::shared_ptr<LocalConn> conn;

 private:
  Server s_;
  std::unique_ptr<Raw> raw_;
};

TEST_F(LocalStream, ArrivesWholeAfterWhatTheChannelQueuedBefore) {
  // The client reads nothing yet: the channel's messages fill the socket
  // and then queue for the connection's writer.
  std::string want;
  for (int i = 0; stream->BufferedAmount() == 0; ++i) {
    ASSERT_LT(i, 1000);
    std::string m(16384, static_cast<char>('A' + i % 26));
    ASSERT_TRUE(stream->Send(m));
    want += m;
  }

  // The stream goes after them; every piece differs from the ones beside it.
  constexpr size_t kTotal = 6u << 20;
  std::string data(kTotal, '\0');
  for (size_t i = 0; i < kTotal; ++i) data[i] = static_cast<char>('a' + (i * 7 + i / 4099) % 26);
  want += data;
  // Another channel's message meanwhile goes ahead of it or between.
  MoveAndRead(data, want, [] { return true; });
}

TEST_F(LocalStream, WhatTheSocketDidNotTakeQueuesAheadOfEveryOtherFrame) {
  // The move counts on more room than the socket has, and the client reads
  // nothing yet: the socket takes part of the frames laid out for one
  // write, cut anywhere, and the rest is read back and queued.
  conn->writer().OverstateRoomForTest(4u << 20);
  constexpr size_t kTotal = 6u << 20;
  std::string data(kTotal, '\0');
  for (size_t i = 0; i < kTotal; ++i) data[i] = static_cast<char>('a' + (i * 11 + i / 5003) % 26);
  // Another channel's frame must not come between the parts of a frame.
  MoveAndRead(data, data, [&] { return conn->writer().QueuedFramesForTest() > 0; });
}

TEST_F(LocalStream, ClosingTheChannelEndsItsWaitForRoomAndTheConnectionGoesOn) {
  Raw& c = this->c();

  // A source with far more than the socket holds, and a client that reads
  // nothing: the move fills the socket and waits for room.
  auto [from, to] = TCPPair();
  ASSERT_TRUE(from.valid() && to.valid());
  ASSERT_EQ(::fcntl(to.get(), F_SETFL, O_NONBLOCK), 0);
  const std::string piece(1u << 20, 'z');
  size_t queued = 0;
  for (ssize_t n; (n = ::send(to.get(), piece.data(), piece.size(), MSG_NOSIGNAL)) > 0;) queued += static_cast<size_t>(n);
  auto writer = wire::NewWriterWatermarks(stream, 64u << 10, 1u << 20);
  auto moving = std::async(std::launch::async, [&, fd = from.get()] { return MoveAll(*writer, fd); });
  ASSERT_TRUE(WaitUntil([&] { return c.Unread() > 0 && moving.wait_for(50ms) == std::future_status::timeout; }));

  // The close does not wait for the client, and ends the move.
  auto closing = std::async(std::launch::async, [&] { return stream->Close(); });
  ASSERT_EQ(closing.wait_for(5s), std::future_status::ready) << "the close waited for the move";
  EXPECT_TRUE(closing.get());
  const bool ended = moving.wait_for(5s) == std::future_status::ready;
  if (!ended) ::shutdown(c.fd(), SHUT_RDWR);  // which ends it, for the failure to show
  ASSERT_TRUE(ended) << "the move went on waiting after the close";
  auto moved = moving.get();
  EXPECT_FALSE(moved.ok());
  EXPECT_LT(moved.n, queued);
  ASSERT_TRUE(other->Send("after"));

  // The client then gets whole frames: what was moved, the close, and the
  // other channel's message.
  size_t got = 0;
  bool closed = false;
  for (;;) {
    auto f = c.Read();
    ASSERT_TRUE(f) << "after " << got << " bytes";
    if (f->id == 3) {
      EXPECT_EQ(f->payload, "after");
      break;
    }
    ASSERT_EQ(f->id, 1u);
    if (f->kind == kLocalClose) {
      closed = true;
      continue;
    }
    EXPECT_FALSE(closed) << "data after the channel's close";
    EXPECT_EQ(f->payload, std::string(f->payload.size(), 'z'));
    got += f->payload.size();
  }
  EXPECT_TRUE(closed);
  // The call the close ended had sent part of what it took.
  EXPECT_GE(got, moved.n);
  EXPECT_LE(got, moved.n + (128u << 10));
}

TEST(LocalServe, AQuickHandlerTakesOnlyMessagesWithNothingAheadOfThem) {
  Server s;
  s.Start();
  Raw c(s.Sock());
  c.Hello();
  c.Open(1, "quick");
  auto r = s.NextRouted();
  ASSERT_TRUE(r);
  c.Open(3, "sync");
  auto sync = s.NextRouted();
  ASSERT_TRUE(sync);

  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> offered, quick, slow;
  bool released = false;
  // The quick handler takes what begins with "q"; the message callback
  // holds "block" until released.
  r->ch->OnMessage([&](std::string_view m) {
    std::unique_lock lk(mu);
    slow.emplace_back(m);
    cv.notify_all();
    if (m == "block") cv.wait(lk, [&] { return released; });
  });
  r->ch->OnQuickMessage([&](std::string_view m) {
    std::lock_guard lk(mu);
    offered.emplace_back(m);
    bool take = m.starts_with("q");
    if (take) quick.emplace_back(m);
    cv.notify_all();
    return take;
  });
  Inbox synced;
  synced.Attach(sync->ch);
  auto wait_slow = [&](size_t n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 10s, [&] { return slow.size() >= n; });
  };

  ASSERT_EQ(c.Send(kLocalData, 1, "q1"), 0);
  ASSERT_EQ(c.Send(kLocalData, 1, "n1"), 0);
  ASSERT_TRUE(wait_slow(1));
  ASSERT_EQ(c.Send(kLocalData, 1, "block"), 0);
  ASSERT_TRUE(wait_slow(2));
  // While "block" is being handled, later messages wait their turn behind
  // it; the sync channel's message shows that the reader has queued them.
  ASSERT_EQ(c.Send(kLocalData, 1, "q2"), 0);
  ASSERT_EQ(c.Send(kLocalData, 1, "q3"), 0);
  ASSERT_EQ(c.Send(kLocalData, 3, "after q3"), 0);
  ASSERT_TRUE(synced.WaitCount(1));
  {
    std::lock_guard lk(mu);
    released = true;
    cv.notify_all();
  }
  ASSERT_TRUE(wait_slow(4));
  // Once the channel has caught up, a message is the quick handler's again
  // (the delivery task may take a moment to finish with q3: until then a
  // message still finds it busy and follows it).
  std::vector<std::string> later;
  auto handled = [&](const std::string& m) {
    return std::count(quick.begin(), quick.end(), m) + std::count(slow.begin(), slow.end(), m);
  };
  for (int i = 4; i < 100; ++i) {
    const std::string m = "q" + std::to_string(i);
    later.push_back(m);
    ASSERT_EQ(c.Send(kLocalData, 1, m), 0);
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return handled(m) == 1; }));
    if (quick.back() == m) break;
  }
  std::lock_guard lk(mu);
  ASSERT_EQ(quick.back(), later.back());
  EXPECT_EQ(quick.front(), "q1");
  // ("block" is offered too unless it found n1 still being finished.)
  EXPECT_EQ(std::vector<std::string>(offered.begin(), offered.begin() + 2), (std::vector<std::string>{"q1", "n1"}));
  EXPECT_EQ(std::count(offered.begin(), offered.end(), "q2") + std::count(offered.begin(), offered.end(), "q3"), 0);
  EXPECT_EQ(std::vector<std::string>(slow.begin(), slow.begin() + 4),
            (std::vector<std::string>{"n1", "block", "q2", "q3"}));
  // Every message was handled once, by one of the two, in the order sent.
  std::vector<std::string> all = quick, sent = {"q1", "n1", "block", "q2", "q3"};
  all.insert(all.end(), slow.begin(), slow.end());
  sent.insert(sent.end(), later.begin(), later.end());
  EXPECT_EQ(all.size(), sent.size());
  for (const auto& m : sent) EXPECT_EQ(handled(m), 1) << m;
  for (size_t i = 1; i < later.size(); ++i) EXPECT_EQ(slow[3 + i], later[i - 1]);
}

TEST(LocalServe, FramesTheSocketTookAreCreditedBeforeTheWholeBatchIsIn) {
  Server s;
  s.opts.send_buffer = 0;  // a socket that holds less than one write of the writer
  s.Start();
  Raw c(s.Sock());
  c.Hello();
  c.Open(1, "ch-1");
  auto r = s.NextRouted();
  ASSERT_TRUE(r);
  auto ch = r->ch;

  // Far more than the socket holds and than one write of the connection's
  // writer takes, while the client reads nothing.
  constexpr size_t kFrames = 96;
  const std::string piece(16384, 'p');
  for (size_t i = 0; i < kFrames; ++i) ASSERT_TRUE(ch->Send(piece));
  struct Release {  // a failed assertion must not leave the writer waiting
    Raw& c;
    ~Release() { ::shutdown(c.fd(), SHUT_RDWR); }
  } release{c};
  const uint64_t before = ch->BufferedAmount();
  ASSERT_GT(before, 40 * piece.size());

  // The client reads a part, less than the writer's write takes: what the
  // socket took meanwhile counts as sent, so that a framed writer waiting
  // at its high watermark may go on while the client reads the rest.
  for (int i = 0; i < 16; ++i) {
    auto f = c.Read();
    ASSERT_TRUE(f);
    ASSERT_EQ(f->payload, piece);
  }
  EXPECT_TRUE(WaitUntil([&] { return ch->BufferedAmount() < before; }));

  for (size_t i = 16; i < kFrames; ++i) {
    auto f = c.Read();
    ASSERT_TRUE(f) << "frame " << i;
    ASSERT_EQ(f->payload, piece);
  }
  EXPECT_TRUE(WaitUntil([&] { return ch->BufferedAmount() == 0; }));
}

TEST(LocalServe, AClientThatLetsTooMuchPileUpIsDisconnected) {
  Server s;
  s.opts.max_queued = 1u << 20;
  s.Start();
  Raw c(s.Sock());
  c.Hello();
  c.Open(1, "x");
  auto r = s.NextRouted();
  ASSERT_TRUE(r);
  Inbox in;
  in.Attach(r->ch);
  // A frame that finds the queue empty is always taken, even one above the cap.
  auto first = std::async(std::launch::async, [&] { return r->ch->Send(std::string(8u << 20, 'b')); });
  bool answered = first.wait_for(5s) == std::future_status::ready;
  if (!answered) ::shutdown(c.fd(), SHUT_RDWR);
  ASSERT_TRUE(answered) << "Send waited for the client";
  EXPECT_TRUE(first.get());
  // The next one would take the queue past it: the connection ends.
  auto more = r->ch->Send("more");
  ASSERT_FALSE(more);
  EXPECT_EQ(more.error().message(), "local client not reading");
  EXPECT_TRUE(s.rec->Has(base::Level::Warn, "local client not reading; closing the connection"));
  EXPECT_TRUE(in.WaitClosed());
  while (c.Read()) {
  }
  EXPECT_TRUE(c.ended());
}

TEST(LocalServe, AFullReceiveQueueClosesThatChannelOnly) {
  Server s;
  s.opts.stuck_limit = 200ms;
  s.Start();
  struct Case {
    const char* name;
    size_t size, count;  // past the message or the byte limit
  } cases[] = {
      {"many small", 16, kLocalQueueMessages + 64},
      {"few large", 64u << 10, kLocalQueueBytes / (64u << 10) + 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Raw cl(s.Sock());
    cl.Hello();
    cl.Open(1, "term-paste");
    auto paste = s.NextRouted();
    ASSERT_TRUE(paste);
    cl.Open(3, "ctl");
    auto ctl = s.NextRouted();
    ASSERT_TRUE(ctl);

    // A program that does not read: its handler holds the first message.
    std::mutex mu;
    std::condition_variable cv;
    bool released = false;
    int handled = 0, closes = 0;
    paste->ch->OnMessage([&](std::string_view) {
      std::unique_lock lk(mu);
      cv.wait(lk, [&] { return released; });
      ++handled;
    });
    paste->ch->OnClose([&] {
      std::lock_guard lk(mu);
      ++closes;
      cv.notify_all();
    });
    ctl->ch->OnMessage([ch = ctl->ch](std::string_view m) { (void)ch->Send(m); });
    auto release = [&] {
      std::lock_guard lk(mu);
      released = true;
      cv.notify_all();
    };

    std::thread paster([&] {
      for (size_t i = 0; i < c.count; ++i)
        if (cl.Send(kLocalData, 1, std::string(c.size, 'p')) != 0) return;
      cl.Send(kLocalData, 3, "still there?");
    });
    // The paste channel is closed by the agent, and ctl still answers.
    bool closed = false, answered = false;
    auto deadline = std::chrono::steady_clock::now() + 2s;
    while (!(closed && answered)) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      auto f = left.count() > 0 ? cl.Read(left) : std::nullopt;
      if (!f) break;
      closed |= f->kind == kLocalClose && f->id == 1;
      answered |= f->kind == kLocalData && f->id == 3 && f->payload == "still there?";
    }
    if (!(closed && answered)) ::shutdown(cl.fd(), SHUT_RDWR);  // lets a held-up paster go
    release();
    paster.join();
    ASSERT_TRUE(closed);
    ASSERT_TRUE(answered);
    auto warned = s.rec->Attrs("local channel receive queue full; closing");
    ASSERT_FALSE(warned.empty());
    EXPECT_EQ(warned.back()["label"], "term-paste");

    // The handler finishes the message it held; the close callback follows, once.
    {
      std::unique_lock lk(mu);
      ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return closes > 0; }));
      EXPECT_EQ(closes, 1);
      EXPECT_LE(handled, 1);
    }
    EXPECT_FALSE(paste->ch->Send("x"));
    ASSERT_EQ(cl.Send(kLocalData, 3, "and again?"), 0);
    auto f = cl.Read();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->payload, "and again?");
  }
}

TEST(LocalServe, AClientThatStopsSendingStillGetsItsAnswers) {
  struct Case {
    const char* name;
    bool answer_later;  // otherwise: the handler takes a hold and never answers
  } cases[] = {
      {"an answer owed under a hold", true},
      {"a hold never given back", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Server s;
    s.opts.drain_limit = c.answer_later ? 30s : 300ms;
    s.Start();
    Raw cl(s.Sock());
    cl.Hello();
    cl.Open(1, "slow");
    auto r = s.NextRouted();
    ASSERT_TRUE(r);

    std::shared_ptr<void> kept;
    std::thread answerer;
    r->ch->OnMessage([&, ch = r->ch](std::string_view m) {
      auto hold = ch->Hold();
      EXPECT_TRUE(hold);
      if (!c.answer_later) {
        kept = std::move(hold);
        return;
      }
      // Answers once the agent has seen the client stop sending.
      answerer = std::thread([&s, ch, hold, q = std::string(m)]() mutable {
        EXPECT_TRUE(WaitUntil(
            [&] { return s.rec->Has(base::Level::Debug, "local client stopped sending; finishing answers"); }));
        EXPECT_TRUE(ch->Send("answer to " + q));
        hold.reset();
      });
    });
    ASSERT_EQ(cl.Send(kLocalData, 1, "q1"), 0);
    ::shutdown(cl.fd(), SHUT_WR);

    std::vector<std::string> got;
    while (auto f = cl.Read()) {
      if (f->kind == kLocalData) got.push_back(f->payload);
    }
    EXPECT_TRUE(cl.ended());  // and then the agent closes the connection
    if (answerer.joinable()) answerer.join();
    if (c.answer_later) {
      EXPECT_EQ(got, std::vector<std::string>{"answer to q1"});
    } else {
      EXPECT_TRUE(got.empty());
      EXPECT_TRUE(s.rec->Has(base::Level::Warn, "local client connection closed with answers still owed"));
    }
  }
}

// Tells a waiting thread the moment a record with the message is logged.
class LogSignal : public LogRecorder {
 public:
  explicit LogSignal(std::string msg) : msg_(std::move(msg)) {}
  void Handle(const base::Record& r) override {
    LogRecorder::Handle(r);
    if (r.msg != msg_) return;
    std::lock_guard lk(mu_);
    seen_ = true;
    cv_.notify_all();
  }
  bool Wait(std::chrono::milliseconds d = 10s) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, d, [&] { return seen_; });
  }

 private:
  const std::string msg_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool seen_ = false;
};

TEST(LocalServe, AHoldTakenAsTheClientStopsSendingIsWaitedFor) {
  // The handler takes its hold the moment the connection starts to look
  // for what it owes, and keeps it: the connection must wait for it (until
  // its limit) rather than close at once. Many idle channels ahead of the
  // handler's one make that look take a while.
  constexpr uint32_t kIdle = 3000;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    Server s;
    auto signal = std::make_shared<LogSignal>("local client stopped sending; finishing answers");
    s.rec = signal;
    s.opts.drain_limit = 300ms;
    s.Start();
    Raw cl(s.Sock());
    cl.Hello();
    for (uint32_t i = 0; i <= kIdle; ++i) ASSERT_EQ(cl.Send(kLocalOpen, 2 * i + 1, "idle"), 0);
    for (uint32_t i = 0; i <= kIdle; ++i) {
      auto ack = cl.Read();
      ASSERT_TRUE(ack && ack->kind == kLocalOpen);
    }
    std::optional<Routed> last;
    for (uint32_t i = 0; i <= kIdle; ++i) ASSERT_TRUE(last = s.NextRouted());
    std::shared_ptr<void> kept;
    std::atomic<bool> handled{false};
    last->ch->OnMessage([&, ch = last->ch](std::string_view) {
      EXPECT_TRUE(signal->Wait());
      kept = ch->Hold();
      handled = true;
    });
    ASSERT_EQ(cl.Send(kLocalData, 2 * kIdle + 1, "q"), 0);
    ::shutdown(cl.fd(), SHUT_WR);
    while (cl.Read()) {
    }
    EXPECT_TRUE(cl.ended());
    EXPECT_TRUE(handled.load());
    EXPECT_TRUE(s.rec->Has(base::Level::Warn, "local client connection closed with answers still owed"));
  }
}

TEST(LocalServe, LongLabelsAreRefusedAndLoggedLabelsCut) {
  Server s;
  s.Start();
  Raw c(s.Sock());
  c.Hello();
  // One byte too many: refused with a close frame instead of an acknowledgement.
  ASSERT_EQ(c.Send(kLocalOpen, 1, std::string(kLocalMaxLabel + 1, 'l')), 0);
  auto f = c.Read();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->kind, kLocalClose);
  EXPECT_EQ(f->id, 1u);
  EXPECT_FALSE(s.NextRouted(0ms));
  auto refused = s.rec->Attrs("local channel label too long; refusing");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0]["label"], std::string(64, 'l') + "…");

  // The longest label is taken whole; the log holds its start, cut before
  // a character that would not fit.
  std::string longest = "a";
  for (int i = 0; i < 127; ++i) longest += "é";
  longest += "b";
  ASSERT_EQ(longest.size(), kLocalMaxLabel);
  c.Open(3, longest);
  auto r = s.NextRouted();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->ch->Label(), longest);
  std::string logged = "a";
  for (int i = 0; i < 31; ++i) logged += "é";
  auto incoming = s.rec->Attrs("incoming local channel");
  ASSERT_FALSE(incoming.empty());
  EXPECT_EQ(incoming.back()["label"], logged + "…");
}

TEST(LocalServe, ConnectionCapsHoldWhileAGoodClientIsServed) {
  auto welcomed = [](Raw& r) {
    (void)r.Send(kLocalHello, 0, R"({"token":")" + kToken + R"(","client":"capped"})");
    auto w = r.Read();
    return w && w->kind == kLocalWelcome;
  };
  auto still_open = [](Raw& r) {
    pollfd p{r.fd(), POLLIN, 0};
    return ::poll(&p, 1, 0) == 0;  // neither a byte nor the end
  };
  {
    SCOPED_TRACE("before the hello");
    Server s;
    s.opts.max_conns = 16;
    s.opts.max_unauthenticated = 3;
    s.opts.hello_wait = 60s;
    s.Start();
    std::vector<std::unique_ptr<Raw>> drips;
    for (int i = 0; i < 8; ++i) {
      drips.push_back(std::make_unique<Raw>(s.Sock()));
      ASSERT_TRUE(drips.back()->SendBytes(std::string(1, '\0')));  // the start of a hello, and no more
    }
    Raw good(s.Sock());
    ASSERT_TRUE(welcomed(good));
    good.Open(1, "ctl");
    EXPECT_TRUE(s.NextRouted());
    // The oldest waiting connections made room, one for each newcomer.
    for (int i = 0; i < 6; ++i) EXPECT_TRUE(drips[i]->EndsWithin(10s)) << i;
    for (int i = 6; i < 8; ++i) EXPECT_TRUE(still_open(*drips[i])) << i;
  }
  {
    SCOPED_TRACE("all connections");
    Server s;
    s.opts.max_conns = 4;
    s.Start();
    // Connect until served (a probe of Start may still hold a place for a moment).
    auto serve = [&](std::vector<std::unique_ptr<Raw>>& into) {
      return WaitUntil([&] {
        auto r = std::make_unique<Raw>(s.Sock());
        if (!welcomed(*r)) return false;
        into.push_back(std::move(r));
        return true;
      });
    };
    std::vector<std::unique_ptr<Raw>> served;
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(serve(served)) << i;
    const char* kAtCap = "local client socket at its connection limit; closing new connections";
    int warned = s.rec->Count(base::Level::Warn, kAtCap);
    for (int i = 0; i < 3; ++i) {
      Raw extra(s.Sock());
      EXPECT_FALSE(welcomed(extra)) << i;
      EXPECT_TRUE(extra.ended()) << i;
    }
    EXPECT_EQ(s.rec->Count(base::Level::Warn, kAtCap), warned + 1);  // one line for the burst
    // Once one leaves, a new client is served again.
    served.erase(served.begin());
    ASSERT_TRUE(serve(served));
    EXPECT_TRUE(s.rec->Has(base::Level::Info, "local client socket accepting connections again"));
  }
}

TEST(LocalServe, CapsLeaveMostDescriptorsToTheRestOfTheDaemon) {
  for (uint64_t nofile : {16ull, 256ull, 1024ull, 65536ull, 1ull << 40}) {
    SCOPED_TRACE(nofile);
    auto l = LocalConnLimits(nofile);
    EXPECT_GE(l.unauthenticated, 1u);
    EXPECT_LT(l.unauthenticated, l.conns);
    EXPECT_LE(l.conns * 4, nofile);
  }
  EXPECT_GE(LocalConnLimits(1024).conns, 64u);  // the usual soft limit still serves plenty of clients
}

// ---- the endpoint ----

TEST(LocalServe, StopEndsConnectionsAndRemovesTheSocket) {
  Server s;
  s.Start();
  Raw c(s.Sock());
  c.Hello();
  c.Open(1, "x");
  auto r = s.NextRouted();
  ASSERT_TRUE(r);
  Inbox in;
  in.Attach(r->ch);
  Raw waiting(s.Sock());  // still before its hello
  s.Stop();
  EXPECT_TRUE(s.result()) << s.result().error().message();
  EXPECT_TRUE(c.EndsWithin(5s));
  EXPECT_TRUE(waiting.EndsWithin(5s));
  EXPECT_TRUE(in.WaitClosed(0ms));
  EXPECT_FALSE(base::FileExists(s.Sock()));
}

TEST(LocalServe, ReplacesAStaleSocketAndRetriesABusyOne) {
  TempDir dir;
  std::string sock = dir.Join("client.sock");
  {
    // A socket file nobody listens on, as a crashed agent leaves it.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr;
    ASSERT_TRUE(LocalSocketAddress(sock, &addr));
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  }
  Deps deps;
  base::Stop stop1, stop2;
  auto rec2 = std::make_shared<testing::RecordingHandler>();
  std::thread first([&] { EXPECT_TRUE(ServeLocal(stop1, dir.path(), deps, base::Logger())); });
  ASSERT_TRUE(WaitUntil([&] {
    int err = 0;
    int fd = DialLocal(sock, 200ms, &err);
    if (fd >= 0) ::close(fd);
    return fd >= 0;
  }));
  // A second agent on the same folder finds the socket in use and keeps retrying.
  std::thread second([&] { EXPECT_TRUE(ServeLocal(stop2, dir.path(), deps, base::Logger(rec2))); });
  EXPECT_TRUE(WaitUntil([&] { return rec2->Has(base::Level::Warn, "local client socket not ready; retrying"); }));
  stop2.Raise();
  second.join();
  // The first is still serving.
  Raw c(sock);
  auto token = base::ReadFile(dir.Join("client-token"));
  ASSERT_TRUE(token);
  c.Hello(std::string(base::TrimSpace(*token)));
  stop1.Raise();
  first.join();
}

TEST(LocalServe, DefaultRouterClosesEveryLabel) {
  TempDir dir;
  Deps deps;
  base::Stop stop;
  auto rec = std::make_shared<LogRecorder>();
  std::thread t([&] { ServeLocal(stop, dir.path(), deps, base::Logger(rec)); });
  std::string sock = dir.Join("client.sock");
  ASSERT_TRUE(WaitUntil([&] { return base::FileExists(sock) && base::FileExists(dir.Join("client-token")); }));
  Raw c(sock);
  c.Hello(std::string(base::TrimSpace(*base::ReadFile(dir.Join("client-token")))));
  const std::string unknown = "ctlx" + std::string(200, 'x');
  for (const auto& [id, label] : {std::pair<uint32_t, std::string>{1, unknown}, {3, "ctl"}}) {
    SCOPED_TRACE(label.substr(0, 8));
    c.Open(id, label);
    auto f = c.Read();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->kind, kLocalClose);
    EXPECT_EQ(f->id, id);
  }
  auto warned = rec->Attrs("unknown data channel label; closing");
  ASSERT_EQ(warned.size(), 2u);
  EXPECT_EQ(warned[0]["label"], unknown.substr(0, 64) + "…");  // logged cut
  EXPECT_EQ(warned[1]["label"], "ctl");
  stop.Raise();
  t.join();
}

}  // namespace
}  // namespace quenlor::peer
