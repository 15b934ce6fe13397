// The run history's read from its end against tac and grep in the same run:
// 20 MiB of history (the current file and ".1", 10 MiB each, lines of 100
// automations with their events) and a question for one automation whose
// only run is the oldest line, so that both files are read to their start.
// Beside it `tac FILES | grep -m 1 KEY` over the same files. The figure to
// hold is the ratio (at most 2).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "agent/internal/automations/store.h"
#include "bench/fixture_dir.h"
#include "bench/timings.h"
#include "pkg/base/file.h"
#include "pkg/base/strings.h"

namespace {

using namespace quenlor;
using automations::Event;
using RunRec = automations::Run;

constexpr int kAutomations = 100;
constexpr size_t kFileBytes = 10u << 20;
const std::string kTarget = "a_target01";

/// A run as the engine writes it: a mail or health event with its text and
/// data, one or two action results.
RunRec Line(int n) {
  RunRec r;
  char id[32];
  std::snprintf(id, sizeof id, "a_%08d", n % kAutomations);
  r.ID = "e_" + std::to_string(100000000000 + n);
  r.AutomationID = id;
  r.At = 1'760'000'000'000 + int64_t{n} * 60'000;
  r.Source = n % 3 ? "email" : "http";
  r.Summary = n % 3 ? "Mail from billing@example.com: Your invoice #" + std::to_string(n) + " is ready"
                    : "https://status.example.com/health is down (503)";
  r.From = n % 3 ? "billing@example.com" : "";
  r.Outcome = n % 5 ? "notified" : "ran";
  automations::ActionResult a;
  a.Type = "notify";
  a.OK = true;
  r.Actions.push_back(a);
  if (n % 5 == 0) {
    a.Type = "run_llm";
    a.Detail = "started in the automation's chat";
    a.ChatSession = "s_" + std::to_string(n);
    r.Actions.push_back(a);
  }
  Event ev;
  ev.ID = r.ID;
  ev.AutomationID = r.AutomationID;
  ev.Source = r.Source;
  ev.At = r.At;
  ev.Summary = r.Summary;
  ev.Text = "Hello,\n\nyour invoice for the period is attached. The amount will be charged to the card on file "
            "within the next days. Reply to this mail if anything looks wrong.\n\nThanks, the billing team";
  ev.Data = R"({"from":"billing@example.com","subject":"Your invoice is ready","to":"me+bills@example.org"})";
  ev.Untrusted = n % 3 != 0;
  r.Ev = ev;
  return r;
}

struct History {
  History() {
    dir = benchsupport::MakeTreeDir("automations-history", "/dev/shm");
    // ".1" starts with the target's one run; everything after it belongs
    // to the other automations.
    std::ofstream older(dir + "/automations-runs.jsonl.1", std::ios::binary);
    RunRec first = Line(0);
    first.AutomationID = kTarget;
    first.Ev->AutomationID = kTarget;
    std::string line = automations::Encode(first) + "\n";
    older << line;
    size_t size = line.size();
    int n = 1;
    for (; size < kFileBytes; ++n) {
      line = automations::Encode(Line(n)) + "\n";
      older << line;
      size += line.size();
    }
    std::ofstream current(dir + "/automations-runs.jsonl", std::ios::binary);
    for (size = 0; size < kFileBytes; ++n) {
      line = automations::Encode(Line(n)) + "\n";
      current << line;
      size += line.size();
    }
    lines = n;
  }
  ~History() { benchsupport::RunTool({"rm", "-rf", dir}); }
  std::string dir;
  int lines = 0;
};

History& TheHistory() {
  static History h;
  return h;
}

void BM_StoreRuns(benchmark::State& state) {
  auto store = automations::Store::Open(TheHistory().dir, {});
  if (!store) {
    state.SkipWithError("the store did not open");
    return;
  }
  automations::RunQuery q;
  q.AutomationID = kTarget;
  for (auto _ : state) {
    auto runs = (*store)->Runs(q);
    if (runs.size() != 1 || runs[0].AutomationID != kTarget) state.SkipWithError("the oldest run was not found");
  }
  state.SetBytesProcessed(state.iterations() * int64_t{2} * static_cast<int64_t>(kFileBytes));
}
BENCHMARK(BM_StoreRuns)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TacGrep(benchmark::State& state) {
  const std::string& dir = TheHistory().dir;
  const std::string key = "\"automationId\":\"" + kTarget + "\"";
  const std::string script = "tac " + base::ShellQuote(dir + "/automations-runs.jsonl") + " " +
                             base::ShellQuote(dir + "/automations-runs.jsonl.1") + " | grep -m 1 " +
                             base::ShellQuote(key) + " > /dev/null";
  for (auto _ : state) benchsupport::RunTool({"/bin/sh", "-c", script});
  state.SetBytesProcessed(state.iterations() * int64_t{2} * static_cast<int64_t>(kFileBytes));
}
BENCHMARK(BM_TacGrep)->Unit(benchmark::kMillisecond)->UseRealTime();

void PrintRatio(const benchsupport::Timings& t) {
  const double store = t.Seconds("BM_StoreRuns"), tac = t.Seconds("BM_TacGrep");
  std::printf("\nRun history of %d automations, 2 x %zu MiB, %d lines; the one run asked for is the oldest\n",
              kAutomations, kFileBytes >> 20, TheHistory().lines);
  if (store > 0 && tac > 0) {
    std::printf("Runs %8.1f ms   tac | grep -m 1 %8.1f ms   ratio %5.2f (target 2.00 or less)\n", store * 1e3,
                tac * 1e3, store / tac);
  }
}

}  // namespace

int main(int argc, char** argv) { return quenlor::benchsupport::RunBenchmarks(argc, argv, PrintRatio); }
