// Watched apps, review status, rollouts and the review watcher.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <map>
#include <utility>

#include "agent/internal/publish/internal.h"
#include "pkg/base/format.h"
#include "pkg/base/utf8.h"

namespace quenlor::publish {

namespace {

using nlohmann::json;
using v1::PublishReviewStatusResult;

constexpr std::chrono::seconds kWatchPeriod{600};

bool oneOf(std::string_view s, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), s) != set.end();
}

bool appleRejected(std::string_view state) {
  return std::find(std::begin(kAppleRejectedStates), std::end(kAppleRejectedStates), state) !=
         std::end(kAppleRejectedStates);
}


base::Result<PublishReviewStatusResult> reviewStatusApple(State& s, const std::string& bundle_id) {
  if (bundle_id.empty()) return base::Fail(InvalidArg("bundle id is required"));
  auto token = appleRequestToken(s);
  if (!token) return base::Fail(token.error());
  auto app = ascFindApp(s, *token, bundle_id);
  if (!app) return base::Fail(app.error());
  PublishReviewStatusResult out;
  if (!*app) {
    out.set_state("NOT_FOUND");
    out.set_detail("no app record");
    return out;
  }
  auto versions = loadVersions(s, *token, (*app)->id);
  if (!versions) return base::Fail(versions.error());
  // The version being worked on says more about review than the live one.
  const auto& v = versions->version ? versions->version : versions->live;
  if (!v) {
    out.set_state("NO_VERSION");
    out.set_detail("no App Store version yet");
    return out;
  }
  out.set_state(v->state());
  out.set_version(v->version_string());
  out.set_rejected(appleRejected(v->state()));
  out.set_live(oneOf(v->state(), {"READY_FOR_SALE", "READY_FOR_DISTRIBUTION"}));
  out.set_detail(humanizeState(v->state()));
  return out;
}

base::Result<PublishReviewStatusResult> reviewStatusGoogle(Manager& m, const std::string& package,
                                                           const std::string& track) {
  auto st = m.PlayAppStatus(package, track.empty() ? "production" : track);
  if (!st) return base::Fail(st.error());
  PublishReviewStatusResult out;
  if (!st->exists()) {
    out.set_state("NOT_FOUND");
    out.set_detail(st->detail());
    return out;
  }
  std::string state = st->has_release() ? st->status() : "NO_RELEASE";
  out.set_version(std::to_string(st->version_code()));
  out.set_live(state == "completed");
  out.set_detail(humanizeState(state));
  out.set_state(std::move(state));
  return out;
}

base::Result<v1::PublishRolloutResult> rolloutApple(State& s, const std::string& bundle_id,
                                                    const std::string& action) {
  // App Store Connect's own words for the states of a phased release.
  std::string target;
  if (action == "pause" || action == "halt") {
    target = "PAUSED";
  } else if (action == "resume") {
    target = "ACTIVE";
  } else if (action == "complete") {
    target = "COMPLETE";
  } else {
    return base::Fail(InvalidArg("action must be pause, resume, or complete"));
  }
  auto token = appleRequestToken(s);
  if (!token) return base::Fail(token.error());
  auto app = ascFindApp(s, *token, bundle_id);
  if (!app) return base::Fail(app.error());
  if (!*app) return base::Fail(InvalidArg("no app record for " + bundle_id));
  auto versions = loadVersions(s, *token, (*app)->id);
  if (!versions) return base::Fail(versions.error());
  // A phased release belongs to the version that went out last: the newest
  // one, not whatever the service happens to list first.
  if (versions->all.empty()) return base::Fail("no App Store version");
  const std::string& version_id = versions->all.front().id();

  json phased;
  Reply r = ascReq(s, *token, "GET",
                   "/v1/appStoreVersions/" + httpc::EscapePathSegment(version_id) + "/appStoreVersionPhasedRelease",
                   nullptr, &phased);
  if (!r.ok()) return base::Fail(r.error().Wrap("read phased release"));
  JaOne one = phased.is_object() ? jaOne(phased) : JaOne{};
  if (!one.Data || one.Data->ID.empty()) return base::Fail("no phased release is active for this version");

  json body = {{"data",
                {{"type", "appStoreVersionPhasedReleases"},
                 {"id", one.Data->ID},
                 {"attributes", {{"phasedReleaseState", target}}}}}};
  r = ascReq(s, *token, "PATCH", "/v1/appStoreVersionPhasedReleases/" + httpc::EscapePathSegment(one.Data->ID), &body,
             nullptr);
  if (!r.ok()) return base::Fail(r.error().Wrap("update phased release"));
  v1::PublishRolloutResult out;
  out.set_detail("Phased release set to " + target + ".");
  return out;
}

