// The terminal mirror: the agent's own terminals shown in herdr and herdr-core, and its setting.
//
// A pass works on the mirror's tables without holding their lock across a
// call to the tool: only the pass (one at a time) changes them, each change
// under the lock, so HidesWorkspace answers at once while a pass waits on a
// slow herdr.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>

#include "agent/internal/herdr/internal.h"
#include "pkg/base/file.h"
#include "pkg/base/json.h"
#include "pkg/base/platform.h"

namespace quenlor::herdr {

namespace {

constexpr std::string_view kMirrorFile = "herdr-mirror";
constexpr std::string_view kMirrorContent = "show Quenlor's terminals in herdr\n";
constexpr std::string_view kWorkspaceLabel = "Quenlor terminals";
constexpr Duration kPassLimit{20000};
constexpr Duration kSettle{300};
constexpr Duration kTick{5000};

// The folder a new tab or terminal starts in: the terminal's own when it
// still exists, else the user's home folder.
std::string folderFor(const std::string& cwd) {
  if (!cwd.empty() && base::IsDir(cwd)) return cwd;
  auto home = base::HomeDir();
  return home ? *home : std::string();
}

}  // namespace

// ---------------------------------------------------------------------------
// The setting

MirrorSetting::MirrorSetting(std::string folder) : file_(base::JoinPath(folder, kMirrorFile)) {
  on_.store(base::ExistsNoFollow(file_));
}

base::Status MirrorSetting::Set(bool on) {
  if (on) {
    if (auto st = base::WriteFileAtomic(file_, kMirrorContent, 0600); !st) return st;
  } else if (::unlink(file_.c_str()) != 0 && errno != ENOENT) {
    return base::Fail(base::PathError("remove", file_, errno));
  }
  on_.store(on);
  return base::Ok();
}

// ---------------------------------------------------------------------------
// The mirror

namespace {

struct mtab {
  std::string tab, pane;
};

// Which server listens at a socket path: the socket file's own identity. A
// server that restarts makes a new socket at the same path, and the ids of
// the old one's workspaces and terminals mean nothing on it (they may name
// the user's own). A new socket may get the old one's inode number again,
// so the time it was made counts too (nothing changes a socket's mtime
// after its bind).
struct sockIdentity {
  dev_t dev = 0;
  ino_t ino = 0;
  time_t sec = 0;
  long nsec = 0;
  bool operator==(const sockIdentity&) const = default;
};

// The identity of the socket at path; the empty one when there is none.
sockIdentity identityOf(const std::string& path) {
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return {};
  return {st.st_dev, st.st_ino, st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
}

struct herdrSide {
  std::string socket;
  sockIdentity ident;  // of socket when the side was started on it
  std::string workspace;
  std::map<std::string, mtab> tabs;
  std::set<std::string> closed;
  std::map<std::string, std::string> titles;
};

struct coreMirror {
  std::string socket;
  sockIdentity ident;  // of socket when the side was started on it
  std::string session;
  std::map<std::string, std::string> addrs;
  std::set<std::string> closed;
  std::map<std::string, std::string> titles;
};

}  // namespace

struct Mirror::State {
  MirrorOptions o;

  // Guards the two sides. A pass reads them freely (it is their only
  // writer, and passes run one at a time under pass) and changes them
  // under mu; mu is never held across a call to the tool.
  mutable std::mutex mu;
  herdrSide h;
  coreMirror core;

  std::mutex pass;  // one pass at a time
  // The number of own terminals that the last pass found the mirror off
  // for; -1 after a pass with the mirror on. Guarded by pass.
  long offFor = -1;

  std::mutex kickMu;
  std::condition_variable kickCv;
  bool kicked = false;

  bool enabled() const { return o.Enabled && o.Enabled(); }

  std::map<std::string, MirrorTerminal> wanted() const {
    std::map<std::string, MirrorTerminal> out;
    if (!o.Terminals) return out;
    for (auto& t : o.Terminals()) {
      std::string id = t.ID;
      out.emplace(std::move(id), std::move(t));
    }
    return out;
  }

  template <typename F>
  void locked(F&& f) {
    std::lock_guard lock(mu);
    f();
  }

  void resetHerdr() {
    locked([&] { h = herdrSide{}; });
  }
  void resetCore() {
    locked([&] { core = coreMirror{}; });
  }

