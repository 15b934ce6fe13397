#include <gtest/gtest.h>

#include <openssl/bn.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "agent/internal/appleid/appleid.h"
#include "agent/internal/appleid/internal.h"
#include "pkg/base/base64.h"
#include "pkg/base/digest.h"
#include "re2/re2.h"
#include "testsupport/standin.h"

namespace quenlor::appleid {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::StandIn;
using Reply = StandIn::Reply;

TimePoint Soon() { return std::chrono::steady_clock::now() + 60s; }
Hosts HostsOf(const StandIn& s) { return {.idmsa = s.URL() + "/idmsa", .asc = s.URL() + "/asc", .portal = ""}; }
/// The error has the kind (when given) and the text (when given).
void ExpectErr(const base::Error& e, const std::string& kind, const std::string& text) {
  if (!kind.empty()) {
    EXPECT_TRUE(e.Is(kind)) << e.message();
  }
  if (!text.empty()) {
    EXPECT_EQ(e.message(), text);
  }
}

// ---- SRP and proof-of-work pieces ----

TEST(SRP, TheGroupIsRFC5054s2048BitPrime) {
  const std::string& n = SRPPrime();
  ASSERT_EQ(n.size(), 256u);
  BIGNUM* bn = BN_bin2bn(reinterpret_cast<const unsigned char*>(n.data()), static_cast<int>(n.size()), nullptr);
  EXPECT_EQ(BN_num_bits(bn), 2048);
  EXPECT_EQ(BN_check_prime(bn, nullptr, nullptr), 1);
  // A safe prime: (N-1)/2 is prime too.
  BN_rshift1(bn, bn);
  EXPECT_EQ(BN_check_prime(bn, nullptr, nullptr), 1);
  BN_free(bn);
}

TEST(SRP, PasswordKeysOfBothProtocols) {
  auto s2k = DerivePassword("pässword ", "salt", 1000, "s2k");
  auto fo = DerivePassword("pässword ", "salt", 1000, "s2k_fo");
  auto trimmed = DerivePassword("pässword", "salt", 1000, "s2k");
  ASSERT_TRUE(s2k && fo && trimmed);
  EXPECT_EQ(s2k->size(), 32u);
  EXPECT_EQ(fo->size(), 32u);
  EXPECT_NE(*s2k, *fo);
  EXPECT_NE(*s2k, *trimmed);  // the password is used exactly as typed
  auto other = DerivePassword("p", "salt", 1000, "s2k_x");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(), "unsupported sign-in protocol s2k_x");
}

TEST(SRP, RefusesDegenerateValues) {
  auto zero = SRPClient::WithPrivate(std::string(256, '\0'));
  ASSERT_TRUE(zero);  // g^0 = 1: not zero
  auto c = SRPClient::New();
  ASSERT_TRUE(c);
  EXPECT_LE(c->A().size(), 256u);
  for (const std::string& B : {std::string(), std::string(1, '\0'), SRPPrime()}) {
    auto p = c->Proof("me@example.com", std::string(32, 'k'), "salt", B);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().message(), "bad server value");
  }
  auto ok = c->Proof("me@example.com", std::string(32, 'k'), "salt", std::string(256, '\x07'));
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->m1.size(), 32u);
  EXPECT_LE(ok->m2.size(), 32u);
  EXPECT_NE(ok->m2[0], '\0');
}

TEST(Hashcash, CountsLeadingZeroBits) {
  struct Case {
    std::string digest;
    int want;
  } cases[] = {{"\x80", 0}, {"\x01", 7}, {std::string("\0\x40", 2), 9}, {std::string("\0\0\x0f", 3), 20}, {std::string(3, '\0'), 24}};
  for (const Case& c : cases) EXPECT_EQ(LeadingZeroBits(c.digest), c.want) << c.want;
}

TEST(Hashcash, FindsTheFirstCounterAndKeepsToItsBounds) {
  const HashcashLimits limits;
  auto v = MakeHashcash(8, "4d74fb15eb23f465f1f6fcbf534e5877", "20261231021900", limits, Soon(), {});
  ASSERT_TRUE(v) << v.error().message();
  const std::string prefix = "1:8:20261231021900:4d74fb15eb23f465f1f6fcbf534e5877::";
  ASSERT_TRUE(v->starts_with(prefix)) << *v;
  const int counter = std::stoi(v->substr(prefix.size()));
  EXPECT_GE(LeadingZeroBits(base::Sha1(*v)), 8);
  for (int i = 0; i < counter; ++i) EXPECT_LT(LeadingZeroBits(base::Sha1(prefix + std::to_string(i))), 8) << i;

  // At the ceiling it searches; above it it refuses at once.
  auto at = MakeHashcash(10, "c", "20261231021900", {.maxBits = 10}, Soon(), {});
  EXPECT_TRUE(at) << at.error().message();
  auto above = MakeHashcash(33, "c", "20261231021900", limits, Soon(), {});
  ASSERT_FALSE(above);
  EXPECT_EQ(above.error().message(), "Apple asked for more sign-in work than Quenlor does (33 bits)");
  // A search that can't finish in time gives up.
  for (auto [lim, deadline] : {std::pair{HashcashLimits{.maxBits = 160, .timeLimit = 0ms}, Soon()},
                               std::pair{HashcashLimits{.maxBits = 160}, std::chrono::steady_clock::now()}}) {
    auto slow = MakeHashcash(160, "c", "20261231021900", lim, deadline, {});
    ASSERT_FALSE(slow);
    EXPECT_EQ(slow.error().message(), "the sign-in's proof of work took too long");
  }
  base::Stop stop;
  stop.Raise();
  EXPECT_FALSE(MakeHashcash(160, "c", "20261231021900", {.maxBits = 160}, Soon(), stop));
  EXPECT_TRUE(RE2::FullMatch(LocalDate14(), R"(20\d{2}(0[1-9]|1[0-2])[0-3]\d[0-2]\d[0-5]\d[0-6]\d)")) << LocalDate14();
}

