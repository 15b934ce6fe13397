// Control requests from a client: the first input byte sets the feature
// switches, the rest is delivered as one message on a "ctl" channel. Whatever
// the bytes, the control service must not crash, and it must answer exactly
// once, under the request's id, every message that decodes as a CtlRequest
// (and never answer one that does not). Most kinds answer before the message
// handler returns; a few (workspaces calls) answer from a task of their own,
// so a decodable request's answer is waited for.
// fuzz-libs: quenlor_ctl
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include <google/protobuf/stubs/logging.h>

#include "agent/internal/ctl/ctl.h"
#include "quenlor/v1/control.pb.h"

namespace {

using namespace quenlor;

class MemoryChannel : public peer::DataChannel {
 public:
  uint64_t BufferedAmount() override { return 0; }
  base::Status Close() override { return base::Ok(); }
  std::string Label() const override { return "ctl"; }
  void OnBufferedAmountLow(uint64_t, std::function<void()>) override {}
  void OnClose(std::function<void()>) override {}
  void OnMessage(std::function<void(std::string_view)> cb) override { onMessage = std::move(cb); }
  base::Status Send(std::string_view m) override {
    {
      std::lock_guard l(mu);
      sent.emplace_back(m);
    }
    cv.notify_all();
    return base::Ok();
  }
  std::function<void(std::string_view)> onMessage;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> sent;
};

class Silent : public base::Handler {
 public:
  bool Enabled(base::Level) const override { return false; }
  void Handle(const base::Record&) override {}
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The protocol library reports every string with invalid UTF-8 on standard
  // error; such requests are simply undecodable here.
  google::protobuf::SetLogHandler(nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t bits = data[0];
  ctl::Deps deps;
  deps.Features.Terminal = bits & 1;
  deps.Features.Files = bits & 2;
  deps.Features.Emulator = bits & 4;
  deps.Features.Devices = bits & 8;
  deps.Features.Git = bits & 16;
  deps.Features.Publish = bits & 32;
  deps.Features.Integrations = bits & 64;
  deps.Version = "fuzz";

  auto ch = std::make_shared<MemoryChannel>();
  auto served = ctl::ServeCtl(ch, deps, nullptr, base::Logger(std::make_shared<Silent>()), nullptr);
  std::string_view msg(reinterpret_cast<const char*>(data + 1), size - 1);
  ch->onMessage(msg);

  ch->onMessage = nullptr;  // as a closed channel does: releases the control object

  v1::CtlRequest req;
  const bool decodes = req.ParseFromArray(msg.data(), static_cast<int>(msg.size()));
  std::unique_lock l(ch->mu);
  if (decodes) ch->cv.wait_for(l, std::chrono::seconds(5), [&] { return !ch->sent.empty(); });
  if (!decodes) {
    if (!ch->sent.empty()) abort();  // an answer to a message that has no id
    return 0;
  }
  if (ch->sent.size() != 1) abort();
  v1::CtlResponse resp;
  if (!resp.ParseFromString(ch->sent[0]) || resp.req_id() != req.req_id()) abort();
  return 0;
}
