// A background session's stored frames, oldest first, in memory of their
// own: the bytes lie end to end in fixed blocks mapped for the buffer (a
// block takes memory only as far as it was written) and unmapped as soon as
// no frame is left in them. What a session drops is thus
// given back to the system at once, whichever thread stored it, instead of
// staying with that thread's allocator, so the memory of all sessions
// follows what they hold now rather than the most each of them ever held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

namespace quenlor::exec {

/// Not thread-safe: its session's lock guards it.
class FrameBuffer {
 public:
  /// Bytes of one block.
  static constexpr size_t kBlock = 64u << 10;

  FrameBuffer() = default;
  ~FrameBuffer();
  FrameBuffer(const FrameBuffer&) = delete;
  FrameBuffer& operator=(const FrameBuffer&) = delete;

  size_t size() const { return starts_.size(); }
  bool empty() const { return starts_.empty(); }
  /// Encoded bytes of the frames.
  size_t bytes() const { return empty() ? 0 : static_cast<size_t>(end_ - starts_.front()); }
  /// Encoded bytes of the first n frames (n <= size()).
  size_t BytesBefore(size_t n) const { return static_cast<size_t>(At(n) - At(0)); }
  size_t FrameSize(size_t i) const { return static_cast<size_t>(At(i + 1) - starts_[i]); }
  /// A copy of frame i.
  std::string Frame(size_t i) const;

  /// Stores a frame after the others; throws std::bad_alloc when no memory
  /// can be mapped.
  void Append(std::string_view frame);
  /// Drops the oldest frame (there must be one).
  void DropFront();

  /// Memory the frames take now: the written pages of their blocks and their
  /// index.
  size_t held() const { return HeldAfter(0, 0); }
  /// Memory they would take with the first `drop` frames dropped (drop <=
  /// size()) and a frame of `add` bytes appended.
  size_t HeldAfter(size_t drop, size_t add) const;

 private:
  /// Where frame i begins in the buffer's run of bytes; size() gives the end.
  uint64_t At(size_t i) const { return i < starts_.size() ? starts_[i] : end_; }
  void Release();

  std::deque<char*> blocks_;      // blocks_[j] holds bytes [base_ + j*kBlock, base_ + (j+1)*kBlock)
  uint64_t base_ = 0;             // a multiple of kBlock
  uint64_t end_ = 0;              // where the next frame goes
  std::deque<uint64_t> starts_;   // where each frame begins
};

}  // namespace quenlor::exec
