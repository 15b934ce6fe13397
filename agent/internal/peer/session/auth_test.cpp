#include "agent/internal/peer/session/auth.h"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <map>

#include "pkg/base/strings.h"
#include "quenlor/v1/signaling.pb.h"
#include "testsupport/log_records.h"

namespace quenlor::peer {
namespace {

using namespace std::chrono_literals;
using testsupport::LogRecords;
using Time = std::chrono::system_clock::time_point;

const char* const kSDP =
    "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n"
    "a=fingerprint:sha-256 "
    "AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89\r\n";

/// A clock the test sets; starts at a whole second.
struct FakeClock {
  std::atomic<int64_t> ns{1'700'000'000LL * 1'000'000'000};
  TimeSource source() {
    return [this] { return Time(std::chrono::duration_cast<Time::duration>(std::chrono::nanoseconds(ns.load()))); };
  }
  int64_t unix() const { return ns.load() / 1'000'000'000; }
  void advance(std::chrono::nanoseconds d) { ns += d.count(); }
};

/// Pinned keys and the keys a refresh fetches; counts the lookups.
class FakeKeys : public KeyResolver {
 public:
  std::optional<std::string> RefreshKey(std::string_view id) override {
    refreshes++;
    auto it = fresh.find(std::string(id));
    if (it == fresh.end()) return std::nullopt;
    return it->second;
  }
  std::optional<std::string> ResolveKey(std::string_view id) override {
    resolves++;
    auto it = pinned.find(std::string(id));
    if (it == pinned.end()) return std::nullopt;
    return it->second;
  }
  std::map<std::string, std::string> pinned, fresh;
  std::atomic<int> resolves{0}, refreshes{0};
};

identity::Identity NewIdentity() {
  auto id = identity::Generate();
  EXPECT_TRUE(id);
  return *id;
}

std::string Fingerprint() { return *identity::ExtractFingerprint(kSDP); }

v1::Offer SignedOffer(const identity::Identity& by, const std::string& from, int64_t ts,
                      const std::string& nonce = "0123456789abcdef", const std::string& session = "sess-1") {
  v1::Offer o;
  o.set_session_id(session);
  o.set_from_device_id(from);
  o.set_sdp(kSDP);
  o.set_nonce(nonce);
  o.set_ts_unix(ts);
  o.set_fingerprint_sig(*by.SignFingerprint(Fingerprint(), session, nonce, ts));
  return o;
}

v1::Answer AsAnswer(const v1::Offer& o) {
  v1::Answer a;
  a.set_session_id(o.session_id());
  a.set_from_device_id(o.from_device_id());
  a.set_sdp(o.sdp());
  a.set_nonce(o.nonce());
  a.set_ts_unix(o.ts_unix());
  a.set_fingerprint_sig(o.fingerprint_sig());
  return a;
}

struct Fixture {
  Fixture() : phone(NewIdentity()), rec(std::make_shared<LogRecords>()), keys(std::make_shared<FakeKeys>()) {
    keys->pinned["phone"] = phone.Public();
    auth = std::make_unique<Auth>(NewIdentity(), keys, base::Logger(rec), clock.source(), local.source());
  }
  std::string Check(const v1::Offer& o) {
    auto st = auth->verifyOffer(o);
    return st ? "" : st.error().message();
  }
  std::string CheckAnswer(const v1::Answer& a, std::string_view dialled = "phone") {
    auto st = auth->verifyAnswer(a, dialled);
    return st ? "" : st.error().message();
  }

