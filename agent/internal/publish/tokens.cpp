// Signed tokens (ES256 for App Store Connect, RS256 for Google's token
// exchange), the parsing of the stored PEM keys, the two credential checks
// and the one-line texts made from the stores' error answers.
#include <openssl/core_names.h>
#include <openssl/decoder.h>
#include <openssl/ecdsa.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/x509.h>

#include <set>

#include "agent/internal/publish/internal.h"
#include "pkg/base/base64.h"
#include "pkg/base/format.h"
#include "pkg/base/json.h"
#include "pkg/base/pem.h"
#include "pkg/base/query.h"
#include "pkg/base/strings.h"

namespace quenlor::publish {

using nlohmann::json;

namespace {

constexpr size_t kCheckBodyLimit = 65536;
constexpr std::string_view kPlayScope = "https://www.googleapis.com/auth/androidpublisher";

EVP_PKEY* raw(const PrivateKey& k) { return static_cast<EVP_PKEY*>(k.pkey.get()); }

PrivateKey wrap(EVP_PKEY* p) {
  PrivateKey k;
  k.pkey = std::shared_ptr<void>(p, [](void* q) { EVP_PKEY_free(static_cast<EVP_PKEY*>(q)); });
  k.ec = EVP_PKEY_is_a(p, "EC") == 1;
  k.rsa = EVP_PKEY_is_a(p, "RSA") == 1 || EVP_PKEY_is_a(p, "RSA-PSS") == 1;
  return k;
}

/// The bytes of the first well-formed PEM block of the text, whatever its
/// type line and header lines say; nullopt when there is none.
std::optional<std::string> firstPEMBlock(std::string_view text) {
  auto block = base::FirstPEMBlock(text);
  if (!block) return std::nullopt;
  return std::move(block->body);
}

/// Decodes DER bytes of the given structure ("PrivateKeyInfo", or
/// "type-specific" for a PKCS#1 key) and key type ("EC", "RSA").
EVP_PKEY* decodeDER(const std::string& der, const char* structure, const char* key_type) {
  EVP_PKEY* pkey = nullptr;
  OSSL_DECODER_CTX* ctx =
      OSSL_DECODER_CTX_new_for_pkey(&pkey, "DER", structure, key_type, EVP_PKEY_KEYPAIR, nullptr, nullptr);
  if (!ctx) return nullptr;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  size_t len = der.size();
  int ok = OSSL_DECODER_from_data(ctx, &p, &len);
  OSSL_DECODER_CTX_free(ctx);
  if (ok != 1 || len != 0) {
    EVP_PKEY_free(pkey);
    pkey = nullptr;
  }
  ERR_clear_error();
  return pkey;
}

base::Result<std::string> digestSign(const PrivateKey& key, std::string_view input) {
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  size_t len = 0;
  if (!ctx || EVP_DigestSignInit_ex(ctx.get(), nullptr, "SHA256", nullptr, nullptr, raw(key), nullptr) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(input.data()), input.size()) !=
          1) {
    ERR_clear_error();
    return base::Fail("the signer could not start");
  }
  std::string sig(len, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                     reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1) {
    ERR_clear_error();
    return base::Fail("the signature could not be made");
  }
  sig.resize(len);
  return sig;
}

std::string trimmed(std::string_view body) { return std::string(base::TrimSpace(body)); }

}  // namespace

// ---------------------------------------------------------------------------
// Keys.

