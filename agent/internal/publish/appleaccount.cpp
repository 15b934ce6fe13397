// The Apple account operations that work from an Apple ID: the sign-in
// steps (password, code, text message, team), the automatic set-up (an App
// Store Connect key for this computer, the bundle id, the app record), the
// list of the keys Quenlor made, and the check of what this computer has.
//
// One step runs at a time per Manager: each holds the sign-in's token for
// its run, and the sign-in's data lock only to read or write the fields, so
// a status query, the set-up check and every other request answer while a
// set-up waits on Apple for minutes.
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <mutex>
#include <shared_mutex>

#include "agent/internal/publish/internal.h"
#include "agent/internal/publish/ios.h"
#include "pkg/base/file.h"
#include "pkg/base/platform.h"
#include "pkg/base/retry.h"
#include "pkg/base/strings.h"
#include "pkg/base/utf8.h"

namespace quenlor::publish {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::minutes;
using std::chrono::seconds;

constexpr auto kSigninLife = minutes(30);
constexpr auto kStepLimit = seconds(120);
constexpr auto kSetupLimit = seconds(180);
constexpr auto kKeysLimit = seconds(60);
/// A new key is checked until Apple accepts it, a new app until Apple lists it.
constexpr base::RetryPolicy kKeyChecks{.attempts = 6, .pause = seconds(5)};
constexpr base::RetryPolicy kListedChecks{.attempts = 12, .pause = seconds(5)};

constexpr const char* kStillRunning = "Another Apple sign-in step is still running. Try again in a moment.";
constexpr const char* kSignInFirst = "Sign in with your Apple ID first.";
constexpr const char* kStopping = "Quenlor is stopping. Try again when it runs.";

/// The error's text with one trailing "." removed, then "." appended.
std::string sentence(std::string text) {
  if (base::HasSuffix(text, ".")) text.pop_back();
  return text + ".";
}

v1::PublishAppleSignInResult signinErr(std::string text) {
  v1::PublishAppleSignInResult r;
  r.set_error(sentence(std::move(text)));
  return r;
}

v1::PublishAppleSetupResult& withErr(v1::PublishAppleSetupResult& r, std::string text) {
  r.set_error(sentence(std::move(text)));
  return r;
}

v1::PublishAppleSignInResult codeResult(const appleid::Challenge& c, bool sms_sent) {
  v1::PublishAppleSignInResult r;
  r.set_needs_code(true);
  r.set_code_length(c.CodeLength);
  for (const appleid::Phone& p : c.Phones) {
    v1::ApplePhone* out = r.add_phones();
    out->set_id(static_cast<int32_t>(p.ID));
    out->set_number(p.Number);
  }
  r.set_sms_sent(sms_sent);
  return r;
}

v1::PublishAppleSignInResult sessionResult(const appleid::Session& s) {
  v1::PublishAppleSignInResult r;
  r.set_signed_in(true);
  r.set_team_name(s.Current.Name);
  r.set_team_provider_id(s.Current.ProviderID);
  r.set_admin(s.IsAdmin());
  std::vector<int64_t> listed;
  auto add = [&](const appleid::Provider& p) {
    if (p.ProviderID == 0 || std::find(listed.begin(), listed.end(), p.ProviderID) != listed.end()) return;
    listed.push_back(p.ProviderID);
    v1::AppleTeam* t = r.add_teams();
    t->set_provider_id(p.ProviderID);
    t->set_name(p.Name);
  };
  add(s.Current);
  for (const appleid::Provider& p : s.Providers) add(p);
  return r;
}

v1::PublishAppleSignInResult noMembershipResult() {
  v1::PublishAppleSignInResult r;
  r.set_signed_in(true);
  r.set_no_membership(true);
  return r;
}

/// The sign-in's fields as one step reads them.
struct Snapshot {
  std::shared_ptr<appleid::Client> client;
  std::optional<appleid::Challenge> challenge;
  std::optional<appleid::Session> session;
  bool live = false;  ///< expires has not passed
};

Snapshot snapshot(State& s) {
  AppleSignin& a = s.signin;
  std::lock_guard l(a.mu);
  return Snapshot{a.client, a.challenge, a.session, s.now() <= a.expires};
}

// The turn and the live session that a set-up or a key list needs; the
// sentence to answer with when either is missing.
struct SessionTurn {
  std::optional<SigninTurn> turn;
  Snapshot now;
  const char* refusal = nullptr;
};

SessionTurn takeSessionTurn(State& s, Clock::time_point deadline) {
  SessionTurn t;
  t.turn = SigninTurn::Take(s.signin, deadline, s.own);
  if (!t.turn) {
    t.refusal = s.own.Raised() ? kStopping : kStillRunning;
    return t;
  }
  t.now = snapshot(s);
  if (!t.now.session || !t.now.live || !t.now.client) t.refusal = kSignInFirst;
  return t;
}

/// Drops the sign-in when it has expired (call with the token held).
void dropExpired(State& s) {
  AppleSignin& a = s.signin;
  std::lock_guard l(a.mu);
  if (s.now() > a.expires) {
    a.client.reset();
    a.challenge.reset();
    a.session.reset();
  }
}

/// The signed-in team's kind from the portal's teams, "" on any failure.
std::string teamKind(Clock::time_point deadline, appleid::Client& client, const std::string& team_name) {
  auto teams = client.ListPortalTeams(deadline);
  if (!teams) return {};
  return teamKindOf(*teams, team_name);
}

/// Writes the session's team name and kind into the stored Apple key when
/// the key is the team's and the team is not remembered yet.
void rememberTeam(State& s, Clock::time_point deadline, appleid::Client& client, const appleid::Session& session) {
  const std::string& issuer = session.Current.PublicProviderID;
  const std::string name(base::TruncateUTF8(session.Current.Name, kMaxStoreText));
  {
    std::shared_lock l(s.mu);
    const auto& cred = s.stored.Apple;
    if (!cred || cred->IssuerID != issuer) return;
    if (!cred->TeamKind.empty() && cred->TeamName == name) return;
  }
  std::string kind = teamKind(deadline, client, name);
  std::unique_lock l(s.mu);
  const auto& cred = s.stored.Apple;
  if (!cred || cred->IssuerID != issuer) return;
  AppleCred updated = *cred;
  updated.TeamName = name;
  if (!kind.empty()) updated.TeamKind = kind;
  s.stored.Apple = std::make_shared<const AppleCred>(std::move(updated));
  (void)s.save();  // the team stays remembered in memory when the file can't be written
}

std::string hostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

}  // namespace

