// What the check and the trial of one Updater share.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "desktop/modelserver/updater.h"
#include "pkg/base/stop.h"

namespace quenlor::desktop::modelserver {

struct Updater::Impl {
  explicit Impl(Deps d);

  Deps deps;
  /// Raised by Stop (and with the application's stop): ends the loop's
  /// pauses, a trial's waits and its download.
  base::Stop stop;
  std::mutex loop_mu;
  std::thread loop;
  /// Set while a trial runs.
  std::atomic<bool> trial_running{false};

  /// The install dependencies with the downloads ended by our stop.
  toolchain::InstallDeps Install() const;
  void Log(const std::string& line) const;
  int64_t Today() const;
};

/// The toolchain's rejection marker, "ollama-rejected".
std::string RejectedMarkerPath();

}  // namespace quenlor::desktop::modelserver
