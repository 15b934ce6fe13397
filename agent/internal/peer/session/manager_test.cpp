// Accepted sessions over real WebRTC on loopback: a phone offers, the agent
// checks the offer, answers and routes the phone's channels.
#include "agent/internal/peer/session/manager.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "testsupport/peer_sessions.h"
#include "testsupport/tempdir.h"
#include "quenlor/v1/control.pb.h"

namespace quenlor::peer {
namespace {

using namespace sessiontest;
using Time = std::chrono::system_clock::time_point;

std::string PingRequest(uint64_t id) {
  v1::CtlRequest r;
  r.set_req_id(id);
  r.mutable_ping();
  return r.SerializeAsString();
}

/// Sends a ping on a "ctl" channel and waits for its ok.
bool Pings(const std::shared_ptr<rtc::DataChannel>& ctl, uint64_t id) {
  auto box = Collect(ctl);
  if (!ctl->Send(PingRequest(id))) return false;
  while (auto m = box->Pop()) {
    v1::CtlResponse r;
    if (r.ParseFromString(*m) && r.req_id() == id) return r.has_ok();
  }
  return false;
}

std::string ErrorText(PhoneSession& s) {
  auto e = s.errors.Pop();
  if (!e) return "(no session error)";
  EXPECT_EQ(e->code(), "offer_failed");
  return e->message();
}

TEST(PeerManager, AcceptedSessionRoutesCtlEventsAndAgentChannels) {
  auto relay = std::make_shared<Relay>();
  Agent agent(relay);
  Phone phone(relay);
  agent.Trust(phone);

  auto s = phone.Connect("s1", "ctl");
  ASSERT_TRUE(s);
  EXPECT_EQ(agent.manager->LivePeerCount(), 1u);
  EXPECT_TRUE(Pings(s->first, 1));
  auto sent = agent.rec->Attrs("answer sent");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].at("to"), "phone");
  EXPECT_EQ(sent[0].at("session_id"), "s1");
  EXPECT_EQ(agent.rec->Attrs("incoming data channel").at(0).at("label"), "ctl");
  EXPECT_FALSE(agent.rec->Has(base::Level::Warn, "add ice candidate"));

  // "events" joins the peers' fan-out.
  auto ev = s->Open("events");
  ASSERT_TRUE(ev);
  auto events = Collect(ev);
  std::optional<std::string> got;
  for (int i = 0; i < 200 && !got; i++) {
    agent.events->Publish("sync", {{"sessionId", "x"}});
    got = events->Pop(100ms);
  }
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, R"({"kind":"sync","data":{"sessionId":"x"}})");

  // The agent opens a terminal channel towards the phone.
  auto p = agent.manager->peer("s1");
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->FromAgent());
  EXPECT_EQ(p->Remote(), "phone");
  auto term = p->OpenChannel("term-0123abcd");
  ASSERT_TRUE(term) << term.error().message();
  auto atPhone = s->incoming.Pop();
  ASSERT_TRUE(atPhone);
  EXPECT_EQ((*atPhone)->Label(), "term-0123abcd");
  auto phoneGot = Collect(*atPhone);
  auto agentGot = Collect(*term);
  ASSERT_TRUE((*term)->Send("screen bytes"));
  EXPECT_EQ(phoneGot->Pop().value_or(""), "screen bytes");
  ASSERT_TRUE((*atPhone)->Send("keys"));
  EXPECT_EQ(agentGot->Pop().value_or(""), "keys");
}

