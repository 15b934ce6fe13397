// The agent's start-up costs: loading a typical config.toml, and the whole
// process time of the short commands (`--version`, `notify` and `alert`
// answered by a control pipe) beside `git --version`.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/internal/core/config.h"
#include "agent/internal/notify/notify.h"
#include "pkg/base/process.h"
#include "pkg/base/stop.h"

namespace {

const char* kTypicalConfig = R"(api_url = "https://api.quenlor.dev"
device_id = "4f9c2a71d0b84e3a"
device_token = "dt_0123456789abcdef0123456789abcdef"
log_level = "info"
scrollback_bytes = 2097152
keep_awake = "working"

[features]
terminal = true
files = true
forward = true
emulator = true
devices = true
git = true
exec = true
publish = true
integrations = false

[files]
root = "/home/ann/Projects"
previous_roots = ["/home/ann/Old"]
linked = [{ path = "/home/ann/apps/shop", name = "Shop" }]

[forward]
allowed_ports = [3000, 8081, 19000]

[[emulators]]
name = "Pixel 8"
platform = "android"
stream_port = 8886
stream_kind = "h264"
start = "emulator -avd Pixel_8"
stop = "adb emu kill"
)";

void BM_LoadConfig(benchmark::State& state) {
  char dir[] = "/tmp/quenlor-bench-XXXXXX";
  if (!mkdtemp(dir)) {
    state.SkipWithError("mkdtemp");
    return;
  }
  std::string path = std::string(dir) + "/config.toml";
  std::ofstream(path) << kTypicalConfig;
  for (auto _ : state) {
    auto c = quenlor::core::Load(path);
    if (!c) state.SkipWithError(c.error().message().c_str());
    benchmark::DoNotOptimize(c);
  }
  unlink(path.c_str());
  rmdir(dir);
}
BENCHMARK(BM_LoadConfig)->Unit(benchmark::kMicrosecond);

double RunOnce(const std::string& program, std::vector<std::string> args,
               std::optional<std::vector<std::string>> env = std::nullopt) {
  quenlor::base::Command cmd;
  cmd.program = program;
  cmd.args = std::move(args);
  cmd.env = std::move(env);
  auto start = std::chrono::steady_clock::now();
  auto out = quenlor::base::RunCapture(cmd, std::chrono::seconds(10));
  auto end = std::chrono::steady_clock::now();
  if (!out || !out->status.ok()) return -1;
  return std::chrono::duration<double>(end - start).count();
}

// A daemon's control pipe that takes every notification, in a folder with
// the config.toml that names it.
class AnsweringPipe {
 public:
  AnsweringPipe() {
    char dir[] = "/tmp/quenlor-bench-XXXXXX";
    if (!mkdtemp(dir)) return;
    dir_ = dir;
    config_ = dir_ + "/config.toml";
    std::ofstream(config_) << "api_url = \"https://api.quenlor.dev\"\n";
    socket_ = dir_ + "/agent.sock";
    thread_ = std::thread([this] {
      (void)quenlor::notify::Listen(
          stop_, socket_, [](const quenlor::notify::Notification&) { return quenlor::base::Ok(); },
          [](const std::string&, const std::string&) { return quenlor::notify::MergeResult{}; },
          [](const quenlor::notify::WakeRequest&) { return quenlor::notify::WakeResult{}; });
    });
  }
  ~AnsweringPipe() {
    stop_.Raise();
    if (thread_.joinable()) thread_.join();
    unlink(socket_.c_str());
    unlink(config_.c_str());
    rmdir(dir_.c_str());
  }
  const std::string& config() const { return config_; }
  const std::string& socket() const { return socket_; }

 private:
  quenlor::base::Stop stop_;
  std::string dir_, config_, socket_;
  std::thread thread_;
};

// The environment of a script the daemon started: it names the pipe.
std::vector<std::string> ScriptEnv(const std::string& socket) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.push_back("QUENLOR_NOTIFY_SOCKET=" + socket);
  return env;
}

// Whole-process time of the short commands that scripts and assistants run
// many times a session, beside `git --version` in the same run; each ratio
// to git is printed as a counter. The target is a ratio under 2.
void BM_ProcessStart(benchmark::State& state) {
  AnsweringPipe pipe;
  const auto env = ScriptEnv(pipe.socket());
  const std::string agent = QUENLOR_AGENT_BIN;
  // Waits until the pipe answers.
  for (int i = 0; i < 200 && RunOnce(agent, {"--config", pipe.config(), "notify", "ready?"}) < 0; ++i) usleep(10000);
  double git = 0, version = 0, notify = 0, alert = 0;
  int64_t n = 0;
  for (auto _ : state) {
    double g = RunOnce("git", {"--version"});
    double v = RunOnce(agent, {"--version"});
    double no = RunOnce(agent, {"--config", pipe.config(), "notify", "Build finished", "--title", "shop"});
    double al = RunOnce(agent, {"alert", "Tests failed", "--body", "3 of 120", "--level", "high"}, env);
    if (g < 0 || v < 0 || no < 0 || al < 0) {
      state.SkipWithError("a command failed");
      return;
    }
    git += g, version += v, notify += no, alert += al;
    ++n;
  }
  state.counters["git_version_ms"] = git / n * 1e3;
  state.counters["agent_version_ms"] = version / n * 1e3;
  state.counters["agent_notify_ms"] = notify / n * 1e3;
  state.counters["agent_alert_ms"] = alert / n * 1e3;
  state.counters["ratio_version_to_git"] = version / git;
  state.counters["ratio_notify_to_git"] = notify / git;
  state.counters["ratio_alert_to_git"] = alert / git;
  state.counters["target_ratio"] = 2;
}
BENCHMARK(BM_ProcessStart)->Iterations(200)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
