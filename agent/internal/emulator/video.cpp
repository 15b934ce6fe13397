// The Android emulator's screen as H.264 samples.
#include "agent/internal/emulator/internal.h"

namespace quenlor::emulator {
base::Status Manager::StreamVideo(const base::Stop& stop, const SampleSink&) {
  stop.Wait();
  return base::Fail(base::Error("canceled").WithKind("canceled"));
}
base::Status Manager::streamOnce(const base::Stop&, const SampleSink&) { return base::Fail("not built yet"); }
std::string Manager::videoSize() { return {}; }
}  // namespace quenlor::emulator
