#include "agent/internal/automations/narrow.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>

#include "pkg/base/format.h"
#include "pkg/base/json.h"
#include "pkg/base/strings.h"

namespace quenlor::automations {

namespace {

using nlohmann::ordered_json;

base::Error refuse(std::string_view what) {
  return base::Error(base::Format(
      "an automation's own chat may only narrow it; changing %s is not allowed (ask the user to change it in the app)",
      what));
}

base::Error refuseFilter(std::string_view detail) {
  return base::Error(base::Format("an automation's own chat may only tighten its filter: %s", detail));
}

// The detail, the key or sender as written, and ")".
base::Error refuseFilter(std::string_view detail, std::string_view name) {
  return refuseFilter(std::string(detail) + std::string(name) + ")");
}

// Empty lists and maps are written as null, as an absent member reads.
ordered_json toJSON(const std::vector<std::string>& v) {
  if (v.empty()) return nullptr;
  ordered_json a = ordered_json::array();
  for (const auto& s : v) a.push_back(s);
  return a;
}

ordered_json toJSON(const PatternMap& m) {
  if (m.empty()) return nullptr;
  ordered_json o = ordered_json::object();
  for (const auto& [k, v] : m) o[k] = ToJSON(v);
  return o;
}

ordered_json toJSON(const std::vector<Action>& actions) {
  ordered_json a = ordered_json::array();
  for (const auto& act : actions) a.push_back(ToJSON(act));
  return a;
}

ordered_json toJSON(const std::optional<QuietHours>& q) {
  if (!q) return nullptr;
  return ToJSON(*q);
}

bool contains(const Patterns& list, const std::string& p) {
  return std::find(list.begin(), list.end(), p) != list.end();
}

std::string foldKey(std::string_view s) { return base::ToLower(base::TrimSpace(s)); }

bool containsFold(const std::vector<std::string>& list, std::string_view s) {
  const std::string want = foldKey(s);
  return std::any_of(list.begin(), list.end(), [&](const std::string& x) { return foldKey(x) == want; });
}

const Patterns* patternsOf(const PatternMap& m, const std::string& key) {
  auto it = m.find(key);
  return it == m.end() ? nullptr : &it->second;
}

// The rule of "match" and "startsWith": every old key stays with at least
// one pattern, and only patterns it had before.
base::Status keepConditions(const PatternMap& old, const PatternMap& upd) {
  for (const auto& [key, was] : old) {
    const Patterns* now = patternsOf(upd, key);
    if (!now || now->empty()) return base::Fail(refuseFilter("existing match conditions can't be removed (", key));
    for (const auto& p : *now)
      if (!contains(was, p))
        return base::Fail(
            refuseFilter("existing match conditions can only drop options, not add or change them (", key));
  }
  return base::Ok();
}

void noteIfChanged(std::vector<SelfEdit>& edits, const char* field, ordered_json from, ordered_json to) {
  if (jsonEq(from, to)) return;
  edits.push_back(SelfEdit{field, std::move(from), std::move(to)});
}

bool emptyJSON(const std::string& text) { return text == "null" || text == "{}" || text == "[]"; }

}  // namespace

bool jsonEq(const ordered_json& a, const ordered_json& b) {
  const std::string x = base::EncodeJSON(a);
  const std::string y = base::EncodeJSON(b);
  return x == y || (emptyJSON(x) && emptyJSON(y));
}

base::Result<std::vector<SelfEdit>> narrowFilter(const Filter& old, const Filter& upd) {
  std::vector<SelfEdit> edits;

  if (auto st = keepConditions(old.Match, upd.Match); !st) return base::Fail(st.error());
  noteIfChanged(edits, "filter.match", toJSON(old.Match), toJSON(upd.Match));

  if (auto st = keepConditions(old.StartsWith, upd.StartsWith); !st) return base::Fail(st.error());
  noteIfChanged(edits, "filter.startsWith", toJSON(old.StartsWith), toJSON(upd.StartsWith));

  for (const auto& [key, was] : old.Exclude) {
    const Patterns* now = patternsOf(upd.Exclude, key);
    for (const auto& p : was)
      if (!now || !contains(*now, p))
        return base::Fail(refuseFilter("noise patterns can't be removed or changed (", key));
  }
  noteIfChanged(edits, "filter.exclude", toJSON(old.Exclude), toJSON(upd.Exclude));

  if (!old.AllowedSenders.empty()) {
    if (upd.AllowedSenders.empty()) return base::Fail(refuseFilter("allowed senders can't be cleared"));
    for (const auto& s : upd.AllowedSenders)
      if (!containsFold(old.AllowedSenders, s))
        return base::Fail(refuseFilter("allowed senders can only be removed, not added (", s));
  }
  noteIfChanged(edits, "filter.allowedSenders", toJSON(old.AllowedSenders), toJSON(upd.AllowedSenders));

  for (const auto& s : old.BlockedSenders)
    if (!containsFold(upd.BlockedSenders, s))
      return base::Fail(refuseFilter("blocked senders can't be unblocked (", s));
  noteIfChanged(edits, "filter.blockedSenders", toJSON(old.BlockedSenders), toJSON(upd.BlockedSenders));

  if (old.RequireAuth && !upd.RequireAuth) return base::Fail(refuseFilter("requireAuth can't be turned off"));
  noteIfChanged(edits, "filter.requireAuth", old.RequireAuth, upd.RequireAuth);

  const bool wasGuarded = old.IgnoreAutoSubmitted.value_or(true);
  const bool guarded = upd.IgnoreAutoSubmitted.value_or(true);
  if (wasGuarded && !guarded) return base::Fail(refuseFilter("the mail-loop guard can't be turned off"));
  if (wasGuarded != guarded) edits.push_back(SelfEdit{"filter.ignoreAutoSubmitted", wasGuarded, true});

  return edits;
}

base::Result<std::vector<SelfEdit>> CheckNarrow(const Automation& old, const Automation& upd) {
  std::vector<SelfEdit> edits;
  if (old.Name != upd.Name) return base::Fail(refuse("name"));
  if (old.Project != upd.Project) return base::Fail(refuse("project"));
  if (!jsonEq(ToJSON(old.Src), ToJSON(upd.Src))) return base::Fail(refuse("the source"));
  if (!jsonEq(toJSON(old.Actions), toJSON(upd.Actions))) return base::Fail(refuse("actions or permissions"));
  if (!jsonEq(toJSON(old.Lim.Quiet), toJSON(upd.Lim.Quiet))) return base::Fail(refuse("quiet hours"));

  if (!old.Enabled && upd.Enabled) return base::Fail(refuse("enabled (it can only be turned off)"));
  if (old.Enabled != upd.Enabled) edits.push_back(SelfEdit{"enabled", old.Enabled, upd.Enabled});

  if (upd.MutedUntil < old.MutedUntil) return base::Fail(refuse("mutedUntil (it can only be extended)"));
  if (upd.MutedUntil != old.MutedUntil) edits.push_back(SelfEdit{"mutedUntil", old.MutedUntil, upd.MutedUntil});

  if (upd.Lim.cooldownSec() < old.Lim.cooldownSec())
    return base::Fail(refuse("cooldownSec (it can only be raised)"));
  if (upd.Lim.cooldownSec() != old.Lim.cooldownSec())
    edits.push_back(SelfEdit{"limits.cooldownSec", old.Lim.CooldownSec, upd.Lim.CooldownSec});

  if (upd.Lim.maxPerHour() > old.Lim.maxPerHour())
    return base::Fail(refuse("maxRunsPerHour (it can only be lowered)"));
  if (upd.Lim.maxPerHour() != old.Lim.maxPerHour())
    edits.push_back(SelfEdit{"limits.maxRunsPerHour", old.Lim.MaxRunsPerHour, upd.Lim.MaxRunsPerHour});

  if (upd.Lim.Helpers > old.Lim.Helpers) return base::Fail(refuse("helpers (it can only be lowered)"));
  if (upd.Lim.Helpers != old.Lim.Helpers) edits.push_back(SelfEdit{"limits.helpers", old.Lim.Helpers, upd.Lim.Helpers});

  const int64_t wasWake = old.Lim.WakeEveryMin, wake = upd.Lim.WakeEveryMin;
  if (wake != wasWake) {
    if (wake != 0 && (wasWake == 0 || wake < wasWake))
      return base::Fail(
          refuse("how often it wakes the cloud desktop (it can only be made less often or turned off)"));
    edits.push_back(SelfEdit{"limits.wakeEveryMin", wasWake, wake});
  }

  auto filterEdits = narrowFilter(old.Filt, upd.Filt);
  if (!filterEdits) return base::Fail(filterEdits.error());
  for (auto& e : *filterEdits) edits.push_back(std::move(e));
  return edits;
}

}  // namespace quenlor::automations
