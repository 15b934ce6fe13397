// The text chat's secret hiding against grep in the same run: a 4 MiB
// answer of the assistant (prose, code, links, settings lines, 60 copies of
// stored values and a few keys) and 100 stored values (passwords of 12 to 16
// characters, keys of 24 to 48). Beside redactKeys, `grep -F -f values.txt`
// over the same file, its lines written to a file (with its output on
// /dev/null grep stops at the first match); beside containsValue (the
// secret-file check), `grep -F -q -f values.txt` over the same text without
// the copies, which both read to the end. The figure to hold is each ratio
// grep / ours (at least 1).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "agent/internal/textchat/internal.h"
#include "bench/fixture_dir.h"
#include "bench/timings.h"
#include "pkg/base/strings.h"

namespace {

using namespace quenlor;

constexpr size_t kTextBytes = 4u << 20;
constexpr int kValues = 100;

struct Work {
  Work() {
    std::mt19937 rng(42);
    const std::string alnum = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    for (int i = 0; i < kValues; ++i) {
      const bool password = i < 20;
      const size_t len = password ? 12 + rng() % 5 : 24 + rng() % 25;
      std::string v;
      for (size_t k = 0; k < len; ++k) v += password && k % 5 == 4 ? "!#%-+"[rng() % 5] : alnum[rng() % alnum.size()];
      values.push_back(v);
    }
    const char* words[] = {"the", "a", "to", "of", "and", "in", "is", "it", "you", "that", "for", "on", "with",
                           "this", "as", "are", "be", "at", "or", "by", "from", "not", "have", "we", "can", "will",
                           "your", "if", "all", "an", "use", "run", "file", "test", "build", "when", "which",
                           "one", "more", "code", "chat", "reply", "changed", "function", "returns", "value"};
    const std::string aws = "AKIA" + std::string("IOSFODNN7EXAMPLE");
    size_t copies = 0;
    for (int i = 0; clean.size() < kTextBytes; ++i) {
      std::string line;
      switch (i % 10) {
        case 6: line = "  const result = await fetchItems(config.baseUrl, { limit: " + std::to_string(i) + " });"; break;
        case 7: line = "See https://example.com/docs/" + std::to_string(i) + "/getting-started#install, then `npm run build`."; break;
        case 8: line = "export DATABASE_URL=postgres://app@localhost:5432/db_" + std::to_string(i) + "  # local only"; break;
        case 9: line = "| " + std::to_string(i) + " | src/components/Widget" + std::to_string(i) + ".tsx | 12 ms | ok |"; break;
        default:
          for (int w = 0, n = 6 + static_cast<int>(rng() % 10); w < n; ++w) line += std::string(w ? " " : "") + words[rng() % 46];
          line += ".";
      }
      clean += line + "\n";
      if (i % 1200 == 0 && copies < 60) {
        line += " The stored key is " + values[copies++ % kValues] + " there.";
        if (copies % 20 == 0) line += " AWS id " + aws + ", api_key=\"" + values[copies] + "x\"";
      }
      text += line + "\n";
    }
    dir = benchsupport::MakeTreeDir("textchat-redact", "/dev/shm");
    std::ofstream(dir + "/text.txt", std::ios::binary) << text;
    std::ofstream(dir + "/clean.txt", std::ios::binary) << clean;
    std::ofstream list(dir + "/values.txt", std::ios::binary);
    for (const auto& v : values) list << v << "\n";
  }
  ~Work() { benchsupport::RunTool({"rm", "-rf", dir}); }
  std::vector<std::string> values;
  std::string text, clean, dir;
};

Work& TheWork() {
  static Work w;
  return w;
}

void BM_RedactKeys(benchmark::State& state) {
  const Work& w = TheWork();
  std::string out;
  for (auto _ : state) {
    out = textchat::redactKeys(w.text, w.values);
    benchmark::DoNotOptimize(out.data());
  }
  for (const auto& v : w.values) {
    if (out.find(v) != std::string::npos) state.SkipWithError("a stored value was left");
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(w.text.size()));
}
BENCHMARK(BM_RedactKeys)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RedactKeysWhole(benchmark::State& state) {
  const Work& w = TheWork();
  for (auto _ : state) {
    std::string out = textchat::redactKeysWhole(w.text, w.values);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(w.text.size()));
}
BENCHMARK(BM_RedactKeysWhole)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GrepValues(benchmark::State& state) {
  const Work& w = TheWork();
  const std::string script = "grep -F -f " + base::ShellQuote(w.dir + "/values.txt") + " " +
                             base::ShellQuote(w.dir + "/text.txt") + " > " + base::ShellQuote(w.dir + "/grep.out");
  for (auto _ : state) benchsupport::RunTool({"/bin/sh", "-c", script});
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(w.text.size()));
}
BENCHMARK(BM_GrepValues)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ContainsValue(benchmark::State& state) {
  const Work& w = TheWork();
  for (auto _ : state) {
    if (textchat::containsValue(w.clean, w.values)) state.SkipWithError("the clean text holds a value");
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(w.clean.size()));
}
BENCHMARK(BM_ContainsValue)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GrepQuiet(benchmark::State& state) {
  const Work& w = TheWork();
  // grep -q answers 1 when nothing matched, which is the case here.
  const std::string script = "grep -F -q -f " + base::ShellQuote(w.dir + "/values.txt") + " " +
                             base::ShellQuote(w.dir + "/clean.txt") + "; test $? -eq 1";
  for (auto _ : state) benchsupport::RunTool({"/bin/sh", "-c", script});
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(w.clean.size()));
}
BENCHMARK(BM_GrepQuiet)->Unit(benchmark::kMillisecond)->UseRealTime();

void PrintRatio(const benchsupport::Timings& t) {
  const Work& w = TheWork();
  std::printf("\n%zu bytes of text, %d stored values\n", w.text.size(), kValues);
  const double redact = t.Seconds("BM_RedactKeys"), whole = t.Seconds("BM_RedactKeysWhole"),
               grep = t.Seconds("BM_GrepValues"), contains = t.Seconds("BM_ContainsValue"),
               quiet = t.Seconds("BM_GrepQuiet");
  if (redact > 0 && grep > 0) {
    std::printf("redactKeys %7.2f ms   grep -F -f %7.2f ms   ratio %5.2f (target 1.00 or more)\n", redact * 1e3,
                grep * 1e3, grep / redact);
  }
  if (redact > 0 && whole > 0) {
    std::printf("redactKeys %7.2f ms   every rule over the whole text %7.2f ms   ratio %5.2f\n", redact * 1e3,
                whole * 1e3, whole / redact);
  }
  if (contains > 0 && quiet > 0) {
    std::printf("containsValue %7.2f ms   grep -F -q -f %7.2f ms   ratio %5.2f (target 1.00 or more)\n",
                contains * 1e3, quiet * 1e3, quiet / contains);
  }
}

}  // namespace

int main(int argc, char** argv) { return quenlor::benchsupport::RunBenchmarks(argc, argv, PrintRatio); }
