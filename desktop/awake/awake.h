// Module awake: keeps the computer from sleeping while the agent works for
// the user, and, on mains power and when the user asked for it, keeps it
// working with the lid closed. Both are logind inhibitors ("sleep" and
// "handle-lid-switch", mode "block"), each held by a descriptor: holding it
// keeps the inhibitor, closing it ends it, and logind ends it when this
// process dies, so a crash never leaves the lid-close action changed.
//
// A loop re-reads the desktop settings every pass (15 s) and decides: never
// ("off"), always ("always"), or while the busy test says there is work (any
// other text, "working" by default). Depends on base and desktop/settings.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "desktop/awake/logind.h"
#include "desktop/settings/settings.h"
#include "pkg/base/error.h"
#include "pkg/base/fd.h"
#include "pkg/base/log.h"
#include "pkg/base/stop.h"

namespace quenlor::desktop::awake {

/// What the power supplies in a sysfs class folder tell.
struct Power {
  /// A "Mains" supply is online, or no system supply can be read.
  bool on_mains = true;
  /// Some system supply of type "Battery" is present.
  bool has_battery = false;
};
/// Reads <dir>/*/type, online, present and scope. Supplies of scope
/// "Device" (a mouse's or headset's battery) are not the computer's.
Power ReadPower(const std::string& dir);

inline constexpr const char* kPowerSupplyDir = "/sys/class/power_supply";

/// Thread-safe. The "sleep" inhibitor and the pass counters belong to the
/// loop's task alone; the lid-close inhibitor has a lock of its own, since
/// lid_awake_set and the exit handling end it too.
class KeepAwake {
 public:
  struct Deps {
    /// Required: the desktop settings, loaded afresh every pass and saved by
    /// SetLidClosed.
    settings::DesktopSettings* settings = nullptr;
    /// Whether there is work in progress; false when empty.
    std::function<bool()> is_busy;
    /// The bus that logind is on; empty: the system bus.
    std::string bus_address;
    std::string power_supply_dir = kPowerSupplyDir;
    /// The time between two passes.
    std::chrono::milliseconds interval{15000};
    /// Called on the loop's task after each pass, before the wait; nothing
    /// by default.
    std::function<void()> after_pass;
    /// Says when logind stops or starts answering; drops everything by default.
    base::Logger log;
  };

  explicit KeepAwake(Deps deps);
  /// Stop().
  ~KeepAwake();
  KeepAwake(const KeepAwake&) = delete;
  KeepAwake& operator=(const KeepAwake&) = delete;

  /// Runs the loop as one task through post; it lasts until the object goes
  /// or stops (a task that runs after that does nothing). Call once.
  void Start(const std::function<void(std::function<void()>)>& post);
  /// Ends the loop (at once, whatever it waits for) and waits until it has
  /// ended; both inhibitors are released. The commands still answer after
  /// it, and nothing is held again. Idempotent.
  void Stop();

  /// `lid_awake_set`: saves `awakeLidClosed`; when false, also ends the
  /// lid-close override before it returns. A failed save fails with the
  /// save's error and, for false, leaves the override to the next pass.
  base::Status SetLidClosed(bool enabled);
  /// `lid_awake_info`: {"platform": "linux", "hasBattery": flag}.
  nlohmann::ordered_json Info() const;
  /// Ends the lid-close override when one is held.
  void RestoreLidAction();

 private:
  struct Guard;
  struct LoopState;

  void Loop();
  void Pass(LoopState& st);
  /// Asks logind for an inhibitor, saying in the log when it stops or
  /// starts answering.
  base::Result<base::Fd> Inhibit(LoopState& st, const char* what, const char* why);
  /// Takes the lid-close inhibitor; true when it is now held.
  bool SetLidActionNothing(LoopState& st);
  bool LidHeld();

  Deps deps_;
  Logind logind_;
  base::Stop going_;  // raised by Stop
  std::shared_ptr<Guard> guard_;

  std::mutex lid_mu_;
  base::Fd lid_;  // the "handle-lid-switch" inhibitor while the override applies
};

}  // namespace quenlor::desktop::awake