  identity::Identity phone;
  FakeClock clock, local;
  std::shared_ptr<LogRecords> rec;
  std::shared_ptr<FakeKeys> keys;
  std::unique_ptr<Auth> auth;
};

const std::string kBadSig = "fingerprint signature verification failed";

std::string Off(std::string_view age) {
  return "offer timestamp is " + std::string(age) +
         " off this computer's clock (allowed ±1m0s): check the date and time on both computers";
}

TEST(PeerAuth, OfferChecks) {
  struct Case {
    const char* name;
    std::function<void(v1::Offer&, Fixture&)> change;
    std::string want;  // "" accepted
    bool keyLookup;
  };
  const identity::Identity stranger = NewIdentity();
  const Case cases[] = {
      {"genuine", [](v1::Offer&, Fixture&) {}, "", true},
      {"empty from_device_id", [](v1::Offer& o, Fixture&) { o.clear_from_device_id(); }, "offer without from_device_id",
       false},
      {"no fingerprint", [](v1::Offer& o, Fixture&) { o.set_sdp("v=0\r\n"); },
       "offer SDP: no a=fingerprint line in SDP", false},
      {"unsigned", [](v1::Offer& o, Fixture&) { o.clear_fingerprint_sig(); }, "offer missing fingerprint signature",
       false},
      {"no nonce", [](v1::Offer& o, Fixture&) { o.clear_nonce(); }, "offer missing nonce", false},
      {"60 s old", [](v1::Offer&, Fixture& f) { f.clock.advance(60s); }, "", true},
      {"60 s and a bit old", [](v1::Offer&, Fixture& f) { f.clock.advance(60s + 1ns); }, Off("1m0s"), false},
      {"61 s old", [](v1::Offer&, Fixture& f) { f.clock.advance(61s); }, Off("1m1s"), false},
      {"60 s ahead", [](v1::Offer&, Fixture& f) { f.clock.advance(-60s); }, "", true},
      {"60 s and a bit ahead", [](v1::Offer&, Fixture& f) { f.clock.advance(-60s - 1ns); }, Off("-1m0s"), false},
      {"125 s ahead", [](v1::Offer&, Fixture& f) { f.clock.advance(-125s); }, Off("-2m5s"), false},
      {"forged", [&](v1::Offer& o, Fixture&) { o = SignedOffer(stranger, "phone", o.ts_unix()); }, kBadSig, true},
      {"signature of another session", [](v1::Offer& o, Fixture&) { o.set_session_id("sess-2"); }, kBadSig, true},
      {"short signature", [](v1::Offer& o, Fixture&) { o.mutable_fingerprint_sig()->pop_back(); }, kBadSig, true},
      {"unknown device",
       [](v1::Offer& o, Fixture& f) {
         f.keys->pinned.clear();
         (void)o;
       },
       std::string(kNoPeerKeyText), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    v1::Offer o = SignedOffer(f.phone, "phone", f.clock.unix());
    c.change(o, f);
    EXPECT_EQ(f.Check(o), c.want);
    EXPECT_EQ(f.keys->resolves > 0, c.keyLookup);
    EXPECT_EQ(f.rec->Has(base::Level::Warn, "no pinned key for device; offer refused"),
              std::string_view(c.name) == "unknown device");
    // Only an offer that passed uses up its nonce.
    EXPECT_EQ(f.auth->nonceCount(), c.want.empty() ? 1u : 0u);
  }
}

TEST(PeerAuth, LargeTimestampsDoNotOverflow) {
  Fixture f;
  for (int64_t ts : {std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::min()}) {
    v1::Offer o = SignedOffer(f.phone, "phone", ts);
    EXPECT_TRUE(base::HasPrefix(f.Check(o), "offer timestamp is ")) << f.Check(o);
  }
}

TEST(PeerAuth, ReplayedOfferIsRefused) {
  Fixture f;
  v1::Offer o = SignedOffer(f.phone, "phone", f.clock.unix());
  EXPECT_EQ(f.Check(o), "");
  f.clock.advance(30s);
  f.local.advance(30s);
  EXPECT_EQ(f.Check(o), "offer nonce replayed");
  // An answer with a nonce seen in an offer is a replay too: one memory.
  EXPECT_EQ(f.CheckAnswer(AsAnswer(o)), "answer nonce replayed");
}

TEST(PeerAuth, ForgedOfferDoesNotBurnTheNonce) {
  Fixture f;
  const identity::Identity stranger = NewIdentity();
  v1::Offer forged = SignedOffer(stranger, "phone", f.clock.unix(), "the-shared-nonce");
  EXPECT_EQ(f.Check(forged), kBadSig);
  // Sent again unchanged it is refused by its signature again, not as a replay.
  EXPECT_EQ(f.Check(forged), kBadSig);
  v1::Offer genuine = SignedOffer(f.phone, "phone", f.clock.unix(), "the-shared-nonce");
  EXPECT_EQ(f.Check(genuine), "");
  EXPECT_EQ(f.Check(genuine), "offer nonce replayed");
  EXPECT_EQ(f.Check(forged), "offer nonce replayed");
}

TEST(PeerAuth, NoncesAreForgottenAfter120Seconds) {
  Fixture f;
  EXPECT_FALSE(f.auth->noteNonce("n1"));
  f.local.advance(60s);
  EXPECT_FALSE(f.auth->noteNonce("n2"));
  f.local.advance(60s);  // n1 is exactly 120 s old: still remembered
  EXPECT_TRUE(f.auth->noteNonce("n1"));
  EXPECT_TRUE(f.auth->nonceSeen("n1"));
  f.local.advance(1ns);  // now strictly older: pruned, and noted anew
  EXPECT_FALSE(f.auth->nonceSeen("n1"));
  EXPECT_EQ(f.auth->nonceCount(), 1u);  // n2 only
  EXPECT_FALSE(f.auth->noteNonce("n1"));
  EXPECT_TRUE(f.auth->noteNonce("n1"));
}

TEST(PeerAuth, RotatedKey) {
  const identity::Identity rotated = NewIdentity();
  const identity::Identity stranger = NewIdentity();
  struct Case {
    const char* name;
    std::optional<std::string> fresh;  // what a refresh fetches
    std::string wantOffer;
  };
  const Case cases[] = {
      {"refresh finds the rotated key", rotated.Public(), ""},
      {"refresh finds nothing", std::nullopt, kBadSig},
      {"refresh finds another key", stranger.Public(), kBadSig},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    if (c.fresh) f.keys->fresh["phone"] = *c.fresh;
    EXPECT_EQ(f.Check(SignedOffer(rotated, "phone", f.clock.unix())), c.wantOffer);
    EXPECT_EQ(f.keys->refreshes.load(), 1);
    EXPECT_EQ(f.rec->Has(base::Level::Warn, "peer key rotated; verified against refreshed key"), c.wantOffer.empty());

    // An answer is checked against the pinned key alone.
    f.keys->refreshes = 0;
    EXPECT_EQ(f.CheckAnswer(AsAnswer(SignedOffer(rotated, "phone", f.clock.unix(), "answer-nonce"))), kBadSig);
    EXPECT_EQ(f.keys->refreshes.load(), 0);
  }
}

TEST(PeerAuth, AnswerChecks) {
  Fixture f;
  const identity::Identity other = NewIdentity();
  f.keys->pinned["laptop"] = other.Public();
  // Another device of the user, with a valid signature of its own, answering
  // an offer made to "phone".
  EXPECT_EQ(f.CheckAnswer(AsAnswer(SignedOffer(other, "laptop", f.clock.unix(), "n-laptop")), "phone"),
            "answer from device \"laptop\", not from the dialled device \"phone\"");
  v1::Answer anon = AsAnswer(SignedOffer(f.phone, "phone", f.clock.unix(), "n-anon"));
  anon.clear_from_device_id();
  EXPECT_EQ(f.CheckAnswer(anon), "answer without from_device_id");
  f.keys->pinned.erase("phone");
  EXPECT_EQ(f.CheckAnswer(AsAnswer(SignedOffer(f.phone, "phone", f.clock.unix(), "n-x"))), kNoPeerKeyText);
  EXPECT_TRUE(f.rec->Has(base::Level::Warn, "no pinned key for device; answer refused"));
  f.keys->pinned["phone"] = f.phone.Public();
  v1::Answer stale = AsAnswer(SignedOffer(f.phone, "phone", f.clock.unix() - 61, "n-stale"));
  EXPECT_EQ(f.CheckAnswer(stale),
            "answer timestamp is 1m1s off this computer's clock (allowed ±1m0s): check the date and time on both "
            "computers");
  v1::Answer good = AsAnswer(SignedOffer(f.phone, "phone", f.clock.unix(), "n-good"));
  EXPECT_EQ(f.CheckAnswer(good), "");
  EXPECT_EQ(f.CheckAnswer(good), "answer nonce replayed");
}

TEST(PeerAuth, WithoutKeysEveryOfferIsRefused) {
  auto rec = std::make_shared<LogRecords>();
  FakeClock clock;
  Auth auth(NewIdentity(), nullptr, base::Logger(rec), clock.source());
  const identity::Identity phone = NewIdentity();
  auto st = auth.verifyOffer(SignedOffer(phone, "phone", clock.unix()));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), kNoPeerKeyText);
  EXPECT_EQ(rec->Attrs("no pinned key for device; offer refused").at(0).at("from"), "phone");
}

TEST(PeerAuth, SignsWithTheCorrectedClockAndLowerCaseFingerprint) {
  FakeClock clock;
  clock.advance(700ms);  // the stamp is whole seconds
  const identity::Identity me = NewIdentity();
  Auth auth(me, nullptr, base::Logger(), clock.source());
  auto own = auth.sign(kSDP, "sess-9");
  ASSERT_TRUE(own) << own.error().message();
  EXPECT_EQ(own->ts_unix, clock.unix());
  EXPECT_EQ(own->nonce.size(), 16u);
  EXPECT_EQ(own->fingerprint_sig.size(), 64u);
  // The SDP carries the value in upper case; the signature covers it lower-cased.
  const std::string lower =
      base::ToLower("ab:cd:ef:01:23:45:67:89:ab:cd:ef:01:23:45:67:89:ab:cd:ef:01:23:45:67:89:ab:cd:ef:01:23:45:67:89");
  EXPECT_TRUE(identity::VerifyFingerprint(me.Public(), lower, "sess-9", own->nonce, own->ts_unix, own->fingerprint_sig,
                                          clock.source()()));

  auto none = auth.sign("v=0\r\n", "sess-9");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "own SDP: no a=fingerprint line in SDP");
}

}  // namespace
}  // namespace quenlor::peer
