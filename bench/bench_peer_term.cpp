// Terminal output to a phone over WebRTC, through the real agent program
// (`quenlor-agent run` signed in to the service stand-in on loopback, the
// test phone in this process):
//  - `cat` of a 20 MiB text file in a terminal whose one attached screen is
//    the phone's "term-" channel, beside tmux running the same `cat` with an
//    attached client in the same run (the ratio is printed at the end);
//  - the time from a sent offer to the first open channel, for the first
//    and the second session of a fresh agent process.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>

#include "bench/agent_program.h"
#include "bench/tmux_cat.h"
#include "pkg/base/process.h"
#include "pkg/identity/identity.h"
#include "quenlor/v1/control.pb.h"
#include "testsupport/phone.h"
#include "testsupport/signalling.h"
#include "testsupport/standin.h"
#include "testsupport/tempdir.h"

namespace {

using namespace quenlor;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr size_t kFileBytes = 20u << 20;
const char* const kEndMark = "END-OF-PEER-BENCH";

/// A 20 MiB file of 79-character lines, made once per run.
const std::string& BigFile() {
  static const std::string path = benchsupport::WriteCatFile(
      "/tmp/quenlor-bench-peer-term-" + std::to_string(getpid()) + ".txt", kFileBytes, kEndMark);
  return path;
}

/// The stand-in, the real agent signed in to it, and a phone signed in as
/// the user's phone. The agent's standard error goes to agent.log in its folder.
class World {
 public:
  World() : service_(server_) {
    auto agentID = identity::LoadOrCreate(dir_.Join("identity.key"));
    auto phoneID = identity::Generate();
    if (!agentID || !phoneID) {
      err_ = "identity";
      return;
    }
    service_.AddDevice({"tok-agent", "dev-agent", v1::DEVICE_KIND_AGENT, agentID->Public()});
    service_.AddDevice({"tok-phone", "dev-phone", v1::DEVICE_KIND_PHONE, phoneID->Public()});
    std::string config = dir_.Write("config.toml", "log_level = \"warn\"\ndevice_id = \"dev-agent\"\n"
                                                   "device_token = \"tok-agent\"\napi_url = \"" +
                                                       server_.URL() + "\"\n");
    auto p = benchsupport::StartAgentProgram(dir_, config, &log_fd_);
    if (!p) {
      err_ = p.error().message();
      return;
    }
    agent_.emplace(std::move(*p));
    if (!service_.WaitConnected("dev-agent", 30s)) {
      err_ = "the agent did not sign in";
      return;
    }
    testsupport::TestPhone::Options o;
    o.api_url = server_.URL();
    o.token = "tok-phone";
    o.identity = *phoneID;
    o.agent = "dev-agent";
    o.log = base::Logger(std::make_shared<base::TextHandler>(2, base::Level::Warn));
    auto phone = testsupport::TestPhone::Start(o);
    if (!phone) {
      err_ = phone.error().message();
      return;
    }
    phone_ = std::move(*phone);
  }
  ~World() {
    phone_.reset();
    if (agent_) agent_->Terminate(5s);
    if (log_fd_ >= 0) ::close(log_fd_);
  }

  const std::string& err() const { return err_; }
  testsupport::TestPhone& phone() { return *phone_; }

 private:
  testsupport::TempDir dir_;
  testsupport::StandIn server_;
  testsupport::SignalService service_;
  int log_fd_ = -1;
  std::optional<base::Process> agent_;
  std::unique_ptr<testsupport::TestPhone> phone_;
  std::string err_;
};

/// One request on "ctl" and its answer.
std::optional<v1::CtlResponse> Call(rtc::DataChannel& ch, testsupport::ChannelInbox& box, v1::CtlRequest req,
                                    uint64_t id) {
  req.set_req_id(id);
  if (!ch.Send(req.SerializeAsString())) return std::nullopt;
  for (;;) {
    auto m = box.Next(20s);
    if (!m) return std::nullopt;
    v1::CtlResponse r;
    if (r.ParseFromString(*m) && r.req_id() == id) return r;
  }
}

/// Counts what a "term-" channel brings and watches for the end mark. The
/// channel's message callback holds it.
class Drain {
 public:
  static std::shared_ptr<Drain> Of(const std::shared_ptr<rtc::DataChannel>& ch) {
    auto d = std::make_shared<Drain>();
    ch->OnMessage([d](std::string_view m) { d->take(m); });
    ch->OnClose([d] {
      std::lock_guard lk(d->mu_);
      d->closed_ = true;
      d->cv_.notify_all();
    });
    return d;
  }
  bool WaitReady() {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 20s, [&] { return ready_ || closed_; }) && ready_;
  }
  /// Waits for the end mark; false when the channel closed first (or after 300 s).
  bool WaitEnd() {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 300s, [&] { return end_ || closed_; }) && end_;
  }
  uint64_t bytes() const { return bytes_; }

 private:
  // On the channel's delivery task, one message at a time.
  void take(std::string_view m) {
    bytes_ += m.size();
    // A mark may straddle two messages: look at the end of the last one too.
    tail_.append(m);
    const bool end = tail_.find(kEndMark) != std::string::npos;
    const bool ready = tail_.find("ready") != std::string::npos;
    if (tail_.size() > 64) tail_.erase(0, tail_.size() - 64);
    const bool changed = (end && !end_seen_) || (ready && !ready_seen_);
    end_seen_ = end_seen_ || end;
    ready_seen_ = ready_seen_ || ready;
    if (!changed) return;
    std::lock_guard lk(mu_);
    end_ = end_seen_;
    ready_ = ready_seen_;
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool end_ = false, ready_ = false, closed_ = false;
  std::atomic<uint64_t> bytes_{0};
  std::string tail_;  // the delivery task's own, as are the two below
  bool end_seen_ = false, ready_seen_ = false;
};

