// Relayed inbound events after a reconnect: the service hands over what it
// held while the computer was offline, 2,000 sealed webhook calls at once.
// Each must be on the disk (written and flushed) before it is acknowledged,
// so the anchor, in the same run and the same folder kind, is the disk's
// flush rate: a loop of flushed writes of a file the size of one inbox
// record. Measured: events acknowledged per second, and events routed (run
// through their automation and recorded) per second. The figure to hold:
// acknowledgements at or above the flush rate (the writes of a burst
// overlap), never a fraction of it.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "agent/internal/automations/approvals.h"
#include "agent/internal/automations/engine.h"
#include "bench/fixture_dir.h"
#include "bench/timings.h"
#include "pkg/base/file.h"
#include "pkg/base/stop.h"
#include "pkg/sealbox/sealbox.h"
#include "quenlor/v1/signaling.pb.h"

namespace {

using namespace quenlor;

constexpr int kBurst = 2000;
constexpr int kRounds = 3;
const std::string kKey(32, 'b');
const std::string kPayload =
    R"({"method":"POST","path":"/hooks/deploy","headers":{"Content-Type":"application/json"},)"
    R"("body":"{\"ref\":\"refs/heads/main\",\"status\":\"success\",\"build\":4711}"})";

// An engine over a folder on the disk with one approved webhook automation
// (its one action notifies a callback that only counts), and bursts sealed
// to its key ahead of time.
struct Fixture {
  Fixture() {
    dir = benchsupport::MakeTreeDir("automations-inbound");
    (void)base::WriteFileAtomic(dir + "/automations-approval.key", kKey);
    automations::Automation a;
    a.ID = "a_deploys";
    a.Name = "Deploys";
    a.Enabled = true;
    a.CreatedBy = "user";
    a.Src.Type = "webhook";
    automations::Action notify;
    notify.Type = "notify";
    notify.Level = "critical";
    a.Actions.push_back(notify);
    a.Approval = automations::signature(kKey, a);
    automations::File f;
    f.Automations.push_back(a);
    (void)base::WriteFileAtomic(dir + "/automations.json", automations::Encode(f));

    automations::Deps deps;
    deps.Dir = dir;
    deps.Notify = [](const automations::Alert&) { return base::Ok(); };
    deps.Ack = [this](const std::vector<std::string>& ids) { count(acked, static_cast<int>(ids.size())); };
    deps.Changed = [this] { count(routed, 1); };
    deps.SendRoutes = [this](const v1::AutomationRoutes& r) { sealKey = r.seal_key(); };
    deps.Track = [](std::string_view, telemetry::Props) {};
    auto e = automations::Engine::New(std::move(deps));
    if (!e) return;
    engine = *e;
    engine->Start(stop);
    engine->SendRoutes();
  }
  ~Fixture() {
    if (engine) {
      engine->Close();
      engine->WaitInbound();
    }
    engine.reset();
    benchsupport::RunTool({"rm", "-rf", dir});
  }

  // kRounds bursts of sealed events, each event id used once.
  std::vector<v1::InboundEvent> Burst(const std::string& prefix) {
    std::vector<v1::InboundEvent> out;
    for (int i = 0; i < kBurst; ++i) {
      v1::InboundEvent ev;
      ev.set_event_id(prefix + std::to_string(i));
      ev.set_channel("webhook");
      ev.set_received_unix(1767261000 + i);
      ev.set_sealed(sealbox::Seal({sealKey}, ev.event_id(), kPayload).value());
      out.push_back(std::move(ev));
    }
    return out;
  }

  void count(int& n, int by) {
    std::lock_guard l(mu);
    n += by;
    cv.notify_all();
  }
  void waitFor(int& n, int want) {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return n >= want; });
  }

  std::string dir;
  base::Stop stop;
  std::shared_ptr<automations::Engine> engine;
  std::string sealKey;
  std::mutex mu;
  std::condition_variable cv;
  int acked = 0, routed = 0;
};

// One burst per iteration, timed until every event is acknowledged (then
// routed == false) or routed as well.
void Bursts(benchmark::State& state, bool untilRouted) {
  Fixture f;
  if (!f.engine || f.sealKey.empty()) {
    state.SkipWithError("the engine did not open");
    return;
  }
  std::vector<std::vector<v1::InboundEvent>> bursts;
  for (int r = 0; r < kRounds; ++r) bursts.push_back(f.Burst("ev-" + std::to_string(r) + "-"));
  int round = 0;
  for (auto _ : state) {
    int acked, routed;
    {
      std::lock_guard l(f.mu);
      acked = f.acked + kBurst;
      routed = f.routed + kBurst;
    }
    for (const auto& ev : bursts[round % kRounds]) f.engine->HandleInbound(ev);
    ++round;
    f.waitFor(untilRouted ? f.routed : f.acked, untilRouted ? routed : acked);
    state.PauseTiming();
    f.waitFor(f.routed, routed);  // the next burst starts on an empty inbox
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kBurst);
}
void BM_InboundAcked(benchmark::State& state) { Bursts(state, false); }
void BM_InboundRouted(benchmark::State& state) { Bursts(state, true); }
BENCHMARK(BM_InboundAcked)->Iterations(kRounds)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_InboundRouted)->Iterations(kRounds)->Unit(benchmark::kMillisecond)->UseRealTime();

// The anchor: flushed writes of one inbox record's size, one after the
// other, each to a new file in the same kind of folder.
void BM_FlushedWrites(benchmark::State& state) {
  const std::string dir = benchsupport::MakeTreeDir("automations-fsync");
  const std::string record =
      R"({"eventId":"ev-0-1","channel":"webhook","tag":"","receivedUnix":1767261000,"payload":)" + kPayload +
      R"(,"redelivery":0})";
  int64_t i = 0;
  for (auto _ : state) {
    const std::string path = dir + "/" + std::to_string(i++) + ".json";
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 || !base::WriteFull(fd, record) || ::fsync(fd) != 0) state.SkipWithError("write failed");
    if (fd >= 0) ::close(fd);
  }
  state.SetItemsProcessed(state.iterations());
  benchsupport::RunTool({"rm", "-rf", dir});
}
BENCHMARK(BM_FlushedWrites)->Iterations(kBurst)->Unit(benchmark::kMicrosecond)->UseRealTime();

void PrintRatio(const benchsupport::Timings& t) {
  const double flush = t.ItemsPerSecond("BM_FlushedWrites");
  const double acked = t.ItemsPerSecond("BM_InboundAcked"), routed = t.ItemsPerSecond("BM_InboundRouted");
  std::printf("\nA burst of %d sealed events after a reconnect, against the disk's flush rate\n", kBurst);
  std::printf("flushed writes of one record:  %8.0f /s\n", flush);
  if (flush > 0) {
    std::printf("events acknowledged:           %8.0f /s  (%5.2fx the flush rate)\n", acked, acked / flush);
    std::printf("events routed:                 %8.0f /s  (%5.2fx the flush rate)\n", routed, routed / flush);
  }
}

}  // namespace

int main(int argc, char** argv) { return quenlor::benchsupport::RunBenchmarks(argc, argv, PrintRatio); }
