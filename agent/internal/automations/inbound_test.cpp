// Relayed inbound events through a real engine over a temporary folder:
// events sealed with the sealed box, webhook signatures made with OpenSSL's
// HMAC, the inbox files on the disk, acknowledgements, routing order,
// duplicates, the unsorted list, texts, and the route table.
#include <gtest/gtest.h>
#include <openssl/hmac.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/internal/automations/approvals.h"
#include "agent/internal/automations/engine.h"
#include "agent/internal/automations/inbound.h"
#include "agent/internal/automations/store.h"
#include "pkg/base/file.h"
#include "pkg/base/digest.h"
#include "pkg/base/hex.h"
#include "pkg/base/json.h"
#include "pkg/base/base64.h"
#include "pkg/sealbox/sealbox.h"
#include "testsupport/log_records.h"
#include "testsupport/tempdir.h"

namespace quenlor::automations {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds d = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + d;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

std::string hmac(const std::string& key, const std::string& data) {
  unsigned char out[32];
  unsigned int n = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out, &n);
  return std::string(reinterpret_cast<char*>(out), n);
}

v1::InboundEvent inbound(const std::string& id, const std::string& channel, const std::string& tag,
                         const std::string& payload, int64_t received = 1767261000) {
  v1::InboundEvent ev;
  ev.set_event_id(id);
  ev.set_channel(channel);
  ev.set_tag(tag);
  ev.set_received_unix(received);
  ev.set_payload(payload);
  return ev;
}

std::string webhook(const nlohmann::json& headers, const std::string& body, bool truncated = false,
                    const std::string& encoding = "") {
  nlohmann::json p = {{"method", "post"}, {"path", "/hooks/a"}, {"headers", headers}, {"body", body}};
  if (truncated) p["truncated"] = true;
  if (!encoding.empty()) p["bodyEncoding"] = encoding;
  return p.dump();
}

const std::string kKey(32, 'k');
constexpr int64_t kNowMs = 1767261600000;  // 2026-01-01 10:00 UTC

