// The tests' common ground: a clean toolchain, a server state on a port of
// its own, a loopback release host for every outside host, and an Updater
// whose events, log lines and job count the tests read.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "desktop/modelserver/modelserver.h"
#include "desktop/modelserver/updater.h"
#include "desktop/store/store.h"
#include "desktop/toolchain/toolchain.h"
#include "pkg/base/file.h"
#include "pkg/base/strings.h"
#include "testsupport/closed_port.h"
#include "testsupport/ollama_standin.h"
#include "testsupport/scoped_env.h"
#include "testsupport/tempdir.h"

namespace quenlor::desktop::modelserver::testing {

namespace fs = std::filesystem;
using testsupport::OllamaReleaseHost;
using testsupport::OllamaStandinSpec;

/// "YYYY-MM-DDT12:00:00Z" of a day number.
inline std::string PublishedOn(int64_t day) {
  const std::chrono::year_month_day ymd{std::chrono::sys_days{std::chrono::days{day}}};
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT12:00:00Z", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
  return buf;
}

/// A stand-in's behaviour: its version and what it breaks.
inline OllamaStandinSpec Spec(std::string version, std::vector<std::string> breaks = {}) {
  OllamaStandinSpec s;
  s.version = std::move(version);
  s.breaks = std::move(breaks);
  return s;
}

class OllamaUpdaterTest : public ::testing::Test {
 protected:
  static constexpr int64_t kToday = 20000;

  void SetUp() override {
    // Staging folders go below this test's own temporary folder, so that
    // test programs running side by side never share one.
    tmpdir_ = std::make_unique<testsupport::ScopedEnv>("TMPDIR", tmp_.Join("tmp"));
    ASSERT_TRUE(base::MkdirAll(tmp_.Join("tmp")));
    std::error_code ec;
    fs::remove_all(store::ToolchainDir(), ec);
    ASSERT_TRUE(base::MkdirAll(store::ToolchainDir()));
    port_ = live_port_.Port();
    modelserver::Llm::Deps ld;
    ld.port = port_;
    ld.config_dir = [this] { return tmp_.path(); };
    llm_ = std::make_unique<modelserver::Llm>(std::move(ld));
  }

  void TearDown() override {
    updater_.reset();
    if (llm_) llm_->StopAndWait();
    llm_.reset();
    // The toolchain is the test program's home's, which the model server's
    // other tests share: it goes, so that none of them finds a server
    // installed that it did not install itself.
    std::error_code ec;
    fs::remove_all(store::ToolchainDir(), ec);
  }

  Updater::Deps MakeDeps() {
    Updater::Deps d;
    d.llm = llm_.get();
    const std::string base = host_.base_url();
    d.install.hosts.source = d.install.hosts.api = d.install.hosts.compat = d.install.hosts.library = base;
    d.capture_event = [this](std::string_view name, const nlohmann::json& props) {
      std::lock_guard lock(mu_);
      events_.push_back({{"name", std::string(name)}, {"props", props}});
    };
    d.start_job = [this]() -> std::shared_ptr<void> {
      ++jobs_;
      ++jobs_started_;
      return std::shared_ptr<void>(nullptr, [this](void*) { --jobs_; });
    };
    d.log = [this](const std::string& line) {
      std::lock_guard lock(mu_);
      log_.push_back(line);
    };
    d.today = [] { return kToday; };
    d.timing.request = std::chrono::milliseconds(5000);
    d.timing.ready_attempts = 40;
    d.timing.ready_pause = std::chrono::milliseconds(50);
    d.confirm_attempts = 40;
    d.confirm_pause = std::chrono::milliseconds(50);
    return d;
  }

  Updater& updater() {
    if (!updater_) updater_ = std::make_unique<Updater>(MakeDeps());
    return *updater_;
  }

  /// The live server's files, as an install leaves them.
  void InstallLive(const OllamaStandinSpec& spec) { testsupport::WriteOllamaFolder(store::OllamaDir(), spec); }

  void SetLatest(const std::string& tag, std::optional<int64_t> day) {
    OllamaReleaseHost::Latest l;
    l.tag = tag;
    if (day) l.published_at = PublishedOn(*day);
    host_.SetLatest(l);
  }

  std::vector<nlohmann::json> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<std::string> Log() {
    std::lock_guard lock(mu_);
    return log_;
  }
  std::string Marker() {
    auto text = base::ReadFile(base::JoinPath(store::ToolchainDir(), "ollama-rejected"));
    return text ? *text : "";
  }
  bool PrevExists() { return base::ExistsNoFollow(base::JoinPath(store::ToolchainDir(), "ollama.prev")); }

  testsupport::TempDir tmp_;
  std::unique_ptr<testsupport::ScopedEnv> tmpdir_;
  OllamaReleaseHost host_;
  /// The live server's port, held for the test's life.
  testsupport::HeldPort live_port_;
  uint16_t port_ = 0;
  std::unique_ptr<modelserver::Llm> llm_;
  std::unique_ptr<Updater> updater_;
  std::mutex mu_;
  std::vector<nlohmann::json> events_;
  std::vector<std::string> log_;
  std::atomic<int> jobs_{0};
  std::atomic<int> jobs_started_{0};
};

}  // namespace quenlor::desktop::modelserver::testing
