// Sharing builds with testers: giving a build to the app's beta groups,
// its "What to test" text, Apple's beta review, and the background waits
// that share a build once Apple has processed it and report the review.
#include <algorithm>
#include <chrono>
#include <mutex>
#include <system_error>

#include "agent/internal/publish/ios.h"
#include "pkg/base/format.h"
#include "pkg/base/strings.h"
#include "pkg/httpc/httpc.h"

namespace quenlor::publish {

using nlohmann::json;

namespace {

constexpr std::chrono::seconds kSharePoll{30};
constexpr std::chrono::minutes kShareWait{90};
constexpr std::chrono::minutes kReviewPoll{10};
constexpr std::chrono::hours kReviewWait{72};

constexpr const char* kDefaultWhatsNew = "Try the new build and send feedback from the TestFlight app.";

std::string trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

/// "Version 1.2 (345)", or "Build 345" without a marketing version.
std::string displayName(const v1::TestFlightBuild& b) {
  if (!b.version().empty()) return "Version " + b.version() + " (" + b.build_number() + ")";
  return "Build " + b.build_number();
}

std::string reviewKey(const std::string& app_id, const std::string& build_number) {
  return "review|" + app_id + "|" + build_number;
}

json buildRef(const std::string& build_id) { return json{{"type", "builds"}, {"id", build_id}}; }

/// Gives the group the build unless it has it already or gets every build
/// by itself. 409: it was already given.
base::Status giveBuild(TfRecord& tf, TfBuild& build, const TfGroup& g) {
  if (std::find(build.groupIDs.begin(), build.groupIDs.end(), g.ID) != build.groupIDs.end()) return base::Ok();
  if (g.Internal && g.AllBuild) return base::Ok();
  json body = {{"data", json::array({buildRef(build.b.id())})}};
  Reply r = ascReq(tf.s, tf.token, "POST", "/v1/betaGroups/" + httpc::EscapePathSegment(g.ID) + "/relationships/builds",
                   &body, nullptr);
  if (!r.ok() && r.status != 409) return base::Fail(r.error());
  build.groupIDs.push_back(g.ID);
  return base::Ok();
}

std::vector<std::string> names(const std::vector<TfGroup>& groups) {
  std::vector<std::string> out;
  for (const TfGroup& g : groups) out.push_back(g.Name);
  return out;
}

/// Starts fn on the Manager's background tasks; false when no thread
/// could be started.
bool startTask(State& s, std::function<void()> fn) {
  try {
    s.tasks.Go(std::move(fn));
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

}  // namespace

std::string shareKey(const std::string& app_id, const std::string& build_number) { return app_id + "|" + build_number; }

std::string joinNames(const std::vector<std::string>& names) {
  if (names.empty()) return "";
  if (names.size() == 1) return names[0];
  std::string out;
  for (size_t i = 0; i + 1 < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += names[i];
  }
  return out + " and " + names.back();
}

void setPending(State& s, const std::string& key, const std::string& note) {
  std::lock_guard l(s.tfMu);
  if (note.empty()) {
    s.tfPending.erase(key);
  } else {
    s.tfPending[key] = note;
  }
}

base::Status TfRecord::setWhatsNew(TfBuild& build, const std::string& text) {
  if (!build.locID.empty()) {
    json body = {
        {"data", {{"type", "betaBuildLocalizations"}, {"id", build.locID}, {"attributes", {{"whatsNew", text}}}}}};
    Reply r = ascReq(s, token, "PATCH", "/v1/betaBuildLocalizations/" + httpc::EscapePathSegment(build.locID), &body,
                     nullptr);
    if (!r.ok()) return base::Fail(r.error());
  } else {
    json body = {{"data",
                  {{"type", "betaBuildLocalizations"},
                   {"attributes", {{"locale", kTfLocaleDefault}, {"whatsNew", text}}},
                   {"relationships", {{"build", {{"data", buildRef(build.b.id())}}}}}}}};
    json out;
    Reply r = ascReq(s, token, "POST", "/v1/betaBuildLocalizations", &body, &out);
    if (!r.ok()) return base::Fail(r.error());
    JaOne one = jaOne(out);
    if (one.Data && !one.Data->ID.empty()) build.locID = one.Data->ID;
  }
  build.b.set_whats_new(text);
  return base::Ok();
}

base::Result<std::pair<std::string, bool>> TfRecord::shareNow(TfBuild& build, const std::string& whats_new,
                                                              const std::vector<std::string>& group_ids) {
  const std::string text = trimmed(whats_new);
  if (!text.empty() && text != build.b.whats_new()) {
    if (auto st = setWhatsNew(build, text); !st) return base::Fail(base::Errorf("save What to test: %w", st.error()));
  }
  if (auto loaded = loadGroups(); !loaded) return base::Fail(loaded.error());

  // The receivers: the groups asked for, or the app's team group and its
  // outside group when that one has a way to reach anyone.
  std::vector<TfGroup> receivers;
  if (!group_ids.empty()) {
    for (const std::string& id : group_ids) {
      auto g = groupByID(id);
      if (!g) return base::Fail(g.error());
      receivers.push_back(std::move(*g));
    }
  } else {
    auto team = group(true, false);
    if (!team) return base::Fail(team.error());
    if (*team) receivers.push_back(**team);
    auto outside = group(false, false);
    if (!outside) return base::Fail(outside.error());
    if (*outside && ((*outside)->LinkOn || groupTesterCount((*outside)->ID) > 0)) receivers.push_back(**outside);
  }

  std::vector<std::string> parts;
  std::vector<std::string> teamNames;
  std::vector<TfGroup> outsiders;
  for (const TfGroup& g : receivers) {
    if (!g.Internal) {
      outsiders.push_back(g);
      continue;
    }
    if (auto st = giveBuild(*this, build, g); !st)
      return base::Fail(base::Errorf("send to %s: %w", g.Name, st.error()));
    teamNames.push_back(g.Name);
  }
  if (!teamNames.empty()) {
    parts.push_back(displayName(build.b) + " is ready for " + joinNames(teamNames) + " in the TestFlight app.");
  }

  bool review = false;
  if (!outsiders.empty()) {
    const std::string x = joinNames(names(outsiders));
    auto info = readTestInfo();
    if (!info) return base::Fail(info.error());
    std::vector<std::string> missing = testInfoMissing(&info->info);
    if (!missing.empty()) {
      parts.push_back("Testers in " + x + " get it once you add the test information Apple needs: " +
                      joinWith(missing, ", ") + ".");
      return std::make_pair(base::Join(parts, ' '), false);
    }
    if (build.b.whats_new().empty()) {
      if (auto st = setWhatsNew(build, kDefaultWhatsNew); !st) {
        return base::Fail(base::Errorf("save What to test: %w", st.error()));
      }
    }
    for (const TfGroup& g : outsiders) {
      if (auto st = giveBuild(*this, build, g); !st) {
        return base::Fail(base::Errorf("send to %s: %w", g.Name, st.error()));
      }
    }
    const std::string& state = build.b.review_state();
    if (state == "APPROVED") {
      parts.push_back("Testers in " + x + " can install it now.");
    } else if (state == "WAITING_FOR_REVIEW" || state == "IN_REVIEW") {
      parts.push_back("It\u2019s in Apple\u2019s beta review; testers in " + x + " get it once approved.");
      review = true;
    } else {
      json body = {
          {"data",
           {{"type", "betaAppReviewSubmissions"}, {"relationships", {{"build", {{"data", buildRef(build.b.id())}}}}}}}};
      Reply r = ascReq(s, token, "POST", "/v1/betaAppReviewSubmissions", &body, nullptr);
      if (!r.ok() && r.status != 409) {
        return base::Fail(base::Errorf("send to Apple\u2019s beta review: %w", r.error()));
      }
      parts.push_back("Sent to Apple\u2019s beta review; testers in " + x +
                      " get it once approved (usually within a day).");
      review = true;
    }
  }
  if (parts.empty()) return std::make_pair(displayName(build.b) + " is uploaded. Add testers to share it.", false);
  return std::make_pair(base::Join(parts, ' '), review);
}

base::Result<std::string> shareBuild(State& s, const AppleCred& cred, TfRecord& tf, const std::string& app_name,
                                     const v1::TestFlightShareBuild* req) {
  const v1::TestFlightShareBuild& q = req ? *req : v1::TestFlightShareBuild::default_instance();
  const std::string number = trimmed(q.build_number());
  const std::vector<std::string> group_ids(q.group_ids().begin(), q.group_ids().end());
  auto builds = tf.listBuilds(number, 1);
  if (!builds) return base::Fail(builds.error());
  if (builds->empty() && number.empty()) return base::Fail(InvalidArg("No builds uploaded yet."));

  std::string wait_for = number;
  if (!builds->empty()) {
    TfBuild& b = builds->front();
    if (q.whats_new_only()) {
      if (auto st = tf.setWhatsNew(b, trimmed(q.whats_new())); !st) return base::Fail(st.error());
      return std::string("Saved What to test.");
    }
    if (b.b.processing() != "PROCESSING") {
      if (b.b.processing() != "VALID") {
        return base::Fail(
            InvalidArg("Apple couldn\u2019t process build " + b.b.build_number() + ". Upload a new build."));
      }
      auto shared = tf.shareNow(b, q.whats_new(), group_ids);
      if (!shared) return base::Fail(shared.error());
      if (shared->second) watchBetaReview(s, cred, tf.appID, app_name, b.b.build_number());
      return shared->first;
    }
    if (wait_for.empty()) wait_for = b.b.build_number();
  }
  waitAndShare(s, cred, tf.appID, app_name, wait_for, q.whats_new(), group_ids);
  return "Quenlor shares build " + wait_for +
         " with your testers as soon as Apple finishes processing it (usually 10\u201330 minutes). You\u2019ll get a "
         "notification.";
}

void waitAndShare(State& s, const AppleCred& cred, const std::string& app_id, const std::string& app_name,
                  const std::string& build_number, const std::string& whats_new,
                  const std::vector<std::string>& group_ids) {
  if (build_number.empty()) return;
  const std::string key = shareKey(app_id, build_number);
  {
    std::lock_guard l(s.tfMu);
    auto it = s.tfPending.find(key);
    if (it != s.tfPending.end() && it->second == "waiting") return;
    s.tfPending[key] = "waiting";
  }
  auto task = [&s, cred, app_id, app_name, build_number, whats_new, group_ids, key] {
    const auto limit = s.now() + kShareWait;
    while (s.now() < limit) {
      if (!s.sleep(s.own, kSharePoll)) return;  // the Manager is going
      auto token = ascToken(s, cred);
      if (!token) break;
      TfRecord tf{s, *token, app_id, std::nullopt};
      auto builds = tf.listBuilds(build_number, 1);
      if (!builds || builds->empty()) continue;
      TfBuild& b = builds->front();
      const std::string& state = b.b.processing();
      if (state == "PROCESSING") continue;
      if (state == "VALID") {
        auto shared = tf.shareNow(b, whats_new, group_ids);
        if (!shared) {
          const std::string plain = plainTestFlightError(shared.error());
          setPending(s, key, "error: " + plain);
          s.notify(app_name + ": couldn\u2019t share build " + build_number, plain);
          return;
        }
        setPending(s, key, "");
        s.notify(app_name + ": " + displayName(b.b) + " is ready", shared->first);
        if (shared->second) watchBetaReview(s, cred, app_id, app_name, build_number);
        return;
      }
      setPending(s, key, "error: Apple couldn\u2019t process this build.");
      s.notify(app_name + ": build " + build_number + " failed", "Apple couldn\u2019t process it. Upload a new build.");
      return;
    }
    setPending(s, key, "error: Apple is still processing this build. Share it from Testers once it\u2019s ready.");
  };
  if (!startTask(s, std::move(task))) setPending(s, key, "");
}

void watchBetaReview(State& s, const AppleCred& cred, const std::string& app_id, const std::string& app_name,
                     const std::string& build_number) {
  const std::string key = reviewKey(app_id, build_number);
  {
    std::lock_guard l(s.tfMu);
    auto it = s.tfPending.find(key);
    if (it != s.tfPending.end() && !it->second.empty()) return;
    s.tfPending[key] = "watching";
  }
  auto task = [&s, cred, app_id, app_name, build_number, key] {
    const auto limit = s.now() + kReviewWait;
    std::optional<std::pair<std::string, std::string>> notice;
    while (s.now() < limit) {
      if (!s.sleep(s.own, kReviewPoll)) break;
      auto token = ascToken(s, cred);
      if (!token) break;
      TfRecord tf{s, *token, app_id, std::nullopt};
      auto builds = tf.listBuilds(build_number, 1);
      if (!builds || builds->empty()) continue;
      const v1::TestFlightBuild& b = builds->front().b;
      if (b.review_state() == "APPROVED") {
        notice.emplace(app_name + ": " + displayName(b) + " approved", "Outside testers can install it now.");
        break;
      }
      if (b.review_state() == "REJECTED") {
        notice.emplace(app_name + ": beta review turned down " + displayName(b),
                       "Apple emailed the reason. Fix it and send a new build.");
        break;
      }
    }
    setPending(s, key, "");
    if (notice) s.notify(notice->first, notice->second);
  };
  if (!startTask(s, std::move(task))) setPending(s, key, "");
}

}  // namespace quenlor::publish
