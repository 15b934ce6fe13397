// The exec service over the local client socket. Two measures, each beside
// an anchor in the same run, with the ratio printed at the end:
// - output throughput of a session run (replay buffer on) of `cat` of a
//   64 MiB file to one client, beside `cat` of the same file into a pipe;
// - a reconnect's replay of an 8 MiB history, time to the last byte,
//   beside gzip (zlib, default level) of the same bytes and `cat` of them.
#include <benchmark/benchmark.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "agent/internal/exec/replay_batch.h"
#include "agent/internal/exec/serve.h"
#include "agent/internal/exec/sessions.h"
#include "agent/internal/localclient/localclient.h"
#include "agent/internal/peer/local/local.h"
#include "bench/local_agent.h"
#include "bench/pipe_anchor.h"
#include "bench/timings.h"
#include "pkg/base/file.h"
#include "pkg/base/process.h"
#include "quenlor/v1/exec.pb.h"

namespace {

using namespace quenlor;
using namespace std::chrono_literals;

// Far beyond the session's 8 MiB replay buffer: a client that reads, if
// slower than cat, holds the process back and gets the whole output.
constexpr size_t kFlood = 64u << 20;
constexpr size_t kHistory = 8u << 20;

std::string Pattern(size_t n) {
  // Log-like text: lines of counters and words, compressible as output is.
  std::string s;
  s.reserve(n + 64);
  for (size_t i = 0; s.size() < n; ++i) s += "line " + std::to_string(i) + " status=ok elapsed=" + std::to_string(i % 977) + "ms\n";
  s.resize(n);
  return s;
}

/// A local socket server whose "exec-" channels go to the exec service,
/// with the files the runs print.
class Agent {
 public:
  Agent() {
    cfg_.Enabled = true;
    cfg_.sessions = &sessions_;
    flood_file_ = server_.dir() + "/flood";
    history_file_ = server_.dir() + "/history";
    (void)base::WriteFileAtomic(flood_file_, Pattern(kFlood), 0600);
    (void)base::WriteFileAtomic(history_file_, Pattern(kHistory), 0600);
  }
  localclient::Client* client() { return server_.client(); }
  const std::string& flood_file() const { return flood_file_; }
  const std::string& history_file() const { return history_file_; }

 private:
  exec::Sessions sessions_;
  exec::Config cfg_;
  benchsupport::LocalAgent server_{"exec", [this](peer::DataChannelPtr ch, const base::Logger& quiet) {
                                     if (ch->Label().starts_with("exec-")) return exec::Serve(std::move(ch), cfg_, quiet);
                                     (void)ch->Close();
                                   }};
  std::string flood_file_, history_file_;
};

Agent& TheAgent() {
  static Agent a;
  return a;
}

std::string Start(std::vector<std::string> argv, const std::string& session, uint64_t resume) {
  v1::ExecStart s;
  for (auto& a : argv) s.add_argv(a);
  s.set_session_id(session);
  s.set_resume_seq(resume);
  return s.SerializeAsString();
}

/// Reads a session channel until the exit frame arrives (live or replayed);
/// returns the output bytes, or -1 on a protocol failure.
long long ReadToExit(localclient::Channel& ch) {
  long long bytes = 0;
  while (auto m = ch.Msgs.RecvFor(30s)) {
    v1::ExecFrame f;
    if (!f.ParseFromString(*m)) return -1;
    if (f.has_output()) bytes += static_cast<long long>(f.output().data().size());
    if (f.has_exit()) return bytes;
    if (f.has_error()) {
      std::fprintf(stderr, "exec error: %s\n", f.error().message().c_str());
      return -1;
    }
    if (f.has_replay()) {
      // Unpack the batch as a client must.
      auto frames = exec::UnpackReplay(f.replay());
      if (!frames) return -1;
      bool exited = false;
      for (const auto& inner : *frames) {
        if (inner.has_output()) bytes += static_cast<long long>(inner.output().data().size());
        exited = exited || inner.has_exit();
      }
      if (exited) return bytes;
    }
  }
  return -1;
}

std::atomic<int> g_session{0};

void BM_ExecSessionOutput(benchmark::State& state) {
  Agent& a = TheAgent();
  for (auto _ : state) {
    const std::string id = "flood-" + std::to_string(g_session++);
    auto ch = a.client()->Open("exec-" + id);
    if (!ch || !(*ch)->Send(Start({"cat", a.flood_file()}, id, 0))) {
      state.SkipWithError("could not open an exec channel");
      break;
    }
    long long got = ReadToExit(**ch);
    (*ch)->Close();
    if (got != static_cast<long long>(kFlood)) {
      state.SkipWithError(("output incomplete: " + std::to_string(got)).c_str());
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFlood));
}
BENCHMARK(BM_ExecSessionOutput)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CatIntoPipe(benchmark::State& state) {
  Agent& a = TheAgent();
  for (auto _ : state)
    if (!benchsupport::CatIntoPipe(state, a.flood_file(), kFlood)) break;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFlood));
}
BENCHMARK(BM_CatIntoPipe)->Unit(benchmark::kMillisecond)->UseRealTime();

