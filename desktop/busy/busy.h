// Module busy: whether the computer is in use, as the keep-awake loop asks
// it. It counts the desktop application's running long jobs (installs, model
// pulls, requested set-ups, hosting ticket handling) and keeps the agent's
// last busy report with the moment it arrived. Depends on base only; whether
// the agent runs and whether a provider sign-in runs come in through Deps.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quenlor::desktop::busy {

using Clock = std::chrono::steady_clock;

/// A report counts while fewer than this many whole seconds have passed
/// since it arrived beyond 89 (89.9 s still counts, 90 s does not).
inline constexpr std::chrono::seconds kReportLife{90};

/// Thread-safe. The report has a lock of its own, taken only for single
/// reads and writes.
class Busy {
public:
  struct Deps {
    /// Whether the agent's status is "running"; false when empty.
    std::function<bool()> agent_running;
    /// Whether a provider sign-in runs; false when empty.
    std::function<bool()> sign_in_running;
    /// The steady clock; Clock::now when empty.
    std::function<Clock::time_point()> now;
  };

  explicit Busy(Deps deps);

  /// One running long job: the count is raised while the handle lives.
  class Job {
  public:
    Job(Job &&o) noexcept : owner_(o.owner_) { o.owner_ = nullptr; }
    Job &operator=(Job &&) = delete;
    ~Job();

  private:
    friend class Busy;
    explicit Job(Busy *owner) : owner_(owner) {}
    Busy *owner_;
  };
  /// Counts a job until the handle goes; the handle must not outlive this.
  [[nodiscard]] Job StartJob();
  /// The running long jobs.
  int64_t Jobs() const { return jobs_.load(); }

  /// Keeps the agent's busy report (an empty list too), stamped now. The
  /// report is never cleared; it only grows old.
  void Report(std::vector<std::string> reasons);

  /// A job runs, or a sign-in runs, or the agent runs and its report, less
  /// than 90 seconds old, names a reason (any reason counts).
  bool IsBusy() const;

  struct AgentReport {
    Clock::time_point received_at;
    std::vector<std::string> reasons;
  };
  /// The agent's last report, when one arrived.
  std::optional<AgentReport> LastReport() const;
  /// The agent's last report while it still counts: fewer than kReportLife
  /// whole seconds have passed since it arrived (89.9 s counts, 90 s does
  /// not). The one freshness rule of every reader of the report.
  std::optional<AgentReport> FreshReport() const;
  /// Whether a provider sign-in runs; false without the hook.
  bool SignInRunning() const {
    return deps_.sign_in_running && deps_.sign_in_running();
  }
  /// The steady clock of Deps.
  Clock::time_point Now() const;

private:
  Deps deps_;
  std::atomic<int64_t> jobs_{0};
  mutable std::mutex mu_;
  std::optional<AgentReport> report_;
};

} // namespace quenlor::desktop::busy
