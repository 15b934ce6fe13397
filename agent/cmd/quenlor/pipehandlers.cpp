#include "agent/cmd/quenlor/pipehandlers.h"

#include <cstdio>
#include <utility>

#include "agent/internal/automations/engine.h"
#include "agent/internal/chats/turns.h"
#include "agent/internal/desktopipc/broker.h"
#include "agent/internal/git/git.h"
#include "agent/internal/hostingops/hostingops.h"
#include "agent/internal/integrationtool/tool.h"
#include "agent/internal/storagegc/storagegc.h"
#include "agent/internal/storagetool/storagetool.h"
#include "agent/internal/sysinfo/sysinfo.h"
#include "agent/internal/telemetry/guard.h"
#include "pkg/base/format.h"
#include "pkg/base/json.h"

namespace quenlor::cmd {

void listenLoop(base::Stop stop, const std::string& socket_path, const notify::Handlers& handlers, base::Logger log,
                std::chrono::nanoseconds retry) {
  base::Logger plog = log.Component("notify");
  bool warned = false;
  while (!stop.Raised()) {
    auto st = notify::Listen(stop, socket_path, handlers, plog);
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

notify::WakeHandler wakeHandler(std::weak_ptr<chats::Turns> turns) {
  return [turns = std::move(turns)](const notify::WakeRequest& w) {
    notify::WakeResult out;
    auto t = turns.lock();
    if (!t) {
      out.Reason = "autonomous turns are not available here";
      return out;
    }
    chats::AutonomousRequest req;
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
    chats::AutonomousResult res = t->StartAutonomousTurn(std::move(req));
    out.Started = res.Started;
    out.Session = std::move(res.Session);
    out.Reason = std::move(res.Reason);
    return out;
  };
}

notify::MergeResult runLocalMerge(git::Service& git, const std::string& action, const std::string& folder,
                                  bool commit) {
  notify::MergeResult out;
  if (action == "abort") {
    if (auto st = git.MergeAbort(folder); !st) {
      out.Status = "error";
      out.Detail = st.error().message();
    } else {
      out.Status = "aborted";
    }
    return out;
  }
  auto res = action == "continue" ? git.MergeContinueOpts(folder, false, commit)
                                  : git.MergeToBaseOpts(folder, false, commit);
  if (!res) {
    out.Status = "error";
    out.Detail = res.error().message();
    return out;
  }
  out.Status = res->status();
  out.Conflicts.assign(res->conflicts().begin(), res->conflicts().end());
  out.BaseBranch = res->base_branch();
  out.Detail = res->detail();
  out.Commit = res->commit();
  if (out.Status == "merged" && !out.Commit.empty()) {
    out.Detail =
        "Saved: your changes were merged and committed to the project as a new version (Simple mode auto-save). "
        "The user can undo them from the chat. Do not ask them to review or commit anything.";
  }
  return out;
}

notify::MergeHandler mergeHandler(std::shared_ptr<git::Service> git) {
  if (!git) return {};
  return [git = std::move(git)](const std::string& action, const std::string& cwd) {
    return runLocalMerge(*git, action, cwd, true);
  };
}

notify::TicketHandler ticketHandler(std::shared_ptr<desktopipc::Broker> broker, base::Logger log) {
  if (!broker) return {};
  return [broker = std::move(broker), log = std::move(log)](base::Stop stop, const std::string& slug,
                                                            const std::string& chat_title, bool auto_only) {
    desktopipc::TicketResult got = broker->RequestTicket(stop, slug, chat_title, auto_only);
    log.Info("desktop ticket", {{"slug", slug}, {"ok", !got.ticket.empty()}, {"final", got.final}});
    notify::TicketResult out;
    out.Ticket = std::move(got.ticket);
    out.ExpiresAt = std::move(got.expires_at);
    out.Error = std::move(got.error);
    out.Final = got.final;
    return out;
  };
}

notify::ToolHandler storageToolHandler(std::shared_ptr<storagetool::Tool> tool, base::Logger log) {
  return [tool = std::move(tool), log = std::move(log)](base::Stop stop, const std::string&,
                                                        const std::string& args) -> base::Result<std::string> {
    auto a = storagetool::ParseArgs(args);
    if (!a) return base::Fail(a.error().Wrap("bad args"));
    log.Info("storage tool", {{"action", a->action}, {"items", a->ids.size()}});
    return tool->Run(stop, *a);
  };
}

notify::IntegrationsHandler integrationsHandler(std::shared_ptr<integrationtool::Tool> tool, base::Logger log) {
  return [tool = std::move(tool), log = std::move(log)](base::Stop stop, const std::string& cwd,
                                                        const std::string& args) -> base::Result<std::string> {
    auto a = integrationtool::DecodeArgs(args);
    if (!a) return base::Fail(base::Errorf("bad args: %w", a.error()));
    log.Info("integrations tool", {{"action", a->Action}, {"provider", a->Provider}});
    return tool->Run(stop, cwd, *a);
  };
}

notify::HostingHandler hostingHandler(std::shared_ptr<const hostingops::Runner> runner, base::Logger log) {
  return [runner = std::move(runner), log = std::move(log)](
             base::Stop stop, const std::string& op, const std::string& cwd, const std::string& args,
             const std::string& ticket) -> base::Result<std::string> {
    hostingops::Args a;
    if (!args.empty()) {
      auto decoded = hostingops::DecodeArgs(args);
      if (!decoded) return base::Fail(base::Errorf("bad args: %w", decoded.error()));
      a = std::move(*decoded);
    }
    a.Ticket = ticket;
    log.Info("hosting op", {{"op", op}, {"slug", a.Slug}, {"ticket", !ticket.empty()}});
    auto res = runner->Run(stop, op, cwd, std::move(a));
    if (!res) return base::Fail(res.error());
    return base::EncodeJSON(*res);
  };
}

notify::AutomationsHandler automationsHandler(std::weak_ptr<automations::Engine> engine) {
  return [engine = std::move(engine)](const std::string& op, const std::string& body,
                                      const std::string& automation_id) -> base::Result<std::string> {
    auto e = engine.lock();
    if (!e) return base::Fail("automations are not available on this agent");
    return e->CallTool(op, body, automation_id);
  };
}

std::string makeRoomAnswer(std::optional<uint64_t> freed, uint64_t freeBytes) {
  auto gb = [](uint64_t b) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.1f", static_cast<double>(b) / 1e9);
    return std::string(buf);
  };
  if (!freed) return "Enough space: " + gb(freeBytes) + " GB free.";
  if (*freed > 0) return "Freed " + gb(*freed) + " GB; " + gb(freeBytes) + " GB free.";
  return "Nothing more can be freed automatically; " + gb(freeBytes) + " GB free.";
}

notify::StorageHandler makeRoomHandler(std::shared_ptr<storagegc::GC> gc) {
  return [gc = std::move(gc)](base::Stop stop, uint64_t need) {
    auto report = gc->MakeRoom(stop, need);
    auto disk = sysinfo::HomeDisk();
    std::optional<uint64_t> freed;
    if (report) freed = report->freed;
    return makeRoomAnswer(freed, disk ? disk->FreeBytes : 0);
  };
}

std::thread startControlPipe(const core::Config& cfg, base::Stop stop, notify::Handlers handlers, base::Logger log) {
  return std::thread([stop = std::move(stop), path = cfg.SocketPath(), handlers = std::move(handlers),
                      log = std::move(log)] {
    telemetry::Recover("notify.Listen", [&] { listenLoop(stop, path, handlers, log, std::chrono::seconds(5)); });
  });
}

}  // namespace quenlor::cmd
