// The waits and the clock of the publishing tests: a Deps::sleep that
// records each wait and holds those the test chooses until it lets them
// pass (or the stop is raised), a Deps::now the test moves, and the Deps of
// a Manager whose Apple addresses are the stores' stand-in.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/internal/publish/internal.h"
#include "pkg/base/stop.h"
#include "testsupport/store_standin.h"

namespace quenlor::publish::waittest {

/// Deps over `config_dir` whose App Store Connect, sign-in and web front
/// are the stand-in's.
inline Deps AppleDeps(const std::string& config_dir, testsupport::StoreStandIn& store) {
  Deps d;
  d.configDir = config_dir;
  d.endpoints.ascBase = store.AscBase();
  d.endpoints.idmsaBase = store.IdmsaBase();
  d.endpoints.ascWebBase = store.AscWebBase();
  return d;
}

/// The sleep and the clock a test hands a Manager. A wait returns at once
/// unless it is held; a held wait returns when the test passes it, frees all
/// waits or the stop is raised. The clock reads `start` (or the real time,
/// when running) plus the seconds it has been moved.
class TestWaits {
 public:
  using Clock = std::chrono::system_clock;
  using ms = std::chrono::milliseconds;

  struct Options {
    Clock::time_point start = Clock::now();
    bool running = false;  ///< the clock reads the real time (plus the moves), not start
    size_t most = 0;       ///< a wait past this many returns false at once; 0: no limit
    std::chrono::seconds blockedLimit = std::chrono::seconds(20);  ///< how long WaitBlocked waits
  };

  TestWaits() : TestWaits(Options{}) {}
  explicit TestWaits(Options o) : opt_(o) {}

  /// Hands the sleep and the clock to the Deps.
  void Wire(Deps& d) {
    d.now = [this] { return Now(); };
    d.sleep = [this](const base::Stop& st, ms length) { return Sleep(st, length); };
  }

  /// Records the wait; a held one blocks until Pass, Free or the stop.
  /// The clock then moves by the step and, if asked, by the wait's length;
  /// the hook of Free runs last, outside the lock.
  bool Sleep(const base::Stop& st, ms length) {
    auto wake = st.OnRaise([this] {
      std::lock_guard l(mu_);
      cv_.notify_all();
    });
    std::function<void(ms)> fn;
    {
      std::unique_lock l(mu_);
      seen_.push_back(length);
      if (opt_.most != 0 && seen_.size() > opt_.most) return false;  // a loop that never ends fails the test
      if (holding_ && holds_ != 0 && (!heldLength_ || *heldLength_ == length)) {
        if (holds_ > 0) --holds_;
        ++blocked_;
        cv_.notify_all();
        cv_.wait(l, [&] { return passes_ > 0 || !holding_ || st.Raised(); });
        --blocked_;
        if (st.Raised()) return false;
        if (passes_ > 0) --passes_;
      }
      advanced_ += std::chrono::duration_cast<std::chrono::seconds>(step_).count();
      if (byLength_) advanced_ += std::chrono::duration_cast<std::chrono::seconds>(length).count();
      fn = onWait_;
    }
    if (fn) fn(length);
    return !st.Raised();
  }

  /// Holds waits from now on: every one, or only those of `length`, and of
  /// those the first `count` (-1: all). Passes not used yet are dropped.
  void Hold(std::optional<ms> length = std::nullopt, int count = -1) {
    std::lock_guard l(mu_);
    holding_ = true;
    heldLength_ = length;
    holds_ = count;
    passes_ = 0;
  }
  /// Lets one held wait pass.
  void Pass() {
    std::lock_guard l(mu_);
    ++passes_;
    cv_.notify_all();
  }
  /// Ends the holding: held waits return and later ones return at once,
  /// each calling `on_wait` (which may change the stand-in or move the clock).
  void Free(std::function<void(ms)> on_wait = nullptr) {
    std::lock_guard l(mu_);
    holding_ = false;
    onWait_ = std::move(on_wait);
    cv_.notify_all();
  }
  /// True once `n` held waits have begun and not passed, within blockedLimit.
  bool WaitBlocked(int n = 1) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, opt_.blockedLimit, [&] { return blocked_ >= n; });
  }
  /// How many held waits are blocked now.
  int Blocked() {
    std::lock_guard l(mu_);
    return blocked_;
  }
  /// The lengths of all waits so far, in order.
  std::vector<ms> Seen() {
    std::lock_guard l(mu_);
    return seen_;
  }

  // ---- the clock ----

  Clock::time_point Now() const {
    return (opt_.running ? Clock::now() : opt_.start) + std::chrono::seconds(advanced_.load());
  }
  /// Moves the clock forward.
  void Advance(std::chrono::seconds s) { advanced_ += s.count(); }
  /// Sets how far the clock is moved from its base.
  void SetAdvanced(std::chrono::seconds s) { advanced_ = s.count(); }
  /// Each wait from now on moves the clock by `step`.
  void AdvanceEach(ms step) {
    std::lock_guard l(mu_);
    step_ = step;
  }
  /// Each wait from now on moves the clock by its own length.
  void AdvanceByLength() {
    std::lock_guard l(mu_);
    byLength_ = true;
  }

 private:
  const Options opt_;
  std::atomic<int64_t> advanced_{0};  ///< seconds the clock has moved

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<ms> seen_;
  bool holding_ = false;
  std::optional<ms> heldLength_;  ///< unset: every length
  int holds_ = -1;                ///< held waits left; -1: no end
  int passes_ = 0;
  int blocked_ = 0;
  ms step_{0};
  bool byLength_ = false;
  std::function<void(ms)> onWait_;
};

}  // namespace quenlor::publish::waittest
