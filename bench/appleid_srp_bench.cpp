// One SRP-6a client step of the Apple ID sign-in (the ephemeral A = g^a mod N
// of SRPClient::WithPrivate, then SRPClient::Proof with its g^x and
// (B - k g^x)^(a + u x) mod N over the 2048-bit group) beside the same three
// modular exponentiations done with OpenSSL's BIGNUM in a bare loop, on the
// same numbers. The figure to hold is the ratio of the bare loop's time to
// the step's (at least 0.9): the step adds little to the arithmetic.
#include <benchmark/benchmark.h>
#include <openssl/bn.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "agent/internal/appleid/internal.h"
#include "bench/timings.h"
#include "pkg/base/digest.h"
#include "pkg/base/random.h"

namespace {

using namespace quenlor;

std::string Random(size_t n) {
  std::string s(n, '\0');
  if (!base::RandomFill(s.data(), n)) std::abort();
  return s;
}
BIGNUM* Num(std::string_view b) {
  return BN_bin2bn(reinterpret_cast<const unsigned char*>(b.data()), static_cast<int>(b.size()), nullptr);
}
std::string Bytes(const BIGNUM* n) {
  std::string out(static_cast<size_t>(BN_num_bytes(n)), '\0');
  BN_bn2bin(n, reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

/// The numbers of one exchange: a, the password key and salt, and a server value B = g^b mod N.
struct Setup {
  std::string a = Random(256), key = Random(32), salt = Random(16), B;
  BIGNUM *N = Num(appleid::SRPPrime()), *g = BN_new(), *aN = Num(a), *x = nullptr, *u = nullptr, *base = BN_new(),
         *exp = BN_new();
  BN_CTX* ctx = BN_CTX_new();
  Setup() {
    BN_set_word(g, 2);
    BIGNUM *b = Num(Random(256)), *Bn = BN_new();
    BN_mod_exp(Bn, g, b, N, ctx);
    B = Bytes(Bn);
    // The bare loop's inputs of the same sizes as the step's: x and u are
    // 256-bit digests, the base is below N and the exponent is a + u x.
    x = Num(base::Sha256(key));
    u = Num(base::Sha256(B));
    BN_mod_sub(base, Bn, x, N, ctx);
    BN_mul(exp, u, x, ctx);
    BN_add(exp, exp, aN);
    for (BIGNUM* n : {aN, x, exp}) BN_set_flags(n, BN_FLG_CONSTTIME);
    BN_free(b);
    BN_free(Bn);
  }
};

Setup& TheSetup() {
  static Setup s;
  return s;
}

void BM_SRPClientStep(benchmark::State& state) {
  Setup& s = TheSetup();
  for (auto _ : state) {
    auto c = appleid::SRPClient::WithPrivate(s.a);
    if (!c) state.SkipWithError("ephemeral failed");
    auto p = c->Proof("dev@example.com", s.key, s.salt, s.B);
    if (!p) state.SkipWithError("proof failed");
    benchmark::DoNotOptimize(p);
  }
}
BENCHMARK(BM_SRPClientStep)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BareModExp(benchmark::State& state) {
  Setup& s = TheSetup();
  BIGNUM *A = BN_new(), *gx = BN_new(), *S = BN_new();
  for (auto _ : state) {
    BN_mod_exp(A, s.g, s.aN, s.N, s.ctx);
    BN_mod_exp(gx, s.g, s.x, s.N, s.ctx);
    BN_mod_exp(S, s.base, s.exp, s.N, s.ctx);
    benchmark::DoNotOptimize(S);
  }
  BN_free(A);
  BN_free(gx);
  BN_free(S);
}
BENCHMARK(BM_BareModExp)->Unit(benchmark::kMillisecond)->UseRealTime();

void PrintRatio(const benchsupport::Timings& t) {
  const double ours = t.Seconds("BM_SRPClientStep"), bare = t.Seconds("BM_BareModExp");
  std::printf("\nSRP-6a client step (2048-bit group: A, g^x, S)\n");
  if (ours > 0 && bare > 0)
    std::printf("SRP step %8.3f ms   bare BN_mod_exp x3 %8.3f ms   ratio %5.2fx (target 0.9x or more)\n", ours * 1e3,
                bare * 1e3, bare / ours);
}

}  // namespace

int main(int argc, char** argv) { return quenlor::benchsupport::RunBenchmarks(argc, argv, PrintRatio); }