TEST(PeerManager, RefusedOffersLeaveTheLiveSessionWorking) {
  auto relay = std::make_shared<Relay>();
  Agent agent(relay);
  Phone phone(relay);
  agent.Trust(phone);
  Phone tablet(relay, "tablet");  // a device whose key the agent cannot get
  tablet.agentKey = agent.identity.Public();

  // The agent's corrected clock stands still at a whole second.
  const Time t0 = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  agent.clock.Freeze(t0);

  auto live = phone.Start("live");
  v1::Envelope liveOffer = phone.Offer(live, t0);
  ASSERT_TRUE(live->SendOffer(liveOffer));
  ASSERT_TRUE(PhoneSession::WaitOpen(live->first));

  const identity::Identity stranger = NewIdentity();
  auto off = [](std::string_view age) {
    return "verify offer: offer timestamp is " + std::string(age) +
           " off this computer's clock (allowed ±1m0s): check the date and time on both computers";
  };
  struct Case {
    const char* name;
    std::chrono::nanoseconds stamp;  // the offer's time against t0
    std::chrono::nanoseconds clock;  // the agent's clock against t0
    std::function<void(v1::Envelope&)> change;
    std::string want;  // "" accepted
    Phone* from = nullptr;
  };
  const Case cases[] = {
      {"forged", 0s, 0s,
       [&](v1::Envelope& e) {
         auto* o = e.mutable_offer();
         o->set_fingerprint_sig(*stranger.SignFingerprint(*identity::ExtractFingerprint(o->sdp()), o->session_id(),
                                                          o->nonce(), o->ts_unix()));
       },
       "verify offer: fingerprint signature verification failed"},
      {"unsigned", 0s, 0s, [](v1::Envelope& e) { e.mutable_offer()->clear_fingerprint_sig(); },
       "verify offer: offer missing fingerprint signature"},
      {"without nonce", 0s, 0s, [](v1::Envelope& e) { e.mutable_offer()->clear_nonce(); },
       "verify offer: offer missing nonce"},
      {"exactly 60 s old", -60s, 0s, nullptr, ""},
      {"60 s and a nanosecond old", -60s, 1ns, nullptr, off("1m0s")},
      {"61 s old", -61s, 0s, nullptr, off("1m1s")},
      {"exactly 60 s ahead", 60s, 0s, nullptr, ""},
      {"60 s and a nanosecond ahead", 60s, -1ns, nullptr, off("-1m0s")},
      {"90 s ahead", 90s, 0s, nullptr, off("-1m30s")},
      {"unknown device", 0s, 0s, nullptr,
       "verify offer: couldn't check this device's identity key with the Quenlor server; try again in a moment",
       &tablet},
      {"without session id", 0s, 0s, [](v1::Envelope& e) { e.mutable_offer()->clear_session_id(); },
       "offer without session_id"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Phone& from = c.from ? *c.from : phone;
    auto s = from.Start("case-" + std::to_string(n++));
    ASSERT_TRUE(s);
    agent.clock.Freeze(t0 + std::chrono::duration_cast<std::chrono::system_clock::duration>(c.clock));
    v1::Envelope env = from.Offer(s, t0 + std::chrono::duration_cast<std::chrono::system_clock::duration>(c.stamp));
    if (c.change) c.change(env);
    if (env.offer().session_id().empty()) {
      // A session error for no session reaches no session of the phone.
      const size_t before = agent.rec->With("offer failed").size();
      ASSERT_TRUE(s->SendOffer(env));
      ASSERT_TRUE(testsupport::WaitUntil([&] { return agent.rec->With("offer failed").size() > before; }));
      EXPECT_EQ(agent.rec->Attrs("offer failed").back().at("err"), c.want);
      continue;
    }
    ASSERT_TRUE(s->SendOffer(env));
    if (c.want.empty()) {
      EXPECT_TRUE(testsupport::WaitUntil([&] { return s->answered.load(); }, kWait));
      EXPECT_EQ(s->errors.Size(), 0u);
    } else {
      EXPECT_EQ(ErrorText(*s), c.want);
      EXPECT_FALSE(s->answered);
    }
  }
  EXPECT_EQ(agent.rec->Attrs("no pinned key for device; offer refused").at(0).at("from"), "tablet");

  // The replayed offer of the live session is refused without touching it.
  agent.clock.Freeze(t0);
  auto replay = phone.Start("live-replay");
  v1::Envelope again = liveOffer;
  ASSERT_TRUE(phone.signal->Send(again));
  ASSERT_TRUE(testsupport::WaitUntil([&] {
    for (auto& a : agent.rec->Attrs("offer failed"))
      if (a.at("err") == "verify offer: offer nonce replayed" && a.at("session_id") == "live") return true;
    return false;
  }));
  EXPECT_TRUE(agent.manager->peer("live"));
  EXPECT_TRUE(Pings(live->first, 42));
}

TEST(PeerManager, OfferFromNoDeviceIsRefusedWithoutKeyLookup) {
  auto relay = std::make_shared<Relay>();
  Agent agent(relay);
  Phone phone(relay);
  agent.Trust(phone);
  // The service stamps the sender; an offer it left unstamped names nobody.
  relay->SetTap([](v1::Envelope& e) {
    if (e.has_offer()) e.mutable_offer()->clear_from_device_id();
    return true;
  });
  auto s = phone.Start("anon");
  ASSERT_TRUE(s->SendOffer(phone.Offer(s)));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return !agent.rec->With("offer failed").empty(); }));
  EXPECT_EQ(agent.rec->Attrs("offer failed").at(0).at("err"), "verify offer: offer without from_device_id");
  EXPECT_FALSE(agent.rec->Has(base::Level::Warn, "no pinned key for device; offer refused"));
  // The failure is logged before the error goes out: wait for the error itself.
  EXPECT_TRUE(testsupport::WaitUntil([&] {
    for (auto& e : relay->Seen())
      if (e.has_session_error() && e.session_error().code() == "offer_failed" &&
          e.session_error().message() == "verify offer: offer without from_device_id")
        return true;
    return false;
  }));
  EXPECT_EQ(agent.manager->LivePeerCount(), 0u);
}

