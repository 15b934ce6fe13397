// The local client socket's frame parser. The first input byte picks the
// length limit (the limit before the hello, or the normal one) and how the
// rest is cut into reads: copied through Feed in pieces of a varying size, or
// filled straight into the payload space, where a payload's pieces may also
// be taken off the stream by someone else (Skip). Whatever the bytes, the
// parser must not crash, must never allocate past the limit, and must give back
// exactly the frames that re-encode to the bytes it consumed. The parser is
// header-only; quenlor_base is linked for the include path alone.
// fuzz-libs: quenlor_base
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "agent/internal/peer/local/localwire.h"

using namespace quenlor::peer;

namespace {

/// Stops the run at a broken promise; the text names it in the source.
[[noreturn]] void Fail(const char* /*what*/) { __builtin_trap(); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  const uint32_t limit = (mode & 1) ? kLocalMaxHelloLength : kLocalMaxLength;
  const bool direct = mode & 2;
  const size_t step = 1 + (mode >> 2);  // 1..64 bytes per read
  const bool skip = direct && step % 3 == 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string_view whole = in;

  LocalFrameParser p(limit);
  std::string reencoded;
  std::string taken;  // the bytes of the current payload taken by Skip
  bool failed = false;
  while (!in.empty() && !failed) {
    auto space = p.PayloadSpace();
    LocalFrameParser::Result r;
    if (skip && p.payload_unread() && p.skipped() < 2 * step) {
      size_t n = std::min({space.size(), in.size(), step});
      taken.append(in.substr(0, n));
      in.remove_prefix(n);
      r = p.Skip(n);
      if (p.PayloadSpace().size() != space.size() - n) Fail("skip left the wrong space");
    } else if (direct && !space.empty()) {
      size_t n = std::min({space.size(), in.size(), step});
      std::memcpy(space.data(), in.data(), n);
      in.remove_prefix(n);
      r = p.Commit(n);
    } else {
      size_t used = 0;
      r = p.Feed(in.substr(0, step), &used);
      if (used > std::min(in.size(), step)) Fail("consumed more than given");
      in.remove_prefix(used);
      if (used == 0 && r == LocalFrameParser::Result::kNeedMore) Fail("no progress");
    }
    if (p.PayloadSpace().size() > kLocalMaxPayload) Fail("payload past the limit");
    switch (r) {
      case LocalFrameParser::Result::kFrame: {
        LocalFrame f = p.Take();
        if (f.payload.size() + kLocalMinLength > limit) Fail("frame past the limit");
        if (f.taken != taken.size()) Fail("taken bytes miscounted");
        reencoded += EncodeLocalFrame(f.kind, f.id, taken + f.payload);
        taken.clear();
        if (!p.at_boundary()) Fail("not at a frame boundary after Take");
        break;
      }
      case LocalFrameParser::Result::kBadLength:
        failed = true;
        if (p.bad_length() >= kLocalMinLength && p.bad_length() <= limit) Fail("good length refused");
        break;
      case LocalFrameParser::Result::kNeedMore:
        break;
    }
  }
  // Every finished frame is a prefix of the input, byte for byte.
  if (whole.substr(0, reencoded.size()) != reencoded) Fail("frames differ from the input");
  return 0;
}