base::Result<v1::PublishRolloutResult> rolloutGoogle(const State& s, const std::string& package,
                                                     const std::string& track_in, const std::string& action,
                                                     double fraction) {
  if (package.empty()) return base::Fail(InvalidArg("package name is required"));
  auto token = playRequestToken(s);
  if (!token) return base::Fail(token.error());
  auto edit = openPlayEdit(s, *token, package);
  if (!edit) return base::Fail(edit.error().Wrap("open edit"));

  const std::string track = track_in.empty() ? "production" : track_in;
  const std::string edit_url = playEditURL(s, package, *edit);
  const std::string track_url = edit_url + "/tracks/" + httpc::EscapePathSegment(track);
  json current;
  Reply r = playJSON(s, *token, "GET", track_url, nullptr, &current);
  if (!r.ok()) return base::Fail(r.error().Wrap("read track"));
  int64_t code = largestVersionCode(current);
  if (code == 0) return base::Fail(base::Format("no release on the %s track to adjust", track));

  json release = {{"versionCodes", json::array({code})}};
  std::string done;
  if (action == "halt") {
    release["status"] = "halted";
    done = "halted";
  } else if (action == "update") {
    // Written so that NaN fails too.
    if (!(fraction > 0 && fraction < 1)) return base::Fail(InvalidArg("fraction must be between 0 and 1 for update"));
    release["status"] = "inProgress";
    release["userFraction"] = fraction;
    done = "updated";
  } else if (action == "complete") {
    release["status"] = "completed";
    done = "completed";
  } else {
    return base::Fail(InvalidArg("action must be update, halt, or complete"));
  }
  json body = {{"track", track}, {"releases", json::array({release})}};
  r = playJSON(s, *token, "PUT", track_url, &body, nullptr);
  if (!r.ok()) return base::Fail(r.error().Wrap("update track"));
  r = playJSON(s, *token, "POST", edit_url + ":commit", nullptr, nullptr);
  if (!r.ok()) return base::Fail(r.error().Wrap("commit edit"));
  v1::PublishRolloutResult out;
  out.set_detail("Rollout " + done + " on the " + track + " track (version " + std::to_string(code) + ").");
  return out;
}

}  // namespace

std::string humanizeState(std::string_view state) {
  static constexpr std::pair<std::string_view, std::string_view> kWords[] = {
      {"READY_FOR_SALE", "Live on the App Store"},
      {"PENDING_DEVELOPER_RELEASE", "Approved — pending your release"},
      {"WAITING_FOR_REVIEW", "Waiting for review"},
      {"IN_REVIEW", "In review"},
      {"PROCESSING_FOR_APP_STORE", "Processing for the App Store"},
      {"REJECTED", "Rejected — action needed"},
      {"METADATA_REJECTED", "Rejected — action needed"},
      {"DEVELOPER_REJECTED", "Rejected — action needed"},
      {"INVALID_BINARY", "Rejected — action needed"},
      {"completed", "Rolled out to the track"},
      {"inProgress", "Staged rollout in progress"},
      {"halted", "Rollout halted"},
      {"draft", "Draft (not released)"},
  };
  for (const auto& [word, text] : kWords) {
    if (word == state) return std::string(text);
  }
  return std::string(state);
}

std::string playEditURL(const State& s, const std::string& package, const std::string& edit_id) {
  return playAPIBase(s) + "/applications/" + httpc::EscapePathSegment(package) + "/edits/" +
         httpc::EscapePathSegment(edit_id);
}

