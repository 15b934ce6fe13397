#include "agent/internal/localclient/localclient.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <thread>

#include "agent/internal/peer/local/localsock.h"
#include "pkg/base/file.h"
#include "testsupport/tempdir.h"

namespace quenlor::localclient {
namespace {

using namespace std::chrono_literals;
using peer::LocalFrame;
using testsupport::TempDir;
using testsupport::WaitUntil;

/// A scripted agent: listens on client.sock of a temporary folder and lets
/// the test read and write raw frames on the one accepted connection.
class FakeAgent {
 public:
  explicit FakeAgent(std::string token = std::string(64, 'f')) {
    std::ofstream(dir.Join("client-token")) << "\n " << token << " \n";
    sockaddr_un addr;
    EXPECT_TRUE(peer::LocalSocketAddress(dir.Join("client.sock"), &addr));
    lfd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(::bind(lfd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(lfd_, 8), 0);
  }
  ~FakeAgent() {
    if (fd_ >= 0) ::close(fd_);
    ::close(lfd_);
  }

  void Accept() {
    fd_ = ::accept(lfd_, nullptr, nullptr);
    ASSERT_GE(fd_, 0);
    reader_ = std::make_unique<peer::LocalFrameReader>(fd_, peer::kLocalMaxLength);
  }
  std::optional<LocalFrame> Read(std::chrono::milliseconds d = 10s) {
    peer::SetLocalReadTimeout(fd_, d);
    LocalFrame f;
    int err = 0;
    if (reader_->Next(&f, &err) != peer::LocalFrameReader::Status::kFrame) return std::nullopt;
    return f;
  }
  int Send(uint8_t kind, uint32_t id, std::string_view payload) { return peer::WriteLocalFrame(fd_, kind, id, payload); }
  /// Writes bytes as they are, in one call where the socket takes them.
  bool SendRaw(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  void Hangup() { ::shutdown(fd_, SHUT_RDWR); }

  /// Accepts, checks the hello, welcomes, and acknowledges the "ctl" open.
  void Serve(std::string* hello = nullptr) {
    Accept();
    auto h = Read();
    ASSERT_TRUE(h);
    ASSERT_EQ(h->kind, peer::kLocalHello);
    EXPECT_EQ(h->id, 0u);
    if (hello) *hello = h->payload;
    ASSERT_EQ(Send(peer::kLocalWelcome, 0, R"({"apiUrl":"x","deviceId":"y","version":1})"), 0);
    auto open = Read();
    ASSERT_TRUE(open);
    EXPECT_EQ(open->kind, peer::kLocalOpen);
    EXPECT_EQ(open->id, 1u);
    EXPECT_EQ(open->payload, "ctl");
    ASSERT_EQ(Send(peer::kLocalOpen, 1, ""), 0);
  }

  /// Dial with the agent serving at the same time.
  std::unique_ptr<Client> Connect(std::string* hello = nullptr) {
    auto dial = std::async(std::launch::async, [&] { return Dial(dir.path(), "quenlor attach"); });
    Serve(hello);
    auto c = dial.get();
    EXPECT_TRUE(c) << c.error().message();
    return c ? std::move(*c) : nullptr;
  }

  TempDir dir;

 private:
  int lfd_ = -1;
  int fd_ = -1;
  std::unique_ptr<peer::LocalFrameReader> reader_;
};

v1::CtlResponse Answer(uint64_t id) {
  v1::CtlResponse r;
  r.set_req_id(id);
  r.mutable_ok();
  return r;
}

/// A connected client and the channels 2 and 4 that the agent opened
/// towards it, taken.
struct TwoChannels {
  std::unique_ptr<Client> c;
  std::shared_ptr<Channel> first, second;
};
TwoChannels ConnectWithTwo(FakeAgent& agent) {
  TwoChannels t;
  t.c = agent.Connect();
  if (!t.c) return t;
  for (uint32_t id : {2u, 4u}) {
    agent.Send(peer::kLocalOpen, id, "term-" + std::to_string(id));
    EXPECT_TRUE(agent.Read());  // the acknowledgement
  }
  t.first = t.c->TakeOpened(5s);
  t.second = t.c->TakeOpened(5s);
  return t;
}

TEST(Dial, NotRunning) {
  TempDir none;
  auto c = Dial(none.path(), "x");  // no token
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().Is(kNotRunning));
  EXPECT_EQ(c.error().message(), "Quenlor isn't running on this computer");

  std::ofstream(none.Join("client-token")) << std::string(64, 'a');
  c = Dial(none.path(), "x");  // nobody listening
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().Is(kNotRunning));
}

TEST(Dial, HelloCarriesNameAndTrimmedToken) {
  FakeAgent agent;
  std::string hello;
  auto c = agent.Connect(&hello);
  ASSERT_TRUE(c);
  EXPECT_EQ(hello, R"({"client":"quenlor attach","token":")" + std::string(64, 'f') + R"("})");
  EXPECT_FALSE(c->closed());
}

TEST(Dial, RefusedWithoutWelcome) {
  for (bool hangup : {true, false}) {
    SCOPED_TRACE(hangup ? "agent hangs up" : "agent sends another frame");
    FakeAgent agent;
    auto dial = std::async(std::launch::async, [&] { return Dial(agent.dir.path(), "x"); });
    agent.Accept();
    ASSERT_TRUE(agent.Read());
    if (hangup) agent.Hangup();
    else agent.Send(peer::kLocalOpen, 2, "term-1");
    auto c = dial.get();
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().message(), "Quenlor on this computer didn't accept the connection (is it up to date?)");
  }
}

TEST(Client, SendSplitsIntoFramesOf16KiB) {
  FakeAgent agent;
  auto c = agent.Connect();
  ASSERT_TRUE(c);
  auto opening = std::async(std::launch::async, [&] { return c->Open("exec-1"); });
  auto open = agent.Read();
  ASSERT_TRUE(open);
  EXPECT_EQ(open->id, 3u);  // odd ids: ctl had 1
  EXPECT_EQ(open->payload, "exec-1");
  agent.Send(peer::kLocalOpen, 3, "");
  auto ch = opening.get();
  ASSERT_TRUE(ch);
  EXPECT_EQ((*ch)->Label, "exec-1");

  std::string data(40000, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i % 251);
  ASSERT_TRUE((*ch)->Send(data));
  ASSERT_TRUE((*ch)->Send(""));  // nothing
  std::string joined;
  for (size_t want : {16384u, 16384u, 7232u}) {
    auto f = agent.Read();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->kind, peer::kLocalData);
    EXPECT_EQ(f->id, 3u);
    EXPECT_EQ(f->payload.size(), want);
    joined += f->payload;
  }
  EXPECT_EQ(joined, data);
  (*ch)->Close();
  auto f = agent.Read();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->kind, peer::kLocalClose);  // the empty Send wrote nothing before it
  EXPECT_EQ(f->id, 3u);
  (*ch)->Close();  // not registered any more: nothing written
  ASSERT_TRUE((*ch)->Send("x"));
  f = agent.Read();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->kind, peer::kLocalData);
}

