// Line scripts and the mail watcher: long-running programs that report what
// they see as lines on their standard output. Each line becomes an event,
// an error report or nothing; the automation's status follows the errors,
// and the user is alerted once per run of them. The mail watcher is the
// desktop application's imap.mjs under Node, given its mailbox in the
// environment (the app password only there).
#include <sys/stat.h>

#include <filesystem>

#include "agent/internal/automations/child.h"
#include "agent/internal/automations/engine.h"
#include "agent/internal/automations/inbound.h"
#include "agent/internal/automations/queue.h"
#include "agent/internal/automations/text.h"
#include "agent/internal/exec/lookpath.h"
#include "pkg/base/file.h"
#include "pkg/base/format.h"
#include "pkg/base/json.h"
#include "pkg/base/platform.h"
#include "pkg/base/strings.h"

namespace quenlor::automations {

namespace {

using namespace std::chrono_literals;

constexpr size_t kMaxLine = 1048576;
constexpr size_t kStderrKeep = 65536;
constexpr size_t kStderrTail = 500;
constexpr size_t kAlertBodyMax = 300;
constexpr size_t kTestOutputMax = 1048576;
constexpr auto kIMAPTestLimit = 45s;
constexpr int64_t kIMAPPort = 993;

// What one output line of a watcher means.
struct LineResult {
  Event ev;
  bool skip = false;
  std::string err;  // not empty: the watcher reported an error
};

LineResult lineToEvent(std::string_view raw) {
  LineResult r;
  const std::string_view line = base::TrimSpace(raw);
  if (line.empty()) {
    r.skip = true;
    return r;
  }
  std::optional<nlohmann::json> obj;
  if (line.front() == '{') {
    if (auto j = base::ParseJSON(line); j && j->is_object()) obj = std::move(*j);
  }
  if (!obj) {
    r.ev.Summary = oneLine(line);
    r.ev.Text = std::string(line);
    return r;
  }
  auto str = [&](const char* key) -> std::string {
    auto it = obj->find(key);
    return it != obj->end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  const std::string type = str("type");
  if (type == "log" || type == "ready" || type == "status" || type == "heartbeat") {
    r.skip = true;
    return r;
  }
  if (type == "error") {
    for (std::string m : {str("error"), str("message"), std::string("the script reported an error")}) {
      if (!m.empty()) {
        r.err = std::move(m);
        break;
      }
    }
    return r;
  }
  if (!str("error").empty() && obj->size() <= 2) {
    r.err = str("error");
    return r;
  }
  if (auto it = obj->find("text"); it != obj->end() && it->is_string()) r.ev.Text = it->get<std::string>();
  if (std::string summary = str("summary"); !summary.empty()) {
    r.ev.Summary = oneLine(summary);
    if (auto it = obj->find("data"); it != obj->end()) r.ev.Data = base::EncodeJSON(*it);
    return r;
  }
  r.ev.Data = std::string(line);
  if (!str("from").empty() || !str("subject").empty()) {
    r.ev.Summary = mailSummary(str("from"), str("subject"));
    return r;
  }
  std::string title = str("title");
  if (title.empty()) title = str("message");
  r.ev.Summary = oneLine(title.empty() ? line : std::string_view(title));
  return r;
}

}  // namespace

std::optional<std::string> Engine::secret(const std::string& name) const {
  if (!deps_.Secret) return std::nullopt;
  return deps_.Secret(name);
}

base::Result<std::vector<std::string>> Engine::scriptEnv(const std::map<std::string, std::string>& env,
                                                         const std::map<std::string, std::string>& secrets) const {
  std::vector<std::string> out;
  for (const auto& [name, value] : env) out.push_back(name + "=" + value);
  for (const auto& [name, ref] : secrets) {
    auto value = secret(ref);
    if (!value)
      return base::Fail(base::Format("secret %s is not set on this computer \u2014 add it with the secure input", ref));
    out.push_back(name + "=" + *value);
  }
  return out;
}

void Engine::reportSourceError(const Automation& a, const std::string& message) {
  std::string upper = message;
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  const bool signIn =
      upper.find("AUTHENTICATIONFAILED") != std::string::npos || base::ToLower(message).find("auth") != std::string::npos;
  const std::string title = "\u26a1 " + a.Name + (signIn ? ": reconnect needed" : " stopped watching");
  pushSystem(title, clip(message, kAlertBodyMax), "auto:err:" + a.ID, a);
}

base::Status Engine::runLineScript(const base::Stop& stop, const Automation& a, const std::vector<std::string>& argv,
                                   const std::string& dir, const std::vector<std::string>& extra,
                                   const EmitFunc& emit) {
  ChildCmd cmd = newCmd(argv, commandEnv(extra));
  cmd.dir = dir;
  limitedBuf errs(kStderrKeep);
  std::string pending;  // the line read so far
  bool reported = false, tooLong = false;
  auto handle = [&](std::string_view line) {
    LineResult r = lineToEvent(line);
    if (!r.err.empty()) {
      setStatus(a.ID, "error", r.err);
      if (!reported) reportSourceError(a, r.err);
      reported = true;
    } else if (!r.skip) {
      if (reported) setStatus(a.ID, "watching", "");
      reported = false;
      emit(std::move(r.ev));
    }
  };
  ChildOptions o;
  o.stop = stop;
  o.err = [&errs](std::string_view chunk) {
    errs.Write(chunk);
    return true;
  };
  // A line that outgrows the limit ends the script: reading on would hold
  // the source on one line for ever, and skipping it would hide the fault.
  o.out = [&](std::string_view chunk) {
    for (;;) {
      const size_t nl = chunk.find('\n');
      pending.append(chunk.substr(0, nl));
      if (pending.size() > kMaxLine) {
        tooLong = true;
        return false;
      }
      if (nl == std::string_view::npos) return true;
      chunk.remove_prefix(nl + 1);
      handle(pending);
      pending.clear();
    }
  };
  auto end = runChild(cmd, o);
  if (!end) return base::Fail(base::Errorf("can't start: %w", end.error()));
  if (stop.Raised()) return base::Ok();
  if (tooLong) {
    log_.Info("automation script exited", {{"automation", a.ID}, {"err", "line longer than 1 MiB"}});
    return base::Fail("the script wrote a line longer than 1 MiB and was stopped");
  }
  if (!pending.empty()) handle(pending);  // the last line, without a line end
  const std::string tail = tailString(errs.str(), kStderrTail);
  if (!end->status.ok()) {
    const std::string why = end->status.ToString();
    log_.Info("automation script exited", {{"automation", a.ID}, {"err", why}});
    return base::Fail(base::Format("script exited (%v): %s", why, tail));
  }
  log_.Info("automation script exited", {{"automation", a.ID}});
  return base::Fail(base::Format("script exited: %s", tail));
}

base::Status Engine::runScriptSource(const base::Stop& stop, const Automation& a, const EmitFunc& emit) {
  auto extra = scriptEnv(a.Src.Env, a.Src.Secrets);
  if (!extra) return base::Fail(extra.error());
  return runLineScript(stop, a, shellArgv(a.Src.Command), a.Src.Cwd, *extra, emit);
}

// Looked for, in order: $QUENLOR_IMAP; beside the agent program
// (<dir>/quenlor-imap/imap.mjs); among the desktop application's resources
// (<dir>/../resources, $QUENLOR_RESOURCES, <dir>/../lib/Quenlor, each with
// quenlor-imap/imap.mjs); and in a development checkout
// (<dir>/../desktop/quenlor/resources/quenlor-imap/imap.mjs).
std::string Engine::IMAPScriptPath(const base::Logger& log) {
  auto isFile = [](const std::string& p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  };
  if (std::string env = base::Getenv("QUENLOR_IMAP"); !env.empty()) {
    if (isFile(env)) return env;
    log.Warn("QUENLOR_IMAP is set but the file was not found", {{"path", env}});
  }
  auto exe = base::ExecutablePath();
  if (!exe) return "";
  const std::filesystem::path dir = std::filesystem::path(*exe).parent_path();
  const std::filesystem::path script = std::filesystem::path("quenlor-imap") / "imap.mjs";
  std::vector<std::filesystem::path> candidates = {dir / script, dir / ".." / "resources" / script};
  if (std::string res = base::Getenv("QUENLOR_RESOURCES"); !res.empty()) candidates.push_back(std::filesystem::path(res) / script);
  candidates.push_back(dir / ".." / "lib" / "Quenlor" / script);
  candidates.push_back(dir / ".." / "desktop" / "quenlor" / "resources" / script);
  for (const auto& c : candidates) {
    std::string p = c.lexically_normal().string();
    if (isFile(p)) return p;
  }
  return "";
}

base::Result<Engine::IMAPCmd> Engine::imapCommand(const std::string& host, int64_t port, const std::string& user,
                                                  const std::string& passwordSecret, const std::string& folder,
                                                  const std::string& stateFile, bool test) const {
  if (deps_.IMAPScript.empty())
    return base::Fail("the email inbox watcher isn't bundled with this agent \u2014 update the desktop app");
  auto password = secret(passwordSecret);
  if (!password)
    return base::Fail(base::Format(
        "the app password (%s) isn't stored on this computer \u2014 paste it with the secure input", passwordSecret));
  auto node = exec::LookPath("node", commandEnv());
  if (!node) return base::Fail(base::Errorf("node not found: %w", node.error()));
  IMAPCmd c;
  c.argv = {*node, deps_.IMAPScript};
  if (test) c.argv.push_back("--test");
  c.extra = {"IMAP_HOST=" + host,
             "IMAP_PORT=" + std::to_string(port > 0 ? port : kIMAPPort),
             "IMAP_USER=" + user,
             "IMAP_PASSWORD=" + *password,
             "IMAP_FOLDER=" + (folder.empty() ? std::string("INBOX") : folder)};
  if (!stateFile.empty()) c.extra.push_back("IMAP_STATE_FILE=" + stateFile);
  return c;
}

base::Status Engine::runIMAP(const base::Stop& stop, const Automation& a, const EmitFunc& emit) {
  const std::string stateDir = base::JoinPath(deps_.Dir, "automations-state");
  (void)base::MkdirAll(stateDir, 0700);
  const std::string stateFile = base::JoinPath(stateDir, "imap-" + safeID(a.ID) + ".json");
  auto c = imapCommand(a.Src.Host, a.Src.Port, a.Src.User, a.Src.PasswordSecret, a.Src.Folder, stateFile, false);
  if (!c) return base::Fail(c.error());
  return runLineScript(stop, a, c->argv, "", c->extra, [&emit](Event ev) {
    ev.Source = "imap";
    emit(std::move(ev));
  });
}

nlohmann::ordered_json Engine::IMAPTest(const base::Stop& stop, const std::string& host, int64_t port,
                                        const std::string& user, const std::string& passwordSecret,
                                        const std::string& folder) {
  auto failed = [](const std::string& why) {
    return nlohmann::ordered_json{{"ok", false}, {"folders", nlohmann::ordered_json::array()}, {"error", why}};
  };
  auto c = imapCommand(host, port, user, passwordSecret, folder, "", true);
  if (!c) return failed(c.error().message());
  // The watcher itself, no shell in between.
  ChildCmd cmd;
  cmd.program = c->argv[0];
  cmd.args.assign(c->argv.begin() + 1, c->argv.end());
  cmd.env = commandEnv(c->extra);
  limitedBuf out(kTestOutputMax);
  ChildOptions o;
  o.stop = stop;
  o.timeout = kIMAPTestLimit;
  o.out = [&out](std::string_view chunk) {
    out.Write(chunk);
    return true;
  };
  o.err = [](std::string_view) { return true; };  // its diagnostics
  auto end = runChild(cmd, o);
  std::string runErr;
  if (!end) runErr = end.error().message();
  else if (end->timedOut) runErr = base::Format("timed out after %s", base::FormatDuration(kIMAPTestLimit));
  else if (end->stopped) runErr = "canceled";
  else if (!end->status.ok()) runErr = end->status.ToString();

  const std::string_view text = base::TrimSpace(out.str());
  const size_t nl = text.rfind('\n');
  const std::string_view last = nl == std::string_view::npos ? text : text.substr(nl + 1);
  auto answer = base::ParseJSON(last);
  bool ok = false;
  std::vector<std::string> folders;
  std::string error;
  bool readable = answer && answer->is_object();
  if (readable) {
    auto get = [&](const char* key, auto check) {
      auto it = answer->find(key);
      if (it != answer->end() && !it->is_null() && !check(*it)) readable = false;
      return it;
    };
    if (auto it = get("ok", [](const nlohmann::json& v) { return v.is_boolean(); });
        readable && it != answer->end() && it->is_boolean())
      ok = it->get<bool>();
    if (auto it = get("error", [](const nlohmann::json& v) { return v.is_string(); });
        readable && it != answer->end() && it->is_string())
      error = it->get<std::string>();
    if (auto it = get("folders", [](const nlohmann::json& v) { return v.is_array(); });
        readable && it != answer->end() && it->is_array()) {
      for (const auto& f : *it) {
        if (!f.is_string()) {
          readable = false;
          break;
        }
        folders.push_back(f.get<std::string>());
      }
    }
  }
  if (!readable) return failed("the sign-in test didn't answer" + (runErr.empty() ? "" : ": " + runErr));
  nlohmann::ordered_json res{{"ok", ok}, {"folders", folders}};
  if (!error.empty()) res["error"] = error;
  return res;
}

}  // namespace quenlor::automations
