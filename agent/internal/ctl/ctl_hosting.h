// The deploys that control channels start: each runs on a thread of its own
// under the agent's stop for as long as it makes progress, and the agent
// waits for them on its way out, so that none outlives what it uses.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pkg/base/stop.h"

namespace quenlor::hosting {
class Deployer;  // runs the deploys and registers them (agent/internal/hosting/hosting.h)
}  // namespace quenlor::hosting

namespace quenlor::ctl {

/// How long one deploy of a control channel may go without an event (a
/// phase, a line of its build) before it is ended. Longer than the requests
/// to the hosting service between two events may take together (at most
/// three, each with a time limit of its own of 10 minutes), so only a
/// deploy that is stuck is ended; a slow one runs as long as it takes.
inline constexpr std::chrono::minutes kHostingDeployStall{40};

/// Thread-safe. Made once by the daemon and shared by every control object.
class HostingDeploys {
 public:
  /// deployer: the agent's, which runs each deploy; required.
  /// stop: raised when the agent stops, ending every running deploy.
  /// env: the build environment of one deploy, asked when it starts; empty
  /// means the agent's own.
  /// stall: kHostingDeployStall when zero or less.
  HostingDeploys(std::shared_ptr<hosting::Deployer> deployer, base::Stop stop,
                 std::function<std::vector<std::string>()> env,
                 std::chrono::nanoseconds stall = kHostingDeployStall);
  /// Waits for the running deploys (Wait).
  ~HostingDeploys();
  HostingDeploys(const HostingDeploys&) = delete;
  HostingDeploys& operator=(const HostingDeploys&) = delete;

  /// Runs fn on a thread of its own with a watch whose stop the agent's
  /// stop raises, and so does a spell of the stall limit without a call of
  /// the watch's Progress; and the build environment. Refused (false) once
  /// Wait has begun.
  bool Start(std::function<void(base::StallStop& watch, std::vector<std::string> env)> fn);
  /// The stall limit of every deploy.
  std::chrono::nanoseconds Stall() const { return stall_; }
  /// Waits until every started deploy has returned; none starts afterwards.
  /// The caller raises the agent's stop first to end them soon.
  void Wait();

  /// The deployer the started deploys run on.
  const std::shared_ptr<hosting::Deployer>& Deploys() const { return deployer_; }

 private:
  struct Task {
    std::thread thread;
    std::atomic<bool> finished{false};
  };
  void reapFinishedLocked();

  std::shared_ptr<hosting::Deployer> deployer_;
  base::Stop stop_;
  std::function<std::vector<std::string>()> env_;
  std::chrono::nanoseconds stall_;
  std::mutex mu_;  // guards tasks_ and closed_
  std::list<std::shared_ptr<Task>> tasks_;
  bool closed_ = false;
};

}  // namespace quenlor::ctl
