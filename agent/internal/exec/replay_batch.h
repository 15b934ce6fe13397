// How a client reads a replay batch: gunzip, then for each frame a 4-byte
// big-endian length and the encoded ExecFrame. The agent never reads its own
// batches; this is for the programs and tests that play the client.
#pragma once

#include <zlib.h>

#include <optional>
#include <string>
#include <vector>

#include "quenlor/v1/exec.pb.h"

namespace quenlor::exec {

/// The frames of a replay batch, in order; nullopt when it is malformed.
inline std::optional<std::vector<v1::ExecFrame>> UnpackReplay(const v1::ExecReplayBatch& b) {
  z_stream z{};
  if (inflateInit2(&z, 15 + 16) != Z_OK) return std::nullopt;
  std::string raw;
  char buf[65536];
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(b.frames_gz().data()));
  z.avail_in = static_cast<uInt>(b.frames_gz().size());
  int rc;
  do {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    raw.append(buf, sizeof buf - z.avail_out);
  } while (rc == Z_OK);
  inflateEnd(&z);
  if (rc != Z_STREAM_END) return std::nullopt;
  std::vector<v1::ExecFrame> out;
  for (size_t i = 0; i < raw.size();) {
    if (raw.size() - i < 4) return std::nullopt;
    const auto* p = reinterpret_cast<const unsigned char*>(raw.data() + i);
    size_t n = (size_t{p[0]} << 24) | (size_t{p[1]} << 16) | (size_t{p[2]} << 8) | p[3];
    i += 4;
    if (raw.size() - i < n) return std::nullopt;
    v1::ExecFrame f;
    if (!f.ParseFromArray(raw.data() + i, static_cast<int>(n))) return std::nullopt;
    out.push_back(std::move(f));
    i += n;
  }
  return out;
}

}  // namespace quenlor::exec