class Inbound : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(base::WriteFileAtomic(dir.Join("automations-approval.key"), kKey));
    open();
  }
  void TearDown() override { close(); }

  void open() {
    Deps d;
    d.Dir = dir.path();
    d.Clk.now = [this] { return FromUnixMs(nowMs.load()); };
    d.Notify = [this](const Alert& a) -> base::Status {
      if (notifyHook) notifyHook(a);
      std::lock_guard g(mu);
      alerts.push_back(a);
      return base::Ok();
    };
    d.Ack = [this](const std::vector<std::string>& ids) {
      if (ackHook) ackHook();
      std::lock_guard g(mu);
      for (const auto& id : ids) acks.push_back(id);
      ackCalls.push_back(ids.size());
    };
    d.SendRoutes = [this](const v1::AutomationRoutes& r) {
      std::lock_guard g(mu);
      routes.push_back(r);
    };
    d.Secret = [](const std::string& name) -> std::optional<std::string> {
      if (name == "hook-secret") return std::string("s3cr3t");
      return std::nullopt;
    };
    d.Track = [](std::string_view, telemetry::Props) {};
    d.Log = base::Logger(logs);
    auto e = Engine::New(std::move(d));
    ASSERT_TRUE(e) << e.error().message();
    eng = *e;
    stop = base::Stop();
    eng->Start(stop);
  }
  void close() {
    if (!eng) return;
    eng->Close();
    eng->WaitInbound();
    eng.reset();
  }

  // An approved automation of a relayed channel whose one action notifies.
  Automation relayed(const std::string& id, const std::string& channel, const std::string& tag = "") {
    Automation a;
    a.ID = id;
    a.Name = id;
    a.Enabled = true;
    a.Src.Type = channel;
    a.Src.Tag = tag;
    Action n;
    n.Type = "notify";
    n.Level = "critical";  // past any quiet hours
    a.Actions.push_back(n);
    return a;
  }
  void put(Automation a) {
    a.Approval = signature(kKey, a);
    auto st = eng->store().Update([&](File& f) {
      for (auto& x : f.Automations)
        if (x.ID == a.ID) {
          x = a;
          return base::Ok();
        }
      f.Automations.push_back(a);
      return base::Ok();
    });
    ASSERT_TRUE(st) << st.error().message();
  }

  std::vector<Alert> alertsFor(const std::string& automation) {
    std::lock_guard g(mu);
    std::vector<Alert> out;
    for (const auto& a : alerts)
      if (a.AutomationID == automation) out.push_back(a);
    return out;
  }
  std::vector<Alert> alertsWithKey(const std::string& key) {
    std::lock_guard g(mu);
    std::vector<Alert> out;
    for (const auto& a : alerts)
      if (a.DedupeKey == key) out.push_back(a);
    return out;
  }
  size_t acked(const std::string& id) {
    std::lock_guard g(mu);
    return std::count(acks.begin(), acks.end(), id);
  }
  std::vector<automations::Run> runs(const std::string& id) {
    RunQuery q;
    q.AutomationID = id;
    q.Limit = 1000;
    auto r = eng->store().Runs(q);
    std::reverse(r.begin(), r.end());  // oldest first
    return r;
  }
  std::vector<std::string> inboxFiles() {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = fs::directory_iterator(dir.Join("automations-inbox"), ec); !ec && it != fs::directory_iterator();
         it.increment(ec))
      out.push_back(it->path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }
  void send(const v1::InboundEvent& ev) {
    {
      std::lock_guard g(mu);
      sent.push_back(ev.event_id());
    }
    eng->HandleInbound(ev);
  }
  // Waits until every event handed in so far is acknowledged and routed.
  bool settled(std::chrono::milliseconds d = 10s) {
    return eventually(
        [&] {
          std::lock_guard g(mu);
          for (const auto& id : sent)
            if (std::find(acks.begin(), acks.end(), id) == acks.end()) return false;
          return true;
        },
        d) &&
           eventually([&] { return inboxFiles().empty(); }, d);
  }
  std::string sealPublicKey() {
    eng->SendRoutes();
    std::lock_guard g(mu);
    return routes.back().seal_key();
  }

  testsupport::TempDir dir;
  std::shared_ptr<testsupport::LogRecords> logs = std::make_shared<testsupport::LogRecords>();
  std::atomic<int64_t> nowMs{kNowMs};
  std::function<void(const Alert&)> notifyHook;
  std::function<void()> ackHook;
  std::mutex mu;
  std::vector<Alert> alerts;
  std::vector<std::string> acks;
  std::vector<size_t> ackCalls;  // ids per Ack call
  std::vector<std::string> sent;
  std::vector<v1::AutomationRoutes> routes;
  base::Stop stop;
  std::shared_ptr<Engine> eng;
};

TEST_F(Inbound, SealedEventsOpenWithTheEnginesKeyAndOthersAreAcknowledgedAndReported) {
  put(relayed("a_hook", "webhook"));
  const std::string pub = sealPublicKey();
  ASSERT_EQ(pub.size(), sealbox::kPublicKeySize);
  auto stranger = sealbox::GenerateKey();
  ASSERT_TRUE(stranger);

  const std::string content = R"({"method":"GET","path":"status"})";
  v1::InboundEvent ours = inbound("held-1", "webhook", "", "");
  ours.set_sealed(sealbox::Seal({pub}, "held-1", content).value());
  v1::InboundEvent theirs = inbound("held-2", "webhook", "", "");
  theirs.set_sealed(sealbox::Seal({stranger->public_key}, "held-2", content).value());
  send(ours);
  send(theirs);

  ASSERT_TRUE(eventually([&] { return alertsFor("a_hook").size() == 1 && acked("held-2") == 1; }));
  EXPECT_EQ(alertsFor("a_hook")[0].Title, "a_hook: GET /status");
  EXPECT_EQ(acked("held-1"), 1u);
  auto unsealable = alertsWithKey("auto:unsealable");
  ASSERT_EQ(unsealable.size(), 1u);
  EXPECT_EQ(unsealable[0].Title, "An automation event couldn't be read");
  EXPECT_EQ(unsealable[0].EventID, "held-2");
  EXPECT_EQ(unsealable[0].Level, "info");
  auto warned = logs->Attrs("held event can't be decrypted; dropping");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0]["event"], "held-2");
  EXPECT_EQ(warned[0]["err"], "sealbox: not sealed to this key");
  ASSERT_TRUE(settled());
  EXPECT_TRUE(eng->store().Unsorted().empty());

  // The key stays across starts: an event sealed before a restart opens after it.
  close();
  open();
  EXPECT_EQ(sealPublicKey(), pub);
  v1::InboundEvent later = inbound("held-3", "webhook", "", "");
  later.set_sealed(sealbox::Seal({pub}, "held-3", content).value());
  send(later);
  EXPECT_TRUE(eventually([&] { return alertsFor("a_hook").size() == 2; }));
}

