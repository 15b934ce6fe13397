// Submitting for review: an App Store version handed to App Review, or the
// newest internal Play build promoted to a track. Also the plain reason why
// an app cannot be sold in a territory.
#include <cmath>
#include <string_view>

#include "agent/internal/publish/internal.h"
#include "pkg/base/format.h"

namespace quenlor::publish {

namespace {

using nlohmann::json;

json relation(std::string_view type, const std::string& id) { return {{"data", {{"type", type}, {"id", id}}}}; }

base::Result<v1::PublishSubmitResult> submitApple(State& s, const std::string& bundle_id, bool phased) {
  if (bundle_id.empty()) return base::Fail(InvalidArg("bundle id is required"));
  auto token = appleRequestToken(s);
  if (!token) return base::Fail(token.error());
  auto app = ascFindApp(s, *token, bundle_id);
  if (!app) return base::Fail(app.error());
  if (!*app) return base::Fail(InvalidArg("no app with bundle id " + bundle_id + " in App Store Connect"));
  const std::string app_id = (*app)->id;

  // The version being worked on, never simply the service's first one: that
  // may be the live version.
  auto versions = loadVersions(s, *token, app_id);
  if (!versions) return base::Fail(versions.error());
  if (!versions->version) return base::Fail("no App Store version to submit — create one first");
  const std::string version_id = versions->version->id();
  const std::string version_string = versions->version->version_string();

  if (phased) {
    json body = {{"data",
                  {{"type", "appStoreVersionPhasedReleases"},
                   {"attributes", {{"phasedReleaseState", "ACTIVE"}}},
                   {"relationships", {{"appStoreVersion", relation("appStoreVersions", version_id)}}}}}};
    Reply r = ascReq(s, *token, "POST", "/v1/appStoreVersionPhasedReleases", &body, nullptr);
    if (!r.ok()) return base::Fail(r.error().Wrap("enable phased release"));
  }

  constexpr std::string_view kCreate = "create review submission (is one already open?)";
  json created;
  json body = {{"data",
                {{"type", "reviewSubmissions"},
                 {"attributes", {{"platform", "IOS"}}},
                 {"relationships", {{"app", relation("apps", app_id)}}}}}};
  Reply r = ascReq(s, *token, "POST", "/v1/reviewSubmissions", &body, &created);
  if (!r.ok()) return base::Fail(r.error().Wrap(kCreate));
  JaOne one = created.is_object() ? jaOne(created) : JaOne{};
  if (!one.Data || one.Data->ID.empty()) return base::Fail(base::Error("the answer holds no submission id").Wrap(kCreate));
  const std::string submission_id = one.Data->ID;

  body = {{"data",
           {{"type", "reviewSubmissionItems"},
            {"relationships",
             {{"reviewSubmission", relation("reviewSubmissions", submission_id)},
              {"appStoreVersion", relation("appStoreVersions", version_id)}}}}}};
  r = ascReq(s, *token, "POST", "/v1/reviewSubmissionItems", &body, nullptr);
  if (!r.ok()) return base::Fail(r.error().Wrap("add version to review submission"));

  body = {{"data", {{"type", "reviewSubmissions"}, {"id", submission_id}, {"attributes", {{"submitted", true}}}}}};
  r = ascReq(s, *token, "PATCH", "/v1/reviewSubmissions/" + httpc::EscapePathSegment(submission_id), &body, nullptr);
  if (!r.ok()) return base::Fail(r.error().Wrap("submit for review"));

  v1::PublishSubmitResult out;
  std::string detail = "Submitted version " + version_string + " for App Store review.";
  if (phased) detail += " Phased release enabled.";
  out.set_detail(std::move(detail));
  return out;
}

base::Result<v1::PublishSubmitResult> submitGoogle(const State& s, const std::string& package,
                                                   const std::string& track_in, double fraction) {
  if (package.empty()) return base::Fail(InvalidArg("package name is required"));
  // The fractions a rollout refuses are refused here too, rather than read
  // as "everyone". Written so that NaN fails as well.
  if (!(fraction > 0)) return base::Fail(InvalidArg("fraction must be between 0 and 1 for update"));
  auto token = playRequestToken(s);
  if (!token) return base::Fail(token.error());
  auto edit = openPlayEdit(s, *token, package);
  if (!edit) return base::Fail(edit.error().Wrap("open edit"));
  const std::string edit_url = playEditURL(s, package, *edit);

  json internal;
  Reply r = playJSON(s, *token, "GET", edit_url + "/tracks/internal", nullptr, &internal);
  if (!r.ok()) return base::Fail(r.error().Wrap("read internal track"));
  const int64_t code = largestVersionCode(internal);
  if (code == 0) return base::Fail("no build found on the internal track to promote");

  const bool staged = fraction < 1;
  json release = {{"versionCodes", json::array({code})}};
  if (staged) {
    release["status"] = "inProgress";
    release["userFraction"] = fraction;
  } else {
    release["status"] = "completed";
  }
  const std::string track = track_in.empty() ? "production" : track_in;
  json body = {{"track", track}, {"releases", json::array({release})}};
  r = playJSON(s, *token, "PUT", edit_url + "/tracks/" + httpc::EscapePathSegment(track), &body, nullptr);
  if (!r.ok()) return base::Fail(r.error().Wrap("assign track"));
  r = playJSON(s, *token, "POST", edit_url + ":commit", nullptr, nullptr);
  if (!r.ok()) return base::Fail(r.error().Wrap("commit edit"));

  std::string detail = base::Format("Promoted version code %d to the %s track", code, track);
  if (staged) {
    // nearbyint rounds in the default mode: a half goes to the even neighbour.
    detail += base::Format(" at %d%% staged rollout.", static_cast<int64_t>(std::nearbyint(fraction * 100)));
  } else {
    detail += " (full rollout).";
  }
  v1::PublishSubmitResult out;
  out.set_detail(std::move(detail));
  return out;
}

bool fineStatus(std::string_view s) {
  static constexpr std::string_view kFine[] = {
      "AVAILABLE",
      "AVAILABLE_FOR_SALE_UNRELEASED_APP",
      "AVAILABLE_FOR_PREORDER",
      "AVAILABLE_FOR_PREORDER_ON_DATE",
      "PREORDER_ON_UNRELEASED_APP",
      "PROCESSING_TO_AVAILABLE",
      "PROCESSING_TO_NOT_AVAILABLE",
      "PROCESSING_TO_PRE_ORDER",
  };
  for (auto f : kFine) {
    if (f == s) return true;
  }
  return false;
}

// True when s begins with prefix and goes on after it.
bool extends(std::string_view s, std::string_view prefix) { return s.size() > prefix.size() && s.starts_with(prefix); }

}  // namespace

std::string territoryProblem(const std::vector<std::string>& statuses) {
  for (const std::string& st : statuses) {
    if (fineStatus(st)) continue;
    if (st == "MISSING_RATING") return "Needs a local age rating";
    if (extends(st, "TRADER_")) return "Needs your EU trader details in App Store Connect";
    if (st == "BRAZIL_REQUIRED_TAX_ID") return "Needs your Brazil tax ID in App Store Connect";
    if (st == "MISSING_GRN" || st == "UNVERIFIED_GRN") return "Games need a Korean game rating number";
    if (st == "ICP_NUMBER_MISSING" || st == "ICP_NUMBER_INVALID") return "Needs a China ICP filing number";
    if (extends(st, "CANNOT_SELL")) return "Not allowed there with this age rating or content";
    return "Not available there yet";
  }
  return "";
}

base::Result<v1::PublishSubmitResult> Manager::Submit(const v1::PublishSubmit& req) {
  switch (req.provider()) {
    case v1::PUBLISH_PROVIDER_APPLE:
      return submitApple(*s_, req.app_id(), req.phased());
    case v1::PUBLISH_PROVIDER_GOOGLE:
      return submitGoogle(*s_, req.app_id(), req.track(), req.rollout_fraction());
    default:
      return base::Fail(InvalidArg("unknown provider"));
  }
}

}  // namespace quenlor::publish
