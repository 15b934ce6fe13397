// Two computers of the same user: the real agent program on one side, and
// on the other a dialler in the test process made of the parts the daemon
// is made of (the signalling client with the daemon's envelope handler and
// sender, the pinned-key store, the peer manager), signed in to the same
// stand-in as an agent device.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "agent/cmd/quenlor/peer_e2e_test.h"
#include "agent/cmd/quenlor/signalhooks.h"
#include "agent/internal/keys/keys.h"
#include "agent/internal/peer/deps.h"
#include "agent/internal/peer/session/manager.h"
#include "agent/internal/signal/signal.h"
#include "testsupport/log_records.h"

namespace quenlor::cmd {
namespace {

/// Sends through the signalling client, with envelopes for one device
/// addressed to another: a service that delivers an offer to the wrong
/// computer.
class MisroutingSender : public peer::Sender {
 public:
  explicit MisroutingSender(std::shared_ptr<peer::Sender> inner) : inner_(std::move(inner)) {}
  void Misroute(std::string from, std::string to) {
    std::lock_guard lk(mu_);
    from_ = std::move(from);
    to_ = std::move(to);
  }
  std::vector<v1::IceServer> ICEServers() override { return inner_->ICEServers(); }
  base::Status Send(const v1::Envelope& env) override {
    v1::Envelope out = env;
    std::lock_guard lk(mu_);
    if (!from_.empty()) {
      if (out.has_offer() && out.offer().to_device_id() == from_) out.mutable_offer()->set_to_device_id(to_);
      if (out.has_candidate() && out.candidate().to_device_id() == from_) out.mutable_candidate()->set_to_device_id(to_);
    }
    return inner_->Send(out);
  }

 private:
  std::shared_ptr<peer::Sender> inner_;
  std::mutex mu_;
  std::string from_, to_;
};

/// The other computer: device "dev-dialler", an agent.
struct Dialler {
  testsupport::TempDir dir;
  identity::Identity id;
  std::shared_ptr<testsupport::LogRecords> rec = std::make_shared<testsupport::LogRecords>();
  std::shared_ptr<signal::Client> client;
  std::shared_ptr<MisroutingSender> sender;
  std::shared_ptr<peer::Manager> manager;
  base::Stop stop;
  std::thread run;