TEST_F(Inbound, WebhookSignaturesAreCheckedByKind) {
  const std::string secret = "s3cr3t", body = R"({"ok":true})";
  const std::string hex = base::HexEncode(hmac(secret, body));
  const int64_t now = kNowMs / 1000;
  auto stripe = [&](int64_t t, const std::string& digestOf = "") {
    const std::string ts = std::to_string(t);
    const std::string mac = base::HexEncode(hmac(secret, digestOf.empty() ? ts + "." + body : digestOf));
    return "t=" + ts + ", v1=" + std::string(64, '0') + ", v1=" + mac;
  };
  struct Case {
    const char* name;
    Signature sig;
    std::string payload;
    std::string failure;  // "" when accepted
  };
  const std::vector<Case> cases = {
      {"no signature kind", {"none", "", ""}, webhook({}, body, true), ""},
      {"github", {"github", "hook-secret", ""}, webhook({{"x-hub-signature-256", "sha256=" + hex}}, body), ""},
      {"github in a list", {"github", "hook-secret", ""}, webhook({{"X-Hub-Signature-256", {"sha256=" + hex}}}, body),
       ""},
      {"github wrong", {"github", "hook-secret", ""}, webhook({{"X-Hub-Signature-256", "sha256=" + hex}}, body + " "),
       "GitHub signature doesn't match"},
      {"github not hex", {"github", "hook-secret", ""}, webhook({{"X-Hub-Signature-256", "sha256=zz"}}, body),
       "GitHub signature doesn't match"},
      {"github base64 body",
       {"github", "hook-secret", ""},
       webhook({{"X-Hub-Signature-256", "sha256=" + hex}}, base::Base64Encode(body), false, "base64"),
       ""},
      {"bad base64", {"github", "hook-secret", ""}, webhook({}, "%%%", false, "base64"), "bad base64 body"},
      {"stripe", {"stripe", "hook-secret", ""}, webhook({{"Stripe-Signature", stripe(now - 300)}}, body), ""},
      {"stripe future", {"stripe", "hook-secret", ""}, webhook({{"Stripe-Signature", stripe(now + 301)}}, body),
       "Stripe signature timestamp is too old"},
      {"stripe wrong", {"stripe", "hook-secret", ""}, webhook({{"Stripe-Signature", stripe(now, "x")}}, body),
       "Stripe signature doesn't match"},
      {"stripe no v1", {"stripe", "hook-secret", ""}, webhook({{"Stripe-Signature", "t=" + std::to_string(now)}}, body),
       "missing Stripe-Signature"},
      {"hmac hex", {"hmac-sha256", "hook-secret", "X-Our-Sig"}, webhook({{"x-our-sig", "  " + hex + " "}}, body), ""},
      {"hmac base64",
       {"hmac-sha256", "hook-secret", ""},
       webhook({{"X-Signature", base::Base64Encode(hmac(secret, body))}}, body),
       ""},
      {"hmac wrong", {"hmac-sha256", "hook-secret", "X-Our-Sig"}, webhook({{"X-Signature", hex}}, body),
       "signature in X-Our-Sig doesn't match"},
      {"truncated", {"github", "hook-secret", ""}, webhook({{"X-Hub-Signature-256", "sha256=" + hex}}, body, true),
       "body was truncated in transit, so its signature can't be checked"},
      {"no secret", {"github", "other", ""}, webhook({}, body), "signing secret other isn't stored on this computer"},
      {"not a webhook payload", {"github", "hook-secret", ""}, "plain text", "unreadable webhook payload"},
      {"unknown", {"gitlab", "hook-secret", ""}, webhook({}, body), "unknown signature kind"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string tag = "t" + std::to_string(i);
    Automation a = relayed("a_sig" + std::to_string(i), "webhook", tag);
    a.Src.Sig = c.sig;
    put(a);
    send(inbound("sig-" + std::to_string(i), "webhook", tag, c.payload));
    ASSERT_TRUE(eventually([&] { return !runs(a.ID).empty(); }));
    auto r = runs(a.ID).back();
    if (c.failure.empty()) {
      EXPECT_EQ(r.Outcome, "notified");
    } else {
      EXPECT_EQ(r.Outcome, "filtered");
      ASSERT_EQ(r.Actions.size(), 1u);
      EXPECT_EQ(r.Actions[0].Type, "signature");
      EXPECT_EQ(r.Actions[0].Detail, c.failure);
      EXPECT_EQ(r.ID, "in_sig-" + std::to_string(i));
      // Nothing else took it, so the user finds it among the unsorted events.
      ASSERT_TRUE(eventually([&] {
        auto u = eng->store().Unsorted();
        return !u.empty() && u[0].Ev.ID == r.ID;
      }));
    }
  }
}

TEST_F(Inbound, DuplicatesAreAcknowledgedEveryTimeAndRoutedOnce) {
  put(relayed("a_hook", "webhook"));
  // The router is held inside the first event's notification.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> held{0};
  notifyHook = [&](const Alert& a) {
    if (a.EventID == "in_first") {
      ++held;
      released.wait();
    }
  };
  send(inbound("first", "webhook", "", "{}"));
  ASSERT_TRUE(eventually([&] { return held == 1; }));
  send(inbound("twice", "webhook", "", "{}"));
  send(inbound("twice", "webhook", "", "{}"));
  ASSERT_TRUE(eventually([&] { return acked("twice") == 2; }));
  EXPECT_EQ(inboxFiles(), (std::vector<std::string>{"first.json", "twice.json"}));
  release.set_value();
  ASSERT_TRUE(settled());
  EXPECT_EQ(alertsFor("a_hook").size(), 2u);

  // Delivered again after routing, also after a restart: acknowledged only.
  send(inbound("twice", "webhook", "", "{}"));
  ASSERT_TRUE(eventually([&] { return acked("twice") == 3; }));
  close();
  open();
  send(inbound("twice", "webhook", "", "{}"));
  ASSERT_TRUE(eventually([&] { return acked("twice") == 4; }));
  ASSERT_TRUE(settled());
  EXPECT_EQ(runs("a_hook").size(), 2u);
  EXPECT_EQ(base::ParseJSON(base::ReadFile(dir.Join("automations-inbound-seen.json")).value()).value(),
            nlohmann::json::parse(R"(["first","twice"])"));
}

TEST_F(Inbound, EventsAreRoutedInArrivalOrderAndIdsNeverCollide) {
  put(relayed("a_hook", "webhook"));
  std::vector<std::string> ids;
  for (int i = 0; i < 60; ++i) ids.push_back("ev-" + std::to_string(59 - i));
  ids.push_back("a/b");
  ids.push_back("a_b");
  for (const auto& id : ids) send(inbound(id, "webhook", "", "{}"));
  // Sixty-two events written and routed one after another: about a second
  // alone, far longer on a loaded machine; the order is what counts here.
  ASSERT_TRUE(eventually([&] { return runs("a_hook").size() == ids.size(); }, 60s));
  auto got = runs("a_hook");
  for (size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(got[i].ID, "in_" + inboundName(ids[i])) << i;
    EXPECT_EQ(acked(ids[i]), 1u) << ids[i];
  }
  EXPECT_EQ(got[ids.size() - 2].ID, "in_a_b-" + base::HexEncode(base::Sha256("a/b")).substr(0, 12));
  EXPECT_EQ(got[ids.size() - 1].ID, "in_a_b");
}

TEST_F(Inbound, HandleInboundDoesNotWaitForTheDiskOrTheAcknowledgement) {
  // The receiver is held at its first acknowledgement, after its write.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> inAck{false};
  ackHook = [&] {
    if (!inAck.exchange(true)) released.wait();
  };
  send(inbound("slow-1", "webhook", "", "{}"));
  ASSERT_TRUE(eventually([&] { return inAck.load(); }));
  auto more = std::async(std::launch::async, [&] {
    for (int i = 2; i <= 50; ++i) send(inbound("slow-" + std::to_string(i), "webhook", "", "{}"));
  });
  EXPECT_EQ(more.wait_for(5s), std::future_status::ready);
  release.set_value();
  ASSERT_TRUE(eventually([&] { return acked("slow-50") == 1; }));
}

TEST_F(Inbound, ABurstIsAcknowledgedOnceABatchInArrivalOrder) {
  // The receiver is held at its first acknowledgement while a burst queues
  // up behind it: 600 events with one repeat, then 100 with long ids.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> inAck{false};
  ackHook = [&] {
    if (!inAck.exchange(true)) released.wait();
  };
  send(inbound("burst-first", "webhook", "", "{}"));
  ASSERT_TRUE(eventually([&] { return inAck.load(); }));
  std::vector<std::string> ids = {"burst-first"};
  for (int i = 0; i < 600; ++i) ids.push_back("burst-" + std::to_string(i));
  ids.push_back("burst-3");
  for (int i = 0; i < 100; ++i) ids.push_back(std::string(1000, 'a' + i % 26) + std::to_string(i));
  for (size_t i = 1; i < ids.size(); ++i) send(inbound(ids[i], "webhook", "", "{}"));
  release.set_value();
  ASSERT_TRUE(eventually([&] {
    std::lock_guard g(mu);
    return acks.size() >= ids.size();
  }));
  std::lock_guard g(mu);
  EXPECT_EQ(acks, ids);
  // Batches of up to 256 events. The last one's ids pass 64 KiB: its 88
  // short ids, the repeat and 64 long ones (64,917 bytes) go first, the
  // other 36 after.
  EXPECT_EQ(ackCalls, (std::vector<size_t>{1, 256, 256, 153, 36}));
}

TEST_F(Inbound, AnInboxFileLeftByAStopIsRoutedAtTheNextStartAndOnlyThen) {
  put(relayed("a_hook", "webhook"));
  // Stopped while the router is inside the first event: the second stays
  // in its file (acknowledged, not routed) until the next start.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> held{0};
  notifyHook = [&](const Alert& a) {
    if (a.EventID == "in_one") {
      ++held;
      released.wait();
    }
  };
  send(inbound("one", "webhook", "", "{}"));
  ASSERT_TRUE(eventually([&] { return held == 1; }));
  send(inbound("two", "webhook", "", "{}"));
  ASSERT_TRUE(eventually([&] { return acked("two") == 1; }));
  stop.Raise();
  release.set_value();
  eng->WaitInbound();
  notifyHook = nullptr;
  EXPECT_EQ(runs("a_hook").size(), 1u);
  EXPECT_EQ(inboxFiles(), (std::vector<std::string>{"two.json"}));
  // A temporary file of a write that never finished goes away at start.
  dir.Write("automations-inbox/three.json.tmp0a1b2c", "{");
  close();
  open();
  ASSERT_TRUE(settled());
  auto got = runs("a_hook");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].ID, "in_two");
}

