#include "agent/internal/telemetry/crumbs.h"

#include "agent/internal/telemetry/scrub.h"

namespace quenlor::telemetry {

void CrumbRing::add(std::string_view message) {
  // Scrubbing happens before the lock: it is the expensive part.
  Breadcrumb b{NowMillis(), clean(message, 300)};
  std::lock_guard lock(mu_);
  slots_[static_cast<size_t>(next_)] = std::move(b);
  next_ = (next_ + 1) % kSize;
  if (n_ < kSize) ++n_;
}

std::vector<Breadcrumb> CrumbRing::snapshot() const {
  std::lock_guard lock(mu_);
  std::vector<Breadcrumb> out;
  out.reserve(static_cast<size_t>(n_));
  int start = (next_ - n_ + kSize) % kSize;
  for (int i = 0; i < n_; ++i) out.push_back(slots_[static_cast<size_t>((start + i) % kSize)]);
  return out;
}

}  // namespace quenlor::telemetry
