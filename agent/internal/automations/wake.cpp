// Wake windows of managed cloud computers. The service lets such a computer
// sleep and wakes it when there is work: the engine plans the next moment
// its automations need the computer (and keeps that plan in a small file,
// so that the freshly started agent after a wake knows whom the wake was
// for), and while the computer is awake for automations only, it charges
// the whole time awake to the automations that ran, instead of their runs'
// own lengths.
#include <algorithm>

#include "agent/internal/automations/cron.h"
#include "agent/internal/automations/engine.h"
#include "agent/internal/automations/store.h"
#include "pkg/base/file.h"
#include "pkg/base/json.h"

namespace quenlor::automations {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view nextWakeFileName = "automations-next-wake.json";
// Candidates this close to the planned time share its wake.
constexpr auto wakeGroupSlack = 60s;
// A wake this close to the planned time is the planned one.
constexpr auto wakeMatchSlack = 10min;

// Sources that poll something outside and wake the computer only when
// their limits ask for it.
bool pollsOutside(std::string_view type) {
  return type == "tcp" || type == "http" || type == "imap" || type == "command" || type == "process";
}

// When the automation wants the computer awake next; nullopt for never.
std::optional<Time> wakeCandidate(const Automation& a, Time now) {
  const Source& s = a.Src;
  if (s.Type == "schedule") {
    if (!s.Cron.empty()) {
      auto cron = Cron::Parse(s.Cron);
      if (!cron) return std::nullopt;
      const Time next = cron->Next(now);
      if (next == Time{}) return std::nullopt;
      return next;
    }
    const auto every = everyOr(s.EverySec, 300);
    if (a.St.LastFireAt > 0) return FromUnixMs(a.St.LastFireAt) + every;
    if (a.St.ScheduleFrom <= 0) return now + every;
    return FromUnixMs(a.St.ScheduleFrom) + every;
  }
  if (pollsOutside(s.Type) && a.Lim.WakeEveryMin > 0)
    return now + std::chrono::minutes(std::max(a.Lim.WakeEveryMin, MinWakeEveryMin));
  return std::nullopt;
}

void addSorted(std::vector<std::string>& ids, const std::string& id) {
  auto it = std::lower_bound(ids.begin(), ids.end(), id);
  if (it == ids.end() || *it != id) ids.insert(it, id);
}

}  // namespace

std::pair<Time, std::vector<std::string>> Engine::NextWake(Time now) {
  const File snap = store_->Snapshot();
  std::optional<Time> at;
  std::vector<std::string> ids;
  for (const Automation& a : snap.Automations) {
    if (!a.Enabled || a.MutedUntil > UnixSec(now)) continue;
    auto t = wakeCandidate(a, now);
    if (!t) continue;
    if (*t < now) *t = now;
    if (!at || *t < *at - wakeGroupSlack) {
      at = *t;
      ids = {a.ID};
    } else if (*t <= *at + wakeGroupSlack) {
      ids.push_back(a.ID);
      if (*t < *at) at = *t;
    }
  }
  std::sort(ids.begin(), ids.end());
  const Time when = at.value_or(Time{});
  saveNextWake(when, ids);
  return {when, ids};
}

int64_t Engine::EnabledCount() {
  const File snap = store_->Snapshot();
  return std::count_if(snap.Automations.begin(), snap.Automations.end(), [](const Automation& a) { return a.Enabled; });
}

void Engine::saveNextWake(Time at, const std::vector<std::string>& ids) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["at"] = at == Time{} ? int64_t{0} : UnixMs(at);
  j["ids"] = ids.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(ids);
  const std::string text = base::EncodeJSON(j);
  const std::string path = base::JoinPath(deps_.Dir, nextWakeFileName);
  if (auto old = base::ReadFile(path); old && *old == text) return;
  // A failed write is tried again at the next call, whose content differs from the file's.
  (void)writeAtomic(path, text);
}

Engine::NextWakeRecord Engine::loadNextWake() {
  NextWakeRecord rec;
  auto text = base::ReadFile(base::JoinPath(deps_.Dir, nextWakeFileName), 1u << 20);
  if (!text) return rec;
  auto j = base::ParseJSON(*text);
  if (!j || !j->is_object()) return rec;
  rec.At = base::GetInt(*j, "at").value_or(0);
  if (const auto* ids = base::GetMember(*j, "ids"); ids && ids->is_array())
    for (const auto& id : *ids)
      if (id.is_string()) rec.IDs.push_back(id.get<std::string>());
  return rec;
}

void Engine::loadWake() { bootWake_ = loadNextWake(); }

void Engine::AutomationWake(Time start) {
  std::map<std::string, std::chrono::milliseconds> before;
  {
    std::lock_guard lock(wakeMu_);
    if (wake_ || wakeDone_) return;
    WakeWindow w;
    w.start = start;
    const Time planned = FromUnixMs(bootWake_.At);
    if (bootWake_.At > 0 && start - planned < wakeMatchSlack && planned - start < wakeMatchSlack) w.due = bootWake_.IDs;
    if (bootRuns_) before.swap(*bootRuns_);
    bootRuns_.reset();
    for (const auto& [id, d] : before) addSorted(w.ran, id);
    wake_ = std::move(w);
  }
  // The window charges all of its time, from the agent's start; what these
  // runs were charged on their own before it opened is taken back.
  for (const auto& [id, d] : before) addUsage(id, 0, -d);
}

void Engine::EndAutomationWake() {
  std::optional<WakeWindow> w;
  {
    std::lock_guard lock(wakeMu_);
    w.swap(wake_);
    if (w) wakeDone_ = true;
  }
  if (!w) return;
  const std::vector<std::string>& ids = w->ran.empty() ? w->due : w->ran;
  if (ids.empty()) return;
  const auto awake = std::max(std::chrono::duration_cast<std::chrono::milliseconds>(now() - w->start), 0ms);
  const auto share = awake / static_cast<int64_t>(ids.size());
  for (const auto& id : ids) addUsage(id, 0, share);
}

bool Engine::inWake(const std::string& id) {
  std::lock_guard lock(wakeMu_);
  if (!wake_) return false;
  addSorted(wake_->ran, id);
  return true;
}

void Engine::countedSinceBoot(const std::string& id, std::chrono::milliseconds active) {
  std::lock_guard lock(wakeMu_);
  if (wake_ || wakeDone_ || active < 0ms) return;
  if (!bootRuns_) bootRuns_.emplace();
  (*bootRuns_)[id] += active;
}

}  // namespace quenlor::automations
