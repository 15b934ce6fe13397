// herdr session and agent management: sessions, the phone's calls, kinds, agents, new panes and the version.
#include <re2/re2.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <vector>

#include "agent/internal/herdr/internal.h"
#include "pkg/base/fd.h"
#include "pkg/base/file.h"
#include "pkg/base/json.h"
#include "pkg/base/platform.h"
#include "pkg/base/process.h"
#include "pkg/base/retry.h"
#include "pkg/base/strings.h"

namespace quenlor::herdr {

namespace {

constexpr Duration kPhoneCallDeadline{20000};
constexpr Duration kAgentStartDeadline{40000};
constexpr std::chrono::seconds kVersionLimit{3};

bool validAgentName(const std::string& name) {
  static const RE2 re("^[a-z][a-z0-9_-]{0,31}$");
  return RE2::FullMatch(name, re);
}

/// Whether a program of that name is on the search path.
bool onPath(const std::string& program) { return base::LookPath(program, base::Getenv("PATH")).has_value(); }

}  // namespace

base::Result<json> callJSON(const base::Stop& stop, const std::string& socket, std::string_view method,
                            const json& params, bool want_result) {
  auto raw = callDeadline(stop, socket, method, params, kCallDeadline, want_result);
  if (!raw) return base::Fail(raw.error());
  if (!want_result) return json();
  return decodeResult(*raw);
}

std::string stringAt(const json& obj, std::string_view key) {
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

namespace {

/// The ids of a new pane record {pane_id, tab_id, workspace_id}.
Created idsOf(const json& result, std::string_view member) {
  Created c;
  if (!result.is_object()) return c;
  auto it = result.find(member);
  if (it == result.end()) return c;
  c.PaneID = stringAt(*it, "pane_id");
  c.TabID = stringAt(*it, "tab_id");
  c.WorkspaceID = stringAt(*it, "workspace_id");
  return c;
}

}  // namespace

bool validSessionName(const std::string& name) {
  static const RE2 re("^[A-Za-z0-9][A-Za-z0-9._-]{0,63}$");
  return RE2::FullMatch(name, re);
}

base::Error canceled() { return base::Error("canceled").WithKind("canceled"); }

// ---------------------------------------------------------------------------
// Calls for the phone

const std::vector<std::string>& CallMethods() {
  static const std::vector<std::string> methods = {
      "workspace.create",
      "workspace.rename",
      "workspace.close",
      "workspace.focus",
      "workspace.move",
      "tab.create",
      "tab.rename",
      "tab.close",
      "tab.focus",
      "tab.move",
      "pane.split",
      "pane.rename",
      "pane.close",
      "pane.focus",
      "pane.move",
      "pane.zoom",
      "pane.swap",
      "pane.send_keys",
      "pane.send_text",
      "pane.clear",
      "pane.read",
      "pane.layout",
      "pane.resize",
      "agent.rename",
      "agent.focus",
      "agent.send_keys",
      "agent.prompt",
      "pane.release_agent",
      "worktree.create",
      "worktree.open",
      "worktree.remove",
      "worktree.list",
      "integration.list",
      "integration.install",
      "integration.uninstall",
      "server.agent_manifests",
      "session.snapshot",
  };
  return methods;
}

base::Result<std::string> Call(const base::Stop& stop, const std::string& socket, const std::string& method,
                               const std::string& params_json, const PathConverter& convert) {
  const auto& allowed = CallMethods();
  if (std::find(allowed.begin(), allowed.end(), method) == allowed.end()) {
    return base::Fail("herdr: " + method + " can't be used from Quenlor");
  }
  json params = json::object();
  if (!base::TrimSpace(params_json).empty()) {
    params = base::ParseJSON(params_json).value_or(json(json::value_t::discarded));
    if (params.is_discarded()) return base::Fail("herdr: the params aren't valid JSON");
    if (params.is_null()) params = json::object();
    if (!params.is_object()) return base::Fail("herdr: the params aren't an object");
  }
  for (const char* key : {"cwd", "path"}) {
    auto it = params.find(key);
    if (it == params.end() || !it->is_string() || it->get<std::string>().empty() || !convert) continue;
    auto local = convert(it->get<std::string>());
    if (!local) return base::Fail(local.error());
    *it = *local;
  }
  static const std::set<std::string> unfocused = {"pane.split", "tab.create", "worktree.open", "worktree.create",
                                                  "workspace.create"};
  if (unfocused.contains(method) && !params.contains("focus")) params["focus"] = false;
  return callWait(stop, socket, method, params, kPhoneCallDeadline, true);
}

// ---------------------------------------------------------------------------
// Sessions

std::vector<Session> Watcher::Sessions() const {
  const std::string& dir = st_->dir;
  if (dir.empty()) return {Session{"", false}};
  std::vector<Session> out{Session{"", isEndpoint(socketPath(dir, ""))}};
  const std::string folder = base::JoinPath(dir, "sessions");
  std::vector<std::string> names;
  if (auto listed = base::ListNames(folder)) {
    for (auto& n : *listed) {
      if (base::IsDir(base::JoinPath(folder, n))) names.push_back(n);
    }
  }
  std::sort(names.begin(), names.end());
  for (auto& n : names) out.push_back(Session{n, isEndpoint(socketPath(dir, n))});
  return out;
}

base::Result<std::string> Watcher::Socket(const std::string& name) const {
  if (st_->dir.empty()) return base::Fail("herdr can't run on this computer");
  if (!name.empty() && !validSessionName(name)) return base::Fail("that isn't a herdr session name");
  std::string path = socketPath(st_->dir, name);
  if (isEndpoint(path)) return path;
  std::string msg = "herdr isn't running";
  if (!name.empty()) msg += " (session " + name + ")";
  return base::Fail(msg);
}

base::Status Watcher::StartSession(const base::Stop& stop, const std::string& name, const std::string& folder) {
  if (!name.empty() && !validSessionName(name)) {
    return base::Fail("a session name is letters, numbers, dots, dashes and underscores");
  }
  if (Socket(name)) return base::Ok();
  auto bin = Binary();
  if (!bin) return base::Fail(bin.error());

  base::Command cmd;
  cmd.program = *bin;
  if (!name.empty()) cmd.args = {"--session", name};
  cmd.args.push_back("server");
  cmd.dir = folder.empty() ? base::Getenv("HOME") : folder;
  cmd.new_group = true;
  auto proc = base::Process::Start(cmd);
  if (!proc) return base::Fail(base::Error("couldn't start herdr: " + proc.error().message(), proc.error()));
  if (auto taken = st_->reaper.Add(std::move(*proc)); !taken) return taken;

  const bool up = base::Retry(kStartLook, stop, [&] {
    auto sock = Socket(name);
    return sock &&
           callDeadline(stop, *sock, "session.snapshot", json::object(), kCallDeadline, false, kMaxSnapshotLine);
  });
  if (up) {
    rescan(*st_);
    return base::Ok();
  }
  if (stop.Raised()) return base::Fail(canceled());
  return base::Fail("herdr didn't start");
}

base::Status Watcher::StopSession(const base::Stop& stop, const std::string& name) {
  auto sock = Socket(name);
  if (!sock) return base::Ok();
  auto r = callDeadline(stop, *sock, "server.stop", json::object(), kCallDeadline, false);
  if (!r) {
    const base::Error& e = r.error();
    // The server may close the connection while it stops (with or without
    // an answer), or be gone already, its socket left behind: all stopped.
    const bool gone = e.Is(kEOFKind) || e.Is(kNotRunningKind) || e.Is(kNoAnswerKind);
    if (!gone) return base::Fail(e);
  }
  (void)base::Retry(kStopLook, stop, [&] { return !isEndpoint(*sock); });
  return base::Ok();
}

base::Status Watcher::DeleteSession(const base::Stop& stop, const std::string& name) {
  if (name.empty()) return base::Fail("the default session can't be deleted");
  if (!validSessionName(name)) return base::Fail("that isn't a herdr session name");
  if (auto s = StopSession(stop, name); !s) return s;
  auto bin = Binary();
  if (!bin) return base::Fail(bin.error());
  base::Command cmd;
  cmd.program = *bin;
  cmd.args = {"session", "delete", name};
  base::CaptureOptions opts;
  opts.stop = &stop;
  opts.merge_stderr = true;
  auto out = base::RunCapture(cmd, opts);
  if (out && out->status.ok()) return base::Ok();
  std::string said = out ? std::string(base::TrimSpace(out->out)) : std::string();
  if (said.empty()) said = out ? out->status.ToString() : out.error().message();
  return base::Fail("herdr: " + said);
}

// ---------------------------------------------------------------------------
// Agents

base::Result<std::vector<Kind>> Kinds(const base::Stop& stop, const std::string& socket) {
  auto manifests = callJSON(stop, socket, "server.agent_manifests", json::object());
  if (!manifests) return base::Fail(manifests.error());

  struct integration {
    bool available = false;
    std::string state;
  };
  std::map<std::string, integration> integrations;
  if (auto list = callJSON(stop, socket, "integration.list", json::object());
      list && list->is_object() && list->contains("integrations") && (*list)["integrations"].is_array()) {
    for (const auto& it : (*list)["integrations"]) {
      std::string target = stringAt(it, "target");
      integration in;
      if (it.is_object() && it.contains("available") && it["available"].is_boolean()) {
        in.available = it["available"].get<bool>();
      }
      in.state = stringAt(it, "state");
      std::string dashed = target;
      std::replace(dashed.begin(), dashed.end(), '_', '-');
      integrations[target] = in;
      integrations[dashed] = in;
    }
  }

  std::vector<Kind> kinds;
  std::set<std::string> seen;
  if (manifests->is_object() && manifests->contains("manifests") && (*manifests)["manifests"].is_array()) {
    for (const auto& m : (*manifests)["manifests"]) {
      std::string agent = stringAt(m, "agent");
      if (agent.empty() || !seen.insert(agent).second) continue;
      Kind k{agent, KindName(agent), false, ""};
      if (auto it = integrations.find(agent); it != integrations.end()) {
        k.Available = it->second.available;
        k.Integration = it->second.state;
      } else {
        k.Available = onPath(agent);
      }
      kinds.push_back(std::move(k));
    }
  }
  std::stable_sort(kinds.begin(), kinds.end(), [](const Kind& a, const Kind& b) {
    if (a.Available != b.Available) return a.Available;
    return a.Name < b.Name;
  });
  return kinds;
}

std::string NameFor(std::string_view wanted, std::string_view kind, const std::set<std::string>& taken) {
  const std::string lower = base::ToLower(base::TrimSpace(wanted));
  std::string name;
  bool inRun = false;
  for (char c : lower) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-') {
      name += c;
      inRun = false;
    } else if (!inRun) {
      name += '-';
      inRun = true;
    }
  }
  auto trim = [](std::string s, std::string_view cut) {
    size_t b = s.find_first_not_of(cut);
    if (b == std::string::npos) return std::string();
    size_t e = s.find_last_not_of(cut);
    return s.substr(b, e - b + 1);
  };
  name = trim(name, "-_");
  if (name.empty() || name[0] < 'a' || name[0] > 'z') name = trim(std::string(kind) + "-" + name, "-");
  if (name.size() > 28) name.resize(28);
  if (!validAgentName(name)) name = "agent";
  if (!taken.contains(name)) return name;
  for (int n = 2;; ++n) {
    std::string next = name + "-" + std::to_string(n);
    if (!taken.contains(next)) return next;
  }
}

