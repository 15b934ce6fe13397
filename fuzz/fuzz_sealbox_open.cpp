// Sealed boxes from the network: Open with a fixed key must never crash,
// never return content above the limit, and fail with one of its errors.
// The first input byte chooses what the rest is:
//   0: a whole envelope, as it arrives;
//   1: an envelope whose first entry carries the key's id, so the bytes reach
//      the key unwrap;
//   2: the compressed content of an envelope that is otherwise valid (the
//      bytes are encrypted under a wrapped content key here), so they reach
//      the decompression with its limit.
// fuzz-libs: quenlor_sealbox
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "pkg/sealbox/hpke.h"
#include "pkg/sealbox/primitives.h"
#include "pkg/sealbox/sealbox.h"

namespace {

using namespace quenlor::sealbox;

constexpr size_t kLimit = 4096;
constexpr std::string_view kAD = "evt-fuzz";

struct Fixture {
  std::string priv = std::string(32, '\x42');
  std::string pub, id, content_key = std::string(32, '\x17'), header;
  Fixture() {
    pub = PublicKey(priv).value();
    id = KeyID(pub);
    std::string info = std::string(kInfoLabel) + '\0' + std::string(kAD);
    std::string wrap = HpkeSealBase(HpkeKem::kXWing, pub, info, "", content_key).value();
    header = std::string("QNS1\x01", 5) + id + static_cast<char>(wrap.size() >> 8) +
             static_cast<char>(wrap.size() & 0xff) + wrap + std::string(12, 'n');
  }
};

void Check(const quenlor::base::Result<std::string>& r) {
  if (r && r->size() > kLimit) std::abort();
  if (!r && !r.error().message().starts_with("sealbox: ")) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Fixture f;
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      Check(Open(f.priv, kAD, rest, kLimit));
      break;
    case 1: {
      std::string env(rest);
      if (env.size() >= 13) env.replace(5, 8, f.id);
      Check(Open(f.priv, kAD, env, kLimit));
      break;
    }
    case 2: {
      auto ct = internal::AeadSeal(internal::Aead::kAes256Gcm, f.content_key, std::string(12, 'n'), kAD, rest);
      if (!ct) std::abort();
      Check(Open(f.priv, kAD, f.header + *ct, kLimit));
      break;
    }
  }
  return 0;
}