base::Result<std::string> openPlayEdit(const State& s, const std::string& token, const std::string& package) {
  json out;
  Reply r = playJSON(s, token, "POST", playAPIBase(s) + "/applications/" + httpc::EscapePathSegment(package) + "/edits",
                     nullptr, &out);
  if (!r.ok()) return base::Fail(r.error());
  if (!out.is_object() || !out.contains("id") || !out["id"].is_string() || out["id"].get<std::string>().empty()) {
    return base::Fail("the answer holds no edit id");
  }
  return out["id"].get<std::string>();
}

int64_t largestVersionCode(const json& track) {
  int64_t best = 0;
  if (!track.is_object() || !track.contains("releases") || !track["releases"].is_array()) return 0;
  for (const auto& rel : track["releases"]) {
    if (!rel.is_object() || !rel.contains("versionCodes") || !rel["versionCodes"].is_array()) continue;
    for (const auto& c : rel["versionCodes"]) best = std::max(best, versionCode(c).value_or(0));
  }
  return best;
}

std::vector<StoredApp> watchedApps(const State& s) {
  std::shared_lock l(s.mu);
  std::vector<StoredApp> out;
  for (const auto& a : s.stored.Apps) {
    if (a.Watch) out.push_back(a);
  }
  return out;
}

void watchApple(State& s, const std::string& bundle_id, const std::string& label) {
  std::unique_lock l(s.mu);
  auto& apps = s.stored.Apps;
  auto it = std::find_if(apps.begin(), apps.end(), [&](const StoredApp& a) {
    return a.Provider == v1::PUBLISH_PROVIDER_APPLE && a.AppID == bundle_id;
  });
  if (it != apps.end()) {
    if (it->Watch) return;
    it->Watch = true;
  } else {
    // A full list, or a bundle id past the cap, goes without a watch.
    if (apps.size() >= kMaxApps || bundle_id.size() > kMaxStoreText) return;
    apps.push_back(StoredApp{v1::PUBLISH_PROVIDER_APPLE, bundle_id, "",
                             std::string(base::TruncateUTF8(label, kMaxStoreText)), true});
  }
  (void)s.save();  // the watch is on for this run even when the file keeps its old content
}

std::pair<std::string, std::string> appleNotice(const std::string& app_name, const PublishReviewStatusResult& st) {
  std::string subject = app_name;
  if (!st.version().empty()) subject += " " + st.version();
  const std::string& state = st.state();
  if (state == "WAITING_FOR_REVIEW") return {subject + " is waiting for App Review", "Apple usually reviews within a day or two."};
  if (state == "IN_REVIEW") return {subject + " is in review", "Apple is looking at it now."};
  if (oneOf(state, {"ACCEPTED", "PENDING_APPLE_RELEASE"})) {
    return {subject + " was approved", "It goes on the App Store on the date you picked."};
  }
  if (state == "PENDING_DEVELOPER_RELEASE") {
    return {subject + " was approved", "Open Publish → Apple → App Store to release it."};
  }
  if (oneOf(state, {"READY_FOR_SALE", "READY_FOR_DISTRIBUTION"})) {
    return {subject + " is on the App Store", "People can download it now."};
  }
  if (oneOf(state, {"REJECTED", "METADATA_REJECTED", "INVALID_BINARY"})) {
    return {subject + " needs changes", "App Review sent it back. Open Publish → Apple → App Store to see why."};
  }
  return {subject + ": " + st.detail(), ""};
}

