// What one run of brindlecast shares: its printer, its clock, the developer
// folder idb gets, its clean-up list and its stop. The command line makes
// one at its start and hands it by reference to the runner, the drivers and
// the helpers they use; tests make their own with a sink for the lines and
// a virtual clock.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pkg/base/format.h"
#include "pkg/base/stop.h"
#include "tools/brindlecast/pace.h"

namespace quenlor::brindlecast {

/// One run's shared parts. Thread-safe. It must outlive every driver and
/// task given it: the command line's lives until the process ends, since
/// every way out of the program ends the process (ExitNow).
class RunContext {
 public:
  struct Options {
    /// Where Say's lines go (without their newline); empty: standard error.
    std::function<void(const std::string&)> sayer = {};
    /// The sleeps and the notion of now; null: the real clock. The caller
    /// keeps it alive as long as the context.
    Pacer* pacer = nullptr;
    /// The developer folder that idb gets; nullopt: the system's (always
    /// empty on Linux).
    std::optional<std::string> developer_dir = {};
  };

  RunContext();
  explicit RunContext(Options options);
  RunContext(const RunContext&) = delete;
  RunContext& operator=(const RunContext&) = delete;

  /// Writes one line, one at a time whatever the task. Thread-safe.
  void Say(const std::string& line) const;
  /// The run's clock.
  Pacer& pacer() const { return *pacer_; }
  /// The developer folder of idb; "" when none is known.
  std::string DeveloperDir() const;

  /// Registers an operation for every orderly end; run last first, each once.
  void AddCleanup(std::function<void()> op);
  /// Runs the registered operations, last first, and empties the list. Each
  /// operation runs once even when two tasks (the main one and a signal's)
  /// get here together: the later caller waits until the earlier is done.
  void RunCleanups();
  /// Returns at once unless a signal is stopping the run from another task;
  /// then waits, silently, for that task to end the process. The flows call
  /// it where an operation failed, since the stop's clean-ups (a browser
  /// closed under a page load) are the likely cause and no further flow runs.
  void WaitIfStopping();
  /// Prints "brindlecast: " and the message, runs the clean-ups, exits with 1.
  [[noreturn]] void Fatal(const std::string& message);
  /// Fatal with a formatted message.
  template <typename... A>
  [[noreturn]] void Fatalf(std::string_view format, const A&... args) {
    Fatal(base::Format(format, args...));
  }
  /// Ends the process with the status at once, after flushing standard
  /// error: no destructor of a static or of another task's objects runs
  /// while that task still works. Once a signal stops the run, only its
  /// task ends the process, with status 130 whatever the status asked for.
  [[noreturn]] void ExitNow(int status);

  /// Catches the interrupt, terminate and hang-up signals for good (call
  /// once, at the start, before any other thread starts). Until StopInOrder
  /// is called the first one ends the process the default way; after it,
  /// the first prints "brindlecast: stopped by <signal>", runs the
  /// OnStopSignal operations and the clean-ups and ends the process with
  /// status 130. A second signal ends the process the default way even
  /// while a clean-up hangs.
  void CatchStopSignals();
  /// From now on a stop signal ends the run through the clean-ups.
  void StopInOrder();
  /// Whether StopInOrder was called.
  bool StopsInOrder() const;
  /// Registers an operation that a stop signal runs before the clean-ups
  /// (and before any of them can hang), in the order of registration.
  void OnStopSignal(std::function<void()> op);

 private:
  // The signal task's end of the run, at the first signal once the run
  // stops in order.
  [[noreturn]] void EndByStop(int sig);
  // Whether the calling task must leave the end of the process to the task
  // that stops it. Called with mu_ held.
  bool MustYield() const;
  [[noreturn]] void Park(std::unique_lock<std::mutex>& l);
  void BeginStop();

  mutable std::mutex say_mu_;
  std::function<void(const std::string&)> sayer_;
  Pacer real_pacer_;
  Pacer* pacer_;
  std::optional<std::string> developer_dir_;

  // The clean-up list and the stop: guarded by mu_, the list run by one
  // task at a time.
  mutable std::mutex mu_;
  std::condition_variable idle_;
  std::condition_variable never_;  // what a task waits on for the stopping task's end
  std::vector<std::function<void()>> ops_;
  std::vector<std::function<void()>> stop_ops_;
  bool running_ = false;
  std::thread::id runner_;
  bool in_order_ = false;
  bool stopping_ = false;  // set once by BeginStop, never cleared
  std::thread::id stopper_;
  // What the signal catch raises after its callback; the callback ends the
  // process itself, so nothing waits on it.
  base::Stop stop_;
};

}  // namespace quenlor::brindlecast
