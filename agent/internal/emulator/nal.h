// An H.264 Annex B reader: cuts the byte stream that a screen recorder
// writes into its NAL units as the bytes arrive.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "pkg/base/error.h"

namespace quenlor::emulator {

/// The kind of the error at the end of the stream.
inline constexpr std::string_view kEndOfStreamKind = "eof";

/// One NAL unit: its type (the low five bits of its header byte) and its
/// bytes, header byte first, without the start code before it.
struct NalUnit {
  int type = 0;
  std::string bytes;
};

/// Reads NAL units from a file descriptor (not owned), 4,096 bytes a read.
/// Units are split at the 3- and 4-byte start codes (zero bytes before a
/// start code belong to no unit); supplemental enhancement information
/// (type 6) and empty units are dropped. Not thread-safe.
class NalReader {
 public:
  static constexpr size_t kReadSize = 4096;

  explicit NalReader(int fd) : fd_(fd) {}

  /// The next unit. An error of kEndOfStreamKind at the end of the stream
  /// (after the last unit); "not an H.264 Annex B stream" when the stream
  /// does not begin with a start code; the read error when a read fails.
  base::Result<NalUnit> Next();

 private:
  /// Refills the buffer; false at the end of the stream.
  base::Result<bool> fill();

  const int fd_;
  char buf_[kReadSize];
  size_t pos_ = 0, len_ = 0;
  bool started_ = false;  // the first start code was seen
  bool ended_ = false;
  size_t zeros_ = 0;  // zero bytes read but not yet known to be part of the unit
  std::string unit_;  // the unit being assembled
};

}  // namespace quenlor::emulator
