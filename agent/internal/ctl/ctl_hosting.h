// The deploys that control channels start: each runs on a thread of its own
// under the agent's stop and a time limit, and the agent waits for them on
// its way out, so that none outlives what it uses.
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

/// The longest one deploy of a control channel may run.
inline constexpr std::chrono::minutes kHostingDeployLimit{30};

/// Thread-safe. Made once by the daemon and shared by every control object.
class HostingDeploys {
 public:
  /// deployer: the agent's, which runs each deploy; required.
  /// stop: raised when the agent stops, ending every running deploy.
  /// env: the build environment of one deploy, asked when it starts; empty
  /// means the agent's own.
  HostingDeploys(std::shared_ptr<hosting::Deployer> deployer, base::Stop stop,
                 std::function<std::vector<std::string>()> env,
                 std::chrono::nanoseconds limit = kHostingDeployLimit);
  /// Waits for the running deploys (Wait).
  ~HostingDeploys();
  HostingDeploys(const HostingDeploys&) = delete;
  HostingDeploys& operator=(const HostingDeploys&) = delete;

  /// Runs fn on a thread of its own with a stop that the agent's stop and
  /// the time limit raise, and the build environment. Refused (false) once
  /// Wait has begun.
  bool Start(std::function<void(const base::Stop& stop, std::vector<std::string> env)> fn);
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
  std::chrono::nanoseconds limit_;
  std::mutex mu_;  // guards tasks_ and closed_
  std::list<std::shared_ptr<Task>> tasks_;
  bool closed_ = false;
};

}  // namespace quenlor::ctl
