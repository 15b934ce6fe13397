// The agent's start-up costs: loading a typical config.toml, the whole
// process time of the short commands (`--version`, `notify` and `alert`
// answered by a control pipe) beside `git --version`, and what an idle
// `quenlor-agent run` signed in to the service stand-in holds: resident
// memory (target: at most 12 MiB) and the part of it no other process
// shares, threads (each named) and the shared libraries it maps.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agent/internal/core/config.h"
#include "agent/internal/notify/notify.h"
#include "bench/agent_program.h"
#include "pkg/base/file.h"
#include "pkg/base/process.h"
#include "pkg/base/stop.h"
#include "pkg/base/strings.h"
#include "pkg/identity/identity.h"
#include "testsupport/signalling.h"
#include "testsupport/standin.h"
#include "testsupport/tempdir.h"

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
    quenlor::notify::Handlers handlers;
    handlers.sender = [](const quenlor::notify::Notification&) { return quenlor::base::Ok(); };
    handlers.merge = [](const std::string&, const std::string&) { return quenlor::notify::MergeResult{}; };
    handlers.wake = [](const quenlor::notify::WakeRequest&) { return quenlor::notify::WakeResult{}; };
    thread_ = std::thread([this, handlers = std::move(handlers)]() mutable {
      (void)quenlor::notify::Listen(stop_, socket_, std::move(handlers));
    });
  }
  ~AnsweringPipe() {
    stop_.Raise();
    if (thread_.joinable()) thread_.join();
    // Everything the pipe left there too (its lock file).
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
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

/// A number from a "Key:   value kB" line of /proc/<pid>/status; 0 when missing.
long StatusField(pid_t pid, const std::string& key) {
  auto text = quenlor::base::ReadFile("/proc/" + std::to_string(pid) + "/status");
  if (!text) return 0;
  for (const std::string& line : quenlor::base::Split(*text, '\n')) {
    if (!quenlor::base::HasPrefix(line, key + ":")) continue;
    std::string v(quenlor::base::TrimSpace(line.substr(key.size() + 1)));
    return quenlor::base::ParseInt(v.substr(0, v.find(' '))).value_or(0);
  }
  return 0;
}

/// The pages of pid that no other process maps (Private_Clean and
/// Private_Dirty of /proc/<pid>/smaps_rollup), in kB; 0 when unreadable.
long PrivatePages(pid_t pid) {
  auto text = quenlor::base::ReadFile("/proc/" + std::to_string(pid) + "/smaps_rollup");
  if (!text) return 0;
  long kb = 0;
  for (const std::string& line : quenlor::base::Split(*text, '\n')) {
    if (!quenlor::base::HasPrefix(line, "Private_")) continue;
    auto fields = quenlor::base::Fields(line);
    if (fields.size() >= 2) kb += static_cast<long>(quenlor::base::ParseInt(fields[1]).value_or(0));
  }
  return kb;
}

// An idle agent: signed in to the stand-in, serving its sockets, nothing
// asked of it. Sampled for three seconds once it has settled; the largest
// figures count.
void BM_IdleDaemon(benchmark::State& state) {
  using namespace std::chrono_literals;
  quenlor::testsupport::StandIn server;
  quenlor::testsupport::SignalService service(server);
  quenlor::testsupport::TempDir dir;
  auto id = quenlor::identity::LoadOrCreate(dir.Join("identity.key"));
  if (!id) {
    state.SkipWithError("identity");
    return;
  }
  service.AddDevice({"tok-idle", "dev-idle", quenlor::v1::DEVICE_KIND_AGENT, id->Public()});
  std::filesystem::create_directories(dir.Join("root"));
  const std::string config = dir.Write(
      "config.toml", "log_level = \"warn\"\ndevice_id = \"dev-idle\"\ndevice_token = \"tok-idle\"\napi_url = \"" +
                         server.URL() + "\"\n[files]\nroot = \"" + dir.Join("root") + "\"\n");
  int log_fd = -1;
  auto agent = quenlor::benchsupport::StartAgentProgram(dir, config, &log_fd);
  if (!agent) {
    state.SkipWithError(agent.error().message().c_str());
    return;
  }
  const pid_t pid = agent->pid();
  bool up = service.WaitConnected("dev-idle", 30s);
  for (int i = 0; up && i < 300 && !quenlor::base::FileExists(dir.Join("client.sock")); ++i)
    std::this_thread::sleep_for(10ms);
  long rss = 0, priv = 0, threads = 0;
  size_t libraries = 0, unnamed = 0;
  for (auto _ : state) {
    std::this_thread::sleep_for(1s);  // whatever start-up began has finished
    for (int i = 0; i < 30; ++i) {
      rss = std::max(rss, StatusField(pid, "VmRSS"));
      priv = std::max(priv, PrivatePages(pid));
      threads = std::max(threads, StatusField(pid, "Threads"));
      std::this_thread::sleep_for(100ms);
    }
  }
  // The shared libraries mapped, and the threads that kept the program's
  // name (the main thread always does).
  if (auto maps = quenlor::base::ReadFile("/proc/" + std::to_string(pid) + "/maps")) {
    std::set<std::string> libs;
    for (const std::string& line : quenlor::base::Split(*maps, '\n'))
      if (auto at = line.find('/'); at != std::string::npos && line.find(".so", at) != std::string::npos)
        libs.insert(line.substr(at));
    libraries = libs.size();
    std::string names;
    for (const auto& l : libs) names += " " + l.substr(l.rfind('/') + 1);
    std::fprintf(stderr, "idle agent maps:%s\n", names.c_str());
  }
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& e : std::filesystem::directory_iterator(tasks)) {
    auto comm = quenlor::base::ReadFile(e.path().string() + "/comm");
    if (!comm) continue;
    std::fprintf(stderr, "idle agent thread: %s\n", std::string(quenlor::base::TrimSpace(*comm)).c_str());
    if (quenlor::base::TrimSpace(*comm) == "quenlor-agent" && e.path().filename() != std::to_string(pid)) ++unnamed;
  }
  (void)agent->Terminate(5s);
  if (log_fd >= 0) ::close(log_fd);
  if (!up) {
    state.SkipWithError("the agent did not sign in");
    return;
  }
  state.counters["rss_MiB"] = static_cast<double>(rss) / 1024.0;
  state.counters["target_rss_MiB"] = 12;
  // What no other process shares: resident pages of the libraries count in
  // rss_MiB however many programs map them.
  state.counters["private_MiB"] = static_cast<double>(priv) / 1024.0;
  state.counters["threads"] = static_cast<double>(threads);
  state.counters["unnamed_threads"] = static_cast<double>(unnamed);
  state.counters["shared_libraries"] = static_cast<double>(libraries);
}
BENCHMARK(BM_IdleDaemon)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
