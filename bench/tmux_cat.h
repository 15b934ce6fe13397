// The tmux baseline that terminal benchmarks compare against: `cat` of a file
// inside a tmux session with a client attached in a real pty whose output is
// drained. Header-only; each benchmark program includes it.
#pragma once

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/internal/term/pty.h"
#include "pkg/base/process.h"

namespace quenlor::benchsupport {

/// Writes a file of `bytes` bytes of 79-character lines followed by a line
/// holding `end_mark`, at path; the path.
inline std::string WriteCatFile(const std::string& path, size_t bytes, const std::string& end_mark) {
  std::string line;
  for (int i = 0; i < 79; ++i) line += static_cast<char>('!' + (i * 7) % 90);
  line += '\n';
  std::string chunk;
  while (chunk.size() < (1u << 20)) chunk += line;
  std::ofstream f(path, std::ios::binary);
  for (size_t n = 0; n < bytes; n += chunk.size()) f.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
  f << end_mark << "\n";
  return path;
}

/// Runs tmux on its own server socket with the given arguments; true on success.
inline bool Tmux(const std::string& sock, std::vector<std::string> args) {
  base::Command c;
  c.program = "tmux";
  c.args = {"-L", sock, "-f", "/dev/null"};
  c.args.insert(c.args.end(), args.begin(), args.end());
  auto r = base::RunCapture(c, std::chrono::seconds(600));
  return r && r->status.ok();
}

struct TmuxCat {
  double seconds = 0;           ///< from the key press to the end of the file
  uint64_t client_bytes = 0;    ///< what the attached client drew
};

/// One timed `cat` of file in tmux; nullopt (with why) when tmux fails.
inline std::optional<TmuxCat> TmuxCatOnce(const std::string& file, const std::string& sock, std::string& why) {
  using namespace std::chrono_literals;
  if (!Tmux(sock, {"new-session", "-d", "-s", "b", "-x", "80", "-y", "24", "bash", "-c",
                   "read -r; cat " + file + "; tmux -L " + sock + " wait-for -S catdone; read -r"})) {
    why = "tmux new-session failed";
    return std::nullopt;
  }
  auto client = term::Start("tmux", {"-L", sock, "-f", "/dev/null", "attach", "-t", "b"}, "", 80, 24);
  if (!client) {
    why = client.error().message();
    Tmux(sock, {"kill-server"});
    return std::nullopt;
  }
  std::atomic<uint64_t> drained{0};
  std::thread reader([&] {
    char buf[32768];
    for (;;) {
      auto n = (*client)->Read(buf);
      if (!n) break;
      drained += *n;
    }
  });
  // Wait for the client to draw its first screen.
  for (int i = 0; i < 500 && drained.load() == 0; ++i) std::this_thread::sleep_for(10ms);
  auto t0 = std::chrono::steady_clock::now();
  std::thread waiter([&] { Tmux(sock, {"wait-for", "catdone"}); });
  Tmux(sock, {"send-keys", "-t", "=b:", "Enter"});
  waiter.join();
  TmuxCat out;
  out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  out.client_bytes = drained.load();
  Tmux(sock, {"kill-server"});
  (void)(*client)->Close();
  reader.join();
  return out;
}

/// The body of a tmux anchor benchmark: `cat` of file once per iteration
/// (manual time), the attached client's bytes as a counter and the bytes
/// processed; the mean seconds of one run, 0 when tmux could not run.
inline double TmuxCatBenchmark(benchmark::State& state, const std::string& file, const std::string& sock,
                               size_t file_bytes) {
  double total = 0;
  for (auto _ : state) {
    std::string why;
    auto run = TmuxCatOnce(file, sock, why);
    if (!run) {
      state.SkipWithError(why.c_str());
      return 0;
    }
    state.SetIterationTime(run->seconds);
    total += run->seconds;
    state.counters["client_bytes"] = static_cast<double>(run->client_bytes);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(file_bytes));
  return total / static_cast<double>(state.iterations());
}

}  // namespace quenlor::benchsupport
