// TestFlight builds, the app's beta test information and the testers'
// feedback, read from and written to App Store Connect for one TfRecord.
#include <algorithm>
#include <mutex>

#include "agent/internal/publish/ios.h"
#include "pkg/base/json.h"
#include "pkg/base/strings.h"
#include "pkg/base/threads.h"
#include "pkg/httpc/httpc.h"

namespace quenlor::publish {

using json = nlohmann::json;

namespace {

std::string trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

bool boolAttr(const JaRes& r, std::string_view name) { return base::GetBool(r.Attributes, name).value_or(false); }

/// The icon of a build: its template with the size and format filled in.
std::string iconURL(const JaRes& build) {
  const json* token = base::GetMember(build.Attributes, "iconAssetToken");
  std::string url = token ? base::GetString(*token, "templateUrl").value_or("") : "";
  if (url.empty()) return url;
  return imageURL(std::move(url), "256", "256", "png");
}

TfBuild buildFrom(const JaRes& r, const JaIndex& inc) {
  TfBuild t;
  v1::TestFlightBuild& b = t.b;
  b.set_id(r.ID);
  b.set_build_number(r.attr("version"));
  b.set_uploaded(r.attr("uploadedDate"));
  b.set_processing(r.attr("processingState"));
  b.set_expired(boolAttr(r, "expired"));
  b.set_icon_url(iconURL(r));
  for (const std::string& id : r.relIDs("preReleaseVersion")) {
    b.set_version(inc.get("preReleaseVersions", id).attr("version"));
  }
  for (const std::string& id : r.relIDs("buildBetaDetail")) {
    const JaRes& d = inc.get("buildBetaDetails", id);
    b.set_internal_state(d.attr("internalBuildState"));
    b.set_external_state(d.attr("externalBuildState"));
  }
  for (const std::string& id : r.relIDs("betaAppReviewSubmission")) {
    b.set_review_state(inc.get("betaAppReviewSubmissions", id).attr("betaReviewState"));
  }
  bool first = true;
  for (const std::string& id : r.relIDs("betaBuildLocalizations")) {
    const JaRes& loc = inc.get("betaBuildLocalizations", id);
    if (first || loc.attr("locale") == kTfLocaleDefault) {
      t.locID = id;
      b.set_whats_new(loc.attr("whatsNew"));
    }
    first = false;
  }
  t.groupIDs = r.relIDs("betaGroups");
  return t;
}

/// Of a list of localizations, the first, unless a later one is the
/// default locale's.
const JaRes* chosenLocalization(const std::vector<JaRes>& list) {
  const JaRes* pick = nullptr;
  for (const JaRes& l : list) {
    if (!pick || l.attr("locale") == kTfLocaleDefault) pick = &l;
  }
  return pick;
}

inline constexpr std::string_view kScreenshotKind = "betaFeedbackScreenshotSubmissions";
inline constexpr std::string_view kCrashKind = "betaFeedbackCrashSubmissions";

v1::TestFlightFeedback feedbackFrom(const JaRes& r, bool crash, const JaIndex& inc,
                                    const std::map<std::string, std::string>& versions) {
  v1::TestFlightFeedback f;
  f.set_id(r.ID);
  f.set_crash(crash);
  f.set_date(r.attr("createdDate"));
  f.set_comment(r.attr("comment"));
  f.set_tester(r.attr("email"));
  f.set_device(r.attr("deviceModel"));
  f.set_os_version(r.attr("osVersion"));
  for (const std::string& id : r.relIDs("tester")) {
    const JaRes& t = inc.get("betaTesters", id);
    std::string name = trimmed(t.attr("firstName") + " " + t.attr("lastName"));
    if (!name.empty()) f.set_tester(std::move(name));
  }
  for (const std::string& id : r.relIDs("build")) {
    std::string number = inc.get("builds", id).attr("version");
    auto v = versions.find(number);
    f.set_version(v == versions.end() ? "" : v->second);
    f.set_build_number(std::move(number));
  }
  if (const json* shots = base::GetMember(r.Attributes, "screenshots"); shots && shots->is_array()) {
    for (const json& s : *shots) {
      v1::TestFlightScreenshot& out = *f.add_screenshots();
      out.set_url(base::GetString(s, "url").value_or(""));
      out.set_width(static_cast<int32_t>(base::GetInt(s, "width").value_or(0)));
      out.set_height(static_cast<int32_t>(base::GetInt(s, "height").value_or(0)));
    }
  }
  return f;
}

}  // namespace

base::Result<std::vector<TfBuild>> TfRecord::listBuilds(const std::string& build_number, int limit) {
  std::map<std::string, std::string> q = {
      {"filter[app]", appID},
      {"sort", "-uploadedDate"},
      {"limit", std::to_string(limit)},
      {"include", "preReleaseVersion,buildBetaDetail,betaAppReviewSubmission,betaBuildLocalizations,betaGroups"},
      {"limit[betaGroups]", "50"},
      {"limit[betaBuildLocalizations]", "50"},
  };
  if (!build_number.empty()) q["filter[version]"] = build_number;
  json out;
  Reply r = ascReq(s, token, "GET", "/v1/builds?" + formQuery(q), nullptr, &out);
  if (!r.ok()) return base::Fail(r.error());
  JaList l = jaList(out);
  JaIndex inc(l.Included);
  std::vector<TfBuild> builds;
  builds.reserve(l.Data.size());
  for (const JaRes& b : l.Data) builds.push_back(buildFrom(b, inc));
  return builds;
}

base::Result<TfRecord::TestInfo> TfRecord::readTestInfo(TestInfo* partial) {
  TestInfo ti;
  auto done = [&]() -> TestInfo& {
    if (partial) *partial = ti;
    return ti;
  };
  const std::string app = httpc::EscapePathSegment(appID);
  json locs;
  Reply r = ascReq(s, token, "GET", "/v1/apps/" + app + "/betaAppLocalizations?limit=50", nullptr, &locs);
  if (!r.ok()) {
    done();
    return base::Fail(r.error());
  }
  const JaList locList = jaList(locs);
  if (const JaRes* loc = chosenLocalization(locList.Data)) {
    ti.locID = loc->ID;
    ti.info.set_feedback_email(loc->attr("feedbackEmail"));
    ti.info.set_description(loc->attr("description"));
  }

  json detail;
  r = ascReq(s, token, "GET", "/v1/apps/" + app + "/betaAppReviewDetail", nullptr, &detail);
  if (!r.ok()) {
    done();
    return base::Fail(r.error());
  }
  JaOne one = jaOne(detail);
  if (!one.Data) return done();
  const JaRes& d = *one.Data;
  ti.reviewID = d.ID;
  v1::TestFlightTestInfo& i = ti.info;
  i.set_contact_first_name(d.attr("contactFirstName"));
  i.set_contact_last_name(d.attr("contactLastName"));
  i.set_contact_email(d.attr("contactEmail"));
  i.set_contact_phone(d.attr("contactPhone"));
  i.set_sign_in_required(boolAttr(d, "demoAccountRequired"));
  i.set_demo_user(d.attr("demoAccountName"));
  i.set_notes(d.attr("notes"));
  // The stored password is only told about, never read back.
  i.set_has_demo_password(!d.attr("demoAccountPassword").empty());
  return done();
}

std::vector<std::string> testInfoMissing(const v1::TestFlightTestInfo* ti) {
  const v1::TestFlightTestInfo& t = ti ? *ti : v1::TestFlightTestInfo::default_instance();
  auto blank = [](const std::string& v) { return base::TrimSpace(v).empty(); };
  std::vector<std::string> missing;
  if (blank(t.description())) missing.emplace_back("What your app does");
  if (blank(t.feedback_email())) missing.emplace_back("Feedback email");
  if (blank(t.contact_first_name()) || blank(t.contact_last_name())) missing.emplace_back("Contact name");
  if (blank(t.contact_email())) missing.emplace_back("Contact email");
  if (blank(t.contact_phone())) missing.emplace_back("Contact phone");
  if (t.sign_in_required() && (blank(t.demo_user()) || !t.has_demo_password())) {
    missing.emplace_back("A sign-in for Apple’s reviewer");
  }
  return missing;
}

base::Result<std::string> TfRecord::setTestInfo(const v1::TestFlightTestInfo* ti) {
  const v1::TestFlightTestInfo& t = ti ? *ti : v1::TestFlightTestInfo::default_instance();
  auto read = readTestInfo();
  if (!read) return base::Fail(read.error());

  json locAttrs = {{"feedbackEmail", trimmed(t.feedback_email())}, {"description", trimmed(t.description())}};
  Reply r;
  if (!read->locID.empty()) {
    json body = {{"data", {{"type", "betaAppLocalizations"}, {"id", read->locID}, {"attributes", locAttrs}}}};
    r = ascReq(s, token, "PATCH", "/v1/betaAppLocalizations/" + httpc::EscapePathSegment(read->locID), &body, nullptr);
  } else {
    locAttrs["locale"] = kTfLocaleDefault;
    json body = {{"data",
                  {{"type", "betaAppLocalizations"},
                   {"attributes", locAttrs},
                   {"relationships", {{"app", {{"data", {{"type", "apps"}, {"id", appID}}}}}}}}}};
    r = ascReq(s, token, "POST", "/v1/betaAppLocalizations", &body, nullptr);
  }
  if (!r.ok()) return base::Fail(r.error());
  if (read->reviewID.empty()) return base::Fail("Apple didn’t return this app’s review details");

  json attrs = {
      {"contactFirstName", trimmed(t.contact_first_name())}, {"contactLastName", trimmed(t.contact_last_name())},
      {"contactEmail", trimmed(t.contact_email())},          {"contactPhone", trimmed(t.contact_phone())},
      {"demoAccountRequired", t.sign_in_required()},         {"notes", trimmed(t.notes())},
  };
  if (t.sign_in_required()) {
    attrs["demoAccountName"] = trimmed(t.demo_user());
    // A password is sent as typed; an empty one keeps the stored one.
    if (!t.demo_password().empty()) attrs["demoAccountPassword"] = t.demo_password();
  }
  json body = {{"data", {{"type", "betaAppReviewDetails"}, {"id", read->reviewID}, {"attributes", attrs}}}};
  r = ascReq(s, token, "PATCH", "/v1/betaAppReviewDetails/" + httpc::EscapePathSegment(read->reviewID), &body, nullptr);
  if (!r.ok()) return base::Fail(r.error());
  return std::string("Saved.");
}

std::vector<v1::TestFlightFeedback> TfRecord::feedback(const std::map<std::string, std::string>& versions) {
  std::mutex mu;
  std::vector<v1::TestFlightFeedback> all;
  const std::string query = formQuery({{"limit", "30"}, {"sort", "-createdDate"}, {"include", "build,tester"}});
  auto collect = [&](std::string_view kind) {
    json out;
    Reply r =
        ascReq(s, token, "GET", "/v1/apps/" + httpc::EscapePathSegment(appID) + "/" + std::string(kind) + "?" + query,
               nullptr, &out);
    if (!r.ok()) return;
    JaList l = jaList(out);
    JaIndex inc(l.Included);
    const bool crash = kind == kCrashKind;
    for (const JaRes& res : l.Data) {
      v1::TestFlightFeedback f = feedbackFrom(res, crash, inc, versions);
      std::lock_guard lock(mu);
      all.push_back(std::move(f));
    }
  };
  // The screenshots on a thread of their own, the crashes here; both end
  // before the list is sorted.
  {
    base::ThreadSet tasks;
    goOrRun(tasks, [&collect] { collect(kScreenshotKind); });
    collect(kCrashKind);
  }

  std::stable_sort(all.begin(), all.end(), [](const v1::TestFlightFeedback& a, const v1::TestFlightFeedback& b) {
    return a.date() > b.date();
  });
  return all;
}

base::Result<std::string> TfRecord::crashLog(const std::string& id) {
  json out;
  Reply r = ascReq(s, token, "GET", "/v1/betaFeedbackCrashSubmissions/" + httpc::EscapePathSegment(id) + "/crashLog",
                   nullptr, &out);
  if (!r.ok()) return base::Fail(r.error());
  JaOne one = jaOne(out);
  if (one.Data) {
    std::string text = one.Data->attr("logText");
    if (!text.empty()) return text;
  }
  return base::Fail(InvalidArg("Apple has no log for this crash."));
}

}  // namespace quenlor::publish