base::Result<std::string> StartAgent(const base::Stop& stop, const std::string& socket, const std::string& pane_id,
                                     const std::string& kind, const std::string& wanted,
                                     const std::vector<std::string>& args) {
  std::set<std::string> taken;
  if (auto list = callJSON(stop, socket, "agent.list", json::object());
      list && list->is_object() && list->contains("agents") && (*list)["agents"].is_array()) {
    for (const auto& a : (*list)["agents"]) {
      if (std::string n = stringAt(a, "name"); !n.empty()) taken.insert(n);
    }
  }
  std::string name = NameFor(wanted, kind, taken);
  json params{{"pane_id", pane_id}, {"kind", kind}, {"name", name}, {"timeout_ms", 30000}};
  if (!args.empty()) params["args"] = args;
  auto r = callWait(stop, socket, "agent.start", params, kAgentStartDeadline, false);
  if (!r) {
    const std::string code = APIErrorCode(r.error());
    if (code == "agent_not_ready") return name;
    if (code == "agent_pane_busy") return base::Fail("something is already running in that terminal");
    if (code == "unsupported_agent_kind") return base::Fail("herdr can't start that agent");
    return base::Fail(r.error());
  }
  return name;
}

CreateOutcome Create(const base::Stop& stop, const std::string& socket, const NewPane& p) {
  CreateOutcome out;
  json params{{"focus", false}};
  if (!p.Cwd.empty()) params["cwd"] = p.Cwd;
  base::Result<json> made;
  std::string_view member;
  if (p.Where == "workspace") {
    if (!p.Label.empty()) params["label"] = p.Label;
    made = callJSON(stop, socket, "workspace.create", params);
    member = "root_pane";
  } else if (p.Where == "tab") {
    if (p.WorkspaceID.empty()) return {{}, base::Error("which workspace?")};
    params["workspace_id"] = p.WorkspaceID;
    if (!p.Label.empty()) params["label"] = p.Label;
    made = callJSON(stop, socket, "tab.create", params);
    member = "root_pane";
  } else if (p.Where == "split") {
    if (p.PaneID.empty()) return {{}, base::Error("which terminal?")};
    params["target_pane_id"] = p.PaneID;
    params["direction"] = p.Direction == "down" ? "down" : "right";
    made = callJSON(stop, socket, "pane.split", params);
    member = "pane";
  } else {
    return {{}, base::Error("new what?")};
  }
  if (!made) return {{}, made.error()};
  out.ids = idsOf(*made, member);
  if (p.Where == "split" && !p.Label.empty()) {
    (void)callDeadline(stop, socket, "pane.rename", json{{"pane_id", out.ids.PaneID}, {"label", p.Label}},
                       kCallDeadline, false);
  }
  if (!p.Agent.empty()) {
    auto name = StartAgent(stop, socket, out.ids.PaneID, p.Agent, p.AgentName, p.AgentArgs);
    if (!name) {
      out.err =
          base::Error("the terminal is open, but the agent didn't start: " + name.error().message(), name.error());
      return out;
    }
    out.ids.AgentName = *name;
  }
  return out;
}

std::string Version(const base::Stop& stop) {
  auto bin = Binary();
  if (!bin) return "";
  base::Command cmd;
  cmd.program = *bin;
  cmd.args = {"-V"};
  auto out = base::RunCapture(cmd, kVersionLimit, &stop);
  if (!out || !out->status.ok()) return "?";
  std::string_view v = base::TrimSpace(out->out);
  if (base::HasPrefix(v, "herdr")) v.remove_prefix(5);
  return std::string(base::TrimSpace(v));
}

}  // namespace quenlor::herdr
