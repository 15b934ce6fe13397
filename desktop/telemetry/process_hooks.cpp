#include "desktop/telemetry/process_hooks.h"

#include <signal.h>

#include <atomic>

#include "pkg/base/signals.h"

namespace quenlor::desktop::telemetry {
namespace {

constexpr size_t kCount = base::kFatalSignalCount;

// The one Telemetry of the process while a ProcessHooks lives, and the
// handlers that were there before. Read by the signal handler.
std::atomic<Telemetry*> g_installed{nullptr};
struct sigaction g_previous[kCount];

void OnFatalSignal(int sig) {
  if (Telemetry* t = g_installed.load()) t->ReportFatalSignal(sig);
  // The signal then ends the process as it would have: the handler from
  // before takes it, or the default action once this handler returns (the
  // signal stays blocked until then; a fault repeats when the instruction
  // runs again).
  for (size_t i = 0; i < kCount; ++i) {
    if (base::kFatalSignals[i].sig == sig) sigaction(sig, &g_previous[i], nullptr);
  }
  raise(sig);
}

}  // namespace

ProcessHooks::ProcessHooks(Telemetry& tele) {
  tele.PrepareFatalSignals();
  g_installed.store(&tele);
  struct sigaction sa {};
  sa.sa_handler = OnFatalSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESETHAND;
  for (size_t i = 0; i < kCount; ++i) sigaction(base::kFatalSignals[i].sig, &sa, &g_previous[i]);
}

ProcessHooks::~ProcessHooks() {
  for (size_t i = 0; i < kCount; ++i) sigaction(base::kFatalSignals[i].sig, &g_previous[i], nullptr);
  g_installed.store(nullptr);
}

void ReportTerminate(std::source_location where) noexcept {
  Telemetry* t = g_installed.load();
  if (!t) return;
  try {
    Panic p = CurrentPanic(where);
    p.ends_process = true;
    t->ReportPanic(p);
  } catch (...) {
  }
}

}  // namespace quenlor::desktop::telemetry
