// The Apple ID sign-in steps, the automatic set-up, the key list, the
// one-at-a-time token and the set-up check, against the stand-in's Apple
// web side (a real SRP exchange with its Python server).
#include <sys/stat.h>
#include <sys/time.h>

#include <future>
#include <thread>

#include "agent/internal/publish/apple_fixture.h"
#include "pkg/base/file.h"
#include "pkg/base/strings.h"

namespace quenlor::publish::appletest {
namespace {

using namespace std::chrono_literals;

constexpr const char* kSignInFirst = "Sign in with your Apple ID first.";

std::vector<std::string> teamNames(const v1::PublishAppleSignInResult& r) {
  std::vector<std::string> out;
  for (const auto& t : r.teams()) out.push_back(t.name());
  return out;
}

// ---- without Apple ----

TEST(AppleAccountParts, KeyNickname) {
  struct Case {
    std::string host, want;
  } cases[] = {
      {"studio.local", "Quenlor (studio)"}, {"studio.LOCAL", "Quenlor (studio.LOCAL)"},
      {"studio", "Quenlor (studio)"},       {".local", "Quenlor"},
      {"local", "Quenlor (local)"},         {"", "Quenlor"},
  };
  for (const auto& c : cases) EXPECT_EQ(keyNickname(c.host), c.want) << c.host;
}

TEST(AppleAccountParts, TeamKind) {
  using T = appleid::PortalTeam;
  struct Case {
    std::string name;
    std::vector<T> teams;
    std::string team, want;
  } cases[] = {
      {"none", {}, "A", ""},
      {"the one team whatever its name", {T{"1", "Other", "Individual"}}, "A", "individual"},
      {"the last of the same name", {T{"1", "A", "Individual"}, T{"2", "A", "Company"}}, "A", "organization"},
      {"no match among several", {T{"1", "B", "Individual"}, T{"2", "C", "Company"}}, "A", ""},
      {"exact name only", {T{"1", "a", "Company"}, T{"2", "A", "Individual"}}, "A", "individual"},
  };
  for (const auto& c : cases) EXPECT_EQ(teamKindOf(c.teams, c.team), c.want) << c.name;
}

TEST(AppleAccountParts, FindKeyFilesKeepsTheNewestOfEachIdAndSkipsEmptyAndOversizedFiles) {
  testsupport::TempDir home;
  auto put = [&](const std::string& rel, size_t size, int64_t mtime) -> std::string {
    std::string p = home.Join(rel);
    auto fail = [&] { ADD_FAILURE() << rel; return p; };
    if (!base::MkdirAll(base::DirName(p)) || !base::WriteFileAtomic(p, std::string(size, 'k'))) return fail();
    struct timeval tv[2] = {{mtime, 0}, {mtime, 0}};
    if (::utimes(p.c_str(), tv) != 0) return fail();
    return p;
  };
  put("Downloads/AuthKey_SAME111111.p8", 200, 1000);
  std::string newer = put(".appstoreconnect/private_keys/AuthKey_SAME111111.p8", 200, 2000);
  std::string other = put("Desktop/AuthKey_OTHER22222.p8", 8192, 1500);
  put("Documents/AuthKey_EMPTY33333.p8", 0, 3000);
  put("private_keys/AuthKey_LARGE44444.p8", 8193, 3000);
  put("Downloads/authkey_LOWER55555.p8", 200, 3000);
  put("Downloads/notes.txt", 10, 3000);
  put("elsewhere/AuthKey_AWAY666666.p8", 200, 3000);
  ASSERT_TRUE(base::MkdirAll(home.Join(".private_keys/AuthKey_ADIR777777.p8")).has_value());

  auto found = findKeyFiles(home.path());
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].key_id(), "SAME111111");
  EXPECT_EQ(found[0].path(), newer);
  EXPECT_EQ(found[0].modified_unix(), 2000);
  EXPECT_EQ(found[1].key_id(), "OTHER22222");
  EXPECT_EQ(found[1].path(), other);
  EXPECT_TRUE(findKeyFiles(home.Join("nowhere")).empty());
}

