// Encode plus decode of the protocol's hot messages: a small control request
// and exec/terminal traffic carrying 16 KiB of data.
#include <benchmark/benchmark.h>

#include <string>

#include "quenlor/v1/control.pb.h"
#include "quenlor/v1/exec.pb.h"
#include "quenlor/v1/terminal.pb.h"

namespace {

namespace v1 = quenlor::v1;

constexpr size_t kPayload = 16 * 1024;

void BM_CtlRequestSmall(benchmark::State& state) {
  v1::CtlRequest req;
  req.set_req_id(42);
  auto* resize = req.mutable_terminal_resize();
  resize->set_session_id("0123456789abcdef0123456789abcdef");
  resize->set_cols(120);
  resize->set_rows(40);
  std::string wire;
  v1::CtlRequest back;
  for (auto _ : state) {
    wire.clear();
    req.SerializeToString(&wire);
    back.Clear();
    if (!back.ParseFromString(wire)) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(back.terminal_resize().cols());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(wire.size()));
  state.counters["wire_bytes"] = static_cast<double>(wire.size());
}
BENCHMARK(BM_CtlRequestSmall);

void BM_ExecFrameOutput16KiB(benchmark::State& state) {
  v1::ExecFrame frame;
  frame.set_seq(123456);
  frame.mutable_output()->set_stream(v1::ExecOutput::STREAM_STDOUT);
  frame.mutable_output()->set_data(std::string(kPayload, 'x'));
  std::string wire;
  v1::ExecFrame back;
  for (auto _ : state) {
    wire.clear();
    frame.SerializeToString(&wire);
    if (!back.ParseFromString(wire)) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(back.output().data().data());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kPayload));
}
BENCHMARK(BM_ExecFrameOutput16KiB);

void BM_ExecInput16KiB(benchmark::State& state) {
  v1::ExecInput input;
  input.set_data(std::string(kPayload, 'y'));
  std::string wire;
  v1::ExecInput back;
  for (auto _ : state) {
    wire.clear();
    input.SerializeToString(&wire);
    if (!back.ParseFromString(wire)) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(back.data().data());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kPayload));
}
BENCHMARK(BM_ExecInput16KiB);

// A terminal listing whose last lines add up to 16 KiB of text.
void BM_TerminalListResult16KiB(benchmark::State& state) {
  v1::CtlResponse res;
  res.set_req_id(7);
  auto* list = res.mutable_terminal_list_result();
  for (int i = 0; i < 16; ++i) {
    auto* s = list->add_sessions();
    s->set_session_id(std::string(32, 'a' + i));
    s->set_command("/bin/bash");
    s->set_status("working");
    s->set_last_line(std::string(1024, 'z'));
  }
  std::string wire;
  v1::CtlResponse back;
  for (auto _ : state) {
    wire.clear();
    res.SerializeToString(&wire);
    if (!back.ParseFromString(wire)) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(back.terminal_list_result().sessions_size());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kPayload));
}
BENCHMARK(BM_TerminalListResult16KiB);

}  // namespace

BENCHMARK_MAIN();