TEST(PeerManager, ForgedOfferDoesNotUseUpTheGenuineNonce) {
  auto relay = std::make_shared<Relay>();
  Agent agent(relay);
  Phone phone(relay);
  agent.Trust(phone);
  const identity::Identity stranger = NewIdentity();

  auto s = phone.Start("s1");
  v1::Envelope genuine = phone.Offer(s);
  v1::Envelope forged = genuine;
  auto* o = forged.mutable_offer();
  o->set_fingerprint_sig(
      *stranger.SignFingerprint(*identity::ExtractFingerprint(o->sdp()), o->session_id(), o->nonce(), o->ts_unix()));
  for (int i = 0; i < 2; i++) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(phone.signal->Send(forged));
    EXPECT_EQ(ErrorText(*s), "verify offer: fingerprint signature verification failed");
  }
  ASSERT_TRUE(s->SendOffer(genuine));
  ASSERT_TRUE(PhoneSession::WaitOpen(s->first));
  EXPECT_TRUE(Pings(s->first, 1));
  EXPECT_EQ(s->errors.Size(), 0u);
}

TEST(PeerManager, OfferPassesWithARotatedKeyAfterOneRefresh) {
  auto relay = std::make_shared<Relay>();
  Agent agent(relay);
  Phone phone(relay);
  agent.Trust(phone);
  agent.keys->Pin("phone", NewIdentity().Public());  // the key before the phone rotated it
  agent.keys->Fresh("phone", phone.identity.Public());

  auto s = phone.Connect("s1");
  ASSERT_TRUE(s);
  EXPECT_TRUE(Pings(s->first, 1));
  EXPECT_EQ(agent.keys->refreshes, 1);
  EXPECT_EQ(agent.rec->Attrs("peer key rotated; verified against refreshed key").at(0).at("from"), "phone");
}

TEST(PeerManager, NewOfferWithTheSameIdReplacesTheSession) {
  auto relay = std::make_shared<Relay>();
  Agent agent(relay);
  Phone phone(relay);
  agent.Trust(phone);

  auto old = phone.Connect("s1");
  ASSERT_TRUE(old);
  auto oldPeer = agent.manager->peer("s1");
  auto oldTerm = oldPeer->OpenChannel("term-old");
  ASSERT_TRUE(oldTerm);
  auto fresh = phone.Connect("s1");
  ASSERT_TRUE(fresh);
  // The agent closed the old session and its channels.
  EXPECT_TRUE(WaitClosed(*oldTerm));
  EXPECT_NE(agent.manager->peer("s1"), oldPeer);
  EXPECT_TRUE(Pings(fresh->first, 1));
  EXPECT_EQ(agent.manager->LivePeerCount(), 1u);
  auto closing = agent.rec->Attrs("closing peer");
  ASSERT_EQ(closing.size(), 1u);
  EXPECT_EQ(closing[0].at("reason"), "replaced by new offer");

  // The old session ends even when the new offer then fails: this one is
  // signed, but its SDP describes no session.
  v1::Envelope bad = phone.Offer(phone.Start("s1"));
  const std::string sdp = "v=0\r\na=fingerprint:sha-256 AA:BB\r\n";
  auto* o = bad.mutable_offer();
  o->set_sdp(sdp);
  o->set_fingerprint_sig(*phone.identity.SignFingerprint("aa:bb", "s1", o->nonce(), o->ts_unix()));
  auto freshTerm = agent.manager->peer("s1")->OpenChannel("term-fresh");
  ASSERT_TRUE(freshTerm);
  ASSERT_TRUE(phone.signal->Send(bad));
  EXPECT_TRUE(WaitClosed(*freshTerm));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return !agent.rec->With("offer failed").empty(); }));
  EXPECT_TRUE(base::HasPrefix(agent.rec->Attrs("offer failed").at(0).at("err"), "set remote description: "))
      << agent.rec->Attrs("offer failed").at(0).at("err");
  EXPECT_EQ(agent.rec->Attrs("closing peer").size(), 2u);
  EXPECT_EQ(agent.manager->LivePeerCount(), 0u);
}

