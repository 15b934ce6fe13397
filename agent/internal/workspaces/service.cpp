// The service record: path functions, the state file and its lock, use and
// claim records, restoring removed workspaces, the size cache and the
// package's own small git runner.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "agent/internal/workspaces/workspaces.h"
#include "pkg/base/file.h"
#include "pkg/base/format.h"
#include "pkg/base/process.h"
#include "pkg/base/strings.h"
#include "pkg/safepath/safepath.h"

extern char** environ;

namespace quenlor::workspaces {

namespace {

// A relative path that stays inside its base and is not the base itself.
bool Inside(const std::optional<std::string>& rel) {
  return rel && *rel != "." && !base::HasPrefix(*rel, "..") && !base::HasPrefix(*rel, "/");
}

std::vector<std::string> GitEnv() {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    if (base::HasPrefix(kv, "GIT_OPTIONAL_LOCKS=")) continue;
    env.emplace_back(kv);
  }
  env.emplace_back("GIT_OPTIONAL_LOCKS=0");
  return env;
}

}  // namespace

// ---- Path functions -------------------------------------------------------

std::string Service::store() const { return safepath::Clean(Root + "/.quenlor/worktrees"); }

bool Service::inStore(const std::string& abs) const {
  return Inside(safepath::Rel(store(), safepath::Clean(abs)));
}

std::string Service::Abs(std::string_view view) const {
  if (view.empty()) return {};
  if (view.front() == '/') view.remove_prefix(1);
  std::string joined = safepath::Clean(Root + "/" + std::string(view));
  return inStore(joined) ? joined : std::string();
}

std::string Service::jailPath(const std::string& abs) const {
  auto rel = safepath::Rel(safepath::Clean(Root), safepath::Clean(abs));
  if (!rel || base::HasPrefix(*rel, "..") || base::HasPrefix(*rel, "/")) return abs;
  if (*rel == ".") return "/";
  return "/" + *rel;
}

std::string Service::workspaceOf(const std::string& abs) const {
  auto rel = safepath::Rel(store(), safepath::Clean(abs));
  if (!Inside(rel)) return {};
  auto parts = base::Split(*rel, '/');
  std::string first = store() + "/" + parts[0];
  if (base::ExistsNoFollow(first + "/.git")) return first;
  if (parts.size() >= 2) return first + "/" + parts[1];
  return {};
}

std::string Service::projectOf(const std::string& path) const {
  auto rel = safepath::Rel(safepath::Clean(Root), safepath::Clean(path));
  if (!Inside(rel)) return {};
  std::string first = base::Split(*rel, '/')[0];
  if (first.empty() || first.front() == '.') return {};
  std::string folder = safepath::Clean(Root) + "/" + first;
  return base::ExistsNoFollow(folder + "/.git") ? folder : std::string();
}

// ---- Use, claims, restore and the on/off switch ----------------------------

void Service::Touch(const std::string& abs) {
  std::string key = workspaceOf(abs);
  bool project = false;
  if (key.empty()) {
    key = projectOf(abs);
    project = true;
  }
  if (key.empty()) return;
  std::lock_guard l(mu);
  State& st = load();
  const int64_t t = nowMs();
  if (auto it = st.cleared.find(key); it != st.cleared.end()) {
    const int64_t since = t - it->second;
    st.cleared.erase(it);
    if (since < kRegretMs && OnRegret) OnRegret(std::chrono::milliseconds(since));
  }
  auto& table = project ? st.projects : st.used;
  auto [it, fresh] = table.try_emplace(key, 0);
  if (fresh || t - it->second >= kTouchEveryMs) it->second = t;
  save();
}

void Service::Claim(const std::vector<std::string>& views) {
  std::lock_guard l(mu);
  State& st = load();
  const int64_t t = nowMs();
  for (const auto& v : views) {
    std::string p = Abs(v);
    if (!p.empty()) st.claims[p] = t;
  }
  st.claimAt = t;
  save();
}

bool Service::Restore(const std::string& abs) {
  if (abs.empty() || !inStore(abs)) return false;
  struct stat sb{};
  if (::stat(abs.c_str(), &sb) == 0) return false;
  const std::string path = safepath::Clean(abs);
  RemovedEntry entry;
  {
    std::lock_guard l(mu);
    State& st = load();
    auto it = st.removed.find(path);
    if (it == st.removed.end()) return false;
    entry = it->second;
    // An entry without a repository folder can never be restored.
    if (entry.repo.empty() || entry.repo.front() != '/' || entry.branch.empty()) {
      st.removed.erase(it);
      save();
      return false;
    }
  }
  base::Logger log = Log ? *Log : base::DefaultLogger().Component("workspaces");
  auto added = git(entry.repo, {"worktree", "add", path, entry.branch});
  if (added.ok()) {
    forgetRemoved(path);
    log.Info("workspace restored", {{"path", path}, {"branch", entry.branch}});
    if (OnRestored) OnRestored(entry.repo, path);
    return true;
  }
  log.Warn("workspace restore failed", {{"path", path}, {"err", added.status.error()}});
  if (!git(entry.repo, {"rev-parse", "-q", "--verify", "refs/heads/" + entry.branch}).ok()) forgetRemoved(path);
  return false;
}

