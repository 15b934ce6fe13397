// The process-wide ends of the telemetry: the fatal-signal handler and the
// report of the terminate handler. Both can only reach the telemetry through
// process-wide state, so the start-up names the one Telemetry they report
// through for as long as a ProcessHooks lives.
#pragma once

#include <source_location>

#include "desktop/telemetry/telemetry.h"

namespace quenlor::desktop::telemetry {

/// While it lives: tele is the object ReportTerminate reports through, and
/// SIGSEGV, SIGBUS, SIGFPE, SIGILL and SIGABRT first append their
/// "desktop_panic" line through it, then end the process as they would have
/// (the handler that was there before runs, or the default action). The
/// destructor restores the previous handlers and forgets tele, so it must
/// go before tele does. One at a time per process; made and destroyed on
/// the main thread.
class ProcessHooks {
 public:
  explicit ProcessHooks(Telemetry& tele);
  ~ProcessHooks();
  ProcessHooks(const ProcessHooks&) = delete;
  ProcessHooks& operator=(const ProcessHooks&) = delete;
};

/// For the terminate handler, which then ends the process: reports the
/// exception being handled as a fatal "desktop_panic" through the installed
/// Telemetry; nothing when none is installed.
void ReportTerminate(std::source_location where = std::source_location::current()) noexcept;

}  // namespace quenlor::desktop::telemetry
