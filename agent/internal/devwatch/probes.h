// The checks that Watch and the live reload repeat: whether the dev server
// answers, whether a phone app's packager runs, and whether the start
// script's shell still runs. Internal to devwatch.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "pkg/base/stop.h"

namespace quenlor::devwatch {

/// The probes' time limit.
inline constexpr std::chrono::milliseconds kQuick{3000};

/// Any HTTP answer, whatever its status, to "/" on 127.0.0.1, else on [::1].
bool Answers(const base::Stop& stop, int port, std::chrono::milliseconds timeout = kQuick);

/// "/status" on 127.0.0.1 answered with 200 and "packager-status:running"
/// within the first 256 bytes of the body.
bool PackagerUp(const base::Stop& stop, int port, std::chrono::milliseconds timeout = kQuick);

/// The start script's shell, known by its id and its start time.
class Parent {
 public:
  /// pid 0 or below: no parent, never gone.
  explicit Parent(int64_t pid);
  /// The process has ended, or its id now names a process started later.
  bool Gone() const;

 private:
  int64_t pid_;
  std::optional<uint64_t> started_;
};

}  // namespace quenlor::devwatch
