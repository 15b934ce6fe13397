// The sweeper: the picture of orphaned chat trees, their leftovers and
// labels, the timed sweep with its state file, and closing by folder.
#include <dirent.h>
#include <re2/re2.h>
#include <sys/stat.h>

#include <algorithm>
#include <deque>
#include <thread>

#include <nlohmann/json.hpp>

#include "agent/internal/strays/strays.h"
#include "pkg/base/file.h"
#include "pkg/base/json.h"
#include "pkg/base/strings.h"

namespace quenlor::strays {

namespace {

constexpr auto kIdle = std::chrono::hours(12);

const std::vector<std::string> kKeepNames{
    "limactl", "lima",     "colima", "qemu-system", "com.apple.virtualization", "docker", "containerd", "ollama",
    "ssh-agent", "gpg-agent", "ssh", "sshd", "mosh-server", "watchman", "adb", "xcode", "simulator", "launchd_sim",
    "coresimulator", "tmux", "screen", "zellij", "herdr", "code", "cursor", "quenlor", "claude", "caffeinate",
    "systemd", "launchd"};

bool contains(const std::string& s, std::string_view part) { return s.find(part) != std::string::npos; }

bool keep(const Proc& p) {
  const std::string name = p.Name();
  for (const std::string& k : kKeepNames)
    if (base::HasPrefix(name, k)) return true;
  if ((name == "fly" || name == "flyctl") && contains(p.Args, " agent ")) return true;
  if (contains(p.Args, "Quenlor.app/") || contains(p.Args, "/claude-bridge/") || contains(p.Args, "/quenlor-bg/"))
    return true;
  return contains(p.Exe, "Quenlor.app/");
}

bool listensMaybe(const Proc& p) {
  static const std::set<std::string> names{"go",   "bun",  "npm", "npx",  "php",  "deno",   "java",
                                           "node", "pnpm", "ruby", "yarn", "python", "python3"};
  return names.count(p.Name()) || contains(p.Args, "--port") || contains(p.Args, "serve");
}

std::string portOf(const std::string& local) { return local.substr(local.rfind(':') + 1); }

bool served(const Proc& p, const std::map<int, std::vector<Conn>>& byPID, const std::map<std::string, Conn>& byLocal) {
  auto it = byPID.find(p.PID);
  if (it == byPID.end()) return false;
  std::set<std::string> listening;
  for (const Conn& c : it->second)
    if (!c.Established) listening.insert(portOf(c.Local));
  if (listening.empty()) return false;
  for (const Conn& c : it->second) {
    if (!c.Established || !listening.count(portOf(c.Local))) continue;
    auto client = byLocal.find(c.Remote);
    if (client == byLocal.end()) return true;
    if (client->second.PID != p.PID && !base::HasPrefix(client->second.Name, "adb")) return true;
  }
  return false;
}

bool isReaper(const std::map<int, Proc>& procs, int ppid) {
  if (ppid <= 1) return true;
  auto it = procs.find(ppid);
  if (it == procs.end()) return true;
  static const std::set<std::string> names{"init", "tini", "launchd", "systemd", "catatonit", "dumb-init"};
  return names.count(it->second.Name()) > 0;
}

}  // namespace

std::string Proc::Name() const {
  std::string e = Exe;
  if (auto i = e.find(".app/Contents/MacOS/"); i != std::string::npos) e = e.substr(i + 20);
  return base::ToLower(base::PathBase(e));
}

std::string Label(const Proc& p) {
  const std::string a = base::ToLower(p.Args);
  const std::string name = p.Name();
  auto withPort = [&](std::string label) {
    static const RE2 portRe(R"((?:--port[= ]|-p |:)(\d{2,5})\b)");
    std::string port;
    if (RE2::PartialMatch(p.Args, portRe, &port)) label += " (port " + port + ")";
    return label;
  };
  auto any = [&](std::initializer_list<std::string_view> parts) {
    for (std::string_view x : parts)
      if (contains(a, x)) return true;
    return false;
  };
  if (any({"idb_companion", "simctl "}) || name == "simctl") return "a simulator helper";
  if (any({"react-native-devtools", "debugger-shell"})) return "a developer tools window";
  if (any({"expo start", "metro", "react-native start"})) return withPort("an app dev server");
  if (any({"astro", "vite", "next ", "next dev", "webpack", "serve ", "preview"})) return withPort("a website preview");
  if (any({"http.server", "http-server"})) return withPort("a file server");
  if (contains(a, "emulator") || base::HasPrefix(name, "qemu")) return "an Android emulator";
  if (contains(a, "gradle")) return "a build helper";
  return "a leftover program (" + name + ")";
}

base::Logger Sweeper::log() const { return d_.log ? *d_.log : base::Logger().Component("strays"); }

int64_t Sweeper::nowMs() const {
  const auto t = d_.now ? d_.now() : std::chrono::system_clock::now();
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

std::optional<Sweeper::View> Sweeper::look() {
  if (!d_.host) return std::nullopt;
  auto procs = d_.host->Procs();
  if (!procs) return std::nullopt;
  View v;
  for (Proc& p : *procs) {
    v.kids[p.PPID].push_back(p.PID);
    v.procs[p.PID] = std::move(p);
  }
  for (const auto& [pid, p] : v.procs) {
    if (p.Chat.empty()) continue;
    const Proc* top = &p;
    for (int guard = 0; guard < 4096; ++guard) {
      auto parent = v.procs.find(top->PPID);
      if (parent == v.procs.end() || parent->second.Chat != p.Chat || parent->second.PID == top->PID) break;
      top = &parent->second;
    }
    if (top->PPID != d_.agentPID && isReaper(v.procs, top->PPID)) {
      v.roots[top->PID] = p.Chat;
    } else {
      v.liveChat.insert(p.Chat);
    }
  }
  for (auto it = v.roots.begin(); it != v.roots.end();)
    it = v.liveChat.count(it->second) ? v.roots.erase(it) : std::next(it);
  return v;
}

std::map<int, std::vector<Leftover>> Sweeper::leftovers(const View& v) {
  const std::set<int64_t> bg = d_.bgGroups ? d_.bgGroups() : std::set<int64_t>{};
  auto [conns, connsOK] = d_.host->Conns();
  std::map<int, std::vector<Conn>> byPID;
  std::map<std::string, Conn> byLocal;
  for (const Conn& c : conns) {
    byPID[c.PID].push_back(c);
    if (c.Established) byLocal[c.Local] = c;
  }
  std::map<int, std::vector<Leftover>> out;
  for (const auto& [root, chat] : v.roots) {
    const Proc& r = v.procs.at(root);
    if (keep(r) || bg.count(r.PGID) || bg.count(r.PID)) continue;
    std::vector<Leftover> found;
    bool giveUp = false;
    std::deque<int> queue{root};
    std::set<int> seen;
    while (!queue.empty() && !giveUp) {
      const int pid = queue.front();
      queue.pop_front();
      if (!seen.insert(pid).second) continue;
      auto it = v.procs.find(pid);
      if (it == v.procs.end()) continue;
      const Proc& p = it->second;
      if (auto k = v.kids.find(pid); k != v.kids.end()) queue.insert(queue.end(), k->second.begin(), k->second.end());
      if (bg.count(p.PGID)) giveUp = true;
      else if (keep(p)) continue;
      else if (served(p, byPID, byLocal)) giveUp = true;
      else if (!connsOK && listensMaybe(p)) giveUp = true;
      else {
        Leftover l{p, Label(p)};
        l.proc.Chat = chat;
        found.push_back(std::move(l));
      }
    }
    if (!giveUp && !found.empty()) out[root] = std::move(found);
  }
  return out;
}

std::vector<Leftover> Sweeper::Leftovers() {
  auto v = look();
  if (!v) return {};
  std::vector<Leftover> all;
  for (auto& [root, list] : leftovers(*v))
    for (auto& l : list) all.push_back(std::move(l));
  std::sort(all.begin(), all.end(), [](const Leftover& a, const Leftover& b) { return a.proc.PID < b.proc.PID; });
  return all;
}

std::map<std::string, std::vector<std::string>> Sweeper::LabelsIn(const std::vector<std::string>& folders) {
  std::map<std::string, std::vector<std::string>> out;
  const std::vector<Leftover> all = Leftovers();
  if (all.empty()) return out;
  std::vector<Proc> procs;
  for (const Leftover& l : all) procs.push_back(l.proc);
  for (const std::string& folder : folders) {
    for (const std::string& sub : [&] {
           std::vector<std::string> subs;
           if (DIR* d = ::opendir(folder.c_str())) {
             while (struct dirent* e = ::readdir(d)) {
               const std::string n = e->d_name;
               if (n == "." || n == "..") continue;
               struct stat st {};
               const std::string p = base::JoinPath(folder, n);
               if (::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) subs.push_back(p);
             }
             ::closedir(d);
           }
           return subs;
         }()) {
      const std::set<int> holders = d_.host->Holding(procs, sub);
      for (const Leftover& l : all) {
        if (!holders.count(l.proc.PID)) continue;
        auto& labels = out[sub];
        if (std::find(labels.begin(), labels.end(), l.Label) == labels.end()) labels.push_back(l.Label);
      }
    }
  }
  return out;
}

std::vector<std::string> Sweeper::CloseIn(const std::string& folder) {
  const std::vector<Leftover> all = Leftovers();
  if (all.empty()) return {};
  std::vector<Proc> procs;
  for (const Leftover& l : all) procs.push_back(l.proc);
  const std::set<int> holders = d_.host->Holding(procs, folder);
  std::vector<Proc> stop;
  std::vector<std::string> labels;
  for (const Leftover& l : all) {
    if (!holders.count(l.proc.PID)) continue;
    stop.push_back(l.proc);
    labels.push_back(l.Label);
  }
  if (stop.empty()) return {};
  d_.host->Stop(stop, d_.grace);
  log().Info("closed leftovers holding a removed workspace", {{"dir", folder}, {"what", base::Join(labels, ',')}});
  return labels;
}

Sweeper::State Sweeper::load() {
  State st;
  if (d_.statePath.empty()) return st;
  auto text = base::ReadFile(d_.statePath);
  if (!text) return st;
  auto j = base::ParseJSON(*text);
  if (!j || !j->is_object()) return st;
  try {
    st.started = j->value("started", int64_t{0});
    if (j->contains("lastLive"))
      for (const auto& [k, v] : (*j)["lastLive"].items()) st.lastLive[k] = v.get<int64_t>();
    if (j->contains("sims"))
      for (const auto& [k, v] : (*j)["sims"].items())
        st.sims[k] = {v.value("chat", ""), v.value("seen", int64_t{0})};
  } catch (const std::exception&) {
    return State{};
  }
  return st;
}

void Sweeper::save(const State& st) {
  if (d_.statePath.empty()) return;
  nlohmann::json j = {{"started", st.started}, {"lastLive", nlohmann::json::object()},
                      {"sims", nlohmann::json::object()}};
  for (const auto& [k, v] : st.lastLive) j["lastLive"][k] = v;
  for (const auto& [k, v] : st.sims) j["sims"][k] = {{"chat", v.chat}, {"seen", v.seen}};
  (void)base::WriteFileAtomic(d_.statePath, base::EncodeJSON(j), 0600);
}

std::vector<Closed> Sweeper::Sweep(const base::Stop& ctx) {
  std::lock_guard lock(mu_);
  if (!d_.host) return {};
  State st = load();
  const int64_t now = nowMs();
  if (st.started == 0) st.started = now;
  auto v = look();
  if (!v) return {};
  for (const std::string& chat : v->liveChat) st.lastLive[chat] = now;
  const int64_t idleMs = std::chrono::duration_cast<std::chrono::milliseconds>(kIdle).count();
  auto idle = [&](const std::string& chat) {
    auto it = st.lastLive.find(chat);
    const int64_t since = std::max(it == st.lastLive.end() ? 0 : it->second, st.started);
    return now - since >= idleMs;
  };
  std::vector<Closed> closed;
  std::vector<Proc> picked;
  for (const auto& [root, list] : leftovers(*v)) {
    const std::string& chat = v->roots.at(root);
    if (!idle(chat) || v->procs.at(root).Age < kIdle) continue;
    for (const Leftover& l : list) {
      picked.push_back(l.proc);
      closed.push_back({l.Label, chat, ""});
    }
  }
  if (!picked.empty()) d_.host->Stop(picked, d_.grace);
  if (!ctx.Raised()) {
    // Simulators that chats booted and left.
    const std::vector<Sim> booted = d_.host->BootedSims();
    if (!booted.empty()) {
      std::map<std::string, Sim> byID;
      for (const Sim& s : booted) byID[s.UDID] = s;
      for (const auto& [pid, p] : v->procs) {
        if (p.Chat.empty()) continue;
        for (const Sim& s : booted) {
          if (!contains(p.Args, s.UDID)) continue;
          const int64_t prev = st.sims.count(s.UDID) ? st.sims[s.UDID].seen : 0;
          st.sims[s.UDID] = {p.Chat, v->liveChat.count(p.Chat) ? now : prev};
        }
      }
      const bool appOpen = d_.host->SimulatorAppOpen();
      const std::set<std::string> ours = d_.emulatorIDs ? d_.emulatorIDs() : std::set<std::string>{};
      for (auto it = st.sims.begin(); it != st.sims.end();) {
        auto b = byID.find(it->first);
        if (b == byID.end()) {
          it = st.sims.erase(it);
          continue;
        }
        const auto& owner = it->second;
        const bool due = !appOpen && !ours.count(it->first) && !v->liveChat.count(owner.chat) && idle(owner.chat) &&
                         now - std::max(owner.seen, st.started) >= idleMs &&
                         (b->second.Age.count() == 0 || b->second.Age >= kIdle);
        if (!due) {
          ++it;
          continue;
        }
        Closed c{"the simulator " + b->second.Name, owner.chat, ""};
        if (auto r = d_.host->ShutdownSim(it->first); !r) {
          c.Err = r.error().message();
          ++it;
        } else {
          it = st.sims.erase(it);
        }
        closed.push_back(std::move(c));
      }
    }
  }
  const int64_t dropBefore = now - std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::days(60)).count();
  for (auto it = st.lastLive.begin(); it != st.lastLive.end();)
    it = it->second < dropBefore ? st.lastLive.erase(it) : std::next(it);
  save(st);
  for (const Closed& c : closed) {
    if (c.Err.empty()) log().Info("closed leftover", {{"what", c.What}, {"chat", c.Chat}});
    else log().Warn("leftover not closed", {{"what", c.What}, {"chat", c.Chat}, {"err", c.Err}});
  }
  return closed;
}

void Sweeper::Run(const base::Stop& ctx) {
  if (ctx.WaitFor(d_.first)) return;
  while (true) {
    base::Stop limited = ctx.Child();
    // Each sweep gets two minutes; the stop cuts it short.
    base::Stop ended;
    std::thread limit([limited, ended] {
      if (!ended.WaitFor(std::chrono::minutes(2))) limited.Raise();
    });
    Sweep(limited);
    ended.Raise();
    limit.join();
    if (ctx.WaitFor(d_.every)) return;
  }
}

}  // namespace quenlor::strays
