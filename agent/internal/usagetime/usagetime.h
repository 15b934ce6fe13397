// Package usagetime measures, per project, how long the user works through
// the agent, how much of that time an assistant was at work and how much of
// it something was running, and reports the totals as the telemetry metric
// "work_time" every 15 minutes. It observes nothing itself: at every tick it
// asks its sources what is going on. It depends on base, appdetect and
// telemetry (for the default report); the sources come from the daemon.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "agent/internal/telemetry/event.h"
#include "pkg/base/log.h"
#include "pkg/base/stop.h"

namespace quenlor::usagetime {

/// One thing going on now.
struct Activity {
  std::string Kind;  ///< "ai" (an assistant works), "run" (something runs), anything else for other work
  std::string Dir;   ///< the folder concerned; may be empty
};

/// Where the tracker's time comes from; the steady clock by default.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::steady_clock::time_point Now() = 0;
  /// Waits until Now() reaches t or stop is raised; true when raised.
  virtual bool WaitUntil(const base::Stop& stop, std::chrono::steady_clock::time_point t) = 0;
};

/// The process's steady clock.
Clock& SystemClock();

struct Options {
  /// The root folder of the user's projects; may be empty or return "".
  std::function<std::string()> Root;
  /// How the agent runs: "desktop", "cloud" or "headless".
  std::string Host;
  /// Asked in order at every tick, on the tracker's task. One that throws
  /// contributes nothing.
  std::vector<std::function<std::vector<Activity>()>> Sources;
  /// The sampling period; 0 or less means 30 seconds.
  std::chrono::nanoseconds Tick{0};
  /// The reporting period; 0 or less means 15 minutes.
  std::chrono::nanoseconds Flush{0};
  /// Sends one metric; telemetry::Metric when empty.
  std::function<void(std::string_view name, telemetry::Props props, double value)> Report;
  /// The clock; SystemClock() when null. Not owned.
  Clock* clock = nullptr;
  /// Tells at debug level how many projects each report sent.
  base::Logger log;
};

class Tracker {
 public:
  explicit Tracker(Options o);
  /// Samples at every tick and reports every Flush until stop is raised,
  /// then reports once more. A tick that comes more than two ticks after
  /// the last (the computer slept) counts as one tick.
  void Run(const base::Stop& stop);

 private:
  struct Bucket {
    std::string types;
    double work = 0, ai = 0, run = 0;
  };
  void sample(double seconds);
  void flush();
  std::string typesOf(const std::string& folder);

  Options o_;
  std::map<std::string, Bucket> acc_;  // by project name; touched only by Run
  struct CachedTypes {
    std::string types;
    std::chrono::steady_clock::time_point at;
  };
  std::mutex typesMu_;
  std::map<std::string, CachedTypes> types_;  // guarded by typesMu_
};

/// The project's id in metrics: 12 lower-case hexadecimal digits of a
/// digest of the name in lower case, the same on every computer.
std::string ProjectID(std::string_view name);

/// The project a folder belongs to: its first path element below root, or
/// the project of a chat worktree ("<root>/.quenlor/worktrees/<project>/...");
/// empty outside root, for root itself and for names beginning with ".".
std::string ProjectName(std::string_view root, std::string_view folder);

/// The kinds of app a project folder holds, sorted and joined with ",":
/// "android_native", "ios_native", "phone_app", "website"; or "empty" (only
/// dot-files and the project's own docs) or "other".
std::string ProjectTypes(const std::string& folder);

}  // namespace quenlor::usagetime
