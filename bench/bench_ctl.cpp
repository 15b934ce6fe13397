// The round trip of a small control request through the control service over
// an in-memory channel: decode, route, answer, encode, send.
#include <benchmark/benchmark.h>

#include <string>

#include "agent/internal/ctl/ctl.h"
#include "quenlor/v1/control.pb.h"

namespace {

using namespace quenlor;

class MemoryChannel : public peer::DataChannel {
 public:
  uint64_t BufferedAmount() override { return 0; }
  base::Status Close() override {
    onMessage = nullptr;
    return base::Ok();
  }
  std::string Label() const override { return "ctl"; }
  void OnBufferedAmountLow(uint64_t, std::function<void()>) override {}
  void OnClose(std::function<void()>) override {}
  void OnMessage(std::function<void(std::string_view)> cb) override { onMessage = std::move(cb); }
  base::Status Send(std::string_view m) override {
    last.assign(m);
    return base::Ok();
  }
  std::function<void(std::string_view)> onMessage;
  std::string last;
};

class Silent : public base::Handler {
 public:
  bool Enabled(base::Level) const override { return false; }
  void Handle(const base::Record&) override {}
};

void RoundTrip(benchmark::State& state, const v1::CtlRequest& req) {
  auto ch = std::make_shared<MemoryChannel>();
  auto ctl = ctl::ServeCtl(ch, ctl::Deps{}, nullptr, base::Logger(std::make_shared<Silent>()), nullptr);
  const std::string bytes = req.SerializeAsString();
  v1::CtlResponse resp;
  for (auto _ : state) {
    ch->onMessage(bytes);
    if (!resp.ParseFromString(ch->last) || resp.req_id() != req.req_id()) state.SkipWithError("bad answer");
  }
  (void)ch->Close();
}

void BM_CtlPing(benchmark::State& state) {
  v1::CtlRequest req;
  req.set_req_id(12345);
  req.mutable_ping();
  RoundTrip(state, req);
}
BENCHMARK(BM_CtlPing);

void BM_CtlGatedRequest(benchmark::State& state) {
  // A git request on an agent without the git service: routed through every
  // group before it and answered by the gate.
  v1::CtlRequest req;
  req.set_req_id(7);
  req.mutable_git_status();
  RoundTrip(state, req);
}
BENCHMARK(BM_CtlGatedRequest);

}  // namespace

BENCHMARK_MAIN();
