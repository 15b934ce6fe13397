// Outgoing sessions between two agents over real WebRTC on loopback.
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "agent/internal/peer/session/manager.h"
#include "pkg/base/format.h"
#include "testsupport/peer_sessions.h"

namespace quenlor::peer {
namespace {

using namespace sessiontest;

/// The label prefixes that "b" serves to another computer's agent.
const std::vector<std::string> kServedToAgents = {"sync-", "bundle-"};

/// Two agents of the same user, each knowing the other's key; "b" keeps
/// the channels that "a" opens on it.
struct TwoAgents {
  explicit TwoAgents(std::chrono::milliseconds dial_wait = std::chrono::milliseconds(kWait))
      : relay(std::make_shared<Relay>()),
        a(relay, "a", [&](ManagerOptions& o) { o.dial_wait = dial_wait; }),
        b(relay, "b", [&](ManagerOptions& o) {
          o.route = kept.Func();
          o.agent_labels = kServedToAgents;
        }) {
    a.Trust(b);
    b.Trust(a);
  }
  std::vector<v1::Envelope> Seen(v1::Envelope::KindCase kind) {
    std::vector<v1::Envelope> out;
    for (auto& e : relay->Seen())
      if (e.kind_case() == kind) out.push_back(e);
    return out;
  }

  std::shared_ptr<Relay> relay;
  Keeper kept;
  Agent a, b;
};

TEST(PeerDial, TheDialledComputerAnswersAndTheDiallerGetsItsChannel) {
  TwoAgents net;
  auto d = net.a.manager->Dial("b", "sync-abc", "sync");
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->channel->Label(), "sync-abc");
  EXPECT_TRUE(net.a.manager->peer(d->peer->SessionID())->Dialled());
  EXPECT_EQ(d->peer->Remote(), "b");
  EXPECT_EQ(d->peer->SessionID().size(), 32u);

  auto atB = net.kept.chans->Pop();
  ASSERT_TRUE(atB);
  EXPECT_EQ((*atB)->Label(), "sync-abc");
  auto bGot = Collect(*atB);
  auto aGot = Collect(d->channel);
  ASSERT_TRUE(d->channel->Send("want refs"));
  EXPECT_EQ(bGot->Pop().value_or(""), "want refs");
  ASSERT_TRUE((*atB)->Send("refs"));
  EXPECT_EQ(aGot->Pop().value_or(""), "refs");

  auto offers = net.Seen(v1::Envelope::kOffer);
  ASSERT_EQ(offers.size(), 1u);
  EXPECT_EQ(offers[0].offer().purpose(), "sync");
  EXPECT_EQ(offers[0].offer().from_device_kind(), v1::DEVICE_KIND_AGENT);
  EXPECT_TRUE(net.b.manager->peer(d->peer->SessionID())->FromAgent());
  EXPECT_EQ(net.a.rec->Attrs("offer sent").at(0).at("to"), "b");
  EXPECT_EQ(net.a.rec->Attrs("answer applied").at(0).at("from"), "b");
  EXPECT_EQ(net.a.rec->Attrs("offer sent").at(0).at("dial_to"), "b");
  // The dialler's candidates went out after its offer, so none was dropped.
  EXPECT_FALSE(net.b.rec->Has(base::Level::Debug, "candidate for unknown session"));
  EXPECT_FALSE(net.b.rec->Has(base::Level::Warn, "add ice candidate"));
  EXPECT_FALSE(net.a.rec->Has(base::Level::Warn, "add ice candidate"));

  // More channels on the same session.
  auto more = d->peer->OpenChannel("bundle-abc");
  ASSERT_TRUE(more) << more.error().message();
  auto bundle = net.kept.chans->Pop();
  ASSERT_TRUE(bundle);
  EXPECT_EQ((*bundle)->Label(), "bundle-abc");

  net.a.manager->Hangup(d->peer->SessionID(), "sync done");
  EXPECT_EQ(net.a.manager->LivePeerCount(), 0u);
  EXPECT_TRUE(WaitClosed(d->channel));
  EXPECT_EQ(net.a.rec->Attrs("closing peer").at(0).at("reason"), "sync done");
}

TEST(PeerDial, PurposeAndTheLimit) {
  struct Case {
    const char* label;
    const char* purpose;
  };
  // The offer carries the dialler's purpose, whatever the label.
  const Case cases[] = {{"sync-abc", "sync"}, {"ctl", "sync"}, {"sync-abc", ""}, {"ctl", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.label) + " with purpose \"" + c.purpose + "\"");
    TwoAgents net(200ms);
    // The service loses the offer: the dialler waits out its limit.
    std::string purpose = "(no offer)";
    net.relay->SetTap([&](v1::Envelope& e) {
      if (e.has_offer()) purpose = e.offer().purpose();
      return !e.has_offer();
    });
    auto d = net.a.manager->Dial("b", c.label, c.purpose);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().message(), "dial b: not connected within 200ms");
    EXPECT_EQ(purpose, c.purpose);
    EXPECT_EQ(net.a.manager->LivePeerCount(), 0u);
  }
}

