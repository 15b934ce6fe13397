#include "pkg/identity/identity.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "pkg/base/file.h"
#include "pkg/base/format.h"
#include "pkg/base/log.h"
#include "pkg/base/pem.h"
#include "pkg/base/random.h"
#include "pkg/base/strings.h"
#include "pkg/base/base64.h"

namespace quenlor::identity {
namespace {

using base::Error;
using base::Fail;

Error SSLError(std::string_view what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return Error(std::string(what));
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return base::Errorf("%s: %s", what, buf);
}

struct MDCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using MDCtx = std::unique_ptr<EVP_MD_CTX, MDCtxFree>;

void PutU32(std::string& out, uint32_t v) {
  out += char(v >> 24);
  out += char(v >> 16);
  out += char(v >> 8);
  out += char(v);
}

const RE2& FingerprintRe() {
  // A line "a=fingerprint:<hash> <value>" with nothing but blanks after the
  // value. Blanks are matched with [ \t] so that a match never runs across a
  // line end into the next line; a carriage return counts as trailing blank.
  static const RE2 re = [] {
    RE2::Options o;
    o.set_encoding(RE2::Options::EncodingLatin1);
    o.set_log_errors(false);
    return RE2(R"((?mi)^a=fingerprint:\S+[ \t]+(\S+)[ \t\r]*$)", o);
  }();
  return re;
}

}  // namespace

base::Result<Identity> Identity::FromSeed(std::string_view seed) {
  if (seed.size() != kSeedSize) return Fail(base::Errorf("ed25519 seed must be %d bytes, not %d", kSeedSize, seed.size()));
  EVP_PKEY* raw = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                               reinterpret_cast<const unsigned char*>(seed.data()), seed.size());
  if (!raw) return Fail(SSLError("ed25519 key"));
  Identity id;
  id.key_ = std::shared_ptr<EVP_PKEY>(raw, EVP_PKEY_free);
  std::memcpy(id.private_.data(), seed.data(), kSeedSize);
  size_t len = kPublicKeySize;
  if (EVP_PKEY_get_raw_public_key(raw, id.private_.data() + kSeedSize, &len) != 1 || len != kPublicKeySize) {
    return Fail(SSLError("ed25519 public key"));
  }
  return id;
}

std::string Identity::Seed() const {
  return std::string(reinterpret_cast<const char*>(private_.data()), kSeedSize);
}

std::string Identity::Public() const {
  return std::string(reinterpret_cast<const char*>(private_.data()) + kSeedSize, kPublicKeySize);
}

base::Result<std::string> Identity::SignFingerprint(std::string_view fingerprint, std::string_view session_id,
                                                    std::string_view nonce, int64_t unix_time) const {
  if (!key_) return Fail("sign fingerprint: no identity key");
  std::string payload = SigningPayload(fingerprint, session_id, nonce, unix_time);
  MDCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get()) != 1) {
    return Fail(SSLError("sign fingerprint"));
  }
  std::string sig(kSignatureSize, '\0');
  size_t len = sig.size();
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                     reinterpret_cast<const unsigned char*>(payload.data()), payload.size()) != 1 ||
      len != kSignatureSize) {
    return Fail(SSLError("sign fingerprint"));
  }
  return sig;
}

std::string SigningPayload(std::string_view fingerprint, std::string_view session_id, std::string_view nonce,
                           int64_t unix_time) {
  std::string out;
  out.reserve(20 + fingerprint.size() + session_id.size() + nonce.size());
  PutU32(out, static_cast<uint32_t>(fingerprint.size()));
  out += base::ToLower(fingerprint);
  PutU32(out, static_cast<uint32_t>(session_id.size()));
  out += session_id;
  PutU32(out, static_cast<uint32_t>(nonce.size()));
  out += nonce;
  uint64_t t = static_cast<uint64_t>(unix_time);
  for (int shift = 56; shift >= 0; shift -= 8) out += char((t >> shift) & 0xff);
  return out;
}

base::Result<Identity> Generate() {
  unsigned char seed[kSeedSize];
  if (auto st = base::RandomFill(seed, sizeof seed); !st) return Fail(st.error());
  auto id = Identity::FromSeed(std::string_view(reinterpret_cast<const char*>(seed), sizeof seed));
  OPENSSL_cleanse(seed, sizeof seed);
  return id;
}

