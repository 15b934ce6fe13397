// The agent table: rows from a snapshot, titles, shown statuses and read marks, and the queries.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>

#include "agent/internal/herdr/internal.h"
#include "pkg/base/strings.h"

namespace quenlor::herdr {

namespace {

const std::vector<std::pair<std::string, std::string>>& kindNames() {
  static const std::vector<std::pair<std::string, std::string>> names = {
      {"claude", "Claude"}, {"codex", "Codex"},   {"gemini", "Gemini"},       {"opencode", "OpenCode"},
      {"pi", "Pi"},         {"cursor", "Cursor"}, {"cursor-agent", "Cursor"}, {"aider", "Aider"},
      {"amp", "Amp"},       {"droid", "Droid"},   {"copilot", "Copilot"},     {"grok", "Grok"},
      {"qwen", "Qwen"},     {"kimi", "Kimi"},     {"goose", "Goose"},
  };
  return names;
}

// The last element of a folder path, backslashes read as slashes and the
// path cleaned first: "" for an empty path, "/" for the root.
std::string lastElement(std::string_view path) {
  if (path.empty()) return "";
  std::string p(path);
  std::replace(p.begin(), p.end(), '\\', '/');
  return base::PathBase(std::filesystem::path(p).lexically_normal().generic_string());
}

void field(std::string& out, std::string_view s) {
  out += std::to_string(s.size());
  out += ':';
  out += s;
  out += '|';
}

void field(std::string& out, int n) {
  out += std::to_string(n);
  out += '|';
}

}  // namespace

// ---------------------------------------------------------------------------
// Names

std::string KindName(std::string_view kind) {
  if (kind.empty()) return "Agent";
  for (const auto& [k, name] : kindNames()) {
    if (k == kind) return name;
  }
  std::string out(kind);
  out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
  return out;
}

const std::vector<std::string>& kindKeys() {
  static const std::vector<std::string> keys = [] {
    std::vector<std::string> out;
    for (const auto& [k, name] : kindNames()) out.push_back(k);
    return out;
  }();
  return keys;
}

bool autoName(std::string_view name, std::string_view kind) {
  if (kind.empty() || !base::HasPrefix(name, kind)) return false;
  std::string_view rest = name.substr(kind.size());
  if (rest.empty()) return true;
  if (rest[0] != '-' || rest.size() < 2) return false;
  return std::all_of(rest.begin() + 1, rest.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string paneOrder(std::string_view pane_id) {
  size_t p = pane_id.rfind('p');
  if (p == std::string_view::npos) return std::string(pane_id);
  std::string part(pane_id.substr(p + 1));
  if (part.size() < 8) part.insert(0, 8 - part.size(), '0');
  return part;
}

std::string PaneSessionID(std::string_view session, std::string_view pane_id) {
  std::string pane(pane_id);
  std::replace(pane.begin(), pane.end(), ':', '.');
  return "herdr." + std::string(session.empty() ? "default" : session) + "." + pane;
}

std::string CoreSessionID(std::string_view session, std::string_view address) {
  return "herdr.hc~" + std::string(session.empty() ? "default" : session) + "." + std::string(address);
}

// ---------------------------------------------------------------------------
// Agent

std::string Agent::Title() const {
  if (!PaneLabel.empty()) return PaneLabel;
  if (!Name.empty() && !autoName(Name, Kind)) return Name;
  if (!Kind.empty()) return Workspace.empty() ? KindName(Kind) : Workspace + " · " + KindName(Kind);
  if (!Program.empty()) return Program;
  std::string title(base::TrimSpace(TermTitle));
  if (base::HasSuffix(base::ToLower(title), ".exe")) {
    size_t cut = title.find_last_of("\\/");
    if (cut != std::string::npos) title = title.substr(cut + 1);
    title.resize(title.size() - 4);
  }
  if (!title.empty()) return title;
  std::string last = lastElement(Cwd);
  if (last.empty() || last == "/" || last == ".") return "Terminal";
  return last;
}

std::string Agent::place() const {
  std::string out;
  field(out, Kind);
  field(out, Name);
  field(out, Workspace);
  field(out, WorkspaceNumber);
  field(out, WorkspaceCwd);
  field(out, Cwd);
  field(out, TabID);
  field(out, TabLabel);
  field(out, TabNumber);
  field(out, PaneLabel);
  field(out, TermTitle);
  field(out, Program);
  field(out, Focused ? 1 : 0);
  field(out, rect.X);
  field(out, rect.Y);
  field(out, rect.W);
  field(out, rect.H);
  field(out, rect.TabW);
  field(out, rect.TabH);
  field(out, Zoomed ? 1 : 0);
  return out;
}

// ---------------------------------------------------------------------------
// Rows

std::pair<Table, std::vector<std::string>> panesOf(Watcher::State& w, const session& s, const snapshotData& snap,
                                                   Clock::time_point now) {
  // Watcher::Hide replaces the filter under mu: call a copy outside it.
  std::function<bool(const std::string&, const std::string&)> hide;
  {
    std::lock_guard lock(w.mu);
    hide = w.hide;
  }
  struct ws {
    std::string label;
    int number = 0;
  };
  std::map<std::string, ws> workspaces;
  for (size_t i = 0; i < snap.workspaces.size(); ++i) {
    workspaces[snap.workspaces[i].id] = {snap.workspaces[i].label, static_cast<int>(i) + 1};
  }
  struct tab {
    std::string label;
    int number = 0;
  };
  std::map<std::string, tab> tabs;
  std::map<std::string, int> tabCount;
  for (const auto& t : snap.tabs) tabs[t.id] = {t.label, ++tabCount[t.workspace]};
  std::map<std::string, Rect> rects;
  std::set<std::string> zoomed;
  for (const auto& l : snap.layouts) {
    for (const auto& p : l.panes) rects[p.pane] = {p.x - l.x, p.y - l.y, p.w, p.h, l.w, l.h};
    if (l.zoomed) zoomed.insert(l.focused);
  }

  Table rows;
  std::vector<std::string> ids;
  // The workspace's folder: the cwd of its pane with the smallest order key.
  std::map<std::string, std::pair<std::string, std::string>> first;  // workspace → (key, cwd)
  for (const auto& p : snap.panes) {
    if (p.pane.empty()) continue;
    if (hide && hide(s.socket, p.workspace)) continue;
    Agent a;
    a.ID = PaneSessionID(s.name, p.pane);
    a.Session = s.name;
    a.Socket = s.socket;
    a.PaneID = p.pane;
    a.Kind = p.agent;
    a.TerminalID = p.terminal;
    if (auto n = snap.names.find(p.pane); n != snap.names.end()) a.Name = n->second;
    if (auto it = workspaces.find(p.workspace); it != workspaces.end()) {
      a.Workspace = it->second.label;
      a.WorkspaceNumber = it->second.number;
    }
    a.Cwd = p.foreground_cwd.empty() ? p.cwd : p.foreground_cwd;
    a.WorkspaceID = p.workspace;
    a.TabID = p.tab;
    if (auto it = tabs.find(p.tab); it != tabs.end()) {
      a.TabLabel = it->second.label;
      a.TabNumber = it->second.number;
    }
    a.PaneLabel = p.label;
    a.TermTitle = p.title_stripped.empty() ? p.title : p.title_stripped;
    a.Focused = p.focused && p.pane == snap.focused;
    if (auto it = rects.find(p.pane); it != rects.end()) a.rect = it->second;
    a.Zoomed = zoomed.count(p.pane) > 0;
    a.Status = p.status;
    a.Seen = now;
    a.Changed = now;

    char num[16];
    std::snprintf(num, sizeof num, "%06d", a.TabNumber);
    std::string key = std::string(num) + " " + paneOrder(p.pane);
    auto f = first.find(p.workspace);
    if (f == first.end() || key < f->second.first) first[p.workspace] = {key, p.cwd};

    ids.push_back(p.pane);
    rows[a.ID] = std::move(a);
  }
  for (auto& [id, a] : rows) {
    if (auto f = first.find(a.WorkspaceID); f != first.end()) a.WorkspaceCwd = f->second.second;
  }
  return {std::move(rows), std::move(ids)};
}

std::string shownStatus(Watcher::State& w, const std::string& id, const std::string& status) {
  std::string shown = status == "done"      ? "done"
                      : status == "blocked" ? "needs_you"
                      : status == "working" ? "working"
                                            : "idle";
  if (shown != "done") {
    w.read.erase(id);
    return shown;
  }
  if (w.read.count(id) > 0 || (w.viewed && w.viewed(id))) {
    w.read.put(id, true);
    return "idle";
  }
  return shown;
}

void apply(Watcher::State& w, session& s, Table fresh) {
  std::vector<std::pair<std::string, std::string>> changes;
  {
    std::lock_guard lock(w.mu);
    for (auto& [id, a] : fresh) {
      a.Status = shownStatus(w, id, a.Status);
      auto old = s.agents.find(id);
      if (old == s.agents.end()) {
        changes.emplace_back(id, a.Status);
        continue;
      }
      a.Seen = old->second.Seen;
      if (old->second.Status != a.Status) {
        changes.emplace_back(id, a.Status);
        continue;
      }
      a.Changed = old->second.Changed;
      if (old->second.place() != a.place()) changes.emplace_back("", "");
    }
    std::vector<std::string> gone;
    for (const auto& [id, a] : s.agents) {
      if (fresh.count(id) == 0) gone.push_back(id);
    }
    s.agents = std::move(fresh);
    if (!gone.empty()) changes.emplace_back("", "");
  }
  w.rowsChanged.notify_all();
  for (const auto& [id, status] : changes) w.changed(id, status);
}

// ---------------------------------------------------------------------------
// Watcher

Watcher::Watcher(WatcherOptions opts) : st_(std::make_unique<State>()) {
  st_->dir = std::move(opts.Dir);
  st_->log = std::move(opts.Log);
  st_->onChange = std::move(opts.OnChange);
  st_->backOff = opts.BackOff;
}

Watcher::~Watcher() = default;

void Watcher::SetViewed(std::function<bool(const std::string& id)> viewed) {
  std::lock_guard lock(st_->mu);
  st_->viewed = std::move(viewed);
}

void Watcher::Hide(std::function<bool(const std::string& socket, const std::string& id)> hide) {
  std::lock_guard lock(st_->mu);
  st_->hide = std::move(hide);
}

void Watcher::WatchCore(std::string state_dir, std::vector<std::string> runtime_dirs) {
  std::lock_guard lock(st_->mu);
  st_->coreState = std::move(state_dir);
  st_->coreRuntime = std::move(runtime_dirs);
}

std::vector<Agent> Watcher::Agents() const {
  std::vector<Agent> out;
  {
    std::lock_guard lock(st_->mu);
    for (const auto& [sock, s] : st_->sessions) {
      for (const auto& [id, a] : s->agents) out.push_back(a);
    }
  }
  std::sort(out.begin(), out.end(), [](const Agent& a, const Agent& b) {
    if (a.Changed != b.Changed) return a.Changed > b.Changed;
    return a.ID < b.ID;
  });
  return out;
}

namespace {

std::optional<Agent> findAgent(const Watcher::State& w, const std::string& id) {  // under mu
  for (const auto& [sock, s] : w.sessions) {
    if (auto it = s->agents.find(id); it != s->agents.end()) return it->second;
  }
  return std::nullopt;
}

}  // namespace

std::optional<Agent> Watcher::Get(const std::string& id) const {
  std::lock_guard lock(st_->mu);
  return findAgent(*st_, id);
}

std::optional<Agent> Watcher::WaitFor(const std::string& id, std::chrono::milliseconds within) const {
  std::unique_lock lock(st_->mu);
  std::optional<Agent> a;
  st_->rowsChanged.wait_for(lock, within, [&] { return (a = findAgent(*st_, id)).has_value(); });
  return a;
}

void Watcher::MarkRead(const std::string& id) {
  bool changed = false;
  {
    std::lock_guard lock(st_->mu);
    for (auto& [sock, s] : st_->sessions) {
      auto it = s->agents.find(id);
      if (it == s->agents.end() || it->second.Status != "done") continue;
      st_->read.put(id, true);
      it->second.Status = "idle";
      it->second.Changed = Clock::now();
      changed = true;
    }
  }
  if (changed) st_->changed(id, "idle");
}

}  // namespace quenlor::herdr