TEST(AppleAccountParts, TheTokenIsHeldOneAtATime) {
  AppleSignin a;
  base::Stop stop;
  auto first = SigninTurn::Take(a, std::chrono::steady_clock::now() + 10s, stop);
  ASSERT_TRUE(first);
  EXPECT_FALSE(SigninTurn::TryTake(a));
  EXPECT_FALSE(SigninTurn::Take(a, std::chrono::steady_clock::now() + 50ms, stop));
  // A waiter gets it once it is given back; a raised stop ends a wait.
  auto waiter = std::async(std::launch::async, [&] {
    return SigninTurn::Take(a, std::chrono::steady_clock::now() + 60s, stop).has_value();
  });
  first.reset();
  EXPECT_TRUE(waiter.get());
  auto held = SigninTurn::TryTake(a);
  ASSERT_TRUE(held);
  auto stopped = std::async(std::launch::async, [&] {
    return SigninTurn::Take(a, std::chrono::steady_clock::now() + 60s, stop).has_value();
  });
  stop.Raise();
  EXPECT_FALSE(stopped.get());
}

TEST_F(AppleTest, WithoutASignInEveryStepSaysWhatIsMissing) {
  EXPECT_EQ(Status().ShortDebugString(), "");
  v1::PublishAppleSignIn sms, team;
  sms.set_sms_phone_id(7);
  team.set_team_provider_id(9);
  EXPECT_EQ(m->AppleSignIn(sms).error(), "Sign in again.");
  EXPECT_EQ(m->AppleSignIn(team).error(), "The sign-in timed out. Sign in again.");
  EXPECT_EQ(Code("123456").error(), "The sign-in timed out. Sign in again.");
  auto set = Setup("com.example.quill");
  EXPECT_EQ(set.error(), kSignInFirst);
  EXPECT_FALSE(set.key_created());
  EXPECT_EQ(m->AppleKeys({}).error(), kSignInFirst);
}

TEST_F(AppleTest, TheSetUpCheckOffAMacListsKeyFilesAndTheWait) {
  auto r = m->AppleSetupCheck();
  EXPECT_FALSE(r.mac());
  EXPECT_FALSE(r.xcode());
  EXPECT_TRUE(r.xcode_version().empty());
  EXPECT_TRUE(r.apple_ids().empty());
  EXPECT_FALSE(r.build_service());
  EXPECT_EQ(r.waiting_email(), "");
  markWaiting(m->state(), " dev@example.com ");
  r = m->AppleSetupCheck();
  EXPECT_EQ(r.waiting_email(), "dev@example.com");
  EXPECT_EQ(r.waiting_since_unix(), kStart);
  EXPECT_FALSE(r.waiting_watched());
}

// ---- the sign-in steps ----

