// The kept dev server's check when the server is up: `quenlor-agent metro
// check` (reads the record, checks the process, the project signature and
// the server's /status) beside curl fetching the same /status, both as
// whole processes in the same run; the ratio is printed at the end.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "bench/timings.h"
#include "pkg/base/file.h"
#include "pkg/base/process.h"
#include "pkg/base/strings.h"

namespace quenlor {
namespace {

using namespace std::chrono_literals;

std::string g_dir, g_app;
int g_port = 0;
int64_t g_server = 0;

constexpr const char* kServer = R"(import http.server, sys
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'
    def do_GET(self):
        body = b'packager-status:running'
        self.send_response(200)
        self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *a): pass
http.server.ThreadingHTTPServer(('127.0.0.1', int(sys.argv[1])), H).serve_forever()
)";

std::vector<std::string> env() {
  std::vector<std::string> e;
  for (char** p = environ; *p; ++p) e.emplace_back(*p);
  e.push_back("XDG_RUNTIME_DIR=" + g_dir + "/run");
  e.push_back("HOME=" + g_dir);
  return e;
}

base::Output run(std::vector<std::string> argv) {
  base::Command c;
  c.program = argv.front();
  c.args.assign(argv.begin() + 1, argv.end());
  c.dir = g_app;
  c.env = env();
  auto out = base::RunCapture(c, 30s);
  return out ? *out : base::Output{};
}

int freePort() {
  auto out = run({"python3", "-c", "import socket; s=socket.socket(); s.bind(('127.0.0.1',0)); print(s.getsockname()[1])"});
  return static_cast<int>(base::ParseInt(base::TrimSpace(out.out)).value_or(0));
}

bool setUp() {
  char tmpl[] = "/dev/shm/bench-warmmetro-XXXXXX";
  if (!::mkdtemp(tmpl)) return false;
  g_dir = tmpl;
  g_app = g_dir + "/app";
  (void)base::MkdirAll(g_dir + "/run", 0700);
  (void)base::WriteFileAtomic(g_app + "/package.json", R"({"dependencies":{"expo":"51"}})", 0644);
  (void)base::WriteFileAtomic(g_app + "/server.py", kServer, 0644);
  g_port = freePort();
  const std::string port = "--port=" + std::to_string(g_port);
  auto started = run({QUENLOR_AGENT_BIN, "metro", "start", port, "--detach", "--", "python3", "server.py",
                      std::to_string(g_port)});
  g_server = base::ParseInt(base::TrimSpace(started.out)).value_or(0);
  for (int i = 0; i < 200; ++i) {
    if (run({QUENLOR_AGENT_BIN, "metro", "check", port}).status.code == 0) return true;
    std::this_thread::sleep_for(50ms);  // set-up only: the server is starting
  }
  return false;
}

void BM_MetroCheck(benchmark::State& state) {
  const std::string port = "--port=" + std::to_string(g_port);
  for (auto _ : state) {
    auto out = run({QUENLOR_AGENT_BIN, "metro", "check", port});
    if (out.status.code != 0) state.SkipWithError("metro check did not answer reuse");
  }
}
BENCHMARK(BM_MetroCheck)->Iterations(100)->Unit(benchmark::kMillisecond);

void BM_CurlStatus(benchmark::State& state) {
  const std::string url = "http://127.0.0.1:" + std::to_string(g_port) + "/status";
  for (auto _ : state) {
    auto out = run({"curl", "-s", url});
    if (out.out.find("packager-status:running") == std::string::npos) state.SkipWithError("curl got no status");
  }
}
BENCHMARK(BM_CurlStatus)->Iterations(100)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quenlor

int main(int argc, char** argv) {
  using namespace quenlor;
  if (!setUp()) {
    std::fprintf(stderr, "could not start the stand-in dev server\n");
    return 1;
  }
  int rc = benchsupport::RunBenchmarks(argc, argv, [](const benchsupport::Timings& t) {
    const double check = t.Seconds("BM_MetroCheck"), curl = t.Seconds("BM_CurlStatus");
    if (check > 0 && curl > 0)
      std::printf("kept server up: metro check %.2f ms, curl of /status %.2f ms, check/curl time ratio %.2f\n",
                  check * 1e3, curl * 1e3, check / curl);
  });
  if (g_server > 0) ::kill(static_cast<pid_t>(-g_server), SIGKILL);
  (void)run({"rm", "-rf", g_dir});
  return rc;
}