TEST(Client, CallMatchesAnswersByRequestId) {
  FakeAgent agent;
  auto c = agent.Connect();
  ASSERT_TRUE(c);
  auto call = [&](std::chrono::milliseconds limit) {
    return std::async(std::launch::async, [&c, limit] {
      v1::CtlRequest req;
      req.mutable_terminal_list();
      return c->Call(req, limit);
    });
  };

  auto first = call(10s);
  auto f = agent.Read();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->id, 1u);
  v1::CtlRequest req;
  ASSERT_TRUE(req.ParseFromString(f->payload));
  EXPECT_EQ(req.req_id(), 1u);
  EXPECT_TRUE(req.has_terminal_list());
  agent.Send(peer::kLocalData, 1, "not a response \xff\xff");     // skipped
  agent.Send(peer::kLocalData, 1, Answer(99).SerializeAsString());  // nobody waits for 99
  agent.Send(peer::kLocalData, 1, Answer(1).SerializeAsString());
  agent.Send(peer::kLocalData, 1, Answer(1).SerializeAsString());  // a second answer is dropped
  auto r1 = first.get();
  ASSERT_TRUE(r1) << r1.error().message();
  EXPECT_EQ(r1->req_id(), 1u);
  EXPECT_TRUE(r1->has_ok());

  auto second = call(10s);
  f = agent.Read();
  ASSERT_TRUE(f);
  ASSERT_TRUE(req.ParseFromString(f->payload));
  EXPECT_EQ(req.req_id(), 2u);
  v1::CtlResponse err;
  err.set_req_id(2);
  err.mutable_error()->set_code(v1::CtlError::ERROR_CODE_NOT_FOUND);
  err.mutable_error()->set_message("term: session not found");
  agent.Send(peer::kLocalData, 1, err.SerializeAsString());
  auto r2 = second.get();
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().message(), "term: session not found");

  auto third = call(50ms);  // never answered
  ASSERT_TRUE(agent.Read());
  auto r3 = third.get();
  ASSERT_FALSE(r3);
  EXPECT_EQ(r3.error().message(), "Quenlor on this computer didn't answer in time");
}

