// The SRP-6a client side of Apple's sign-in, over OpenSSL's BIGNUM.
#include <openssl/bn.h>
#include <openssl/evp.h>

#include <cstring>

#include "agent/internal/appleid/internal.h"
#include "pkg/base/digest.h"
#include "pkg/base/hex.h"
#include "pkg/base/random.h"

namespace quenlor::appleid {

namespace {

// RFC 5054, appendix A: the 2048-bit group.
constexpr const char* kPrimeHex =
    "AC6BDB41324A9A9BF166DE5E1389582FAF72B6651987EE07FC3192943DB56050A37329CBB4A099ED8193E0757767A13DD52312AB"
    "4B03310DCD7F48A9DA04FD50E8083969EDB767B0CF6095179A163AB3661A05FBD5FAAAE82918A9962F0B93B855F97993EC975EEA"
    "A80D740ADBF4FF747359D041D5C33EA71D281E446B14773BCA97B43A23FB801676BD207A436C6481F1D2B9078717461A5B9D32E6"
    "88F87748544523B524B0D57D5EA77A2775D2ECFA032CFBDBF52FB37861602790"
    "04E57AE6AF874E7303CE53299CCC041C7BC308D82A5698F3A8D0C38271AE35F8E9DBFBB694B5C803D89F7AE435DE236D525F5475"
    "9B65E372FCD68EF20FA7111F9E4AFF73";
constexpr size_t kLen = 256;

struct BNFree {
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
using BN = std::unique_ptr<BIGNUM, BNFree>;
struct CtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using Ctx = std::unique_ptr<BN_CTX, CtxFree>;

BN NewBN() { return BN(BN_new()); }
BN FromBytes(std::string_view b) {
  return BN(BN_bin2bn(reinterpret_cast<const unsigned char*>(b.data()), static_cast<int>(b.size()), nullptr));
}
std::string Bytes(const BIGNUM* n) {
  std::string out(static_cast<size_t>(BN_num_bytes(n)), '\0');
  BN_bn2bin(n, reinterpret_cast<unsigned char*>(out.data()));
  return out;
}
std::string Pad(const BIGNUM* n) {
  std::string b = Bytes(n);
  if (b.size() < kLen) b.insert(0, kLen - b.size(), '\0');
  return b;
}

/// N and g, made once.
struct Group {
  BN N, g;
  std::string nBytes;
  Group() {
    BIGNUM* n = nullptr;
    BN_hex2bn(&n, kPrimeHex);
    N.reset(n);
    g = NewBN();
    BN_set_word(g.get(), 2);
    nBytes = Pad(N.get());
  }
};
const Group& G() {
  static const Group group;  // a constant of the algorithm, not wiring
  return group;
}

std::string H(std::initializer_list<std::string_view> parts) {
  base::Digester d(base::DigestKind::kSha256);
  for (auto p : parts) d.Add(p);
  return d.Sum();
}

base::Error Internal() { return base::Error("the sign-in's arithmetic failed"); }

}  // namespace

const std::string& SRPPrime() { return G().nBytes; }

base::Result<std::string> DerivePassword(std::string_view password, std::string_view salt, int iterations,
                                         std::string_view protocol) {
  std::string h = base::Sha256(password);
  std::string pass;
  if (protocol == "s2k") {
    pass = h;
  } else if (protocol == "s2k_fo") {
    pass = base::HexEncode(h);
  } else {
    return base::Fail("unsupported sign-in protocol " + std::string(protocol));
  }
  if (iterations <= 0) return base::Fail("Apple's sign-in answered unexpectedly");
  std::string key(32, '\0');
  if (PKCS5_PBKDF2_HMAC(pass.data(), static_cast<int>(pass.size()), reinterpret_cast<const unsigned char*>(salt.data()),
                        static_cast<int>(salt.size()), iterations, EVP_sha256(), static_cast<int>(key.size()),
                        reinterpret_cast<unsigned char*>(key.data())) != 1)
    return base::Fail("couldn't derive the password key");
  OPENSSL_cleanse(pass.data(), pass.size());
  return key;
}

struct SRPClient::Num {
  BN a;
};

SRPClient::SRPClient(SRPClient&&) noexcept = default;
SRPClient& SRPClient::operator=(SRPClient&&) noexcept = default;
SRPClient::~SRPClient() = default;

base::Result<SRPClient> SRPClient::New() {
  std::string a(kLen, '\0');
  if (auto s = base::RandomFill(a.data(), a.size()); !s) return base::Fail(s.error());
  auto c = WithPrivate(a);
  OPENSSL_cleanse(a.data(), a.size());
  return c;
}

base::Result<SRPClient> SRPClient::WithPrivate(std::string_view a) {
  const Group& g = G();
  SRPClient c;
  c.a_ = std::make_unique<Num>();
  c.a_->a = FromBytes(a);
  Ctx ctx(BN_CTX_new());
  BN A = NewBN();
  if (!c.a_->a || !ctx || !A) return base::Fail(Internal());
  BN_set_flags(c.a_->a.get(), BN_FLG_CONSTTIME);
  if (BN_mod_exp(A.get(), g.g.get(), c.a_->a.get(), g.N.get(), ctx.get()) != 1) return base::Fail(Internal());
  if (BN_is_zero(A.get())) return base::Fail("bad SRP ephemeral");
  c.A_ = Bytes(A.get());
  return c;
}

base::Result<SRPProof> SRPClient::Proof(std::string_view user, std::string_view key, std::string_view salt,
                                        std::string_view B_bytes) const {
  const Group& g = G();
  Ctx ctx(BN_CTX_new());
  BN B = FromBytes(B_bytes), rem = NewBN(), k, x, u, gx = NewBN(), kgx = NewBN(), base = NewBN(), ux = NewBN(),
     exp = NewBN(), S = NewBN();
  if (!ctx || !B || !rem || !gx || !kgx || !base || !ux || !exp || !S) return base::Fail(Internal());
  if (BN_nnmod(rem.get(), B.get(), g.N.get(), ctx.get()) != 1) return base::Fail(Internal());
  if (BN_is_zero(rem.get())) return base::Fail("bad server value");

  // k = H(PAD(N) | PAD(g)) mod N, u = H(PAD(A) | PAD(B)) mod N.
  auto hpad = [&](const BIGNUM* l, const BIGNUM* r) -> BN {
    BN v = FromBytes(H({Pad(l), Pad(r)}));
    if (v) BN_nnmod(v.get(), v.get(), g.N.get(), ctx.get());
    return v;
  };
  BN A = FromBytes(A_);
  k = hpad(g.N.get(), g.g.get());
  u = hpad(A.get(), B.get());
  x = FromBytes(H({salt, H({":", key})}));
  if (!A || !k || !u || !x) return base::Fail(Internal());
  if (BN_is_zero(u.get())) return base::Fail("bad server value");

  // S = ((B - k * g^x) mod N) ^ (a + u * x) mod N.
  BN_set_flags(x.get(), BN_FLG_CONSTTIME);
  if (BN_mod_exp(gx.get(), g.g.get(), x.get(), g.N.get(), ctx.get()) != 1 ||
      BN_mod_mul(kgx.get(), k.get(), gx.get(), g.N.get(), ctx.get()) != 1 ||
      BN_mod_sub(base.get(), B.get(), kgx.get(), g.N.get(), ctx.get()) != 1 ||
      BN_mul(ux.get(), u.get(), x.get(), ctx.get()) != 1 || BN_add(exp.get(), a_->a.get(), ux.get()) != 1)
    return base::Fail(Internal());
  BN_set_flags(exp.get(), BN_FLG_CONSTTIME);
  if (BN_mod_exp(S.get(), base.get(), exp.get(), g.N.get(), ctx.get()) != 1) return base::Fail(Internal());

  const std::string K = H({Bytes(S.get())});
  std::string hn = H({g.nBytes}), hg = H({Pad(g.g.get())});
  for (size_t i = 0; i < hn.size(); ++i) hn[i] = static_cast<char>(hn[i] ^ hg[i]);
  SRPProof p;
  p.m1 = H({hn, H({user}), salt, A_, B_bytes, K});
  std::string m2 = H({A_, p.m1, K});
  size_t lead = 0;
  while (lead < m2.size() && m2[lead] == '\0') ++lead;
  p.m2 = m2.substr(lead);
  return p;
}

}  // namespace quenlor::appleid
