// The starter pack file format, shared by the reader and the build step that
// makes the packs: "QNPK", the header's length (unsigned 32-bit,
// little-endian), the JSON header and the body, all in one gzip stream.
#pragma once

#include <string>
#include <string_view>

#include "pkg/base/error.h"

namespace quenlor::starters {

inline constexpr std::string_view kMagic = "QNPK";

/// The uncompressed pack: magic, header length, header, body.
std::string EncodePack(std::string_view header, std::string_view body);

/// One gzip stream of data (no file name, time 0, so equal input gives
/// equal bytes).
base::Result<std::string> Gzip(std::string_view data);

/// The whole content of one gzip stream, at most max_bytes.
base::Result<std::string> Gunzip(std::string_view gz, size_t max_bytes);

}  // namespace quenlor::starters
