// The TestFlight request: one entry for everything done with an app in
// TestFlight, and the app's whole TestFlight overview after an operation.
#include <algorithm>
#include <map>
#include <mutex>
#include <system_error>

#include "agent/internal/publish/ios.h"
#include "pkg/base/json.h"
#include "pkg/base/strings.h"
#include "pkg/base/threads.h"
#include "pkg/base/url.h"
#include "pkg/httpc/httpc.h"

namespace quenlor::publish {

using nlohmann::json;

void goOrRun(base::ThreadSet& tasks, const std::function<void()>& fn) {
  try {
    tasks.Go(fn);
  } catch (const std::system_error&) {
    fn();
  }
}

namespace {

/// The host name of the App Store Connect website, for the user to go to.
std::string ascWebHost(const State& s) {
  auto u = base::ParseURL(s.deps.endpoints.ascWebBase);
  if (!u || u->Host().empty()) return "appstoreconnect.apple.com";
  return u->Host();
}

/// The build's group ids (as App Store Connect lists them, and for a
/// processed build the team groups that get every build) and whether any
/// is an outside group.
void fillGroups(v1::TestFlightBuild& out, const TfBuild& b, const std::vector<TfGroup>& sorted) {
  std::vector<std::string> ids = b.groupIDs;
  if (b.b.processing() == "VALID") {
    for (const TfGroup& g : sorted) {
      if (g.Internal && g.AllBuild && std::find(ids.begin(), ids.end(), g.ID) == ids.end()) ids.push_back(g.ID);
    }
  }
  bool outside = false;
  for (const std::string& id : ids) {
    for (const TfGroup& g : sorted) outside = outside || (g.ID == id && !g.Internal);
  }
  out.clear_group_ids();
  for (std::string& id : ids) out.add_group_ids(std::move(id));
  out.set_outside(outside);
}

/// Each listed build's pending note, by the app id and its build number.
void setPendingNotes(State& s, const std::string& app_id, v1::PublishTestFlightResult& r) {
  std::lock_guard l(s.tfMu);
  for (v1::TestFlightBuild& b : *r.mutable_builds()) {
    auto it = s.tfPending.find(shareKey(app_id, b.build_number()));
    b.set_pending(it == s.tfPending.end() ? std::string() : it->second);
  }
}

void putSnapshot(State& s, const std::string& bundle, v1::PublishTestFlightResult& r) {
  if (auto snap = uploadSnapshot(s, bundle)) {
    *r.mutable_upload() = std::move(*snap);
  } else {
    r.clear_upload();
  }
}

/// The upload operations' handlers; false for any other operation.
bool uploadOperation(State& s, const AppleCred& cred, const std::string& app_id, const std::string& bundle,
                     const v1::PublishTestFlight& req, v1::PublishTestFlightResult& r) {
  base::Result<std::string> text;
  switch (req.op_case()) {
    case v1::PublishTestFlight::kStartUpload:
      text = startUpload(s, cred, app_id, bundle, &req.start_upload());
      break;
    case v1::PublishTestFlight::kCancelUpload:
      text = cancelUpload(s, bundle);
      break;
    case v1::PublishTestFlight::kDismissUpload:
      dismissUpload(s, bundle);
      return true;
    default:
      return false;
  }
  if (text) {
    r.set_detail(*text);
  } else {
    r.set_error(plainTestFlightError(text.error()));
  }
  return true;
}

/// Whether the request carries an operation (an empty crash log id is none).
bool hasOperation(const v1::PublishTestFlight& req) {
  if (req.op_case() == v1::PublishTestFlight::OP_NOT_SET) return false;
  return !(req.op_case() == v1::PublishTestFlight::kCrashLogId && req.crash_log_id().empty());
}

}  // namespace

// ---------------------------------------------------------------------------
// The request.

v1::PublishTestFlightResult Manager::TestFlight(const v1::PublishTestFlight& req) {
  State& s = *s_;
  v1::PublishTestFlightResult r;
  const std::string bundle(base::TrimSpace(req.bundle_id()));
  if (bundle.empty() && !req.list_apps()) {
    r.set_error("Enter the app\u2019s ID first.");
    return r;
  }
  if (req.options_only()) {
    projectOptionsInto(s, bundle, r);
    return r;
  }
  std::shared_ptr<const AppleCred> cred;
  auto token = storedAppleToken(s, &cred);
  if (!token) {
    r.set_error(token.error().message());
    return r;
  }
  if (req.op_case() == v1::PublishTestFlight::kListIphones && req.list_iphones()) {
    listIPhonesInto(s, *token, r);
    return r;
  }
  if (!hasOperation(req) && !req.groups_only() && !req.list_apps()) {
    *r.mutable_build_options() = buildOptions(s);
    projectOptionsInto(s, bundle, r);
  }
  if (req.list_apps()) {
    auto apps = ascListApps(s, *token);
    if (!apps) {
      r.set_error(plainTestFlightError(apps.error()));
      return r;
    }
    for (v1::TestFlightApp& a : *apps) *r.add_apps() = std::move(a);
    return r;
  }

  auto found = ascFindApp(s, *token, bundle);
  if (!found) {
    r.set_error(plainTestFlightError(found.error()));
    return r;
  }
  std::optional<AscApp> app = std::move(*found);
  if (!app) {
    if (req.op_case() != v1::PublishTestFlight::kStartUpload || req.start_upload().adhoc()) {
      noPageUpload(s, *cred, bundle, req, r);
      return r;
    }
    auto made = createAppPage(*this, *token, bundle, req.start_upload().app_name());
    if (!made || !*made) {
      r.set_error(
          "This app doesn\u2019t have a page in App Store Connect yet. On Publish \u2192 Apple, tap \u201cCreate its "
          "App Store Connect page with your Apple ID\u201d, or add it at " +
          ascWebHost(s) + " (Apps \u2192 +).");
      return r;
    }
    app = std::move(*made);
  }

  r.set_app_exists(true);
  TfRecord tf{s, *token, app->id, std::nullopt};
  resumeUploads(s, *cred);

  if (uploadOperation(s, *cred, app->id, bundle, req, r)) {
    putSnapshot(s, bundle, r);
    return r;
  }
  if (req.groups_only()) {
    auto st = tf.loadGroupsInto(r);
    if (st) st = tf.loadBuildsInto(r);
    if (!st) r.set_error(plainTestFlightError(st.error()));
    setPendingNotes(s, app->id, r);
    putSnapshot(s, bundle, r);
    return r;
  }
  if (req.op_case() == v1::PublishTestFlight::kCrashLogId && !req.crash_log_id().empty()) {
    auto log = tf.crashLog(req.crash_log_id());
    if (log) {
      r.set_crash_log(*log);
    } else {
      r.set_error(plainTestFlightError(log.error()));
    }
    putSnapshot(s, bundle, r);
    return r;
  }

  std::optional<base::Result<std::string>> done;
  switch (req.op_case()) {
    case v1::PublishTestFlight::kAddTester:
      done = tf.addTester(&req.add_tester());
      break;
    case v1::PublishTestFlight::kRemoveTesterId:
      done = tf.removeTester(req.remove_tester_id());
      break;
    case v1::PublishTestFlight::kPublicLink:
      done = tf.setPublicLink(&req.public_link());
      break;
    case v1::PublishTestFlight::kSetTestInfo:
      done = tf.setTestInfo(&req.set_test_info());
      break;
    case v1::PublishTestFlight::kShareBuild:
      done = shareBuild(s, *cred, tf, app->name, &req.share_build());
      break;
    case v1::PublishTestFlight::kNewGroup:
      done = tf.newGroup(&req.new_group());
      break;
    case v1::PublishTestFlight::kExpireBuilds:
      done = tf.expireBuilds(&req.expire_builds());
      break;
    case v1::PublishTestFlight::kDeleteGroupId:
      done = tf.deleteGroup(req.delete_group_id());
      break;
    case v1::PublishTestFlight::kUnshareBuild:
      done = tf.unshareBuild(&req.unshare_build());
      break;
    case v1::PublishTestFlight::kResendInviteId:
      done = tf.resendInvite(req.resend_invite_id());
      break;
    default:  // none, an empty crash log id, list_iphones false
      break;
  }
  if (done) {
    if (*done) {
      r.set_detail(**done);
    } else {
      r.set_error(plainTestFlightError(done->error()));
    }
  }
  if (auto st = tf.load(r); !st && r.error().empty()) r.set_error(plainTestFlightError(st.error()));
  setPendingNotes(s, app->id, r);
  putSnapshot(s, bundle, r);
  return r;
}

void noPageUpload(State& s, const AppleCred& cred, const std::string& bundle, const v1::PublishTestFlight& req,
                  v1::PublishTestFlightResult& r) {
  resumeUploads(s, cred);
  uploadOperation(s, cred, "", bundle, req, r);
  putSnapshot(s, bundle, r);
}

base::Result<std::optional<AscApp>> createAppPage(Manager& m, const std::string& token, const std::string& bundle,
                                                  const std::string& app_name) {
  v1::PublishAppleSignInResult session = m.AppleSignIn(v1::PublishAppleSignIn());
  if (!session.signed_in() || session.no_membership()) return std::optional<AscApp>();
  v1::PublishAppleSetup setup;
  setup.set_bundle_id(bundle);
  setup.set_app_name(app_name);
  v1::PublishAppleSetupResult made = m.AppleSetup(setup);
  if (!made.error().empty()) return std::optional<AscApp>();
  return ascFindApp(m.state(), token, bundle);
}

// ---------------------------------------------------------------------------
// The overview.

base::Status TfRecord::load(v1::PublishTestFlightResult& r) {
  if (auto g = loadGroups(); !g) return base::Fail(g.error());
  auto builds = listBuilds("", 6);
  if (!builds) return base::Fail(builds.error());
  std::optional<TfGroup> outside;
  if (auto picked = group(false, false); picked && *picked) outside = **picked;
  const std::vector<TfGroup> sorted = sortedGroups();

  // Builds, newest first; the usage of each processed one and the feedback
  // are read beside the rest. The builds' messages stay where they are
  // (each is its own allocation) while the tasks write their counters.
  std::map<std::string, std::string> versions;
  std::vector<v1::TestFlightBuild*> processed;
  for (const TfBuild& b : *builds) {
    versions[b.b.build_number()] = b.b.version();
    v1::TestFlightBuild* out = r.add_builds();
    *out = b.b;
    fillGroups(*out, b, sorted);
    if (b.b.processing() == "VALID") processed.push_back(out);
  }
  if (outside) {
    r.set_public_link_enabled(outside->LinkOn);
    r.set_public_link(outside->Link);
    if (outside->LimitOn) r.set_public_link_limit(static_cast<int32_t>(outside->Limit));
  }
  std::vector<v1::TestFlightFeedback> feedbackList;
  base::ThreadSet tasks;  // joined below, and on any way out
  for (v1::TestFlightBuild* b : processed) goOrRun(tasks, [this, b] { usage(*b); });
  goOrRun(tasks, [this, &versions, &feedbackList] { feedbackList = feedback(versions); });

  // Groups and their testers: each tester once, in the order first seen.
  std::map<std::string, int> testerAt;
  for (const TfGroup& g : sorted) {
    v1::TestFlightGroup* tg = r.add_groups();
    tg->set_id(g.ID);
    tg->set_name(g.Name);
    tg->set_team(g.Internal);
    tg->set_all_builds(g.AllBuild);
    tg->set_public_link_enabled(g.LinkOn);
    tg->set_public_link(g.Link);
    auto testers = groupTesters(g.ID);
    if (!testers) continue;
    tg->set_testers(static_cast<int32_t>(std::min<int64_t>(testers->total, INT32_MAX)));
    for (const JaRes& t : testers->list) {
      auto [it, fresh] = testerAt.emplace(t.ID, r.testers_size());
      if (fresh) *r.add_testers() = testerFrom(t, versions);
      v1::TestFlightTester* tt = r.mutable_testers(it->second);
      tt->add_group_ids(g.ID);
      if (g.Internal) tt->set_team(true);
    }
  }

  // The App Store Connect team, members who test first.
  json users;
  if (Reply u = ascReq(s, token, "GET", "/v1/users?limit=200", nullptr, &users); u.ok()) {
    std::set<std::string> teamTesters;
    for (const v1::TestFlightTester& t : r.testers()) {
      if (t.team()) teamTesters.insert(base::ToLower(t.email()));
    }
    std::vector<v1::TestFlightTeamMember> members;
    for (const JaRes& res : jaList(users).Data) {
      v1::TestFlightTeamMember& m = members.emplace_back();
      m.set_name(std::string(base::TrimSpace(res.attr("firstName") + " " + res.attr("lastName"))));
      m.set_email(res.attr("username"));
      m.set_testing(teamTesters.contains(base::ToLower(m.email())));
    }
    std::stable_partition(members.begin(), members.end(),
                          [](const v1::TestFlightTeamMember& m) { return m.testing(); });
    for (v1::TestFlightTeamMember& m : members) *r.add_team() = std::move(m);
  }

  if (auto info = readTestInfo()) {
    *r.mutable_test_info() = info->info;
    for (std::string& label : testInfoMissing(&info->info)) r.add_test_info_missing(std::move(label));
  }

  tasks.JoinAll();
  for (v1::TestFlightFeedback& f : feedbackList) *r.add_feedback() = std::move(f);
  return base::Ok();
}

base::Status TfRecord::loadBuildsInto(v1::PublishTestFlightResult& r) {
  auto builds = listBuilds("", 6);
  if (!builds) return base::Fail(builds.error());
  const std::vector<TfGroup> sorted = sortedGroups();
  for (const TfBuild& b : *builds) {
    v1::TestFlightBuild* out = r.add_builds();
    *out = b.b;
    fillGroups(*out, b, sorted);
  }
  return base::Ok();
}

void TfRecord::usage(v1::TestFlightBuild& b) {
  json out;
  Reply r =
      ascReq(s, token, "GET", "/v1/builds/" + httpc::EscapePathSegment(b.id()) + "/metrics/betaBuildUsages?limit=200",
             nullptr, &out);
  if (!r.ok()) return;
  const json* data = base::GetMember(out, "data");
  if (!data || !data->is_array()) return;
  auto count = [](const json& values, std::string_view name) -> int32_t {
    auto v = base::GetInt(values, name);
    if (!v || *v < INT32_MIN || *v > INT32_MAX) return 0;
    return static_cast<int32_t>(*v);
  };
  for (const json& rec : *data) {
    const json* points = base::GetMember(rec, "dataPoints");
    if (!points || !points->is_array()) continue;
    for (const json& p : *points) {
      const json* values = base::GetMember(p, "values");
      if (!values || !values->is_object()) continue;
      b.set_crashes(b.crashes() + count(*values, "crashCount"));
      b.set_installs(b.installs() + count(*values, "installCount"));
      b.set_sessions(b.sessions() + count(*values, "sessionCount"));
      b.set_feedback(b.feedback() + count(*values, "feedbackCount"));
      b.set_invites(b.invites() + count(*values, "inviteCount"));
    }
  }
}

}  // namespace quenlor::publish
