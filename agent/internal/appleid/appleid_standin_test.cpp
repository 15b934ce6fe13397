// The Client against the Apple web side of the store stand-in, whose SRP
// server is an independent Python program.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "agent/internal/appleid/appleid.h"
#include "pkg/base/strings.h"
#include "testsupport/store_standin.h"

namespace quenlor::appleid {
namespace {

using namespace std::chrono_literals;
using testsupport::StoreStandIn;
using Factor = StoreStandIn::AppleSecondFactor;

std::chrono::steady_clock::time_point Soon() { return std::chrono::steady_clock::now() + 60s; }
Hosts HostsOf(const StoreStandIn& s) { return {.idmsa = s.IdmsaBase(), .asc = s.AscWebBase(), .portal = ""}; }

TEST(AppleStandIn, SignsInWithThePasswordOfEitherProtocol) {
  struct Case {
    std::string protocol;
    int hashcashBits;
    bool logoutFails;
  } cases[] = {{"s2k", 0, false}, {"s2k_fo", 0, true}, {"s2k", 10, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.protocol + " bits " + std::to_string(c.hashcashBits));
    StoreStandIn store;
    store.SetAppleWeb({.logoutFails = c.logoutFails, .hashcashBits = c.hashcashBits});
    store.AddAppleID("dev@example.com", "correct horse", {.protocol = c.protocol, .teams = {{.name = "Team A"}}});

    Client wrong(HostsOf(store));
    auto bad = wrong.SignIn(Soon(), "dev@example.com", "correct horse ");
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().Is(kWrongPassword)) << bad.error().message();

    Client client(HostsOf(store));
    auto r = client.SignIn(Soon(), "  dev@example.com\n", "correct horse");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_FALSE(r->has_value());
    auto outcomes = store.SrpOutcomes();
    ASSERT_EQ(outcomes.size(), 2u);
    EXPECT_FALSE(outcomes[0].accepted);
    EXPECT_TRUE(outcomes[1].accepted) << outcomes[1].why;

    // The sign-in's cookies carry the web session.
    auto s = client.GetSession(Soon());
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(s->Email, "dev@example.com");
    EXPECT_EQ(s->Current.Name, "Team A");
    EXPECT_TRUE(s->IsAdmin());
    auto other = wrong.GetSession(Soon());
    EXPECT_FALSE(other);
  }
}

TEST(AppleStandIn, AccountsApplePutsOnHold) {
  struct Case {
    StoreStandIn::AppleIDOptions options;
    std::string kind;
  } cases[] = {
      {{.locked = true}, std::string(kLocked)},
      {{.needsTerms = true}, std::string(kNeedsTerms)},
      {{.busy = true}, std::string(kBusy)},
      {{.wrongPassword = true}, std::string(kWrongPassword)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    StoreStandIn store;
    store.AddAppleID("dev@example.com", "pw", c.options);
    Client client(HostsOf(store));
    auto r = client.SignIn(Soon(), "dev@example.com", "pw");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(c.kind)) << r.error().message();
  }
}

TEST(AppleStandIn, EachSecondFactor) {
  struct Case {
    Factor factor;
    bool sms_sent;
    bool choose_phone;
    std::string error;
  } cases[] = {
      {Factor::TrustedDevices, false, false, ""},
      {Factor::TrustedPhones, false, true, ""},
      {Factor::SmsSent, true, false, ""},
      {Factor::TwoStep, false, false,
       "This Apple ID uses the older two-step verification. Turn on two-factor authentication for it, then try again."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.factor));
    StoreStandIn store;
    store.AddAppleID("dev@example.com", "pw",
                     {.secondFactor = c.factor, .code = "424242", .codeLength = 6, .teams = {{.name = "T"}}});
    Client client(HostsOf(store));
    auto r = client.SignIn(Soon(), "dev@example.com", "pw");
    if (!c.error.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_TRUE(r->has_value());
    const Challenge ch = **r;
    EXPECT_EQ(ch.CodeLength, 6);
    EXPECT_EQ(ch.SMSSent, c.sms_sent);
    if (c.choose_phone) {
      ASSERT_GE(ch.Phones.size(), 2u);
      auto sms = client.SendSMS(Soon(), ch.Phones[1]);
      ASSERT_TRUE(sms) << sms.error().message();
    }
    EXPECT_FALSE(client.GetSession(Soon()));  // not signed in yet
    auto wrong = client.VerifyCode(Soon(), "000000");
    ASSERT_FALSE(wrong);
    EXPECT_TRUE(wrong.error().Is(kWrongCode)) << wrong.error().message();
    auto ok = client.VerifyCode(Soon(), " 424242 ");
    ASSERT_TRUE(ok) << ok.error().message();
    auto s = client.GetSession(Soon());
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(s->Current.Name, "T");
  }
}

TEST(AppleStandIn, TheProofOfWorkCeiling) {
  StoreStandIn store;
  store.SetAppleWeb({.hashcashBits = 12});
  store.AddAppleID("dev@example.com", "pw");
  Client low(HostsOf(store), {}, {.maxBits = 11});
  auto r = low.SignIn(Soon(), "dev@example.com", "pw");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Apple asked for more sign-in work than Quenlor does (12 bits)");
  EXPECT_TRUE(store.SrpOutcomes().empty());
  Client at(HostsOf(store), {}, {.maxBits = 12});
  auto ok = at.SignIn(Soon(), "dev@example.com", "pw");
  ASSERT_TRUE(ok) << ok.error().message();
}

TEST(AppleStandIn, NoDeveloperTeam) {
  for (int status : {401, 403, 0}) {
    StoreStandIn store;
    store.AddAppleID("dev@example.com", "pw", {.noTeamStatus = status});
    Client client(HostsOf(store));
    ASSERT_TRUE(client.SignIn(Soon(), "dev@example.com", "pw"));
    auto s = client.GetSession(Soon());
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().Is(kNoASC)) << status << ": " << s.error().message();
    if (status == 0) {  // the session answered, with its csrf values: the portal lists no team
      auto teams = client.ListPortalTeams(Soon());
      ASSERT_TRUE(teams) << teams.error().message();
      EXPECT_TRUE(teams->empty());
    }
  }
}