/// A session that has printed the 8 MiB history and ended.
const std::string& HistorySession() {
  static std::string id = [] {
    Agent& a = TheAgent();
    std::string s = "history";
    auto ch = a.client()->Open("exec-" + s);
    if (ch && (*ch)->Send(Start({"cat", a.history_file()}, s, 0))) {
      (void)ReadToExit(**ch);
      (*ch)->Close();
    }
    return s;
  }();
  return id;
}

void BM_ExecReplay8MiB(benchmark::State& state) {
  Agent& a = TheAgent();
  const std::string& id = HistorySession();
  for (auto _ : state) {
    auto ch = a.client()->Open("exec-re-" + std::to_string(g_session++));
    // resume 0: the whole history, as a client that lost everything.
    if (!ch || !(*ch)->Send(Start({"cat"}, id, 0))) {
      state.SkipWithError("could not open an exec channel");
      break;
    }
    long long got = ReadToExit(**ch);
    (*ch)->Close();
    if (got <= 0) {
      state.SkipWithError("replay incomplete");
      break;
    }
    state.counters["replayed_bytes"] = static_cast<double>(got);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kHistory));
}
BENCHMARK(BM_ExecReplay8MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GzipHistory(benchmark::State& state) {
  const std::string data = Pattern(kHistory);
  std::vector<unsigned char> out(compressBound(static_cast<uLong>(data.size())) + 64);
  for (auto _ : state) {
    z_stream z{};
    deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    benchmark::DoNotOptimize(z.total_out);
    deflateEnd(&z);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kHistory));
}
BENCHMARK(BM_GzipHistory)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CatHistory(benchmark::State& state) {
  Agent& a = TheAgent();
  for (auto _ : state)
    if (!benchsupport::CatIntoPipe(state, a.history_file(), kHistory)) break;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kHistory));
}
BENCHMARK(BM_CatHistory)->Unit(benchmark::kMillisecond)->UseRealTime();

void PrintRatios(const benchsupport::Timings& t) {
  const double exec = t.Seconds("BM_ExecSessionOutput"), cat = t.Seconds("BM_CatIntoPipe");
  if (exec > 0 && cat > 0) {
    std::printf("\nexec session output, 64 MiB to one local client: %8.1f MB/s\n", kFlood / exec / 1e6);
    std::printf("cat of the same file into a pipe:                %8.1f MB/s\n", kFlood / cat / 1e6);
    std::printf("ratio exec time / cat time:                      %8.2f\n", exec / cat);
  }
  const double replay = t.Seconds("BM_ExecReplay8MiB"), gz = t.Seconds("BM_GzipHistory"),
               cath = t.Seconds("BM_CatHistory");
  if (replay > 0 && gz > 0) {
    std::printf("\nreplay of an 8 MiB history, time to last byte:   %8.1f ms\n", replay * 1e3);
    std::printf("gzip (zlib, default level) of the same bytes:    %8.1f ms\n", gz * 1e3);
    std::printf("ratio replay / gzip:                             %8.2f\n", replay / gz);
    if (cath > 0) std::printf("ratio replay / cat of the bytes:                 %8.2f\n", replay / cath);
  }
}

}  // namespace

int main(int argc, char** argv) { return quenlor::benchsupport::RunBenchmarks(argc, argv, PrintRatios); }