// ---------------------------------------------------------------------------
// The token.

std::optional<SigninTurn> SigninTurn::Take(AppleSignin& a, Clock::time_point deadline, const base::Stop& stop) {
  auto wake = stop.OnRaise([&a] {
    std::lock_guard l(a.turnMu);
    a.turnCv.notify_all();
  });
  std::unique_lock l(a.turnMu);
  if (!a.turnCv.wait_until(l, deadline, [&] { return !a.busy || stop.Raised(); }) || a.busy) return std::nullopt;
  a.busy = true;
  return SigninTurn(&a);
}

std::optional<SigninTurn> SigninTurn::TryTake(AppleSignin& a) {
  std::lock_guard l(a.turnMu);
  if (a.busy) return std::nullopt;
  a.busy = true;
  return SigninTurn(&a);
}

SigninTurn::~SigninTurn() {
  if (!a_) return;
  {
    std::lock_guard l(a_->turnMu);
    a_->busy = false;
  }
  a_->turnCv.notify_all();
}

// ---------------------------------------------------------------------------
// Helpers shared with the membership wait.

const char* const kKeySearchDirs[6] = {"Downloads", "Desktop", "Documents", ".appstoreconnect/private_keys",
                                       "private_keys", ".private_keys"};

std::vector<v1::AppleKeyFile> findKeyFiles(const std::string& home) {
  static const RE2 name_re{std::string(kKeyFileName)};
  std::vector<v1::AppleKeyFile> found;
  for (const char* dir : kKeySearchDirs) {
    const std::string folder = base::JoinPath(home, dir);
    auto names = base::ListNames(folder);
    if (!names) continue;
    for (const std::string& name : *names) {
      std::string key_id;
      if (!RE2::FullMatch(name, name_re, &key_id)) continue;
      const std::string path = base::JoinPath(folder, name);
      struct stat st {};
      if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
      if (st.st_size <= 0 || st.st_size > static_cast<off_t>(kMaxKeyFile)) continue;
      auto same = std::find_if(found.begin(), found.end(), [&](const auto& f) { return f.key_id() == key_id; });
      if (same != found.end() && same->modified_unix() >= st.st_mtime) continue;
      v1::AppleKeyFile f;
      f.set_key_id(key_id);
      f.set_path(path);
      f.set_modified_unix(st.st_mtime);
      if (same != found.end()) {
        *same = std::move(f);
      } else {
        found.push_back(std::move(f));
      }
    }
  }
  std::stable_sort(found.begin(), found.end(),
                   [](const auto& a, const auto& b) { return a.modified_unix() > b.modified_unix(); });
  return found;
}

