// The speech worker's pronouncer against espeak-ng in the same run: the same
// 4,000 generated words (dictionary stems with endings and prefixes,
// compounds, made-up words of one to four syllables, short capitals, coding
// words) pronounced by g2p.mjs under node and by `espeak-ng -q -x --ipa`.
// The pronouncer gets the small test lexicon, so most words go through its
// word parts, compounds and letter-to-sound rules rather than a plain
// look-up: the slow road. Its figure is the pronouncing alone, with a fresh
// cache after one warm-up pass (the worker is a long-lived process);
// espeak-ng's is one run fed all words, start-up included, which the
// start-up benchmark (one word) measures on its own. The figure to hold is
// the ratio of words per second, ours over espeak-ng.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "bench/timings.h"
#include "pkg/base/file.h"
#include "pkg/base/json.h"
#include "pkg/base/process.h"

namespace {

using namespace quenlor;

constexpr size_t kWords = 4000;

const char* const kStems[] = {
    "code", "test", "run", "box", "data", "base", "user", "web", "load", "track", "build", "file", "path", "time",
    "stamp", "check", "merge", "push", "pull", "fix", "cache", "parse", "copy", "query", "proxy", "deploy", "commit",
    "stage", "stack", "stream", "string", "token", "tool", "tree", "type", "update", "value", "version", "view",
    "watch", "work", "flow", "state", "store", "server", "service", "script", "screen", "search", "send", "set",
    "shell", "sign", "size", "sort", "source", "start", "step", "stop", "table", "tag", "task", "team", "text",
    "link", "list", "log", "map", "message", "mode", "model", "move", "name", "node", "note", "number", "object",
    "order", "page", "part", "pass", "plan", "play", "point", "port", "power", "print", "process", "program",
    "project", "read", "release", "remote", "request", "reset", "result", "review", "route", "rule", "save",
    "agent", "array", "branch", "break", "bug", "button", "call", "class", "clean", "click", "client", "cloud",
    "command", "comment", "compile", "compute", "connect", "container", "core", "create", "debug", "delete",
    "design", "device", "document", "drive", "edit", "engine", "error", "event", "field", "folder", "form",
    "function", "group", "hook", "index", "input", "install", "issue", "item", "job", "key", "kind", "level",
    "render", "bundle", "lint", "format", "schema", "cluster", "thread", "socket", "buffer", "vector", "module",
};
const char* const kEndings[] = {"", "s", "ed", "ing", "er", "ers", "ly", "ness", "able", "ment", "ize", "less", "es"};
const char* const kPrefixes[] = {"un", "re", "pre", "over", "sub", "auto", "multi", "non", "mis", "co"};
const char* const kOnsets[] = {"b", "br", "c", "ch", "d", "dr", "f", "fl", "g", "gr", "h", "j", "k", "kl", "l", "m",
                               "n", "p", "pl", "qu", "r", "s", "sh", "sk", "sp", "st", "str", "t", "th", "tr",
                               "v", "w", "wh", "z", "", ""};
const char* const kNuclei[] = {"a", "e", "i", "o", "u", "y", "ai", "ea", "ee", "oa", "oo", "ou", "ay", "ow", "ar",
                               "er", "or", "ir", "a", "e", "i", "o"};
const char* const kCodas[] = {"", "", "", "b", "ck", "d", "ft", "g", "k", "l", "ll", "m", "n", "nd", "ng", "nk", "p",
                              "r", "s", "sh", "st", "t", "tch", "x", "ze", "tion", "ic", "ity"};
const char* const kCoding[] = {"kubectl", "localhost", "json", "nginx", "xcode", "stdin", "worktree", "github",
                               "postgres", "webpack", "typescript", "devtools", "quenlor", "yaml", "graphql"};

template <size_t N>
const char* Pick(std::mt19937& rng, const char* const (&list)[N]) {
  return list[rng() % N];
}

/// The word list, the same on every run.
std::vector<std::string> Words() {
  std::mt19937 rng(20261228);
  std::set<std::string> seen;
  std::vector<std::string> out;
  while (out.size() < kWords) {
    std::string w;
    const unsigned kind = rng() % 20;
    if (kind < 7) {
      if (rng() % 4 == 0) w = Pick(rng, kPrefixes);
      w += Pick(rng, kStems);
      w += Pick(rng, kEndings);
    } else if (kind < 10) {
      w = std::string(Pick(rng, kStems)) + Pick(rng, kStems);
      if (rng() % 3 == 0) w += "s";
    } else if (kind < 17) {
      const unsigned syllables = 1 + rng() % 4;
      for (unsigned s = 0; s < syllables; ++s) w += std::string(Pick(rng, kOnsets)) + Pick(rng, kNuclei);
      w += Pick(rng, kCodas);
    } else if (kind < 19) {
      const unsigned letters = 2 + rng() % 3;
      for (unsigned i = 0; i < letters; ++i) w += static_cast<char>('A' + rng() % 26);
    } else {
      w = Pick(rng, kCoding);
      if (rng() % 2) w += Pick(rng, kEndings);
    }
    if (seen.insert(w).second) out.push_back(w);
  }
  return out;
}

struct WordFile {
  WordFile() {
    char tmpl[] = "/dev/shm/bench_voice_g2p_XXXXXX";
    const int fd = ::mkstemp(tmpl);
    std::string text;
    for (const auto& w : Words()) text += w + "\n";
    if (fd < 0 || !base::WriteFull(fd, text)) std::abort();
    ::close(fd);
    path = tmpl;
    char one[] = "/dev/shm/bench_voice_g2p_one_XXXXXX";
    const int fd1 = ::mkstemp(one);
    if (fd1 < 0 || !base::WriteFull(fd1, "hello\n")) std::abort();
    ::close(fd1);
    one_word = one;
  }
  ~WordFile() {
    ::unlink(path.c_str());
    ::unlink(one_word.c_str());
  }
  std::string path, one_word;
};

const WordFile& TheWords() {
  static const WordFile f;
  return f;
}

void BM_PronouncerNode(benchmark::State& state) {
  const auto& f = TheWords();
  for (auto _ : state) {
    base::Command c;
    c.program = QUENLOR_NODE;
    c.args = {QUENLOR_G2P_DRIVER, QUENLOR_VOICE_HELPER_DIR, QUENLOR_G2P_LEXICON, f.path};
    auto out = base::RunCapture(std::move(c), std::chrono::minutes(2));
    if (!out || !out->status.ok()) {
      state.SkipWithError(out ? out->err.c_str() : out.error().what());
      break;
    }
    auto doc = base::ParseJSON(out->out);
    if (!doc || !doc->contains("ns") || (*doc)["words"].get<size_t>() != kWords || (*doc)["chars"].get<size_t>() == 0) {
      state.SkipWithError("the node driver printed no timing");
      break;
    }
    state.SetIterationTime((*doc)["ns"].get<double>() / 1e9);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kWords));
}
BENCHMARK(BM_PronouncerNode)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

