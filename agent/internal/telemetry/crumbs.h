// The breadcrumb ring: the last 30 log lines, which travel with every error
// event so that the service sees what led up to it.
#pragma once

#include <array>
#include <mutex>
#include <string_view>
#include <vector>

#include "agent/internal/telemetry/event.h"

namespace quenlor::telemetry {

/// 30 breadcrumbs under a lock of their own. Thread-safe; no other lock is
/// taken while the ring's lock is held.
class CrumbRing {
 public:
  static constexpr int kSize = 30;

  /// Stores {now, clean(message, 300)}, replacing the oldest when full.
  void add(std::string_view message);
  /// The stored breadcrumbs, oldest first.
  std::vector<Breadcrumb> snapshot() const;

 private:
  mutable std::mutex mu_;
  std::array<Breadcrumb, kSize> slots_;
  int n_ = 0;
  int next_ = 0;
};

}  // namespace quenlor::telemetry