std::string keyNickname(std::string_view host) {
  std::string name(host);
  if (name.size() >= 6 && base::HasSuffix(name, ".local")) name.resize(name.size() - 6);
  return name.empty() ? "Quenlor" : "Quenlor (" + name + ")";
}

std::string teamKindOf(const std::vector<appleid::PortalTeam>& teams, const std::string& team_name) {
  const appleid::PortalTeam* picked = nullptr;
  for (const appleid::PortalTeam& t : teams) {
    if (t.Name == team_name) picked = &t;
  }
  if (!picked && teams.size() == 1) picked = &teams.front();
  if (!picked) return {};
  return picked->Individual() ? "individual" : "organization";
}

v1::PublishAppleSignInResult finishSignin(State& s, const std::shared_ptr<appleid::Client>& client,
                                          Clock::time_point deadline) {
  auto session = client->GetSession(deadline);
  AppleSignin& a = s.signin;
  if (!session) {
    if (session.error().Is(appleid::kNoASC)) {
      std::lock_guard l(a.mu);
      if (a.client == client) a.session.reset();
      return noMembershipResult();
    }
    return signinErr(session.error().message());
  }
  v1::PublishAppleSignInResult r = sessionResult(*session);
  std::lock_guard l(a.mu);
  if (a.client == client) {
    a.session = std::move(*session);
    a.expires = s.now() + kSigninLife;
  }
  return r;
}

// ---------------------------------------------------------------------------
// The set-up check.

v1::PublishAppleSetupCheckResult Manager::AppleSetupCheck() {
  v1::PublishAppleSetupCheckResult r;
  // mac, xcode, xcode_version and apple_ids describe Xcode on macOS; this
  // build runs elsewhere and leaves them empty.
  if (auto home = base::HomeDir(); home && !home->empty()) {
    for (v1::AppleKeyFile& f : findKeyFiles(*home)) *r.add_key_files() = std::move(f);
  }
  // Whether the cloud build service can build for this computer, and its
  // minutes left (asked at most every 120 seconds).
  auto [build_service, minutes_left] = buildServiceAvailable(*s_);
  r.set_build_service(build_service);
  r.set_build_minutes_left(minutes_left);
  fillWaiting(*s_, r);
  return r;
}

// ---------------------------------------------------------------------------
// The sign-in steps.

namespace {

bool isStatusQuery(const v1::PublishAppleSignIn& req) {
  return (req.email().empty() || req.password().empty()) && req.sms_phone_id() == 0 && req.team_provider_id() == 0 &&
         req.code().empty();
}

}  // namespace

