// Versions, builds, encryption, releases and submission: the writes that
// move an App Store version through its life. Each runs on a loaded record
// and reads no answer body except the new review submission's id.
#include <algorithm>

#include "agent/internal/publish/appstore.h"
#include "pkg/base/strings.h"
#include "pkg/httpc/httpc.h"

namespace quenlor::publish {

namespace {

using json = nlohmann::json;

std::string seg(const std::string& id) { return httpc::EscapePathSegment(id); }


base::Result<std::string> sent(const Reply& r, std::string answer) {
  if (!r.ok()) return base::Fail(r.error());
  return answer;
}

}  // namespace

base::Result<std::string> AsRecord::createVersion(const std::string& version_string) {
  const std::string v(base::TrimSpace(version_string));
  if (v.empty()) return base::Fail(InvalidArg("Enter a version number, like 1.1."));
  if (version) return base::Fail(InvalidArg("Version " + version->version_string() + " is already being prepared."));
  if (live && compareVersions(v, live->version_string()) <= 0)
    return base::Fail(InvalidArg("The new version has to be higher than " + live->version_string() + "."));
  json body = jaDoc({{"type", "appStoreVersions"},
                   {"attributes", {{"platform", "IOS"}, {"versionString", v}}},
                   {"relationships", {{"app", jaRel("apps", appID)}}}});
  return sent(req("POST", "/v1/appStoreVersions", &body, nullptr), "Started version " + v + ".");
}

base::Result<std::string> AsRecord::setVersion(const v1::AppStoreVersionEdit& e) {
  if (auto st = needVersion(); !st) return base::Fail(st.error());
  // Every refusal comes before the first request, so a refused edit changes nothing.
  json attrs = json::object();
  const std::string vs(base::TrimSpace(e.version_string()));
  if (!vs.empty() && vs != version->version_string()) {
    if (auto st = needEditable(); !st) return base::Fail(st.error());
    attrs["versionString"] = vs;
  }
  if (!e.release_type().empty()) {
    attrs["releaseType"] = e.release_type();
    if (e.release_type() == "SCHEDULED") {
      if (e.release_date().empty()) return base::Fail(InvalidArg("Pick the date to release it."));
      attrs["earliestReleaseDate"] = e.release_date();
    }
  }
  if (!attrs.empty()) {
    json body = jaDoc({{"type", "appStoreVersions"}, {"id", version->id()}, {"attributes", attrs}});
    if (Reply r = req("PATCH", "/v1/appStoreVersions/" + seg(version->id()), &body, nullptr); !r.ok())
      return base::Fail(r.error());
  }
  if (e.has_phased() && e.phased() != version->phased()) {
    if (e.phased()) {
      json body = jaDoc({{"type", "appStoreVersionPhasedReleases"},
                       {"attributes", {{"phasedReleaseState", "INACTIVE"}}},
                       {"relationships", {{"appStoreVersion", jaRel("appStoreVersions", version->id())}}}});
      if (Reply r = req("POST", "/v1/appStoreVersionPhasedReleases", &body, nullptr); !r.ok())
        return base::Fail(r.error());
    } else if (!phasedID.empty()) {
      if (Reply r = req("DELETE", "/v1/appStoreVersionPhasedReleases/" + seg(phasedID), nullptr, nullptr); !r.ok())
        return base::Fail(r.error());
    }
  }
  return std::string("Saved.");
}

base::Result<std::string> AsRecord::setBuild(const std::string& build_id) {
  if (auto st = needEditable(); !st) return base::Fail(st.error());
  json body = jaDoc({{"type", "builds"}, {"id", build_id}});
  return sent(req("PATCH", "/v1/appStoreVersions/" + seg(version->id()) + "/relationships/build", &body, nullptr),
              "Build picked.");
}

base::Result<std::string> AsRecord::setEncryption(bool uses_non_exempt) {
  if (auto st = needVersion(); !st) return base::Fail(st.error());
  const std::string& build = version->build_id();
  if (build.empty()) return base::Fail(InvalidArg("Pick a build first."));
  json body = jaDoc({{"type", "builds"}, {"id", build}, {"attributes", {{"usesNonExemptEncryption", uses_non_exempt}}}});
  return sent(req("PATCH", "/v1/builds/" + seg(build), &body, nullptr),
              uses_non_exempt ? "Saved. Apple needs export compliance documents for this build in App Store Connect."
                              : "Saved.");
}

base::Result<std::string> AsRecord::releaseNow() {
  if (!version || version->state() != "PENDING_DEVELOPER_RELEASE")
    return base::Fail(InvalidArg("Only an approved version waiting for you can be released."));
  json body = jaDoc({{"type", "appStoreVersionReleaseRequests"},
                   {"relationships", {{"appStoreVersion", jaRel("appStoreVersions", version->id())}}}});
  return sent(req("POST", "/v1/appStoreVersionReleaseRequests", &body, nullptr),
              "Releasing version " + version->version_string() + ". It shows on the App Store within a few hours.");
}

base::Result<std::string> AsRecord::phasedAction(const std::string& action) {
  if (phasedLiveID.empty()) return base::Fail(InvalidArg("No phased release is running."));
  struct Step {
    std::string_view action, state, answer;
  };
  static constexpr Step kSteps[] = {
      {"pause", "PAUSED", "Paused the rollout."},
      {"resume", "ACTIVE", "Rollout resumed."},
      {"complete", "COMPLETE", "Releasing to everyone now."},
  };
  const Step* step = std::find_if(std::begin(kSteps), std::end(kSteps),
                                  [&](const Step& s) { return s.action == action; });
  if (step == std::end(kSteps)) return base::Fail(InvalidArg("Unknown action."));
  json body = jaDoc({{"type", "appStoreVersionPhasedReleases"},
                   {"id", phasedLiveID},
                   {"attributes", {{"phasedReleaseState", step->state}}}});
  return sent(req("PATCH", "/v1/appStoreVersionPhasedReleases/" + seg(phasedLiveID), &body, nullptr),
              std::string(step->answer));
}

base::Result<std::string> AsRecord::submit() {
  if (auto st = needEditable(); !st) return base::Fail(st.error());
  if (subState == "IN_REVIEW" || subState == "WAITING_FOR_REVIEW")
    return base::Fail(InvalidArg("It\u2019s already with App Review."));

  std::string sub = submission;
  if (sub.empty()) {
    json body = jaDoc({{"type", "reviewSubmissions"},
                     {"attributes", {{"platform", "IOS"}}},
                     {"relationships", {{"app", jaRel("apps", appID)}}}});
    json out;
    if (Reply r = req("POST", "/v1/reviewSubmissions", &body, &out); !r.ok()) return base::Fail(r.error());
    JaOne made = jaOne(out);
    if (!made.Data || made.Data->ID.empty()) return base::Fail("Apple didn\u2019t start a review submission");
    sub = made.Data->ID;
  }

  // A submission left by an earlier attempt may hold the version already;
  // adding it twice is refused by App Store Connect. The items name their
  // version only when it is included: App Store Connect sends a
  // relationship's linkage with its include alone.
  bool carried = false;
  json items;
  if (req("GET",
          "/v1/reviewSubmissions/" + seg(sub) + "/items?" +
              formQuery({{"include", "appStoreVersion"}, {"limit", "50"}}),
          nullptr, &items)
          .ok()) {
    for (const JaRes& item : jaList(items).Data) {
      auto ids = item.relIDs("appStoreVersion");
      if (std::find(ids.begin(), ids.end(), version->id()) != ids.end()) carried = true;
    }
  }
  if (!carried) {
    json body = jaDoc({{"type", "reviewSubmissionItems"},
                     {"relationships",
                      {{"reviewSubmission", jaRel("reviewSubmissions", sub)},
                       {"appStoreVersion", jaRel("appStoreVersions", version->id())}}}});
    if (Reply r = req("POST", "/v1/reviewSubmissionItems", &body, nullptr); !r.ok()) return base::Fail(r.error());
  }

  json body = jaDoc({{"type", "reviewSubmissions"}, {"id", sub}, {"attributes", {{"submitted", true}}}});
  return sent(req("PATCH", "/v1/reviewSubmissions/" + seg(sub), &body, nullptr),
              "Sent version " + version->version_string() + " to App Review. It usually takes a day or two.");
}

base::Result<std::string> AsRecord::cancelSubmission() {
  if (submission.empty() ||
      (subState != "IN_REVIEW" && subState != "UNRESOLVED_ISSUES" && subState != "WAITING_FOR_REVIEW"))
    return base::Fail(InvalidArg("Nothing is with App Review right now."));
  json body = jaDoc({{"type", "reviewSubmissions"}, {"id", submission}, {"attributes", {{"canceled", true}}}});
  return sent(req("PATCH", "/v1/reviewSubmissions/" + seg(submission), &body, nullptr),
              "Took it back from App Review. You can change it and send it again.");
}

}  // namespace quenlor::publish
