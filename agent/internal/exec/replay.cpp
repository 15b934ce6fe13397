// Packing stored frames into the gzip batches of a replay.
#include <zlib.h>

#include "agent/internal/exec/internal.h"

namespace quenlor::exec {

std::string GzipFrames(const std::vector<std::string>& frames, size_t from, size_t to) {
  z_stream z{};
  // 15 + 16: a gzip header and trailer around the deflate stream.
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return "";
  std::string out;
  char buf[65536];
  auto feed = [&](const void* p, size_t n, int flush) {
    z.next_in = static_cast<Bytef*>(const_cast<void*>(p));
    z.avail_in = static_cast<uInt>(n);
    do {
      z.next_out = reinterpret_cast<Bytef*>(buf);
      z.avail_out = sizeof buf;
      deflate(&z, flush);
      out.append(buf, sizeof buf - z.avail_out);
    } while (z.avail_out == 0 || (flush == Z_FINISH && z.avail_in > 0));
  };
  for (size_t i = from; i < to; ++i) {
    const auto& f = frames[i];
    const uint32_t n = static_cast<uint32_t>(f.size());
    const unsigned char len[4] = {static_cast<unsigned char>(n >> 24), static_cast<unsigned char>(n >> 16),
                                  static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)};
    feed(len, 4, Z_NO_FLUSH);
    feed(f.data(), f.size(), Z_NO_FLUSH);
  }
  feed(nullptr, 0, Z_FINISH);
  deflateEnd(&z);
  return out;
}

namespace {

void PackGroup(const std::vector<std::string>& frames, size_t from, size_t to, size_t target,
               std::vector<ReplayChunk>& out) {
  std::string gz = GzipFrames(frames, from, to);
  const size_t n = to - from;
  if (gz.size() > target && n > 1) {
    const size_t half = n / 2;  // the smaller half first when the count is odd
    PackGroup(frames, from, from + half, target, out);
    PackGroup(frames, from + half, to, target, out);
    return;
  }
  out.push_back({std::move(gz), n});
}

}  // namespace

std::vector<ReplayChunk> PackReplay(const std::vector<std::string>& frames, size_t target, size_t group_raw) {
  std::vector<ReplayChunk> out;
  size_t start = 0, raw = 0;
  for (size_t i = 0; i < frames.size(); ++i) {
    if (i > start && raw + frames[i].size() > group_raw) {
      PackGroup(frames, start, i, target, out);
      start = i;
      raw = 0;
    }
    raw += frames[i].size();
  }
  if (start < frames.size()) PackGroup(frames, start, frames.size(), target, out);
  return out;
}

}  // namespace quenlor::exec
