// The collector's records, state file, sweep, suggestions, apply, warning
// threshold, model use and low-space notification.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <utility>

#include "agent/internal/storagegc/storagegc.h"
#include "agent/internal/telemetry/telemetry.h"
#include "agent/internal/trash/trash.h"
#include "pkg/base/file.h"
#include "pkg/base/json.h"

namespace quenlor::storagegc {

namespace {

using nlohmann::ordered_json;

constexpr int64_t kCacheMs = 10 * 60 * 1000;
constexpr int64_t kNotifyEveryMs = 24 * 60 * 60 * 1000;

std::string plural(int64_t n) { return n == 1 ? "" : "s"; }

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

std::string baseName(const std::string& path) { return std::filesystem::path(path).filename().string(); }

/// Decimal gigabytes without decimals ("12 GB").
std::string gb(uint64_t bytes) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.0f GB", static_cast<double>(bytes) / 1e9);
  return buf;
}

template <typename J>
std::vector<Action> actionsFrom(const J& arr) {
  std::vector<Action> out;
  if (!arr.is_array()) return out;
  for (const auto& e : arr) {
    if (!e.is_object()) continue;
    Action a;
    a.what = base::GetString(e, "what").value_or("");
    if (auto f = base::GetMember(e, "freed"); f && f->is_number_unsigned()) a.freed = f->template get<uint64_t>();
    a.error = base::GetString(e, "error").value_or("");
    out.push_back(std::move(a));
  }
  return out;
}

uint64_t getU64(const nlohmann::json& j, std::string_view key) {
  const auto* m = base::GetMember(j, key);
  return m && m->is_number_unsigned() ? m->get<uint64_t>() : 0;
}

}  // namespace

const std::vector<std::string> downloadCaches = {"npm-cache", "yarn-pnpm-cache", "temp-files", "simulator-logs",
                                                 "python-cache"};
const std::vector<std::string> buildCaches = {"metro-cache", "go-build-cache"};

// ---- records ---------------------------------------------------------------

ordered_json ToJSON(const Action& a) {
  ordered_json j = ordered_json::object();
  j["what"] = a.what;
  j["freed"] = a.freed;
  if (!a.error.empty()) j["error"] = a.error;
  return j;
}

ordered_json ToJSON(const SweepReport& r) {
  ordered_json j = ordered_json::object();
  j["at"] = r.at;
  j["manual"] = r.manual;
  if (!r.reason.empty()) j["reason"] = r.reason;
  if (r.met) j["met"] = true;
  if (r.freeAfter != 0) j["freeAfter"] = r.freeAfter;
  j["freed"] = r.freed;
  ordered_json acts = ordered_json::array();
  for (const auto& a : r.actions) acts.push_back(ToJSON(a));
  j["actions"] = std::move(acts);
  return j;
}

ordered_json ToJSON(const Suggestion& s) {
  ordered_json j = ordered_json::object();
  j["id"] = s.id;
  j["group"] = s.group;
  j["label"] = s.label;
  j["detail"] = s.detail;
  j["bytes"] = s.bytes;
  j["lastUsed"] = s.lastUsed;
  j["inUse"] = s.inUse;
  j["partial"] = s.partial;
  if (s.optional) j["optional"] = true;
  return j;
}

ordered_json ToJSON(const std::vector<Suggestion>& s) {
  ordered_json j = ordered_json::array();
  for (const auto& e : s) j.push_back(ToJSON(e));
  return j;
}

ordered_json ToJSON(const Result& r) {
  ordered_json j = ordered_json::object();
  j["id"] = r.id;
  j["freed"] = r.freed;
  if (!r.error.empty()) j["error"] = r.error;
  return j;
}

ordered_json ToJSON(const std::vector<Result>& r) {
  ordered_json j = ordered_json::array();
  for (const auto& e : r) j.push_back(ToJSON(e));
  return j;
}

