// Output of an assistant bridge, cut into pieces anywhere. Whatever the bytes,
// reading must not crash, must hold no more than its cap of a half line, and
// must give the same lines however the output was cut; decoding each line
// and adding it up to a reply must not crash either.
// fuzz-libs: quenlor_bridgeproto
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "agent/internal/bridgeproto/events.h"
#include "agent/internal/bridgeproto/line_reader.h"

using namespace quenlor;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // The first byte picks the piece size, the rest is the output.
  const size_t piece = 1 + data[0] % 64;
  std::string_view out(reinterpret_cast<const char*>(data + 1), size - 1);
  constexpr size_t kCap = 256;

  base::Logger quiet(std::make_shared<base::TextHandler>(2, static_cast<base::Level>(1000)));
  bridgeproto::LineReader whole(quiet, kCap), cut(quiet, kCap);
  std::vector<nlohmann::json> a = whole.Feed(out), b;
  for (size_t at = 0; at < out.size(); at += piece) {
    for (auto& j : cut.Feed(out.substr(at, piece))) b.push_back(std::move(j));
    if (cut.pending() > kCap) abort();
  }
  if (a != b || whole.dropped() != cut.dropped()) abort();

  bridgeproto::ReplyAccumulator reply;
  for (const auto& line : a) {
    if (!line.is_object()) abort();
    if (auto e = bridgeproto::DecodeEvent(line)) {
      (void)bridgeproto::SecretLabel(*e);
      reply.Add(*e);
    }
  }
  return 0;
}
