// Terminal text and status detection: what one terminal costs on each 1 Hz
// status tick, and how fast output is rendered to plain lines, scanned for
// bells and searched.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "agent/internal/term/screen.h"
#include "agent/internal/term/screen_search.h"
#include "agent/internal/term/status.h"
#include "agent/internal/term/status_scanner.h"

namespace {

using namespace quenlor::term;

// Output shaped like a build in a shell: coloured prompts with titles,
// coloured listings, progress bars redrawn with carriage returns, and plain
// log lines.
std::string TypicalOutput(size_t size) {
  std::string out;
  int i = 0;
  while (out.size() < size) {
    out += "\x1b]0;user@host: ~/src\a\x1b[01;32muser@host\x1b[00m:\x1b[01;34m~/src\x1b[00m$ make -j8\r\n";
    for (int p = 0; p <= 100; p += 10)
      out += "\r[" + std::string(p / 5, '#') + std::string(20 - p / 5, ' ') + "] " + std::to_string(p) + "%";
    out += "\r\n";
    for (int k = 0; k < 20; ++k) {
      out += "\x1b[1;34m[ " + std::to_string(k * 5) + "%]\x1b[0m Building CXX object src/CMakeFiles/lib.dir/file" +
             std::to_string(i++) + ".cpp.o\r\n";
    }
    out += "plain.txt  \x1b[0m\x1b[01;32mrun.sh\x1b[0m  \x1b[01;34msub\x1b[0m\r\n";
  }
  out.resize(size);
  return out;
}

void BM_StatusTickQuiet(benchmark::State& state) {
  const std::string screen = TypicalOutput(kStatusTailBytes);
  SessionStatus st;
  auto now = SessionStatus::Clock::now();
  st.last_output = now;
  auto tail = [&](size_t) { return screen; };
  st.Evaluate(now, false, "make", true, true, tail);
  for (auto _ : state) {
    benchmark::DoNotOptimize(st.Evaluate(now, false, "make", true, true, tail));
  }
}
BENCHMARK(BM_StatusTickQuiet);

void BM_StatusTickNewOutput(benchmark::State& state) {
  const std::string screen = TypicalOutput(kStatusTailBytes);
  SessionStatus st;
  auto now = SessionStatus::Clock::now();
  auto tail = [&](size_t) { return screen; };
  for (auto _ : state) {
    now += std::chrono::seconds(1);
    st.last_output = now;
    benchmark::DoNotOptimize(st.Evaluate(now, false, "make", true, true, tail));
  }
}
BENCHMARK(BM_StatusTickNewOutput);

void BM_BellScan(benchmark::State& state) {
  const std::string out = TypicalOutput(32 * 1024);
  SessionStatus st;
  BellScanner scanner([&](std::string_view p) { st.HandleOSC(p); });
  for (auto _ : state) benchmark::DoNotOptimize(scanner.Scan(out));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_BellScan);

void BM_PlainLines(benchmark::State& state) {
  const std::string out = TypicalOutput(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(PlainLines(out));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_PlainLines)->Arg(4096)->Arg(2 << 20);

void BM_SearchScrollback(benchmark::State& state) {
  const std::string out = TypicalOutput(2 << 20);
  for (auto _ : state) benchmark::DoNotOptimize(SearchOutput(out, "File123.cpp", 5));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_SearchScrollback);

}  // namespace

BENCHMARK_MAIN();
