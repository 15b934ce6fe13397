// The control service over the real local client socket: one client that
// stops reading or sending, or that sends a flood, holds up no answer owed
// to it or to another client.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <map>
#include <set>
#include <thread>

#include "agent/internal/ctl/ctl.h"
#include "agent/internal/ctl/ctl_term_service.h"
#include "agent/internal/peer/local/local_test_client.h"
#include "agent/internal/term/manager.h"
#include "quenlor/v1/control.pb.h"

namespace quenlor::ctl {
namespace {

using namespace peer::localtest;
using peer::kLocalData;
using peer::kLocalOpen;

/// Serves "ctl" with a control object over the terminals, as the daemon
/// does; every other label is kept for the test.
void ServeCtlOn(Server& s, const std::shared_ptr<term::Manager>& manager) {
  Deps deps;
  deps.Term = std::make_shared<ManagerTerminals>(manager);
  s.route = [deps](DataChannelPtr ch, std::shared_ptr<ChannelOpener> opener, base::Logger log) {
    ServeCtl(std::move(ch), deps, std::move(opener), std::move(log), nullptr);
  };
}

/// A client whose own thread reads everything: it acknowledges the agent's
/// opens, throws away what comes on them and hands the answers on "ctl"
/// (channel 1) to Call.
class CtlClient {
 public:
  CtlClient(const std::string& sock, const std::string& name) : raw_(sock) {
    raw_.Hello(kToken, name);
    raw_.Open(1, "ctl");
    reader_ = std::thread([this] { Read(); });
  }
  ~CtlClient() {
    ::shutdown(raw_.fd(), SHUT_RDWR);
    reader_.join();
  }
  /// The answer to the request within the limit.
  std::optional<v1::CtlResponse> Call(v1::CtlRequest req, std::chrono::milliseconds limit = 2s) {
    uint64_t id;
    {
      std::lock_guard lk(mu_);
      id = ++next_;
    }
    req.set_req_id(id);
    if (raw_.Send(kLocalData, 1, req.SerializeAsString()) != 0) return std::nullopt;
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, limit, [&] { return answers_.contains(id); })) return std::nullopt;
    return answers_[id];
  }

 private:
  void Read() {
    for (;;) {
      auto f = raw_.Read(60s);
      if (!f) return;
      if (f->kind == kLocalOpen && f->id % 2 == 0) raw_.Send(kLocalOpen, f->id, "");
      if (f->kind != kLocalData || f->id != 1) continue;
      v1::CtlResponse r;
      if (!r.ParseFromString(f->payload)) continue;
      std::lock_guard lk(mu_);
      answers_[r.req_id()] = std::move(r);
      cv_.notify_all();
    }
  }

  Raw raw_;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t next_ = 0;
  std::map<uint64_t, v1::CtlResponse> answers_;
};

TEST(CtlLocal, AClientThatStopsSendingStillGetsItsAnswers) {
  // The control service answers pings inline, from the message callback.
  Server s;
  s.route = [](DataChannelPtr ch, std::shared_ptr<ChannelOpener> opener, base::Logger) {
    ServeCtl(std::move(ch), Deps{}, std::move(opener), base::Logger(), nullptr);
  };
  s.Start();
  Raw cl(s.Sock());
  cl.Hello();
  cl.Open(1, "ctl");
  constexpr int kPings = 100;
  for (int i = 1; i <= kPings; ++i) {
    v1::CtlRequest req;
    req.set_req_id(i);
    req.mutable_ping();
    ASSERT_EQ(cl.Send(kLocalData, 1, req.SerializeAsString()), 0);
  }
  ::shutdown(cl.fd(), SHUT_WR);

  std::vector<std::string> got;
  while (auto f = cl.Read()) {
    if (f->kind == kLocalData) got.push_back(f->payload);
  }
  EXPECT_TRUE(cl.ended());  // and then the agent closes the connection
  ASSERT_EQ(got.size(), size_t(kPings));
  for (int i = 0; i < kPings; ++i) {
    v1::CtlResponse resp;
    ASSERT_TRUE(resp.ParseFromString(got[i]));
    EXPECT_EQ(resp.req_id(), uint64_t(i + 1));
    EXPECT_TRUE(resp.has_ok());
  }
}