std::optional<SweepReport> ReportFromJSON(const nlohmann::json& j) {
  if (!j.is_object()) return std::nullopt;
  SweepReport r;
  r.at = base::GetInt(j, "at").value_or(0);
  r.manual = base::GetBool(j, "manual").value_or(false);
  r.reason = base::GetString(j, "reason").value_or("");
  r.met = base::GetBool(j, "met").value_or(false);
  r.freeAfter = getU64(j, "freeAfter");
  r.freed = getU64(j, "freed");
  if (const auto* a = base::GetMember(j, "actions")) r.actions = actionsFrom(*a);
  return r;
}

// ---- state file ---------------------------------------------------------------

std::string EncodeState(const State& st) {
  ordered_json j = ordered_json::object();
  ordered_json models = ordered_json::object();
  for (const auto& [name, at] : st.models) models[name] = at;
  j["models"] = std::move(models);
  if (st.lastSweep) j["lastSweep"] = ToJSON(*st.lastSweep);
  j["lastNotify"] = st.lastNotify;
  if (st.lastRelieve) j["lastRelieve"] = ToJSON(*st.lastRelieve);
  if (st.warnPercent != 0) j["warnPercent"] = st.warnPercent;
  if (st.full) j["full"] = true;
  return base::EncodeJSON(j, {.escape_html = true, .indent = 2});
}

State DecodeState(std::string_view text) {
  State st;
  auto parsed = base::ParseJSON(text);
  if (!parsed || !parsed->is_object()) return st;
  const nlohmann::json& j = *parsed;
  if (const auto* m = base::GetMember(j, "models"); m && m->is_object()) {
    for (const auto& [name, v] : m->items()) {
      if (v.is_number_integer()) st.models[name] = v.get<int64_t>();
    }
  }
  if (const auto* m = base::GetMember(j, "lastSweep")) st.lastSweep = ReportFromJSON(*m);
  st.lastNotify = base::GetInt(j, "lastNotify").value_or(0);
  if (const auto* m = base::GetMember(j, "lastRelieve")) st.lastRelieve = ReportFromJSON(*m);
  st.warnPercent = base::GetInt(j, "warnPercent").value_or(0);
  st.full = base::GetBool(j, "full").value_or(false);
  return st;
}

State& GC::load() {
  if (!state_) {
    state_ = std::make_unique<State>();
    if (!StatePath.empty()) {
      if (auto text = base::ReadFile(StatePath)) *state_ = DecodeState(*text);
    }
  }
  return *state_;
}

void GC::save() {
  if (StatePath.empty() || !state_) return;
  if (auto st = base::WriteFileAtomic(StatePath, EncodeState(*state_), 0600); !st) {
    log().Debug("storage state not saved", {{"err", st.error()}});
  }
}

// ---- small helpers --------------------------------------------------------------

