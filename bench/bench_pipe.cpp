// The local control pipe's round trip: a notify request answered by a running
// listener, once from inside the process and once as a user or script pays
// for it, by starting quenlor-agent's notify command. `git --version` runs in
// the same program as the yardstick for a process start, and the ratio of the
// two is printed at the end.
//
// The agent program is QUENLOR_AGENT_BIN, else agent/cmd/quenlor/quenlor-agent
// of the build folder this benchmark was built in.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <string>
#include <thread>

#include "agent/internal/notify/notify.h"
#include "pkg/base/file.h"
#include "pkg/base/platform.h"
#include "pkg/base/process.h"
#include "bench/timings.h"
#include "pkg/base/strings.h"

namespace {

using namespace quenlor;
using namespace std::chrono_literals;

/// A listener on a private folder for the whole run, counting what arrives.
class Daemon {
 public:
  Daemon() {
    char tmpl[] = "/tmp/quenlor-bench-XXXXXX";
    if (!::mkdtemp(tmpl)) return;
    dir_ = tmpl;
    config_ = dir_ + "/config.toml";
    socket_ = dir_ + "/agent.sock";
    // Records are dropped: nothing is enabled below this level.
    base::Logger quiet(std::make_shared<base::TextHandler>(2, static_cast<base::Level>(1000)));
    notify::Handlers handlers;
    handlers.sender = [this](const notify::Notification&) -> base::Status {
      ++received_;
      return base::Ok();
    };
    thread_ = std::thread([this, quiet, handlers = std::move(handlers)]() mutable {
      (void)notify::Listen(stop_, socket_, std::move(handlers), quiet);
    });
    // Ready once a notification goes through.
    for (int i = 0; i < 500 && !notify::Send(base::Stop(), socket_, "ready", ""); ++i)
      std::this_thread::sleep_for(2ms);
  }
  ~Daemon() {
    stop_.Raise();
    if (thread_.joinable()) thread_.join();
    if (!dir_.empty()) {
      ::unlink((dir_ + "/agent.sock.lock").c_str());
      ::rmdir(dir_.c_str());
    }
  }
  const std::string& socket() const { return socket_; }
  const std::string& config() const { return config_; }
  long received() const { return received_; }

 private:
  std::string dir_, config_, socket_;
  base::Stop stop_;
  std::atomic<long> received_{0};
  std::thread thread_;
};

Daemon& TheDaemon() {
  static Daemon d;
  return d;
}

std::string AgentBin() {
  if (std::string env = base::Getenv("QUENLOR_AGENT_BIN"); !env.empty()) return env;
  auto self = base::ExecutablePath();
  if (!self) return "quenlor-agent";
  return base::DirName(base::DirName(*self)) + "/agent/cmd/quenlor/quenlor-agent";
}

void BM_PipeRoundTripInProcess(benchmark::State& state) {
  Daemon& d = TheDaemon();
  for (auto _ : state) {
    auto s = notify::Send(base::Stop(), d.socket(), "bench", "round trip");
    if (!s) {
      state.SkipWithError(s.error().message().c_str());
      break;
    }
  }
}
BENCHMARK(BM_PipeRoundTripInProcess)->Unit(benchmark::kMicrosecond);

void RunProcess(benchmark::State& state, base::Command cmd) {
  for (auto _ : state) {
    auto out = base::RunCapture(cmd, 30s);
    if (!out || out->status.code != 0) {
      state.SkipWithError(out ? ("exit " + std::to_string(out->status.code) + ": " + out->err).c_str()
                              : out.error().message().c_str());
      break;
    }
  }
}

void BM_AgentNotifyProcess(benchmark::State& state) {
  Daemon& d = TheDaemon();
  base::Command cmd;
  cmd.program = AgentBin();
  cmd.args = {"--config", d.config(), "notify", "--title", "bench", "round trip"};
  RunProcess(state, cmd);
}
BENCHMARK(BM_AgentNotifyProcess)->Unit(benchmark::kMillisecond);

void BM_GitVersion(benchmark::State& state) {
  base::Command cmd;
  cmd.program = "git";
  cmd.args = {"--version"};
  RunProcess(state, cmd);
}
BENCHMARK(BM_GitVersion)->Unit(benchmark::kMillisecond);

void PrintRatio(const benchsupport::Timings& t) {
  const double agent = t.Seconds("BM_AgentNotifyProcess"), git = t.Seconds("BM_GitVersion");
  if (agent <= 0 || git <= 0) return;
  std::printf("\nquenlor-agent notify (process start + pipe round trip): %.3f ms\n", agent * 1e3);
  std::printf("git --version (process start):                          %.3f ms\n", git * 1e3);
  std::printf("ratio agent notify / git --version:                     %.2f\n", agent / git);
  if (double in = t.Seconds("BM_PipeRoundTripInProcess"); in > 0)
    std::printf("pipe round trip inside the process:                     %.1f us\n", in * 1e6);
}

}  // namespace

int main(int argc, char** argv) { return quenlor::benchsupport::RunBenchmarks(argc, argv, PrintRatio); }