TEST_F(AppleTest, PasswordCodeAndTeamSteps) {
  Store::AppleIDOptions o;
  o.secondFactor = Store::AppleSecondFactor::TrustedPhones;
  o.phones = {{.id = 11, .number = "+1 (•••) •••-••11"}, {.id = 22, .number = "+1 (•••) •••-••22"}};
  o.teams = {Store::AppleTeam{.name = "Quill Labs"}, Store::AppleTeam{.name = "Side Project", .roles = {"DEVELOPER"}}};
  store.AddAppleID("dev@example.com", "pw-1", o);
  auto teams = store.AppleTeams("dev@example.com");
  ASSERT_EQ(teams.size(), 2u);

  auto wrong = Password("dev@example.com", "not-it");
  EXPECT_EQ(wrong.error(), "That Apple ID or password didn't work.") << wrong.ShortDebugString();
  EXPECT_FALSE(wrong.needs_code());

  auto code = Password(" dev@example.com ", "pw-1");
  ASSERT_TRUE(code.needs_code()) << code.ShortDebugString();
  EXPECT_EQ(code.code_length(), 6);
  ASSERT_EQ(code.phones_size(), 2);
  EXPECT_EQ(code.phones(0).id(), 11);
  EXPECT_EQ(code.phones(1).number(), "+1 (•••) •••-••22");
  EXPECT_FALSE(code.sms_sent());
  EXPECT_EQ(Status().ShortDebugString(), "") << "a code is pending";

  v1::PublishAppleSignIn sms;
  sms.set_sms_phone_id(33);
  EXPECT_EQ(m->AppleSignIn(sms).error(), "That phone number isn't on this Apple ID.");
  sms.set_sms_phone_id(22);
  auto sent = m->AppleSignIn(sms);
  EXPECT_TRUE(sent.needs_code()) << sent.ShortDebugString();
  EXPECT_TRUE(sent.sms_sent());
  EXPECT_EQ(sent.error(), "");

  auto bad = Code("000000");
  EXPECT_TRUE(bad.needs_code()) << bad.ShortDebugString();
  EXPECT_EQ(bad.phones_size(), 2);
  EXPECT_EQ(bad.error(), "That code didn't work. Check it and try again.");

  auto in = Code("123456");
  ASSERT_TRUE(in.signed_in()) << in.ShortDebugString();
  EXPECT_EQ(in.team_name(), "Quill Labs");
  EXPECT_EQ(in.team_provider_id(), teams[0].providerId);
  EXPECT_TRUE(in.admin());
  EXPECT_EQ(teamNames(in), (std::vector<std::string>{"Quill Labs", "Side Project"}));
  EXPECT_EQ(Status().ShortDebugString(), in.ShortDebugString());

  v1::PublishAppleSignIn team;
  team.set_team_provider_id(teams[1].providerId);
  auto other = m->AppleSignIn(team);
  EXPECT_TRUE(other.signed_in()) << other.ShortDebugString();
  EXPECT_EQ(other.team_name(), "Side Project");
  EXPECT_FALSE(other.admin());
  EXPECT_EQ(teamNames(other), (std::vector<std::string>{"Side Project", "Quill Labs"}));

  // Thirty minutes after the last renewal the sign-in is gone.
  waits.Advance(std::chrono::seconds(30 * 60));
  EXPECT_TRUE(Status().signed_in());
  waits.Advance(std::chrono::seconds(1));
  EXPECT_EQ(Status().ShortDebugString(), "");
  EXPECT_EQ(Setup().error(), kSignInFirst);
  EXPECT_EQ(m->AppleSignIn(team).error(), "The sign-in timed out. Sign in again.");
  EXPECT_EQ(m->AppleSignIn(sms).error(), "Sign in again.");
}

// ---- the set-up ----

TEST_F(AppleTest, SetUpMakesStoresAndChecksTheKeyThenRemembersTheTeam) {
  store.SetAppleWeb({.keyRefusalsBeforeValid = 2});
  ASSERT_NO_FATAL_FAILURE(SignedIn(Store::AppleIDOptions{
      .teams = {Store::AppleTeam{.name = "Quill Labs", .portalType = "Individual"}}}));
  auto r = Setup();
  EXPECT_TRUE(r.key_created()) << r.ShortDebugString();
  EXPECT_EQ(r.team_name(), "Quill Labs");
  EXPECT_EQ(r.error(), "");
  auto keys = store.AppleAPIKeys();
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_TRUE(base::HasPrefix(keys[0].nickname, "Quenlor")) << keys[0].nickname;
  EXPECT_EQ(keys[0].roles, std::vector<std::string>{"ADMIN"});
  EXPECT_TRUE(keys[0].downloaded);
  auto cred = m->state().apple();
  ASSERT_TRUE(cred);
  EXPECT_EQ(cred->KeyID, keys[0].id);
  EXPECT_EQ(cred->IssuerID, store.AppleTeams("dev@example.com")[0].publicProviderId);
  EXPECT_EQ(cred->TeamName, "Quill Labs");
  EXPECT_EQ(cred->TeamKind, "individual");
  // Two refusals: checked three times, 5 seconds apart.
  EXPECT_EQ(waits.Seen(), (std::vector<std::chrono::milliseconds>{5s, 5s}));
  EXPECT_TRUE(m->Status().providers(0).valid());

  // With the key valid the next set-up makes none.
  auto again = Setup();
  EXPECT_FALSE(again.key_created()) << again.ShortDebugString();
  EXPECT_EQ(again.team_name(), "Quill Labs");
  EXPECT_EQ(store.AppleAPIKeys().size(), 1u);
}

