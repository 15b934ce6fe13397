// The keep-awake task of a computer without the desktop application, and
// the small platform layer it and the set-up use: a sleep inhibitor of the
// login manager and a restart of the agent's own user service. Where the
// computer has no login manager (or QUENLOR_PLATFORM_RECORD names a file)
// a stand-in takes their place and records what it would have done.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/log.h"
#include "pkg/base/stop.h"

namespace quenlor::headless {

/// A sleep inhibitor that is held until the object is destroyed.
class Inhibitor {
 public:
  virtual ~Inhibitor() = default;
  /// False once the inhibitor was lost (its holder ended on its own).
  virtual bool Held() = 0;
};

/// What the agent asks of the computer's service and power managers.
class Platform {
 public:
  virtual ~Platform() = default;
  /// Blocks sleep and idle sleep for why until the result is destroyed.
  virtual base::Result<std::unique_ptr<Inhibitor>> Inhibit(std::string_view why) = 0;
  /// Restarts the agent's user service (quenlor.service).
  virtual base::Status RestartService() = 0;
};

/// The unit the installer script writes.
inline constexpr std::string_view kServiceUnit = "quenlor.service";

/// The real layer: `systemd-inhibit --what=sleep:idle --who=quenlor --why=...
/// --mode=block` around a holder that ends when the agent lets go (or ends),
/// and `systemctl --user --no-block restart quenlor.service`.
std::shared_ptr<Platform> SystemdPlatform();
/// The stand-in: appends one line per action to record_path ("inhibit
/// sleep:idle <why>", "release", "systemctl --user restart quenlor.service")
/// and succeeds. Without a path it records nothing, and a restart fails
/// (nothing was restarted).
std::shared_ptr<Platform> StandInPlatform(std::string record_path);
/// The stand-in when QUENLOR_PLATFORM_RECORD is set (recording there) or
/// when the computer runs no systemd; else the real layer.
std::shared_ptr<Platform> SystemPlatform();

struct AwakeOptions {
  std::shared_ptr<Platform> platform;
  /// The daemon's busy reasons; empty means idle.
  std::function<std::vector<std::string>()> busy;
  /// How often the "working" mode looks at the busy reasons again, and a
  /// lost or refused inhibitor is taken again. A mode change is seen at once.
  std::chrono::milliseconds recheck{std::chrono::seconds(15)};
  base::Logger log;
};

/// The keep-awake mode of an agent that keeps the computer awake itself,
/// and the task that follows it. The daemon's start-up makes one and hands
/// it to the control channels, which change the mode at run time.
/// Thread-safe.
class KeepAwake {
 public:
  /// Stores the mode when it is valid (ValidAwakeMode); a running Run sees
  /// the change at once.
  void SetMode(std::string_view mode);
  /// The stored mode, or "" when none was stored (the desktop application
  /// or the managed service keeps the computer awake).
  std::string Mode() const;

  /// Holds the inhibitor as the stored mode asks ("always": the whole time;
  /// "working": while busy gives reasons; "off" or none: never) until the
  /// stop is raised, then lets it go.
  void Run(const base::Stop& stop, const AwakeOptions& options);

 private:
  mutable std::mutex mu_;
  std::condition_variable changed_;  // a new mode, or the stop
  std::string mode_;
  uint64_t generation_ = 0;  // counts the stored modes
};

}  // namespace quenlor::headless
