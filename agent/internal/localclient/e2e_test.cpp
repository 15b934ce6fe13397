// The client against the agent's real local socket server and control
// service, in this process.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <thread>

#include "agent/internal/ctl/ctl.h"
#include "agent/internal/localclient/localclient.h"
#include "agent/internal/peer/local/local.h"
#include "pkg/base/file.h"
#include "testsupport/tempdir.h"

namespace quenlor::localclient {
namespace {

using namespace std::chrono_literals;
using testsupport::TempDir;
using testsupport::WaitUntil;

/// Answers an automations call with JSON of the size its op names.
class SizedAutomations : public ctl::AutomationsService {
 public:
  base::Result<std::string> Call(std::string_view op, std::string_view args) override {
    if (op == "echo") return std::string(args);
    if (op == "fail") return base::Fail("no such automation");
    size_t n = std::stoul(std::string(op));
    return "\"" + std::string(n, 'j') + "\"";
  }
};

class Agent {
 public:
  Agent() {
    peer::Deps deps;
    deps.APIURL = "http://127.0.0.1:9";
    deps.DeviceID = "dev-e2e";
    ctl::Deps services;
    services.Automations = std::make_shared<SizedAutomations>();
    peer::LocalHandlers h;
    h.events = events;
    // "ctl" gets the control service, as the daemon routes it.
    h.route = [services, publish = events->Publisher()](
                  peer::DataChannelPtr ch, std::shared_ptr<peer::ChannelOpener> opener, base::Logger log) {
      if (ch->Label() != "ctl") return (void)ch->Close();
      ctl::ServeCtl(std::move(ch), services, std::move(opener), std::move(log), publish);
    };
    thread_ = std::thread([this, deps, h] { result_ = peer::ServeLocal(stop_, dir.path(), deps, base::Logger(), h); });
    EXPECT_TRUE(WaitUntil([&] { return static_cast<bool>(Dial(dir.path(), "probe")); }));
  }
  ~Agent() {
    stop_.Raise();
    thread_.join();
    EXPECT_TRUE(result_);
  }

  TempDir dir;
  std::shared_ptr<peer::Events> events = std::make_shared<peer::Events>();

 private:
  base::Stop stop_;
  std::thread thread_;
  base::Status result_;
};

v1::CtlRequest Automation(const std::string& op, const std::string& args = "") {
  v1::CtlRequest r;
  r.mutable_automations_call()->set_op(op);
  r.mutable_automations_call()->set_json(args);
  return r;
}

/// Reads a "ctlresp-" channel to its end and decodes the answer it carries.
std::optional<v1::CtlResponse> ReadChunked(Client& c, const v1::CtlResponse& announced) {
  EXPECT_TRUE(announced.has_chunked());
  auto ch = c.TakeOpened(10s);
  if (!ch) return std::nullopt;
  EXPECT_EQ(ch->Label, announced.chunked().channel_label());
  std::string all;
  while (auto m = ch->Msgs.Recv()) {
    EXPECT_LE(m->size(), 16384u);
    all += *m;
  }
  EXPECT_EQ(all.size(), announced.chunked().total_size());
  v1::CtlResponse full;
  if (!full.ParseFromString(all)) return std::nullopt;
  return full;
}

TEST(LocalSocketEndToEnd, InlineAndChunkedAnswersEventsAndTwoClients) {
  Agent agent;
  auto a = Dial(agent.dir.path(), "quenlor attach");
  ASSERT_TRUE(a) << a.error().message();
  auto b = Dial(agent.dir.path(), "desktop");
  ASSERT_TRUE(b) << b.error().message();

  // An inline answer.
  auto small = (*a)->Call(Automation("echo", R"({"n":1})"), 10s);
  ASSERT_TRUE(small) << small.error().message();
  EXPECT_EQ(small->req_id(), 1u);
  EXPECT_EQ(small->automations_result().json(), R"({"n":1})");

  // An answer too large for "ctl" comes on a channel the agent opens.
  auto big = (*a)->Call(Automation("300000"), 10s);
  ASSERT_TRUE(big) << big.error().message();
  EXPECT_EQ(big->req_id(), 2u);
  EXPECT_EQ(big->chunked().channel_label(), "ctlresp-2");
  auto full = ReadChunked(**a, *big);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->req_id(), 2u);
  EXPECT_EQ(full->automations_result().json().size(), 300002u);