TEST(CtlLocal, AClientThatStopsReadingHoldsUpNoTerminalRequestOfAnother) {
  term::Options o;
  o.start = term::Start;
  o.scrollback = 1 << 20;
  auto manager = std::make_shared<term::Manager>(o);
  Server s;
  ServeCtlOn(s, manager);
  s.Start();

  enum class Act { kAttachAsTheStalled, kAttachAsAnother, kDetach, kKillThenList };
  struct Case {
    const char* name;
    Act act;
  } cases[] = {
      {"attach with the stalled client's name", Act::kAttachAsTheStalled},
      {"attach with another name", Act::kAttachAsAnother},
      {"detach, then another request", Act::kDetach},
      {"kill, then list", Act::kKillThenList},
  };
  auto attach = [](const std::string& sid, const std::string& client) {
    v1::CtlRequest req;
    auto* a = req.mutable_terminal_attach();
    a->set_session_id(sid);
    a->set_client(client);
    a->set_cols(80);
    a->set_rows(24);
    return req;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A few MiB of output, more than the socket holds and less than a
    // screen may have pending, then quiet.
    v1::TerminalCreate create;
    create.set_command("sh");
    create.add_args("-c");
    create.add_args("yes | head -c 3000000; exec sleep 600");
    auto sid = manager->Create(create);
    ASSERT_TRUE(sid) << sid.error().message();

    // Client A attaches, then stops reading while the program floods its screen.
    Raw a(s.Sock());
    struct Cleanup {
      Raw& a;
      term::Manager& m;
      std::string sid;
      ~Cleanup() {
        ::shutdown(a.fd(), SHUT_RDWR);
        (void)m.Kill(sid);
      }
    } cleanup{a, *manager, *sid};
    a.Hello(kToken, "desk-a");
    a.Open(1, "ctl");
    v1::CtlRequest req = attach(*sid, "desk-a");
    req.set_req_id(1);
    ASSERT_EQ(a.Send(kLocalData, 1, req.SerializeAsString()), 0);
    bool acked = false, attached = false;
    while (!(acked && attached)) {
      auto f = a.Read();
      ASSERT_TRUE(f);
      if (f->kind == kLocalOpen && f->id % 2 == 0) {
        EXPECT_EQ(f->payload, "term-" + *sid);
        ASSERT_EQ(a.Send(kLocalOpen, f->id, ""), 0);
        acked = true;
      } else if (f->kind == kLocalData && f->id == 1) {
        v1::CtlResponse resp;
        ASSERT_TRUE(resp.ParseFromString(f->payload));
        ASSERT_EQ(resp.body_case(), v1::CtlResponse::kTerminalAttached) << resp.ShortDebugString();
        attached = true;
      }
    }
    // Its socket is full once what it holds unread stops growing.
    int last = -1;
    ASSERT_TRUE(WaitUntil([&] {
      int now = a.Unread();
      bool full = now >= 4096 && now == last;
      last = now;
      return full;
    }));

    // Client B is answered within two seconds each time.
    CtlClient b(s.Sock(), "desk-b");
    v1::CtlRequest ping;
    ping.mutable_ping();
    v1::CtlRequest list;
    list.mutable_terminal_list();
    auto listed = [&] {
      auto l = b.Call(list);
      EXPECT_TRUE(l) << "list unanswered";
      if (!l) return true;
      for (const auto& info : l->terminal_list_result().sessions())
        if (info.session_id() == *sid) return true;
      return false;
    };
    switch (c.act) {
      case Act::kAttachAsTheStalled:
      case Act::kAttachAsAnother: {
        auto r = b.Call(attach(*sid, c.act == Act::kAttachAsTheStalled ? "desk-a" : "desk-c"));
        ASSERT_TRUE(r) << "attach unanswered";
        EXPECT_EQ(r->body_case(), v1::CtlResponse::kTerminalAttached) << r->ShortDebugString();
        break;
      }
      case Act::kDetach: {
        v1::CtlRequest detach;
        detach.mutable_terminal_detach()->set_session_id(*sid);
        auto r = b.Call(detach);
        ASSERT_TRUE(r) << "detach unanswered";
        EXPECT_TRUE(r->has_ok()) << r->ShortDebugString();
        EXPECT_TRUE(b.Call(ping)) << "ping after the detach unanswered";
        break;
      }
      case Act::kKillThenList: {
        v1::CtlRequest kill;
        kill.mutable_terminal_kill()->set_session_id(*sid);
        auto r = b.Call(kill);
        ASSERT_TRUE(r) << "kill unanswered";
        EXPECT_TRUE(r->has_ok()) << r->ShortDebugString();
        EXPECT_TRUE(WaitUntil([&] { return !listed(); }, 2s)) << "the killed session is still listed";
        break;
      }
    }
  }
}


