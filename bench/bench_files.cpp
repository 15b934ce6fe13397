// The files service's listing of a folder with 10,000 entries (each entry's
// own information read, the list sorted and built as the protocol message
// the phone receives), next to `ls -f` of the same folder run as a program
// reading into a pipe in the same run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "agent/internal/files/files.h"
#include "bench/pipe_anchor.h"
#include "bench/timings.h"
#include "pkg/base/file.h"
#include "pkg/base/process.h"

namespace {

using namespace quenlor;

constexpr int kEntries = 10000;

// A files root holding the folder "big" with kEntries small files.
struct Tree {
  Tree() {
    char tmpl[] = "/tmp/quenlor-bench-files-XXXXXX";
    if (!::mkdtemp(tmpl)) std::abort();
    root = tmpl;
    big = root + "/big";
    if (!base::MkdirAll(big, 0755)) std::abort();
    for (int i = 0; i < kEntries; ++i) std::ofstream(big + "/file-" + std::to_string(i) + ".txt") << i;
    auto s = files::Service::New(root);
    if (!s) std::abort();
    svc = *s;
  }
  ~Tree() {
    svc->Close();
    base::Command rm;
    rm.program = "rm";
    rm.args = {"-rf", root};
    if (auto p = base::Process::Start(rm)) (void)p->Wait();
  }
  std::string root, big;
  std::shared_ptr<files::Service> svc;
};

// Made on first use; removed at the end of main.
std::unique_ptr<Tree>& TreeSlot() {
  static std::unique_ptr<Tree> t;
  return t;
}

Tree& TheTree() {
  if (!TreeSlot()) TreeSlot() = std::make_unique<Tree>();
  return *TreeSlot();
}

void BM_ServiceList(benchmark::State& state) {
  Tree& t = TheTree();
  for (auto _ : state) {
    auto l = t.svc->List("/big");
    if (!l || l->entries_size() != kEntries) {
      state.SkipWithError("listing incomplete");
      break;
    }
    benchmark::DoNotOptimize(l);
  }
  state.SetItemsProcessed(state.iterations() * kEntries);
}
BENCHMARK(BM_ServiceList)->Unit(benchmark::kMillisecond)->UseRealTime();

// ls of the folder into a pipe that this process reads to its end; the
// output must have want lines.
void LsIntoPipe(benchmark::State& state, std::vector<std::string> args, int want) {
  int lines = 0;
  auto count = [&](std::string_view piece) { lines += static_cast<int>(std::count(piece.begin(), piece.end(), '\n')); };
  if (benchsupport::RunIntoPipe(state, "ls", std::move(args), count) && lines != want)
    state.SkipWithError("ls output incomplete");
}

// The anchor: names only, unsorted, "." and ".." included.
void BM_LsF(benchmark::State& state) {
  Tree& t = TheTree();
  for (auto _ : state) LsIntoPipe(state, {"-f", t.big}, kEntries + 2);
  state.SetItemsProcessed(state.iterations() * kEntries);
}
BENCHMARK(BM_LsF)->Unit(benchmark::kMillisecond)->UseRealTime();

// For scale: ls that also reads each entry's information (unsorted, long form).
void BM_LsLU(benchmark::State& state) {
  Tree& t = TheTree();
  for (auto _ : state) LsIntoPipe(state, {"-lU", t.big}, kEntries + 1);
  state.SetItemsProcessed(state.iterations() * kEntries);
}
BENCHMARK(BM_LsLU)->Unit(benchmark::kMillisecond)->UseRealTime();

void PrintRatios(const benchsupport::Timings& t) {
  const double list = t.Seconds("BM_ServiceList"), ls = t.Seconds("BM_LsF");
  if (list > 0 && ls > 0) {
    std::printf("\nService::List of 10,000 entries: %8.2f ms\n", list * 1e3);
    std::printf("ls -f of the same folder:        %8.2f ms\n", ls * 1e3);
    std::printf("ratio List / ls -f:              %8.2f\n", list / ls);
  }
  if (const double lsl = t.Seconds("BM_LsLU"); list > 0 && lsl > 0) {
    std::printf("ls -lU of the same folder:       %8.2f ms\n", lsl * 1e3);
    std::printf("ratio List / ls -lU:             %8.2f\n", list / lsl);
  }
}

}  // namespace

int main(int argc, char** argv) {
  int rc = quenlor::benchsupport::RunBenchmarks(argc, argv, PrintRatios);
  TreeSlot().reset();
  return rc;
}
