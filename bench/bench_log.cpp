// The text handler's throughput: one record with five attributes formatted
// and written to a pipe that another thread drains, next to a bare write(2)
// of a line of the same length to the same kind of pipe (the floor that one
// write per record sets on this machine). Run with SIGPIPE at its default
// action (the handler guards each write) and ignored (as the daemon runs).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/log.h"

namespace {

using namespace std::chrono_literals;
using quenlor::base::Level;
using quenlor::base::Logger;
using quenlor::base::TextHandler;

class DrainedPipe {
 public:
  DrainedPipe() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) std::abort();
    rd_ = fds[0];
    wr_ = fds[1];
    reader_ = std::thread([this] {
      std::vector<char> buf(1 << 20);
      while (read(rd_, buf.data(), buf.size()) > 0) {
      }
    });
  }
  ~DrainedPipe() {
    close(wr_);
    reader_.join();
    close(rd_);
  }
  int fd() const { return wr_; }

 private:
  int rd_, wr_;
  std::thread reader_;
};

struct PipeSignal {
  explicit PipeSignal(bool ignore) {
    struct sigaction sa {};
    sa.sa_handler = ignore ? SIG_IGN : SIG_DFL;
    sigaction(SIGPIPE, &sa, &old);
  }
  ~PipeSignal() { sigaction(SIGPIPE, &old, nullptr); }
  struct sigaction old {};
};

const quenlor::base::Error kErr("dial tcp 127.0.0.1:443: connection refused");

void LogOne(const Logger& log) {
  log.Info("signaling disconnected; reconnecting",
           {{"session", "a1b2c3d4"}, {"attempt", 3}, {"in", 1500ms}, {"err", kErr}, {"ok", false}});
}

// Arg 0: SIGPIPE ignored (1) or at its default action (0).
void BM_TextHandlerToPipe(benchmark::State& state) {
  static DrainedPipe* pipe = nullptr;
  static PipeSignal* sig = nullptr;
  static Logger log;
  if (state.thread_index() == 0) {
    sig = new PipeSignal(state.range(0) != 0);
    pipe = new DrainedPipe;
    log = Logger(std::make_shared<TextHandler>(pipe->fd(), Level::Info)).Component("peer");
  }
  for (auto _ : state) LogOne(log);
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    log = Logger();
    delete pipe;
    delete sig;
  }
}
BENCHMARK(BM_TextHandlerToPipe)->ArgName("sigpipe_ignored")->Arg(0)->Arg(1)->UseRealTime();
BENCHMARK(BM_TextHandlerToPipe)->ArgName("sigpipe_ignored")->Arg(1)->Threads(4)->UseRealTime();

// The floor: one bare write(2) of a line as long as the record's.
void BM_BareWriteToPipe(benchmark::State& state) {
  std::string line;
  TextHandler::Format(quenlor::base::Record{.time = std::chrono::system_clock::now(),
                                            .level = Level::Info,
                                            .msg = "signaling disconnected; reconnecting",
                                            .context = {},
                                            .attrs = {}},
                      line);
  line.resize(170, 'x');
  line.back() = '\n';
  DrainedPipe pipe;
  for (auto _ : state) benchmark::DoNotOptimize(write(pipe.fd(), line.data(), line.size()));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareWriteToPipe)->UseRealTime();

// Formatting alone, into a reused buffer.
void BM_TextHandlerFormat(benchmark::State& state) {
  std::string out;
  std::vector<quenlor::base::OwnedAttr> ctx{{"component", "peer"}};
  for (auto _ : state) {
    quenlor::base::LogAttr attrs[] = {
        {"session", "a1b2c3d4"}, {"attempt", 3}, {"in", 1500ms}, {"err", kErr}, {"ok", false}};
    out.clear();
    TextHandler::Format(quenlor::base::Record{.time = std::chrono::system_clock::now(),
                                              .level = Level::Info,
                                              .msg = "signaling disconnected; reconnecting",
                                              .context = ctx,
                                              .attrs = attrs},
                        out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TextHandlerFormat);

}  // namespace

BENCHMARK_MAIN();
