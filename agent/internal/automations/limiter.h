// The rationing of an automation's AI runs: starts per rolling hour, the
// cooldown after each start, one run at a time, and the in-memory queue of
// events that wait (mirrored on disk by queue.h). Also the quiet-hours test
// of notifications. No input or output happens here.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "agent/internal/automations/clock.h"
#include "agent/internal/automations/records.h"

namespace quenlor::automations {

/// How long a run may go on with events waiting behind it before the user
/// is told once.
inline constexpr std::chrono::minutes stuckAfter{15};

/// An event waiting for a run; File is the path of its queue file (not part
/// of the file's content).
struct QueuedEvent {
  std::string File;
  Event Ev;
  bool Test = false;
  bool Investigate = false;
};

/// The verdict for a new event that wants a run.
struct AdmitResult {
  bool queue = false;  ///< false: start the run now
  Time retry{};        ///< when a drain may try again; zero when the run's end will drain
  bool first = false;  ///< the first queue decision of this backlog (its "cooling down" alert)
};

struct PushResult {
  size_t length = 0;       ///< the queue's length after the push
  bool full = false;       ///< the queue held maxQueued events; nothing was added
  bool firstFull = false;  ///< the first refusal of this backlog
};

struct PeekResult {
  bool ok = false;  ///< the head is handed to the caller's drain
  QueuedEvent head;
  size_t behind = 0;  ///< events waiting behind the head
  Time retry{};       ///< not ok because of the limits: the earliest start; zero otherwise
};

struct StuckResult {
  bool ok = false;
  Time since{};
  std::chrono::milliseconds age{};
  size_t waiting = 0;
};

/// Thread-safe: every operation holds the one lock for its in-memory work.
class Limiter {
 public:
  /// now: the clock; the system clock when empty.
  explicit Limiter(std::function<Time()> now = {});

  /// Creates the automation's state. Queues while a run goes on (no retry
  /// time), while the cooldown or the hourly cap holds (retry at the
  /// earliest start) or while events wait (retry now); otherwise admits
  /// without recording anything (the caller calls start).
  AdmitResult admit(const std::string& id, const Limits& lim);
  /// Appends the event unless maxQueued already wait.
  PushResult push(const std::string& id, QueuedEvent ev);
  /// The next queue sequence number.
  uint64_t nextSeq();
  /// Makes the last sequence number at least seq.
  void raiseSeq(uint64_t seq);
  /// Records a run start now, marks the automation busy and re-arms the
  /// stuck alert; returns the start time.
  Time start(const std::string& id);
  void finish(const std::string& id);
  /// Hands the head of the queue to one drain at a time, when nothing runs
  /// and the limits allow a start.
  PeekResult peek(const std::string& id, const Limits& lim);
  /// During a drain, copies of up to n events behind the head.
  std::vector<QueuedEvent> following(const std::string& id, int n) const;
  /// Ends the drain and removes up to n events from the head; an emptied
  /// queue re-arms the "cooling down" and "queue full" alerts.
  void releaseN(const std::string& id, int n);
  size_t queued(const std::string& id) const;
  /// Ok once per run: when it has gone on for threshold with events waiting.
  StuckResult stuck(const std::string& id, std::chrono::milliseconds threshold);
  /// Deletes the automation's state.
  void forget(const std::string& id);

 private:
  struct AutoLimit {
    std::deque<Time> runs;
    std::deque<QueuedEvent> queue;
    bool capAlert = false;
    bool fullAlert = false;
    bool busy = false;
    Time busySince{};
    bool stuckAlert = false;
    bool draining = false;

    void prune(Time now);
    Time waitUntil(Time now, const Limits& lim) const;
  };

  Time now() const { return now_ ? now_() : std::chrono::system_clock::now(); }

  mutable std::mutex mu_;
  std::function<Time()> now_;
  std::unordered_map<std::string, AutoLimit> per_;
  uint64_t seq_ = 0;
};

/// Minutes of the day of "HH:MM" (hour 0-23, minute 0-59).
std::optional<int> hhmm(std::string_view s);

/// Whether t, in local time, lies in the window; an absent or invalid
/// window, or one that starts where it ends, is never quiet. The end minute
/// is not quiet; a start after the end runs over midnight.
bool inQuietHours(const std::optional<QuietHours>& q, Time t);

}  // namespace quenlor::automations