base::Result<Identity> Load(const std::string& path) {
  auto data = base::ReadSecretFile(path, base::DefaultLogger(), 1 << 20);
  if (!data) return Fail(data.error());
  // The key's block carries no header lines.
  auto block = base::FirstPEMBlock(*data, [](const base::PEMBlock& b) { return b.headers.empty(); });
  if (!block || block->label != kPEMLabel) {
    return Fail(base::Errorf("identity %s: not a %s PEM block", path, kPEMLabel));
  }
  if (block->body.size() != kSeedSize) {
    return Fail(base::Errorf("identity %s: bad seed length %d", path, block->body.size()));
  }
  auto id = Identity::FromSeed(block->body);
  OPENSSL_cleanse(block->body.data(), block->body.size());
  OPENSSL_cleanse(data->data(), data->size());
  if (!id) return Fail(id.error().Wrap(base::Format("identity %s", path)));
  return id;
}

base::Result<Identity> LoadOrCreate(const std::string& path) {
  auto id = Load(path);
  if (id || !id.error().Is(base::kNotFound)) return id;
  auto fresh = Generate();
  if (!fresh) return fresh;
  if (auto st = Save(path, *fresh); !st) return Fail(st.error());
  return fresh;
}

base::Status Save(const std::string& path_in, const Identity& id) {
  if (!id.valid()) return Fail("save identity: no key");
  // A key file linked into place is replaced where it lives; the link stays.
  auto target = base::FollowLinks(path_in);
  if (!target) return Fail(target.error());
  const std::string& path = *target;
  std::string dir = base::DirName(path);
  if (auto st = base::MkdirAll(dir, 0700); !st) return st;
  auto suffix = base::RandomHex(6);
  if (!suffix) return Fail(suffix.error());
  std::string pem = base::EncodePEM(kPEMLabel, id.Seed());
  auto st = base::WriteFileVia(base::JoinPath(dir, ".identity-" + *suffix), path, pem, 0600);
  OPENSSL_cleanse(pem.data(), pem.size());
  return st;
}

base::Status VerifyFingerprint(std::string_view public_key, std::string_view fingerprint,
                               std::string_view session_id, std::string_view nonce, int64_t unix_time,
                               std::string_view signature, std::chrono::system_clock::time_point now) {
  // Age in nanoseconds, in 128 bits so that no timestamp can overflow it.
  __int128 now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  __int128 age = now_ns - static_cast<__int128>(unix_time) * 1'000'000'000;
  __int128 window = static_cast<__int128>(kSignatureWindow.count()) * 1'000'000'000;
  if (age > window || age < -window) {
    return Fail(base::Errorf("fingerprint signature timestamp outside ±%s window",
                             base::FormatDuration(kSignatureWindow)));
  }
  const Error failed("fingerprint signature verification failed");
  if (public_key.size() != kPublicKeySize || signature.size() != kSignatureSize) return Fail(failed);
  EVP_PKEY* raw = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                              reinterpret_cast<const unsigned char*>(public_key.data()),
                                              public_key.size());
  if (!raw) {
    ERR_clear_error();
    return Fail(failed);
  }
  std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> key(raw, EVP_PKEY_free);
  MDCtx ctx(EVP_MD_CTX_new());
  std::string payload = SigningPayload(fingerprint, session_id, nonce, unix_time);
  bool ok = ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
            EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                             reinterpret_cast<const unsigned char*>(payload.data()), payload.size()) == 1;
  ERR_clear_error();
  if (!ok) return Fail(failed);
  return base::Ok();
}

base::Result<std::string> ExtractFingerprint(std::string_view sdp) {
  std::string value;
  if (!RE2::PartialMatch(re2::StringPiece(sdp.data(), sdp.size()), FingerprintRe(), &value)) {
    return Fail("no a=fingerprint line in SDP");
  }
  return base::ToLower(value);
}

base::Result<std::string> NewNonce() {
  std::string n(kNonceSize, '\0');
  if (auto st = base::RandomFill(n.data(), n.size()); !st) return Fail(st.error());
  return n;
}

}  // namespace quenlor::identity
