// A terminal attached over the local client socket, the whole way from the
// program's pty through the terminal manager, the control service's "term-"
// channel and the socket to the command-line client:
//  - keystroke to echo: one byte typed on the "term-" channel until the
//    program's echo of it comes back there, with median and 99th percentile
//    (target: median under 60 us, 99th percentile under 300 us), beside the
//    same byte through a bare pty with the same program, written and read
//    by the benchmark itself (the ratio of the medians is printed at the
//    end);
//  - `cat` of a 100 MiB text file with that one local client attached,
//    beside tmux running the same `cat` with an attached client in the same
//    run (the ratio is printed at the end).
#include <benchmark/benchmark.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "agent/internal/localclient/localclient.h"
#include "bench/term_agent.h"
#include "bench/tmux_cat.h"
#include "pkg/base/process.h"

namespace {

using namespace quenlor;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr size_t kFileBytes = 100u << 20;
const char* const kEndMark = "END-OF-ATTACH-BENCH";

/// A 100 MiB file of 79-character lines, made once per run.
const std::string& BigFile() {
  static const std::string path = benchsupport::WriteCatFile(
      "/tmp/quenlor-bench-attach-" + std::to_string(getpid()) + ".txt", kFileBytes, kEndMark);
  return path;
}

benchsupport::TermAgent& TheAgent() {
  static benchsupport::TermAgent a("attach");
  return a;
}

/// A terminal running the program, attached as "computer" over a fresh
/// connection; the "term-" channel is ready for reading.
struct Attached {
  std::unique_ptr<localclient::Client> client;
  std::shared_ptr<localclient::Channel> term;
  std::string id;
  std::string err;
};

Attached AttachNew(const std::vector<std::string>& argv) {
  Attached a;
  auto c = localclient::Dial(TheAgent().dir(), "quenlor attach");
  if (!c) {
    a.err = c.error().message();
    return a;
  }
  a.client = std::move(*c);
  v1::CtlRequest create;
  create.mutable_terminal_create()->set_command(argv[0]);
  for (size_t i = 1; i < argv.size(); ++i) create.mutable_terminal_create()->add_args(argv[i]);
  auto created = a.client->Call(create, 15s);
  if (!created) {
    a.err = created.error().message();
    return a;
  }
  a.id = created->terminal_created().session_id();
  v1::CtlRequest attach;
  attach.mutable_terminal_attach()->set_session_id(a.id);
  attach.mutable_terminal_attach()->set_client("computer");
  attach.mutable_terminal_attach()->set_cols(80);
  attach.mutable_terminal_attach()->set_rows(24);
  if (auto r = a.client->Call(attach, 20s); !r) {
    a.err = r.error().message();
    return a;
  }
  a.term = a.client->TakeOpened(10s);
  if (!a.term) a.err = "the terminal didn't open";
  return a;
}

void Kill(Attached& a) {
  v1::CtlRequest kill;
  kill.mutable_terminal_kill()->set_session_id(a.id);
  (void)a.client->Call(kill, 5s);
}

/// The program of both keystroke benchmarks: it echoes each byte itself, as
/// a shell's line editor does.
const char* const kEchoProgram = "stty raw -echo; echo ready; exec cat";

double g_echo_median_us = 0, g_bare_median_us = 0;

/// Median and 99th percentile of the samples as counters; the median.
double ReportLatency(benchmark::State& state, std::vector<double>& us) {
  std::sort(us.begin(), us.end());
  if (us.empty()) return 0;
  state.counters["median_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  return us[us.size() / 2];
}

void BM_KeystrokeToEcho(benchmark::State& state) {
  // The program echoes each byte itself, as a shell's line editor does.
  Attached a = AttachNew({"sh", "-c", kEchoProgram});
  if (!a.err.empty()) {
    state.SkipWithError(a.err.c_str());
    return;
  }
  std::string seen;
  while (seen.find("ready") == std::string::npos) {
    auto m = a.term->Msgs.RecvFor(10s);
    if (!m) {
      state.SkipWithError("the program never started");
      return;
    }
    seen += *m;
  }
  std::vector<double> us;
  us.reserve(100000);
  for (auto _ : state) {
    auto t0 = Clock::now();
    if (!a.term->Send("k")) {
      state.SkipWithError("send failed");
      return;
    }
    for (;;) {
      auto m = a.term->Msgs.RecvFor(5s);
      if (!m) {
        state.SkipWithError("no echo");
        return;
      }
      if (m->find('k') != std::string::npos) break;
    }
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  Kill(a);
  g_echo_median_us = ReportLatency(state, us);
  state.counters["target_median_us"] = 60;
  state.counters["target_p99_us"] = 300;
}
BENCHMARK(BM_KeystrokeToEcho)->UseRealTime()->Unit(benchmark::kMicrosecond);

/// Reads from fd until the text holds want; false on the end of output or
/// after the timeout without a byte.
bool ReadUntil(int fd, std::string& seen, char want, int timeout_ms) {
  char buf[4096];
  while (seen.find(want) == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return false;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    seen.append(buf, static_cast<size_t>(n));
  }
  return true;
}

// The anchor: the same program in a pty of the benchmark's own.
void BM_KeystrokeToEchoBarePty(benchmark::State& state) {
  int master = -1;
  winsize ws{};
  ws.ws_col = 80;
  ws.ws_row = 24;
  pid_t pid = ::forkpty(&master, nullptr, nullptr, &ws);
  if (pid < 0) {
    state.SkipWithError("forkpty failed");
    return;
  }
  if (pid == 0) {
    ::execl("/bin/sh", "sh", "-c", kEchoProgram, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  std::string seen;
  if (!ReadUntil(master, seen, 'y', 10000) || seen.find("ready") == std::string::npos) {
    state.SkipWithError("the program never started");
  } else {
    std::vector<double> us;
    us.reserve(100000);
    for (auto _ : state) {
      auto t0 = Clock::now();
      if (::write(master, "k", 1) != 1) {
        state.SkipWithError("write failed");
        break;
      }
      seen.clear();
      if (!ReadUntil(master, seen, 'k', 5000)) {
        state.SkipWithError("no echo");
        break;
      }
      us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    g_bare_median_us = ReportLatency(state, us);
  }
  ::kill(pid, SIGKILL);
  ::close(master);
  int st = 0;
  ::waitpid(pid, &st, 0);
}
BENCHMARK(BM_KeystrokeToEchoBarePty)->UseRealTime()->Unit(benchmark::kMicrosecond);

double g_local_seconds = 0, g_tmux_seconds = 0;

void BM_CatToLocalClient(benchmark::State& state) {
  const std::string& file = BigFile();
  for (auto _ : state) {
    Attached a = AttachNew({"bash", "-c", "read -r; cat " + file + "; read -r"});
    if (!a.err.empty()) {
      state.SkipWithError(a.err.c_str());
      return;
    }
    auto t0 = Clock::now();
    if (!a.term->Send("\r")) {
      state.SkipWithError("send failed");
      return;
    }
    std::string tail;
    uint64_t bytes = 0;
    bool done = false;
    while (!done) {
      auto m = a.term->Msgs.RecvFor(60s);
      if (!m) break;
      bytes += m->size();
      tail.append(m->substr(m->size() > 64 ? m->size() - 64 : 0));
      done = tail.find(kEndMark) != std::string::npos;
      if (tail.size() > 128) tail.erase(0, tail.size() - 64);
    }
    if (!done) {
      state.SkipWithError("the end of the file never arrived (the screen was dropped?)");
      return;
    }
    double s = std::chrono::duration<double>(Clock::now() - t0).count();
    state.SetIterationTime(s);
    g_local_seconds += s;
    state.counters["client_bytes"] = static_cast<double>(bytes);
    Kill(a);
  }
  g_local_seconds /= static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kFileBytes));
}
BENCHMARK(BM_CatToLocalClient)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// tmux with a client attached in a pty whose output is drained.
void BM_CatToTmuxClient(benchmark::State& state) {
  g_tmux_seconds =
      benchsupport::TmuxCatBenchmark(state, BigFile(), "quenlor-bench-attach-" + std::to_string(getpid()), kFileBytes);
}
BENCHMARK(BM_CatToTmuxClient)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_echo_median_us > 0 && g_bare_median_us > 0)
    std::printf("keystroke to echo: median %.1f us attached, %.1f us bare pty, ratio %.2f\n", g_echo_median_us,
                g_bare_median_us, g_echo_median_us / g_bare_median_us);
  if (g_local_seconds > 0 && g_tmux_seconds > 0)
    std::printf("cat 100 MiB: local attach %.2f s, tmux %.2f s, local/tmux time ratio %.2f\n", g_local_seconds,
                g_tmux_seconds, g_local_seconds / g_tmux_seconds);
  std::remove(BigFile().c_str());
  return 0;
}