  // Events reach every client's "events" channel.
  auto ev_a = (*a)->Open("events");
  auto ev_b = (*b)->Open("events");
  ASSERT_TRUE(ev_a && ev_b);
  ASSERT_TRUE(WaitUntil([&] {
    agent.events->PublishLocal("terminalControl", {{"sessionId", "s1"}, {"client", "phone"}});
    return (*ev_a)->Msgs.size() > 0 && (*ev_b)->Msgs.size() > 0;
  }));
  EXPECT_EQ((*ev_a)->Msgs.Recv(), R"({"kind":"terminalControl","data":{"sessionId":"s1","client":"phone"}})");
  (*ev_a)->Close();
  (*ev_b)->Close();

  // Both clients call at the same time; every answer finds its caller.
  auto hammer = [](Client& c, std::string tag) {
    for (int i = 0; i < 200; ++i) {
      std::string args = tag + std::to_string(i);
      auto r = c.Call(Automation("echo", args), 10s);
      if (!r || r->automations_result().json() != args) return false;
    }
    return true;
  };
  auto fa = std::async(std::launch::async, hammer, std::ref(**a), "a");
  auto fb = std::async(std::launch::async, hammer, std::ref(**b), "b");
  auto fa2 = std::async(std::launch::async, hammer, std::ref(**a), "a2-");
  EXPECT_TRUE(fa.get());
  EXPECT_TRUE(fb.get());
  EXPECT_TRUE(fa2.get());

  // An error answer.
  auto failed = (*b)->Call(Automation("fail"), 10s);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->automations_result().error(), "no such automation");
}

TEST(LocalSocketEndToEnd, AClientThatStopsReadingHoldsOnlyItself) {
  Agent agent;
  auto slow = Dial(agent.dir.path(), "slow");
  auto other = Dial(agent.dir.path(), "other");
  ASSERT_TRUE(slow && other);

  // An answer larger than what the client keeps for a caller who falls
  // behind and the socket together.
  constexpr size_t kHuge = 24u << 20;
  constexpr size_t kFrame = 16u << 10;  // the agent's framed writer cuts it so
  auto announced = (*slow)->Call(Automation(std::to_string(kHuge)), 10s);
  ASSERT_TRUE(announced) << announced.error().message();
  ASSERT_TRUE(announced->has_chunked());
  // The slow client takes nothing from its "ctlresp-" channel for now: its
  // queue fills to its bound in bytes, the client stops reading and the
  // agent's writer waits.
  std::shared_ptr<Channel> ch;
  ASSERT_TRUE(WaitUntil([&] {
    if (!ch) ch = (*slow)->TakeOpened(10ms);
    return ch && ch->Msgs.size() >= Channel::kMsgsBehind / kFrame - 8;
  }));
  EXPECT_LE(ch->Msgs.size(), Channel::kMsgsBehind / kFrame + 1);

  // The other client is served meanwhile.
  for (int i = 0; i < 20; ++i) {
    auto r = (*other)->Call(Automation("echo", std::to_string(i)), 10s);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->automations_result().json(), std::to_string(i));
  }

  // When the slow client reads again, the whole answer arrives.
  std::string all;
  while (auto m = ch->Msgs.Recv()) all += *m;
  ASSERT_EQ(all.size(), announced->chunked().total_size());
  v1::CtlResponse full;
  ASSERT_TRUE(full.ParseFromString(all));
  EXPECT_EQ(full.automations_result().json().size(), kHuge + 2);
  // And its "ctl" channel works again.
  auto after = (*slow)->Call(Automation("echo", "ok"), 10s);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->automations_result().json(), "ok");
}

TEST(LocalSocketEndToEnd, WrongTokenIsNotAccepted) {
  Agent agent;
  std::ofstream(agent.dir.Join("client-token")) << std::string(64, '0');  // the agent read its token at start
  auto c = Dial(agent.dir.path(), "x");
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "Quenlor on this computer didn't accept the connection (is it up to date?)");
}

}  // namespace
}  // namespace quenlor::localclient
