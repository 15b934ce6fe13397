// Time to the first audio: the speech service's speak_start (the worker
// link, the worker's normalising, pronouncing and WAV writing, the file read
// back) with the test stand-in of the speech engine, whose synthesis costs
// next to nothing, beside the bare cost of the same worker script under node
// answering one ping line over a pipe. The difference is our own overhead
// (target: under 50 ms); both run in the same run and the figures are
// printed at the end.
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "agent/internal/voice/voice.h"
#include "bench/timings.h"
#include "pkg/base/file.h"
#include "pkg/base/process.h"

namespace quenlor {
namespace {

namespace fs = std::filesystem;

std::string g_dir;
std::unique_ptr<voice::Service> g_service;
std::optional<base::Process> g_bare;
int g_bareIn = -1, g_bareOut = -1;
std::string g_bareBuf;

constexpr const char* kText =
    "The build finished in twelve seconds. Two tests failed; open the log to see why.";

void write(const std::string& rel, const std::string& text) {
  (void)base::WriteFileAtomic(g_dir + "/" + rel, text, 0644);
}

bool setUp() {
  char tmpl[] = "/dev/shm/bench-voice-XXXXXX";
  if (!::mkdtemp(tmpl)) return false;
  g_dir = tmpl;
  write("package.json", "{\"name\":\"quenlor-voice\",\"private\":true}\n");
  write("installed.json", "{\"version\":1}\n");
  for (const auto& p : voice::Packs())
    for (const auto& f : p.files) write(p.name + "/" + f, "x");
  std::string tokens = " 0\n";
  int n = 1;
  for (char c = 'a'; c <= 'z'; ++c) tokens += std::string(1, c) + " " + std::to_string(n++) + "\n";
  for (const char* s : {"ə", "ˈ", "ˌ", ".", ",", ";", "!", "?"}) tokens += std::string(s) + " " + std::to_string(n++) + "\n";
  write("kokoro/tokens.txt", tokens);
  write("kokoro/lexicon-us-en.txt", "the ð ə\nbuild b ˈɪ l d\n");
  fs::create_directories(g_dir + "/node_modules");
  fs::create_symlink(QUENLOR_VOICE_TESTDATA "/sherpa-onnx-node", g_dir + "/node_modules/sherpa-onnx-node");

  voice::Service::Options o;
  o.dir = g_dir;
  g_service = std::make_unique<voice::Service>(std::move(o));
  // The first call starts the worker and loads the (stand-in) models.
  auto first = g_service->Call(base::Stop(), "speak_start", std::string("{\"text\":\"warm\"}"), "");
  if (!first) {
    std::fprintf(stderr, "speak_start: %s\n", first.error().message().c_str());
    return false;
  }

  // The same script under node, spoken to directly.
  base::Command c;
  c.program = "node";
  c.args = {g_dir + "/helper/helper.mjs", g_dir};
  c.dir = g_dir;
  c.in = base::Stdio::Pipe();
  c.out = base::Stdio::Pipe();
  auto p = base::Process::Start(c);
  if (!p) return false;
  g_bare.emplace(std::move(*p));
  g_bareIn = g_bare->fd(base::Process::Stream::kIn);
  g_bareOut = g_bare->fd(base::Process::Stream::kOut);
  return true;
}

// The next line of the bare worker's output.
std::string bareLine() {
  for (;;) {
    if (auto nl = g_bareBuf.find('\n'); nl != std::string::npos) {
      std::string line = g_bareBuf.substr(0, nl);
      g_bareBuf.erase(0, nl + 1);
      return line;
    }
    char buf[4096];
    ssize_t n = ::read(g_bareOut, buf, sizeof buf);
    if (n <= 0) return {};
    g_bareBuf.append(buf, static_cast<size_t>(n));
  }
}

void BM_SpeakStartFirstAudio(benchmark::State& state) {
  const std::string body = std::string("{\"text\":\"") + kText + "\"}";
  for (auto _ : state) {
    auto r = g_service->Call(base::Stop(), "speak_start", body, "");
    if (!r) state.SkipWithError(r.error().message().c_str());
  }
}
BENCHMARK(BM_SpeakStartFirstAudio)->Iterations(200)->Unit(benchmark::kMillisecond);

void BM_BareNodePing(benchmark::State& state) {
  if (bareLine().find("ready") == std::string::npos) state.SkipWithError("the bare worker did not start");
  int id = 0;
  for (auto _ : state) {
    const std::string line = "{\"id\":" + std::to_string(++id) + ",\"op\":\"ping\"}\n";
    if (!base::WriteFull(g_bareIn, line) || bareLine().find("\"ok\":true") == std::string::npos)
      state.SkipWithError("the bare worker did not answer");
  }
}
BENCHMARK(BM_BareNodePing)->Iterations(200)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quenlor

int main(int argc, char** argv) {
  using namespace quenlor;
  if (!setUp()) {
    std::fprintf(stderr, "could not set up the voice folder and its worker\n");
    return 1;
  }
  int rc = benchsupport::RunBenchmarks(argc, argv, [](const benchsupport::Timings& t) {
    const double speak = t.Seconds("BM_SpeakStartFirstAudio"), ping = t.Seconds("BM_BareNodePing");
    if (speak > 0 && ping > 0)
      std::printf("first audio: speak_start %.2f ms, bare node ping %.2f ms, our own overhead %.2f ms (target < 50 ms)\n",
                  speak * 1e3, ping * 1e3, (speak - ping) * 1e3);
  });
  g_service.reset();
  if (g_bare) {
    g_bare->CloseFd(base::Process::Stream::kIn);
    g_bare->Terminate(std::chrono::seconds(2));
  }
  std::error_code ec;
  fs::remove_all(g_dir, ec);
  return rc;
}