void Service::forgetRemoved(const std::string& abs) {
  std::lock_guard l(mu);
  State& st = load();
  st.removed.erase(safepath::Clean(abs));
  save();
}

bool Service::AutoEnabled() {
  std::lock_guard l(mu);
  return load().autoClean.value_or(true);
}

void Service::SetAuto(bool on) {
  std::lock_guard l(mu);
  load().autoClean = on;
  save();
}

// ---- Size cache -------------------------------------------------------------

std::pair<SavedSize, bool> Service::cachedSize(const std::string& path, bool fresh, std::string_view sig) {
  std::lock_guard l(mu);
  State& st = load();
  auto it = st.sizes.find(path);
  if (it == st.sizes.end()) return {SavedSize{}, false};
  if (!fresh) return {it->second, true};
  const bool usable = nowMs() - it->second.at < kSizeFreshMs && it->second.sig == sig;
  return {it->second, usable};
}

void Service::storeSize(const std::string& path, SavedSize s) {
  std::lock_guard l(mu);
  State& st = load();
  s.at = nowMs();
  st.sizes[path] = std::move(s);
  save();
}

void Service::dropSize(const std::string& path) {
  std::lock_guard l(mu);
  State& st = load();
  if (st.sizes.erase(path) > 0) save();
}

std::unique_lock<std::mutex> Service::measureLock(const std::string& path) {
  std::shared_ptr<std::mutex> m;
  {
    std::lock_guard l(mu);
    auto& slot = measuring_[path];
    if (!slot) slot = std::make_shared<std::mutex>();
    m = slot;
  }
  // The table keeps every lock for the life of the service, so *m outlives
  // the returned lock.
  return std::unique_lock<std::mutex>(*m);
}

std::chrono::system_clock::time_point Service::now() const {
  return Now ? Now() : std::chrono::system_clock::now();
}

int64_t Service::nowMs() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(now().time_since_epoch()).count();
}

// ---- The state file -----------------------------------------------------------

State& Service::load() {
  if (state_) return *state_;
  state_ = std::make_unique<State>();
  if (StatePath.empty()) return *state_;
  auto text = base::ReadFile(StatePath);
  if (!text && text.error().Is(base::kNotFound)) return *state_;
  base::Error problem;
  if (text) {
    auto decoded = DecodeState(*text);
    if (decoded) {
      *state_ = std::move(*decoded);
      return *state_;
    }
    problem = decoded.error();
  } else {
    problem = text.error();
  }
  // Keep the bad file for a look later; the next save would replace it.
  const std::string aside = StatePath + ".bad";
  base::Logger log = Log ? *Log : base::DefaultLogger().Component("workspaces");
  if (::rename(StatePath.c_str(), aside.c_str()) == 0) {
    log.Warn("workspaces state unreadable, starting empty", {{"path", StatePath}, {"kept", aside}, {"err", problem}});
  } else {
    base::Error err = base::PathError("rename", StatePath, errno);
    log.Warn("workspaces state unreadable, starting empty",
             {{"path", StatePath}, {"err", problem}, {"keep", err}});
  }
  return *state_;
}

void Service::save() {
  if (StatePath.empty() || !state_) return;
  auto s = base::WriteFileAtomic(StatePath, EncodeState(*state_), 0600);
  if (!s && Log) Log->Warn("workspaces state not saved", {{"path", StatePath}, {"err", s.error()}});
}

// ---- The git runner -----------------------------------------------------------

GitOutput Service::gitRaw(const std::string& folder, const std::vector<std::string>& args) const {
  std::string first = args.empty() ? "" : args[0];
  // An empty folder would run git wherever the agent happens to be.
  if (folder.empty()) return {"", base::Fail(base::Format("git %s: no folder given", first))};
  base::Command cmd;
  cmd.program = "git";
  cmd.args = args;
  cmd.env = GitEnv();
  cmd.dir = folder;
  auto r = base::RunCapture(std::move(cmd), std::chrono::nanoseconds(0));
  if (!r) return {"", base::Fail(r.error())};
  if (r->status.ok()) return {std::move(r->out), base::Ok()};
  std::string_view err = base::TrimSpace(r->err);
  if (!err.empty()) return {std::move(r->out), base::Fail(base::Format("git %s: %s", first, err))};
  return {std::move(r->out), base::Fail(r->status.ToString())};
}

GitOutput Service::git(const std::string& folder, const std::vector<std::string>& args) const {
  GitOutput g = gitRaw(folder, args);
  g.out = std::string(base::TrimSpace(g.out));
  return g;
}

}  // namespace quenlor::workspaces