// ---- texts ----

TEST(Texts, SignInRefusals) {
  struct Case {
    int status;
    std::string body;
    std::string kind, text;
  } cases[] = {
      {401, "", std::string(kWrongPassword), ""},
      {400, R"({"serviceErrors":[{"code":"-20101"}]})", std::string(kWrongPassword), ""},
      {200, R"(<input invalid="true">)", std::string(kWrongPassword), ""},
      {403, "", std::string(kLocked), ""},
      {400, "-20209", std::string(kLocked), ""},
      {412, "account locked", std::string(kLocked), ""},
      {412, "", std::string(kNeedsTerms), ""},
      {429, "", std::string(kBusy), ""},
      {503, "", std::string(kBusy), ""},
      {400, "-900007", std::string(kBusy), ""},
      {400, R"({"serviceErrors":[{"message":""}],"service_errors":[{"message":"Try later."}]})", "", "Apple said: Try later."},
      {400, R"({"serviceErrors":[{"message":"Nope."}]})", "", "Apple said: Nope."},
      {418, R"({"serviceErrors":"x"})", "", "Apple's sign-in failed (418)"},
      {500, "not json", "", "Apple's sign-in failed (500)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    base::Error e = SignInError(c.status, c.body);
    ExpectErr(e, c.kind, c.text);
  }
  EXPECT_EQ(ErrLocked().message(), "Apple has locked this Apple ID for security. Unlock it at iforgot.apple.com, then try again.");
  EXPECT_EQ(ErrNeedsTerms().message(),
            "Apple needs you to review your Apple ID first. Sign in once at appleid.apple.com, then try again.");
  EXPECT_EQ(ErrBusy().message(), "Apple is limiting sign-ins right now. Wait about 15 minutes, then try again.");
}

TEST(Texts, APIErrAndErrStatus) {
  const std::string long_body = "  " + std::string(300, 'x') + " ";
  struct Case {
    std::string body, want;
  } cases[] = {
      {R"({"errors":[{"title":"T","detail":"The detail.","code":"C"},{"detail":"second"}]})", "The detail."},
      {R"({"errors":[{"title":"Forbidden","code":"FORBIDDEN_ERROR"}]})", "Forbidden (FORBIDDEN_ERROR)"},
      {R"({"errors":[]})", R"({"errors":[]})"},
      {"  plain text\n", "plain text"},
      {long_body, std::string(200, 'x')},
  };
  for (const Case& c : cases) EXPECT_EQ(APIErr(c.body), c.want) << c.body;
  EXPECT_EQ(ErrStatus("save", 409, R"({"errors":[{"detail":"Conflict."}]})").message(), "save: 409 Conflict.");
}

TEST(Texts, KeyToPEM) {
  const std::string pem = "-----BEGIN PRIVATE KEY-----\nMIGT\n-----END PRIVATE KEY-----";
  const std::string der(70, '\x30');
  const std::string b64 = base::Base64Encode(der);
  const std::string wrapped =
      "-----BEGIN PRIVATE KEY-----\n" + b64.substr(0, 64) + "\n" + b64.substr(64) + "\n-----END PRIVATE KEY-----\n";
  struct Case {
    std::string in, want, error;
  } cases[] = {
      {"  \n", "", "Apple returned no key (it can only be downloaded once)"},
      {"\n" + pem + "\n", pem, ""},
      {base::Base64Encode(" " + pem + "\n"), pem, ""},
      {b64, wrapped, ""},
      {"not base64!", "", "Apple returned the key in an unknown format"},
  };
  for (const Case& c : cases) {
    auto r = KeyToPEM(c.in);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

TEST(Texts, SessionIsAdmin) {
  for (auto [roles, want] : {std::pair{std::vector<std::string>{"DEVELOPER", "ADMIN"}, true},
                             std::pair{std::vector<std::string>{"ACCOUNT_HOLDER"}, true},
                             std::pair{std::vector<std::string>{"admin", "DEVELOPER"}, false}}) {
    Session s;
    s.Roles = roles;
    EXPECT_EQ(s.IsAdmin(), want);
  }
}

// ---- the sign-in against scripted answers ----

/// A scripted sign-in service: the widget key from the HEAD redirect, an
/// init answer with a server value, and a completion scripted per test.
struct Scripted {
  StandIn server;
  Scripted() {
    server.Route("HEAD", "/asc/logout", [](const StandIn::Request&) {
      return Reply(302, "", {{"Location", "https://idmsa.example/auth?a=1&widgetKey=wk%2B1"}});
    });
    server.Route("POST", "/idmsa/signin/init", [](const StandIn::Request&) {
      json j = {{"iteration", 1000}, {"salt", base::Base64Encode("salty")}, {"b", base::Base64Encode(std::string(256, '\x05'))},
                {"c", "opaque-c"}, {"protocol", "s2k"}};
      return Reply::JSON(200, j.dump()).With("scnt", "scnt-1").With("X-Apple-ID-Session-Id", "sid-1");
    });
    server.Route("GET", "/idmsa/signin", [](const StandIn::Request&) { return Reply(200).With("scnt", "scnt-hc"); });
  }
  std::vector<StandIn::Request> Completions() { return server.RequestsTo("POST", "/idmsa/signin/complete"); }
};

TEST(SignIn, EmptyCredentialsSendNothing) {
  Scripted s;
  for (auto [email, pw] : {std::pair{"   ", "pw"}, std::pair{"me@example.com", ""}}) {
    Client c(HostsOf(s.server));
    auto r = c.SignIn(Soon(), email, pw);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(kWrongPassword));
  }
  EXPECT_TRUE(s.server.Requests().empty());
}

TEST(SignIn, TheStopAndTheDeadlineEndTheCalls) {
  Scripted s;
  // A completion that never comes in time: the stop ends the call at once.
  s.server.Route("POST", "/idmsa/signin/complete", [](const StandIn::Request&) { return Reply(200).After(30s); });
  base::Stop stop;
  Client stopped(HostsOf(s.server), stop);
  std::thread raiser([&] {
    testsupport::WaitUntil([&] { return !s.Completions().empty(); });
    stop.Raise();
  });
  auto r = stopped.SignIn(Soon(), "me@example.com", "pw");
  raiser.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(httpc::kCanceled)) << r.error().message();

  s.server.ClearRequests();
  Client late(HostsOf(s.server));
  auto past = late.SignIn(std::chrono::steady_clock::now() - 1s, "me@example.com", "pw");
  ASSERT_FALSE(past);
  EXPECT_TRUE(s.server.RequestsTo("POST", "/idmsa/signin/init").empty());
}

TEST(SignIn, WidgetKeyFromTheRedirectOrTheAppConfig) {
  Scripted s;
  s.server.Script("POST", "/idmsa/signin/complete", {Reply(200), Reply(200)});
  {
    Client c(HostsOf(s.server));
    auto r = c.SignIn(Soon(), " me@example.com ", "pw");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_FALSE(r->has_value());
    auto init = s.server.RequestsTo("POST", "/idmsa/signin/init");
    ASSERT_EQ(init.size(), 1u);
    EXPECT_EQ(init[0].Header("X-Apple-Widget-Key"), "wk+1");
    EXPECT_EQ(init[0].Header("User-Agent"), "Quenlor (iOS publishing setup)");
    json body = json::parse(init[0].body);
    EXPECT_EQ(body["accountName"], "me@example.com");
    EXPECT_EQ(body["protocols"], json::array({"s2k", "s2k_fo"}));
    // Keys in ascending order.
    EXPECT_TRUE(init[0].body.find("\"a\"") < init[0].body.find("\"accountName\"")) << init[0].body;
    EXPECT_TRUE(s.server.RequestsTo("GET", "/asc/olympus/v1/app/config").empty());
  }
  // The HEAD answers without a key: the app config gives it.
  s.server.Script("HEAD", "/asc/logout", {Reply(500), Reply(500)});
  s.server.Script("GET", "/asc/olympus/v1/app/config", {Reply::JSON(200, R"({"authServiceKey":"from-config"})")});
  s.server.ClearRequests();
  {
    Client c(HostsOf(s.server));
    auto r = c.SignIn(Soon(), "me@example.com", "pw");
    ASSERT_TRUE(r) << r.error().message();
    auto config = s.server.RequestsTo("GET", "/asc/olympus/v1/app/config");
    ASSERT_EQ(config.size(), 1u);
    EXPECT_EQ(config[0].query, "hostname=itunesconnect.apple.com");
    EXPECT_EQ(s.server.RequestsTo("POST", "/idmsa/signin/init").at(0).Header("X-Apple-Widget-Key"), "from-config");
  }
  // Neither.
  s.server.ClearRequests();
  {
    Client c(HostsOf(s.server));
    auto r = c.SignIn(Soon(), "me@example.com", "pw");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "couldn't reach Apple's sign-in. Check this computer's internet connection");
    EXPECT_TRUE(s.server.RequestsTo("POST", "/idmsa/signin/init").empty());
  }
}