TEST(PeerDial, AnAnswerThatFailsItsChecksLeavesTheDiallerWaiting) {
  const identity::Identity stranger = NewIdentity();
  struct Case {
    const char* name;
    std::function<void(TwoAgents&)> setup;
    std::function<void(v1::Answer&)> change;
    std::string err;
  };
  const Case cases[] = {
      {"forged signature", nullptr, [](v1::Answer& a) { (*a.mutable_fingerprint_sig())[0] ^= 1; },
       "verify answer: fingerprint signature verification failed"},
      // The pinned key only: no refresh for answers, even when the other
      // computer really rotated its key.
      {"rotated key",
       [](TwoAgents& n) {
         n.a.keys->Pin("b", NewIdentity().Public());
         n.a.keys->Fresh("b", n.b.identity.Public());
       },
       nullptr, "verify answer: fingerprint signature verification failed"},
      {"answered by another device", [&](TwoAgents& n) { n.a.keys->Pin("c", stranger.Public()); },
       [](v1::Answer& a) { a.set_from_device_id("c"); },
       "verify answer: answer from device \"c\", not from the dialled device \"b\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TwoAgents net;
    if (c.setup) c.setup(net);
    if (c.change) {
      net.relay->SetTap([&](v1::Envelope& e) {
        if (e.has_answer()) c.change(*e.mutable_answer());
        return true;
      });
    }
    auto dial = std::async(std::launch::async, [&] { return net.a.manager->Dial("b", "sync-1", ""); });
    ASSERT_TRUE(testsupport::WaitUntil([&] { return !net.a.rec->With("answer failed").empty(); }, kWait));
    EXPECT_EQ(net.a.rec->Attrs("answer failed").at(0).at("err"), c.err);
    EXPECT_EQ(net.a.keys->refreshes, 0);
    // The refused answer ended nothing: the dialler still waits (here until
    // the session is closed; its limit is the test above's).
    EXPECT_EQ(dial.wait_for(300ms), std::future_status::timeout);
    EXPECT_EQ(net.a.manager->LivePeerCount(), 1u);
    net.a.manager->Close();
    auto d = dial.get();
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().message(), "dial b: connection closed");
    EXPECT_EQ(net.a.manager->LivePeerCount(), 0u);
  }
}

TEST(PeerDial, RefusalByTheOtherComputerEndsTheWait) {
  TwoAgents net;
  net.b.keys->Forget("a");
  auto d = net.a.manager->Dial("b", "sync-1", "");
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message(),
            "dial b: the other computer refused: verify offer: couldn't check this device's identity key with the "
            "Quenlor server; try again in a moment");
  // The refusal wakes the dial a moment before the session is closed (by
  // the refusal's handler or by the failed dial, whichever comes first).
  EXPECT_TRUE(testsupport::WaitUntil([&] { return net.a.manager->LivePeerCount() == 0; }));
}

TEST(PeerDial, SessionErrorAfterTheChannelOpenedOnlyClosesTheSession) {
  TwoAgents net;
  auto d = net.a.manager->Dial("b", "sync-1", "");
  ASSERT_TRUE(d) << d.error().message();
  v1::Envelope env;
  env.mutable_session_error()->set_session_id(d->peer->SessionID());
  env.mutable_session_error()->set_message("late");
  net.relay->Deliver("a", env);
  EXPECT_TRUE(WaitClosed(d->channel));
  // The other agent closes a sync channel it has no service for, so the
  // channel may close before the session error is handled.
  EXPECT_TRUE(testsupport::WaitUntil([&] { return net.a.manager->LivePeerCount() == 0; }));
}

TEST(PeerDial, Refusals) {
  TwoAgents net;
  auto empty = net.a.manager->Dial("", "sync-1", "");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "dial: empty target device id");

  v1::Envelope env;
  env.mutable_answer()->set_session_id("0123456789abcdef0123456789abcdef");
  env.mutable_answer()->set_from_device_id("b");
  net.a.manager->HandleEnvelope(env);
  auto failed = net.a.rec->Attrs("answer failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].at("err"), "answer for unknown session 0123456789abcdef0123456789abcdef");
  EXPECT_EQ(failed[0].at("session_id"), "0123456789abcdef0123456789abcdef");
}

TEST(PeerDial, SessionIdsAre32LowerCaseHexCharacters) {
  std::set<std::string> ids;
  for (int i = 0; i < 64; i++) {
    auto id = newSessionID();
    ASSERT_TRUE(id);
    ASSERT_EQ(id->size(), 32u);
    EXPECT_EQ(id->find_first_not_of("0123456789abcdef"), std::string::npos) << *id;
    ids.insert(*id);
  }
  EXPECT_EQ(ids.size(), 64u);
}

// The other agent refuses a channel it does not serve, and the dialler opens
// the next one as soon as it sees the refusal: each time the next channel
// still reaches the other agent's services, with no pause between them.
TEST(PeerDial, AChannelOpenedRightAfterTheOtherAgentRefusedOneStillArrives) {
  TwoAgents net;
  auto d = net.a.manager->Dial("b", "sync-abc", "sync");
  ASSERT_TRUE(d) << d.error().message();
  ASSERT_TRUE(net.kept.chans->Pop());
  constexpr int kRounds = 8;
  for (int i = 0; i < kRounds; ++i) {
    SCOPED_TRACE(i);
    auto refused = d->peer->OpenChannel(base::Format("term-%d", i));
    ASSERT_TRUE(refused) << refused.error().message();
    ASSERT_TRUE(WaitClosed(*refused)) << "the refusal never came back";
    auto served = d->peer->OpenChannel(base::Format("bundle-%d", i));
    ASSERT_TRUE(served) << served.error().message();
    auto atB = net.kept.chans->Pop();
    ASSERT_TRUE(atB) << "the other agent never saw bundle-" << i;
    EXPECT_EQ((*atB)->Label(), base::Format("bundle-%d", i));
    (void)(*atB)->Close();
    ASSERT_TRUE(WaitClosed(*served));
  }
  EXPECT_EQ(net.b.rec->Count(base::Level::Warn, "refused channel from another agent (only project sync is served to agents)"),
            kRounds);
}

}  // namespace
}  // namespace quenlor::peer