TEST(Client, ACallThatReadsItsAnswerLeavesNoFrameBehindIt) {
  FakeAgent agent;
  auto c = agent.Connect();
  ASSERT_TRUE(c);
  agent.Send(peer::kLocalOpen, 2, "term-2");
  ASSERT_TRUE(agent.Read());  // the acknowledgement
  auto term = c->TakeOpened(5s);
  ASSERT_TRUE(term);
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    auto call = std::async(std::launch::async, [&] {
      v1::CtlRequest req;
      req.mutable_ping();
      return c->Call(req, 10s);
    });
    ASSERT_TRUE(agent.Read());  // the request
    // The answer comes in one write between frames of another channel; the
    // agent then sends nothing more, so whatever the call's reading leaves
    // unread is never delivered.
    std::string bytes = peer::EncodeLocalFrame(peer::kLocalData, 2, "before");
    bytes += peer::EncodeLocalFrame(peer::kLocalData, 1, Answer(round + 1).SerializeAsString());
    for (int i = 0; i < 8; ++i) bytes += peer::EncodeLocalFrame(peer::kLocalData, 2, "after-" + std::to_string(i));
    ASSERT_TRUE(agent.SendRaw(bytes));
    auto r = call.get();
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->req_id(), static_cast<uint64_t>(round + 1));
    EXPECT_EQ(term->Msgs.RecvFor(10s), "before");
    for (int i = 0; i < 8; ++i) ASSERT_EQ(term->Msgs.RecvFor(10s), "after-" + std::to_string(i));
  }
}

TEST(Client, ClosingWhileACallWaitsFailsItAtOnce) {
  for (bool by_agent : {false, true}) {
    SCOPED_TRACE(by_agent ? "agent hangs up" : "client closes");
    FakeAgent agent;
    auto c = agent.Connect();
    ASSERT_TRUE(c);
    auto waiting = std::async(std::launch::async, [&] {
      v1::CtlRequest req;
      req.mutable_terminal_list();
      return c->Call(req, 60s);
    });
    ASSERT_TRUE(agent.Read());
    if (by_agent) agent.Hangup();
    else c->Close();
    ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
    auto r = waiting.get();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(kNotRunning));
    EXPECT_TRUE(WaitUntil([&] { return c->closed(); }));
    // Later calls and opens fail too.
    v1::CtlRequest req;
    EXPECT_TRUE(c->Call(req, 1s).error().Is(kNotRunning));
    EXPECT_TRUE(c->Open("x").error().Is(kNotRunning));
  }
}

TEST(Client, ChannelsOpenedByTheAgent) {
  FakeAgent agent;
  auto c = agent.Connect();
  ASSERT_TRUE(c);
  for (uint32_t i = 0; i < 9; ++i) ASSERT_EQ(agent.Send(peer::kLocalOpen, 2 + 2 * i, "term-" + std::to_string(i)), 0);
  for (uint32_t i = 0; i < 9; ++i) {
    auto ack = agent.Read();
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->kind, peer::kLocalOpen);
    EXPECT_EQ(ack->id, 2 + 2 * i);
    EXPECT_TRUE(ack->payload.empty());
  }
  // The ninth found the queue full: closed at once.
  auto closed = agent.Read();
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->kind, peer::kLocalClose);
  EXPECT_EQ(closed->id, 18u);

  agent.Send(peer::kLocalData, 2, "screen");
  agent.Send(peer::kLocalData, 18, "dropped");
  agent.Send(peer::kLocalClose, 2, "");
  auto first = c->TakeOpened(1s);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Label, "term-0");
  EXPECT_EQ(first->id(), 2u);
  EXPECT_EQ(first->Msgs.Recv(), "screen");
  EXPECT_EQ(first->Msgs.Recv(), std::nullopt);  // ended by the agent's close
  for (int i = 1; i < 8; ++i) {
    auto ch = c->TakeOpened(1s);
    ASSERT_TRUE(ch);
    EXPECT_EQ(ch->Label, "term-" + std::to_string(i));
  }
  EXPECT_FALSE(c->TakeOpened(0ms));
  // The end of the connection ends every channel's messages and the opened queue.
  auto fourth_id = 8u;
  agent.Send(peer::kLocalData, fourth_id, "last");
  agent.Hangup();
  EXPECT_TRUE(WaitUntil([&] { return c->closed(); }));
  EXPECT_FALSE(c->TakeOpened(1s));
}