TEST(SignIn, CarriesTheSessionHeadersAndClassifiesTheCompletion) {
  struct Case {
    Reply reply;
    std::string kind, text;
  } cases[] = {
      {Reply(401, R"({"serviceErrors":[{"code":"-20101"}]})"), std::string(kWrongPassword), ""},
      {Reply(412, ""), std::string(kNeedsTerms), ""},
      {Reply(412, "locked"), std::string(kLocked), ""},
      {Reply(503, ""), std::string(kBusy), ""},
      {Reply(400, R"({"service_errors":[{"message":"Something."}]})"), "", "Apple said: Something."},
      {Reply(502, "bad gateway"), "", "Apple's sign-in failed (502)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply.status);
    Scripted s;
    s.server.Script("POST", "/idmsa/signin/complete", {c.reply});
    Client client(HostsOf(s.server));
    auto r = client.SignIn(Soon(), "me@example.com", "secret-pw");
    ASSERT_FALSE(r);
    ExpectErr(r.error(), c.kind, c.text);
    EXPECT_EQ(r.error().message().find("secret-pw"), std::string::npos);
    auto done = s.Completions();
    ASSERT_EQ(done.size(), 1u);
    // The completion's headers were made before the proof-of-work call.
    EXPECT_EQ(done[0].Header("scnt"), "scnt-1");
    EXPECT_EQ(done[0].Header("X-Apple-ID-Session-Id"), "sid-1");
    EXPECT_EQ(done[0].Header("X-Apple-HC"), "");
    EXPECT_EQ(done[0].query, "isRememberMeEnabled=false");
    json body = json::parse(done[0].body);
    EXPECT_EQ(body["c"], "opaque-c");
    EXPECT_EQ(body["rememberMe"], false);
    EXPECT_EQ(base::Base64Decode(body["m1"].get<std::string>()).value_or("").size(), 32u);
  }
}

TEST(SignIn, AnInitWithoutServerValueOrWithBadBase64) {
  struct Case {
    Reply reply;
    std::string kind, text;
  } cases[] = {
      {Reply::JSON(200, R"({"serviceErrors":[{"code":"-20101"}]})"), std::string(kWrongPassword), ""},
      {Reply::JSON(200, R"({"b":"!!","salt":"c2FsdA==","iteration":1,"protocol":"s2k"})"), "", "Apple's sign-in answered unexpectedly"},
      {Reply::JSON(200, R"({"b":"BQ==","salt":"c2FsdA","iteration":1,"protocol":"s2k"})"), "", "Apple's sign-in answered unexpectedly"},
      {Reply::JSON(200, R"({"b":"BQ==","salt":"c2FsdA==","iteration":1,"protocol":"sha1"})"), "", "unsupported sign-in protocol sha1"},
      {Reply::JSON(200, R"({"b":"BQ==","salt":"c2FsdA==","iteration":5000001,"protocol":"s2k"})"), "", "Apple's sign-in answered unexpectedly"},
      {Reply::JSON(200, R"({"b":"AAAA","salt":"c2FsdA==","iteration":1,"protocol":"s2k"})"), "", "bad server value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply.body);
    Scripted s;
    s.server.Script("POST", "/idmsa/signin/init", {c.reply});
    Client client(HostsOf(s.server));
    auto r = client.SignIn(Soon(), "me@example.com", "pw");
    ASSERT_FALSE(r);
    ExpectErr(r.error(), c.kind, c.text);
    EXPECT_TRUE(s.Completions().empty());
  }
  StandIn closed;
  Hosts h = {.idmsa = "http://127.0.0.1:1/idmsa", .asc = HostsOf(closed).asc, .portal = ""};
  closed.Route("HEAD", "/asc/logout", [](const StandIn::Request&) { return Reply(302, "", {{"Location", "/x?widgetKey=k"}}); });
  Client client(h);
  auto r = client.SignIn(Soon(), "me@example.com", "pw");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("couldn't reach Apple's sign-in: ")) << r.error().message();
  EXPECT_NE(r.error().cause(), nullptr);
}

TEST(SignIn, ProofOfWorkHeader) {
  struct Case {
    std::string bits, challenge;
    bool sent;
    std::string error;
  } cases[] = {
      {"8", "chal-1", true, ""},      {"12", "chal-2", true, ""},  {"0", "chal", false, ""},
      {"x", "chal", false, ""},       {"", "chal", false, ""},     {"8", "", false, ""},
      {"33", "chal", false, "Apple asked for more sign-in work than Quenlor does (33 bits)"},
      {"99999999999", "chal", false, "Apple asked for more sign-in work than Quenlor does (2147483647 bits)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bits + "/" + c.challenge);
    Scripted s;
    Reply hc(200);
    if (!c.bits.empty()) hc.headers.emplace_back("X-Apple-HC-Bits", c.bits);
    if (!c.challenge.empty()) hc.headers.emplace_back("X-Apple-HC-Challenge", c.challenge);
    s.server.Script("GET", "/idmsa/signin", {hc});
    s.server.Script("POST", "/idmsa/signin/complete", {Reply(200)});
    Client client(HostsOf(s.server));
    auto r = client.SignIn(Soon(), "me@example.com", "pw");
    auto pow = s.server.RequestsTo("GET", "/idmsa/signin");
    ASSERT_EQ(pow.size(), 1u);
    EXPECT_EQ(pow[0].query, "widgetKey=wk%2B1");
    if (!c.error.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
      EXPECT_TRUE(s.Completions().empty());
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    auto done = s.Completions();
    ASSERT_EQ(done.size(), 1u);
    std::string v = done[0].Header("X-Apple-HC");
    if (!c.sent) {
      EXPECT_EQ(v, "");
      continue;
    }
    EXPECT_TRUE(RE2::FullMatch(v, "1:" + c.bits + R"(:\d{14}:)" + c.challenge + R"(::\d+)")) << v;
    EXPECT_GE(LeadingZeroBits(base::Sha1(v)), std::stoi(c.bits));
  }
}

// ---- the second factor against scripted answers ----

struct TwoFactor : Scripted {
  explicit TwoFactor(json options) {
    server.Script("POST", "/idmsa/signin/complete", {Reply(409).With("scnt", "scnt-2")});
    server.Route("GET", "/idmsa", [options](const StandIn::Request&) { return Reply::JSON(200, options.dump()); });
  }
};

TEST(SecondFactor, Options) {
  const json two = json::array({{{"id", 1}, {"numberWithDialCode", "+1 (•••) •••-••11"}, {"pushMode", "sms"}},
                                {{"id", 2}, {"numberWithDialCode", "+44 ••••• •••22"}}});
  const json one = json::array({{{"id", 7}, {"numberWithDialCode", "+1 •••77"}, {"pushMode", "voice"}}});
  struct Case {
    json options;
    int length;
    size_t phones;
    bool sms_sent;
    std::string error;
  } cases[] = {
      {{{"trustedPhoneNumbers", two}, {"securityCode", {{"length", 6}}}, {"trustedDevices", json::array({{{"id", "d"}}})}}, 6, 2, false, ""},
      {{{"trustedPhoneNumbers", two}, {"noTrustedDevices", true}, {"securityCode", {{"length", 0}}}}, 6, 2, false, ""},
      {{{"trustedPhoneNumbers", one}, {"noTrustedDevices", true}, {"securityCode", {{"length", 8}}}}, 8, 1, true, ""},
      {{{"trustedPhoneNumbers", one}}, 6, 1, false, ""},
      {{{"trustedDevices", json::array({{{"id", "d"}}})}},
       0, 0, false,
       "This Apple ID uses the older two-step verification. Turn on two-factor authentication for it, then try again."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options.dump());
    TwoFactor s(c.options);
    Client client(HostsOf(s.server));
    auto r = client.SignIn(Soon(), "me@example.com", "pw");
    auto opts = s.server.RequestsTo("GET", "/idmsa");
    ASSERT_EQ(opts.size(), 1u);
    EXPECT_EQ(opts[0].Header("Accept"), "application/json");
    EXPECT_EQ(opts[0].Header("scnt"), "scnt-2");
    if (!c.error.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_TRUE(r->has_value());
    const Challenge& ch = **r;
    EXPECT_EQ(ch.CodeLength, c.length);
    ASSERT_EQ(ch.Phones.size(), c.phones);
    EXPECT_EQ(ch.SMSSent, c.sms_sent);
    EXPECT_EQ(ch.Phones[0].Number, c.options["trustedPhoneNumbers"][0]["numberWithDialCode"]);
    // The code goes to the phone when Apple sent it there, else to the devices.
    s.server.Script("POST", "/idmsa/verify/phone/securitycode", {Reply(200)});
    s.server.Script("POST", "/idmsa/verify/trusteddevice/securitycode", {Reply(204)});
    s.server.Script("GET", "/idmsa/2sv/trust", {Reply(204)});
    ASSERT_TRUE(client.VerifyCode(Soon(), " 123456 "));
    auto phone = s.server.RequestsTo("POST", "/idmsa/verify/phone/securitycode");
    auto devices = s.server.RequestsTo("POST", "/idmsa/verify/trusteddevice/securitycode");
    if (c.sms_sent) {
      ASSERT_EQ(phone.size(), 1u);
      EXPECT_EQ(json::parse(phone[0].body),
                json({{"securityCode", {{"code", "123456"}}}, {"phoneNumber", {{"id", 7}}}, {"mode", "sms"}}));
      EXPECT_TRUE(devices.empty());
    } else {
      ASSERT_EQ(devices.size(), 1u);
      EXPECT_EQ(devices[0].body, R"({"securityCode":{"code":"123456"}})");
      EXPECT_TRUE(phone.empty());
    }
    EXPECT_EQ(s.server.RequestsTo("GET", "/idmsa/2sv/trust").size(), 1u);
  }
}

TEST(SecondFactor, SMSToAChosenPhoneAndTheCodesAnswers) {
  const json options = {{"trustedPhoneNumbers", json::array({{{"id", 1}, {"numberWithDialCode", "•11"}, {"pushMode", "sms"}},
                                                             {{"id", 2}, {"numberWithDialCode", "•22"}}})},
                        {"noTrustedDevices", true}};
  TwoFactor s(options);
  Client client(HostsOf(s.server));
  auto r = client.SignIn(Soon(), "me@example.com", "pw");
  ASSERT_TRUE(r && r->has_value());
  const Phone chosen = (*r)->Phones[1];

  s.server.Script("PUT", "/idmsa/verify/phone", {Reply(500, "no"), Reply(200)});
  auto refused = client.SendSMS(Soon(), chosen);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Apple's sign-in failed (500)");
  ASSERT_TRUE(client.SendSMS(Soon(), chosen));
  auto puts = s.server.RequestsTo("PUT", "/idmsa/verify/phone");
  ASSERT_EQ(puts.size(), 2u);
  EXPECT_EQ(puts[1].body, R"({"mode":"sms","phoneNumber":{"id":2}})");
  EXPECT_EQ(puts[1].Header("Accept"), "application/json");

  struct Case {
    Reply reply;
    std::string kind, text;
  } cases[] = {
      {Reply(400, "{}"), std::string(kWrongCode), ""},
      {Reply(500, R"({"service_errors":[{"code":"-21669","message":"Incorrect verification Code."}]})"), std::string(kWrongCode), ""},
      {Reply(500, "internal"), "", "Apple didn't accept the code (500)"},
      {Reply(401, ""), "", "Apple didn't accept the code (401)"},
  };
  for (const Case& c : cases) {
    s.server.Script("POST", "/idmsa/verify/phone/securitycode", {c.reply});
    auto v = client.VerifyCode(Soon(), "000000");
    ASSERT_FALSE(v);
    ExpectErr(v.error(), c.kind, c.text);
    EXPECT_EQ(v.error().message().find("000000"), std::string::npos);
  }
  // Accepted, though the trust call fails: still signed in.
  s.server.Script("POST", "/idmsa/verify/phone/securitycode", {Reply(200)});
  s.server.Script("GET", "/idmsa/2sv/trust", {Reply(500)});
  ASSERT_TRUE(client.VerifyCode(Soon(), "654321"));
  auto codes = s.server.RequestsTo("POST", "/idmsa/verify/phone/securitycode");
  EXPECT_EQ(json::parse(codes.back().body)["phoneNumber"]["id"], 2);
  EXPECT_EQ(s.server.RequestsTo("GET", "/idmsa/2sv/trust").size(), 1u);
}

// ---- the web API against scripted answers ----

TEST(WebAPI, Session) {
  const json team = {{"providerId", 11}, {"publicProviderId", "iss-11"}, {"name", "Team A"}, {"contentTypes", {"SOFTWARE"}}};
  struct Case {
    Reply reply;
    std::string kind, text;
    std::vector<std::string> roles;
  } cases[] = {
      {Reply(401), std::string(kNoASC), "", {}},
      {Reply(403), std::string(kNoASC), "", {}},
      {Reply(500), "", "App Store Connect answered 500", {}},
      {Reply::JSON(200, R"({"user":{"emailAddress":"me@example.com"}})"), std::string(kNoASC), "", {}},
      {Reply::JSON(200, json({{"user", {{"emailAddress", "me@example.com"}, {"roles", {"DEVELOPER"}}}},
                              {"provider", team}, {"availableProviders", {team, {{"providerId", 12}}}}, {"roles", json::array()}})
                            .dump()),
       "", "", {"DEVELOPER"}},
      {Reply::JSON(200, json({{"user", {{"emailAddress", "me@example.com"}, {"roles", {"DEVELOPER"}}}},
                              {"provider", team}, {"availableProviders", {team}}, {"roles", {"ADMIN"}}})
                            .dump()),
       "", "", {"ADMIN"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply.body);
    StandIn server;
    server.Script("GET", "/asc/olympus/v1/session", {c.reply});
    Client client(HostsOf(server));
    auto s = client.GetSession(Soon());
    if (!c.kind.empty() || !c.text.empty()) {
      ASSERT_FALSE(s);
      ExpectErr(s.error(), c.kind, c.text);
      continue;
    }
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(s->Email, "me@example.com");
    EXPECT_EQ(s->Current.ProviderID, 11);
    EXPECT_EQ(s->Current.PublicProviderID, "iss-11");
    EXPECT_EQ(s->Current.Name, "Team A");
    EXPECT_EQ(s->Current.ContentTypes, std::vector<std::string>{"SOFTWARE"});
    EXPECT_FALSE(s->Providers.empty());
    EXPECT_EQ(s->Roles, c.roles);
  }
}

TEST(WebAPI, SwitchTeam) {
  auto session = [](int id) { return Reply::JSON(200, json({{"provider", {{"providerId", id}}}}).dump()); };
  struct Case {
    std::vector<Reply> post;
    int now;
    std::string error;
  } cases[] = {
      {{Reply(200)}, 22, ""},
      {{Reply(204)}, 11, "Apple didn't switch to that team"},
      {{Reply(302)}, 22, "Apple didn't switch teams (302)"},
  };
  for (Case& c : cases) {
    StandIn server;
    server.Script("POST", "/asc/olympus/v1/session", c.post);
    server.Script("GET", "/asc/olympus/v1/session", {session(c.now)});
    Client client(HostsOf(server));
    auto s = client.SwitchTeam(Soon(), 22);
    auto posts = server.RequestsTo("POST", "/asc/olympus/v1/session");
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].body, R"({"provider":{"providerId":22}})");
    EXPECT_EQ(posts[0].Header("X-Requested-With"), "olympus-ui");
    if (c.error.empty()) {
      ASSERT_TRUE(s) << s.error().message();
      EXPECT_EQ(s->Current.ProviderID, 22);
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().message(), c.error);
    }
  }
}

TEST(WebAPI, IrisReplaysTheCsrfHeadersAndEscapesKeyIds) {
  StandIn server;
  server.Script("GET", "/asc/olympus/v1/session",
                {Reply::JSON(200, R"({"provider":{"providerId":1}})").With("csrf", "c-1").With("csrf_ts", "t-1"),
                 Reply::JSON(200, R"({"provider":{"providerId":1}})").With("csrf", "").With("csrf_ts", "t-2")});
  server.Route("*", "/asc/iris/*", [](const StandIn::Request&) { return Reply::JSON(200, R"({"data":{"id":"K1","attributes":{"privateKey":"-----BEGIN PRIVATE KEY-----\nx\n-----END PRIVATE KEY-----"}}})"); });
  Client client(HostsOf(server));
  ASSERT_TRUE(client.GetSession(Soon()));
  ASSERT_TRUE(client.GetSession(Soon()));
  auto pem = client.DownloadAPIKey(Soon(), "../apps/1");
  ASSERT_TRUE(pem) << pem.error().message();
  client.RevokeAPIKey(Soon(), "A/B?x");
  auto reqs = server.RequestsTo("*", "/asc/iris/*");
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].target, "/asc/iris/v1/apiKeys/..%2Fapps%2F1?fields[apiKeys]=privateKey");
  EXPECT_EQ(reqs[1].target, "/asc/iris/v1/apiKeys/A%2FB%3Fx");
  EXPECT_EQ(reqs[1].method, "PATCH");
  EXPECT_EQ(json::parse(reqs[1].body), json({{"data", {{"type", "apiKeys"}, {"id", "A/B?x"}, {"attributes", {{"isActive", false}}}}}}));
  for (const auto& r : reqs) {
    EXPECT_EQ(r.Header("csrf"), "c-1");  // an empty value leaves the kept one
    EXPECT_EQ(r.Header("csrf_ts"), "t-2");
    EXPECT_EQ(r.Header("x-csrf-itc"), "[asc-ui]");
    EXPECT_EQ(r.Header("X-Requested-With"), "olympus-ui");
  }
}