TEST_F(Inbound, EventsAreBuiltByChannelAndWhatNoAutomationTakesIsUnsorted) {
  Automation mail = relayed("a_mail", "email", "inbox");
  mail.Filt.AllowedSenders = {"boss@example.com"};
  put(mail);
  Automation alsoMail = relayed("a_mail2", "email", "inbox");
  alsoMail.Filt.AllowedSenders = {"boss@example.com"};
  put(alsoMail);
  Automation off = relayed("a_off", "webhook", "ci");
  off.Enabled = false;
  put(off);

  send(inbound("m1", "email", "INBOX", R"({"from":" x@example.com ","subject":""})"));
  send(inbound("m2", "email", "inbox", R"({"from":"boss@example.com","subject":"hi","text":"yo"})"));
  send(inbound("w1", "webhook", "ci", R"({"method":"post","path":"/hooks/a"})", 0));
  send(inbound("p1", "pager", "", "not json"));
  ASSERT_TRUE(settled());

  // The mail from x: both automations filtered it; unsorted. The mail from
  // the boss ran both and is not.
  for (const auto& r : runs("a_mail"))
    EXPECT_EQ(r.Outcome, r.ID == "in_m2" ? "notified" : "filtered") << r.ID << " " << Encode(r);
  ASSERT_EQ(alertsFor("a_mail").size(), 1u);
  EXPECT_EQ(alertsFor("a_mail2").size(), 1u);
  EXPECT_EQ(alertsFor("a_mail")[0].Body, "yo");
  auto u = eng->store().Unsorted();  // newest first
  ASSERT_EQ(u.size(), 3u);
  EXPECT_EQ(u[2].Ev.ID, "in_m1");
  EXPECT_EQ(u[2].Kind, "email");
  EXPECT_EQ(u[2].Ev.Summary, "From x@example.com: (no subject)");
  EXPECT_EQ(u[2].Ev.Tag, "inbox");
  EXPECT_EQ(u[2].Ev.At, 1767261000000);
  EXPECT_TRUE(u[2].Ev.Untrusted);
  EXPECT_EQ(u[1].Ev.Summary, "[ci] POST /hooks/a");
  EXPECT_EQ(u[1].Ev.At, kNowMs);
  EXPECT_EQ(u[1].Kind, "webhook");
  EXPECT_EQ(u[0].Ev.Summary, "Inbound pager event");
  EXPECT_EQ(u[0].Ev.Data, R"("not json")");
  EXPECT_EQ(u[0].Kind, "pager");
}