TEST_F(AppleTest, SetUpRefusalsOfTheKey) {
  struct Case {
    std::string name;
    std::vector<std::string> roles;
    Store::AppleWebOptions web;
    std::string error;
    bool needsAdmin = false;
    size_t keys = 0;
  } cases[] = {
      {"not an admin", {"DEVELOPER"}, {}, "Only your team's Account Holder or an Admin can create the App Store Connect key.", true, 0},
      {"not accepted after six checks", {"ADMIN"}, {.keyRefusalsBeforeValid = 6},
       "Apple made the key but isn't accepting it yet. Wait a minute and tap Check connection.", false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir cfg;
    Store st;
    st.SetAppleWeb(c.web);
    st.AddAppleID("dev@example.com", "pw-1", {.teams = {Store::AppleTeam{.name = "Quill Labs", .roles = c.roles}}});
    Deps d = waittest::AppleDeps(cfg.path(), st);
    int waits = 0;
    d.sleep = [&](const base::Stop&, std::chrono::milliseconds) { return ++waits, true; };
    Manager mm(std::move(d));
    v1::PublishAppleSignIn in;
    in.set_email("dev@example.com");
    in.set_password("pw-1");
    ASSERT_TRUE(mm.AppleSignIn(in).signed_in());
    auto r = mm.AppleSetup({});
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(r.needs_admin(), c.needsAdmin);
    EXPECT_FALSE(r.key_created());
    EXPECT_EQ(st.AppleAPIKeys().size(), c.keys);
    if (c.keys) {
      EXPECT_EQ(waits, 5);
      EXPECT_TRUE(mm.state().apple()) << "the key stays stored";
    } else {
      EXPECT_EQ(r.team_name(), "Quill Labs");
      EXPECT_FALSE(mm.state().apple());
    }
  }
}

TEST_F(AppleTest, SetUpRevokesAKeyItCannotRead) {
  ASSERT_NO_FATAL_FAILURE(SignedIn());
  store.Server().Route("GET", "/asc/iris/v1/apiKeys/*", [](const testsupport::StandIn::Request&) {
    testsupport::StandIn::Reply r;
    r.status = 200;
    r.body = R"({"data":{"type":"apiKeys","id":"X","attributes":{"privateKey":"bm90IGEga2V5"}}})";
    return r;
  });
  auto r = Setup();
  EXPECT_EQ(r.error(), "Apple made the key but it couldn't be saved. Try again.") << r.ShortDebugString();
  EXPECT_FALSE(m->state().apple());
  auto keys = store.AppleAPIKeys();
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_FALSE(keys[0].active) << "revoked";
}

TEST_F(AppleTest, SetUpRegistersTheBundleIdAndMakesTheAppRecord) {
  ASSERT_NO_FATAL_FAILURE(SignedIn());
  ASSERT_TRUE(Setup().key_created());

  // Named from the bundle id's last part; the SKU is the bundle id.
  auto made = Setup(" com.example.quill-notes ");
  EXPECT_TRUE(made.app_created()) << made.ShortDebugString();
  EXPECT_FALSE(made.app_existed());
  auto apps = store.AppleCreatedApps();
  ASSERT_EQ(apps.size(), 1u);
  EXPECT_EQ(apps[0].name, "quill-notes");
  EXPECT_EQ(apps[0].bundleId, "com.example.quill-notes");
  EXPECT_EQ(apps[0].sku, "com.example.quill-notes");
  EXPECT_EQ(apps[0].versionString, "1.0");
  EXPECT_EQ(apps[0].primaryLocale, "en-US");

  auto existed = Setup("com.example.quill-notes", "Other");
  EXPECT_TRUE(existed.app_existed()) << existed.ShortDebugString();
  EXPECT_FALSE(existed.app_created());

  auto named = Setup("com.example.pad", " Pad ", " 2.1 ");
  EXPECT_TRUE(named.app_created()) << named.ShortDebugString();
  apps = store.AppleCreatedApps();
  ASSERT_EQ(apps.size(), 2u);
  EXPECT_EQ(apps[1].name, "Pad");
  EXPECT_EQ(apps[1].versionString, "2.1");
  EXPECT_EQ(store.AppleAPIKeys().size(), 1u);
}

TEST_F(AppleTest, SetUpWaitsUntilTheNewAppIsListed) {
  ASSERT_NO_FATAL_FAILURE(SignedIn());
  ASSERT_TRUE(Setup().key_created());
  const size_t before = waits.Seen().size();
  // The REST side lists no app to the key check, to the look before the
  // app is made and to the first two looks after.
  store.Server().Script("GET", "/api/v1/apps", {testsupport::StandIn::Reply::JSON(200, R"({"data":[]})"),
                                                testsupport::StandIn::Reply::JSON(200, R"({"data":[]})"),
                                                testsupport::StandIn::Reply::JSON(200, R"({"data":[]})"),
                                                testsupport::StandIn::Reply::JSON(200, R"({"data":[]})")});
  auto r = Setup("com.example.late");
  EXPECT_TRUE(r.app_created()) << r.ShortDebugString();
  EXPECT_EQ(waits.Seen().size() - before, 2u);
}

TEST_F(AppleTest, SetUpBundleIdRegistrationRefused) {
  ASSERT_NO_FATAL_FAILURE(SignedIn());
  ASSERT_TRUE(Setup().key_created());
  store.Server().Script("POST", "/api/v1/bundleIds", {testsupport::StandIn::Reply::JSON(409, R"({"errors":[{"detail":"taken"}]})")});
  auto r = Setup("com.other.taken");
  EXPECT_EQ(r.error(),
            "The app ID com.other.taken belongs to another developer team. Give the app a different bundle ID and try "
            "again.");
  EXPECT_FALSE(r.app_created());
  EXPECT_TRUE(store.AppleCreatedApps().empty());
}

// ---- the key list ----

TEST_F(AppleTest, KeyListShowsQuenlorsKeysAndTheStoredOneActiveFirst) {
  ASSERT_NO_FATAL_FAILURE(SignedIn());
  ASSERT_TRUE(Setup().key_created());
  const std::string mine = m->state().apple()->KeyID;
  // Another computer of the team makes its own key.
  {
    testsupport::TempDir cfg;
    Deps d = waittest::AppleDeps(cfg.path(), store);
    d.sleep = [](const base::Stop&, std::chrono::milliseconds) { return true; };
    Manager other(std::move(d));
    v1::PublishAppleSignIn in;
    in.set_email("dev@example.com");
    in.set_password("pw-1");
    ASSERT_TRUE(other.AppleSignIn(in).signed_in());
    ASSERT_TRUE(other.AppleSetup({}).key_created());
  }
  auto r = m->AppleKeys({});
  ASSERT_EQ(r.error(), "");
  ASSERT_EQ(r.keys_size(), 2) << r.ShortDebugString();
  EXPECT_EQ(r.keys(0).id(), mine);
  EXPECT_TRUE(r.keys(0).this_computer());
  EXPECT_TRUE(r.keys(0).active());
  EXPECT_FALSE(r.keys(1).this_computer());
  EXPECT_TRUE(base::HasPrefix(r.keys(1).nickname(), "Quenlor")) << r.keys(1).nickname();

  // Revoked, this computer's key goes after the active one.
  v1::PublishAppleKeys revoke;
  revoke.set_revoke_key_id(mine);
  r = m->AppleKeys(revoke);
  ASSERT_EQ(r.keys_size(), 2) << r.ShortDebugString();
  EXPECT_TRUE(r.keys(0).active());
  EXPECT_FALSE(r.keys(0).this_computer());
  EXPECT_EQ(r.keys(1).id(), mine);
  EXPECT_FALSE(r.keys(1).active());
}

// ---- one step at a time ----

TEST_F(AppleTest, AStatusQueryAndTheCheckAnswerWhileASetUpRunsAndASecondSetUpWaits) {
  store.SetAppleWeb({.keyRefusalsBeforeValid = 1});
  waits.Hold(5s, 1);  // the set-up's first key check pause waits until the test lets it go
  ASSERT_NO_FATAL_FAILURE(SignedIn());
  auto first = std::async(std::launch::async, [&] { return Setup(); });
  ASSERT_TRUE(waits.WaitBlocked());
  EXPECT_TRUE(Status().signed_in());
  EXPECT_FALSE(m->AppleSetupCheck().mac());
  EXPECT_TRUE(m->Status().providers(0).configured());
  auto second = std::async(std::launch::async, [&] { return Setup(); });
  // The second would make a key of its own if it ran beside the first.
  waits.Pass();
  auto a = first.get();
  auto b = second.get();
  EXPECT_TRUE(a.key_created()) << a.ShortDebugString();
  EXPECT_FALSE(b.key_created()) << b.ShortDebugString();
  EXPECT_EQ(b.error(), "");
  EXPECT_EQ(store.AppleAPIKeys().size(), 1u);
}

}  // namespace
}  // namespace quenlor::publish::appletest