base::Result<PrivateKey> parsePKCS8(std::string_view pem) {
  auto der = firstPEMBlock(base::TrimSpace(pem));
  if (!der) return base::Fail("no PEM block found");
  // d2i of PKCS8_PRIV_KEY_INFO takes that structure alone (the decoders
  // would also take a SEC1 or PKCS#1 key in its place). The key inside is
  // then decoded by the decoder of its own algorithm: a decoder chain for
  // one key type is built about four times faster than one for any type.
  const unsigned char* in = reinterpret_cast<const unsigned char*>(der->data());
  PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &in, static_cast<long>(der->size()));
  EVP_PKEY* p = nullptr;
  if (info && in == reinterpret_cast<const unsigned char*>(der->data()) + der->size()) {
    const ASN1_OBJECT* alg = nullptr;
    const char* type = nullptr;
    if (PKCS8_pkey_get0(&alg, nullptr, nullptr, nullptr, info) == 1) {
      switch (OBJ_obj2nid(alg)) {
        case NID_X9_62_id_ecPublicKey:
          type = "EC";
          break;
        case NID_rsaEncryption:
          type = "RSA";
          break;
        default:
          break;
      }
    }
    p = type ? decodeDER(*der, "PrivateKeyInfo", type) : EVP_PKCS82PKEY(info);
  }
  PKCS8_PRIV_KEY_INFO_free(info);
  ERR_clear_error();
  if (!p) return base::Fail("the key is not a PKCS#8 private key");
  return wrap(p);
}

base::Result<PrivateKey> parseECPrivateKey(std::string_view pem) {
  auto key = parsePKCS8(pem);
  if (!key) return key;
  if (!key->ec) return base::Fail("not an EC private key");
  // A signature of App Store Connect holds 32-byte r and s: P-256 only.
  char group[64] = {0};
  size_t len = 0;
  if (EVP_PKEY_get_utf8_string_param(raw(*key), OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &len) != 1 ||
      std::string_view(group, len) != SN_X9_62_prime256v1) {
    ERR_clear_error();
    return base::Fail("the EC key is not on the P-256 curve");
  }
  return key;
}

base::Result<PrivateKey> parseRSAPrivateKey(std::string_view pem) {
  auto key = parsePKCS8(pem);
  if (!key) {
    if (auto der = firstPEMBlock(base::TrimSpace(pem))) {
      if (EVP_PKEY* p = decodeDER(*der, "type-specific", "RSA")) return wrap(p);
    }
    return key;
  }
  if (!key->rsa) return base::Fail("not an RSA private key");
  return key;
}

// ---------------------------------------------------------------------------
// Signatures and tokens.

base::Result<std::string> signES256(const PrivateKey& key, std::string_view input) {
  if (!key.ec) return base::Fail("not an EC private key");
  auto der = digestSign(key, input);
  if (!der) return base::Fail(der.error());
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der->data());
  std::unique_ptr<ECDSA_SIG, void (*)(ECDSA_SIG*)> sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der->size())),
                                                      ECDSA_SIG_free);
  if (!sig) {
    ERR_clear_error();
    return base::Fail("the signature could not be read");
  }
  const BIGNUM* r = nullptr;
  const BIGNUM* s = nullptr;
  ECDSA_SIG_get0(sig.get(), &r, &s);
  std::string out(64, '\0');
  if (BN_bn2binpad(r, reinterpret_cast<unsigned char*>(out.data()), 32) != 32 ||
      BN_bn2binpad(s, reinterpret_cast<unsigned char*>(out.data()) + 32, 32) != 32) {
    ERR_clear_error();
    return base::Fail("the signature does not fit 64 bytes");
  }
  return base::Base64Encode(out, base::kBase64RawURL);
}

base::Result<std::string> signRS256(const PrivateKey& key, std::string_view input) {
  if (!key.rsa) return base::Fail("not an RSA private key");
  auto sig = digestSign(key, input);
  if (!sig) return sig;
  return base::Base64Encode(*sig, base::kBase64RawURL);
}

base::Result<std::string> makeJWT(const json& header, const json& claims,
                                  const std::function<base::Result<std::string>(std::string_view)>& sign) {
  // nlohmann::json keeps object members sorted: ascending order by name.
  std::string input = base::Base64Encode(base::EncodeJSON(header), base::kBase64RawURL) + "." +
                      base::Base64Encode(base::EncodeJSON(claims), base::kBase64RawURL);
  auto sig = sign(input);
  if (!sig) return sig;
  return input + "." + *sig;
}