double g_peer_mbps = 0, g_tmux_mbps = 0;
int g_runs = 0, g_dropped = 0;

void BM_CatToPhone_Quenlor(benchmark::State& state) {
  const std::string& file = BigFile();
  World w;
  if (!w.err().empty()) {
    state.SkipWithError(w.err().c_str());
    return;
  }
  auto s = w.phone().Connect("ctl");
  if (!s) {
    state.SkipWithError(s.error().what());
    return;
  }
  auto ctl = (*s)->First();
  auto box = testsupport::ChannelInbox::Of(ctl);
  uint64_t req = 0;
  double delivered = 0, seconds = 0;
  int dropped = 0;
  for (auto _ : state) {
    v1::CtlRequest create;
    create.mutable_terminal_create()->set_command("bash");
    create.mutable_terminal_create()->add_args("-c");
    create.mutable_terminal_create()->add_args("echo ready; read -r; cat " + file + "; read -r");
    auto created = Call(*ctl, *box, create, ++req);
    if (!created || !created->has_terminal_created()) {
      static std::string why;
      why = "terminal_create: " + (created ? created->ShortDebugString() : std::string("no answer"));
      state.SkipWithError(why.c_str());
      return;
    }
    const std::string sid = created->terminal_created().session_id();
    v1::CtlRequest attach;
    attach.mutable_terminal_attach()->set_session_id(sid);
    attach.mutable_terminal_attach()->set_cols(80);
    attach.mutable_terminal_attach()->set_rows(24);
    attach.mutable_terminal_attach()->set_client("phone");
    auto attached = Call(*ctl, *box, attach, ++req);
    auto term = (*s)->Incoming("term-" + sid);
    if (!attached || !attached->has_terminal_attached() || !term) {
      state.SkipWithError("terminal_attach failed");
      return;
    }
    auto drain = Drain::Of(term);
    if (!drain->WaitReady()) {
      state.SkipWithError("the program never started");
      return;
    }
    auto t0 = Clock::now();
    if (!term->Send("\r")) {
      state.SkipWithError("send failed");
      return;
    }
    // The terminal manager disconnects a screen that falls 8 MiB behind
    // (beyond what its channel holds): such a run counts what arrived until then.
    const bool whole = drain->WaitEnd();
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    state.SetIterationTime(secs);
    seconds += secs;
    delivered += static_cast<double>(whole ? kFileBytes : drain->bytes());
    dropped += !whole;
    v1::CtlRequest kill;
    kill.mutable_terminal_kill()->set_session_id(sid);
    (void)Call(*ctl, *box, kill, ++req);
    (void)term->Close();
  }
  g_peer_mbps = delivered / seconds / 1e6;
  g_runs = static_cast<int>(state.iterations());
  g_dropped = dropped;
  state.counters["MB_per_s"] = g_peer_mbps;
  state.counters["screen_dropped"] = dropped;
  state.SetBytesProcessed(static_cast<int64_t>(delivered));
}
BENCHMARK(BM_CatToPhone_Quenlor)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_CatToPhone_Tmux(benchmark::State& state) {
  const double seconds =
      benchsupport::TmuxCatBenchmark(state, BigFile(), "quenlor-bench-peer-" + std::to_string(getpid()), kFileBytes);
  if (seconds <= 0) return;
  g_tmux_mbps = static_cast<double>(kFileBytes) / seconds / 1e6;
  state.counters["MB_per_s"] = g_tmux_mbps;
}
BENCHMARK(BM_CatToPhone_Tmux)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

double g_first_ms = 0, g_second_ms = 0;

// A fresh agent process per iteration: its first session pays for the
// agent's certificate; the second shows the steady cost.
void BM_OfferToFirstOpenChannel(benchmark::State& state) {
  double first = 0, second = 0;
  for (auto _ : state) {
    World w;
    if (!w.err().empty()) {
      state.SkipWithError(w.err().c_str());
      return;
    }
    double ms[2] = {0, 0};
    for (double& m : ms) {
      auto s = w.phone().Offer("ctl");
      if (!s) {
        state.SkipWithError(s.error().what());
        return;
      }
      auto t0 = Clock::now();
      if (!(*s)->WaitOpen(20s)) {
        state.SkipWithError("the session did not come up");
        return;
      }
      m = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    }
    state.SetIterationTime((ms[0] + ms[1]) / 1000);
    first += ms[0];
    second += ms[1];
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["first_session_ms"] = first / n;
  state.counters["second_session_ms"] = second / n;
  g_first_ms = first / n;
  g_second_ms = second / n;
}
BENCHMARK(BM_OfferToFirstOpenChannel)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  if (g_peer_mbps > 0 && g_tmux_mbps > 0) {
    std::printf("cat of 20 MiB, one phone screen over WebRTC through the agent: %.1f MB/s (the screen was dropped "
                "behind the output in %d of %d runs); tmux %.1f MB/s; quenlor is %.2fx tmux's speed\n",
                g_peer_mbps, g_dropped, g_runs, g_tmux_mbps, g_peer_mbps / g_tmux_mbps);
  }
  if (g_first_ms > 0) {
    std::printf("offer to first open channel on loopback: first session of the agent %.0f ms, second %.0f ms\n",
                g_first_ms, g_second_ms);
  }
  unlink(BigFile().c_str());
  benchmark::Shutdown();
  return 0;
}
