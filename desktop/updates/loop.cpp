// The background update loop: a check a minute after start and then every
// few hours, and an install of its own once the computer has been quiet for
// long enough.
#include <algorithm>
#include <chrono>
#include <optional>
#include <string>

#include "desktop/updates/updates.h"

namespace quenlor::desktop::updates {

namespace {

// Remembers the version that the outcome record says was rolled back.
void LearnRolledBack(UpdateState& state, const std::string& config_dir) {
  auto outcome = ReadOutcome(config_dir);
  if (!outcome || outcome->outcome != "rolled_back") return;
  state.rolled_back.With([&](std::vector<std::string>& seen) {
    if (std::find(seen.begin(), seen.end(), outcome->to) == seen.end()) seen.push_back(outcome->to);
  });
}

}  // namespace

void Updates::StartLoop() {
  Go([this] { RunLoop(); });
}

void Updates::RunLoop() {
  const Timings& t = deps_.timings;
  // The record may be replaced or spoilt before anything is ready.
  LearnRolledBack(state_, ConfigDir());
  if (!Pause(t.first_check)) return;
  Clock::time_point next_check_at = Now();
  std::optional<Clock::time_point> idle_since;
  // Unset, or what was last said about being busy (none: idle).
  std::optional<std::optional<std::string>> last_busy;

  while (!deps_.stop->Raised()) {
    if (Now() >= next_check_at) {
      auto result = CheckForUpdate(false);
      // A check cut short by the application's exit is no failure.
      if (deps_.stop->Raised()) return;
      if (!result) {
        LogLine("check failed: " + result.error().message());
      } else if (*result) {
        LogLine("update " + (*result)->version + " ready");
      } else {
        LogLine("up to date (" + deps_.version + ")");
      }
      bool repo = deps_.helper->PackageOrigin().has_value();
      next_check_at = Now() + (repo ? t.repo_check_interval : t.check_interval);
    }

    if (AutoInstallAllowed()) {
      std::optional<std::string> reason = BusyReason();
      if (!last_busy || *last_busy != reason) {
        LogLine(reason ? "waiting to install: busy (" + *reason + ")" : "idle; installing after 10 quiet minutes");
        last_busy = reason;
      }
      if (reason) {
        idle_since.reset();
      } else {
        if (!idle_since) idle_since = Now();
        auto quiet = std::chrono::duration_cast<std::chrono::seconds>(Now() - *idle_since);
        if (quiet >= t.quiet) {
          LogLine("installing (idle)");
          auto installed = InstallUpdate(true);
          if (installed) return;  // the application is restarting
          LogLine("idle install failed: " + installed.error().message());
          idle_since.reset();
        }
      }
    } else {
      idle_since.reset();
      last_busy.reset();
    }

    if (!Pause(t.tick)) return;
  }
}

bool Updates::AutoInstallAllowed() {
  if (auto status = Status()) {
    LearnRolledBack(state_, ConfigDir());
    bool refused = state_.rolled_back.With([&](const std::vector<std::string>& seen) {
      return std::find(seen.begin(), seen.end(), status->version) != seen.end();
    });
    if (refused) return false;
  }
  if (state_.installed_version.Get()) return true;
  bool ready = state_.ready.With([](const std::optional<ReadyUpdate>& r) { return r.has_value(); });
  if (!ready) return false;
  auto bundle = deps_.helper->bundle();
  if (bundle != linux_helper::BundleType::kDeb && bundle != linux_helper::BundleType::kRpm) return true;
  return deps_.helper->Allowed();
}

}  // namespace quenlor::desktop::updates
