// The fatal signals that the programs' crash handlers report, with the name
// and the text that a report gives each.
#pragma once

#include <signal.h>

#include <cstddef>

namespace quenlor::base {

struct FatalSignal {
  int sig;
  const char* name;     ///< "SIGSEGV"
  const char* message;  ///< "signal SIGSEGV: segmentation violation"
};

inline constexpr FatalSignal kFatalSignals[] = {
    {SIGSEGV, "SIGSEGV", "signal SIGSEGV: segmentation violation"},
    {SIGBUS, "SIGBUS", "signal SIGBUS: bus error"},
    {SIGFPE, "SIGFPE", "signal SIGFPE: floating-point exception"},
    {SIGILL, "SIGILL", "signal SIGILL: illegal instruction"},
    {SIGABRT, "SIGABRT", "signal SIGABRT: aborted"},
};
inline constexpr size_t kFatalSignalCount = sizeof kFatalSignals / sizeof kFatalSignals[0];

}  // namespace quenlor::base