base::Status Manager::AddApp(const v1::PublishApp& app) {
  if (app.app_id().empty()) return base::Fail(InvalidArg("app id is required"));
  for (auto ok : {checkLength("app id", app.app_id(), kMaxStoreText), checkLength("label", app.label(), kMaxStoreText),
                  checkLength("project path", app.project_path(), kMaxStorePath)}) {
    if (!ok) return ok;
  }
  StoredApp entry{app.provider(), app.app_id(), app.project_path(), app.label(), app.watch()};
  State& s = *s_;
  std::unique_lock l(s.mu);
  auto& apps = s.stored.Apps;
  auto it = std::find_if(apps.begin(), apps.end(), [&](const StoredApp& a) {
    return a.Provider == entry.Provider && a.AppID == entry.AppID;
  });
  if (it != apps.end()) {
    *it = std::move(entry);
  } else if (apps.size() >= kMaxApps) {
    return base::Fail(InvalidArg(base::Format("at most %d apps can be kept; remove one first", kMaxApps)));
  } else {
    apps.push_back(std::move(entry));
  }
  return s.save();
}

base::Status Manager::RemoveApp(v1::PublishProvider provider, const std::string& app_id) {
  State& s = *s_;
  std::unique_lock l(s.mu);
  std::erase_if(s.stored.Apps, [&](const StoredApp& a) { return a.Provider == provider && a.AppID == app_id; });
  return s.save();
}

v1::PublishAppListResult Manager::ListApps() {
  const State& s = *s_;
  std::shared_lock l(s.mu);
  v1::PublishAppListResult out;
  for (const auto& a : s.stored.Apps) {
    auto* p = out.add_apps();
    p->set_provider(static_cast<v1::PublishProvider>(a.Provider));
    p->set_app_id(a.AppID);
    p->set_project_path(a.ProjectPath);
    p->set_label(a.Label);
    p->set_watch(a.Watch);
  }
  return out;
}

base::Result<PublishReviewStatusResult> Manager::ReviewStatus(v1::PublishProvider provider, const std::string& app_id,
                                                              const std::string& track) {
  switch (provider) {
    case v1::PUBLISH_PROVIDER_APPLE:
      return reviewStatusApple(*s_, app_id);
    case v1::PUBLISH_PROVIDER_GOOGLE:
      return reviewStatusGoogle(*this, app_id, track);
    default:
      return base::Fail(InvalidArg("unknown provider"));
  }
}

base::Result<v1::PublishRolloutResult> Manager::Rollout(const v1::PublishRollout& req) {
  switch (req.provider()) {
    case v1::PUBLISH_PROVIDER_APPLE:
      return rolloutApple(*s_, req.app_id(), req.action());
    case v1::PUBLISH_PROVIDER_GOOGLE:
      return rolloutGoogle(*s_, req.app_id(), req.track(), req.action(), req.fraction());
    default:
      return base::Fail(InvalidArg("unknown provider"));
  }
}

void Manager::Watch(const base::Stop& until, NotifyFn notify) {
  State& s = *s_;
  {
    std::lock_guard l(s.tfMu);
    s.notifyFn = std::move(notify);
  }
  // Ends with the caller's stop or with the Manager's own, whichever comes first.
  const base::Stop stop = until.Child();
  auto agent_stop = s.deps.stop.OnRaise([stop] { stop.Raise(); });
  // The last state seen per "provider|app id"; this task's alone.
  std::map<std::string, std::string> last;
  for (;;) {
    if (s.deps.watchTick) {
      if (!s.deps.watchTick(stop)) return;
    } else if (stop.WaitFor(kWatchPeriod)) {
      return;
    }
    if (stop.Raised()) return;
    for (const StoredApp& app : watchedApps(s)) {
      if (stop.Raised()) return;
      auto st = ReviewStatus(static_cast<v1::PublishProvider>(app.Provider), app.AppID, "");
      if (!st) continue;  // tried again at the next look; the last state stays
      auto [it, fresh] = last.try_emplace(base::Format("%d|%s", app.Provider, app.AppID), st->state());
      if (fresh || it->second == st->state()) continue;
      it->second = st->state();
      const std::string& name = app.Label.empty() ? app.AppID : app.Label;
      if (app.Provider == v1::PUBLISH_PROVIDER_APPLE) {
        auto [title, body] = appleNotice(name, *st);
        s.notify(title, body);
      } else {
        s.notify(name + " — " + st->state(), st->detail());
      }
    }
  }
}

}  // namespace quenlor::publish
