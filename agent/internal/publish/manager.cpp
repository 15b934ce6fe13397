// The Manager's store of credentials ("publish-credentials.json"), the
// credential operations, the wiring setters and the notification senders.
#include <re2/re2.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <shared_mutex>

#include "agent/internal/publish/appstore.h"
#include "agent/internal/publish/internal.h"
#include "agent/internal/publish/ios.h"
#include "pkg/base/base64.h"
#include "pkg/base/file.h"
#include "pkg/base/format.h"
#include "pkg/base/json.h"
#include "pkg/base/strings.h"

namespace quenlor::publish {

using nlohmann::json;
using nlohmann::ordered_json;

base::Error InvalidArg(std::string message) { return base::Error(std::move(message)).WithKind(std::string(kInvalidArg)); }
bool IsInvalidArg(const base::Error& e) { return e.kind() == kInvalidArg; }

namespace {

/// The value of a development override, or "" when it does not apply: the
/// value less one trailing "/", longer than 16 characters and beginning with
/// "http://127.0.0.1:".
std::string devOverride(const char* name) {
  std::string v = base::Getenv(name);
  if (base::HasSuffix(v, "/")) v.pop_back();
  if (v.size() <= 16 || !base::HasPrefix(v, "http://127.0.0.1:")) return {};
  return v;
}

}  // namespace

Endpoints EndpointsFromEnv() {
  Endpoints e;
  if (std::string apple = devOverride("QUENLOR_DEV_FAKE_APPLE"); !apple.empty()) {
    e.ascBase = apple + "/api";
    e.idmsaBase = apple + "/idmsa";
    e.ascWebBase = apple + "/asc";
  }
  if (std::string play = devOverride("QUENLOR_DEV_FAKE_PLAY"); !play.empty()) e.playHost = play;
  return e;
}

// ---------------------------------------------------------------------------
// The store file.

namespace {

ordered_json validationJSON(const Validation& v) {
  return ordered_json{{"valid", v.Valid}, {"account", v.Account}, {"detail", v.Detail}, {"validated_at_unix", v.At}};
}

std::string str(const json& j, std::string_view key) { return base::GetString(j, key).value_or(""); }

Validation validationFrom(const json& j) {
  Validation v;
  v.Valid = base::GetBool(j, "valid").value_or(false);
  v.Account = str(j, "account");
  v.Detail = str(j, "detail");
  v.At = base::GetInt(j, "validated_at_unix").value_or(0);
  return v;
}

/// The member when it is an object, else nullptr (absent or of another type).
const json* object(const json& j, std::string_view key) {
  const json* m = base::GetMember(j, key);
  return m && m->is_object() ? m : nullptr;
}

}  // namespace

std::string encodeStore(const Stored& st) {
  ordered_json o = ordered_json::object();
  if (st.Apple) {
    ordered_json a{{"issuer_id", st.Apple->IssuerID}, {"key_id", st.Apple->KeyID}, {"p8_pem", st.Apple->P8PEM}};
    if (!st.Apple->TeamName.empty()) a["team_name"] = st.Apple->TeamName;
    if (!st.Apple->TeamKind.empty()) a["team_kind"] = st.Apple->TeamKind;
    o["apple"] = std::move(a);
  }
  if (st.Google) o["google"] = ordered_json{{"service_account_json", st.Google->ServiceAccountJSON}};
  if (st.GoogleSigning) {
    const GoogleSignCred& g = *st.GoogleSigning;
    o["google_signing"] = ordered_json{{"keystore_b64", g.KeystoreB64},
                                       {"key_alias", g.KeyAlias},
                                       {"store_password", g.StorePassword},
                                       {"key_password", g.KeyPassword}};
  }
  if (st.AppleValidation) o["apple_validation"] = validationJSON(*st.AppleValidation);
  if (st.GoogleValidation) o["google_validation"] = validationJSON(*st.GoogleValidation);
  if (!st.Apps.empty()) {
    ordered_json apps = ordered_json::array();
    for (const StoredApp& a : st.Apps) {
      apps.push_back(ordered_json{{"provider", a.Provider},
                                  {"app_id", a.AppID},
                                  {"project_path", a.ProjectPath},
                                  {"label", a.Label},
                                  {"watch", a.Watch}});
    }
    o["apps"] = std::move(apps);
  }
  if (st.Waiting) o["apple_waiting"] = ordered_json{{"email", st.Waiting->Email}, {"since_unix", st.Waiting->Since}};
  return base::EncodeJSON(o, {.indent = 2});
}

base::Result<Stored> decodeStore(std::string_view text) {
  Stored st;
  auto parsed = base::ParseJSON(text);
  if (!parsed) return base::Fail(parsed.error());
  if (!parsed->is_object()) return base::Fail("invalid JSON: not an object");
  const json& j = *parsed;
  if (const json* a = object(j, "apple")) {
    st.Apple = std::make_shared<const AppleCred>(
        AppleCred{str(*a, "issuer_id"), str(*a, "key_id"), str(*a, "p8_pem"), str(*a, "team_name"), str(*a, "team_kind")});
  }
  if (const json* g = object(j, "google")) {
    st.Google = std::make_shared<const GoogleCred>(GoogleCred{str(*g, "service_account_json")});
  }
  if (const json* g = object(j, "google_signing")) {
    st.GoogleSigning = std::make_shared<const GoogleSignCred>(GoogleSignCred{
        str(*g, "keystore_b64"), str(*g, "key_alias"), str(*g, "store_password"), str(*g, "key_password")});
  }
  if (const json* v = object(j, "apple_validation")) st.AppleValidation = validationFrom(*v);
  if (const json* v = object(j, "google_validation")) st.GoogleValidation = validationFrom(*v);
  if (const json* apps = base::GetMember(j, "apps"); apps && apps->is_array()) {
    for (const json& a : *apps) {
      if (!a.is_object()) continue;
      StoredApp app;
      int64_t p = base::GetInt(a, "provider").value_or(0);
      app.Provider = p >= INT32_MIN && p <= INT32_MAX ? static_cast<int32_t>(p) : 0;
      app.AppID = str(a, "app_id");
      app.ProjectPath = str(a, "project_path");
      app.Label = str(a, "label");
      app.Watch = base::GetBool(a, "watch").value_or(false);
      st.Apps.push_back(std::move(app));
    }
  }
  if (const json* w = object(j, "apple_waiting")) {
    st.Waiting = AppleWaiting{str(*w, "email"), base::GetInt(*w, "since_unix").value_or(0)};
  }
  return st;
}

State::State(Deps d) : deps(std::move(d)), own(deps.stop.Child()) {
  http = deps.http ? deps.http : std::make_shared<httpc::Client>();
  uploadCommand = appleBuildCommand;
  // Building and signing iPhone apps needs Xcode, which only a Mac has.
  localXcodeReady = [] { return false; };
  path = base::JoinPath(deps.configDir, "publish-credentials.json");
  load();
}

void State::load() {
  // A missing file gives an empty store. One that is there but can't be
  // read or decoded would be overwritten by the first save, and with it
  // every key it holds: it is moved aside for its owner to look at.
  base::Status failed;
  if (auto text = base::ReadSecretRegularFile(path, deps.log, kMaxStoreFile)) {
    auto decoded = decodeStore(*text);
    if (decoded) {
      stored = std::move(*decoded);
      return;
    }
    failed = base::Fail(decoded.error());
  } else if (text.error().kind() == base::kNotFound) {
    return;
  } else {
    failed = base::Fail(text.error());
  }
  std::string aside = base::Format("%s.unreadable-%d", path, nowUnix());
  for (int n = 2; base::ExistsNoFollow(aside); n++) aside = base::Format("%s.unreadable-%d-%d", path, nowUnix(), n);
  if (::rename(path.c_str(), aside.c_str()) == 0) {
    deps.log.Error("credential store can't be read; kept aside, starting with an empty one",
                   {{"path", path}, {"kept", aside}, {"err", failed.error()}});
    return;
  }
  const int err = errno;
  keptUnreadable = true;
  deps.log.Error("credential store can't be read or moved aside; it is left as it is and nothing is saved",
                 {{"path", path}, {"err", failed.error()}, {"move_err", base::ErrnoError(err)}});
}

base::Status State::save() {
  if (keptUnreadable) {
    return base::Fail(base::Format("the credential store %s can't be read, so it is left as it is", path));
  }
  return base::WriteFileAtomic(path, encodeStore(stored), 0600);
}

std::shared_ptr<const AppleCred> State::apple() const {
  std::shared_lock l(mu);
  return stored.Apple;
}
std::shared_ptr<const GoogleCred> State::google() const {
  std::shared_lock l(mu);
  return stored.Google;
}
std::shared_ptr<const GoogleSignCred> State::googleSigning() const {
  std::shared_lock l(mu);
  return stored.GoogleSigning;
}

void State::notify(const std::string& title, const std::string& body) {
  NotifyFn fn;
  {
    std::lock_guard l(tfMu);
    fn = notifyFn;
  }
  if (fn) fn(title, body);
}

void State::notifyLink(const std::string& title, const std::string& body, const std::string& path) {
  LinkNotifyFn fn;
  {
    std::lock_guard l(tfMu);
    fn = linkNotifyFn;
  }
  if (fn) {
    fn(title, body, path);
  } else {
    notify(title, body);
  }
}

std::chrono::system_clock::time_point State::now() const {
  return deps.now ? deps.now() : std::chrono::system_clock::now();
}
int64_t State::nowUnix() const {
  return std::chrono::duration_cast<std::chrono::seconds>(now().time_since_epoch()).count();
}

base::Result<httpc::Response> State::send(httpc::Request req) const {
  req.timeout = kRequestLimit;
  req.stop = &deps.stop;
  return http->Do(req);
}

base::Status checkLength(std::string_view what, std::string_view text, size_t max) {
  if (text.size() <= max) return base::Ok();
  return base::Fail(InvalidArg(base::Format("%s is too long (at most %d bytes)", what, max)));
}

// ---------------------------------------------------------------------------
// Key files.

base::Result<KeyFile> readKeyFile(const std::string& path) {
  static const RE2 name_re(kKeyFileName);
  std::string key_id;
  if (!base::HasPrefix(path, "/") || !RE2::FullMatch(base::PathBase(path), name_re, &key_id)) {
    return base::Fail(InvalidArg("that isn't an App Store Connect key file (AuthKey_….p8)"));
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return base::Fail(InvalidArg("couldn't open the key file on this computer"));
  if (!S_ISREG(st.st_mode) || st.st_size > static_cast<off_t>(kMaxKeyFile)) {
    return base::Fail(InvalidArg("that isn't an App Store Connect key file"));
  }
  auto text = base::ReadRegularFile(path, kMaxKeyFile);
  if (!text) return base::Fail(InvalidArg("couldn't read the key file on this computer"));
  std::string pem(base::TrimSpace(*text));
  if (!parseECPrivateKey(pem)) return base::Fail(InvalidArg("that file doesn't contain an App Store Connect key"));
  return KeyFile{std::move(key_id), std::move(pem)};
}

// ---------------------------------------------------------------------------
// Validation outcomes.

void cacheValidation(State& s, v1::PublishProvider provider, const v1::PublishCredentialValidateResult& r) {
  Validation v{r.valid(), r.account(), r.detail(), s.nowUnix()};
  std::unique_lock l(s.mu);
  switch (provider) {
    case v1::PUBLISH_PROVIDER_APPLE:
      s.stored.AppleValidation = std::move(v);
      break;
    case v1::PUBLISH_PROVIDER_GOOGLE:
      s.stored.GoogleValidation = std::move(v);
      break;
    default:
      return;
  }
  (void)s.save();  // the outcome stays cached in memory when the file can't be written
}

// ---------------------------------------------------------------------------
// The Manager's credential operations.

Manager::Manager(Deps deps) : s_(std::make_unique<State>(std::move(deps))) {}
Manager::~Manager() {
  // Every background task watches own: raise it, then wait for them.
  s_->own.Raise();
  s_->tasks.JoinAll();
  stopAppleWatchers(*s_);
  dropPieces(*s_);
}

base::Status Manager::SetCredential(const v1::PublishCredentialSet& req) {
  std::unique_lock l(s_->mu);
  Stored& st = s_->stored;
  switch (req.credential_case()) {
    case v1::PublishCredentialSet::kApple: {
      const v1::AppleAscKey& k = req.apple();
      for (auto ok : {checkLength("issuer ID", k.issuer_id(), kMaxStoreText),
                      checkLength("key ID", k.key_id(), kMaxStoreText),
                      checkLength(".p8 key", k.p8_pem(), kMaxKeyFile),
                      checkLength(".p8 path", k.p8_path(), kMaxStorePath)}) {
        if (!ok) return ok;
      }
      AppleCred cred{std::string(base::TrimSpace(k.issuer_id())), std::string(base::TrimSpace(k.key_id())),
                     k.p8_pem(), {}, {}};
      if (!k.p8_path().empty()) {
        auto file = readKeyFile(k.p8_path());
        if (!file) return base::Fail(file.error());
        if (cred.KeyID.empty()) cred.KeyID = file->keyID;
        cred.P8PEM = file->pem;
      }
      st.Apple = std::make_shared<const AppleCred>(std::move(cred));
      st.AppleValidation.reset();
      break;
    }
    case v1::PublishCredentialSet::kGoogle:
      if (auto ok = checkLength("service-account JSON", req.google().service_account_json(), kMaxServiceAccount);
          !ok) {
        return ok;
      }
      st.Google = std::make_shared<const GoogleCred>(GoogleCred{req.google().service_account_json()});
      st.GoogleValidation.reset();
      break;
    case v1::PublishCredentialSet::kGoogleSigning: {
      const v1::GooglePlaySigningKey& k = req.google_signing();
      if (k.keystore().empty() || k.key_alias().empty() || k.store_password().empty()) {
        return base::Fail(InvalidArg("keystore bytes, key alias, and store password are required"));
      }
      for (auto ok : {checkLength("keystore", k.keystore(), kMaxKeystore),
                      checkLength("key alias", k.key_alias(), kMaxStoreText),
                      checkLength("store password", k.store_password(), kMaxStoreText),
                      checkLength("key password", k.key_password(), kMaxStoreText)}) {
        if (!ok) return ok;
      }
      st.GoogleSigning = std::make_shared<const GoogleSignCred>(
          GoogleSignCred{base::Base64Encode(k.keystore()), k.key_alias(), k.store_password(), k.key_password()});
      // The signing folders made from the key before hold copies of it; the
      // free ones go now (those a build holds or was handed go with it).
      base::Status saved = s_->save();
      l.unlock();
      sweepSigningFolders(*s_);
      return saved;
    }
    default:
      return base::Fail(InvalidArg("no credential provided"));
  }
  return s_->save();
}

base::Status Manager::DeleteCredential(v1::PublishProvider provider) {
  base::Status saved;
  {
    std::unique_lock l(s_->mu);
    Stored& st = s_->stored;
    switch (provider) {
      case v1::PUBLISH_PROVIDER_APPLE:
        st.Apple.reset();
        st.AppleValidation.reset();
        break;
      case v1::PUBLISH_PROVIDER_GOOGLE:
        st.Google.reset();
        st.GoogleValidation.reset();
        st.GoogleSigning.reset();
        break;
      default:
        return base::Fail(InvalidArg("unknown provider"));
    }
    saved = s_->save();
  }
  // The signing folders hold copies of the upload key; they go with it.
  if (provider == v1::PUBLISH_PROVIDER_GOOGLE) dropSigningFolders(*s_);
  return saved;
}

v1::PublishCredentialStatusResult Manager::Status() {
  std::shared_lock l(s_->mu);
  const Stored& st = s_->stored;
  v1::PublishCredentialStatusResult out;
  auto fill = [](v1::PublishProviderStatus* p, const std::optional<Validation>& v) {
    if (!v) return;
    p->set_valid(v->Valid);
    p->set_account(v->Account);
    p->set_detail(v->Detail);
    p->set_validated_at_unix(v->At);
  };
  v1::PublishProviderStatus* apple = out.add_providers();
  apple->set_provider(v1::PUBLISH_PROVIDER_APPLE);
  apple->set_configured(st.Apple != nullptr);
  if (st.Apple) apple->set_team_kind(st.Apple->TeamKind);
  fill(apple, st.AppleValidation);
  v1::PublishProviderStatus* google = out.add_providers();
  google->set_provider(v1::PUBLISH_PROVIDER_GOOGLE);
  google->set_configured(st.Google != nullptr);
  google->set_signing_configured(st.GoogleSigning != nullptr);
  fill(google, st.GoogleValidation);
  return out;
}

v1::PublishCredentialValidateResult Manager::Validate(v1::PublishProvider provider) {
  std::shared_ptr<const AppleCred> apple;
  std::shared_ptr<const GoogleCred> google;
  {
    std::shared_lock l(s_->mu);
    apple = s_->stored.Apple;
    google = s_->stored.Google;
  }
  v1::PublishCredentialValidateResult r;
  switch (provider) {
    case v1::PUBLISH_PROVIDER_APPLE:
      if (apple) {
        r = validateApple(*s_, *apple);
      } else {
        r.set_detail("no App Store Connect credential configured");
      }
      break;
    case v1::PUBLISH_PROVIDER_GOOGLE:
      if (google) {
        r = validateGoogle(*s_, *google);
      } else {
        r.set_detail("no Google Play credential configured");
      }
      break;
    default:
      r.set_detail("unknown provider");
  }
  cacheValidation(*s_, provider, r);
  return r;
}

// ---------------------------------------------------------------------------
// Wiring.

void Manager::SetProjectsRoot(std::string folder) {
  std::unique_lock l(s_->mu);
  s_->projectsRoot = std::move(folder);
}

void Manager::SetBuildService(std::string api_url, std::function<std::string()> device_token) {
  while (base::HasSuffix(api_url, "/")) api_url.pop_back();
  std::unique_lock l(s_->mu);
  s_->buildAPI = std::move(api_url);
  s_->buildToken = std::move(device_token);
}

void Manager::SetLinkNotify(LinkNotifyFn fn) {
  std::lock_guard l(s_->tfMu);
  s_->linkNotifyFn = std::move(fn);
}

void Manager::SetKnownIPhones(std::function<std::vector<KnownIPhone>()> source) {
  std::unique_lock l(s_->mu);
  s_->knownIPhones = std::move(source);
}

}  // namespace quenlor::publish