v1::PublishAppleSignInResult Manager::AppleSignIn(const v1::PublishAppleSignIn& req) {
  State& s = *s_;
  AppleSignin& a = s.signin;
  const Clock::time_point deadline = Clock::now() + kStepLimit;
  v1::PublishAppleSignInResult r;
  std::optional<SigninTurn> turn;

  if (isStatusQuery(req)) {
    // Answered from the fields; only the check of a sign-in that waits for
    // membership asks Apple, and only when no other step runs.
    Snapshot now = snapshot(s);
    if (!now.live || !now.client || now.challenge) return r;
    if (now.session) {
      r = sessionResult(*now.session);
    } else if ((turn = SigninTurn::TryTake(a))) {
      now = snapshot(s);
      if (!now.live || !now.client || now.challenge) return {};
      r = now.session ? sessionResult(*now.session) : finishSignin(s, now.client, deadline);
    } else {
      r = noMembershipResult();
    }
  } else {
    turn = SigninTurn::Take(a, deadline, s.own);
    if (!turn) {
      r.set_error(s.own.Raised() ? kStopping : kStillRunning);
      return r;
    }
    dropExpired(s);
    Snapshot now = snapshot(s);
    if (!req.email().empty() && !req.password().empty()) {
      auto client = std::make_shared<appleid::Client>(
          appleid::Hosts{.idmsa = s.deps.endpoints.idmsaBase, .asc = s.deps.endpoints.ascWebBase}, s.own);
      auto challenge = client->SignIn(deadline, std::string(base::TrimSpace(req.email())), req.password());
      if (!challenge) {
        std::lock_guard l(a.mu);
        a.client.reset();
        a.challenge.reset();
        a.session.reset();
        return signinErr(challenge.error().message());
      }
      {
        std::lock_guard l(a.mu);
        a.client = client;
        a.challenge = *challenge;
        a.session.reset();
        a.email = std::string(base::TrimSpace(req.email()));
        a.waitUntil = {};
        a.expires = s.now() + kSigninLife;
      }
      r = *challenge ? codeResult(**challenge, (*challenge)->SMSSent) : finishSignin(s, client, deadline);
    } else if (req.sms_phone_id() != 0) {
      if (!now.client || !now.challenge) return signinErr("Sign in again");
      auto phone = std::find_if(now.challenge->Phones.begin(), now.challenge->Phones.end(),
                                [&](const appleid::Phone& p) { return static_cast<int32_t>(p.ID) == req.sms_phone_id(); });
      if (phone == now.challenge->Phones.end()) return signinErr("That phone number isn't on this Apple ID");
      if (auto sent = now.client->SendSMS(deadline, *phone); !sent) return signinErr(sent.error().message());
      r = codeResult(*now.challenge, true);
    } else if (req.team_provider_id() != 0) {
      if (!now.client || !now.session) return signinErr("The sign-in timed out. Sign in again");
      auto session = now.client->SwitchTeam(deadline, req.team_provider_id());
      if (!session) return signinErr(session.error().message());
      r = sessionResult(*session);
      std::lock_guard l(a.mu);
      if (a.client == now.client) {
        a.session = std::move(*session);
        a.expires = s.now() + kSigninLife;
      }
    } else {
      if (!now.client || !now.challenge) return signinErr("The sign-in timed out. Sign in again");
      if (auto ok = now.client->VerifyCode(deadline, req.code()); !ok) {
        r = codeResult(*now.challenge, now.challenge->SMSSent);
        r.set_error(ok.error().message());
        return r;
      }
      {
        std::lock_guard l(a.mu);
        if (a.client == now.client) a.challenge.reset();
      }
      r = finishSignin(s, now.client, deadline);
    }
  }

  if (r.no_membership()) {
    std::string email;
    {
      std::lock_guard l(a.mu);
      if (a.waitUntil == std::chrono::system_clock::time_point{}) a.waitUntil = s.now() + kMembershipWait;
      a.expires = a.waitUntil;
      email = a.email;
    }
    markWaiting(s, email);
    watchMembership(*this);
  } else if (r.signed_in()) {
    clearWaiting(s);
  }
  return r;
}

// ---------------------------------------------------------------------------
// The set-up.

