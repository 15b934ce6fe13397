// The daemon's handler of envelopes from the service and the push sender's
// way onto the signalling connection.
#include "agent/cmd/quenlor/signalhooks.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <mutex>
#include <vector>

#include "agent/cmd/quenlor/hooks.h"
#include "agent/internal/peer/deps.h"
#include "quenlor/v1/signaling.pb.h"
#include "pkg/base/file.h"
#include "testsupport/log_records.h"
#include "testsupport/tempdir.h"

namespace quenlor::cmd {
namespace {

using testsupport::LogRecords;
using testsupport::TempDir;

TEST(EnvelopeHandler, TakesLoginCodesAndInboundEventsAndPassesTheRest) {
  v1::Envelope code, other_notify, inbound, offer, bare;
  code.mutable_notify()->set_title("__login_code__");
  code.mutable_notify()->set_body("123-456");
  other_notify.mutable_notify()->set_title("__login_code__ ");
  inbound.mutable_inbound_event()->set_event_id("ev-1");
  offer.mutable_offer()->set_session_id("s1");
  bare.set_msg_id("bare");

  auto logs = std::make_shared<LogRecords>();
  auto peers = std::make_shared<PeerSlot>();
  signal::Handler handle = envelopeHandler(peers, base::Logger(logs));

  // No peer manager yet: logged at debug and dropped.
  handle(offer);
  ASSERT_EQ(logs->Attrs("envelope dropped: no peer manager").size(), 1u);
  EXPECT_EQ(logs->Attrs("envelope dropped: no peer manager")[0]["kind"], "offer");
  EXPECT_EQ(logs->Count(base::Level::Debug, "envelope dropped: no peer manager"), 1);

  std::vector<std::string> delivered;
  peers->Set([&](const v1::Envelope& e) { delivered.push_back(e.DebugString()); });
  for (const auto& e : {code, other_notify, inbound, offer, bare}) handle(e);
  EXPECT_EQ(delivered, (std::vector<std::string>{other_notify.DebugString(), offer.DebugString(), bare.DebugString()}));
  ASSERT_EQ(logs->Attrs("login_code").size(), 1u);
  EXPECT_EQ(logs->Attrs("login_code")[0]["code"], "123-456");
  EXPECT_EQ(logs->Count(base::Level::Info, "login_code"), 1);
  EXPECT_EQ(logs->Attrs("inbound event dropped: no automations engine").at(0)["event_id"], "ev-1");

  // With an engine, inbound events go to it and nowhere else.
  auto engine = std::make_shared<InboundSlot>();
  std::vector<std::string> relayed;
  engine->Set([&](const v1::InboundEvent& ev) { relayed.push_back(ev.event_id()); });
  signal::Handler withEngine = envelopeHandler(peers, base::Logger(logs), engine);
  for (const auto& e : {inbound, offer}) withEngine(e);
  EXPECT_EQ(relayed, std::vector<std::string>{"ev-1"});
  EXPECT_EQ(delivered.back(), offer.DebugString());
  EXPECT_EQ(delivered.size(), 4u);
}

TEST(DispatchInbound, HandsTheEventAsRelayedToTheEngineOrDropsItWithoutOne) {
  v1::Envelope env;
  env.mutable_inbound_event()->set_event_id("held");
  env.mutable_inbound_event()->set_sealed("sealed bytes");
  auto logs = std::make_shared<LogRecords>();
  base::Logger log(logs);
  InboundSlot slot;
  EXPECT_TRUE(dispatchInbound(env, &slot, log));
  EXPECT_TRUE(dispatchInbound(env, nullptr, log));
  EXPECT_EQ(logs->Count(base::Level::Debug, "inbound event dropped: no automations engine"), 2);

  std::vector<v1::InboundEvent> got;
  slot.Set([&](const v1::InboundEvent& ev) { got.push_back(ev); });
  EXPECT_TRUE(dispatchInbound(env, &slot, log));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].SerializeAsString(), env.inbound_event().SerializeAsString());
  v1::Envelope other;
  other.mutable_offer()->set_session_id("s1");
  EXPECT_FALSE(dispatchInbound(other, &slot, log));
  EXPECT_EQ(got.size(), 1u);
}

class Queue : public peer::Sender {
 public:
  std::vector<v1::IceServer> ICEServers() override { return {}; }
  base::Status Send(const v1::Envelope& env) override {
    std::lock_guard lock(mu);
    if (full) return base::Fail("signal: send queue full");
    sent.push_back(env);
    return base::Ok();
  }
  std::mutex mu;
  bool full = false;
  std::vector<v1::Envelope> sent;
};

TEST(PushSender, EveryFieldGoesToThePhone) {
  notify::Notification n;
  n.Title = "t";
  n.Body = "b";
  n.TerminalSessionID = "term-1";
  n.DedupeKey = "k";
  n.ChatSession = "chat-1";
  n.Status = "done";
  n.Seq = 7;
  n.Autonomous = true;
  n.ChatResume = "r";
  n.Kind = "alert";
  n.Level = "high";
  n.Link = "quenlor://device/d/x";
  n.Source = "src";
  n.AutomationID = "a1";
  n.EventID = "e1";
  auto queue = std::make_shared<Queue>();
  PushSender push(nullptr, queue);
  ASSERT_TRUE(push(n));
  ASSERT_EQ(queue->sent.size(), 1u);
  EXPECT_EQ(queue->sent[0].notify().DebugString(),
            "title: \"t\"\nbody: \"b\"\nterminal_session_id: \"term-1\"\ndedupe_key: \"k\"\nchat_session: \"chat-1\"\n"
            "status: \"done\"\nseq: 7\nautonomous: true\nchat_resume: \"r\"\nkind: \"alert\"\nlevel: \"high\"\n"
            "link: \"quenlor://device/d/x\"\nsource: \"src\"\nautomation_id: \"a1\"\nevent_id: \"e1\"\n");

  queue->full = true;
  auto st = push(n);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "signal: send queue full");
}

}  // namespace
}  // namespace quenlor::cmd
