// Wakes of chats after their background jobs, and what every turn that the
// agent starts by itself shares: its environment, its folder and the session
// lock test.
#include "agent/internal/chats/turns.h"

#include <sys/stat.h>

#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "agent/internal/chats/exec_channels.h"
#include "agent/internal/chats/toolscripts.h"
#include "agent/internal/chats/turnlog.h"
#include "agent/internal/exec/serve.h"
#include "agent/internal/exec/sessions.h"
#include "agent/internal/files/files.h"
#include "agent/internal/framework/framework.h"
#include "agent/internal/procalive/procalive.h"
#include "agent/internal/workspaces/workspaces.h"
#include "pkg/base/file.h"
#include "pkg/base/format.h"
#include "pkg/base/json.h"
#include "pkg/base/platform.h"
#include "pkg/base/random.h"
#include "pkg/base/strings.h"

namespace quenlor::chats {

namespace {

// Wakes that wait for a busy session, one waiter task per session.
struct deferredState {
  std::mutex mu;
  std::map<std::string, std::vector<AutonomousRequest>> pending;  // a waiter task runs for each key
};
deferredState& deferred() {
  static deferredState* d = new deferredState;  // never destroyed: waiter threads may outlive main
  return *d;
}

// Wakes for one assistant session run one at a time, and a turn the agent
// started for the session counts as busy while its exec session runs: the
// bridge writes the session's lock only once it is up, and a second wake
// in between must not start a second turn on the same conversation.
struct resumeGate {
  std::mutex mu;  // guards gates and started
  std::map<std::string, std::shared_ptr<std::mutex>> gates;
  std::map<std::string, std::string> started;  // resume id -> exec session id of the latest turn
};
resumeGate& gate() {
  static resumeGate* g = new resumeGate;  // never destroyed: waiter threads may outlive main
  return *g;
}

std::shared_ptr<std::mutex> gateFor(const std::string& resume) {
  auto& g = gate();
  std::lock_guard lk(g.mu);
  auto& m = g.gates[resume];
  if (!m) m = std::make_shared<std::mutex>();
  return m;
}

}  // namespace

std::unique_lock<std::mutex> holdResume(const std::string& resume) {
  if (resume.empty()) return {};
  return std::unique_lock(*gateFor(resume));  // the gates are never dropped
}

bool sessionBusy(exec::Sessions& sessions, const std::string& resume) {
  if (sessionLockActive(resume)) return true;
  auto& g = gate();
  std::string running;
  {
    std::lock_guard lk(g.mu);
    auto it = g.started.find(resume);
    if (it == g.started.end()) return false;
    running = it->second;
  }
  if (sessions.SessionRunning(running)) return true;
  std::lock_guard lk(g.mu);
  if (auto it = g.started.find(resume); it != g.started.end() && it->second == running) g.started.erase(it);
  return false;
}

void noteTurnStarted(const std::string& resume, const std::string& session) {
  if (resume.empty()) return;
  auto& g = gate();
  std::lock_guard lk(g.mu);
  g.started[resume] = session;
}

namespace {

std::string baseName(std::string_view path) {
  size_t slash = path.find_last_of('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}


}  // namespace

std::string sanitizeSession(const std::string& session) {
  std::string out;
  for (char c : session) {
    if (out.size() >= 80) break;
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_')
      out.push_back(c);
  }
  return out;
}

std::string sessionLockPath(const std::string& session) {
  const std::string clean = sanitizeSession(session);
  if (clean.empty()) return "";
  auto dir = base::PrivateRuntimeDir();
  if (!dir) return "";
  return base::JoinPath(*dir, "quenlor-claude-" + clean + ".lock");
}

bool sessionLockActive(const std::string& session) {
  const std::string path = sessionLockPath(session);
  if (path.empty()) return false;
  auto text = base::ReadFile(path, 4096);
  if (!text) return false;
  const std::string body(base::TrimSpace(*text));
  size_t end = body.find_first_of(" \t\r\n");
  const std::string pid_text = body.substr(0, end);
  const std::string stamp = end == std::string::npos ? "" : std::string(base::TrimSpace(body.substr(end)));
  int64_t pid = 0;
  try {
    size_t used = 0;
    pid = std::stoll(pid_text, &used, 10);
    if (used != pid_text.size()) return false;
  } catch (...) {
    return false;
  }
  if (pid <= 0 || !procalive::Alive(pid)) return false;
  // A process id is given out again once its process has gone: the live
  // process must be the one that wrote the lock.
  if (!stamp.empty()) {
    auto ticks = procalive::StartTicks(pid);
    return ticks && std::to_string(*ticks) == stamp;
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  auto started = procalive::StartTime(pid);
  if (!started) return true;  // the kernel's tables say nothing more
  const auto written = std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec)) +
                       std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  // The boot time is whole seconds: allow for its rounding.
  return *started <= written + std::chrono::seconds(2);
}

bool ChatBusy(exec::Sessions& sessions, const std::string& resume) {
  return !resume.empty() && sessionBusy(sessions, resume);
}

std::string autonomousMessage(const AutonomousRequest& req) {
  std::string msg = req.Prompt.empty()
                        ? "A background job you started just finished. Review its output and continue the work."
                        : req.Prompt;
  if (req.Exit == "running") {
    msg += base::Format("\n\n[Background job %s is still running. Read its output with `node \"$QUENLOR_BG\" logs %s`.]",
                        req.Job, req.Job);
  } else {
    msg += base::Format(
        "\n\n[Background job %s finished (exit %s). Read its output with `node \"$QUENLOR_BG\" logs %s`.]", req.Job,
        req.Exit, req.Job);
  }
  if (!req.OtherJobs.empty()) {
    std::string joined;
    for (const auto& j : req.OtherJobs) joined += (joined.empty() ? "" : ", ") + j;
    msg += "\n[Also finished: " + joined + " — read their logs the same way.]";
  }
  return msg;
}

std::string buildAutonomousStart(const AutonomousRequest& req, bool auto_approve) {
  nlohmann::json o = nlohmann::json::object();  // sorted keys
  o["t"] = "start";
  o["message"] = autonomousMessage(req);
  o["cwd"] = req.Cwd;
  o["resume"] = req.Resume;
  o["chatTitle"] = req.ChatTitle;
  if (req.HostingAutoApprove) o["hostingAutoApprove"] = true;
  if (auto_approve) {
    o["permissionMode"] = "bypassPermissions";
  } else {
    if (!req.PermissionMode.empty()) o["permissionMode"] = req.PermissionMode;
    if (!req.AllowedTools.empty()) o["allowedTools"] = req.AllowedTools;
  }
  return base::EncodeJSON(o);
}

base::Result<std::string> buildPiAutonomousStart(const AutonomousRequest& req) {
  nlohmann::json o = nlohmann::json::object();
  const std::string_view ctx = base::TrimSpace(req.Pi);
  if (!ctx.empty() && ctx != "null") {
    auto parsed = base::ParseJSON(ctx);
    if (!parsed) return base::Fail("invalid Pi chat context: " + parsed.error().message());
    if (!parsed->is_object()) return base::Fail("invalid Pi chat context: not a JSON object");
    o = std::move(*parsed);
  }
  o.erase("parts");
  o.erase("t");
  o["message"] = autonomousMessage(req);
  o["sessionId"] = req.Resume;
  if (!req.Cwd.empty()) o["directory"] = req.Cwd;
  if (!req.ChatTitle.empty()) o["chatTitle"] = req.ChatTitle;
  return base::EncodeJSON(o);
}

bool jobAlreadySeen(const AutonomousRequest& req) {
  if (req.SeenPath.empty() || req.Job.empty()) return false;
  if (baseName(req.SeenPath) != req.Job + ".seen") return false;
  return base::FileExists(req.SeenPath);
}

std::optional<AutonomousRequest> coalesceUnseen(std::vector<AutonomousRequest> reqs) {
  std::vector<AutonomousRequest> unseen;
  for (auto& r : reqs)
    if (!jobAlreadySeen(r)) unseen.push_back(std::move(r));
  if (unseen.empty()) return std::nullopt;
  AutonomousRequest base = std::move(unseen.back());
  unseen.pop_back();
  base.OtherJobs.clear();
  for (const auto& r : unseen) {
    if (r.Job.empty() || r.Job == base.Job) continue;
    bool dup = false;
    for (const auto& o : base.OtherJobs) dup = dup || o == r.Job;
    if (!dup) base.OtherJobs.push_back(r.Job);
  }
  return base;
}

// ---- the turn starter ----

Turns::Turns(TurnDeps deps) : deps_(std::move(deps)), log_(deps_.Log) {}

Turns::~Turns() { stopTurnWatches(); }

void Turns::Close() { stopTurnWatches(); }

void Turns::SetTurnSync(TurnSync sync) {
  std::lock_guard lk(turnSyncMu_);
  turnSync_ = std::move(sync);
}

void Turns::SetAutonomousHook(
    std::function<void(const std::string& cwd, const std::string& resume, const std::string& session)> hook) {
  std::lock_guard lk(turnSyncMu_);
  deps_.OnAutonomous = std::move(hook);
}

TurnSync Turns::turnSync() {
  std::lock_guard lk(turnSyncMu_);
  return turnSync_;
}

std::vector<std::string> Turns::autonomousEnv(const base::Logger& log, int64_t depth) {
  std::vector<std::string> env = ChatToolEnv(log, deps_.NotifySocket, deps_.ChatEnv);
  env.push_back("QUENLOR_AUTONOMOUS_DEPTH=" + std::to_string(depth));
  env.push_back("QUENLOR_AUTONOMOUS=1");
  return env;
}

std::function<base::Result<std::string>(const std::string&)> Turns::autonomousResolveCwd(const base::Logger& log) {
  std::shared_ptr<files::Service> files = deps_.Features.Files ? deps_.Files : nullptr;
  return [files, ws = deps_.Workspaces, log](const std::string& want) -> base::Result<std::string> {
    if (want.empty() || !files) return std::string();
    PrepareWorkspace(ws.get(), *files, want);
    auto dir = ResolveExecDir(*files, want);
    if (!dir) return dir;
    if (auto prepared = framework::PrepareProject(*dir, &log); !prepared)
      log.Warn("framework project prep failed", {{"dir", *dir}, {"err", prepared.error()}});
    return dir;
  };
}

namespace {

void awaitAndFireDeferred(std::weak_ptr<Turns> weak, std::shared_ptr<exec::Sessions> sessions, std::string resume,
                          deferredTiming timing, base::Logger log);

void deferWake(std::weak_ptr<Turns> weak, std::shared_ptr<exec::Sessions> sessions, AutonomousRequest req,
               const deferredTiming& timing, const base::Logger& log) {
  const std::string resume = req.Resume;
  const std::string job = req.Job;
  bool had_waiter;
  {
    auto& d = deferred();
    std::lock_guard lk(d.mu);
    had_waiter = d.pending.contains(resume);
    d.pending[resume].push_back(std::move(req));
  }
  log.Info("wake deferred: a turn is active", {{"session", resume}, {"job", job}});
  if (!had_waiter) {
    std::thread([weak = std::move(weak), sessions = std::move(sessions), resume, timing, log] {
      base::SetThreadName("chats.defer");
      awaitAndFireDeferred(weak, sessions, resume, timing, log);
    }).detach();
  }
}

std::vector<AutonomousRequest> takeDeferred(const std::string& resume) {
  auto& d = deferred();
  std::lock_guard lk(d.mu);
  std::vector<AutonomousRequest> out;
  if (auto it = d.pending.find(resume); it != d.pending.end()) out = std::move(it->second);
  d.pending.erase(resume);
  return out;
}

void awaitAndFireDeferred(std::weak_ptr<Turns> weak, std::shared_ptr<exec::Sessions> sessions, std::string resume,
                          deferredTiming timing, base::Logger log) {
  const auto deadline = std::chrono::steady_clock::now() + timing.wait_timeout;
  while (sessionBusy(*sessions, resume)) {
    if (std::chrono::steady_clock::now() >= deadline) {
      (void)takeDeferred(resume);
      log.Warn("deferred wake timed out waiting for the active turn", {{"session", resume}});
      return;
    }
    std::this_thread::sleep_for(timing.poll_every);
  }
  std::this_thread::sleep_for(timing.settle);
  std::vector<AutonomousRequest> taken = takeDeferred(resume);
  const size_t n = taken.size();
  auto wake = coalesceUnseen(std::move(taken));
  if (!wake) {
    if (n > 0)
      log.Info("deferred wake dropped: the turn already handled its jobs",
               {{"session", resume}, {"jobs", static_cast<int64_t>(n)}});
    return;
  }
  auto self = weak.lock();
  if (!self) return;
  AutonomousResult res = self->StartAutonomousTurn(std::move(*wake));
  log.Info("deferred wake fired", {{"session", resume}, {"started", res.Started}, {"reason", res.Reason}});
}

AutonomousResult refuse(std::string reason) {
  AutonomousResult r;
  r.Reason = std::move(reason);
  return r;
}

}  // namespace

AutonomousResult Turns::StartAutonomousTurn(AutonomousRequest req) {
  const base::Logger log = log_.Component("autonomous");
  if (!req.Provider.empty() && req.Provider != "claude" && req.Provider != "pi")
    return refuse("autonomous turns support the Claude and Pi runtimes only");
  const bool pi = req.Provider == "pi";
  if (pi && req.Resume.empty()) return refuse("no Pi session to continue");
  if (deps_.NotifySocket.empty()) return refuse("autonomous turns unavailable (no config dir)");
  const std::string dir = base::DirName(deps_.NotifySocket);
  const autonomousState settings = readAutonomousState(dir);
  if (settings.disabled) return refuse("autonomous turns are turned off");
  if (jobAlreadySeen(req)) return refuse("the job's result was already handled in the chat");
  if (req.Depth >= autonomousMaxDepth)
    return refuse(base::Format("autonomous chain depth cap reached (%d)", autonomousMaxDepth));

  // One wake at a time per session, from the busy test to the start.
  std::unique_lock<std::mutex> held = holdResume(req.Resume);
  if (!req.Resume.empty() && sessionBusy(*deps_.Sessions, req.Resume)) {
    deferWake(weak_from_this(), deps_.Sessions, std::move(req), deps_.DeferredTimes, log);
    return refuse("a turn is already active — wake deferred until it finishes");
  }

  const std::string script = pi ? PiAdapterPath(log) : ClaudeBridgePath(log);
  if (script.empty() || !deps_.Features.Exec)
    return refuse(pi ? "Pi adapter not available on this agent" : "Claude bridge not available on this agent");
  std::string start;
  if (pi) {
    auto built = buildPiAutonomousStart(req);
    if (!built) return refuse(built.error().message());
    start = std::move(*built);
  }
  auto suffix = base::RandomHex(6);
  if (!suffix) return refuse(suffix.error().message());
  const std::string session = "auto-" + *suffix;
  exec::Config cfg;
  cfg.Enabled = true;
  cfg.sessions = deps_.Sessions.get();
  cfg.ExtraEnv = autonomousEnv(log, req.Depth + 1);
  cfg.ResolveCwd = autonomousResolveCwd(log);
  base::Status st;
  if (pi) {
    cfg.PiAdapterPath = script;
    st = exec::StartAutonomousPi(cfg, log, session, req.Cwd, start);
  } else {
    cfg.BridgePath = script;
    start = buildAutonomousStart(req, settings.autoApprove);
    st = exec::StartAutonomous(cfg, log, session, req.Cwd, start);
  }
  if (!st) return refuse(st.error().message());
  noteTurnStarted(req.Resume, session);
  held = {};

  autonomousPendingTurn turn;
  turn.Session = session;
  turn.Resume = req.Resume;
  recordAutonomousTurn(dir, std::move(turn));
  std::function<void(const std::string&, const std::string&, const std::string&)> hook;
  {
    std::lock_guard lk(turnSyncMu_);
    hook = deps_.OnAutonomous;
  }
  if (hook) {
    std::thread([hook, cwd = req.Cwd, resume = req.Resume, session] {
      base::SetThreadName("chats.turn");
      hook(cwd, resume, session);
    }).detach();
  }
  log.Info(pi ? "autonomous pi turn started" : "autonomous turn started",
           {{"session", session}, {"job", req.Job}, {"exit", req.Exit}, {"depth", req.Depth}});
  AutonomousResult r;
  r.Started = true;
  r.Session = session;
  return r;
}

}  // namespace quenlor::chats