TEST(Client, LateAcknowledgementIsIgnored) {
  FakeAgent agent;
  auto c = agent.Connect();
  ASSERT_TRUE(c);
  auto ch = c->Open("fwd-1", 100ms);  // acknowledged only after the wait has ended
  ASSERT_FALSE(ch);
  EXPECT_EQ(ch.error().message(), "timed out opening fwd-1");
  auto open = agent.Read();
  ASSERT_TRUE(open);
  EXPECT_EQ(open->id, 3u);
  agent.Send(peer::kLocalOpen, 3, "");
  agent.Send(peer::kLocalData, 3, "for nobody");
  // The client goes on: the next open is id 5.
  auto next = std::async(std::launch::async, [&] { return c->Open("fwd-2"); });
  open = agent.Read();
  ASSERT_TRUE(open);
  EXPECT_EQ(open->id, 5u);
  agent.Send(peer::kLocalOpen, 5, "");
  EXPECT_TRUE(next.get());
}

TEST(Client, AChannelWhoseCallerFallsBehindHoldsUpNoOther) {
  FakeAgent agent;
  auto [c, behind, live] = ConnectWithTwo(agent);
  ASSERT_TRUE(c && behind && live);

  // Nobody reads the first channel; far more than its capacity comes for it.
  const size_t kMore = Channel::kMsgsCapacity + 100;
  for (size_t i = 0; i < kMore; ++i) ASSERT_EQ(agent.Send(peer::kLocalData, 2, "m" + std::to_string(i)), 0);
  // The other channel and the control answers still come through.
  ASSERT_EQ(agent.Send(peer::kLocalData, 4, "live"), 0);
  auto got = live->Msgs.RecvFor(10s);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "live");
  auto call = std::async(std::launch::async, [&] {
    v1::CtlRequest req;
    req.mutable_ping();
    return c->Call(req, 10s);
  });
  auto req = agent.Read();
  ASSERT_TRUE(req);
  agent.Send(peer::kLocalData, 1, Answer(1).SerializeAsString());
  ASSERT_EQ(call.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(call.get());
  // What waited for the first channel is all there, in order.
  EXPECT_EQ(behind->Msgs.size(), kMore);
  for (size_t i = 0; i < kMore; ++i) {
    auto m = behind->Msgs.RecvFor(0s);
    ASSERT_TRUE(m) << i;
    EXPECT_EQ(*m, "m" + std::to_string(i));
  }
  c->Close();
  EXPECT_TRUE(WaitUntil([&] { return c->closed(); }));
  EXPECT_FALSE(behind->Msgs.Recv());
  c.reset();  // joins the client's tasks
}

