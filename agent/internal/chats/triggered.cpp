// Turns that an automation or a texted message starts: the project folder,
// the chat worktree, the start line for the bridge or the Pi adapter, and
// the watch that reports the turn's resume id once it has ended.
#include <sys/stat.h>

#include <system_error>
#include <thread>

#include "agent/internal/chats/exec_channels.h"
#include "agent/internal/chats/toolscripts.h"
#include "agent/internal/chats/turnlog.h"
#include "agent/internal/exec/serve.h"
#include "agent/internal/exec/sessions.h"
#include "agent/internal/files/files.h"
#include "agent/internal/framework/framework.h"
#include "agent/internal/git/git.h"
#include "agent/internal/chats/turns.h"
#include "agent/internal/workspaces/workspaces.h"
#include "pkg/base/file.h"
#include "pkg/base/format.h"
#include "pkg/base/json.h"
#include "pkg/base/platform.h"
#include "pkg/base/random.h"
#include "pkg/base/strings.h"
#include "quenlor/v1/git.pb.h"

namespace quenlor::chats {


namespace {

std::vector<std::string> toolList(const TriggeredTurnSpec& spec, const char* prefix) {
  std::vector<std::string> tools = spec.AllowedTools;
  if (spec.Helpers <= 0) return tools;
  for (const char* h : helperTools) {
    std::string name = std::string(prefix) + h;
    bool have = false;
    for (const auto& t : tools) have = have || t == name;
    if (!have) tools.push_back(std::move(name));
  }
  return tools;
}

// The folder of the chat context files that the assistant's scripts leave
// behind: QUENLOR_BG_DIR, else the private per-user runtime folder.
std::string chatContextDir() {
  if (std::string dir = base::Getenv("QUENLOR_BG_DIR"); !dir.empty()) return dir;
  auto dir = base::PrivateRuntimeDir();
  return dir ? base::JoinPath(*dir, "quenlor-bg") : std::string();
}

std::string finishedResume(const std::string& session) {
  const std::string dir = chatContextDir();
  if (dir.empty()) return "";
  auto text = base::ReadFile(base::JoinPath(dir, "chat-" + session + ".json"), 1u << 20);
  if (!text) return "";
  auto j = base::ParseJSON(*text);
  if (!j || !j->is_object()) return "";
  return base::GetString(*j, "resume").value_or("");
}

}  // namespace

std::string chatWorktreePath(const std::string& project_rel, const std::string& chat_id) {
  std::string_view p = project_rel;
  while (!p.empty() && p.front() == '/') p.remove_prefix(1);
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  return "/.quenlor/worktrees/" + (p.empty() ? std::string("_root") : std::string(p)) + "/" + chat_id;
}

std::string chatWorktreeBranch(const std::string& chat_id) { return "quenlor/chat-" + chat_id; }

std::string buildTriggeredStart(const TriggeredTurnSpec& spec, const std::string& cwd, bool worktree) {
  nlohmann::json o = nlohmann::json::object();
  o["t"] = "start";
  o["message"] = spec.Message;
  o["cwd"] = cwd;
  o["chatTitle"] = spec.ChatTitle;
  if (worktree) o["worktree"] = true;
  if (!spec.Resume.empty()) o["resume"] = spec.Resume;
  if (!spec.ChatID.empty()) o["memory"] = {{"chatId", spec.ChatID}};
  if (!spec.Model.empty()) o["model"] = spec.Model;
  if (spec.HostingAutoApprove) o["hostingAutoApprove"] = true;
  if (spec.Helpers > 0) o["helpers"] = spec.Helpers;
  std::vector<std::string> tools = toolList(spec, "mcp__quenlor__");
  if (spec.PermissionMode == "allow-list") {
    o["permissionMode"] = "dontAsk";
    o["allowedTools"] = tools;
  } else if (spec.PermissionMode == "auto-approve") {
    o["permissionMode"] = "bypassPermissions";
  } else {
    o["permissionMode"] = "default";
    if (!tools.empty()) o["allowedTools"] = tools;
  }
  return base::EncodeJSON(o);
}

base::Result<std::string> buildTriggeredPiStart(const TriggeredTurnSpec& spec, const std::string& cwd,
                                                bool worktree) {
  nlohmann::json o = nlohmann::json::object();
  o["message"] = spec.Message;
  o["directory"] = cwd;
  o["chatTitle"] = spec.ChatTitle;
  if (worktree) o["worktree"] = true;
  if (spec.HostingAutoApprove) o["hostingAutoApprove"] = true;
  if (spec.Helpers > 0) o["helpers"] = spec.Helpers;
  o["permissions"] = {{"mode", spec.PermissionMode.empty() ? "ask" : spec.PermissionMode},
                      {"allowedTools", toolList(spec, "")}};
  if (!spec.Resume.empty()) o["sessionId"] = spec.Resume;
  if (!spec.ChatID.empty()) o["memory"] = {{"enabled", true}, {"chatId", spec.ChatID}};
  if (!spec.Model.empty()) {
    size_t slash = spec.Model.find('/');
    if (slash != std::string::npos && slash > 0) {
      o["model"] = {{"providerID", spec.Model.substr(0, slash)}, {"modelID", spec.Model.substr(slash + 1)}};
    } else {
      o["model"] = {{"providerID", "ollama"}, {"modelID", spec.Model}};
    }
  }
  return base::EncodeJSON(o);
}

base::Result<std::string> Turns::triggeredCwd(const std::string& folder, const base::Logger& log) {
  if (folder.empty()) return base::Fail("the automation has no project");
  std::string found;
  if (deps_.Files && deps_.Features.Files) {
    if (auto dir = ResolveExecDir(*deps_.Files, folder)) found = *dir;
  }
  if (found.empty() && folder.front() == '/' && base::IsDir(folder)) found = folder;
  if (found.empty()) return base::Fail(base::Format("the project folder %s doesn't exist on this computer", folder));
  if (auto prepared = framework::PrepareProject(found, &log); !prepared)
    log.Warn("framework project prep failed", {{"dir", found}, {"err", prepared.error()}});
  return found;
}

Turns::chatWorktree Turns::ensureAutomationWorktree(const std::string& project_abs, const std::string& chat_id,
                                                        const base::Logger& log) {
  if (!deps_.Git || !deps_.Files || !deps_.Features.Files || chat_id.empty()) return {};
  auto rel = deps_.Files->Rel(project_abs);
  if (!rel) {
    log.Warn("automation project is outside the files root; running without a worktree", {{"project", project_abs}});
    return {};
  }
  auto status = deps_.Git->Status(*rel);
  if (!status || !status->is_repo()) return {};
  const TurnSync sync = turnSync();
  if (sync.FreshenBase) sync.FreshenBase(project_abs, std::chrono::seconds(8));
  const std::string base_branch = deps_.Git->BranchOfDir(project_abs);
  chatWorktree wt;
  wt.rel = chatWorktreePath(*rel, chat_id);
  wt.branch = chatWorktreeBranch(chat_id);
  auto abs = deps_.Files->Abs(wt.rel);
  if (!abs) {
    log.Warn("automation worktree path", {{"err", abs.error()}});
    return {};
  }
  wt.abs = *abs;
  if (!base::ExistsNoFollow(base::JoinPath(wt.abs, ".git"))) {
    auto added = deps_.Git->WorktreeAdd(*rel, wt.rel, wt.branch, "", false);
    if (!added) added = deps_.Git->WorktreeAdd(*rel, wt.rel, wt.branch, "HEAD", true);
    if (!added) {
      log.Warn("automation worktree add failed; running in the project", {{"err", added.error()}});
      return {};
    }
  } else if (sync.AutoSyncEnabled && sync.AutoSyncEnabled(*rel)) {
    if (sync.FreshenWorktree && sync.FreshenWorktree(wt.rel, base_branch) == "updated")
      log.Info("automation worktree fast-forwarded to base", {{"branch", base_branch}});
  }
  if (deps_.Workspaces) deps_.Workspaces->Touch(wt.abs);
  return wt;
}

namespace {

// The watch holds nothing of the manager: a turn may run for hours. It
// ends early, reporting nothing, when the manager stops.
void watchTurn(const base::Stop& stop, triggeredTiming timing, exec::Sessions& sessions, const std::string& session,
               const std::string& dir, const base::Logger& log, const TriggeredTurnSpec& spec) {
  const auto deadline = std::chrono::steady_clock::now() + timing.max;
  do {
    if (stop.WaitFor(timing.poll_every)) return;
  } while (sessions.SessionRunning(session) && std::chrono::steady_clock::now() < deadline);
  std::string resume = finishedResume(session);
  if (resume.empty()) resume = spec.Resume;
  setAutonomousTurnResume(dir, session, resume);
  log.Info("automation turn finished", {{"session", session}, {"resume", !resume.empty()}});
  if (spec.OnFinish) spec.OnFinish(resume);
}

TriggeredTurnResult triggeredRefusal(std::string reason, bool busy = false) {
  TriggeredTurnResult r;
  r.Reason = std::move(reason);
  r.Busy = busy;
  return r;
}

}  // namespace

void Turns::startTurnWatch(const std::string& session, const std::string& dir, const base::Logger& log,
                             TriggeredTurnSpec spec) {
  if (turnWatchStop_.Raised()) return;
  {
    std::lock_guard lk(turnWatches_->mu);
    ++turnWatches_->running;
  }
  auto count_out = [count = turnWatches_] {
    std::lock_guard lk(count->mu);
    --count->running;
    count->cv.notify_all();
  };
  try {
    std::thread([stop = turnWatchStop_, timing = deps_.TriggeredTimes, sessions = deps_.Sessions, session, dir, log,
                 spec = std::move(spec), count_out]() mutable {
      base::SetThreadName("chats.watch");
      watchTurn(stop, timing, *sessions, session, dir, log, spec);
      spec = {};  // what the callbacks hold goes before Close hears of the end
      count_out();
    }).detach();
  } catch (const std::system_error& e) {
    log.Error("turn watch not started", {{"session", session}, {"err", e.what()}});
    count_out();
  }
}

void Turns::stopTurnWatches() {
  turnWatchStop_.Raise();
  std::unique_lock lk(turnWatches_->mu);
  turnWatches_->cv.wait(lk, [&] { return turnWatches_->running == 0; });
}

void Turns::recordStartedTurn(const std::string& dir, autonomousPendingTurn turn, const std::string& project_abs,
                                const chatWorktree& wt) {
  turn.Cwd = project_abs;
  if (deps_.Files && deps_.Features.Files) {
    if (auto rel = deps_.Files->Rel(project_abs)) turn.Cwd = *rel;
  }
  turn.WorktreePath = wt.rel;
  turn.Branch = wt.branch;
  recordAutonomousTurn(dir, std::move(turn));
}

TriggeredTurnResult Turns::StartTriggeredTurn(TriggeredTurnSpec spec) {
  const base::Logger log = log_.Component("triggered").With("automation", spec.AutomationID);
  if (spec.Provider.empty()) spec.Provider = "claude";
  if (spec.Provider != "claude" && spec.Provider != "pi")
    return triggeredRefusal("automation runs support the Claude and Pi runtimes only");
  if (deps_.NotifySocket.empty()) return triggeredRefusal("AI runs unavailable (no config dir)");
  const std::string dir = base::DirName(deps_.NotifySocket);
  if (!deps_.Features.Exec) return triggeredRefusal("AI runs are disabled on this agent");
  if (spec.Depth >= autonomousMaxDepth)
    return triggeredRefusal(base::Format("autonomous chain depth cap reached (%d)", autonomousMaxDepth));
  std::unique_lock<std::mutex> held = holdResume(spec.Resume);
  if (!spec.Resume.empty() && sessionBusy(*deps_.Sessions, spec.Resume))
    return triggeredRefusal("the automation's chat has a turn running", true);
  auto project = triggeredCwd(spec.Cwd, log);
  if (!project) return triggeredRefusal(project.error().message());
  chatWorktree wt = ensureAutomationWorktree(*project, spec.ChatID, log);
  const std::string workdir = wt.abs.empty() ? *project : wt.abs;
  const bool worktree = !wt.abs.empty();

  exec::Config cfg;
  cfg.Enabled = true;
  cfg.sessions = deps_.Sessions.get();
  cfg.ExtraEnv = autonomousEnv(log, spec.Depth + 1);
  cfg.ExtraEnv.push_back("QUENLOR_AUTOMATION_ID=" + spec.AutomationID);
  if (!spec.ChatID.empty()) cfg.ExtraEnv.push_back("QUENLOR_CHAT_ID=" + spec.ChatID);
  auto suffix = base::RandomHex(6);
  if (!suffix) return triggeredRefusal(suffix.error().message());
  const std::string session = "auto-" + *suffix;
  cfg.ResolveCwd = [workdir](const std::string&) -> base::Result<std::string> { return workdir; };
  base::Status st;
  if (spec.Provider == "pi") {
    cfg.PiAdapterPath = PiAdapterPath(log);
    if (cfg.PiAdapterPath.empty()) return triggeredRefusal("Pi adapter not available on this agent");
    auto start = buildTriggeredPiStart(spec, workdir, worktree);
    if (!start) return triggeredRefusal(start.error().message());
    st = exec::StartAutonomousPi(cfg, log, session, workdir, *start);
  } else {
    cfg.BridgePath = ClaudeBridgePath(log);
    if (cfg.BridgePath.empty()) return triggeredRefusal("Claude bridge not available on this agent");
    st = exec::StartAutonomous(cfg, log, session, workdir, buildTriggeredStart(spec, workdir, worktree));
  }
  if (!st) return triggeredRefusal(st.error().message());
  noteTurnStarted(spec.Resume, session);
  held = {};

  autonomousPendingTurn turn;
  turn.Session = session;
  turn.Resume = spec.Resume;
  turn.AutomationID = spec.AutomationID;
  turn.ChatTitle = spec.ChatTitle;
  turn.Provider = spec.Provider;
  turn.ChatID = spec.ChatID;
  recordStartedTurn(dir, std::move(turn), *project, wt);
  startTurnWatch(session, dir, log, spec);
  log.Info("automation turn started",
           {{"session", session}, {"provider", spec.Provider}, {"fresh", spec.Resume.empty()}, {"worktree", wt.rel}});
  TriggeredTurnResult r;
  r.Started = true;
  r.Session = session;
  r.WorktreePath = wt.rel;
  r.Branch = wt.branch;
  return r;
}

TextTurnResult Turns::StartTextTurn(TextTurnSpec spec) {
  const base::Logger log = log_.Component("textturn").With("chat", spec.ChatID).With("channel", spec.Channel);
  auto refuse = [](std::string reason, bool busy = false) {
    TextTurnResult r;
    r.Reason = std::move(reason);
    r.Busy = busy;
    return r;
  };
  std::string runtime = spec.Provider.empty() ? "claude" : spec.Provider == "code" ? "pi" : spec.Provider;
  if (runtime != "claude" && runtime != "pi") return refuse("texting works with Claude and Pi chats only");
  if (!deps_.Features.Exec) return refuse("chats are turned off on this computer");
  if (runtime == "pi" && spec.Resume.empty() && !spec.NewChat)
    return refuse("this chat has no conversation to continue yet");
  std::unique_lock<std::mutex> held = holdResume(spec.Resume);
  if (!spec.Resume.empty() && sessionBusy(*deps_.Sessions, spec.Resume))
    return refuse("the chat is still working", true);
  auto project = triggeredCwd(spec.Project, log);
  if (!project) return refuse(project.error().message());

  chatWorktree wt;
  std::string workdir;
  if (spec.Cwd.find("/.quenlor/worktrees/") != std::string::npos) {
    wt = ensureAutomationWorktree(*project, spec.ChatID, log);
    workdir = wt.abs.empty() ? *project : wt.abs;
  } else {
    workdir = !spec.Cwd.empty() && base::IsDir(spec.Cwd) ? spec.Cwd : *project;
  }

  nlohmann::json o = nlohmann::json::object();
  if (const std::string_view saved = base::TrimSpace(spec.Relaunch); !saved.empty()) {
    if (auto parsed = base::ParseJSON(saved); parsed && parsed->is_object()) o = std::move(*parsed);
  }
  for (const char* key : {"t", "parts", "attachments", "images", "probe"}) o.erase(key);
  o["message"] = spec.Message;
  o["textChannel"] = spec.Channel;
  if (!spec.AssistantName.empty() || !spec.UserName.empty())
    o["textPersona"] = {{"name", spec.AssistantName}, {"user", spec.UserName}};
  if (!spec.ChatTitle.empty()) o["chatTitle"] = spec.ChatTitle;
  nlohmann::json memory = o.contains("memory") && o["memory"].is_object() ? o["memory"] : nlohmann::json::object();
  memory["chatId"] = spec.ChatID;
  o["memory"] = std::move(memory);
  if (!wt.abs.empty()) o["worktree"] = true;

  exec::Config cfg;
  cfg.Enabled = true;
  cfg.sessions = deps_.Sessions.get();
  cfg.ExtraEnv = autonomousEnv(log, 1);
  cfg.ExtraEnv.push_back("QUENLOR_CHAT_ID=" + spec.ChatID);
  cfg.ResolveCwd = [workdir](const std::string&) -> base::Result<std::string> { return workdir; };
  auto suffix = base::RandomHex(6);
  if (!suffix) return refuse(suffix.error().message());
  const std::string session = "auto-" + *suffix;
  base::Status st;
  if (runtime == "pi") {
    cfg.PiAdapterPath = PiAdapterPath(log);
    if (cfg.PiAdapterPath.empty()) return refuse("Pi isn't available on this computer");
    o.erase("cwd");
    o.erase("resume");
    o["sessionId"] = spec.Resume;
    o["directory"] = workdir;
    st = exec::StartAutonomousPi(cfg, log, session, workdir, base::EncodeJSON(o));
  } else {
    cfg.BridgePath = ClaudeBridgePath(log);
    if (cfg.BridgePath.empty()) return refuse("Claude isn't available on this computer");
    o["t"] = "start";
    o["cwd"] = workdir;
    o.erase("sessionId");
    o.erase("directory");
    if (!spec.Resume.empty()) {
      o["resume"] = spec.Resume;
    } else {
      o.erase("resume");
    }
    st = exec::StartAutonomous(cfg, log, session, workdir, base::EncodeJSON(o));
  }
  if (!st) return refuse(st.error().message());
  noteTurnStarted(spec.Resume, session);
  held = {};

  const std::string dir = deps_.NotifySocket.empty() ? "" : base::DirName(deps_.NotifySocket);
  if (!dir.empty()) {
    autonomousPendingTurn turn;
    turn.Session = session;
    turn.Resume = spec.Resume;
    turn.ChatTitle = spec.ChatTitle;
    turn.Provider = runtime;
    turn.ChatID = spec.ChatID;
    recordStartedTurn(dir, std::move(turn), *project, wt);
  }
  TriggeredTurnSpec watch;
  watch.Resume = spec.Resume;
  watch.OnFinish = spec.OnFinish;
  startTurnWatch(session, dir, log, std::move(watch));
  log.Info("text turn started", {{"session", session}, {"provider", runtime}, {"worktree", wt.rel}});
  TextTurnResult r;
  r.Started = true;
  r.Session = session;
  return r;
}

}  // namespace quenlor::chats