  Dialler(AgentWorld& w, std::chrono::milliseconds dial_wait) {
    auto made = identity::Generate();
    EXPECT_TRUE(made);
    if (made) id = *made;
    w.service.AddDevice({"tok-dialler", "dev-dialler", v1::DEVICE_KIND_AGENT, id.Public()});
    base::Logger log(rec);
    auto slot = std::make_shared<PeerSlot>();
    signal::Options so;
    so.reconnectUnit = 50ms;
    so.reconnectMax = 200ms;
    auto c = signal::Client::New(w.server.URL(), "tok-dialler", envelopeHandler(slot, log), log.Component("signal"), so);
    EXPECT_TRUE(c) << c.error().message();
    if (!c) return;
    client = *c;
    sender = std::make_shared<MisroutingSender>(peerSender(client));
    peer::Deps deps;
    deps.Identity = id;
    deps.Signal = sender;
    deps.Resolver = peerKeys(keys::NewPinnedResolver(w.server.URL(), "tok-dialler", dir.Join("peer-keys.json"),
                                                     log.Component("keys")));
    deps.DeviceID = "dev-dialler";
    deps.Log = log.Component("peer");
    peer::ManagerOptions mo;
    mo.dial_wait = dial_wait;
    mo.connect = [](const rtc::Config& cfg) {
      rtc::Config loopback = cfg;
      loopback.local_addresses = {"127.0.0.1"};
      return rtc::NewPeerConnection(loopback);
    };
    manager = peer::NewManager(deps, mo);
    // Held weakly: the manager holds the client, which holds the slot.
    slot->Set([weak = std::weak_ptr<peer::Manager>(manager)](const v1::Envelope& env) {
      if (auto m = weak.lock()) m->HandleEnvelope(env);
    });
    run = std::thread([c = client, s = stop] { c->Run(s); });
    EXPECT_TRUE(w.service.WaitConnected("dev-dialler", 20s));
  }
  ~Dialler() {
    if (manager) manager->Close();
    stop.Raise();
    if (run.joinable()) run.join();
  }
};

TEST(TwoAgents, TheRealAgentAnswersADialAndServesAnotherComputerOnlySyncChannels) {
  AgentWorld w;
  Dialler d(w, 20s);
  ASSERT_TRUE(d.manager);

  {
    SCOPED_TRACE("gitsync-abc");
    auto dialled = d.manager->Dial("dev-agent", "gitsync-abc", "gitsync");
    ASSERT_TRUE(dialled) << dialled.error().message() << "\n" << w.Log();
    EXPECT_EQ(dialled->channel->Label(), "gitsync-abc");
    auto offer = w.service.WaitFor("dev-dialler", [&](const v1::Envelope& e) {
      return e.has_offer() && e.offer().session_id() == dialled->peer->SessionID();
    });
    ASSERT_TRUE(offer);
    EXPECT_EQ(offer->offer().purpose(), "gitsync");
    EXPECT_EQ(offer->offer().to_device_id(), "dev-agent");
    EXPECT_TRUE(w.agent->Saw("answer sent"));
    EXPECT_FALSE(d.rec->With("answer applied").empty());
    // The agent's sync responder serves the channel: a first message it
    // does not serve is answered with the refusal.
    auto box = testsupport::ChannelInbox::Of(dialled->channel);
    ASSERT_TRUE(dialled->channel->Send(R"({"t":"nonsense"})"));
    auto refusal = box->Next(40s);
    ASSERT_TRUE(refusal) << w.Log();
    EXPECT_EQ(*refusal, R"({"error":"expected init","t":"error"})");
    d.manager->closePeer(dialled->peer->SessionID(), "done");
  }
  {
    SCOPED_TRACE("ctl");
    auto dialled = d.manager->Dial("dev-agent", "ctl", "");
    ASSERT_TRUE(dialled) << dialled.error().message() << "\n" << w.Log();
    auto offer = w.service.WaitFor("dev-dialler", [&](const v1::Envelope& e) {
      return e.has_offer() && e.offer().session_id() == dialled->peer->SessionID();
    });
    ASSERT_TRUE(offer);
    EXPECT_EQ(offer->offer().purpose(), "");
    EXPECT_TRUE(w.agent->Saw("refused channel from another agent")) << w.Log();
    EXPECT_TRUE(testsupport::ChannelInbox::Of(dialled->channel)->WaitClosed()) << w.Log();
    d.manager->closePeer(dialled->peer->SessionID(), "done");
  }
  {
    SCOPED_TRACE("not connected");
    auto dialled = d.manager->Dial("dev-offline", "gitsync-abc", "gitsync");
    ASSERT_FALSE(dialled);
    EXPECT_EQ(dialled.error().message(),
              "dial dev-offline: the other computer refused: device dev-offline is not connected");
    EXPECT_EQ(d.manager->LivePeerCount(), 0u);
  }
}

TEST(TwoAgents, AnAnswerFromAnotherComputerThanTheDialledOneIsRefused) {
  AgentWorld w;
  // Long enough for the agent's answer to arrive well within it on a loaded
  // machine (its session would be gone, and the answer "unknown"), short
  // enough to be waited out.
  Dialler d(w, 15s);
  ASSERT_TRUE(d.manager);
  // The service hands the offer for dev-elsewhere to the real agent, which
  // answers it with a genuine signature of its own.
  d.sender->Misroute("dev-elsewhere", "dev-agent");
  auto dial =
      std::async(std::launch::async, [&] { return d.manager->Dial("dev-elsewhere", "gitsync-abc", "gitsync"); });
  ASSERT_TRUE(testsupport::WaitUntil([&] { return !d.rec->With("answer failed").empty(); }, 40s)) << w.Log();
  EXPECT_EQ(d.rec->Attrs("answer failed").at(0).at("err"),
            "verify answer: answer from device \"dev-agent\", not from the dialled device \"dev-elsewhere\"");
  EXPECT_TRUE(w.agent->Saw("answer sent"));
  auto dialled = dial.get();
  ASSERT_FALSE(dialled);
  EXPECT_EQ(dialled.error().message(), "dial dev-elsewhere: not connected within 15s");
  EXPECT_EQ(d.manager->LivePeerCount(), 0u);
}

}  // namespace
}  // namespace quenlor::cmd