TEST_F(Inbound, AForwardingConfirmationBecomesAnUnsortedItemAndAnAlert) {
  put(relayed("a_mail", "email"));
  const std::string text =
      "Please click https://mail-settings.google.com/mail/vf-abc123?x=1\">here</a> "
      "Confirmation code: 123456789";
  nlohmann::json payload = {
      {"from", "Forwarding-Noreply@Google.com"}, {"subject", "(#1) Gmail Forwarding Confirmation"}, {"text", text}};
  send(inbound("g1", "email", "", payload.dump()));
  ASSERT_TRUE(settled());
  auto u = eng->store().Unsorted();
  ASSERT_EQ(u.size(), 1u);
  EXPECT_EQ(u[0].Kind, "gmail_confirm");
  EXPECT_EQ(u[0].Link, "https://mail-settings.google.com/mail/vf-abc123?x=1");
  EXPECT_EQ(u[0].Code, "123456789");
  auto alert = alertsWithKey("auto:gmail-confirm");
  ASSERT_EQ(alert.size(), 1u);
  EXPECT_EQ(alert[0].Title, "Gmail wants to confirm forwarding");
  EXPECT_EQ(alert[0].Level, "high");
  EXPECT_EQ(alert[0].EventID, "in_g1");
  EXPECT_TRUE(runs("a_mail").empty());
}

