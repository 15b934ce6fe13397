#include "agent/cmd/quenlor/pipehandlers.h"

#include <utility>

#include "agent/internal/telemetry/guard.h"

namespace quenlor::cmd {

void listenLoop(base::Stop stop, const std::string& socket_path, PushFn push, notify::MergeHandler merge,
                notify::WakeHandler wake, base::Logger log, std::chrono::nanoseconds retry) {
  base::Logger plog = log.Component("notify");
  bool warned = false;
  while (!stop.Raised()) {
    auto st = notify::Listen(stop, socket_path, push, merge, wake, plog);
    if (st) return;
    if (!st.error().Is(notify::kInUse)) {
      plog.Error("notify listener failed", {{"err", st.error()}});
      return;
    }
    if (!warned) plog.Warn("notify socket held by another agent; waiting to take it over");
    warned = true;
    if (stop.WaitFor(retry)) return;
  }
}

std::thread startControlPipe(const core::Config& cfg, base::Stop stop, PushFn push, base::Logger log) {
  return std::thread([stop = std::move(stop), path = cfg.SocketPath(), push = std::move(push), log = std::move(log)] {
    telemetry::Recover("notify.Listen", [&] {
      listenLoop(stop, path, push, notify::MergeHandler(), notify::WakeHandler(), log, std::chrono::seconds(5));
    });
  });
}

}  // namespace quenlor::cmd
