// The desktop's telemetry scrubber. Whatever the bytes, it must not crash;
// its text must be valid UTF-8 of at most the limit; and running each rule
// only over the lines that can hold its matches must give exactly what
// running it over the whole text gives. The first byte picks the limit.
// fuzz-libs: quenlor_desktop_scrub
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "desktop/scrub/rules.h"
#include "desktop/scrub/scrub.h"
#include "pkg/base/utf8.h"

using namespace quenlor;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t limit = 3 + data[0] * 4;
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

  static const desktop::scrub::Scrubber scrubber("/home/fuzz");
  const std::string out = scrubber.Scrub(text, limit);
  if (out.size() > limit || !base::ValidUTF8(out)) abort();

  std::string windowed = base::RepairUTF8(text), whole = windowed;
  desktop::scrub::ApplyRules(windowed);
  desktop::scrub::ApplyRules(whole, true);
  if (windowed != whole) abort();
  return 0;
}
