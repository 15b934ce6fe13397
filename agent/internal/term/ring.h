// The scrollback ring: a fixed-capacity byte buffer that keeps the newest
// output of a terminal session.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace quenlor::term {

/// Keeps the last `capacity` bytes written. The buffer is allocated once at
/// construction; writes never allocate. Not thread-safe: the session's lock
/// guards it.
class Ring {
 public:
  /// A capacity below 1 is treated as 1.
  explicit Ring(size_t capacity);

  /// Appends p, dropping the oldest bytes beyond the capacity; returns p's size.
  size_t Write(std::string_view p);
  /// Bytes held (at most the capacity).
  size_t Len() const { return size_; }
  /// Bytes ever written.
  uint64_t Total() const { return total_; }
  size_t Capacity() const { return cap_; }
  /// A copy of the content, oldest first.
  std::string Bytes() const { return Tail(size_); }
  /// A copy of the last n bytes; the whole content when n >= Len().
  std::string Tail(size_t n) const;

 private:
  std::unique_ptr<char[]> buf_;
  size_t cap_;
  size_t start_ = 0;
  size_t size_ = 0;
  uint64_t total_ = 0;
};

}  // namespace quenlor::term
