// Messages of the git sync wire, as another computer's agent sends them.
// Whatever the bytes, decoding must not crash; a message that decodes must
// encode to one JSON object that decodes to the same message again (so what
// this agent relays or answers is what it read).
// fuzz-libs: quenlor_gitsync
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "agent/internal/gitsync/gitsync_wire.h"

using namespace quenlor;

namespace {

bool same(const gitsync::syncMsg& a, const gitsync::syncMsg& b) {
  return a.T == b.T && a.TargetPath == b.TargetPath && a.Refs == b.Refs && a.Branch == b.Branch &&
         a.Dirty == b.Dirty && a.Size == b.Size && a.Sha256 == b.Sha256 && a.Outcome == b.Outcome &&
         a.OldSha == b.OldSha && a.NewSha == b.NewSha && a.Detail == b.Detail && a.Error == b.Error &&
         a.Combine == b.Combine && a.Prefer == b.Prefer && a.Files == b.Files && a.OnlySource == b.OnlySource &&
         a.OnlyTarget == b.OnlyTarget;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto m = gitsync::decodeSyncMsg(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!m) return 0;
  // The parser takes only well-formed UTF-8, so every text comes back exactly.
  auto back = gitsync::decodeSyncMsg(gitsync::encodeSyncMsg(*m));
  if (!back || !same(*m, *back)) abort();
  return 0;
}
