// Health checks: watchers of something that is up or down (a web address, a
// TCP port, a command's exit code, a process). The health record turns a
// stream of check results into events only at the transitions; the check
// clock keeps long intervals in pace across restarts of the agent; runHealth
// is the loop that checks at an interval. Also the two network checks.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "agent/internal/automations/clock.h"
#include "agent/internal/automations/records.h"
#include "agent/internal/automations/schedule.h"
#include "pkg/base/error.h"
#include "pkg/base/stop.h"

namespace quenlor::automations {

/// The error kind of a check that gave no verdict ("check unavailable"): a
/// result that wraps it is neither up nor down and is dropped.
inline constexpr std::string_view kCheckUnknown = "automations.check_unknown";
base::Error errCheckUnknown();

/// Up or down of one watched thing. Thread-safe: observe may be called from
/// several tasks at once.
class Health {
 public:
  explicit Health(std::string name, bool down = false, Time down_since = {});
  /// Takes the other record's state; the other must not be in use meanwhile.
  Health(Health&& other) noexcept;

  /// Records one check result. Going down emits a "down" event, coming back
  /// a "recovered" one; a result that repeats the state emits nothing.
  /// extra entries join the event's data. emit runs under the record's lock.
  void observe(bool ok, std::string detail, Time now, const EmitFunc& emit,
               const nlohmann::ordered_json& extra = nlohmann::ordered_json::object());

  bool down() const;
  /// When it went down; Time{} when up or not known.
  Time downSince() const;

 private:
  mutable std::mutex mu_;
  std::string name_;
  bool down_ = false;
  Time down_since_{};
};

/// A health record with the automation's name and its stored down state.
Health restoredHealth(const Automation& a);

/// A down time for people: "45s", "59m", "1h00m", "25h05m".
std::string humanDur(std::chrono::nanoseconds d);

/// When the last check ran, kept in the stored automation so that long
/// intervals keep their pace across restarts.
struct CheckClock {
  std::string id;
  std::chrono::seconds every{0};
  Time last{};  ///< Time{} when never
  /// Stores a check time (Unix ms) as the automation's LastCheckAt.
  std::function<void(int64_t unix_ms)> store;
};

/// A clock for the automation, or none when the interval is under 5
/// minutes or there is nowhere to store the time.
std::optional<CheckClock> newCheckClock(std::chrono::seconds every, const Automation& a,
                                        std::function<void(int64_t unix_ms)> store);
/// The wait before the first check: 0 without a clock or a last check; the
/// whole interval when the last check lies after now; else what is left of
/// the interval since the last check.
std::chrono::nanoseconds firstWait(const CheckClock* clock, Time now);
/// Records now as the last check; does nothing without a clock.
void mark(CheckClock* clock, Time now);

/// A check: a detail when up, an error (its message the detail) when down.
using CheckFunc = std::function<base::Result<std::string>(const base::Stop&)>;

/// Checks every interval until stopped, feeding a health record restored
/// from the automation; the first check waits firstWait of the clock (may
/// be null). Always returns Ok.
base::Status runHealth(const base::Stop& stop, const Automation& a, std::chrono::seconds every, CheckClock* clock,
                       const CheckFunc& check, const EmitFunc& emit, const Clock& clk);

/// A request to the source's URL with its Method (GET when empty), judged
/// by ExpectStatus (any 2xx or 3xx when 0) and BodyContains, within
/// TimeoutSec seconds (10 when 0). The detail is "HTTP <status> in <latency>".
base::Result<std::string> checkHTTP(const base::Stop& stop, const Source& s);

/// A TCP connection to Host:Port within 10 seconds, closed at once. The
/// detail is "<address> is open".
base::Result<std::string> checkTCP(const base::Stop& stop, const Source& s);

}  // namespace quenlor::automations
