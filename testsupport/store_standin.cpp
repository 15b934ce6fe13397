#include "testsupport/store_standin.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/pem.h>

#include <chrono>

#include "pkg/base/base64.h"
#include "pkg/base/json.h"
#include "pkg/base/strings.h"
#include "testsupport/store_standin_internal.h"

namespace quenlor::testsupport {

// ---- shared routines ----

PKey LoadPublicKey(const std::string& pem) {
  auto read = [&](bool priv) -> EVP_PKEY* {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (bio == nullptr) return nullptr;
    EVP_PKEY* k = priv ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr)
                       : PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    return k;
  };
  EVP_PKEY* k = read(true);
  if (k == nullptr) k = read(false);
  return PKey(k);
}

std::optional<Jwt> ParseJwt(std::string_view token, std::string* why) {
  auto parts = base::Split(token, '.');
  if (parts.size() != 3) {
    *why = "the token has " + std::to_string(parts.size()) + " parts, not 3";
    return std::nullopt;
  }
  Jwt jwt;
  jwt.signingInput = parts[0] + "." + parts[1];
  auto header = base::Base64Decode(parts[0], base::kBase64RawURL);
  auto claims = base::Base64Decode(parts[1], base::kBase64RawURL);
  auto sig = base::Base64Decode(parts[2], base::kBase64RawURL);
  if (!header || !claims || !sig) {
    *why = "a part is not Base64url without padding";
    return std::nullopt;
  }
  jwt.header = nlohmann::json::parse(*header, nullptr, false);
  jwt.claims = nlohmann::json::parse(*claims, nullptr, false);
  if (!jwt.header.is_object() || !jwt.claims.is_object()) {
    *why = "header or claims are not JSON objects";
    return std::nullopt;
  }
  // Compact JSON with the members in ascending order, as the tokens are made.
  if (jwt.header.dump() != *header) {
    *why = "header is not compact JSON in member order: " + *header;
    return std::nullopt;
  }
  if (jwt.claims.dump() != *claims) {
    *why = "claims are not compact JSON in member order: " + *claims;
    return std::nullopt;
  }
  jwt.signature = std::move(*sig);
  return jwt;
}

namespace {

bool VerifyDER(EVP_PKEY* key, std::string_view input, const unsigned char* sig, size_t sig_len) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr) return false;
  bool ok =
      EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
      EVP_DigestVerify(ctx, sig, sig_len, reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
  EVP_MD_CTX_free(ctx);
  return ok;
}

}  // namespace

bool VerifyES256(EVP_PKEY* key, std::string_view input, std::string_view signature) {
  if (signature.size() != 64 || !EVP_PKEY_is_a(key, "EC")) return false;
  ECDSA_SIG* sig = ECDSA_SIG_new();
  if (sig == nullptr) return false;
  const auto* raw = reinterpret_cast<const unsigned char*>(signature.data());
  BIGNUM* r = BN_bin2bn(raw, 32, nullptr);
  BIGNUM* s = BN_bin2bn(raw + 32, 32, nullptr);
  if (r == nullptr || s == nullptr || ECDSA_SIG_set0(sig, r, s) != 1) {
    BN_free(r);
    BN_free(s);
    ECDSA_SIG_free(sig);
    return false;
  }
  unsigned char* der = nullptr;
  int der_len = i2d_ECDSA_SIG(sig, &der);
  ECDSA_SIG_free(sig);
  if (der_len <= 0) return false;
  bool ok = VerifyDER(key, input, der, static_cast<size_t>(der_len));
  OPENSSL_free(der);
  return ok;
}

bool VerifyRS256(EVP_PKEY* key, std::string_view input, std::string_view signature) {
  if (!EVP_PKEY_is_a(key, "RSA")) return false;
  return VerifyDER(key, input, reinterpret_cast<const unsigned char*>(signature.data()), signature.size());
}

std::map<std::string, std::string> ParseQuery(std::string_view query) {
  std::map<std::string, std::string> out;
  for (const auto& pair : base::Split(query, '&')) {
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    if (eq == std::string::npos) {
      out[base::FormDecode(pair)] = "";
    } else {
      out[base::FormDecode(pair.substr(0, eq))] = base::FormDecode(pair.substr(eq + 1));
    }
  }
  return out;
}

std::optional<std::vector<std::string>> PathSegments(std::string_view path, std::string_view prefix) {
  if (!base::HasPrefix(path, prefix)) return std::nullopt;
  path.remove_prefix(prefix.size());
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  std::vector<std::string> out;
  if (path.empty()) return out;
  for (const auto& seg : base::Split(path, '/')) {
    auto decoded = base::PercentDecode(seg);
    if (!decoded) return std::nullopt;
    out.push_back(std::move(*decoded));
  }
  return out;
}

