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
}

TEST(SealKey, MadeOnceKeptAndReplacedWhenInvalid) {
  TempDir dir;
  const std::string path = dir.Join("automations-seal.key");
  auto first = loadSealKey(dir.path());
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(base::ReadFile(path).value(), first->private_key);
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(sealbox::PublicKey(first->private_key).value(), first->public_key);

  auto again = loadSealKey(dir.path());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->private_key, first->private_key);
  EXPECT_EQ(again->public_key, first->public_key);

  dir.Write("automations-seal.key", "short");
  auto replaced = loadSealKey(dir.path());
  ASSERT_TRUE(replaced);
  EXPECT_NE(replaced->private_key, first->private_key);
  EXPECT_EQ(base::ReadFile(path).value(), replaced->private_key);

  // A read error other than absence is returned, and nothing is replaced.
  TempDir other;
  ASSERT_TRUE(base::MkdirAll(other.Join("automations-seal.key")));
  EXPECT_FALSE(loadSealKey(other.path()));
  EXPECT_TRUE(base::FileExists(other.Join("automations-seal.key")));
}

TEST(DispatchInbound, OpensSealedEventsAndDropsTheOnesItCannot) {
  TempDir dir;
  auto key = loadSealKey(dir.path());
  ASSERT_TRUE(key);
  auto stranger = sealbox::GenerateKey();
  ASSERT_TRUE(stranger);
  auto sealed = [](const std::string& id, const std::string& pub, const std::string& ad, const std::string& content) {
    v1::Envelope env;
    env.mutable_inbound_event()->set_event_id(id);
    env.mutable_inbound_event()->set_sealed(sealbox::Seal({pub}, ad, content).value());
    return env;
  };
  auto logs = std::make_shared<LogRecords>();
  base::Logger log(logs);
  EXPECT_TRUE(dispatchInbound(sealed("ok", key->public_key, "ok", "{\"a\":1}"), log, &*key));
  EXPECT_TRUE(dispatchInbound(sealed("other", stranger->public_key, "other", "x"), log, &*key));
  EXPECT_TRUE(dispatchInbound(sealed("moved", key->public_key, "not-moved", "x"), log, &*key));
  EXPECT_TRUE(dispatchInbound(sealed("big", key->public_key, "big", std::string(kMaxInboundPlain + 1, 'b')), log, &*key));
  EXPECT_TRUE(dispatchInbound(sealed("nokey", key->public_key, "nokey", "x"), log, nullptr));

  auto dropped = logs->Attrs("inbound event dropped: no automations engine");
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0]["event_id"], "ok");
  EXPECT_EQ(dropped[0]["bytes"], "7");
  auto refused = logs->Attrs("held event can't be decrypted; dropping");
  ASSERT_EQ(refused.size(), 4u);
  EXPECT_EQ(logs->Count(base::Level::Warn, "held event can't be decrypted; dropping"), 4);
  EXPECT_EQ(refused[0]["event"], "other");
  EXPECT_EQ(refused[0]["err"], "sealbox: not sealed to this key");
  EXPECT_EQ(refused[1]["event"], "moved");
  EXPECT_TRUE(refused[1]["err"].starts_with("sealbox: unwrap: ")) << refused[1]["err"];
  EXPECT_EQ(refused[2]["err"], "sealbox: payload too large");
  EXPECT_EQ(refused[3]["err"], "no seal key");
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
