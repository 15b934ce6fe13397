// Edge coverage for libFuzzer from gcc's -fsanitize-coverage=trace-pc: each
// call site of the hook (one per basic block) is hashed into a table of
// 8-bit counters that is registered with libFuzzer at start-up.
#include <cstddef>
#include <cstdint>

namespace {
constexpr size_t kCounters = 1 << 16;
alignas(64) uint8_t counters[kCounters];
uintptr_t pcTable[2 * kCounters];  // (pc, flags) pairs, one per counter
}  // namespace

extern "C" void __sanitizer_cov_8bit_counters_init(uint8_t* start, uint8_t* stop);
extern "C" void __sanitizer_cov_pcs_init(const uintptr_t* start, const uintptr_t* stop);

extern "C" void __sanitizer_cov_trace_pc() {
  auto pc = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
  uint8_t& c = counters[(pc ^ (pc >> 15)) & (kCounters - 1)];
  c = static_cast<uint8_t>(c + 1);
}

__attribute__((constructor)) static void registerCounters() {
  for (size_t i = 0; i < kCounters; i++) pcTable[2 * i] = i + 1;
  __sanitizer_cov_8bit_counters_init(counters, counters + kCounters);
  __sanitizer_cov_pcs_init(pcTable, pcTable + 2 * kCounters);
}

// gcc also traces floating-point comparisons, which libFuzzer does not take.
extern "C" void __sanitizer_cov_trace_cmpf(float, float) {}
extern "C" void __sanitizer_cov_trace_cmpd(double, double) {}
