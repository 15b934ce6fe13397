#include "pkg/base/pem.h"

#include <openssl/bio.h>
#include <openssl/buffer.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <cstring>
#include <limits>
#include <memory>

namespace quenlor::base {
namespace {

struct BIOFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BIOPtr = std::unique_ptr<BIO, BIOFree>;

/// Frees what PEM_read_bio_ex allocated in the secure heap, cleared first.
struct Secure {
  char* p = nullptr;
  bool text = true;  ///< a NUL-ended text, else n bytes
  size_t n = 0;
  ~Secure() {
    if (p) OPENSSL_secure_clear_free(p, text ? std::strlen(p) + 1 : n);
  }
};

}  // namespace

std::optional<PEMBlock> FirstPEMBlock(std::string_view text, const std::function<bool(const PEMBlock&)>& take) {
  if (text.size() > static_cast<size_t>(std::numeric_limits<int>::max())) return std::nullopt;
  BIOPtr in(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!in) return std::nullopt;
  std::optional<PEMBlock> found;
  // A failed read has taken at least the BEGIN line it found; one that took
  // nothing (out of memory) ends the search.
  for (size_t left = BIO_pending(in.get()); !found && left > 0;) {
    Secure name, header, data{.text = false};
    long len = 0;
    if (PEM_read_bio_ex(in.get(), &name.p, &header.p, reinterpret_cast<unsigned char**>(&data.p), &len,
                        PEM_FLAG_SECURE) != 1) {
      unsigned long err = ERR_peek_last_error();
      ERR_clear_error();
      if (ERR_GET_LIB(err) == ERR_LIB_PEM && ERR_GET_REASON(err) == PEM_R_NO_START_LINE) break;
      const size_t now = BIO_pending(in.get());
      if (now >= left) break;
      left = now;
      continue;
    }
    left = BIO_pending(in.get());
    data.n = static_cast<size_t>(len);
    PEMBlock block{name.p, header.p ? header.p : "", std::string(data.p, static_cast<size_t>(len))};
    if (!take || take(block)) {
      found = std::move(block);
    } else {
      OPENSSL_cleanse(block.body.data(), block.body.size());
    }
  }
  ERR_clear_error();
  return found;
}

std::string EncodePEM(std::string_view label, std::string_view body) {
  BIOPtr out(BIO_new(BIO_s_secmem()));
  std::string label_z(label);
  if (!out || body.size() > static_cast<size_t>(std::numeric_limits<long>::max())) return {};
  // An empty body writes the two lines alone, though OpenSSL then says 0.
  PEM_write_bio(out.get(), label_z.c_str(), "", reinterpret_cast<const unsigned char*>(body.data()),
                static_cast<long>(body.size()));
  ERR_clear_error();
  BUF_MEM* mem = nullptr;
  BIO_get_mem_ptr(out.get(), &mem);
  return mem ? std::string(mem->data, mem->length) : std::string();
}

}  // namespace quenlor::base