TEST(PeerManager, SessionErrorClosesAnAcceptedSession) {
  auto relay = std::make_shared<Relay>();
  Agent agent(relay);
  Phone phone(relay);
  agent.Trust(phone);
  auto s = phone.Connect("s1");
  ASSERT_TRUE(s);

  v1::Envelope env;
  auto* e = env.mutable_session_error();
  e->set_session_id("s1");
  e->set_code("peer_gone");
  e->set_message("the phone went away");
  auto term = agent.manager->peer("s1")->OpenChannel("term-1");
  if (!term) {
    std::string lines;
    for (const auto& r : agent.rec->Entries()) lines += r.line + "\n";
    FAIL() << term.error().message() << "\nthe agent's records:\n" << lines;
  }
  relay->Deliver("agent", env);
  EXPECT_TRUE(WaitClosed(*term));
  EXPECT_TRUE(testsupport::WaitUntil([&] { return agent.manager->LivePeerCount() == 0; }));
  auto warned = agent.rec->Attrs("session error from peer");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].at("code"), "peer_gone");
  EXPECT_EQ(warned[0].at("message"), "the phone went away");
  EXPECT_EQ(agent.rec->Attrs("closing peer").at(0).at("reason"), "remote session error");
}

TEST(PeerManager, EnvelopesThatChangeNothing) {
  auto relay = std::make_shared<Relay>();
  Agent agent(relay);
  Phone phone(relay);
  agent.Trust(phone);
  auto s = phone.Connect("s1");
  ASSERT_TRUE(s);

  v1::Envelope cand;
  cand.mutable_candidate()->set_session_id("never-accepted");
  cand.mutable_candidate()->set_candidate("candidate:1 1 UDP 2122252543 127.0.0.1 9 typ host");
  agent.manager->HandleEnvelope(cand);
  EXPECT_EQ(agent.rec->Attrs("candidate for unknown session").at(0).at("session_id"), "never-accepted");

  const size_t records = agent.rec->Entries().size();
  v1::Envelope presence;
  presence.mutable_presence()->set_device_id("phone");
  agent.manager->HandleEnvelope(presence);
  // Nothing is logged for it; the open session may still log its own
  // progress meanwhile.
  const auto after = agent.rec->Entries();
  for (size_t i = records; i < after.size(); ++i) {
    auto sid = after[i].attrs.find("session_id");
    EXPECT_TRUE(sid != after[i].attrs.end() && sid->second == "s1") << after[i].line;
  }

  v1::Envelope notify;
  notify.mutable_notify()->set_title("hi");
  agent.manager->HandleEnvelope(notify);
  EXPECT_EQ(agent.rec->Attrs("ignoring envelope").at(0).at("kind"), "NotifyRequest");

  EXPECT_EQ(agent.manager->LivePeerCount(), 1u);
  EXPECT_TRUE(Pings(s->first, 1));
}

TEST(PeerManager, CloseEndsEverySession) {
  auto relay = std::make_shared<Relay>();
  Agent agent(relay);
  Phone phone(relay);
  agent.Trust(phone);
  auto a = phone.Connect("a");
  auto b = phone.Connect("b");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(agent.manager->LivePeerCount(), 2u);
  auto ta = agent.manager->peer("a")->OpenChannel("term-a");
  auto tb = agent.manager->peer("b")->OpenChannel("term-b");
  ASSERT_TRUE(ta && tb);

  agent.manager->Close();
  EXPECT_EQ(agent.manager->LivePeerCount(), 0u);
  EXPECT_TRUE(WaitClosed(*ta));
  EXPECT_TRUE(WaitClosed(*tb));

  // A later offer builds a fresh session.
  auto c = phone.Connect("c");
  ASSERT_TRUE(c);
  EXPECT_TRUE(Pings(c->first, 1));
  EXPECT_EQ(agent.manager->LivePeerCount(), 1u);
}

