// The self-test switches: QUENLOR_UPDATE_SELFTEST=apply installs whatever
// the feed offers, once; QUENLOR_UPDATE_SELFTEST_CRASH=<version> makes that
// version end at start as if it had crashed.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "desktop/updates/updates.h"

namespace quenlor::desktop::updates {

void Updates::SelftestCrashSwitch() {
  const char* crash = std::getenv("QUENLOR_UPDATE_SELFTEST_CRASH");
  if (crash == nullptr || deps_.version.empty() || crash != deps_.version) return;
  Stderr("[updates] self-test: " + deps_.version + " crashes on start");
  if (deps_.exit_process) {
    deps_.exit_process(3);
    return;
  }
  std::fflush(nullptr);
  std::_Exit(3);
}

void Updates::SelftestSwitch() {
  const char* apply = std::getenv("QUENLOR_UPDATE_SELFTEST");
  if (apply == nullptr || std::string_view(apply) != "apply") return;
  std::string dir = ConfigDir();
  if (ReadPending(dir) || ReadOutcome(dir)) {
    LogLine("self-test: an update already ran; not applying again");
    return;
  }
  Go([this] { RunSelftest(); });
}

void Updates::RunSelftest() {
  if (!Pause(deps_.timings.selftest_delay)) return;
  auto result = CheckForUpdate(true);
  // A check cut short by the application's exit is no failure.
  if (deps_.stop->Raised()) return;
  if (!result) {
    LogLine("self-test: check failed: " + result.error().message());
    return;
  }
  if (!*result) {
    LogLine("self-test: no update on the feed");
    return;
  }
  LogLine("self-test: installing " + (*result)->version);
  auto installed = InstallUpdate(true);
  if (!installed) LogLine("self-test: install failed: " + installed.error().message());
}

}  // namespace quenlor::desktop::updates
