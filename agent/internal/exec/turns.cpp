// Agent-started assistant turns and task runs.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "agent/internal/exec/env.h"
#include "agent/internal/exec/internal.h"
#include "agent/internal/exec/registry.h"
#include "agent/internal/tasks/tasks.h"
#include "pkg/base/format.h"
#include "pkg/base/process.h"
#include "pkg/base/waiter.h"

namespace quenlor::exec {
namespace {

base::Status StartTurn(const Config& cfg, base::Logger log, const std::string& session_id, const std::string& folder,
                       std::string_view start_line, const char* sentinel) {
  if (!log.handler()) log = base::DefaultLogger();
  if (session_id.empty()) return base::Fail("autonomous turn requires a session id");
  auto& reg = *cfg.sessions->impl();
  if (auto reason = reg.BlockReason(); !reason.empty()) return base::Fail(reason);
  Config c = cfg;
  c.OnChatStart = nullptr;
  auto built = BuildCmd(c, {{sentinel}, folder, session_id, false});
  if (!built) return base::Fail(built.error());
  auto [s, created] = reg.GetOrCreate(session_id, log);
  if (!created) {
    built->cancel->Cancel();
    return base::Fail("a session with this id is already running: " + session_id);
  }
  {
    std::lock_guard l(s->mu);
    s->chat = true;
    s->auto_ = true;
  }
  const std::string dir = built->cmd.dir;
  if (auto st = reg.Spawn(s, std::move(*built)); !st) {
    reg.Remove(session_id);
    return st;
  }
  std::shared_ptr<StdinPipe> pipe;
  {
    std::lock_guard l(s->mu);
    pipe = s->stdin_pipe;
  }
  std::string line(start_line);
  line += '\n';
  if (pipe) (void)pipe->Write(line);
  log.Info("autonomous bg session started", {{"session", session_id}});
  reg.ChatStarted(session_id, dir);
  return base::Ok();
}

}  // namespace

base::Status StartAutonomous(const Config& cfg, base::Logger log, const std::string& session_id,
                             const std::string& folder, std::string_view start_line) {
  if (!cfg.Enabled || cfg.BridgePath.empty()) {
    return base::Fail("autonomous turns unavailable (Claude bridge disabled on this agent)");
  }
  return StartTurn(cfg, std::move(log), session_id, folder, start_line, "@claude-bridge");
}

base::Status StartAutonomousPi(const Config& cfg, base::Logger log, const std::string& session_id,
                               const std::string& folder, std::string_view start_line) {
  if (!cfg.Enabled || cfg.PiAdapterPath.empty()) {
    return base::Fail("autonomous turns unavailable (Pi adapter disabled on this agent)");
  }
  return StartTurn(cfg, std::move(log), session_id, folder, start_line, "@pi-adapter");
}

base::Status RunTask(const tasks::Tasks& scripts, const std::string& name, std::string_view options,
                     const std::string& folder, const std::vector<std::string>& extra_env,
                     const std::function<void(std::string_view)>& output, RunTaskOptions opts) {
  if (auto reason = opts.sessions ? opts.sessions->ChatBlockReason() : ""; !reason.empty()) return base::Fail(reason);
  auto t = scripts.Command({std::string(tasks::kSentinel), name, std::string(options)}, folder, false);
  if (!t) return base::Fail(t.error());
  auto env = MergeEnv(CommandEnv(extra_env), t->Env);
  auto cmd = ResolveProgram(t->Program, t->Args, env);
  if (!cmd) return base::Fail(cmd.error());
  cmd->dir = folder;

  // A stop ends the wait.
  const base::Waiter waiter = opts.stop ? base::Waiter(*opts.stop) : base::Waiter();
  auto child = Child::Start(*cmd, false, Output::kOneShared);
  if (!child) return base::Fail(child.error());
  const int out = (*child)->TakeStdout();
  const auto deadline = std::chrono::steady_clock::now() + opts.timeout;
  std::optional<base::Error> ended;  // why we killed it
  char buf[16384];
  for (;;) {
    base::Waiter::Deadline until;
    if (!ended && opts.timeout > std::chrono::nanoseconds::zero()) until = deadline;
    // Once the task is killed, only the end of its output is waited for.
    const base::Waiter plain;
    pollfd p[1] = {{out, POLLIN, 0}};
    const base::Wake w = (ended ? plain : waiter).Wait(p, until);
    if (w == base::Wake::kTimedOut && !ended) {
      ended = base::Error(base::Format("task %s timed out after %s", name, base::FormatDuration(opts.timeout)))
                  .WithKind("timeout");
      (*child)->Kill();
      continue;
    }
    if (w == base::Wake::kStopped && !ended) {
      ended = base::Error("task " + name + " canceled").WithKind("canceled");
      (*child)->Kill();
      continue;
    }
    if (w != base::Wake::kReady) continue;
    if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t n = ::read(out, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      if (output) output(std::string_view(buf, static_cast<size_t>(n)));
    }
  }
  ::close(out);
  const int code = (*child)->Wait();
  if (ended) return base::Fail(*ended);
  if (code == 0) return base::Ok();
  if (code > 0) return base::Fail(base::Format("exit status %d", code));
  return base::Fail("signal: " + base::SignalName((*child)->signal()));
}

}  // namespace quenlor::exec
