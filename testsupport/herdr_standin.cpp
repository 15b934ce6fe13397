// The stand-ins of herdr and herdr-core (herdr_standin.h): the tmux
// server, herdr's server and the location of the stand-in programs.
#include "testsupport/herdr_standin.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "pkg/base/fd.h"
#include "pkg/base/file.h"
#include "pkg/base/process.h"
#include "pkg/base/strings.h"
#include "pkg/base/unix_socket.h"

namespace quenlor::testsupport {
namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// A fault of the stand-in itself: a test failure when a test runs, a line on
// stderr always (the stand-in program has no test to fail).
void Complain(const std::string& what) {
  std::fprintf(stderr, "herdr stand-in: %s\n", what.c_str());
  if (::testing::UnitTest::GetInstance()->current_test_info() != nullptr) ADD_FAILURE() << "herdr stand-in: " << what;
}

// Writes all of data to a socket without raising SIGPIPE.
bool SendAll(int fd, std::string_view data, int flags = 0) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | flags);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string TrimNewline(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// capture-pane's lines, each ended by a line feed, as lines joined with
// line feeds: every row of the screen stays, blank ones too.
std::string JoinedLines(std::string s) {
  if (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// Reads a whole small /proc file; empty when it cannot be read.
std::string ReadProc(const std::string& path) {
  auto r = base::ReadFile(path, 1 << 20);
  return r ? *r : std::string();
}

// Fields of /proc/PID/stat after the command name: state is [0], ppid [1],
// pgrp [2], session [3], tty_nr [4], tpgid [5].
std::vector<std::string> StatFields(int pid) {
  std::string stat = ReadProc("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  if (close == std::string::npos) return {};
  std::vector<std::string> out;
  std::string cur;
  for (size_t i = close + 2; i < stat.size(); i++) {
    if (stat[i] == ' ' || stat[i] == '\n') {
      if (!cur.empty()) out.push_back(cur);
      cur.clear();
    } else {
      cur += stat[i];
    }
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

int StatInt(int pid, size_t field) {
  auto f = StatFields(pid);
  if (f.size() <= field) return 0;
  return std::atoi(f[field].c_str());
}

}  // namespace

// ---------------------------------------------------------------------------
// Tmux

namespace {

base::Result<std::string> RunTmux(const std::string& socket, std::vector<std::string> args) {
  base::Command cmd;
  cmd.program = "tmux";
  cmd.args = {"-S", socket};
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  // A tmux of the test's own surroundings must not be reached.
  std::vector<std::string> env;
  for (auto& e : base::EnvironWith({{"TERM", "xterm-256color"}})) {
    if (e.rfind("TMUX=", 0) == 0 || e.rfind("TMUX_PANE=", 0) == 0) continue;
    env.push_back(e);
  }
  cmd.env = env;
  auto out = base::RunCapture(std::move(cmd), std::chrono::seconds(10));
  if (!out) return base::Fail(out.error());
  if (!out->status.ok()) {
    return base::Fail("tmux " + (args.empty() ? std::string() : args[0]) + ": " + out->status.ToString() + ": " +
                      TrimNewline(out->err));
  }
  return out->out;
}

}  // namespace

std::unique_ptr<Tmux> Tmux::Start() {
  if (!base::LookPath("tmux", getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin")) return nullptr;
  std::string tmpl = (std::filesystem::temp_directory_path() / "quenlor-tmux-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) return nullptr;
  std::unique_ptr<Tmux> t(new Tmux());
  t->dir_ = tmpl;
  t->socket_ = tmpl + "/tmux.sock";
  // No status line (a pane is as tall as asked), plain sh, a server that
  // stays up with no session left.
  std::string conf = tmpl + "/tmux.conf";
  auto st = base::WriteFileAtomic(conf,
                                  "set -g default-shell /bin/sh\n"
                                  "set -g status off\n"
                                  "set -g exit-empty off\n"
                                  "set -g history-limit 5000\n"
                                  "set -g default-size 80x24\n");
  if (!st) return nullptr;
  auto r = RunTmux(t->socket_, {"-f", conf, "new-session", "-d", "-s", "idle", "-x", "80", "-y", "24", "sh"});
  if (!r) {
    Complain("tmux did not start: " + r.error().message());
    return nullptr;
  }
  return t;
}

Tmux::~Tmux() {
  (void)RunTmux(socket_, {"kill-server"});
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::string Tmux::NewPane(const std::string& cwd, const std::string& command, int cols, int rows) {
  std::vector<std::string> args = {
      "new-session", "-d", "-P", "-F", "#{pane_id}", "-x", std::to_string(cols), "-y", std::to_string(rows)};
  if (!cwd.empty()) args.insert(args.end(), {"-c", cwd});
  args.push_back(command.empty() ? "sh" : command);
  auto r = RunTmux(socket_, args);
  if (!r) {
    Complain("tmux pane: " + r.error().message());
    return "";
  }
  return TrimNewline(*r);
}

std::string Tmux::Capture(const std::string& pane, bool ansi) {
  std::vector<std::string> args = {"capture-pane", "-p", "-t", pane};
  if (ansi) args.push_back("-e");
  auto r = RunTmux(socket_, args);
  return r ? JoinedLines(*r) : std::string();
}

std::string Tmux::History(const std::string& pane, int lines) {
  auto r = RunTmux(socket_, {"capture-pane", "-p", "-e", "-t", pane, "-S", "-" + std::to_string(lines)});
  return r ? JoinedLines(*r) : std::string();
}

void Tmux::SendText(const std::string& pane, const std::string& text) {
  if (text.empty()) return;
  auto r = RunTmux(socket_, {"send-keys", "-t", pane, "-l", "--", text});
  if (!r) Complain("tmux send-keys: " + r.error().message());
}

void Tmux::SendKeys(const std::string& pane, const std::vector<std::string>& keys) {
  std::vector<std::string> args = {"send-keys", "-t", pane};
  for (auto& k : keys) {
    std::string lower = base::ToLower(k);
    if (lower == "enter") {
      args.push_back("Enter");
    } else if (lower == "esc" || lower == "escape") {
      args.push_back("Escape");
    } else {
      args.push_back(k);
    }
  }
  auto r = RunTmux(socket_, args);
  if (!r) Complain("tmux send-keys: " + r.error().message());
}

void Tmux::Kill(const std::string& pane) { (void)RunTmux(socket_, {"kill-pane", "-t", pane}); }

bool Tmux::Alive(const std::string& pane) {
  auto r = RunTmux(socket_, {"display-message", "-p", "-t", pane, "#{pane_id} #{pane_dead}"});
  return r && TrimNewline(*r) == pane + " 0";
}

int Tmux::ShellPid(const std::string& pane) {
  auto r = RunTmux(socket_, {"display-message", "-p", "-t", pane, "#{pane_pid}"});
  return r ? std::atoi(r->c_str()) : 0;
}

int Tmux::ForegroundGroup(const std::string& pane) {
  int shell = ShellPid(pane);
  return shell > 0 ? StatInt(shell, 5) : 0;
}

// ---------------------------------------------------------------------------
// HerdrStandin

namespace {

struct Conn {
  int fd = -1;
  std::thread th;
  std::mutex wmu;
  bool done = false;
  // A subscription: the event names and panes it asked for.
  bool sub = false;
  std::set<std::string> types;
  std::vector<std::string> panes;
};

struct Workspace {
  std::string id, label, cwd;
};
struct Tab {
  std::string id, ws, label;
};
struct Pane {
  std::string id, tab, ws, tmux, cwd, command, agent, agent_name, status, label;
};

struct FailRule {
  std::string code, message;
  int times = -1;
};

const std::vector<std::string> kLayoutEvents = {
    "workspace.created", "workspace.renamed",   "workspace.closed",  "tab.created",         "tab.closed",
    "pane.created",      "pane.closed",         "pane.exited",       "pane.agent_detected", "pane.updated",
    "workspace.moved",   "workspace.reordered", "workspace.updated", "workspace.focused",   "tab.renamed",
    "tab.moved",         "tab.focused",         "pane.moved",        "pane.focused",        "layout.updated"};

}  // namespace

struct HerdrStandin::State {
  std::string socket;
  std::shared_ptr<Tmux> tmux;

  mutable std::mutex mu;
  std::condition_variable cv;
  bool closing = false;
  bool stopped = false;
  std::optional<base::OwnerSocket> listener;
  int wake[2] = {-1, -1};
  std::thread acceptor;
  std::vector<std::shared_ptr<Conn>> conns;

  // The layout.
  int next_ws = 0, next_tab = 0, next_pane = 0;
  std::vector<Workspace> workspaces;
  std::vector<Tab> tabs;
  std::vector<Pane> panes;
  std::string focused;

  // Behaviour.
  std::map<std::string, FailRule> fails;
  std::map<std::string, std::chrono::milliseconds> delays;
  std::set<std::string> hangups;
  std::map<std::string, std::deque<std::string>> scripts;
  std::optional<FailRule> fail_subscribe;
  std::vector<std::string> manifests = {"claude", "codex"};
  json integrations = json::array();

  // What was asked.
  std::vector<json> requests;
  int snapshots = 0;

  ~State() {
    for (int fd : wake)
      if (fd >= 0) ::close(fd);
  }

  Pane* FindPane(const std::string& id) {
    for (auto& p : panes)
      if (p.id == id) return &p;
    return nullptr;
  }
  Tab* FindTab(const std::string& id) {
    for (auto& t : tabs)
      if (t.id == id) return &t;
    return nullptr;
  }
  Workspace* FindWorkspace(const std::string& id) {
    for (auto& w : workspaces)
      if (w.id == id) return &w;
    return nullptr;
  }

  // Under mu: sends an event line to the subscriptions that asked for the
  // event (every subscription when all), or, with a pane, to those covering
  // it for pane.agent_status_changed.
  void SendEvent(const std::string& event, json fields, bool all, const std::string& status_pane = "") {
    fields["event"] = event;
    std::string line = fields.dump() + "\n";
    for (auto& c : conns) {
      if (!c->sub || c->done) continue;
      if (!all) {
        if (!status_pane.empty()) {
          if (std::find(c->panes.begin(), c->panes.end(), status_pane) == c->panes.end()) continue;
        } else if (!c->types.count(event)) {
          continue;
        }
      }
      // A subscriber that stops reading loses its subscription rather than
      // stalling the server.
      std::lock_guard<std::mutex> wl(c->wmu);
      if (!SendAll(c->fd, line, MSG_DONTWAIT)) {
        c->sub = false;
        ::shutdown(c->fd, SHUT_RDWR);
      }
    }
  }

  // Under mu: the layout changes.
  std::string NewWorkspace(const std::string& label, const std::string& cwd) {
    Workspace w{"w" + std::to_string(++next_ws), label, cwd};
    workspaces.push_back(w);
    SendEvent("workspace.created", {{"workspace_id", w.id}}, false);
    return w.id;
  }
  std::string NewTab(const std::string& ws, const std::string& label) {
    if (!FindWorkspace(ws)) return "";
    Tab t{ws + ":t" + std::to_string(++next_tab), ws, label};
    tabs.push_back(t);
    SendEvent("tab.created", {{"tab_id", t.id}, {"workspace_id", ws}}, false);
    return t.id;
  }
  // Makes the tmux pane outside the lock's callers' concern: tmux is quick
  // and thread-safe, and the layout must not change in between.
  std::string NewPane(const std::string& tab, const std::string& cwd, const std::string& command,
                      const std::string& agent, const std::string& agent_name) {
    Tab* t = FindTab(tab);
    if (!t) return "";
    std::string tp = tmux->NewPane(cwd, command);
    if (tp.empty()) return "";
    Pane p;
    p.id = tab + ":p" + std::to_string(++next_pane);
    p.tab = tab;
    p.ws = t->ws;
    p.tmux = tp;
    p.cwd = cwd;
    p.command = command;
    p.agent = agent;
    p.agent_name = agent_name;
    p.status = agent.empty() ? "" : "idle";
    panes.push_back(p);
    if (focused.empty()) focused = p.id;
    SendEvent("pane.created", {{"pane_id", p.id}, {"tab_id", p.tab}, {"workspace_id", p.ws}}, false);
    if (!agent.empty()) SendEvent("pane.agent_detected", {{"pane_id", p.id}, {"agent", agent}}, false);
    return p.id;
  }
  void ClosePane(const std::string& id) {
    auto it = std::find_if(panes.begin(), panes.end(), [&](const Pane& p) { return p.id == id; });
    if (it == panes.end()) return;
    Pane p = *it;
    panes.erase(it);
    tmux->Kill(p.tmux);
    if (focused == id) focused = panes.empty() ? "" : panes.front().id;
    SendEvent("pane.closed", {{"pane_id", p.id}, {"tab_id", p.tab}, {"workspace_id", p.ws}}, false);
  }
  void CloseTab(const std::string& id) {
    std::vector<std::string> gone;
    for (auto& p : panes)
      if (p.tab == id) gone.push_back(p.id);
    for (auto& p : gone) ClosePane(p);
    auto it = std::find_if(tabs.begin(), tabs.end(), [&](const Tab& t) { return t.id == id; });
    if (it == tabs.end()) return;
    std::string ws = it->ws;
    tabs.erase(it);
    SendEvent("tab.closed", {{"tab_id", id}, {"workspace_id", ws}}, false);
  }
  void CloseWorkspace(const std::string& id) {
    std::vector<std::string> gone;
    for (auto& t : tabs)
      if (t.ws == id) gone.push_back(t.id);
    for (auto& t : gone) CloseTab(t);
    auto it = std::find_if(workspaces.begin(), workspaces.end(), [&](const Workspace& w) { return w.id == id; });
    if (it == workspaces.end()) return;
    workspaces.erase(it);
    SendEvent("workspace.closed", {{"workspace_id", id}}, false);
  }

  json PaneRef(const Pane& p) const { return {{"pane_id", p.id}, {"tab_id", p.tab}, {"workspace_id", p.ws}}; }

  // Under mu: herdr's snapshot record.
  json Snapshot() const {
    json ws = json::array(), ts = json::array(), ps = json::array(), ls = json::array(), as = json::array();
    for (size_t i = 0; i < workspaces.size(); i++) {
      ws.push_back({{"workspace_id", workspaces[i].id}, {"label", workspaces[i].label}, {"number", i + 1}});
    }
    for (auto& t : tabs) {
      ts.push_back({{"tab_id", t.id}, {"workspace_id", t.ws}, {"label", t.label}});
      // The tab's panes side by side, 80 columns in all.
      std::vector<const Pane*> in;
      for (auto& p : panes)
        if (p.tab == t.id) in.push_back(&p);
      json lp = json::array();
      int x = 0, w = in.empty() ? 80 : 80 / static_cast<int>(in.size());
      std::string tab_focus = in.empty() ? "" : in.front()->id;
      for (auto* p : in) {
        if (p->id == focused) tab_focus = p->id;
        lp.push_back({{"pane_id", p->id}, {"rect", {{"x", x}, {"y", 0}, {"width", w}, {"height", 24}}}});
        x += w;
      }
      ls.push_back({{"tab_id", t.id},
                    {"area", {{"x", 0}, {"y", 0}, {"width", 80}, {"height", 24}}},
                    {"focused_pane_id", tab_focus},
                    {"zoomed", false},
                    {"panes", lp}});
    }
    for (auto& p : panes) {
      std::string title = p.command.empty() ? "sh" : p.command;
      ps.push_back({{"pane_id", p.id},
                    {"tab_id", p.tab},
                    {"workspace_id", p.ws},
                    {"terminal_id", "term-" + p.id.substr(p.id.rfind('p') + 1)},
                    {"agent", p.agent},
                    {"agent_status", p.status},
                    {"cwd", p.cwd},
                    {"foreground_cwd", p.cwd},
                    {"label", p.label},
                    {"terminal_title", title},
                    {"terminal_title_stripped", title},
                    {"focused", p.id == focused}});
      if (!p.agent.empty()) {
        as.push_back({{"pane_id", p.id},
                      {"name", p.agent_name.empty() ? p.agent : p.agent_name},
                      {"agent", p.agent},
                      {"status", p.status}});
      }
    }
    return {
        {"focused_pane_id", focused}, {"workspaces", ws}, {"tabs", ts}, {"panes", ps}, {"layouts", ls}, {"agents", as}};
  }
};

namespace {

json ErrorRecord(const std::string& code, const std::string& message) { return {{"code", code}, {"message", message}}; }

// The foreground of a terminal as herdr reports it: every process of the
// terminal's foreground group.
json ProcessInfo(int shell, int group) {
  json procs = json::array();
  if (group > 0) {
    if (DIR* d = opendir("/proc")) {
      std::vector<int> pids;
      while (dirent* e = readdir(d)) {
        int pid = std::atoi(e->d_name);
        if (pid > 0) pids.push_back(pid);
      }
      closedir(d);
      std::sort(pids.begin(), pids.end());
      for (int pid : pids) {
        if (StatInt(pid, 2) != group) continue;
        std::string raw = ReadProc("/proc/" + std::to_string(pid) + "/cmdline");
        std::vector<std::string> argv;
        size_t start = 0;
        while (start < raw.size()) {
          size_t end = raw.find('\0', start);
          if (end == std::string::npos) end = raw.size();
          argv.push_back(raw.substr(start, end - start));
          start = end + 1;
        }
        std::string cmdline;
        for (auto& a : argv) cmdline += (cmdline.empty() ? "" : " ") + a;
        procs.push_back({{"pid", pid},
                         {"name", TrimNewline(ReadProc("/proc/" + std::to_string(pid) + "/comm"))},
                         {"argv", argv},
                         {"argv0", argv.empty() ? "" : argv[0]},
                         {"cmdline", cmdline}});
      }
    }
  }
  return {{"foreground_process_group_id", group}, {"shell_pid", shell}, {"foreground_processes", procs}};
}

std::string Str(const json& params, const char* key) {
  auto it = params.find(key);
  return it != params.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

namespace {

// One request on a connection: what to write back, and whether the
// connection then becomes a subscription or closes.
struct Outcome {
  std::vector<std::string> lines;
  bool hangup = false;
  bool subscribe = false;
  bool stop = false;
};

}  // namespace

// The methods. Runs without mu held; takes it itself.
static Outcome Handle(HerdrStandin::State& s, Conn& c, const json& req) {
  Outcome o;
  std::string method = Str(req, "method");
  json params = req.contains("params") && req["params"].is_object() ? req["params"] : json::object();
  json idj = req.contains("id") ? req["id"] : json(nullptr);
  auto answer = [&](json result) { o.lines.push_back(json{{"id", idj}, {"result", std::move(result)}}.dump()); };
  auto fail = [&](const std::string& code, const std::string& message) {
    o.lines.push_back(json{{"id", idj}, {"error", ErrorRecord(code, message)}}.dump());
  };

  std::chrono::milliseconds delay{0};
  {
    std::lock_guard<std::mutex> l(s.mu);
    s.requests.push_back({{"method", method}, {"params", params}, {"id", idj}});
    s.cv.notify_all();
    if (auto it = s.delays.find(method); it != s.delays.end()) delay = it->second;
  }
  if (delay.count() > 0) {
    std::unique_lock<std::mutex> l(s.mu);
    s.cv.wait_for(l, delay, [&] { return s.closing; });
    if (s.closing) {
      o.hangup = true;
      return o;
    }
  }

  std::unique_lock<std::mutex> l(s.mu);
  if (s.hangups.count(method)) {
    o.hangup = true;
    // Closing the connection while stopping: the server stops all the same.
    if (method == "server.stop") {
      s.stopped = true;
      o.stop = true;
    }
    return o;
  }
  if (auto it = s.scripts.find(method); it != s.scripts.end() && !it->second.empty()) {
    o.lines.push_back(it->second.front());
    it->second.pop_front();
    if (method == "events.subscribe") o.subscribe = true;
    return o;
  }
  if (auto it = s.fails.find(method); it != s.fails.end()) {
    fail(it->second.code, it->second.message);
    if (it->second.times > 0 && --it->second.times == 0) s.fails.erase(it);
    return o;
  }

  auto pane_of = [&](const char* key) -> Pane* {
    Pane* p = s.FindPane(Str(params, key));
    if (!p) fail("not_found", "pane " + Str(params, key) + " not found");
    return p;
  };

  if (method == "session.snapshot") {
    s.snapshots++;
    answer({{"snapshot", s.Snapshot()}});
  } else if (method == "events.subscribe") {
    if (s.fail_subscribe) {
      fail(s.fail_subscribe->code, s.fail_subscribe->message);
      return o;
    }
    c.types.clear();
    c.panes.clear();
    if (params.contains("subscriptions") && params["subscriptions"].is_array()) {
      for (auto& sub : params["subscriptions"]) {
        if (!sub.is_object()) continue;
        std::string type = Str(sub, "type");
        if (type == "pane.agent_status_changed") {
          c.panes.push_back(Str(sub, "pane_id"));
        } else if (!type.empty()) {
          c.types.insert(type);
        }
      }
    }
    answer({{"subscribed", true}});
    o.subscribe = true;
  } else if (method == "pane.read") {
    Pane* p = pane_of("pane_id");
    if (!p) return o;
    bool ansi = Str(params, "format") == "ansi" && !params.value("strip_ansi", false);
    std::string tp = p->tmux, pid = p->id;
    l.unlock();
    std::string text = s.tmux->Capture(tp, ansi);
    answer({{"read", {{"pane_id", pid}, {"source", "visible"}, {"text", text}}}});
  } else if (method == "pane.send_text") {
    Pane* p = pane_of("pane_id");
    if (!p) return o;
    std::string tp = p->tmux;
    l.unlock();
    s.tmux->SendText(tp, Str(params, "text"));
    answer(json::object());
  } else if (method == "agent.prompt") {
    Pane* p = pane_of("target");
    if (!p) return o;
    if (p->agent.empty()) {
      fail("agent_not_ready", "no agent in pane " + p->id);
      return o;
    }
    if (p->status == "blocked") {
      fail("agent_blocked", "the agent waits for an answer");
      return o;
    }
    std::string tp = p->tmux;
    l.unlock();
    s.tmux->SendText(tp, Str(params, "text"));
    s.tmux->SendKeys(tp, {"enter"});
    answer(json::object());
  } else if (method == "agent.send_keys") {
    Pane* p = pane_of("target");
    if (!p) return o;
    std::vector<std::string> keys;
    if (params.contains("keys") && params["keys"].is_array()) {
      for (auto& k : params["keys"])
        if (k.is_string()) keys.push_back(k.get<std::string>());
    }
    std::string tp = p->tmux;
    l.unlock();
    if (!keys.empty()) s.tmux->SendKeys(tp, keys);
    answer(json::object());
  } else if (method == "pane.process_info") {
    Pane* p = pane_of("pane_id");
    if (!p) return o;
    std::string tp = p->tmux;
    l.unlock();
    int shell = s.tmux->ShellPid(tp);
    int group = shell > 0 ? StatInt(shell, 5) : 0;
    answer({{"process_info", ProcessInfo(shell, group)}});
  } else if (method == "pane.split") {
    Pane* p = pane_of("target_pane_id");
    if (!p) return o;
    std::string tab = p->tab, cwd = Str(params, "cwd");
    if (cwd.empty()) cwd = p->cwd;
    std::string np = s.NewPane(tab, cwd, "", "", "");
    if (np.empty()) {
      fail("internal", "the pane could not be made");
      return o;
    }
    if (params.value("focus", false)) s.focused = np;
    answer({{"pane", s.PaneRef(*s.FindPane(np))}});
  } else if (method == "pane.rename") {
    Pane* p = pane_of("pane_id");
    if (!p) return o;
    p->label = Str(params, "label");
    s.SendEvent("pane.updated", {{"pane_id", p->id}}, false);
    answer(json::object());
  } else if (method == "tab.create") {
    std::string ws = Str(params, "workspace_id");
    Workspace* w = s.FindWorkspace(ws);
    if (!w) {
      fail("workspace_not_found", "workspace " + ws + " not found");
      return o;
    }
    std::string cwd = Str(params, "cwd");
    if (cwd.empty()) cwd = w->cwd;
    std::string t = s.NewTab(ws, Str(params, "label"));
    std::string np = s.NewPane(t, cwd, "", "", "");
    if (np.empty()) {
      fail("internal", "the pane could not be made");
      return o;
    }
    if (params.value("focus", false)) s.focused = np;
    answer({{"tab", {{"tab_id", t}, {"workspace_id", ws}, {"label", Str(params, "label")}}},
            {"root_pane", s.PaneRef(*s.FindPane(np))}});
  } else if (method == "tab.list") {
    std::string ws = Str(params, "workspace_id");
    if (!s.FindWorkspace(ws)) {
      fail("workspace_not_found", "workspace " + ws + " not found");
      return o;
    }
    json tabs = json::array();
    for (auto& t : s.tabs)
      if (t.ws == ws) tabs.push_back({{"tab_id", t.id}, {"workspace_id", t.ws}, {"label", t.label}});
    answer({{"tabs", tabs}});
  } else if (method == "tab.rename") {
    Tab* t = s.FindTab(Str(params, "tab_id"));
    if (!t) {
      fail("not_found", "tab " + Str(params, "tab_id") + " not found");
      return o;
    }
    t->label = Str(params, "label");
    s.SendEvent("tab.renamed", {{"tab_id", t->id}, {"workspace_id", t->ws}}, false);
    answer(json::object());
  } else if (method == "tab.close") {
    std::string t = Str(params, "tab_id");
    if (!s.FindTab(t)) {
      fail("not_found", "tab " + t + " not found");
      return o;
    }
    s.CloseTab(t);
    answer(json::object());
  } else if (method == "workspace.create") {
    std::string cwd = Str(params, "cwd");
    std::string ws = s.NewWorkspace(Str(params, "label"), cwd);
    std::string t = s.NewTab(ws, "");
    std::string np = s.NewPane(t, cwd, "", "", "");
    if (np.empty()) {
      fail("internal", "the pane could not be made");
      return o;
    }
    if (params.value("focus", false)) s.focused = np;
    answer({{"workspace", {{"workspace_id", ws}, {"label", Str(params, "label")}}},
            {"root_pane", s.PaneRef(*s.FindPane(np))}});
  } else if (method == "workspace.focus") {
    std::string ws = Str(params, "workspace_id");
    if (!s.FindWorkspace(ws)) {
      fail("workspace_not_found", "workspace " + ws + " not found");
      return o;
    }
    for (auto& p : s.panes) {
      if (p.ws == ws) {
        s.focused = p.id;
        break;
      }
    }
    s.SendEvent("workspace.focused", {{"workspace_id", ws}}, false);
    answer(json::object());
  } else if (method == "workspace.close") {
    std::string ws = Str(params, "workspace_id");
    if (!s.FindWorkspace(ws)) {
      fail("workspace_not_found", "workspace " + ws + " not found");
      return o;
    }
    s.CloseWorkspace(ws);
    answer(json::object());
  } else if (method == "workspace.rename") {
    Workspace* w = s.FindWorkspace(Str(params, "workspace_id"));
    if (!w) {
      fail("workspace_not_found", "workspace " + Str(params, "workspace_id") + " not found");
      return o;
    }
    w->label = Str(params, "label");
    s.SendEvent("workspace.renamed", {{"workspace_id", w->id}}, false);
    answer(json::object());
  } else if (method == "tab.focus") {
    Tab* t = s.FindTab(Str(params, "tab_id"));
    if (!t) {
      fail("not_found", "tab " + Str(params, "tab_id") + " not found");
      return o;
    }
    for (auto& p : s.panes) {
      if (p.tab == t->id) {
        s.focused = p.id;
        break;
      }
    }
    s.SendEvent("tab.focused", {{"tab_id", t->id}, {"workspace_id", t->ws}}, false);
    answer(json::object());
  } else if (method == "pane.focus" || method == "agent.focus") {
    Pane* p = pane_of(method == "pane.focus" ? "pane_id" : "target");
    if (!p) return o;
    s.focused = p->id;
    s.SendEvent("pane.focused", {{"pane_id", p->id}}, false);
    answer(json::object());
  } else if (method == "pane.close") {
    Pane* p = pane_of("pane_id");
    if (!p) return o;
    s.ClosePane(p->id);
    answer(json::object());
  } else if (method == "pane.send_keys") {
    Pane* p = pane_of("pane_id");
    if (!p) return o;
    std::vector<std::string> keys;
    if (params.contains("keys") && params["keys"].is_array()) {
      for (auto& k : params["keys"])
        if (k.is_string()) keys.push_back(k.get<std::string>());
    }
    std::string tp = p->tmux;
    l.unlock();
    if (!keys.empty()) s.tmux->SendKeys(tp, keys);
    answer(json::object());
  } else if (method == "agent.rename") {
    Pane* p = pane_of("target");
    if (!p) return o;
    if (p->agent.empty()) {
      fail("not_found", "no agent in pane " + p->id);
      return o;
    }
    p->agent_name = Str(params, "name");
    s.SendEvent("pane.updated", {{"pane_id", p->id}}, false);
    answer(json::object());
  } else if (method == "server.stop") {
    s.stopped = true;
    answer(json::object());
    o.stop = true;
  } else if (method == "server.agent_manifests") {
    json m = json::array();
    for (auto& k : s.manifests) m.push_back({{"agent", k}});
    answer({{"manifests", m}});
  } else if (method == "integration.list") {
    answer({{"integrations", s.integrations}});
  } else if (method == "agent.list") {
    json as = json::array();
    for (auto& p : s.panes) {
      if (p.agent.empty()) continue;
      as.push_back({{"name", p.agent_name.empty() ? p.agent : p.agent_name},
                    {"pane_id", p.id},
                    {"agent", p.agent},
                    {"status", p.status}});
    }
    answer({{"agents", as}});
  } else if (method == "agent.start") {
    Pane* p = pane_of("pane_id");
    if (!p) return o;
    std::string kind = Str(params, "kind");
    if (std::find(s.manifests.begin(), s.manifests.end(), kind) == s.manifests.end()) {
      fail("unsupported_agent_kind", "unknown agent kind " + kind);
      return o;
    }
    if (!p->agent.empty()) {
      fail("agent_pane_busy", "pane " + p->id + " already runs an agent");
      return o;
    }
    p->agent = kind;
    p->agent_name = Str(params, "name");
    p->status = "idle";
    std::string pid = p->id;
    s.SendEvent("pane.agent_detected", {{"pane_id", pid}, {"agent", kind}}, false);
    answer({{"pane_id", pid}});
  } else {
    fail("unknown_method", "unknown method " + method);
  }
  return o;
}

namespace {

void ServeConn(HerdrStandin::State& s, const std::shared_ptr<Conn>& c) {
  std::string buf;
  char chunk[65536];
  bool subscribed = false;
  for (;;) {
    ssize_t n = ::recv(c->fd, chunk, sizeof(chunk), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buf.append(chunk, static_cast<size_t>(n));
    if (buf.size() > (16u << 20)) break;
    size_t nl;
    bool end = false;
    while ((nl = buf.find('\n')) != std::string::npos) {
      std::string line = buf.substr(0, nl);
      buf.erase(0, nl + 1);
      if (subscribed) continue;  // a subscription's connection only listens
      json req = json::parse(line, nullptr, false);
      if (req.is_discarded() || !req.is_object()) continue;
      Outcome o = Handle(s, *c, req);
      if (o.stop) {
        // The socket is gone before the answer goes out, so whoever asked
        // finds the server stopped at once.
        std::lock_guard<std::mutex> l(s.mu);
        if (s.listener) s.listener->Close();
        s.listener.reset();
        if (s.wake[1] >= 0) (void)!::write(s.wake[1], "x", 1);
        // A stopped server holds no subscription open.
        for (auto& other : s.conns) {
          if (other != c && !other->done) ::shutdown(other->fd, SHUT_RDWR);
        }
        s.cv.notify_all();
        end = true;
      }
      if (o.hangup) {
        end = true;
        break;
      }
      if (o.subscribe) {
        // Events follow the answer, none lost in between.
        std::lock_guard<std::mutex> l(s.mu);
        std::lock_guard<std::mutex> wl(c->wmu);
        for (auto& out : o.lines) SendAll(c->fd, out + "\n");
        c->sub = true;
        subscribed = true;
        s.cv.notify_all();
      } else {
        std::lock_guard<std::mutex> wl(c->wmu);
        for (auto& out : o.lines) SendAll(c->fd, out + "\n");
      }
      if (end) break;
    }
    if (end) break;
  }
  std::lock_guard<std::mutex> l(s.mu);
  c->done = true;
  c->sub = false;
  ::shutdown(c->fd, SHUT_RDWR);
  s.cv.notify_all();
}

void AcceptLoop(HerdrStandin::State& s) {
  for (;;) {
    int lfd;
    {
      std::lock_guard<std::mutex> l(s.mu);
      if (s.closing || !s.listener) return;
      lfd = s.listener->fd();
    }
    pollfd fds[2] = {{lfd, POLLIN, 0}, {s.wake[0], POLLIN, 0}};
    int r = ::poll(fds, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    std::lock_guard<std::mutex> l(s.mu);
    if (s.closing || !s.listener) return;
    int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Connections that ended are joined as new ones come.
    for (auto it = s.conns.begin(); it != s.conns.end();) {
      if ((*it)->done && (*it)->th.joinable()) {
        (*it)->th.join();
        ::close((*it)->fd);
        it = s.conns.erase(it);
      } else {
        ++it;
      }
    }
    auto c = std::make_shared<Conn>();
    c->fd = fd;
    c->th = std::thread([&s, c] { ServeConn(s, c); });
    s.conns.push_back(c);
  }
}

}  // namespace

std::unique_ptr<HerdrStandin> HerdrStandin::Start(Options opts) {
  auto st = std::make_shared<State>();
  st->socket = opts.socket;
  st->tmux = opts.tmux ? opts.tmux : std::shared_ptr<Tmux>(Tmux::Start());
  if (!st->tmux) {
    Complain("no tmux");
    return nullptr;
  }
  auto dir = base::MkdirAll(base::DirName(opts.socket));
  if (!dir) {
    Complain("socket folder: " + dir.error().message());
    return nullptr;
  }
  auto ls = base::OwnerSocket::Listen(opts.socket, {.name = "herdr", .probe_wait = std::chrono::milliseconds(200)});
  if (!ls) {
    Complain("listen: " + ls.error().message());
    return nullptr;
  }
  st->listener.emplace(std::move(*ls));
  if (::pipe2(st->wake, O_CLOEXEC) != 0) {
    Complain("pipe failed");
    return nullptr;
  }
  State* raw = st.get();
  st->acceptor = std::thread([raw] { AcceptLoop(*raw); });
  return std::unique_ptr<HerdrStandin>(new HerdrStandin(std::move(st)));
}

HerdrStandin::HerdrStandin(std::shared_ptr<State> st) : st_(std::move(st)) {}

HerdrStandin::~HerdrStandin() {
  auto& s = *st_;
  std::vector<std::shared_ptr<Conn>> conns;
  {
    std::lock_guard<std::mutex> l(s.mu);
    s.closing = true;
    s.cv.notify_all();
    (void)!::write(s.wake[1], "x", 1);
  }
  if (s.acceptor.joinable()) s.acceptor.join();
  {
    std::lock_guard<std::mutex> l(s.mu);
    conns = s.conns;
    for (auto& c : conns) ::shutdown(c->fd, SHUT_RDWR);
  }
  for (auto& c : conns) {
    if (c->th.joinable()) c->th.join();
    ::close(c->fd);
  }
  std::lock_guard<std::mutex> l(s.mu);
  s.conns.clear();
  if (s.listener) s.listener->Close();
  s.listener.reset();
  for (auto& p : s.panes) s.tmux->Kill(p.tmux);
  s.panes.clear();
}

std::string HerdrStandin::AddWorkspace(const std::string& label, const std::string& cwd) {
  std::lock_guard<std::mutex> l(st_->mu);
  return st_->NewWorkspace(label, cwd);
}

std::string HerdrStandin::AddTab(const std::string& workspace, const std::string& label) {
  std::lock_guard<std::mutex> l(st_->mu);
  std::string t = st_->NewTab(workspace, label);
  if (t.empty()) Complain("no workspace " + workspace);
  return t;
}

std::string HerdrStandin::AddPane(const std::string& tab, const std::string& cwd, const std::string& command,
                                  const std::string& agent, const std::string& agent_name) {
  std::lock_guard<std::mutex> l(st_->mu);
  std::string p = st_->NewPane(tab, cwd, command, agent, agent_name);
  if (p.empty()) Complain("no pane made in tab " + tab);
  return p;
}

void HerdrStandin::RemovePane(const std::string& pane) {
  std::lock_guard<std::mutex> l(st_->mu);
  st_->ClosePane(pane);
}

void HerdrStandin::RemoveTab(const std::string& tab) {
  std::lock_guard<std::mutex> l(st_->mu);
  st_->CloseTab(tab);
}

void HerdrStandin::RemoveWorkspace(const std::string& workspace) {
  std::lock_guard<std::mutex> l(st_->mu);
  st_->CloseWorkspace(workspace);
}

void HerdrStandin::SetStatus(const std::string& pane, const std::string& status) {
  std::lock_guard<std::mutex> l(st_->mu);
  Pane* p = st_->FindPane(pane);
  if (!p) {
    Complain("no pane " + pane);
    return;
  }
  p->status = status;
  st_->SendEvent("pane.agent_status_changed", {{"pane_id", pane}, {"agent_status", status}}, false, pane);
}

void HerdrStandin::SetPaneLabel(const std::string& pane, const std::string& label) {
  std::lock_guard<std::mutex> l(st_->mu);
  Pane* p = st_->FindPane(pane);
  if (!p) return Complain("no pane " + pane);
  p->label = label;
  st_->SendEvent("pane.updated", {{"pane_id", pane}}, false);
}

void HerdrStandin::SetTabLabel(const std::string& tab, const std::string& label) {
  std::lock_guard<std::mutex> l(st_->mu);
  Tab* t = st_->FindTab(tab);
  if (!t) return Complain("no tab " + tab);
  t->label = label;
  st_->SendEvent("tab.renamed", {{"tab_id", tab}, {"workspace_id", t->ws}}, false);
}

void HerdrStandin::Focus(const std::string& pane) {
  std::lock_guard<std::mutex> l(st_->mu);
  if (!st_->FindPane(pane)) return Complain("no pane " + pane);
  st_->focused = pane;
  st_->SendEvent("pane.focused", {{"pane_id", pane}}, false);
}

void HerdrStandin::Emit(const std::string& event, const nlohmann::json& fields) {
  std::lock_guard<std::mutex> l(st_->mu);
  st_->SendEvent(event, fields.is_object() ? fields : json::object(), true);
}

std::string HerdrStandin::TmuxPane(const std::string& pane) const {
  std::lock_guard<std::mutex> l(st_->mu);
  Pane* p = st_->FindPane(pane);
  return p ? p->tmux : std::string();
}

Tmux& HerdrStandin::tmux() const { return *st_->tmux; }

void HerdrStandin::Fail(const std::string& method, const std::string& code, const std::string& message, int times) {
  std::lock_guard<std::mutex> l(st_->mu);
  if (times == 0) {
    st_->fails.erase(method);
  } else {
    st_->fails[method] = FailRule{code, message, times};
  }
}

void HerdrStandin::Delay(const std::string& method, std::chrono::milliseconds d) {
  std::lock_guard<std::mutex> l(st_->mu);
  st_->delays[method] = d;
}

void HerdrStandin::Hangup(const std::string& method, bool on) {
  std::lock_guard<std::mutex> l(st_->mu);
  if (on) {
    st_->hangups.insert(method);
  } else {
    st_->hangups.erase(method);
  }
}

void HerdrStandin::Script(const std::string& method, std::vector<std::string> lines) {
  std::lock_guard<std::mutex> l(st_->mu);
  auto& q = st_->scripts[method];
  for (auto& line : lines) q.push_back(std::move(line));
}

void HerdrStandin::FailSubscribe(const std::string& code, const std::string& message) {
  std::lock_guard<std::mutex> l(st_->mu);
  if (code.empty()) {
    st_->fail_subscribe.reset();
  } else {
    st_->fail_subscribe = FailRule{code, message, -1};
  }
}

void HerdrStandin::DropSubscriptions() {
  std::lock_guard<std::mutex> l(st_->mu);
  for (auto& c : st_->conns) {
    if (c->sub && !c->done) {
      c->sub = false;
      ::shutdown(c->fd, SHUT_RDWR);
    }
  }
}

void HerdrStandin::SetManifests(std::vector<std::string> kinds) {
  std::lock_guard<std::mutex> l(st_->mu);
  st_->manifests = std::move(kinds);
}

void HerdrStandin::SetIntegrations(nlohmann::json integrations) {
  std::lock_guard<std::mutex> l(st_->mu);
  st_->integrations = integrations.is_array() ? std::move(integrations) : json::array();
}

std::vector<nlohmann::json> HerdrStandin::Requests() const {
  std::lock_guard<std::mutex> l(st_->mu);
  return st_->requests;
}

std::vector<nlohmann::json> HerdrStandin::Requests(const std::string& method) const {
  std::lock_guard<std::mutex> l(st_->mu);
  std::vector<json> out;
  for (auto& r : st_->requests)
    if (r["method"] == method) out.push_back(r);
  return out;
}

std::optional<nlohmann::json> HerdrStandin::WaitRequest(const std::string& method, std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> l(st_->mu);
  std::optional<json> found;
  st_->cv.wait_for(l, limit, [&] {
    for (auto& r : st_->requests) {
      if (r["method"] == method) {
        found = r["params"];
        return true;
      }
    }
    return false;
  });
  return found;
}

int HerdrStandin::Subscriptions() const {
  std::lock_guard<std::mutex> l(st_->mu);
  int n = 0;
  for (auto& c : st_->conns)
    if (c->sub && !c->done) n++;
  return n;
}

std::vector<std::string> HerdrStandin::SubscribedPanes() const {
  std::lock_guard<std::mutex> l(st_->mu);
  for (auto it = st_->conns.rbegin(); it != st_->conns.rend(); ++it) {
    if ((*it)->sub && !(*it)->done) return (*it)->panes;
  }
  return {};
}

bool HerdrStandin::WaitSubscriptions(int n, std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> l(st_->mu);
  return st_->cv.wait_for(l, limit, [&] {
    int k = 0;
    for (auto& c : st_->conns)
      if (c->sub && !c->done) k++;
    return k >= n;
  });
}

int HerdrStandin::Snapshots() const {
  std::lock_guard<std::mutex> l(st_->mu);
  return st_->snapshots;
}

const std::string& HerdrStandin::socket() const { return st_->socket; }

bool HerdrStandin::Stopped() const {
  std::lock_guard<std::mutex> l(st_->mu);
  return st_->stopped;
}

}  // namespace quenlor::testsupport

// ---------------------------------------------------------------------------
// The stand-in programs

namespace quenlor::testsupport {

std::string StandinBin() {
  static const std::string bin = [] {
    const std::string dir = QUENLOR_HERDR_STANDIN_BIN;
    if (base::IsDir(dir)) return dir;
    // Made under a temporary name and renamed, so that test processes
    // starting together never see a half-made folder.
    std::string tmp = dir + ".tmp-XXXXXX";
    if (!mkdtemp(tmp.data())) {
      Complain("cannot make " + tmp);
      return dir;
    }
    for (const char* name : {"herdr", "herdr-core", "hc"}) {
      if (::symlink(QUENLOR_HERDR_STANDIN, (tmp + "/" + name).c_str()) != 0)
        Complain("cannot link " + tmp + "/" + name);
    }
    if (::rename(tmp.c_str(), dir.c_str()) != 0) {
      // Another process was first: its folder is as good.
      std::error_code ec;
      std::filesystem::remove_all(tmp, ec);
    }
    return dir;
  }();
  return bin;
}

namespace {

volatile sig_atomic_t g_signalled = 0;
void OnSignal(int) { g_signalled = 1; }

// herdr's configuration folder: $HERDR_CONFIG_DIR, then
// $XDG_CONFIG_HOME/herdr (~/.config/herdr); the first that is a folder,
// else the last.
std::string HerdrConfigDir() {
  std::vector<std::string> cands;
  if (const char* d = getenv("HERDR_CONFIG_DIR"); d && *d) cands.push_back(d);
  if (const char* x = getenv("XDG_CONFIG_HOME"); x && *x) {
    cands.push_back(std::string(x) + "/herdr");
  } else if (const char* h = getenv("HOME"); h && *h) {
    cands.push_back(std::string(h) + "/.config/herdr");
  }
  for (auto& c : cands)
    if (base::IsDir(c)) return c;
  return cands.empty() ? std::string() : cands.back();
}

int Usage() {
  std::fprintf(stderr, "usage: herdr [--session NAME] server | herdr session delete NAME | herdr -V\n");
  return 2;
}

}  // namespace

int HerdrProgram(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string session;
  if (args.size() >= 2 && args[0] == "--session") {
    session = args[1];
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.size() == 1 && (args[0] == "-V" || args[0] == "--version")) {
    std::printf("herdr 0.4.1\n");
    return 0;
  }
  std::string dir = HerdrConfigDir();
  if (dir.empty()) {
    std::fprintf(stderr, "herdr: no configuration folder\n");
    return 1;
  }
  if (args.size() == 3 && args[0] == "session" && args[1] == "delete") {
    const std::string& name = args[2];
    std::string folder = dir + "/sessions/" + name;
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == ".." || !base::IsDir(folder)) {
      std::printf("error: session '%s' not found\n", name.c_str());
      return 1;
    }
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    if (ec) {
      std::printf("error: cannot delete session '%s': %s\n", name.c_str(), ec.message().c_str());
      return 1;
    }
    std::printf("deleted session '%s'\n", name.c_str());
    return 0;
  }
  if (args.size() != 1 || args[0] != "server") return Usage();
  if (session.find('/') != std::string::npos || session == "." || session == "..") {
    std::fprintf(stderr, "herdr: bad session name\n");
    return 1;
  }
  std::string sock = session.empty() ? dir + "/herdr.sock" : dir + "/sessions/" + session + "/herdr.sock";
  std::signal(SIGTERM, OnSignal);
  std::signal(SIGINT, OnSignal);
  std::signal(SIGHUP, OnSignal);
  std::signal(SIGPIPE, SIG_IGN);
  auto server = HerdrStandin::Start({.socket = sock, .tmux = nullptr});
  if (!server) return 1;
  struct stat mine {};
  ::lstat(sock.c_str(), &mine);
  const pid_t parent = ::getppid();
  // Serves until server.stop, a signal, the end of the process that started
  // it (the test's, or the daemon's under test) or its socket taken away:
  // a stand-in never outlives its test.
  while (!server->Stopped() && !g_signalled && ::getppid() == parent) {
    struct stat now {};
    if (::lstat(sock.c_str(), &now) != 0 || now.st_ino != mine.st_ino || now.st_dev != mine.st_dev) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  server.reset();
  return 0;
}

}  // namespace quenlor::testsupport
