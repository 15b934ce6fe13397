#include "pkg/sealbox/mlkem768.h"

#include <openssl/crypto.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <span>

#include "pkg/sealbox/primitives.h"

namespace quenlor::sealbox {
namespace {

constexpr int kN = 256;
constexpr int kK = 3;
constexpr int kEta = 2;  // eta1 and eta2 are both 2 for this parameter set
constexpr int kDu = 10;
constexpr int kDv = 4;
constexpr uint32_t kQ = 3329;

constexpr size_t kPolyBytes = 384;  // 256 coefficients of 12 bits
constexpr size_t kPkeKeyBytes = kPolyBytes * kK;
constexpr size_t kCtUBytes = 32 * kDu * kK;
constexpr size_t kCtVBytes = 32 * kDv;
static_assert(kPkeKeyBytes + 32 == kMLKEM768EncapsKeySize);
static_assert(2 * kPkeKeyBytes + 96 == kMLKEM768DecapsKeySize);
static_assert(kCtUBytes + kCtVBytes == kMLKEM768CiphertextSize);

using Poly = std::array<uint16_t, kN>;  // coefficients in [0, q)
using Vec = std::array<Poly, kK>;
using Bytes32 = std::array<uint8_t, 32>;

// Division by q without a division instruction (whose timing may depend
// on its operands, and which unoptimised builds emit): a Barrett estimate,
// low by at most one, corrected with a mask. Valid for every 32-bit x.
struct QuotRem {
  uint32_t quot, rem;
};
inline QuotRem DivQ(uint32_t x) {
  constexpr uint64_t kBarrett = (uint64_t{1} << 32) / kQ;
  uint32_t t = static_cast<uint32_t>((x * kBarrett) >> 32);
  uint32_t r = x - t * kQ;  // in [0, 2q)
  uint32_t ge = 0u - (((r - kQ) >> 31) ^ 1);  // all ones when r >= q
  return {t + (ge & 1), r - (ge & kQ)};
}
inline uint16_t Reduce(uint32_t x) { return static_cast<uint16_t>(DivQ(x).rem); }
inline uint16_t Add(uint16_t a, uint16_t b) { return Reduce(uint32_t{a} + b); }
inline uint16_t Sub(uint16_t a, uint16_t b) { return Reduce(uint32_t{a} + kQ - b); }
inline uint16_t Mul(uint16_t a, uint16_t b) { return Reduce(uint32_t{a} * b); }

constexpr uint8_t BitRev7(uint8_t x) {
  uint8_t r = 0;
  for (int i = 0; i < 7; ++i) r |= ((x >> i) & 1) << (6 - i);
  return r;
}

constexpr uint16_t PowMod(uint32_t base, uint32_t e) {
  uint32_t r = 1;
  for (; e; --e) r = r * base % kQ;
  return static_cast<uint16_t>(r);
}

// zeta^BitRev7(i) for the transform and zeta^(2*BitRev7(i)+1) for the base
// multiplication, zeta = 17 being the primitive 256th root of unity mod q.
constexpr std::array<uint16_t, 128> kZetas = [] {
  std::array<uint16_t, 128> z{};
  for (int i = 0; i < 128; ++i) z[i] = PowMod(17, BitRev7(static_cast<uint8_t>(i)));
  return z;
}();
constexpr std::array<uint16_t, 128> kGammas = [] {
  std::array<uint16_t, 128> g{};
  for (int i = 0; i < 128; ++i) g[i] = PowMod(17, 2 * BitRev7(static_cast<uint8_t>(i)) + 1);
  return g;
}();

void NTT(Poly& f) {
  int i = 1;
  for (int len = 128; len >= 2; len /= 2) {
    for (int start = 0; start < kN; start += 2 * len) {
      uint16_t zeta = kZetas[i++];
      for (int j = start; j < start + len; ++j) {
        uint16_t t = Mul(zeta, f[j + len]);
        f[j + len] = Sub(f[j], t);
        f[j] = Add(f[j], t);
      }
    }
  }
}

void InverseNTT(Poly& f) {
  int i = 127;
  for (int len = 2; len <= 128; len *= 2) {
    for (int start = 0; start < kN; start += 2 * len) {
      uint16_t zeta = kZetas[i--];
      for (int j = start; j < start + len; ++j) {
        uint16_t t = f[j];
        f[j] = Add(t, f[j + len]);
        f[j + len] = Mul(zeta, Sub(f[j + len], t));
      }
    }
  }
  for (auto& c : f) c = Mul(c, 3303);  // 128^-1 mod q
}

// The product in the transform domain: 128 products of degree-one
// polynomials modulo X^2 - gamma.
Poly MultiplyNTTs(const Poly& f, const Poly& g) {
  Poly h{};
  for (int i = 0; i < 128; ++i) {
    uint16_t a0 = f[2 * i], a1 = f[2 * i + 1], b0 = g[2 * i], b1 = g[2 * i + 1];
    h[2 * i] = Add(Mul(a0, b0), Mul(Mul(a1, b1), kGammas[i]));
    h[2 * i + 1] = Add(Mul(a0, b1), Mul(a1, b0));
  }
  return h;
}

void AddTo(Poly& acc, const Poly& p) {
  for (int i = 0; i < kN; ++i) acc[i] = Add(acc[i], p[i]);
}

// Little-endian packing of d-bit values, as the byte encodings require.
void ByteEncode(const Poly& f, int d, uint8_t* out) {
  uint32_t acc = 0;
  int bits = 0;
  size_t o = 0;
  for (int i = 0; i < kN; ++i) {
    acc |= uint32_t{f[i]} << bits;
    bits += d;
    while (bits >= 8) {
      out[o++] = static_cast<uint8_t>(acc);
      acc >>= 8;
      bits -= 8;
    }
  }
}

// Decoding with d = 12 reduces mod q, as decapsulation keys require;
// encapsulation keys are checked separately before they are decoded.
Poly ByteDecode(const uint8_t* in, int d) {
  Poly f{};
  uint32_t acc = 0;
  int bits = 0;
  size_t pos = 0;
  const uint32_t mask = (1u << d) - 1;
  for (int i = 0; i < kN; ++i) {
    while (bits < d) {
      acc |= uint32_t{in[pos++]} << bits;
      bits += 8;
    }
    uint32_t v = acc & mask;
    f[i] = d == 12 ? Reduce(v) : static_cast<uint16_t>(v);
    acc >>= d;
    bits -= d;
  }
  return f;
}

// round(2^d / q * x) mod 2^d.
inline uint16_t Compress(uint16_t x, int d) {
  return static_cast<uint16_t>(DivQ((uint32_t{x} << d) + kQ / 2).quot & ((1u << d) - 1));
}
// round(q / 2^d * y).
inline uint16_t Decompress(uint16_t y, int d) {
  return static_cast<uint16_t>((uint32_t{y} * kQ + (1u << (d - 1))) >> d);
}

// ---- Hashes ----

// The digest (or out_len bytes of the XOF) of the concatenated parts, into out.
template <size_t N>
void Hash(const char* name, const std::array<std::string_view, N>& parts, uint8_t* out, size_t out_len) {
  auto d = internal::Digest(name, std::span<const std::string_view>(parts), out_len);
  // The digests are built into libcrypto; failing here means the library is
  // unusable, and continuing with garbage would be worse than stopping.
  if (!d || d->size() != out_len) OPENSSL_die("sealbox: SHA-3 unavailable", __FILE__, __LINE__);
  std::memcpy(out, d->data(), out_len);
  internal::Wipe(*d);
}

std::string_view View(const uint8_t* p, size_t n) { return {reinterpret_cast<const char*>(p), n}; }
template <size_t N>
std::string_view View(const std::array<uint8_t, N>& a) { return View(a.data(), N); }

// ---- Sampling ----

// Rejection sampling of a uniform transform-domain polynomial from
// SHAKE128(rho || j || i). The matrix is public, so branching is fine.
Poly SampleNTT(std::string_view rho, uint8_t j, uint8_t i) {
  const uint8_t idx[2] = {j, i};
  Poly a{};
  int n = 0;
  size_t pos = 0;
  std::string stream;
  for (size_t len = 168 * 5; n < kN; len *= 2) {
    stream.resize(len);
    Hash<2>("SHAKE128", {rho, View(idx, 2)}, reinterpret_cast<uint8_t*>(stream.data()), len);
    const auto* b = reinterpret_cast<const uint8_t*>(stream.data());
    for (; n < kN && pos + 3 <= len; pos += 3) {
      uint16_t d1 = b[pos] | ((b[pos + 1] & 0x0f) << 8);
      uint16_t d2 = (b[pos + 1] >> 4) | (b[pos + 2] << 4);
      if (d1 < kQ) a[n++] = d1;
      if (d2 < kQ && n < kN) a[n++] = d2;
    }
  }
  return a;
}

// The centred binomial distribution with eta = 2 over PRF(s, nonce):
// each coefficient is (a0 + a1) - (b0 + b1) from four consecutive bits.
Poly SampleCBD(const Bytes32& s, uint8_t nonce) {
  std::array<uint8_t, 64 * kEta> buf;
  Hash<2>("SHAKE256", {View(s), View(&nonce, 1)}, buf.data(), buf.size());
  Poly f{};
  for (int i = 0; i < kN; ++i) {
    uint8_t nib = (buf[i / 2] >> (4 * (i % 2))) & 0x0f;
    uint32_t x = (nib & 1) + ((nib >> 1) & 1);
    uint32_t y = ((nib >> 2) & 1) + ((nib >> 3) & 1);
    f[i] = Reduce(x + kQ - y);
  }
  OPENSSL_cleanse(buf.data(), buf.size());
  return f;
}

std::array<Vec, kK> ExpandA(std::string_view rho) {
  std::array<Vec, kK> a;
  for (int i = 0; i < kK; ++i)
    for (int j = 0; j < kK; ++j) a[i][j] = SampleNTT(rho, static_cast<uint8_t>(j), static_cast<uint8_t>(i));
  return a;
}

template <typename T>
void Cleanse(T& v) { OPENSSL_cleanse(&v, sizeof(v)); }

// ---- The inner public-key encryption scheme ----

// ek_pke (1152 + 32 bytes) followed by dk_pke (1152 bytes) into out.
void PkeKeyGen(const Bytes32& d, uint8_t* ek, uint8_t* dk) {
  const uint8_t k = kK;
  std::array<uint8_t, 64> rs;
  Hash<2>("SHA3-512", {View(d), View(&k, 1)}, rs.data(), rs.size());
  std::string_view rho = View(rs.data(), 32);
  Bytes32 sigma;
  std::copy(rs.begin() + 32, rs.end(), sigma.begin());

  auto a = ExpandA(rho);
  Vec s, e;
  uint8_t nonce = 0;
  for (auto& p : s) p = SampleCBD(sigma, nonce++);
  for (auto& p : e) p = SampleCBD(sigma, nonce++);
  for (auto& p : s) NTT(p);
  for (auto& p : e) NTT(p);
  for (int i = 0; i < kK; ++i) {
    Poly t = e[i];
    for (int j = 0; j < kK; ++j) AddTo(t, MultiplyNTTs(a[i][j], s[j]));
    ByteEncode(t, 12, ek + i * kPolyBytes);
    ByteEncode(s[i], 12, dk + i * kPolyBytes);
  }
  std::copy(rs.begin(), rs.begin() + 32, ek + kPkeKeyBytes);
  Cleanse(rs), Cleanse(sigma), Cleanse(s), Cleanse(e);
}

void PkeEncrypt(const uint8_t* ek, const Bytes32& m, const Bytes32& r, uint8_t* ct) {
  Vec t;
  for (int i = 0; i < kK; ++i) t[i] = ByteDecode(ek + i * kPolyBytes, 12);
  auto a = ExpandA(View(ek + kPkeKeyBytes, 32));

  Vec y, e1;
  uint8_t nonce = 0;
  for (auto& p : y) p = SampleCBD(r, nonce++);
  for (auto& p : e1) p = SampleCBD(r, nonce++);
  Poly e2 = SampleCBD(r, nonce);
  for (auto& p : y) NTT(p);

  for (int i = 0; i < kK; ++i) {
    Poly u{};
    for (int j = 0; j < kK; ++j) AddTo(u, MultiplyNTTs(a[j][i], y[j]));  // A transposed
    InverseNTT(u);
    AddTo(u, e1[i]);
    for (auto& c : u) c = Compress(c, kDu);
    ByteEncode(u, kDu, ct + i * 32 * kDu);
  }
  Poly v{};
  for (int j = 0; j < kK; ++j) AddTo(v, MultiplyNTTs(t[j], y[j]));
  InverseNTT(v);
  AddTo(v, e2);
  Poly mu = ByteDecode(m.data(), 1);
  for (auto& c : mu) c = Decompress(c, 1);
  AddTo(v, mu);
  for (auto& c : v) c = Compress(c, kDv);
  ByteEncode(v, kDv, ct + kCtUBytes);
  Cleanse(y), Cleanse(e1), Cleanse(e2), Cleanse(mu), Cleanse(v);
}

Bytes32 PkeDecrypt(const uint8_t* dk, const uint8_t* ct) {
  Poly w{};
  for (int i = 0; i < kK; ++i) {
    Poly u = ByteDecode(ct + i * 32 * kDu, kDu);
    for (auto& c : u) c = Decompress(c, kDu);
    NTT(u);
    Poly s = ByteDecode(dk + i * kPolyBytes, 12);
    AddTo(w, MultiplyNTTs(s, u));
    Cleanse(s);
  }
  InverseNTT(w);
  Poly v = ByteDecode(ct + kCtUBytes, kDv);
  for (int i = 0; i < kN; ++i) w[i] = Compress(Sub(Decompress(v[i], kDv), w[i]), 1);
  Bytes32 m;
  ByteEncode(w, 1, m.data());
  Cleanse(w);
  return m;
}

const uint8_t* U8(std::string_view s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// The modulus check: every 12-bit value of the key's vector is below q,
// i.e. decoding and re-encoding gives back the same bytes.
bool EncapsKeyValid(std::string_view ek) {
  for (size_t i = 0; i < kPkeKeyBytes; i += 3) {
    uint16_t a = U8(ek)[i] | ((U8(ek)[i + 1] & 0x0f) << 8);
    uint16_t b = (U8(ek)[i + 1] >> 4) | (U8(ek)[i + 2] << 4);
    if (a >= kQ || b >= kQ) return false;
  }
  return true;
}

base::Result<std::string> Random(size_t n) { return internal::RandomBytes(n); }

base::Status CheckSize(std::string_view what, std::string_view v, size_t want) {
  if (v.size() != want)
    return base::Fail("mlkem768: " + std::string(what) + " must be " + std::to_string(want) + " bytes, not " +
                      std::to_string(v.size()));
  return base::Ok();
}

Bytes32 ToBytes32(std::string_view s) {
  Bytes32 b;
  std::copy(U8(s), U8(s) + 32, b.begin());
  return b;
}

}  // namespace

base::Result<MLKEM768KeyPair> KeyGen(std::string_view d, std::string_view z) {
  if (auto st = CheckSize("seed d", d, kMLKEM768SeedSize); !st) return base::Fail(st.error());
  if (auto st = CheckSize("seed z", z, kMLKEM768SeedSize); !st) return base::Fail(st.error());
  MLKEM768KeyPair kp;
  kp.ek.resize(kMLKEM768EncapsKeySize);
  kp.dk.resize(kMLKEM768DecapsKeySize);
  auto* ek = reinterpret_cast<uint8_t*>(kp.ek.data());
  auto* dk = reinterpret_cast<uint8_t*>(kp.dk.data());
  Bytes32 dseed = ToBytes32(d);
  PkeKeyGen(dseed, ek, dk);
  Cleanse(dseed);
  // dk = dk_pke || ek || H(ek) || z
  std::copy(ek, ek + kMLKEM768EncapsKeySize, dk + kPkeKeyBytes);
  Hash<1>("SHA3-256", {kp.ek}, dk + kPkeKeyBytes + kMLKEM768EncapsKeySize, 32);
  std::copy(U8(z), U8(z) + 32, dk + kPkeKeyBytes + kMLKEM768EncapsKeySize + 32);
  return kp;
}

base::Result<MLKEM768KeyPair> KeyGen() {
  auto seeds = Random(64);
  if (!seeds) return base::Fail(seeds.error());
  auto kp = KeyGen(std::string_view(*seeds).substr(0, 32), std::string_view(*seeds).substr(32));
  OPENSSL_cleanse(seeds->data(), seeds->size());
  return kp;
}

base::Result<MLKEM768Encapsulation> Encaps(std::string_view ek, std::string_view m) {
  if (auto st = CheckSize("encapsulation key", ek, kMLKEM768EncapsKeySize); !st) return base::Fail(st.error());
  if (auto st = CheckSize("message", m, kMLKEM768SeedSize); !st) return base::Fail(st.error());
  if (!EncapsKeyValid(ek)) return base::Fail("mlkem768: encapsulation key has a coefficient out of range");
  Bytes32 h;
  Hash<1>("SHA3-256", {ek}, h.data(), h.size());
  std::array<uint8_t, 64> kr;  // (K, r) = G(m || H(ek))
  Hash<2>("SHA3-512", {m, View(h)}, kr.data(), kr.size());
  Bytes32 r = ToBytes32(View(kr.data() + 32, 32));
  MLKEM768Encapsulation out;
  out.shared_key.assign(reinterpret_cast<const char*>(kr.data()), 32);
  out.ciphertext.resize(kMLKEM768CiphertextSize);
  PkeEncrypt(U8(ek), ToBytes32(m), r, reinterpret_cast<uint8_t*>(out.ciphertext.data()));
  Cleanse(kr), Cleanse(r);
  return out;
}

base::Result<MLKEM768Encapsulation> Encaps(std::string_view ek) {
  auto m = Random(kMLKEM768SeedSize);
  if (!m) return base::Fail(m.error());
  auto out = Encaps(ek, *m);
  OPENSSL_cleanse(m->data(), m->size());
  return out;
}

base::Result<std::string> Decaps(std::string_view dk, std::string_view ct) {
  if (auto st = CheckSize("decapsulation key", dk, kMLKEM768DecapsKeySize); !st) return base::Fail(st.error());
  if (auto st = CheckSize("ciphertext", ct, kMLKEM768CiphertextSize); !st) return base::Fail(st.error());
  const uint8_t* dk_pke = U8(dk);
  std::string_view ek = dk.substr(kPkeKeyBytes, kMLKEM768EncapsKeySize);
  std::string_view h = dk.substr(kPkeKeyBytes + kMLKEM768EncapsKeySize, 32);
  std::string_view z = dk.substr(kPkeKeyBytes + kMLKEM768EncapsKeySize + 32, 32);
  // The hash check compares public data only (ek and its stored digest).
  Bytes32 h_check;
  Hash<1>("SHA3-256", {ek}, h_check.data(), h_check.size());
  if (CRYPTO_memcmp(h_check.data(), h.data(), 32) != 0)
    return base::Fail("mlkem768: decapsulation key is inconsistent");

  Bytes32 m = PkeDecrypt(dk_pke, U8(ct));
  std::array<uint8_t, 64> kr;
  Hash<2>("SHA3-512", {View(m), h}, kr.data(), kr.size());
  Bytes32 reject;  // J(z || c)
  Hash<2>("SHAKE256", {z, ct}, reject.data(), reject.size());
  std::array<uint8_t, kMLKEM768CiphertextSize> ct2;
  PkeEncrypt(U8(ek), m, ToBytes32(View(kr.data() + 32, 32)), ct2.data());

  // Constant-time comparison and selection: mask is all ones when the
  // re-encryption reproduces the ciphertext, all zeros otherwise.
  uint32_t diff = 0;
  for (size_t i = 0; i < ct2.size(); ++i) diff |= ct2[i] ^ U8(ct)[i];
  const uint8_t mask = static_cast<uint8_t>((diff - 1) >> 8);
  std::string key(kMLKEM768SharedKeySize, '\0');
  for (size_t i = 0; i < key.size(); ++i)
    key[i] = static_cast<char>((kr[i] & mask) | (reject[i] & static_cast<uint8_t>(~mask)));
  Cleanse(m), Cleanse(kr), Cleanse(reject), Cleanse(ct2);
  return key;
}

}  // namespace quenlor::sealbox
