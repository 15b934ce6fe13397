// A live terminal session as the manager keeps it (internal to the package).
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/internal/term/attachment.h"
#include "agent/internal/term/pty.h"
#include "agent/internal/term/ring.h"
#include "agent/internal/term/status.h"
#include "agent/internal/term/view_modes.h"

namespace quenlor::term {

/// The reconnect grace timer of a view session: a task waits on it and ends
/// the view unless it is stopped first.
struct GraceTimer {
  std::mutex mu;
  std::condition_variable cv;
  bool stopped = false;
  void Stop() {
    {
      std::lock_guard lk(mu);
      stopped = true;
    }
    cv.notify_all();
  }
};

struct Session {
  using Clock = std::chrono::system_clock;
  Session(size_t scrollback) : ring(scrollback) {}

  // Fixed at creation.
  std::string id, command, cwd;
  Clock::time_point created;
  std::shared_ptr<PTY> pty;
  bool task = false, view = false;
  DoneSignal pump_done;

  /// Input goes to the program one write at a time, in the order it came:
  /// a write that waits for room holds input_busy (under input_mu, which is
  /// held only to look at or set it, or for a write that never waits).
  std::mutex input_mu;
  std::condition_variable input_cv;
  bool input_busy = false;

  /// Serialises attaches against exit handling; taken before mu.
  std::mutex attach_op;
  /// Guards everything below.
  std::mutex mu;
  std::vector<std::shared_ptr<Attachment>> atts;
  std::shared_ptr<Attachment> active;
  Ring ring;
  uint32_t cols = 80, rows = 24;
  Clock::time_point last_activity, last_bell;
  bool exited = false;
  ViewModes modes;
  std::shared_ptr<GraceTimer> grace;
  bool closing = false;
  SessionStatus st;

  std::shared_ptr<Attachment> attachmentFor(const Channel* ch) const {  // under mu
    for (const auto& a : atts) {
      if (a->channel().get() == ch) return a;
    }
    return nullptr;
  }
};

}  // namespace quenlor::term