TEST_F(Inbound, TextsGoToTheTextReceiverOnly) {
  put(relayed("a_text", "text"));
  send(inbound("t1", "text", "", R"({"channel":"telegram","from":"u"})"));
  ASSERT_TRUE(settled());
  EXPECT_EQ(logs->Count(base::Level::Warn, "texted message dropped: texting isn't running"), 1);
  std::promise<std::string> got;
  eng->SetTextHandler([&](const std::string& payload) { got.set_value(payload); });
  send(inbound("t2", "text", "", R"({"channel":"telegram","from":"u"})"));
  auto f = got.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(base::ParseJSON(f.get()).value(), nlohmann::json::parse(R"({"channel":"telegram","from":"u"})"));
  ASSERT_TRUE(settled());
  EXPECT_TRUE(runs("a_text").empty());
  EXPECT_TRUE(eng->store().Unsorted().empty());
}

// The text chat answers a sender's texts in the order the handler gets
// them, so a burst (an album, two quick texts) must reach it in arrival
// order, one call at a time.
TEST_F(Inbound, TextsReachTheHandlerOneAtATimeInArrivalOrder) {
  std::mutex gotMu;
  std::vector<std::string> got;
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  eng->SetTextHandler([&](const std::string& payload) {
    if (inside.fetch_add(1) != 0) overlapped = true;
    const std::string id = base::ParseJSON(payload).value().value("id", "");
    // The first text is handled until the whole burst has been taken in
    // (acknowledged), so texts routed meanwhile would overlap it.
    if (id == "m0") {
      EXPECT_TRUE(eventually([&] { return acked("tx39") == 1; }));
    }
    {
      std::lock_guard g(gotMu);
      got.push_back(id);
    }
    inside.fetch_sub(1);
  });
  std::vector<std::string> want;
  for (int i = 0; i < 40; ++i) {
    const std::string id = "m" + std::to_string(i);
    want.push_back(id);
    send(inbound("tx" + std::to_string(i), "text", "", R"({"channel":"telegram","from":"u","id":")" + id + R"("})"));
  }
  ASSERT_TRUE(settled());
  ASSERT_TRUE(eventually([&] {
    std::lock_guard g(gotMu);
    return got.size() == want.size();
  }));
  std::lock_guard g(gotMu);
  EXPECT_EQ(got, want);
  EXPECT_FALSE(overlapped);
}