TEST(CtlLocal, APasteIntoAProgramThatDoesNotReadHoldsUpNoRequestOfTheSameClient) {
  term::Options o;
  o.start = [](const std::string& command, const std::vector<std::string>& args, const std::string& cwd,
               uint32_t cols, uint32_t rows) {
    term::PTYOptions po;
    po.write_timeout = 300ms;
    return term::StartEnv(command, args, cwd, cols, rows, {}, po);
  };
  auto manager = std::make_shared<term::Manager>(o);
  Server s;
  ServeCtlOn(s, manager);
  s.Start();
  v1::CtlRequest create;
  // Raw and without echo, so that the terminal takes in no more than its
  // input buffer holds.
  create.mutable_terminal_create()->set_command("sh");
  create.mutable_terminal_create()->add_args("-c");
  create.mutable_terminal_create()->add_args("stty raw -echo; echo ready; exec sleep 600");
  auto sid = manager->Create(create.terminal_create());
  ASSERT_TRUE(sid) << sid.error().message();
  struct Killer {
    term::Manager& m;
    std::string sid;
    ~Killer() { (void)m.Kill(sid); }
  } killer{*manager, *sid};

  Raw c(s.Sock());
  c.Hello();
  c.Open(1, "ctl");
  v1::CtlRequest attach;
  attach.set_req_id(1);
  attach.mutable_terminal_attach()->set_session_id(*sid);
  attach.mutable_terminal_attach()->set_client("desk");
  ASSERT_EQ(c.Send(kLocalData, 1, attach.SerializeAsString()), 0);
  uint32_t term_id = 0;
  bool attached = false;
  while (!(term_id && attached)) {
    auto f = c.Read();
    ASSERT_TRUE(f);
    if (f->kind == kLocalOpen && f->id % 2 == 0) {
      term_id = f->id;
      ASSERT_EQ(c.Send(kLocalOpen, f->id, ""), 0);
    } else if (f->kind == kLocalData && f->id == 1) {
      attached = true;
    }
  }

  ASSERT_TRUE(WaitUntil([&] {
    auto out = manager->Output(*sid);
    return out && out->bytes.find("ready") != std::string::npos;
  }));
  // 16 MiB pasted into a program that never reads its input, then a kill
  // on the same connection: it is answered, and the session goes.
  std::atomic<bool> pasted{false};
  std::thread paster([&] {
    const std::string chunk(64u << 10, 'p');
    for (int i = 0; i < 256; ++i)
      if (c.Send(kLocalData, term_id, chunk) != 0) return;
    pasted = true;
  });
  struct Joiner {
    Raw& c;
    std::thread& t;
    ~Joiner() {
      ::shutdown(c.fd(), SHUT_RDWR);
      t.join();
    }
  } joiner{c, paster};
  // The agent takes the whole paste in (none of it reaches the program).
  ASSERT_TRUE(WaitUntil([&] { return pasted.load(); }, 20s));
  v1::CtlRequest kill;
  kill.set_req_id(2);
  kill.mutable_terminal_kill()->set_session_id(*sid);
  ASSERT_EQ(c.Send(kLocalData, 1, kill.SerializeAsString()), 0);
  bool killed = false;
  auto deadline = std::chrono::steady_clock::now() + 2s;
  while (!killed && std::chrono::steady_clock::now() < deadline) {
    auto f = c.Read(2s);
    if (!f) break;
    if (f->kind != kLocalData || f->id != 1) continue;
    v1::CtlResponse r;
    ASSERT_TRUE(r.ParseFromString(f->payload));
    killed = r.req_id() == 2 && r.has_ok();
  }
  EXPECT_TRUE(killed) << "the kill was not answered within two seconds";
  EXPECT_TRUE(WaitUntil([&] { return manager->List().empty(); }, 5s));
}


TEST(CtlLocal, ABurstOfLongRequestsIsAnsweredInFull) {
  term::Options o;
  o.start = term::Start;
  auto manager = std::make_shared<term::Manager>(o);
  Server s;
  ServeCtlOn(s, manager);
  s.Start();

  // Thousands of searches written at once, without waiting for answers:
  // each is answered, none is lost to a full queue.
  constexpr int kCount = 3000;
  Raw c(s.Sock());
  c.Hello();
  c.Open(1, "ctl");
  std::thread writer([&] {
    for (int i = 1; i <= kCount; ++i) {
      v1::CtlRequest req;
      req.set_req_id(uint64_t(i));
      req.mutable_terminal_search()->set_query("needle");
      if (c.Send(kLocalData, 1, req.SerializeAsString()) != 0) return;
    }
  });
  std::set<uint64_t> answered;
  while (answered.size() < size_t(kCount)) {
    auto f = c.Read(20s);
    if (!f || f->id != 1 || f->kind != kLocalData) break;
    v1::CtlResponse r;
    ASSERT_TRUE(r.ParseFromString(f->payload));
    EXPECT_TRUE(r.has_terminal_search_result()) << r.ShortDebugString();
    answered.insert(r.req_id());
  }
  writer.join();
  EXPECT_EQ(answered.size(), size_t(kCount));
  EXPECT_FALSE(s.rec->Has(base::Level::Warn, "local channel receive queue full; closing"));
}

}  // namespace
}  // namespace quenlor::ctl
