// A service for the tests of the check, the loop and the self-test: the
// loopback update feed with a signer, a Linux helper whose sudo, dpkg-query,
// rpm and update helper are testsupport's stand-ins in a folder of the test
// (put first on PATH), a clock that the service's own waits move forward, and
// every event, tray refresh and log line recorded.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "desktop/busy/busy.h"
#include "desktop/linux_helper/helper.h"
#include "desktop/updates/updates.h"
#include "pkg/base/file.h"
#include "pkg/base/json.h"
#include "pkg/base/stop.h"
#include "pkg/base/strings.h"
#include "testsupport/scoped_env.h"
#include "testsupport/tempdir.h"
#include "testsupport/update_feed.h"
#include "testsupport/update_helper_standin.h"

namespace quenlor::desktop::updates::testing {

using linux_helper::BundleType;
using std::chrono::seconds;

inline std::string PathWithStandIns(const std::string& bin) {
  const char* old = std::getenv("PATH");
  return bin + ":" + (old ? old : "/usr/bin:/bin");
}

class ServiceTest : public ::testing::Test {
 protected:
  static constexpr const char* kRunning = "0.2.48";

  ServiceTest() : path_("PATH", PathWithStandIns(tools_.Bin())) {
    SetRule(1);
    paths_.deb_sources = dir_.Join("etc/quenlor.sources");
    paths_.rpm_repo = dir_.Join("etc/quenlor.repo");
    paths_.helper = tools_.Helper();
    timings_ = Timings{};
  }

  ~ServiceTest() override {
    stop_.Raise();
    updates_.reset();
  }

  // 0: the helper runs without a password; anything else: it would need one.
  void SetRule(int rule) { tools_.SetRule(rule); }
  // A repository install of that kind (its repository file made).
  void RepositoryInstall(BundleType bundle) {
    bundle_ = bundle;
    dir_.Write(bundle == BundleType::kRpm ? "etc/quenlor.repo" : "etc/quenlor.sources", "repository\n");
  }
  void SetInstalled(const std::string& version) { tools_.SetInstalled(version); }
  void SetLatest(const std::string& text) { tools_.SetLatest(text); }

  std::string ConfigDir() const { return dir_.Join("config"); }
  std::string DownloadDir() const { return dir_.Join("downloads"); }

  // The service (made anew: the helper's once-only answer goes with it).
  Updates& Make() {
    updates_.reset();
    helper_ = std::make_unique<linux_helper::Helper>(
        linux_helper::Helper::Deps{.bundle = bundle_, .version = kRunning, .paths = paths_});
    busy_ = std::make_unique<busy::Busy>(busy::Busy::Deps{
        .agent_running = nullptr,
        .sign_in_running = [this] { return sign_in_.load(); },
        .now = [this] { return Now(); },
    });
    Updates::Deps d;
    d.version = kRunning;
    d.config_dir = [this] { return ConfigDir(); };
    d.feed = FeedConfig{
        .endpoints = {feed_.Endpoint()},
        .pubkey = signer_.PublicKey(),
        .target = "linux-x86_64",
        .bundle_type = std::string(linux_helper::BundleTypeName(bundle_)),
        .ca_file = feed_.CAFile(),
        .download = limits_,
    };
    d.download_dir = [this]() -> base::Result<std::string> { return DownloadDir(); };
    d.helper = helper_.get();
    d.busy = busy_.get();
    d.agent_state = [] { return supervisor::State::kStopped; };
    d.stop_agent = [] {};
    d.start_agent = [] {};
    d.main_window_visible = [] { return false; };
    d.main_window_focused = [] { return false; };
    d.user_idle_time = [] { return std::nullopt; };
    d.program_path = [this]() -> std::optional<std::string> { return program_; };
    d.watchdog_program = [] { return std::string(); };
    d.restart = [this](const std::string& program) {
      std::lock_guard lock(mu_);
      restarts_.push_back(program);
      return true;
    };
    d.exit_process = [this](int status) {
      std::lock_guard lock(mu_);
      exits_.push_back(status);
    };
    d.emit = [this](const std::string& event, const nlohmann::ordered_json& payload) {
      std::lock_guard lock(mu_);
      events_.push_back(event + " " + base::EncodeJSON(payload));
    };
    d.refresh_tray = [this] { ++trays_; };
    d.push_log = [this](std::string_view line) {
      std::lock_guard lock(mu_);
      log_.emplace_back(line);
      timed_log_.emplace_back(Elapsed(), std::string(line));
    };
    d.write_stderr = [this](std::string_view line) {
      std::lock_guard lock(mu_);
      stderr_.emplace_back(line);
    };
    if (fake_clock_) {
      d.now = [this] { return Now(); };
      d.pause = [this](std::chrono::milliseconds wait) { return Advance(wait); };
    }
    d.stop = &stop_;
    d.timings = timings_;
    updates_ = std::make_unique<Updates>(std::move(d));
    return *updates_;
  }