std::string BearerToken(const StandIn::Request& req) {
  std::string h = req.Header("Authorization");
  if (!base::HasPrefix(h, "Bearer ")) return "";
  return h.substr(7);
}

int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

StandIn::Reply JSONReply(int status, const OJson& body) { return StandIn::Reply::JSON(status, base::EncodeJSON(body)); }

// ---- Impl ----

StoreStandIn::Impl::Impl() {
  url = server.URL();
  server.Route("*", "/api/*", [this](const StandIn::Request& r) { return Asc(r); });
  server.Route("*", "/token", [this](const StandIn::Request& r) { return Token(r); });
  server.Route("*", "/androidpublisher/v3/*", [this](const StandIn::Request& r) { return Play(r, false); });
  server.Route("*", "/upload/androidpublisher/v3/*", [this](const StandIn::Request& r) { return Play(r, true); });
  // Bundles are hundreds of MiB: read in pieces, digested, never held.
  server.LimitBodies("*", "/upload/androidpublisher/v3/*", 4096, true);
  apple = MakeApple(this);
}

std::string StoreStandIn::Impl::NewId(std::string_view prefix) {
  // Callers hold mu.
  ++counter;
  if (prefix.empty()) return std::to_string(6000000000ULL + counter);  // numeric, as app ids are
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*s-%04llx-4000-8000-%012llx", static_cast<int>(prefix.size()), prefix.data(),
                static_cast<unsigned long long>(counter & 0xffff), static_cast<unsigned long long>(counter));
  return buf;
}

std::string StoreStandIn::Impl::Refuse(std::string why) {
  std::lock_guard lock(mu);
  refusals.push_back(why);
  return why;
}

// ---- StoreStandIn ----

StoreStandIn::StoreStandIn() : impl_(std::make_unique<Impl>()) {}
StoreStandIn::~StoreStandIn() { impl_->server.Stop(); }

std::string StoreStandIn::URL() const { return impl_->url; }
std::string StoreStandIn::AscBase() const { return impl_->url + "/api"; }
std::string StoreStandIn::TokenURL() const { return impl_->url + "/token"; }
StandIn& StoreStandIn::Server() { return impl_->server; }

void StoreStandIn::AddAscKey(std::string issuer, std::string key_id, const std::string& pem) {
  PKey key = LoadPublicKey(pem);
  if (!key || !EVP_PKEY_is_a(key.get(), "EC")) throw std::invalid_argument("AddAscKey: not an EC key");
  std::lock_guard lock(impl_->mu);
  impl_->ascKeys[std::move(key_id)] = Impl::AscKeyEntry{std::move(issuer), std::move(key)};
}

void StoreStandIn::AddServiceAccount(std::string email, const std::string& pem) {
  PKey key = LoadPublicKey(pem);
  if (!key || !EVP_PKEY_is_a(key.get(), "RSA")) throw std::invalid_argument("AddServiceAccount: not an RSA key");
  std::lock_guard lock(impl_->mu);
  impl_->serviceAccounts[std::move(email)] = std::move(key);
}

std::vector<std::string> StoreStandIn::IssuedTokens() const {
  std::lock_guard lock(impl_->mu);
  return impl_->tokens;
}

std::vector<std::string> StoreStandIn::Refusals() const {
  std::lock_guard lock(impl_->mu);
  return impl_->refusals;
}

std::string StoreStandIn::AddApp(AscApp app) {
  std::lock_guard lock(impl_->mu);
  if (app.id.empty()) app.id = impl_->NewId("");
  if (app.sku.empty()) app.sku = app.bundleId;
  impl_->apps.push_back(app);
  return app.id;
}

std::string StoreStandIn::AddPreReleaseVersion(AscPreReleaseVersion v) {
  std::lock_guard lock(impl_->mu);
  if (v.id.empty()) v.id = impl_->NewId("a1b2c3d4");
  impl_->preReleases.push_back(v);
  return v.id;
}

std::string StoreStandIn::AddBuild(AscBuild build) {
  std::lock_guard lock(impl_->mu);
  if (build.id.empty()) build.id = impl_->NewId("b0b0b0b0");
  impl_->builds.push_back(build);
  return build.id;
}

std::string StoreStandIn::AddVersion(AscVersion version) {
  std::lock_guard lock(impl_->mu);
  if (version.id.empty()) version.id = impl_->NewId("c0c0c0c0");
  impl_->versions.push_back(version);
  return version.id;
}

std::string StoreStandIn::AddPhasedRelease(AscPhasedRelease release) {
  std::lock_guard lock(impl_->mu);
  if (release.id.empty()) release.id = impl_->NewId("d0d0d0d0");
  impl_->phased.push_back(release);
  return release.id;
}

