// A model pull of 20,000 progress lines from the stand-in server program
// through Commands::Pull, with an emit that writes each payload out as the
// shell does: events per second and our CPU time per 1,000 events, beside
// `curl -N` reading the same stream (its time and CPU).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "bench/timings.h"
#include "desktop/modelserver/modelserver.h"
#include "desktop/store/store.h"
#include "pkg/base/json.h"
#include "pkg/base/process.h"
#include "testsupport/closed_port.h"
#include "testsupport/ollama_standin.h"
#include "testsupport/tempdir.h"

namespace {

using namespace quenlor;

constexpr int kLines = 20000;

double CpuSeconds(int who) {
  rusage ru{};
  ::getrusage(who, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// The stand-in server as a program of its own, so that its CPU is not ours.
struct Server {
  testsupport::TempDir dir;
  testsupport::HeldPort port;
  std::optional<base::Process> proc;
  Server() {
    testsupport::OllamaStandinSpec spec;
    spec.pull_progress_lines = kLines;
    testsupport::WriteOllamaFolder(dir.Join("ollama"), spec);
    base::Command cmd;
    cmd.program = dir.Join("ollama/bin/ollama");
    cmd.args = {"serve"};
    cmd.env = base::EnvironWith(
        {{"OLLAMA_HOST", "127.0.0.1:" + std::to_string(port.Port())}, {"OLLAMA_MODELS", dir.Join("models")}});
    auto p = base::Process::Start(cmd);
    if (!p) {
      std::fprintf(stderr, "start the stand-in: %s\n", p.error().message().c_str());
      std::exit(1);
    }
    proc.emplace(std::move(*p));
    for (int i = 0; i < 200 && !desktop::modelserver::OllamaAlive(port.Port()); i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
  }
  ~Server() { proc->Terminate(std::chrono::seconds(5)); }
};

Server& TheServer() {
  static Server s;
  return s;
}

double g_our_cpu_per_1000 = 0, g_events = 0;
double g_curl_cpu = 0;

void BM_PullThroughCommands(benchmark::State& state) {
  Server& srv = TheServer();
  desktop::modelserver::Llm llm({srv.port.Port(), [&] { return srv.dir.path(); }, nullptr});
  std::atomic<uint64_t> events{0}, bytes{0};
  desktop::modelserver::Commands::Deps d;
  d.llm = &llm;
  d.emit = [&](const std::string& event, const nlohmann::ordered_json& payload) {
    std::string text = base::EncodeJSON(nlohmann::ordered_json{{"event", event}, {"payload", payload}});
    bytes += text.size();
    events++;
  };
  desktop::modelserver::Commands commands(std::move(d));
  double cpu = 0;
  uint64_t n = 0;
  for (auto _ : state) {
    events = 0;
    double c0 = CpuSeconds(RUSAGE_SELF);
    commands.Pull("bench:1b");
    commands.WaitIdle();
    cpu += CpuSeconds(RUSAGE_SELF) - c0;
    n += events;
  }
  state.SetItemsProcessed(static_cast<int64_t>(n));
  g_events = static_cast<double>(n) / static_cast<double>(state.iterations());
  g_our_cpu_per_1000 = n ? cpu / static_cast<double>(n) * 1000.0 : 0;
  state.counters["events_per_pull"] = g_events;
  state.counters["cpu_ms_per_1000_events"] = g_our_cpu_per_1000 * 1000.0;
}
BENCHMARK(BM_PullThroughCommands)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_CurlReadsTheStream(benchmark::State& state) {
  Server& srv = TheServer();
  double cpu = 0;
  for (auto _ : state) {
    base::Command cmd;
    cmd.program = "curl";
    cmd.args = {"-sS",
                "-N",
                "-o",
                "/dev/null",
                "-H",
                "content-type: application/json",
                "-d",
                R"({"name":"bench:1b","stream":true})",
                "http://127.0.0.1:" + std::to_string(srv.port.Port()) + "/api/pull"};
    double c0 = CpuSeconds(RUSAGE_CHILDREN);
    auto out = base::RunCapture(cmd, std::chrono::seconds(60));
    cpu += CpuSeconds(RUSAGE_CHILDREN) - c0;
    if (!out || !out->status.ok()) {
      state.SkipWithError("curl failed");
      return;
    }
  }
  g_curl_cpu = cpu / static_cast<double>(state.iterations());
  state.counters["cpu_ms_per_pull"] = g_curl_cpu * 1000.0;
}
BENCHMARK(BM_CurlReadsTheStream)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  return benchsupport::RunBenchmarks(argc, argv, [](const benchsupport::Timings& t) {
    double ours = t.Seconds("BM_PullThroughCommands"), curl = t.Seconds("BM_CurlReadsTheStream");
    double our_cpu = g_our_cpu_per_1000 * g_events / 1000.0;
    std::printf("pull of %.0f events: ours %.1f ms (%.0f events/s, CPU %.2f ms per 1,000 events, %.1f ms a pull)\n",
                g_events, ours * 1e3, t.ItemsPerSecond("BM_PullThroughCommands"), g_our_cpu_per_1000 * 1e3,
                our_cpu * 1e3);
    std::printf("anchor curl -N: %.1f ms, CPU %.1f ms a pull\n", curl * 1e3, g_curl_cpu * 1e3);
    if (curl > 0) std::printf("ratio time ours/curl: %.2fx\n", ours / curl);
    if (g_curl_cpu > 0) std::printf("ratio CPU ours/curl: %.2fx\n", our_cpu / g_curl_cpu);
  });
}
