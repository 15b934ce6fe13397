// Events through the automations engine at 10, 100 and 1,000 automations:
// one automation's events pass its filter and send a notification (to a
// callback that only counts), while every other automation has filters and
// actions of its own that the event never meets. Beside it, in the same run,
// the anchor: appending the same run line to a file the way the history is
// written (open, append, close), which every handled event costs at least.
// The figure to hold: the cost per event stays flat as the automations
// that don't match it grow (the 1,000 to 10 ratio near 1, not near 100).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <string>

#include "agent/internal/automations/approvals.h"
#include "agent/internal/automations/engine.h"
#include "bench/fixture_dir.h"
#include "bench/timings.h"
#include "pkg/base/file.h"

namespace {

using namespace quenlor;
using automations::Automation;

const std::string kKey(32, 'b');

Automation Make(int n, bool target) {
  Automation a;
  char id[32];
  std::snprintf(id, sizeof id, "a_%08d", n);
  a.ID = target ? "a_target" : id;
  a.Name = target ? "Build watch" : "Watch " + std::to_string(n);
  a.Enabled = true;
  a.CreatedBy = "user";
  a.Src.Type = "webhook";
  a.Src.Tag = "t" + std::to_string(n);
  a.Filt.Match["summary"] = {target ? "^build" : "^deploy " + std::to_string(n)};
  a.Filt.Exclude["text"] = {"noise", "(?i)ignore me"};
  automations::Action notify;
  notify.Type = "notify";
  notify.Title = "{{automation.name}}: {{event.summary}}";
  a.Actions.push_back(notify);
  a.Approval = automations::signature(kKey, a);
  return a;
}

struct Fixture {
  explicit Fixture(int n) {
    dir = benchsupport::MakeTreeDir("automations-engine", "/dev/shm");
    (void)base::WriteFileAtomic(dir + "/automations-approval.key", kKey);
    automations::File f;
    for (int i = 0; i + 1 < n; ++i) f.Automations.push_back(Make(i, false));
    f.Automations.push_back(Make(n, true));
    (void)base::WriteFileAtomic(dir + "/automations.json", automations::Encode(f));
    automations::Deps deps;
    deps.Dir = dir;
    deps.Notify = [this](const automations::Alert&) -> base::Status {
      ++pushes;
      return base::Ok();
    };
    deps.Track = [](std::string_view, telemetry::Props) {};
    auto e = automations::Engine::New(std::move(deps));
    if (e) engine = *e;
  }
  ~Fixture() {
    if (engine) engine->Close();
    engine.reset();
    benchsupport::RunTool({"rm", "-rf", dir});
  }
  std::string dir;
  std::shared_ptr<automations::Engine> engine;
  std::atomic<int64_t> pushes{0};
};

Fixture& TheFixture(int n) {
  static std::map<int, std::unique_ptr<Fixture>> fixtures;
  auto& f = fixtures[n];
  if (!f) f = std::make_unique<Fixture>(n);
  return *f;
}

automations::Event BuildEvent(int64_t i) {
  automations::Event ev;
  ev.ID = "e_" + std::to_string(100000000000 + i);
  ev.Source = "webhook";
  ev.Summary = "build 4711 failed on main";
  ev.Text = "step test: 3 failures";
  ev.Data = R"({"branch":"main","build":4711,"status":"failed"})";
  return ev;
}

void EngineEvents(benchmark::State& state, int automations) {
  Fixture& f = TheFixture(automations);
  if (!f.engine) {
    state.SkipWithError("the engine did not open");
    return;
  }
  int64_t i = 0;
  for (auto _ : state) {
    auto run = f.engine->HandleEvent("a_target", BuildEvent(i++));
    if (run.Outcome != "notified") state.SkipWithError(("the event ended " + run.Outcome).c_str());
  }
  state.SetItemsProcessed(state.iterations());
}
void BM_Engine10(benchmark::State& state) { EngineEvents(state, 10); }
void BM_Engine100(benchmark::State& state) { EngineEvents(state, 100); }
void BM_Engine1000(benchmark::State& state) { EngineEvents(state, 1000); }
BENCHMARK(BM_Engine10)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Engine100)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Engine1000)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_AppendLine(benchmark::State& state) {
  const std::string dir = benchsupport::MakeTreeDir("automations-append", "/dev/shm");
  const std::string path = dir + "/runs.jsonl";
  automations::Run run;
  run.ID = "e_1";
  run.AutomationID = "a_target";
  run.Summary = "build 4711 failed on main";
  run.Source = "webhook";
  run.Outcome = "notified";
  run.Actions.push_back({"notify", true, "", ""});
  run.Ev = BuildEvent(1);
  for (auto _ : state) {
    const std::string line = automations::Encode(run) + "\n";
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0 || !base::WriteFull(fd, line)) state.SkipWithError("append failed");
    if (fd >= 0) ::close(fd);
  }
  state.SetItemsProcessed(state.iterations());
  benchsupport::RunTool({"rm", "-rf", dir});
}
BENCHMARK(BM_AppendLine)->Unit(benchmark::kMicrosecond)->UseRealTime();

void PrintRatio(const benchsupport::Timings& t) {
  const double anchor = t.Seconds("BM_AppendLine");
  const double e10 = t.Seconds("BM_Engine10"), e100 = t.Seconds("BM_Engine100"), e1000 = t.Seconds("BM_Engine1000");
  std::printf("\nOne automation's events through the engine beside the other automations\n");
  for (auto [n, s] : {std::pair{10, e10}, std::pair{100, e100}, std::pair{1000, e1000}}) {
    if (s > 0 && anchor > 0)
      std::printf("%5d automations: %8.1f us an event, %8.0f events/s, %5.2fx the bare history append\n", n, s * 1e6,
                  1 / s, s / anchor);
  }
  if (e10 > 0 && e1000 > 0)
    std::printf("cost at 1000 / cost at 10: %5.2f (target: far below 100, the linear growth)\n", e1000 / e10);
}

}  // namespace

int main(int argc, char** argv) { return quenlor::benchsupport::RunBenchmarks(argc, argv, PrintRatio); }
