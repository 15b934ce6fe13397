// The process-wide GStreamer context of the adapter: GStreamer initialised
// once, one GMainLoop on a thread of ours that every call into webrtcbin is
// marshalled onto, and the callback pool that runs our users' callbacks off
// GStreamer's threads. Made on first use and kept for the life of the
// process (GStreamer cannot be shut down while elements may still exist).
// Internal to the adapter.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "agent/internal/peer/rtc/executor.h"
#include "pkg/base/error.h"

typedef struct _GMainContext GMainContext;

namespace quenlor::rtc {

/// The longest the process's exit waits for connections being taken down.
inline constexpr std::chrono::milliseconds kExitWait{2000};

class Runtime {
 public:
  /// The runtime, made on the first call; an error when GStreamer or the
  /// elements the adapter needs are missing (the same error every call).
  static base::Result<Runtime*> Get();

  /// Runs fn on the loop thread, later (never inline).
  void Post(std::function<void()> fn);
  /// Runs fn on the loop thread and waits for it; inline when called there.
  /// fn must not wait for anything that needs the loop.
  void Call(const std::function<void()>& fn);
  /// True on the loop thread.
  bool OnLoop() const;

  /// Where callbacks to our users run.
  Pool& pool() { return pool_; }
  GMainContext* context() const { return ctx_; }

  /// Counts the connections being taken down. When the process exits, it
  /// waits for them a little (kExitWait): their channels' closes reach the
  /// far side, and no pipeline is left running while the process ends.
  void StoppingBegun();
  void StoppingDone();
  /// Waits until none is being taken down, for kExitWait at most.
  void WaitStopped();

 private:
  Runtime();
  base::Status Start();

  GMainContext* ctx_ = nullptr;
  Pool pool_;
  std::mutex stop_mu_;
  std::condition_variable stop_cv_;
  int stopping_ = 0;
};

}  // namespace quenlor::rtc
