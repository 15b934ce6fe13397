// Test fixture for the sources that run programs: an engine over a temp
// folder whose automations are approved, started for real, with its waits
// handed to the test, its pushes and log records kept.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/internal/automations/approvals.h"
#include "agent/internal/automations/engine.h"
#include "agent/internal/automations/store.h"
#include "pkg/base/file.h"
#include "testsupport/log_records.h"
#include "testsupport/tempdir.h"

namespace quenlor::automations::sourcetest {

using namespace std::chrono_literals;

class SourceTest : public ::testing::Test {
 protected:
  /// Decides each wait of the engine's clock (the sources' pauses, the
  /// restart back-off): true when the whole time passed. Unset: real waits.
  std::function<bool(const base::Stop& stop, std::chrono::nanoseconds d)> sleep;

  /// Writes the automations (signed with the approval key) and starts an
  /// engine over them.
  std::shared_ptr<Engine> Start(std::vector<Automation> list, Deps deps = {}) {
    const std::string key(32, 'k');
    EXPECT_TRUE(base::WriteFileAtomic(dir_.Join("automations-approval.key"), key));
    File f;
    for (auto& a : list) {
      a.Approval = signature(key, a);
      f.Automations.push_back(a);
    }
    dir_.Write("automations.json", Encode(f));
    deps.Dir = dir_.path();
    deps.Clk.sleep = [this](const base::Stop& s, std::chrono::nanoseconds d) {
      if (sleep) return sleep(s, d);
      if (d <= 0ns) return !s.Raised();
      return !s.WaitFor(d);
    };
    deps.Notify = [this](const Alert& a) -> base::Status {
      std::lock_guard lock(mu_);
      alerts_.push_back(a);
      return base::Ok();
    };
    deps.Track = [](std::string_view, telemetry::Props) {};
    deps.Log = base::Logger(logs_);
    auto e = Engine::New(std::move(deps));
    EXPECT_TRUE(e) << e.error().message();
    if (!e) return nullptr;
    engine_ = *e;
    engine_->Start(stop_);
    return engine_;
  }

  void TearDown() override {
    if (engine_) engine_->Close();
  }

  static Automation watcher(const std::string& id, Source src) {
    Automation a;
    a.ID = id;
    a.Name = "Watch " + id;
    a.Enabled = true;
    a.Src = std::move(src);
    Action n;
    n.Type = "notify";
    a.Actions.push_back(n);
    return a;
  }

  /// The automation's recorded runs, oldest first.
  std::vector<automations::Run> Runs(const std::string& id) {
    RunQuery q;
    q.AutomationID = id;
    q.Limit = 1000;
    auto runs = engine_->store().Runs(q);
    return {runs.rbegin(), runs.rend()};
  }
  bool WaitRuns(const std::string& id, size_t n, std::chrono::milliseconds d = 20s) {
    return testsupport::WaitUntil([&] { return Runs(id).size() >= n; }, d);
  }
  std::optional<Automation> Stored(const std::string& id) { return engine_->store().Get(id); }
  bool WaitStatus(const std::string& id, const std::string& status, const std::string& error,
                  std::chrono::milliseconds d = 20s) {
    return testsupport::WaitUntil(
        [&] {
          auto a = Stored(id);
          return a && a->St.Status == status && a->St.Error == error;
        },
        d);
  }
  std::vector<Alert> Alerts() {
    std::lock_guard lock(mu_);
    return alerts_;
  }
  /// Whether any log line holds the text.
  bool Logged(const std::string& text) {
    for (const auto& e : logs_->Entries())
      if (e.line.find(text) != std::string::npos) return true;
    return false;
  }

  testsupport::TempDir dir_;
  base::Stop stop_;
  std::shared_ptr<Engine> engine_;
  std::shared_ptr<testsupport::LogRecords> logs_ = std::make_shared<testsupport::LogRecords>();
  std::mutex mu_;
  std::vector<Alert> alerts_;
};

/// Waits that return at once a given number of times (each counted and
/// recorded), then hold until the stop: a source then rests where the test
/// can see it.
class Budget {
 public:
  explicit Budget(int n) : left_(n) {}
  bool Sleep(const base::Stop& s, std::chrono::nanoseconds d) {
    if (d <= 0ns) return !s.Raised();
    {
      std::lock_guard lock(mu_);
      waits_.push_back(d);
      if (left_ > 0) {
        --left_;
        return !s.Raised();
      }
      ++parked_;
      cv_.notify_all();
    }
    s.Wait();
    return false;
  }
  /// Waits until n waits hold.
  bool WaitParked(int n = 1, std::chrono::milliseconds d = 20s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, d, [&] { return parked_ >= n; });
  }
  std::vector<std::chrono::nanoseconds> waits() {
    std::lock_guard lock(mu_);
    return waits_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int left_;
  int parked_ = 0;
  std::vector<std::chrono::nanoseconds> waits_;
};

}  // namespace quenlor::automations::sourcetest