TEST(AppleStandIn, TeamsKeysAndApps) {
  StoreStandIn store;
  store.AddAppleID("dev@example.com", "pw",
                   {.teams = {{.name = "Mine", .roles = {"DEVELOPER"}, .portalType = "Individual"},
                              {.name = "Work", .roles = {"ACCOUNT_HOLDER"}},
                              {.name = "Closed", .apiAccess = false}}});
  const auto teams = store.AppleTeams("dev@example.com");
  store.AddBundleId({.identifier = "com.example.mine", .name = "Mine"});
  Client client(HostsOf(store));
  ASSERT_TRUE(client.SignIn(Soon(), "dev@example.com", "pw"));

  auto s = client.GetSession(Soon());
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->Current.ProviderID, teams[0].providerId);
  EXPECT_EQ(s->Current.PublicProviderID, teams[0].publicProviderId);
  ASSERT_EQ(s->Providers.size(), 3u);
  EXPECT_FALSE(s->IsAdmin());

  auto portal = client.ListPortalTeams(Soon());
  ASSERT_TRUE(portal) << portal.error().message();
  ASSERT_EQ(portal->size(), 3u);
  EXPECT_EQ((*portal)[0].TeamID, teams[0].portalTeamId);
  EXPECT_TRUE((*portal)[0].Individual());
  EXPECT_FALSE((*portal)[1].Individual());

  auto work = client.SwitchTeam(Soon(), teams[1].providerId);
  ASSERT_TRUE(work) << work.error().message();
  EXPECT_TRUE(work->IsAdmin());
  auto nowhere = client.SwitchTeam(Soon(), 999999);
  ASSERT_FALSE(nowhere);
  EXPECT_EQ(nowhere.error().message(), "Apple didn't switch teams (403)");

  auto id = client.CreateAPIKey(Soon(), "Quenlor", {"ADMIN"});
  ASSERT_TRUE(id) << id.error().message();
  auto pem = client.DownloadAPIKey(Soon(), *id);
  ASSERT_TRUE(pem) << pem.error().message();
  auto made = store.AppleAPIKeys();
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0].issuer, teams[1].publicProviderId);
  EXPECT_EQ(base::TrimSpace(*pem), base::TrimSpace(made[0].pem));
  auto again = client.DownloadAPIKey(Soon(), *id);
  EXPECT_FALSE(again);

  auto keys = client.ListAPIKeys(Soon());
  ASSERT_TRUE(keys) << keys.error().message();
  ASSERT_EQ(keys->size(), 1u);
  EXPECT_EQ((*keys)[0].ID, *id);
  EXPECT_TRUE((*keys)[0].Active);
  client.RevokeAPIKey(Soon(), *id);
  keys = client.ListAPIKeys(Soon());
  ASSERT_TRUE(keys);
  ASSERT_EQ(keys->size(), 1u);
  EXPECT_FALSE((*keys)[0].Active);
  client.RevokeAPIKey(Soon(), "../" + *id);  // escaped: no key of that id
  EXPECT_TRUE(client.ListAPIKeys(Soon()));

  auto app = client.CreateApp(Soon(), "Mine", "com.example.mine", "SKU-1", "1.0", "en-US");
  ASSERT_TRUE(app) << app.error().message();
  auto apps = store.AppleCreatedApps();
  ASSERT_EQ(apps.size(), 1u);
  EXPECT_EQ(apps[0].id, *app);
  EXPECT_EQ(apps[0].name, "Mine");
  EXPECT_EQ(apps[0].sku, "SKU-1");
  EXPECT_EQ(apps[0].primaryLocale, "en-US");
  EXPECT_EQ(apps[0].versionString, "1.0");
  auto taken = client.CreateApp(Soon(), "Mine", "com.example.mine", "SKU-2", "1.0", "en-US");
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().message(), "The name \u201cMine\u201d is already used on the App Store. Pick another name and try again");

  ASSERT_TRUE(client.SwitchTeam(Soon(), teams[2].providerId));
  auto refused = client.CreateAPIKey(Soon(), "Quenlor", {"ADMIN"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "App Store Connect API access isn't turned on for your team yet. On the keys page, tap Request Access, then try again");
}

}  // namespace
}  // namespace quenlor::appleid