std::string StoreStandIn::AddLocalization(AscLocalization localization) {
  std::lock_guard lock(impl_->mu);
  if (localization.id.empty()) localization.id = impl_->NewId("e0e0e0e0");
  impl_->localizations.push_back(localization);
  return localization.id;
}

std::string StoreStandIn::AddBundleId(AscBundleId bundle_id) {
  std::lock_guard lock(impl_->mu);
  if (bundle_id.id.empty()) bundle_id.id = impl_->NewId("").substr(2);
  impl_->bundleIds.push_back(bundle_id);
  return bundle_id.id;
}

void StoreStandIn::HoldBundleIdElsewhere(std::string identifier) {
  std::lock_guard lock(impl_->mu);
  impl_->heldElsewhere.insert(std::move(identifier));
}

std::vector<StoreStandIn::AscApp> StoreStandIn::Apps() const {
  std::lock_guard lock(impl_->mu);
  return impl_->apps;
}
std::vector<StoreStandIn::AscBuild> StoreStandIn::Builds() const {
  std::lock_guard lock(impl_->mu);
  return impl_->builds;
}
std::vector<StoreStandIn::AscVersion> StoreStandIn::Versions() const {
  std::lock_guard lock(impl_->mu);
  return impl_->versions;
}
std::optional<StoreStandIn::AscPhasedRelease> StoreStandIn::PhasedReleaseOf(const std::string& version_id) const {
  std::lock_guard lock(impl_->mu);
  for (const auto& p : impl_->phased)
    if (p.versionId == version_id) return p;
  return std::nullopt;
}
std::vector<StoreStandIn::AscReviewSubmission> StoreStandIn::ReviewSubmissions() const {
  std::lock_guard lock(impl_->mu);
  return impl_->submissions;
}
std::vector<StoreStandIn::AscLocalization> StoreStandIn::Localizations() const {
  std::lock_guard lock(impl_->mu);
  return impl_->localizations;
}
std::optional<StoreStandIn::AscLocalization> StoreStandIn::Localization(const std::string& version_id,
                                                                        const std::string& locale) const {
  std::lock_guard lock(impl_->mu);
  for (const auto& l : impl_->localizations)
    if (l.versionId == version_id && l.locale == locale) return l;
  return std::nullopt;
}
std::vector<StoreStandIn::AscBundleId> StoreStandIn::BundleIds() const {
  std::lock_guard lock(impl_->mu);
  return impl_->bundleIds;
}

void StoreStandIn::AddPlayApp(std::string package_name, int64_t next_version_code) {
  std::lock_guard lock(impl_->mu);
  impl_->playApps[std::move(package_name)].nextVersionCode = next_version_code;
}

void StoreStandIn::SetPlayTrack(const std::string& package_name, PlayTrack track) {
  std::lock_guard lock(impl_->mu);
  auto& app = impl_->playApps[package_name];
  for (const auto& rel : track.releases)
    for (const auto& code : rel.versionCodes)
      if (auto n = base::ParseInt(code)) app.live.versionCodes.insert(*n);
  std::string name = track.track;
  app.live.tracks[name] = std::move(track);
}

void StoreStandIn::SetPlayListing(const std::string& package_name, PlayListing listing) {
  std::lock_guard lock(impl_->mu);
  std::string language = listing.language;
  impl_->playApps[package_name].live.listings[language] = std::move(listing);
}

std::optional<StoreStandIn::PlayTrack> StoreStandIn::PlayTrackOf(const std::string& package_name,
                                                                 const std::string& track) const {
  std::lock_guard lock(impl_->mu);
  auto app = impl_->playApps.find(package_name);
  if (app == impl_->playApps.end()) return std::nullopt;
  auto t = app->second.live.tracks.find(track);
  if (t == app->second.live.tracks.end()) return std::nullopt;
  return t->second;
}

std::optional<StoreStandIn::PlayListing> StoreStandIn::PlayListingOf(const std::string& package_name,
                                                                     const std::string& language) const {
  std::lock_guard lock(impl_->mu);
  auto app = impl_->playApps.find(package_name);
  if (app == impl_->playApps.end()) return std::nullopt;
  auto l = app->second.live.listings.find(language);
  if (l == app->second.live.listings.end()) return std::nullopt;
  return l->second;
}

std::vector<StoreStandIn::PlayEdit> StoreStandIn::PlayEdits() const {
  std::lock_guard lock(impl_->mu);
  std::vector<PlayEdit> out;
  for (const auto& e : impl_->edits) out.push_back(e.record);
  return out;
}

std::vector<StoreStandIn::PlayUpload> StoreStandIn::PlayUploads() const {
  std::lock_guard lock(impl_->mu);
  return impl_->uploads;
}

}  // namespace quenlor::testsupport