v1::PublishAppleSetupResult Manager::AppleSetup(const v1::PublishAppleSetup& req) {
  State& s = *s_;
  const Clock::time_point deadline = Clock::now() + kSetupLimit;
  v1::PublishAppleSetupResult r;
  SessionTurn t = takeSessionTurn(s, deadline);
  if (t.refusal) {
    r.set_error(t.refusal);
    return r;
  }
  const Snapshot& now = t.now;
  appleid::Client& client = *now.client;
  const appleid::Session& session = *now.session;
  r.set_team_name(session.Current.Name);

  bool need_key = !s.apple() || !Validate(v1::PUBLISH_PROVIDER_APPLE).valid();
  if (need_key) {
    if (!session.IsAdmin()) {
      r.set_error("Only your team's Account Holder or an Admin can create the App Store Connect key.");
      r.set_needs_admin(true);
      return r;
    }
    auto key_id = client.CreateAPIKey(deadline, keyNickname(hostName()), {"ADMIN"});
    if (!key_id) {
      v1::PublishAppleSetupResult e;
      return withErr(e, key_id.error().message());
    }
    auto pem = client.DownloadAPIKey(deadline, *key_id);
    if (!pem || !parseECPrivateKey(*pem)) {
      client.RevokeAPIKey(deadline, *key_id);
      v1::PublishAppleSetupResult e;
      e.set_error("Apple made the key but it couldn't be saved. Try again.");
      return e;
    }
    v1::PublishCredentialSet set;
    set.mutable_apple()->set_issuer_id(session.Current.PublicProviderID);
    set.mutable_apple()->set_key_id(*key_id);
    set.mutable_apple()->set_p8_pem(*pem);
    if (auto stored = SetCredential(set); !stored) {
      v1::PublishAppleSetupResult e;
      return withErr(e, stored.error().message());
    }
    rememberTeam(s, deadline, client, session);
    const bool accepted = base::RetryWithPause(
        kKeyChecks, [&](std::chrono::milliseconds d) { return !s.sleep(s.own, d); },
        [&] { return Validate(v1::PUBLISH_PROVIDER_APPLE).valid(); }, [](bool ok) { return !ok; });
    if (!accepted) {
      v1::PublishAppleSetupResult e;
      e.set_error(s.own.Raised() ? kStopping
                                 : "Apple made the key but isn't accepting it yet. Wait a minute and tap Check "
                                   "connection.");
      return e;
    }
    r.set_key_created(true);
  }
  rememberTeam(s, deadline, client, session);

  const std::string bundle_id(base::TrimSpace(req.bundle_id()));
  if (bundle_id.empty()) return r;
  if (auto reg = registerBundleID(s, bundle_id, req.app_name()); !reg) return withErr(r, reg.error().message());
  auto status = AppleAppStatus(bundle_id, "");
  if (!status) return withErr(r, status.error().message());
  if (status->exists()) {
    r.set_app_existed(true);
    return r;
  }

  std::string name(base::TrimSpace(req.app_name()));
  if (name.empty()) {
    size_t dot = bundle_id.rfind('.');
    name = dot == std::string::npos ? bundle_id : bundle_id.substr(dot + 1);
  }
  std::string sku = bundle_id;
  static const RE2 unsafe{std::string(kSkuUnsafe)};
  RE2::GlobalReplace(&sku, unsafe, "-");
  std::string version(base::TrimSpace(req.version()));
  if (version.empty()) version = "1.0";
  if (auto made = client.CreateApp(deadline, name, bundle_id, sku, version, "en-US"); !made) {
    return withErr(r, made.error().message());
  }
  r.set_app_created(true);
  (void)base::RetryWithPause(
      kListedChecks, [&](std::chrono::milliseconds d) { return !s.sleep(s.own, d); },
      [&] {
        auto listed = AppleAppStatus(bundle_id, "");
        return listed && listed->exists();
      },
      [](bool listed) { return !listed; });
  return r;
}

// ---------------------------------------------------------------------------
// The key list.

v1::PublishAppleKeysResult Manager::AppleKeys(const v1::PublishAppleKeys& req) {
  State& s = *s_;
  const Clock::time_point deadline = Clock::now() + kKeysLimit;
  v1::PublishAppleKeysResult r;
  SessionTurn t = takeSessionTurn(s, deadline);
  if (t.refusal) {
    r.set_error(t.refusal);
    return r;
  }
  const Snapshot& now = t.now;
  appleid::Client& client = *now.client;
  if (!req.revoke_key_id().empty()) client.RevokeAPIKey(deadline, req.revoke_key_id());
  rememberTeam(s, deadline, client, *now.session);
  auto keys = client.ListAPIKeys(deadline);
  if (!keys) {
    r.set_error(sentence(keys.error().message()));
    return r;
  }
  std::string stored_id;
  if (auto cred = s.apple()) stored_id = cred->KeyID;
  std::vector<v1::AppleApiKey> listed;
  for (const appleid::APIKey& k : *keys) {
    bool mine = !stored_id.empty() && k.ID == stored_id;
    if (!base::HasPrefix(k.Nickname, "Quenlor") && !mine) continue;
    v1::AppleApiKey out;
    out.set_id(k.ID);
    out.set_nickname(k.Nickname);
    out.set_active(k.Active);
    out.set_last_used(k.LastUsed);
    out.set_this_computer(mine);
    listed.push_back(std::move(out));
  }
  std::stable_sort(listed.begin(), listed.end(), [](const auto& x, const auto& y) { return x.active() && !y.active(); });
  for (v1::AppleApiKey& k : listed) *r.add_keys() = std::move(k);
  return r;
}

}  // namespace quenlor::publish
