// A push of a project with 200 MiB of history between two of the user's
// computers: two real agent programs on loopback, each with its own
// configuration folder and files root, signed in to the service stand-in;
// a local client of the first asks it to push the project to the second
// (a new target each time) and waits for the push to end. Beside it, in the
// same run, the same work done by git alone: `git bundle create` of every
// branch, then `git fetch` from that file into a new repository. At the end
// the peak resident memory (VmHWM) of both agents is printed beside the
// size of the history.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include "agent/cmd/quenlor/frame_client_test.h"
#include "bench/agent_program.h"
#include "bench/git_repo.h"
#include "bench/timings.h"
#include "pkg/identity/identity.h"
#include "quenlor/v1/control.pb.h"
#include "testsupport/signalling.h"
#include "testsupport/standin.h"
#include "testsupport/tempdir.h"

namespace {

using namespace quenlor;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr int kCommits = 50;
constexpr size_t kFileBytes = 4u << 20;  // 50 x 4 MiB of bytes that do not compress: 200 MiB

/// One running agent: its folder, files root, process and local client.
struct Computer {
  std::unique_ptr<testsupport::TempDir> dir;
  std::string device, root;
  int logFd = -1;
  std::optional<base::Process> proc;
  std::unique_ptr<cmd::FrameClient> client;
};

/// The stand-in, two agents signed in to it, and the project on the first.
class World {
 public:
  World() : service_(server_) {
    base_ = benchsupport::MakeGitBenchDir("gitsync");
    project_ = base_ + "/project";
    MakeProject();
    if (!Start(one_, "dev-one") || !Start(two_, "dev-two")) return;
    ok_ = true;
  }
  ~World() {
    for (Computer* c : {&one_, &two_}) {
      c->client.reset();
      if (c->proc) c->proc->Terminate(5s);
      if (c->logFd >= 0) ::close(c->logFd);
    }
    std::error_code ec;
    fs::remove_all(base_, ec);
  }
  bool ok() const { return ok_; }
  const std::string& err() const { return err_; }
  Computer& one() { return one_; }
  Computer& two() { return two_; }
  const std::string& base() const { return base_; }
  /// The project as the first agent's files root names it.
  const std::string& project() const { return project_; }

  /// Peak resident memory of the agent in KiB, from /proc; 0 when unreadable.
  static long PeakKiB(Computer& c) {
    if (!c.proc) return 0;
    std::ifstream in("/proc/" + std::to_string(c.proc->pid()) + "/status");
    std::string line;
    while (std::getline(in, line))
      if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    return 0;
  }

 private:
  void MakeProject() {
    fs::create_directories(project_);
    benchsupport::Git(project_, {"init", "-q", "-b", "main"});
    std::mt19937_64 rng(42);
    std::string data(kFileBytes, '\0');
    for (int i = 0; i < kCommits; ++i) {
      for (size_t k = 0; k + 8 <= data.size(); k += 8) {
        const uint64_t v = rng();
        std::memcpy(&data[k], &v, 8);
      }
      benchsupport::Write(project_ + "/data/blob" + std::to_string(i) + ".bin", data);
      benchsupport::Git(project_, {"add", "-A"});
      benchsupport::Git(project_, {"commit", "-q", "-m", "blob " + std::to_string(i)});
    }
  }

  bool Start(Computer& c, const std::string& device) {
    c.dir = std::make_unique<testsupport::TempDir>();
    c.device = device;
    // The first computer's files root holds the project.
    c.root = device == "dev-one" ? base_ : c.dir->Join("root");
    fs::create_directories(c.root);
    auto id = identity::LoadOrCreate(c.dir->Join("identity.key"));
    if (!id) {
      err_ = "identity";
      return false;
    }
    service_.AddDevice({"tok-" + device, device, v1::DEVICE_KIND_AGENT, id->Public()});
    const std::string config =
        c.dir->Write("config.toml", "log_level = \"warn\"\ndevice_id = \"" + device + "\"\ndevice_token = \"tok-" +
                                        device + "\"\napi_url = \"" + server_.URL() + "\"\n[files]\nroot = \"" +
                                        c.root + "\"\n");
    auto p = benchsupport::StartAgentProgram(*c.dir, config, &c.logFd);
    if (!p) {
      err_ = p.error().message();
      return false;
    }
    c.proc.emplace(std::move(*p));
    if (!service_.WaitConnected(device, 30s)) {
      err_ = device + " did not sign in";
      return false;
    }
    for (int i = 0; i < 200 && !fs::exists(c.dir->Join("client.sock")); ++i) std::this_thread::sleep_for(50ms);
    c.client = std::make_unique<cmd::FrameClient>(c.dir->path(), "bench", true);
    if (!c.client->ready()) {
      err_ = device + ": no local client";
      return false;
    }
    return true;
  }

