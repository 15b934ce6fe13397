// Small services of the automatic sync between the user's computers: the
// display names of the other computers as the service lists them, the
// memory of computers that refused a project, the one-time notice that two
// computers both saved changes, and the guard of background tasks. The
// service's own parts (the computer list request, the per-project switch and
// sync status, the clash notice) are declared in service.h.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/log.h"

namespace quenlor::gitsync {

/// One entry of the service's computer list.
struct computer {
  std::string ID;    ///< "device_id"
  std::string Name;  ///< "name"
  bool Online = false;  ///< "online"
};

/// The refusal texts a serving computer sends and the requester's refusal
/// memory recognises (as parts of the error's text).
inline constexpr std::string_view kRefusalExpectedInit = "expected init";
inline constexpr std::string_view kRefusalNothingToPull = "nothing to pull";
inline constexpr std::string_view kRefusalAutoSyncOff = "automatic sync is off";
inline constexpr std::string_view kRefusalNoProject = "no git project";
inline constexpr std::string_view kRefusalNoBranch = "has no branch";
/// The whole sentences that carry them.
inline constexpr std::string_view kRefuseNothingToPull = "nothing to pull at that path";
inline constexpr std::string_view kRefuseAutoSyncOff = "automatic sync is off for this project on that computer";
/// "no git project at " + path + " on this computer".
std::string refuseNoProject(std::string_view path);
/// "this computer has no branch " + branch + " in " + path.
std::string refuseNoBranch(std::string_view branch, std::string_view path);

/// How long a refusal keeps a computer from being asked about the project.
inline constexpr std::chrono::seconds kRefusalFor{1800};
/// Limit of the computer list request.
inline constexpr std::chrono::seconds kComputerListWait{8};

/// What the computer sync remembers of the other computers: their display
/// names as the service lists them, the refusals they sent, and the clash
/// notice last sent for each project. Thread-safe; each computer sync
/// service keeps its own for its life.
class ComputerMemory {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  /// now: the clock of the refusals; the system clock when empty.
  explicit ComputerMemory(Clock now = {}) : now_(std::move(now)) {}

  /// Stores the display names of the listed computers that have an id and a name.
  void noteComputerNames(const std::vector<computer>& list);
  /// Display name of a source: "the online copy (<remote>)" for "remote:<remote>",
  /// else the stored name, else "another of your computers".
  std::string sourceName(std::string_view source) const;
  /// Remembers the error when its text is one of the refusals.
  void noteRefusal(std::string_view device, std::string_view project, const base::Error& err);
  /// A refusal of the project by the device is less than kRefusalFor old.
  bool refusedRecently(std::string_view device, std::string_view project) const;
  /// Records other_tip as the tip of the project's clash notice; false when
  /// the notice was already sent for that tip.
  bool noteClash(std::string_view project, std::string_view other_tip);
  /// Forgets the project's clash notice, so that any tip is told again.
  void forgetClash(std::string_view project);

 private:
  std::chrono::steady_clock::time_point time() const;

  Clock now_;
  mutable std::mutex namesMu_;  // guards names_
  std::map<std::string, std::string, std::less<>> names_;
  mutable std::mutex refusalsMu_;  // guards refusals_
  std::map<std::string, std::chrono::steady_clock::time_point, std::less<>> refusals_;
  std::mutex clashMu_;  // guards clashPushed_
  std::map<std::string, std::string, std::less<>> clashPushed_;
};

/// The texts of the clash notice: title, body, link.
std::tuple<std::string, std::string, std::string> syncClashPush(std::string_view device_id, std::string_view rel,
                                                                std::string_view from);

/// Guard of a background task: runs fn, and logs an escaping exception at
/// error level as "panic in " + what (attribute "panic") instead of letting
/// it end the agent.
void recoverLog(const base::Logger& log, std::string_view what, const std::function<void()>& fn);

}  // namespace quenlor::gitsync