TEST(PeerManager, AnotherComputerGetsOnlyTheChannelsServedToAgents) {
  auto relay = std::make_shared<Relay>();
  Keeper kept;
  Agent agent(relay, "agent", [&](ManagerOptions& o) {
    o.route = kept.Func();
    o.agent_labels = {"sync-", "bundle-"};
  });
  Phone laptop(relay, "laptop", v1::DEVICE_KIND_AGENT);  // another computer, as the peer it offers as
  agent.Trust(laptop);

  auto s = laptop.Connect("s1", "sync-abc");
  ASSERT_TRUE(s);
  auto first = kept.chans->Pop();
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)->Label(), "sync-abc");
  EXPECT_TRUE(agent.manager->peer("s1")->FromAgent());

  // All four are opened before any is refused, so that the refusals are not
  // paced by the wait a new channel makes after a close.
  struct Opened {
    std::string label;
    std::shared_ptr<DataChannel> ch;
    std::shared_ptr<Inbox<bool>> closed;
  };
  std::vector<Opened> opened;
  for (const char* label : {"ctl", "events", "exec-1", "syncx"}) {
    auto ch = s->pc->CreateDataChannel(label);
    ASSERT_TRUE(ch);
    auto closed = std::make_shared<Inbox<bool>>();
    (*ch)->OnClose([closed] { closed->Push(true); });
    opened.push_back({label, *ch, closed});
  }
  for (auto& o : opened) {
    SCOPED_TRACE(o.label);
    EXPECT_TRUE(o.closed->Pop().has_value());
  }
  for (const char* label : {"sync-", "bundle-", "bundle-abc"}) {
    SCOPED_TRACE(label);
    ASSERT_TRUE(s->Open(label));
    auto routed = kept.chans->Pop();
    ASSERT_TRUE(routed);
    EXPECT_EQ((*routed)->Label(), label);
  }
  auto refused = agent.rec->Attrs("refused channel from another agent (only project sync is served to agents)");
  ASSERT_EQ(refused.size(), 4u);
  std::set<std::string> labels;
  for (const auto& r : refused) labels.insert(r.at("label"));
  EXPECT_EQ(labels, (std::set<std::string>{"ctl", "events", "exec-1", "syncx"}));
  EXPECT_EQ(kept.chans->Size(), 0u);
}

TEST(PeerManager, ChannelsBeyondTheCapAreClosed) {
  auto relay = std::make_shared<Relay>();
  Keeper kept;
  Agent agent(relay, "agent", [&](ManagerOptions& o) {
    o.route = kept.Func();
    o.max_channels = 2;
  });
  Phone phone(relay);
  agent.Trust(phone);

  auto s = phone.Connect("s1", "fwd-1");
  ASSERT_TRUE(s);
  auto second = s->Open("fwd-2");
  ASSERT_TRUE(second);
  auto first = kept.chans->Pop();
  auto secondHere = kept.chans->Pop();
  ASSERT_TRUE(first && secondHere);
  // Channels opened together reach the agent in either order: the stack
  // reads each SCTP stream on a thread of its own.
  if ((*first)->Label() != "fwd-1") std::swap(first, secondHere);
  ASSERT_EQ((*first)->Label(), "fwd-1");
  ASSERT_EQ((*secondHere)->Label(), "fwd-2");

  auto third = s->pc->CreateDataChannel("fwd-3");
  ASSERT_TRUE(third);
  EXPECT_TRUE(WaitClosed(*third));
  auto warned = agent.rec->Attrs("too many data channels open on this session; closing");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].at("label"), "fwd-3");
  EXPECT_EQ(warned[0].at("limit"), "2");

  // A channel that closes makes room.
  (void)second->Close();
  ASSERT_TRUE(WaitClosed(*secondHere));
  auto fourth = s->Open("fwd-4");
  ASSERT_TRUE(fourth);
  auto routed = kept.chans->Pop();
  ASSERT_TRUE(routed);
  EXPECT_EQ((*routed)->Label(), "fwd-4");
  EXPECT_EQ(agent.rec->Attrs("too many data channels open on this session; closing").size(), 1u);
}

TEST(PeerManager, OpenChannelGivesUpWhenTheChannelDoesNotOpen) {
  auto relay = std::make_shared<Relay>();
  Agent agent(relay, "agent", [](ManagerOptions& o) { o.open_wait = 300ms; });
  Phone phone(relay);
  agent.Trust(phone);
  // The phone never applies the answer, so the session never comes up.
  auto s = phone.Start("s1");
  s->ignoreAnswer = true;
  ASSERT_TRUE(s->SendOffer(phone.Offer(s)));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return agent.manager->peer("s1") != nullptr; }));
  auto ch = agent.manager->peer("s1")->OpenChannel("term-1");
  ASSERT_FALSE(ch);
  EXPECT_EQ(ch.error().message(), "data channel \"term-1\" did not open within 300ms");
}

}  // namespace
}  // namespace quenlor::peer