base::Result<std::string> appleJWT(const State& s, const AppleCred& cred, const PrivateKey& key,
                                   std::chrono::seconds lifetime) {
  int64_t iat = s.nowUnix();
  json header{{"alg", "ES256"}, {"kid", cred.KeyID}, {"typ", "JWT"}};
  json claims{{"aud", "appstoreconnect-v1"}, {"exp", iat + lifetime.count()}, {"iat", iat}, {"iss", cred.IssuerID}};
  return makeJWT(header, claims, [&](std::string_view in) { return signES256(key, in); });
}

base::Result<std::string> appleJWT(const State& s, const AppleCred& cred, std::chrono::seconds lifetime) {
  auto key = parseECPrivateKey(cred.P8PEM);
  if (!key) return base::Fail(base::Errorf("parse .p8: %w", key.error()));
  return appleJWT(s, cred, *key, lifetime);
}

// ---------------------------------------------------------------------------
// Google's token exchange.

base::Result<std::string> googleAccessToken(const State& s, const GoogleCred& cred, GoogleSA* sa_out) {
  auto parsed = base::ParseJSON(cred.ServiceAccountJSON);
  if (!parsed) return base::Fail(base::Errorf("invalid service-account JSON: %w", parsed.error()));
  if (!parsed->is_object()) {
    return base::Fail(base::Errorf("invalid service-account JSON: %w", base::Error("not a JSON object")));
  }
  GoogleSA sa;
  struct Field {
    const char* key;
    std::string* to;
  };
  for (auto [key, to] : {Field{"client_email", &sa.ClientEmail}, Field{"private_key", &sa.PrivateKeyPEM},
                         Field{"token_uri", &sa.TokenURI}, Field{"project_id", &sa.ProjectID},
                         Field{"type", &sa.Type}}) {
    const json* m = base::GetMember(*parsed, key);
    if (!m || m->is_null()) continue;
    if (!m->is_string()) {
      return base::Fail(base::Errorf("invalid service-account JSON: %w",
                                     base::Error(base::Format("%s is not a text", key))));
    }
    *to = m->get<std::string>();
  }
  if (sa_out) *sa_out = sa;
  if (sa.ClientEmail.empty() || sa.PrivateKeyPEM.empty()) {
    return base::Fail("service-account JSON missing client_email or private_key");
  }
  auto key = parseRSAPrivateKey(sa.PrivateKeyPEM);
  if (!key) return base::Fail(base::Errorf("invalid private_key: %w", key.error()));
  const std::string endpoint = sa.TokenURI.empty() ? s.deps.endpoints.googleTokenURL : sa.TokenURI;

  int64_t iat = s.nowUnix();
  json header{{"alg", "RS256"}, {"typ", "JWT"}};
  json claims{{"aud", endpoint}, {"exp", iat + 3600}, {"iat", iat}, {"iss", sa.ClientEmail}, {"scope", kPlayScope}};
  auto assertion = makeJWT(header, claims, [&](std::string_view in) { return signRS256(*key, in); });
  if (!assertion) return base::Fail(base::Errorf("sign JWT: %w", assertion.error()));

  httpc::Request req;
  req.method = "POST";
  req.url = endpoint;
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  req.body = base::EncodeQuery(
      {{"grant_type", "urn:ietf:params:oauth:grant-type:jwt-bearer"}, {"assertion", *assertion}});
  req.maxResponseBytes = kCheckBodyLimit;
  req.keepPartialBody = true;
  auto resp = s.send(std::move(req));
  if (!resp) return base::Fail(base::Errorf("Google token endpoint unreachable: %w", resp.error()));
  if (resp->status != 200) {
    return base::Fail(base::Format("Google rejected the service account: %s", googleError(resp->body)));
  }
  auto answer = base::ParseJSON(resp->body);
  std::string token = answer ? base::GetString(*answer, "access_token").value_or("") : "";
  if (token.empty()) return base::Fail("no access token in Google response");
  return token;
}

