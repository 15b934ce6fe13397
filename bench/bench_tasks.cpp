// A task started in a terminal over the local client socket: the time from
// the terminal request with a task command line ("@quenlor-task hello")
// until the first line of the task script's output arrives on the
// attached "term-" channel, beside a plain terminal running `echo` of the
// same line (then `cat`, so that it is still there to attach to), asked for
// and attached the same way in the same run (the ratio is printed at the
// end). Both go through the control service and the
// terminal manager in a real pty; the task adds the registry, its plan and
// the terminal wrap.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/internal/localclient/localclient.h"
#include "agent/internal/tasks/tasks.h"
#include "bench/term_agent.h"
#include "bench/timings.h"

namespace {

using namespace quenlor;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

benchsupport::TermAgent& TheAgent() {
  static benchsupport::TermAgent a("tasks");
  return a;
}

/// What both terminals print first.
std::string FirstLine() {
  std::string line = "quenlor-tasks:";
  for (const auto& n : tasks::Tasks().Names()) line += " " + n;
  return line;
}

/// Asks for a terminal running argv, attaches to it and waits for `line` on
/// its screen; the seconds from the request to the line, or a negative value
/// with the reason in err.
double RequestToLine(const std::vector<std::string>& argv, const std::string& line, std::string& err) {
  localclient::Client* c = TheAgent().client();
  if (!c) {
    err = "the agent's socket did not come up";
    return -1;
  }
  const auto t0 = Clock::now();
  v1::CtlRequest create;
  create.mutable_terminal_create()->set_command(argv[0]);
  for (size_t i = 1; i < argv.size(); ++i) create.mutable_terminal_create()->add_args(argv[i]);
  auto created = c->Call(create, 15s);
  if (!created || !created->has_terminal_created()) {
    err = created ? created->ShortDebugString() : created.error().message();
    return -1;
  }
  const std::string id = created->terminal_created().session_id();
  v1::CtlRequest attach;
  attach.mutable_terminal_attach()->set_session_id(id);
  attach.mutable_terminal_attach()->set_client("bench");
  attach.mutable_terminal_attach()->set_cols(120);
  attach.mutable_terminal_attach()->set_rows(30);
  if (auto r = c->Call(attach, 20s); !r || !r->has_terminal_attached()) {
    err = r ? r->ShortDebugString() : r.error().message();
    return -1;
  }
  auto term = c->TakeOpened(10s);
  if (!term) {
    err = "the terminal's channel did not open";
    return -1;
  }
  std::string seen;
  double took = -1;
  while (took < 0) {
    auto m = term->Msgs.RecvFor(10s);
    if (!m) {
      err = "the line never came: " + seen;
      break;
    }
    seen += *m;
    if (seen.find(line) != std::string::npos) took = std::chrono::duration<double>(Clock::now() - t0).count();
  }
  // The task ends on its own; the plain terminal is ended here. Let the
  // channel close before the next round.
  v1::CtlRequest kill;
  kill.mutable_terminal_kill()->set_session_id(id);
  (void)c->Call(kill, 5s);
  while (term->Msgs.RecvFor(5s)) {
  }
  term->Close();
  return took;
}

double g_task = 0, g_echo = 0;

void Run(benchmark::State& state, const std::vector<std::string>& argv, double& mean) {
  const std::string line = FirstLine();
  double total = 0;
  int64_t n = 0;
  for (auto _ : state) {
    std::string err;
    double s = RequestToLine(argv, line, err);
    if (s < 0) {
      state.SkipWithError(err.c_str());
      return;
    }
    state.SetIterationTime(s);
    total += s;
    ++n;
  }
  if (n > 0) mean = total / static_cast<double>(n);
}

void BM_TaskRequestToFirstLine(benchmark::State& state) { Run(state, {"@quenlor-task", "hello"}, g_task); }
BENCHMARK(BM_TaskRequestToFirstLine)->UseManualTime()->Iterations(200)->Unit(benchmark::kMillisecond);

void BM_EchoTerminalToFirstLine(benchmark::State& state) {
  // It stays until it is ended, as a plain terminal that ends is gone before
  // a screen could attach to it.
  Run(state, {"sh", "-c", "echo " + tasks::ShQuote(FirstLine()) + "; exec cat"}, g_echo);
}
BENCHMARK(BM_EchoTerminalToFirstLine)->UseManualTime()->Iterations(200)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return benchsupport::RunBenchmarks(argc, argv, [](const benchsupport::Timings&) {
    if (g_task > 0 && g_echo > 0)
      std::printf("request to first line: task %.2f ms, plain echo terminal %.2f ms, task/echo time ratio %.2f\n",
                  g_task * 1e3, g_echo * 1e3, g_task / g_echo);
  });
}
