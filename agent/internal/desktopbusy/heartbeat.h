// The heartbeat of a managed cloud computer: every interval it tells the
// service whether the computer is busy, and keeps what the answer says about
// the computer's plan (cloudplan).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/internal/cloudplan/cloudplan.h"
#include "pkg/base/log.h"
#include "pkg/base/stop.h"
#include "pkg/httpc/httpc.h"

namespace quenlor::desktopbusy {

/// 30 seconds; with QUENLOR_E2E exactly "1", QUENLOR_E2E_HEARTBEAT_MS when
/// that reads as a whole number above 0.
std::chrono::milliseconds HeartbeatEvery();

/// The API address without its trailing slashes, then "/v1/desktops/heartbeat".
std::string HeartbeatURL(std::string_view api_url);

/// What the automations report in a beat.
struct AutomationsPlan {
  int64_t next_wake_at = 0;  ///< Unix seconds of their next wake; 0 for none
  int64_t enabled = 0;       ///< how many automations are enabled
};

/// The automations' part in the beats; all empty when automations are off.
struct AutomationHooks {
  /// Their plan, asked at every beat (it may write the plan to disk).
  std::function<AutomationsPlan()> plan;
  /// A user is connected: the computer is no longer awake for them alone.
  std::function<void()> end_wake;
  /// The service woke the computer for them.
  std::function<void()> woke;
};

/// The body of one beat: {"active", "automations" (with a plan), "busy"
/// (null when idle), "next_wake_at" (with a plan), "used_bytes"}, keys in
/// alphabetical order.
std::string BeatBody(const std::vector<std::string>& reasons, int64_t used_bytes,
                     const std::optional<AutomationsPlan>& plan = std::nullopt);

/// Sends one beat under the stop and hands a 200 answer's storage size on to
/// the plan record (none when plan is null). With automations, the body carries their plan, a "peer"
/// reason ends their wake before the beat is sent, and an answer whose
/// "woke_for" is "automation" tells them they were woken (unless "peer" is
/// among the reasons). A failed request is logged at debug level; other
/// answers change nothing. The device token is never logged.
void DesktopBeat(const base::Stop& stop, const httpc::Client& client, const std::string& url,
                 const std::string& device_token, int64_t used_bytes, const std::vector<std::string>& reasons,
                 cloudplan::Store* plan, const base::Logger& log, const AutomationHooks& automations = {});

struct HeartbeatOptions {
  std::string api_url;       ///< required
  std::string device_token;  ///< required; a secret
  /// The busy reasons (DesktopBusy::Reasons). Required.
  std::function<std::vector<std::string>()> reasons;
  /// The computer's plan record, which the answers update; may be absent.
  std::shared_ptr<cloudplan::Store> plan;
  base::Logger log;
  /// The interval; HeartbeatEvery() when zero.
  std::chrono::milliseconds every{0};
  /// The limit of one beat's request.
  std::chrono::milliseconds request_timeout{std::chrono::seconds(10)};
  /// The automations engine's hooks; empty without one.
  AutomationHooks automations;
};

/// Beats at once and then at every interval until the stop is raised. A slow
/// beat delays the next; intervals that pass meanwhile are not made up.
void RunDesktopHeartbeat(const base::Stop& stop, const HeartbeatOptions& opts);

}  // namespace quenlor::desktopbusy