TEST(Client, AReceiverReadingForItselfDeliversEveryChannelInOrder) {
  FakeAgent agent;
  auto [c, mine, other] = ConnectWithTwo(agent);
  ASSERT_TRUE(c && mine && other);
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    // A receiver waits on its channel while a call waits for its answer;
    // the other channel's frames, the answer and its own message come in
    // one write, with more of the other channel after it.
    auto recv = std::async(std::launch::async, [&] { return mine->Msgs.RecvFor(20s); });
    auto call = std::async(std::launch::async, [&] {
      v1::CtlRequest req;
      req.mutable_ping();
      return c->Call(req, 20s);
    });
    ASSERT_TRUE(agent.Read());  // the request
    std::string bytes;
    for (int i = 0; i < 4; ++i) bytes += peer::EncodeLocalFrame(peer::kLocalData, 4, "o" + std::to_string(i));
    bytes += peer::EncodeLocalFrame(peer::kLocalData, 1, Answer(round + 1).SerializeAsString());
    bytes += peer::EncodeLocalFrame(peer::kLocalData, 2, "mine-" + std::to_string(round));
    for (int i = 4; i < 8; ++i) bytes += peer::EncodeLocalFrame(peer::kLocalData, 4, "o" + std::to_string(i));
    ASSERT_TRUE(agent.SendRaw(bytes));
    EXPECT_EQ(recv.get(), "mine-" + std::to_string(round));
    auto r = call.get();
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->req_id(), static_cast<uint64_t>(round + 1));
    for (int i = 0; i < 8; ++i) EXPECT_EQ(other->Msgs.RecvFor(10s), "o" + std::to_string(i));
  }
  // A receiver waiting without limit returns when its queue is ended by
  // another thread, and when the connection ends.
  auto waiting = std::async(std::launch::async, [&] { return mine->Msgs.Recv(); });
  ASSERT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
  mine->Msgs.Close();
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(waiting.get());
  waiting = std::async(std::launch::async, [&] { return other->Msgs.Recv(); });
  ASSERT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
  agent.Hangup();
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(waiting.get());
  EXPECT_TRUE(WaitUntil([&] { return c->closed(); }));
}

TEST(Client, AReceiverWaitsWhileAChannelIsFarBehind) {
  FakeAgent agent;
  auto [c, behind, live] = ConnectWithTwo(agent);
  ASSERT_TRUE(c && behind && live);
  // More than the channel may hold unread, then a message for the other
  // channel, written by a task since the client stops reading.
  const std::string chunk(64 << 10, 'b');
  const size_t kFrames = Channel::kMsgsBehind / chunk.size() + Channel::kMsgsCapacity;
  auto sent = std::async(std::launch::async, [&] {
    for (size_t i = 0; i < kFrames; ++i)
      if (agent.Send(peer::kLocalData, 2, std::to_string(i) + chunk) != 0) return false;
    return agent.Send(peer::kLocalData, 4, "live") == 0;
  });
  // The receiver of the other channel waits while the first one is too far
  // behind, and gets its message once that one is read.
  auto recv = std::async(std::launch::async, [&] { return live->Msgs.RecvFor(60s); });
  ASSERT_TRUE(WaitUntil([&] { return behind->Msgs.size() > Channel::kMsgsCapacity; }, 30s));
  // Its message comes after half the first channel's frames that are not read yet.
  EXPECT_EQ(recv.wait_for(0s), std::future_status::timeout);
  for (size_t i = 0; i < kFrames; ++i) {
    auto m = behind->Msgs.RecvFor(30s);
    ASSERT_TRUE(m) << i;
    ASSERT_EQ(*m, std::to_string(i) + chunk);
  }
  EXPECT_EQ(recv.get(), "live");
  EXPECT_TRUE(sent.get());
}

TEST(Queue, PushOverWaitsOnlyBeyondBothTheCapacityAndTheWeight) {
  Queue<std::string> q(2);
  // Beyond the capacity but within the weight: at once.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(q.PushOver("x" + std::to_string(i), 10, 45));
  EXPECT_EQ(q.size(), 4u);
  EXPECT_FALSE(q.TryPush("no room"));
  // Beyond both: the item is queued, and the pusher waits until the
  // receiver has caught up.
  auto pushing = std::async(std::launch::async, [&] { return q.PushOver("x4", 10, 45); });
  ASSERT_EQ(pushing.wait_for(50ms), std::future_status::timeout);
  EXPECT_EQ(q.size(), 5u);
  EXPECT_EQ(q.Recv(), "x0");
  ASSERT_EQ(pushing.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(pushing.get());
  // Closing releases a waiting pusher; later pushes fail.
  auto held = std::async(std::launch::async, [&] { return q.PushOver("x5", 10, 45); });
  ASSERT_EQ(held.wait_for(50ms), std::future_status::timeout);
  q.Close();
  ASSERT_EQ(held.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(held.get());
  EXPECT_FALSE(q.PushOver("late", 1, 100));
  for (int i = 1; i < 6; ++i) EXPECT_EQ(q.Recv(), "x" + std::to_string(i));
  EXPECT_FALSE(q.Recv());
}

}  // namespace
}  // namespace quenlor::localclient