TEST(WebAPI, APIKeys) {
  const std::string access = "App Store Connect API access isn't turned on for your team yet. On the keys page, tap Request Access, then try again";
  struct Case {
    Reply reply;
    std::string want, error;
  } cases[] = {
      {Reply::JSON(201, R"({"data":{"id":"NEWKEY"}})"), "NEWKEY", ""},
      {Reply::JSON(200, R"({"data":{}})"), "", "Apple created the key but didn't say which one"},
      {Reply::JSON(403, R"({"errors":[{"detail":"Nope."}]})"), "", access},
      {Reply::JSON(409, R"({"errors":[{"detail":"You need Access first."}]})"), "", access},
      {Reply::JSON(409, R"({"errors":[{"title":"Conflict","code":"ENTITY_ERROR"}]})"), "", "Apple didn't create the key: Conflict (ENTITY_ERROR)"},
  };
  for (const Case& c : cases) {
    StandIn server;
    server.Script("POST", "/asc/iris/v1/apiKeys", {c.reply});
    Client client(HostsOf(server));
    auto id = client.CreateAPIKey(Soon(), "Quenlor", {"ADMIN"});
    if (c.error.empty()) {
      ASSERT_TRUE(id) << id.error().message();
      EXPECT_EQ(*id, c.want);
      EXPECT_EQ(json::parse(server.RequestsTo("POST", "/asc/iris/v1/apiKeys").at(0).body),
                json({{"data", {{"type", "apiKeys"}, {"attributes", {{"nickname", "Quenlor"}, {"roles", {"ADMIN"}}, {"allAppsVisible", true}, {"keyType", "PUBLIC_API"}}}}}}));
    } else {
      ASSERT_FALSE(id);
      EXPECT_EQ(id.error().message(), c.error);
    }
  }

  StandIn server;
  server.Script("GET", "/asc/iris/v1/apiKeys",
                {Reply::JSON(200, R"({"data":[
                   {"id":"A","attributes":{"nickname":"one","isActive":true,"lastUsed":"2026-01-01T00:00:00Z","roles":["ADMIN"],"keyType":"PUBLIC_API"}},
                   {"id":"B","attributes":{"nickname":"team","isActive":true,"lastUsed":null,"keyType":"INDIVIDUAL"}},
                   {"id":"C","attributes":{"nickname":"old","isActive":false,"lastUsed":null,"roles":["DEVELOPER"]}}]})"),
                 Reply::JSON(200, R"({"data":"x"})"), Reply::JSON(500, R"({"errors":[{"detail":"Down."}]})")});
  server.Script("GET", "/asc/iris/v1/apiKeys/K", {Reply(404, R"({"errors":[{"detail":"Gone."}]})"), Reply::JSON(200, "{}")});
  Client client(HostsOf(server));
  auto keys = client.ListAPIKeys(Soon());
  ASSERT_TRUE(keys) << keys.error().message();
  ASSERT_EQ(keys->size(), 2u);
  EXPECT_EQ((*keys)[0].ID, "A");
  EXPECT_EQ((*keys)[0].LastUsed, "2026-01-01T00:00:00Z");
  EXPECT_TRUE((*keys)[0].Active);
  EXPECT_EQ((*keys)[1].ID, "C");
  EXPECT_EQ((*keys)[1].LastUsed, "");
  EXPECT_EQ((*keys)[1].Roles, std::vector<std::string>{"DEVELOPER"});
  EXPECT_EQ(server.RequestsTo("GET", "/asc/iris/v1/apiKeys").at(0).query,
            "limit=200&fields[apiKeys]=nickname,isActive,lastUsed,roles,keyType");
  EXPECT_FALSE(client.ListAPIKeys(Soon()));
  auto down = client.ListAPIKeys(Soon());
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().message(), "couldn't list your team's keys: Down.");
  auto gone = client.DownloadAPIKey(Soon(), "K");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "couldn't download the new key: Gone.");
  auto empty = client.DownloadAPIKey(Soon(), "K");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "Apple returned no key (it can only be downloaded once)");
}

