// The fault guard of a long-running task. A task run through Recover that
// ends in a fault leaves an "agent_panic" event with the task's name on disk
// before the fault ends the process: a C++ exception is reported on its way
// out and rethrown unchanged; a fatal signal on the task's thread is reported
// by reportFatalSignal, which the process's crash handler calls. Both need a
// current uploader (Start); before that a fault is not reported.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace quenlor::telemetry {

/// The guard of the calling thread while it runs a named task. Everything
/// that the signal path needs (the event line around its few variable
/// fields, the file to append it to) is prepared here, so that the report
/// of a fatal signal only formats numbers and writes. A thread other than
/// the process's main thread is also named after the task (its first 15
/// bytes), so that the task can be found among the process's threads.
/// Guards nest; each restores the one it replaced.
class FaultScope {
 public:
  explicit FaultScope(std::string_view where);
  ~FaultScope();
  FaultScope(const FaultScope&) = delete;
  FaultScope& operator=(const FaultScope&) = delete;

  /// Reports the exception being handled (call inside a catch block) once.
  void ReportException();

 private:
  friend void reportFatalSignal(int sig) noexcept;
  friend void reportTerminate();

  struct Lines;  // the prepared signal-path lines; none without an uploader
  std::string where_;
  std::unique_ptr<const Lines> lines_;
  std::atomic<bool> reported_{false};
  FaultScope* outer_ = nullptr;
};

/// Runs fn as the task named where under a FaultScope: an exception leaving
/// fn is reported as a fatal "agent_panic" event with the property "where"
/// and written to disk at once, then rethrown unchanged so that the process
/// ends as it would have without the report (with the crash report).
template <typename F>
decltype(auto) Recover(std::string_view where, F&& fn) {
  FaultScope scope(where);
  try {
    return std::forward<F>(fn)();
  } catch (...) {
    scope.ReportException();
    throw;
  }
}

/// For the process's fatal-signal handler, on the faulting thread: when that
/// thread runs under a FaultScope that has not reported yet, appends its
/// "agent_panic" event for sig (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT;
/// others are ignored) to this process's spool file and syncs it, where the
/// next owner of the telemetry folder picks it up. Async-signal-safe.
void reportFatalSignal(int sig) noexcept;

/// For the process's terminate handler: when the calling thread runs under a
/// FaultScope that has not reported yet (an exception that ended the
/// process without reaching the guard), reports the current exception.
void reportTerminate();

}  // namespace quenlor::telemetry