// ---------------------------------------------------------------------------
// Credential checks.

v1::PublishCredentialValidateResult validateApple(const State& s, const AppleCred& cred) {
  v1::PublishCredentialValidateResult r;
  if (cred.IssuerID.empty() || cred.KeyID.empty() || cred.P8PEM.empty()) {
    r.set_detail("issuer ID, key ID, and .p8 key are all required");
    return r;
  }
  auto key = parseECPrivateKey(cred.P8PEM);
  if (!key) {
    r.set_detail("invalid .p8 key: " + key.error().message());
    return r;
  }
  auto token = appleJWT(s, cred, *key, std::chrono::seconds(600));
  if (!token) {
    r.set_detail("sign JWT: " + token.error().message());
    return r;
  }
  httpc::Request req;
  req.url = s.deps.endpoints.ascBase + "/v1/apps?limit=1";
  req.headers = {{"Authorization", "Bearer " + *token}};
  req.maxResponseBytes = kCheckBodyLimit;
  req.keepPartialBody = true;
  auto resp = s.send(std::move(req));
  if (!resp) {
    r.set_detail("App Store Connect unreachable: " + resp.error().message());
    return r;
  }
  if (resp->status == 200) {
    r.set_valid(true);
    r.set_account(cred.TeamName.empty() ? "App Store Connect" : cred.TeamName);
  } else if (resp->status == 401 || resp->status == 403) {
    r.set_detail("rejected by App Store Connect (check issuer ID, key ID, and .p8): " + ascError(resp->body));
  } else {
    r.set_detail(base::Format("App Store Connect returned %d: %s", resp->status, ascError(resp->body)));
  }
  return r;
}

v1::PublishCredentialValidateResult validateGoogle(const State& s, const GoogleCred& cred) {
  v1::PublishCredentialValidateResult r;
  GoogleSA sa;
  auto token = googleAccessToken(s, cred, &sa);
  if (!token) {
    r.set_detail(token.error().message());
    return r;
  }
  r.set_valid(true);
  std::string account = "Google Play · " + sa.ClientEmail;
  if (!sa.ProjectID.empty()) account += " · " + sa.ProjectID;
  r.set_account(account);
  return r;
}

// ---------------------------------------------------------------------------
// Error answers.

std::string ascError(std::string_view body) {
  auto parsed = base::ParseJSON(body);
  const json* errors = parsed ? base::GetMember(*parsed, "errors") : nullptr;
  if (!errors || !errors->is_array() || errors->empty()) return trimmed(body);
  constexpr size_t kMaxTexts = 6;
  std::vector<std::string> texts;
  std::set<std::string> seen;
  auto add = [&](std::string_view t) {
    std::string text = trimmed(t);
    if (text.empty() || texts.size() >= kMaxTexts || !seen.insert(text).second) return;
    texts.push_back(std::move(text));
  };
  for (const json& e : *errors) {
    std::string detail = base::GetString(e, "detail").value_or("");
    add(detail.empty() ? base::GetString(e, "title").value_or("") : detail);
    const json* meta = base::GetMember(e, "meta");
    const json* assoc = meta ? base::GetMember(*meta, "associatedErrors") : nullptr;
    if (!assoc || !assoc->is_object()) continue;
    // nlohmann::json keeps the names in ascending order.
    for (const auto& [name, list] : assoc->items()) {
      if (!list.is_array()) continue;
      for (const json& a : list) add(base::GetString(a, "detail").value_or(""));
    }
  }
  return base::Join(texts, ' ');
}

std::string googleError(std::string_view body) {
  auto parsed = base::ParseJSON(body);
  std::string error = parsed ? base::GetString(*parsed, "error").value_or("") : "";
  if (error.empty()) return trimmed(body);
  std::string desc = base::GetString(*parsed, "error_description").value_or("");
  return desc.empty() ? error : error + " — " + desc;
}

}  // namespace quenlor::publish
