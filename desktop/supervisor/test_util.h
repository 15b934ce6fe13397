// Test fixtures of the supervisor's tests: a small asynchronous runtime, a
// recorder of the events sent to the page, and a folder set-up with a
// configuration folder and a log folder of its own.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/supervisor/supervisor.h"
#include "pkg/base/file.h"
#include "testsupport/scoped_env.h"
#include "testsupport/tempdir.h"

namespace quenlor::desktop::supervisor {

/// Runs posted tasks on a thread of its own, delayed ones when they are due
/// (or never, with run_delayed false); remembers every delay asked for.
/// Tasks still waiting at destruction are dropped.
class TestRuntime {
 public:
  explicit TestRuntime(bool run_delayed = true) : run_delayed_(run_delayed) {
    thread_ = std::thread([this] { Loop(); });
  }
  ~TestRuntime() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  void Post(std::function<void()> fn) { Add(0, std::move(fn)); }
  void PostAfter(int64_t ms, std::function<void()> fn) {
    {
      std::lock_guard lock(mu_);
      delays_.push_back(ms);
    }
    if (run_delayed_) Add(ms, std::move(fn));
  }
  std::vector<int64_t> Delays() {
    std::lock_guard lock(mu_);
    return delays_;
  }
  /// How many tasks have run to their end.
  int Ran() {
    std::lock_guard lock(mu_);
    return ran_;
  }

 private:
  void Add(int64_t ms, std::function<void()> fn) {
    {
      std::lock_guard lock(mu_);
      tasks_.emplace(std::chrono::steady_clock::now() + std::chrono::milliseconds(ms), std::move(fn));
    }
    cv_.notify_all();
  }
  void Loop() {
    std::unique_lock lock(mu_);
    while (!done_) {
      if (tasks_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto due = tasks_.begin()->first;
      if (std::chrono::steady_clock::now() < due) {
        cv_.wait_until(lock, due);
        continue;
      }
      auto fn = std::move(tasks_.begin()->second);
      tasks_.erase(tasks_.begin());
      lock.unlock();
      fn();
      lock.lock();
      ++ran_;
    }
  }
  const bool run_delayed_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> tasks_;
  std::vector<int64_t> delays_;
  int ran_ = 0;
  bool done_ = false;
  std::thread thread_;
};

/// Every event sent to the page, with waits on them.
class Events {
 public:
  void Add(const std::string& name, const nlohmann::json& payload) {
    {
      std::lock_guard lock(mu_);
      list_.emplace_back(name, payload);
      ++version_;
    }
    cv_.notify_all();
  }
  /// The status texts of the agent://status events, in order.
  std::vector<std::string> Statuses() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& [n, p] : list_) {
      if (n == "agent://status") out.push_back(p["status"].get<std::string>());
    }
    return out;
  }
  /// The agent://log lines, in order.
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& [n, p] : list_) {
      if (n == "agent://log") out.push_back(p.get<std::string>());
    }
    return out;
  }
  bool HasLine(const std::string& part) {
    for (const std::string& l : Lines()) {
      if (l.find(part) != std::string::npos) return true;
    }
    return false;
  }
  /// Waits until cond (which looks at the events) holds; false after the
  /// deadline. cond is tried again after every new event.
  bool Wait(const std::function<bool()>& cond, std::chrono::seconds deadline = std::chrono::seconds(30)) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    std::unique_lock lock(mu_);
    for (;;) {
      const uint64_t seen = version_;
      lock.unlock();
      if (cond()) return true;
      lock.lock();
      if (!cv_.wait_until(lock, end, [&] { return version_ != seen; })) return false;
    }
  }
  bool WaitLine(const std::string& part) {
    return Wait([&] { return HasLine(part); });
  }
  /// Waits for the status sequence to reach n entries.
  bool WaitStatuses(size_t n) {
    return Wait([&] { return Statuses().size() >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, nlohmann::json>> list_;
  uint64_t version_ = 0;
};

/// A configuration folder (QUENLOR_CONFIG_DIR) and a log folder, the
/// runtime, the recorder, and Deps wired to them.
struct Folders {
  explicit Folders(bool run_delayed = true) : runtime(run_delayed), env("QUENLOR_CONFIG_DIR", dir.Join("cfg")) {
    base::MkdirAll(dir.Join("cfg"));
  }
  std::string Cfg(const std::string& name) const { return dir.Join("cfg/" + name); }
  std::string Log(const std::string& name) const { return dir.Join("logs/" + name); }
  Deps MakeDeps(const std::string& program) {
    Deps d;
    d.emit = [this](const std::string& n, const nlohmann::json& p) { events.Add(n, p); };
    d.post = [this](std::function<void()> fn) { runtime.Post(std::move(fn)); };
    d.post_after = [this](int64_t ms, std::function<void()> fn) { runtime.PostAfter(ms, std::move(fn)); };
    d.log_dir = [this]() -> base::Result<std::string> { return dir.Join("logs"); };
    d.agent_program = [program]() -> base::Result<std::string> { return program; };
    return d;
  }

  testsupport::TempDir dir;
  TestRuntime runtime;
  Events events;
  testsupport::ScopedEnv env;
};

}  // namespace quenlor::desktop::supervisor