void RunEspeak(benchmark::State& state, const std::string& file, size_t words) {
  for (auto _ : state) {
    base::Command c;
    c.program = "espeak-ng";
    c.args = {"-q", "-x", "--ipa", "-f", file};
    const auto start = std::chrono::steady_clock::now();
    auto out = base::RunCapture(std::move(c), std::chrono::minutes(2));
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    if (!out || !out->status.ok() || out->out.empty()) {
      state.SkipWithError(out ? "espeak-ng printed no phonemes" : out.error().what());
      break;
    }
    state.SetIterationTime(took.count());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * words));
}
void BM_EspeakIpa(benchmark::State& state) { RunEspeak(state, TheWords().path, kWords); }
void BM_EspeakStartup(benchmark::State& state) { RunEspeak(state, TheWords().one_word, 1); }
BENCHMARK(BM_EspeakIpa)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);
BENCHMARK(BM_EspeakStartup)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

void PrintRatios(const benchsupport::Timings& t) {
  const double ours = t.ItemsPerSecond("BM_PronouncerNode"), espeak = t.ItemsPerSecond("BM_EspeakIpa");
  const double run = t.Seconds("BM_EspeakIpa"), startup = t.Seconds("BM_EspeakStartup");
  std::printf("\nPronouncing %zu generated words\n", kWords);
  std::printf("g2p.mjs under node   %10.0f words/s\n", ours);
  std::printf("espeak-ng -x --ipa   %10.0f words/s   (start-up %.1f ms of its %.1f ms)\n", espeak, startup * 1e3,
              run * 1e3);
  if (ours > 0 && espeak > 0) std::printf("ratio ours/espeak-ng %10.2f\n", ours / espeak);
  if (ours > 0 && run > startup && startup > 0) {
    std::printf("ratio without espeak-ng's start-up %.2f\n", ours / (static_cast<double>(kWords) / (run - startup)));
  }
}

}  // namespace

int main(int argc, char** argv) { return quenlor::benchsupport::RunBenchmarks(argc, argv, PrintRatios); }
