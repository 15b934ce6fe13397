#include "agent/internal/term/ring.h"

#include <algorithm>
#include <cstring>

namespace quenlor::term {

// make_unique_for_overwrite leaves the pages untouched until output lands
// in them, so an idle session costs little resident memory.
Ring::Ring(size_t capacity)
    : buf_(std::make_unique_for_overwrite<char[]>(std::max<size_t>(capacity, 1))),
      cap_(std::max<size_t>(capacity, 1)) {}

size_t Ring::Write(std::string_view p) {
  const size_t n = p.size();
  total_ += n;
  if (n == 0) return 0;
  if (n >= cap_) {
    std::memcpy(buf_.get(), p.data() + (n - cap_), cap_);
    start_ = 0;
    size_ = cap_;
    return n;
  }
  size_t at = (start_ + size_) % cap_;
  size_t first = std::min(n, cap_ - at);
  std::memcpy(buf_.get() + at, p.data(), first);
  if (first < n) std::memcpy(buf_.get(), p.data() + first, n - first);
  if (size_ + n > cap_) {
    start_ = (start_ + size_ + n) % cap_;
    size_ = cap_;
  } else {
    size_ += n;
  }
  return n;
}

std::string Ring::Tail(size_t n) const {
  n = std::min(n, size_);
  std::string out(n, '\0');
  if (n == 0) return out;
  size_t from = (start_ + size_ - n) % cap_;
  size_t first = std::min(n, cap_ - from);
  std::memcpy(out.data(), buf_.get() + from, first);
  if (first < n) std::memcpy(out.data() + first, buf_.get(), n - first);
  return out;
}

}  // namespace quenlor::term