TEST(WebAPI, CreateAppAndPortalTeams) {
  struct Case {
    Reply reply;
    std::string want, error;
  } cases[] = {
      {Reply::JSON(201, R"({"data":{"id":"app-1"}})"), "app-1", ""},
      {Reply::JSON(409, R"({"errors":[{"detail":"The App Name you entered is already being used."}]})"), "",
       "The name \u201cMy App\u201d is already used on the App Store. Pick another name and try again"},
      {Reply::JSON(409, R"({"errors":[{"detail":"The bundle ID is already in use."}]})"), "",
       "Apple didn't create the app page: The bundle ID is already in use."},
  };
  for (const Case& c : cases) {
    StandIn server;
    server.Script("POST", "/asc/iris/v1/apps", {c.reply});
    Client client(HostsOf(server));
    auto id = client.CreateApp(Soon(), "My App", "com.example.my", "SKU1", "1.0", "en-US");
    if (c.error.empty()) {
      ASSERT_TRUE(id) << id.error().message();
      EXPECT_EQ(*id, c.want);
    } else {
      ASSERT_FALSE(id);
      EXPECT_EQ(id.error().message(), c.error);
    }
  }

  StandIn server;
  server.Script("POST", "/portal/account/listTeams.action",
                {Reply::JSON(200, R"({"teams":[{"teamId":"T1","name":"Me","type":"Individual"},{"teamId":"T2","name":"Co","type":"Company/Organization"}]})"),
                 Reply::JSON(200, "{}"), Reply(500)});
  Client client(HostsOf(server));
  auto teams = client.ListPortalTeams(Soon());
  ASSERT_TRUE(teams) << teams.error().message();
  ASSERT_EQ(teams->size(), 2u);
  EXPECT_TRUE((*teams)[0].Individual());
  EXPECT_FALSE((*teams)[1].Individual());
  EXPECT_EQ((*teams)[1].TeamID, "T2");
  EXPECT_EQ(server.RequestsTo("POST", "/portal/account/listTeams.action").at(0).body, "{}");
  auto none = client.ListPortalTeams(Soon());
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  auto bad = client.ListPortalTeams(Soon());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "developer website answered 500");
}

}  // namespace
}  // namespace quenlor::appleid