TEST(InboundRoutes, TagsChannelsAndSenders) {
  File f;
  f.Set.Primary = true;
  f.Set.BlockedSenders = {"spam@x.com"};
  f.Set.BlockedTags = {"old"};
  auto add = [&](std::string type, std::string tag, std::vector<std::string> senders, bool enabled = true) {
    Automation a;
    a.ID = "a_" + std::to_string(f.Automations.size());
    a.Enabled = enabled;
    a.Src.Type = std::move(type);
    a.Src.Tag = std::move(tag);
    a.Filt.AllowedSenders = std::move(senders);
    f.Automations.push_back(std::move(a));
  };
  add("email", "zeta", {" Boss@X.com ", "ann@y.com"}, false);
  add("email", "zeta", {"carl@z.com"});
  add("email", "open", {"a@b.com"});
  add("email", "open", {});
  add("email", "mixed", {"a@b.com"});
  add("webhook", "mixed", {});
  add("webhook", "ci", {});
  add("schedule", "", {});
  v1::AutomationRoutes r = BuildRoutes(f);
  EXPECT_FALSE(r.primary());  // no untagged mail or webhook automation
  ASSERT_EQ(r.routes_size(), 4);
  EXPECT_EQ(r.routes(0).tag(), "ci");
  EXPECT_EQ(r.routes(0).channel(), "webhook");
  EXPECT_EQ(r.routes(1).tag(), "mixed");
  EXPECT_EQ(r.routes(1).channel(), "");
  EXPECT_EQ(r.routes(1).allowed_senders_size(), 0);
  EXPECT_EQ(r.routes(2).tag(), "open");
  EXPECT_EQ(r.routes(2).allowed_senders_size(), 0);
  EXPECT_EQ(r.routes(3).tag(), "zeta");
  EXPECT_EQ(r.routes(3).channel(), "email");
  EXPECT_EQ(std::vector<std::string>(r.routes(3).allowed_senders().begin(), r.routes(3).allowed_senders().end()),
            (std::vector<std::string>{"ann@y.com", "boss@x.com", "carl@z.com"}));
  EXPECT_EQ(r.blocked_senders(0), "spam@x.com");
  EXPECT_EQ(r.blocked_tags(0), "old");
  add("webhook", "", {});
  EXPECT_TRUE(BuildRoutes(f).primary());
  f.Set.Primary = false;
  EXPECT_FALSE(BuildRoutes(f).primary());
}

TEST(InboundSealKey, MadeOnceKeptAndReplacedWhenInvalid) {
  testsupport::TempDir dir;
  const std::string path = dir.Join("automations-seal.key");
  auto first = loadSealKey(dir.path());
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(base::ReadFile(path).value(), first->Private);
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(sealbox::PublicKey(first->Private).value(), first->Public);
  auto again = loadSealKey(dir.path());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Private, first->Private);

  dir.Write("automations-seal.key", "short");
  auto replaced = loadSealKey(dir.path());
  ASSERT_TRUE(replaced);
  EXPECT_NE(replaced->Private, first->Private);
  EXPECT_EQ(base::ReadFile(path).value(), replaced->Private);

  // A read error other than absence is returned, and nothing is replaced.
  testsupport::TempDir other;
  ASSERT_TRUE(base::MkdirAll(other.Join("automations-seal.key")));
  EXPECT_FALSE(loadSealKey(other.path()));
  EXPECT_TRUE(fs::is_directory(other.Join("automations-seal.key")));
}

}  // namespace
}  // namespace quenlor::automations