  testsupport::StandIn server_;
  testsupport::SignalService service_;
  std::string base_, project_;
  Computer one_, two_;
  bool ok_ = false;
  std::string err_;
};

// Made on first use; main ends it (its destructor stops the agents and
// removes the folders).
std::unique_ptr<World>& WorldSlot() {
  static std::unique_ptr<World> w;
  return w;
}

World& TheWorld() {
  if (!WorldSlot()) WorldSlot() = std::make_unique<World>();
  return *WorldSlot();
}

/// Pushes the project to a new target on the second computer; the outcome
/// word, or the failure.
std::string PushOnce(World& w, int n) {
  v1::CtlRequest start;
  auto* s = start.mutable_git_sync_start();
  s->set_to_device_id("dev-two");
  s->set_source_path("/project");
  s->set_target_path("/copy-" + std::to_string(n));
  auto started = w.one().client->Call(start);
  if (!started || !started->has_git_sync_start_result()) return "no session";
  const std::string id = started->git_sync_start_result().session_id();
  const auto until = std::chrono::steady_clock::now() + 600s;
  while (std::chrono::steady_clock::now() < until) {
    v1::CtlRequest status;
    status.mutable_git_sync_status()->set_session_id(id);
    auto st = w.one().client->Call(status);
    if (!st || !st->has_git_sync_status_result()) return "no status";
    const auto& r = st->git_sync_status_result();
    if (r.done()) return r.ok() ? r.outcome() : "failed: " + r.error() + r.detail();
    std::this_thread::sleep_for(20ms);
  }
  return "timed out";
}

void BM_AgentsPush200MiB(benchmark::State& state) {
  World& w = TheWorld();
  if (!w.ok()) {
    state.SkipWithError(w.err().c_str());
    return;
  }
  int n = 0;
  for (auto _ : state) {
    const std::string outcome = PushOnce(w, n);
    if (outcome != "created") {
      state.SkipWithError(outcome.c_str());
      return;
    }
    state.PauseTiming();
    std::error_code ec;
    fs::remove_all(w.two().root + "/copy-" + std::to_string(n), ec);
    ++n;
    state.ResumeTiming();
  }
}
BENCHMARK(BM_AgentsPush200MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_GitBundleAndFetch200MiB(benchmark::State& state) {
  World& w = TheWorld();
  if (!w.ok()) {
    state.SkipWithError(w.err().c_str());
    return;
  }
  const std::string bundle = w.base() + "/anchor.bundle";
  const std::string target = w.base() + "/anchor-target";
  for (auto _ : state) {
    benchsupport::Git(w.project(), {"bundle", "create", "-q", bundle, "--branches"});
    fs::create_directories(target);
    benchsupport::Git(target, {"init", "-q", "-b", "main"});
    benchsupport::Git(target, {"fetch", "--quiet", bundle, "+refs/heads/*:refs/quenlor-sync/*"});
    state.PauseTiming();
    std::error_code ec;
    fs::remove_all(target, ec);
    fs::remove(bundle, ec);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_GitBundleAndFetch200MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  int rc = benchsupport::RunBenchmarks(argc, argv, [](const benchsupport::Timings& t) {
    const double agents = t.Seconds("BM_AgentsPush200MiB");
    const double anchor = t.Seconds("BM_GitBundleAndFetch200MiB");
    std::printf("\npush of 200 MiB of history between two agents: %.2f s; git bundle create + git fetch: %.2f s",
                agents, anchor);
    if (anchor > 0) std::printf(" (ratio %.2f)", agents / anchor);
    std::printf("\n");
    World& w = TheWorld();
    if (w.ok()) {
      const long one = World::PeakKiB(w.one()), two = World::PeakKiB(w.two());
      std::printf("peak resident memory: source agent %.1f MiB, target agent %.1f MiB (history %.0f MiB)\n",
                  one / 1024.0, two / 1024.0, kCommits * kFileBytes / 1048576.0);
    }
  });
  WorldSlot().reset();
  return rc;
}