  // The fake clock: the service's waits move it on at once; a wait that
  // reaches `until_` ends the run as the stop would.
  Clock::time_point Now() const {
    std::lock_guard lock(clock_mu_);
    return now_;
  }
  int64_t Elapsed() const { return std::chrono::duration_cast<seconds>(Now() - start_).count(); }
  bool Advance(std::chrono::milliseconds wait) {
    Clock::time_point t;
    {
      std::lock_guard lock(clock_mu_);
      pauses_.push_back(wait);
      now_ += wait;
      t = now_;
    }
    if (at_) at_(std::chrono::duration_cast<seconds>(t - start_).count());
    return t < until_ && !stop_.Raised();
  }
  void RunLoopFor(seconds s) {
    until_ = start_ + s;
    updates_->RunLoop();
  }

  // A package of the new version, offered by the feed at /pkg/<name>.
  std::string MakePackage(const std::string& name, const std::string& content) {
    testsupport::TempDir src;
    src.Write("quenlor", content);
    const std::string path = dir_.Join("packages/" + name);
    (void)base::MkdirAll(base::DirName(path));
    EXPECT_TRUE(testsupport::PackTarGz(src.path(), path));
    return path;
  }
  std::string Offer(const std::string& version, const std::string& name = "") {
    const std::string file = name.empty() ? "quenlor-" + version + ".tar.gz" : name;
    const std::string package = MakePackage(file, "program " + version + "\n");
    const std::string path = "/pkg/" + file;
    feed_.ServeFile(path, package);
    feed_.SetManifest(testsupport::UpdateFeed::Manifest(version, feed_.URL(path), signer_.Sign(package)));
    return path;
  }

  std::vector<std::string> Downloads() const {
    auto names = base::ListNames(DownloadDir());
    return names ? *names : std::vector<std::string>{};
  }
  std::vector<std::string> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<std::string> Log() {
    std::lock_guard lock(mu_);
    return log_;
  }
  std::vector<std::pair<int64_t, std::string>> TimedLog() {
    std::lock_guard lock(mu_);
    return timed_log_;
  }
  std::vector<std::string> Lines(const std::string& file) const {
    auto text = base::ReadFile(dir_.Join(file));
    if (!text) return {};
    auto lines = base::Split(*text, '\n');
    if (!lines.empty() && lines.back().empty()) lines.pop_back();
    return lines;
  }

  testsupport::TempDir dir_;
  // The stand-ins' logs and answers are files of dir_ itself.
  testsupport::UpdateHelperStandIn tools_{dir_.path()};
  testsupport::ScopedEnv path_;
  testsupport::UpdateFeed feed_;
  testsupport::TestSigner signer_;
  linux_helper::Paths paths_;
  BundleType bundle_ = BundleType::kAppImage;
  Timings timings_;
  DownloadLimits limits_;
  std::optional<std::string> program_;
  bool fake_clock_ = false;
  std::function<void(int64_t elapsed)> at_;
  std::atomic<bool> sign_in_{false};

  mutable std::mutex clock_mu_;
  const Clock::time_point start_ = Clock::time_point{} + std::chrono::hours(1000);
  Clock::time_point now_ = start_;
  Clock::time_point until_ = start_;
  std::vector<std::chrono::milliseconds> pauses_;

  std::mutex mu_;
  std::vector<std::string> events_, log_, stderr_, restarts_;
  std::vector<std::pair<int64_t, std::string>> timed_log_;
  std::vector<int> exits_;
  std::atomic<int> trays_{0};

  base::Stop stop_;
  std::unique_ptr<linux_helper::Helper> helper_;
  std::unique_ptr<busy::Busy> busy_;
  std::unique_ptr<Updates> updates_;
};

}  // namespace quenlor::desktop::updates::testing
