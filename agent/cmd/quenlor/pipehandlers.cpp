#include "agent/cmd/quenlor/pipehandlers.h"

#include <utility>

#include "agent/internal/peer/session/manager.h"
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

notify::WakeHandler wakeHandler(std::weak_ptr<peer::Manager> manager) {
  return [manager = std::move(manager)](const notify::WakeRequest& w) {
    notify::WakeResult out;
    auto m = manager.lock();
    if (!m) {
      out.Reason = "autonomous turns are not available here";
      return out;
    }
    peer::AutonomousRequest req;
    req.Cwd = w.Cwd;
    req.Provider = w.Provider;
    req.Resume = w.Resume;
    req.Prompt = w.Prompt;
    req.Job = w.Job;
    req.Exit = w.Exit;
    req.Depth = w.Depth;
    req.AllowedTools = w.AllowedTools;
    req.PermissionMode = w.PermissionMode;
    req.ChatTitle = w.ChatTitle;
    req.HostingAutoApprove = w.HostingAutoApprove;
    req.Pi = w.Pi;
    req.SeenPath = w.SeenPath;
    peer::AutonomousResult res = m->StartAutonomousTurn(std::move(req));
    out.Started = res.Started;
    out.Session = std::move(res.Session);
    out.Reason = std::move(res.Reason);
    return out;
  };
}

std::thread startControlPipe(const core::Config& cfg, base::Stop stop, PushFn push, notify::WakeHandler wake,
                             base::Logger log) {
  return std::thread([stop = std::move(stop), path = cfg.SocketPath(), push = std::move(push), wake = std::move(wake),
                      log = std::move(log)] {
    telemetry::Recover("notify.Listen", [&] {
      listenLoop(stop, path, push, notify::MergeHandler(), wake, log, std::chrono::seconds(5));
    });
  });
}

}  // namespace quenlor::cmd
