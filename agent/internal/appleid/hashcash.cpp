// The proof-of-work header of Apple's sign-in completion, searched within bounds.
#include <ctime>

#include "agent/internal/appleid/internal.h"
#include "pkg/base/digest.h"
#include "pkg/base/format.h"

namespace quenlor::appleid {

int LeadingZeroBits(std::string_view digest) {
  int bits = 0;
  for (char ch : digest) {
    auto b = static_cast<unsigned char>(ch);
    if (b == 0) {
      bits += 8;
      continue;
    }
    for (unsigned mask = 0x80; (b & mask) == 0; mask >>= 1) ++bits;
    break;
  }
  return bits;
}

base::Result<std::string> MakeHashcash(int bits, std::string_view challenge, std::string_view date,
                                       const HashcashLimits& limits, TimePoint deadline, const base::Stop& stop) {
  if (bits > limits.maxBits) return base::Fail(base::Errorf("Apple asked for more sign-in work than Quenlor does (%d bits)", bits));
  const std::string prefix = "1:" + std::to_string(bits) + ":" + std::string(date) + ":" + std::string(challenge) + "::";
  const auto start = std::chrono::steady_clock::now();
  base::Digester sha1(base::DigestKind::kSha1);
  std::string candidate;
  for (uint64_t counter = 0;; ++counter) {
    candidate.assign(prefix).append(std::to_string(counter));
    sha1.Add(candidate);
    if (LeadingZeroBits(sha1.Sum()) >= bits) return candidate;
    if ((counter & 0xfff) == 0xfff) {
      const auto now = std::chrono::steady_clock::now();
      if (now - start > limits.timeLimit || now >= deadline || stop.Raised())
        return base::Fail("the sign-in's proof of work took too long");
    }
  }
}

std::string LocalDate14() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d%H%M%S", &tm);
  return buf;
}

}  // namespace quenlor::appleid