  void syncHerdr(const base::Stop& stop);
  void syncCore(const base::Stop& stop);
  base::Result<mtab> open(const base::Stop& stop, const std::string& socket, const MirrorTerminal& t);
};

base::Result<mtab> Mirror::State::open(const base::Stop& stop, const std::string& socket, const MirrorTerminal& t) {
  std::string cwd = folderFor(t.Cwd);
  if (!h.workspace.empty()) {
    auto r = callJSON(stop, socket, "tab.create",
                      {{"workspace_id", h.workspace}, {"label", t.Title}, {"cwd", cwd}, {"focus", false}}, true);
    if (!r) return base::Fail(r.error());
    const json& root = r->contains("root_pane") ? (*r)["root_pane"] : json();
    return mtab{stringAt(root, "tab_id"), stringAt(root, "pane_id")};
  }
  auto r =
      callJSON(stop, socket, "workspace.create", {{"label", kWorkspaceLabel}, {"cwd", cwd}, {"focus", false}}, true);
  if (!r) return base::Fail(r.error());
  const json& root = r->contains("root_pane") ? (*r)["root_pane"] : json();
  const json& ws = r->contains("workspace") ? (*r)["workspace"] : json();
  std::string id = stringAt(ws, "workspace_id");
  locked([&] { h.workspace = id; });
  mtab m{stringAt(root, "tab_id"), stringAt(root, "pane_id")};
  (void)callJSON(stop, socket, "tab.rename", {{"tab_id", m.tab}, {"label", t.Title}}, false);
  return m;
}

void Mirror::State::syncHerdr(const base::Stop& stop) {
  std::string socket;
  if (o.W) {
    auto socks = o.W->sockets();
    if (auto it = socks.find(o.Session); it != socks.end()) socket = it->second;
  }
  const sockIdentity ident = identityOf(socket);
  // The same server as the last pass's: what the side holds is its own.
  const bool same = !socket.empty() && socket == h.socket && ident != sockIdentity{} && ident == h.ident;
  if (socket.empty() || !enabled()) {
    if (same && !h.workspace.empty()) {
      (void)callJSON(stop, socket, "workspace.close", {{"workspace_id", h.workspace}}, false);
    }
    resetHerdr();
    return;
  }
  if (!same) {
    if (!h.socket.empty()) o.Log.Debug("herdr mirror: a new server", {{"socket", socket}});
    locked([&] {
      h = herdrSide{};
      h.socket = socket;
      h.ident = ident;
    });
  }

  auto want = wanted();
  locked([&] { std::erase_if(h.closed, [&](const std::string& id) { return !want.contains(id); }); });

  if (!h.workspace.empty()) {
    auto r = callJSON(stop, socket, "tab.list", {{"workspace_id", h.workspace}}, true);
    if (!r) {
      std::string code = APIErrorCode(r.error());
      if (code == "workspace_not_found" || code == "not_found") {
        locked([&] {
          for (auto& [id, _] : h.tabs) h.closed.insert(id);
          h.workspace.clear();
          h.tabs.clear();
        });
      } else {
        o.Log.Debug("herdr mirror: tab list", {{"err", r.error()}});
        return;
      }
    } else {
      std::set<std::string> listed;
      if (r->contains("tabs") && (*r)["tabs"].is_array()) {
        for (auto& t : (*r)["tabs"]) listed.insert(stringAt(t, "tab_id"));
      }
      locked([&] {
        for (auto it = h.tabs.begin(); it != h.tabs.end();) {
          if (listed.contains(it->second.tab)) {
            ++it;
            continue;
          }
          h.closed.insert(it->first);
          h.titles.erase(it->first);
          it = h.tabs.erase(it);
        }
      });
    }
  }

  for (auto tabs = h.tabs; auto& [id, m] : tabs) {
    if (want.contains(id)) continue;
    (void)callJSON(stop, socket, "tab.close", {{"tab_id", m.tab}}, false);
    locked([&] {
      h.tabs.erase(id);
      h.titles.erase(id);
    });
  }

  if (h.tabs.empty() && !h.workspace.empty() && want.empty()) {
    (void)callJSON(stop, socket, "workspace.close", {{"workspace_id", h.workspace}}, false);
    locked([&] { h.workspace.clear(); });
    return;
  }

  for (auto& [id, t] : want) {
    if (stop.Raised()) return;
    if (h.closed.contains(id)) continue;
    if (auto it = h.tabs.find(id); it != h.tabs.end()) {
      auto ti = h.titles.find(id);
      if (ti == h.titles.end() || ti->second != t.Title) {
        (void)callJSON(stop, socket, "tab.rename", {{"tab_id", it->second.tab}, {"label", t.Title}}, false);
        locked([&] { h.titles[id] = t.Title; });
      }
      continue;
    }
    auto m = open(stop, socket, t);
    if (!m) {
      o.Log.Warn("herdr mirror: couldn't open a tab", {{"terminal", id}, {"err", m.error()}});
      return;
    }
    locked([&] {
      h.tabs[id] = *m;
      h.titles[id] = t.Title;
    });
    std::string text = (o.Command ? o.Command(id) : std::string()) + "\r";
    if (auto r = callJSON(stop, socket, "pane.send_text", {{"pane_id", m->pane}, {"text", text}}, false); !r) {
      o.Log.Warn("herdr mirror: couldn't start the tab", {{"terminal", id}, {"err", r.error()}});
    }
  }
}

void Mirror::State::syncCore(const base::Stop& stop) {
  if (!o.CoreArgv) return;
  std::string endpoint;
  if (o.W) {
    if (auto ep = o.W->CoreSocket(o.CoreSession); ep) endpoint = *ep;
  }
  const sockIdentity ident = identityOf(endpoint);
  const bool same = !endpoint.empty() && endpoint == core.socket && ident != sockIdentity{} && ident == core.ident;
  if (endpoint.empty() || !enabled()) {
    if (same) {
      for (auto& [id, addr] : core.addrs) {
        (void)CoreCall(stop, endpoint, "terminal.kill", base::EncodeJSON(json{{"terminal", addr}}));
      }
    }
    resetCore();
    return;
  }
  if (!same) {
    if (!core.socket.empty()) o.Log.Debug("herdr-core mirror: a new server", {{"socket", endpoint}});
    locked([&] {
      core = coreMirror{};
      core.socket = endpoint;
      core.ident = ident;
      core.session = o.CoreSession;
    });
  }

  auto want = wanted();
  locked([&] { std::erase_if(core.closed, [&](const std::string& id) { return !want.contains(id); }); });

  auto raw = coreCallDeadline(stop, endpoint, "terminal.list", json::object(), kCallDeadline, true, kMaxSnapshotLine);
  base::Result<json> listed = raw ? decodeResult(*raw) : base::Result<json>(base::Fail(raw.error()));
  if (!listed) {
    o.Log.Debug("herdr-core mirror: list", {{"err", listed.error()}});
    return;
  }
  std::set<std::string> live;
  if (listed->is_object() && listed->contains("terminals") && (*listed)["terminals"].is_array()) {
    for (auto& t : (*listed)["terminals"]) {
      if (stringAt(t, "state") == "live") live.insert(stringAt(t, "address"));
    }
  }
  locked([&] {
    for (auto it = core.addrs.begin(); it != core.addrs.end();) {
      if (live.contains(it->second)) {
        ++it;
        continue;
      }
      core.titles.erase(it->first);
      if (want.contains(it->first)) core.closed.insert(it->first);
      it = core.addrs.erase(it);
    }
  });

  for (auto addrs = core.addrs; auto& [id, addr] : addrs) {
    if (want.contains(id)) continue;
    (void)CoreCall(stop, endpoint, "terminal.kill", base::EncodeJSON(json{{"terminal", addr}}));
    locked([&] {
      core.addrs.erase(id);
      core.titles.erase(id);
    });
  }

  for (auto& [id, t] : want) {
    if (stop.Raised()) return;
    if (core.closed.contains(id)) continue;
    auto ai = core.addrs.find(id);
    if (ai != core.addrs.end()) {
      auto ti = core.titles.find(id);
      if (ti != core.titles.end() && ti->second == t.Title) continue;
    }
    std::string addr;
    if (ai == core.addrs.end()) {
      auto made = CoreRun(stop, endpoint, folderFor(t.Cwd), o.CoreArgv(id));
      if (!made) {
        o.Log.Warn("herdr-core mirror: couldn't open a terminal", {{"terminal", id}, {"err", made.error()}});
        return;
      }
      addr = *made;
      locked([&] { core.addrs[id] = addr; });
    } else {
      addr = ai->second;
    }
    json params{{"terminal", addr}, {"labels", {{"quenlor.title", t.Title}}}};
    if (CoreCall(stop, endpoint, "terminal.label", base::EncodeJSON(params))) {
      locked([&] { core.titles[id] = t.Title; });
    }
  }
}

Mirror::Mirror(MirrorOptions opts) : st_(std::make_unique<State>()) { st_->o = std::move(opts); }

Mirror::~Mirror() = default;

void Mirror::Sync(const base::Stop& stop) {
  std::lock_guard pass(st_->pass);
  base::DeadlineStop limit(stop, kPassLimit);
  st_->syncCore(limit.stop());
  st_->syncHerdr(limit.stop());
  // Said once for each number of terminals left unshown.
  if (st_->enabled()) {
    st_->offFor = -1;
  } else if (const long n = st_->o.Terminals ? static_cast<long>(st_->o.Terminals().size()) : 0; n != st_->offFor) {
    st_->offFor = n;
    st_->o.Log.Debug("herdr mirror: off", {{"terminals", n}});
  }
}

void Mirror::Changed() {
  {
    std::lock_guard lock(st_->kickMu);
    st_->kicked = true;
  }
  st_->kickCv.notify_one();
}

void Mirror::Run(const base::Stop& stop) {
  State& s = *st_;
  auto wake = stop.OnRaise([&s] {
    std::lock_guard lock(s.kickMu);
    s.kickCv.notify_all();
  });
  Sync(stop);
  auto next = std::chrono::steady_clock::now() + kTick;
  for (;;) {
    bool kick = false;
    {
      std::unique_lock lock(s.kickMu);
      s.kickCv.wait_until(lock, next, [&] { return s.kicked || stop.Raised(); });
      if (stop.Raised()) return;
      kick = s.kicked;
      s.kicked = false;
    }
    if (kick) {
      // A burst of list changes settles first; kicks in the meantime ask
      // for one more pass.
      if (stop.WaitFor(kSettle)) return;
    } else if (std::chrono::steady_clock::now() >= next) {
      next = std::chrono::steady_clock::now() + kTick;
    } else {
      continue;
    }
    Sync(stop);
  }
}

bool Mirror::HidesWorkspace(const std::string& socket, const std::string& id) const {
  if (id.empty()) return false;
  // A server restarted since the last pass owns none of the mirror's ids.
  const sockIdentity ident = identityOf(socket);
  std::lock_guard lock(st_->mu);
  const herdrSide& h = st_->h;
  if (socket == h.socket && ident == h.ident && !h.workspace.empty() && id == h.workspace) return true;
  const coreMirror& c = st_->core;
  if (!socket.empty() && socket == c.socket && ident == c.ident) {
    for (auto& [_, addr] : c.addrs) {
      if (id == CoreSessionID(c.session, addr)) return true;
    }
  }
  return false;
}

// ---------------------------------------------------------------------------
// Workspaces of their own (the desk chats')

base::Result<std::string> OpenWorkspace(const base::Stop& stop, const std::string& socket, const std::string& label,
                                        const std::string& folder, const std::string& command) {
  auto r = callJSON(stop, socket, "workspace.create", {{"label", label}, {"cwd", folder}, {"focus", true}}, true);
  if (!r) return base::Fail(r.error());
  std::string ws = r->contains("workspace") ? stringAt((*r)["workspace"], "workspace_id") : std::string();
  std::string pane = r->contains("root_pane") ? stringAt((*r)["root_pane"], "pane_id") : std::string();
  if (auto t = callJSON(stop, socket, "pane.send_text", {{"pane_id", pane}, {"text", command + "\r"}}, false); !t) {
    CloseWorkspace(stop, socket, ws);
    return base::Fail(t.error());
  }
  return ws;
}

bool FocusWorkspace(const base::Stop& stop, const std::string& socket, const std::string& workspace_id) {
  return callJSON(stop, socket, "workspace.focus", {{"workspace_id", workspace_id}}, false).has_value();
}

void CloseWorkspace(const base::Stop& stop, const std::string& socket, const std::string& workspace_id) {
  (void)callJSON(stop, socket, "workspace.close", {{"workspace_id", workspace_id}}, false);
}

}  // namespace quenlor::herdr
