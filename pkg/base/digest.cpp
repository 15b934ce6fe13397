#include "pkg/base/digest.h"

#include <openssl/evp.h>

#include <new>

namespace quenlor::base {
namespace {

const EVP_MD* Md(DigestKind kind) {
  switch (kind) {
    case DigestKind::kSha1:
      return EVP_sha1();
    case DigestKind::kMd5:
      return EVP_md5();
    case DigestKind::kSha256:
      break;
  }
  return EVP_sha256();
}

}  // namespace

struct Digester::Ctx {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~Ctx() { EVP_MD_CTX_free(ctx); }
};

size_t DigestSize(DigestKind kind) {
  switch (kind) {
    case DigestKind::kSha1:
      return 20;
    case DigestKind::kMd5:
      return 16;
    case DigestKind::kSha256:
      break;
  }
  return 32;
}

Digester::Digester(DigestKind kind) : kind_(kind), ctx_(std::make_unique<Ctx>()) {
  if (!ctx_->ctx || EVP_DigestInit_ex(ctx_->ctx, Md(kind_), nullptr) != 1) throw std::bad_alloc();
}

Digester::~Digester() = default;
Digester::Digester(Digester&&) noexcept = default;
Digester& Digester::operator=(Digester&&) noexcept = default;

void Digester::Add(std::string_view data) {
  if (data.empty()) return;
  if (EVP_DigestUpdate(ctx_->ctx, data.data(), data.size()) != 1) throw std::bad_alloc();
}

std::string Digester::Sum() {
  std::string out(DigestSize(kind_), '\0');
  unsigned len = 0;
  if (EVP_DigestFinal_ex(ctx_->ctx, reinterpret_cast<unsigned char*>(out.data()), &len) != 1 ||
      len != out.size() || EVP_DigestInit_ex(ctx_->ctx, Md(kind_), nullptr) != 1) {
    throw std::bad_alloc();
  }
  return out;
}

std::string Sha1(std::string_view data) {
  Digester d(DigestKind::kSha1);
  d.Add(data);
  return d.Sum();
}

std::string Sha256(std::string_view data) {
  Digester d(DigestKind::kSha256);
  d.Add(data);
  return d.Sum();
}

std::string Md5(std::string_view data) {
  Digester d(DigestKind::kMd5);
  d.Add(data);
  return d.Sum();
}

std::string HmacSha256(std::string_view key, std::string_view data) {
  std::string out(32, '\0');
  size_t out_len = 0;
  // EVP_Q_mac wants a non-null key pointer even for an empty key.
  static const unsigned char kEmpty = 0;
  const auto* k = key.empty() ? &kEmpty : reinterpret_cast<const unsigned char*>(key.data());
  if (!EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, k, key.size(),
                 reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                 reinterpret_cast<unsigned char*>(out.data()), out.size(), &out_len) ||
      out_len != 32)
    throw std::bad_alloc();
  return out;
}

}  // namespace quenlor::base