int64_t GC::nowMs() const {
  auto t = Now ? Now() : std::chrono::system_clock::now();
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

base::Logger GC::log() const { return Log ? *Log : base::DefaultLogger(); }

GC::DiskNow GC::disk() {
  auto d = Disk ? Disk() : sysinfo::HomeDisk();
  if (!d) return {};
  return {d->TotalBytes, d->FreeBytes, true};
}

ModelUsedFunc GC::usedFunc() {
  return [this](const std::string& name) { return modelUsed(name); };
}

void GC::dropCache() {
  std::lock_guard l(mu);
  cache_.reset();
}

void GC::track(const SweepReport& r, bool met) {
  telemetry::Props p;
  p["reason"] = !r.reason.empty() ? r.reason : (r.manual ? "manual" : "sweep");
  p["freed_mb"] = r.freed / kMiB;
  p["actions"] = static_cast<uint64_t>(r.actions.size());
  p["met"] = met;
  p["managed"] = Managed;
  if (DiskNow d = disk(); d.ok && d.total != 0) {
    p["free_pct"] = d.free * 100 / d.total;
    p["total_gb"] = d.total / kGiB;
  }
  if (Track)
    Track("storage_cleanup", std::move(p));
  else
    telemetry::Track("storage_cleanup", std::move(p));
}

// ---- settings and small reads -------------------------------------------------------

int GC::WarnPercent() {
  std::lock_guard l(mu);
  int64_t p = load().warnPercent;
  return p <= 0 ? kDefaultWarnPercent : static_cast<int>(p);
}

int GC::SetWarnPercent(int64_t percent) {
  int p = static_cast<int>(std::clamp<int64_t>(percent, kMinWarnPercent, kMaxWarnPercent));
  std::lock_guard l(mu);
  load().warnPercent = p;
  save();
  return p;
}

bool GC::Low(uint64_t total, uint64_t free) {
  if (total == 0) return false;
  double used = static_cast<double>(total - std::min(free, total));
  return used > static_cast<double>(WarnPercent()) / 100.0 * static_cast<double>(total);
}

std::optional<SweepReport> GC::LastSweep() {
  std::lock_guard l(mu);
  return load().lastSweep;
}

void GC::MarkModels(const std::vector<std::string>& names) {
  if (names.empty()) return;
  int64_t now = nowMs();
  std::lock_guard l(mu);
  for (const auto& n : names) load().models[n] = now;
  save();
}

int64_t GC::modelUsed(const std::string& name) {
  std::lock_guard l(mu);
  const auto& m = load().models;
  auto it = m.find(name);
  return it == m.end() ? 0 : it->second;
}

void GC::SetActive(std::function<bool()> test) {
  active_.store(test ? std::make_shared<const std::function<bool()>>(std::move(test)) : nullptr);
}

bool GC::IsActive() const {
  auto t = active_.load();
  return !t || (*t)();
}

bool GC::AutoEnabled() { return !Workspaces || Workspaces->AutoEnabled(); }

// ---- sweep ------------------------------------------------------------------------

std::optional<SweepReport> GC::Sweep(const base::Stop& ctx, bool manual) {
  if (!manual && !AutoEnabled()) return std::nullopt;
  std::lock_guard sweeping(sweepMu);
  SweepReport r;
  r.at = nowMs();
  r.manual = manual;
  if (Workspaces) {
    for (const auto& a : Workspaces->Auto(ctx, true)) {
      std::string what = a.Action == "cleared" ? "Cleared build files in chat workspace " + a.Path
                                               : "Removed chat workspace " + a.Path;
      r.actions.push_back({std::move(what), a.Freed, a.Error});
    }
    for (const auto& a : Workspaces->AutoHelpers(ctx, true)) {
      r.actions.push_back({"Removed helper copy " + a.Path, a.Freed, a.Error});
    }
  }
  if (Env.SweepLeftovers) {
    for (auto& a : Env.SweepLeftovers(ctx, Workspaces ? Workspaces->deps().Root : std::string(), usedFunc()))
      r.actions.push_back(std::move(a));
  }
  for (const auto& a : r.actions) {
    r.freed += a.freed;
    log().Info("storage sweep", {{"what", a.what}, {"freed", a.freed}, {"err", a.error}});
  }
  {
    std::lock_guard l(mu);
    load().lastSweep = r;
    save();
    cache_.reset();
  }
  track(r, true);
  return r;
}

// ---- suggestions ------------------------------------------------------------------

std::vector<Suggestion> GC::Suggestions(const base::Stop& ctx, bool fresh) {
  {
    std::lock_guard l(mu);
    if (!fresh && cache_ && nowMs() - cacheAt_ < kCacheMs) return *cache_;
  }
  std::vector<Suggestion> out;
  if (Env.Suggest) out = Env.Suggest(ctx, usedFunc());
  if (Workspaces) {
    std::string busy;
    if (Env.Running) {
      auto running = Env.Running();
      if (running.contains("gradledaemon") || running.contains("cargo") || running.contains("rustc"))
        busy = "A build is running";
    }
    for (const auto& b : Workspaces->ProjectBuilds(ctx)) {
      Suggestion s;
      s.label = b.Name;
      s.bytes = b.Bytes;
      s.lastUsed = b.LastUsed;
      s.partial = b.Partial;
      if (b.Idle) {
        s.id = "project:" + b.Abs;
        s.group = "projects";
        s.detail =
            "Its installed packages and build output. They come back with the next install or build; your code and "
            "other files stay.";
        s.inUse = b.InUse;
      } else {
        s.id = "native:" + b.Abs;
        s.group = "native-build";
        s.detail =
            "Android/C++ build output inside its packages and Rust's incremental caches. The next native build makes "
            "what it needs.";
        s.inUse = busy;
      }
      out.push_back(std::move(s));
    }
    for (auto& s : extraSuggestions(ctx, busy)) out.push_back(std::move(s));
  }
  std::stable_sort(out.begin(), out.end(), [](const Suggestion& a, const Suggestion& b) { return a.bytes > b.bytes; });
  std::lock_guard l(mu);
  cache_ = out;
  cacheAt_ = nowMs();
  return out;
}

std::vector<Suggestion> GC::extraSuggestions(const base::Stop& ctx, const std::string& busy) {
  std::vector<Suggestion> out;
  for (const auto& h : Workspaces->Helpers(ctx, true)) {
    if (h.Bytes < kHelperMinBytes) continue;
    const std::string project = baseName(h.Project);
    Suggestion s;
    s.id = "helper:" + h.Abs;
    s.group = "helper-copies";
    s.label = project + " \u00b7 " + h.Name;
    s.detail = "A copy of " + project +
               " a helper agent made for a chat. Removing it keeps its saved history, so nothing in it is lost for "
               "good.";
    if (h.Unsaved >= 1) {
      s.detail += base::Format(
          " It has %d unsaved change%s, so it stays until they're saved or dropped in the chat that made it.",
          h.Unsaved, plural(h.Unsaved));
    } else if (h.Unmerged >= 1) {
      s.detail += base::Format(" %d saved change%s in it aren't in the project; they stay in its history.",
                               h.Unmerged, plural(h.Unmerged));
    }
    s.bytes = h.Bytes;
    s.lastUsed = h.LastUsed;
    s.inUse = h.InUse;
    s.partial = h.Partial;
    out.push_back(std::move(s));
  }
  auto [outputs, others] = Workspaces->ProjectExtras(ctx);
  for (const auto& e : outputs) {
    Suggestion s;
    s.id = "output:" + e.Project;
    s.group = "build-output";
    s.optional = true;
    s.label = e.Name;
    s.detail = "What its builds make: " + join(e.Dirs, ", ") +
               ". The next build makes it again, which takes longer. Installed packages stay.";
    s.bytes = e.Bytes;
    s.lastUsed = e.LastUsed;
    s.partial = e.Partial;
    s.inUse = e.InUse.empty() ? busy : e.InUse;
    out.push_back(std::move(s));
  }
  for (const auto& e : others) {
    if (e.Dirs.empty()) continue;
    Suggestion s;
    s.id = "other:" + e.Project + "|" + e.Dirs.front();
    s.group = "other-files";
    s.optional = true;
    s.label = e.Name + " \u00b7 " + e.Dirs.front();
    s.detail =
        "A folder that isn't in the project's saved versions and isn't build output. It goes to the Trash, so it can "
        "be put back; it may not come back by itself.";
    s.bytes = e.Bytes;
    s.lastUsed = e.LastUsed;
    s.inUse = e.InUse;
    s.partial = e.Partial;
    out.push_back(std::move(s));
  }
  return out;
}

// ---- apply --------------------------------------------------------------------------

Result GC::applyOne(const base::Stop& ctx, const std::string& id) {
  Result r;
  r.id = id;
  const auto colon = id.find(':');
  const std::string kind = colon == std::string::npos ? std::string() : id.substr(0, colon);
  const std::string rest = colon == std::string::npos ? std::string() : id.substr(colon + 1);
  const bool workspaceKind =
      kind == "other" || kind == "project" || kind == "native" || kind == "helper" || kind == "output";
  base::Result<uint64_t> done = base::Fail(std::string(kNoEngine));
  if (workspaceKind && !Workspaces) {
    done = base::Fail(std::string(kNoProjects));
  } else if (kind == "other") {
    const auto bar = rest.find('|');
    if (bar == std::string::npos) {
      done = base::Fail("that folder isn't one of the project's other files any more");
    } else {
      workspaces::Service::MoveFunc move = Trash;
      if (!move) move = [](const std::string& abs) { return trash::Bin().Move(abs); };
      done = Workspaces->TrashProjectFolder(ctx, rest.substr(0, bar), rest.substr(bar + 1), move);
    }
  } else if (kind == "project") {
    done = Workspaces->ClearProjectBuild(ctx, rest, true);
  } else if (kind == "native") {
    done = Workspaces->ClearProjectBuild(ctx, rest, false);
  } else if (kind == "helper") {
    done = Workspaces->RemoveHelper(ctx, rest);
  } else if (kind == "output") {
    done = Workspaces->ClearProjectOutput(ctx, rest);
  } else if (Env.Apply) {
    done = Env.Apply(ctx, id, usedFunc());
  }
  if (done)
    r.freed = *done;
  else
    r.error = done.error().message();
  return r;
}

std::vector<Result> GC::Apply(const base::Stop& ctx, const std::vector<std::string>& ids) {
  std::vector<Result> out;
  for (const auto& id : ids) {
    Result r = applyOne(ctx, id);
    log().Info("storage suggestion", {{"id", r.id}, {"freed", r.freed}, {"err", r.error}});
    out.push_back(std::move(r));
  }
  dropCache();
  return out;
}

// ---- low space --------------------------------------------------------------------

void GC::checkLow(const base::Stop& ctx) {
  DiskNow d = disk();
  if (!d.ok || !Low(d.total, d.free)) return;
  {
    std::lock_guard l(mu);
    if (nowMs() - load().lastNotify < kNotifyEveryMs) return;
  }
  Relieve(ctx, 0, "low-space");
  d = disk();
  if (!d.ok || d.total == 0 || !Low(d.total, d.free)) return;
  auto swept = Sweep(ctx, false);
  if (!swept || swept->freed == 0) {
    notifyLow(ctx, d.free);
    return;
  }
  d = disk();
  if (!d.ok || d.total == 0 || !Low(d.total, d.free)) return;
  notifyLow(ctx, d.free);
}

void GC::notifyLow(const base::Stop& ctx, uint64_t free) {
  {
    std::lock_guard l(mu);
    if (nowMs() - load().lastNotify < kNotifyEveryMs) return;
  }
  uint64_t reclaim = 0;
  for (const auto& s : Suggestions(ctx, true))
    if (s.inUse.empty()) reclaim += s.bytes;
  {
    std::lock_guard l(mu);
    // Another notice may have gone out while the list was being built.
    if (nowMs() - load().lastNotify < kNotifyEveryMs) return;
    load().lastNotify = nowMs();
    save();
  }
  if (!Notify) return;
  const bool little = reclaim < kGiB;
  std::string title, body;
  if (!Managed) {
    title = "This computer is low on space";
    body = little ? gb(free) + " free. Open Free up space to see what can go."
                  : gb(free) + " free. You can free up about " + gb(reclaim) + " in Free up space.";
  } else {
    title = "Your cloud desktop is low on space";
    body = little ? gb(free) + " free. Free up space, or add storage under Manage cloud desktop."
                  : gb(free) + " free. Free up space can clear about " + gb(reclaim) +
                        ", or add storage under Manage cloud desktop.";
  }
  std::string link = DeviceID.empty() ? std::string() : "quenlor://device/" + DeviceID + "/storage";
  Notify(title, body, link);
}

void GC::pollModels(const base::Stop& ctx) {
  if (!Env.LoadedModels) return;
  if (auto names = Env.LoadedModels(ctx)) MarkModels(*names);
}

}  // namespace quenlor::storagegc
