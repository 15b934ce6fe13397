// The stores' stand-in, App Store Connect: version creation and changes, build attachment, the build's encryption answer, release requests, phased releases, review submissions.
#include <algorithm>

#include "pkg/base/rfc3339.h"
#include "testsupport/store_standin_asc_internal.h"

namespace quenlor::testsupport {

using namespace asc;  // NOLINT(google-build-using-namespace): the stand-in's own helpers

namespace {

const std::set<std::string> kEditable = {"PREPARE_FOR_SUBMISSION", "REJECTED", "METADATA_REJECTED",
                                         "DEVELOPER_REJECTED", "INVALID_BINARY"};
/// States of a version that was never on sale and is not finished with.
const std::set<std::string> kUnreleased = {"PREPARE_FOR_SUBMISSION", "DEVELOPER_REJECTED", "REJECTED",
                                           "METADATA_REJECTED", "INVALID_BINARY", "WAITING_FOR_REVIEW",
                                           "IN_REVIEW", "PENDING_DEVELOPER_RELEASE", "PENDING_APPLE_RELEASE"};

std::string StateOf(const StoreStandIn::AscVersion& v) {
  return v.appVersionState.empty() ? v.appStoreState : v.appVersionState;
}
void SetState(StoreStandIn::AscVersion& v, const std::string& store_state, const std::string& version_state) {
  v.appStoreState = store_state;
  if (!v.appVersionState.empty()) v.appVersionState = version_state;
}

Reply AttrInvalid(std::string detail) {
  return EntityError("ENTITY_ERROR.ATTRIBUTE.INVALID", "An attribute value is invalid.", std::move(detail));
}
Reply StateError(std::string detail) {
  return EntityError("ENTITY_ERROR", "The request entity is not valid for this resource state", std::move(detail));
}

}  // namespace

std::vector<std::string> StoreStandIn::ReleaseRequests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->releaseRequests;
}

std::optional<StandIn::Reply> StoreStandIn::Impl::AsWrite(const StandIn::Request& req,
                                                          const std::vector<std::string>& s, const Call& call) {
  const std::string& m = req.method;

  // POST /v1/appStoreVersions
  if (s.size() == 2 && s[1] == "appStoreVersions" && m == "POST") {
    OJson data;
    if (auto bad = ReadData(req, "appStoreVersions", "", &data)) return *bad;
    if (auto bad = UnknownAttributes(data, "appStoreVersions",
                                     {"platform", "versionString", "copyright", "releaseType", "earliestReleaseDate"}))
      return *bad;
    std::string app_id;
    if (auto bad = RelId(data, "app", "apps", &app_id)) return *bad;
    if (FindById(apps, app_id) == nullptr) return RelationshipMissing("app", "apps", app_id);
    const OJson attrs = data.value("attributes", OJson::object());
    for (const char* k : {"platform", "versionString"})
      if (!attrs.contains(k) || !attrs[k].is_string() || attrs[k].get<std::string>().empty())
        return EntityError("ENTITY_ERROR.ATTRIBUTE.REQUIRED", "The provided entity is missing a required attribute",
                           std::string("You must provide a value for the attribute '") + k + "' with this request");
    const std::string platform = attrs["platform"], vs = attrs["versionString"];
    if (platform != "IOS" && platform != "MAC_OS" && platform != "TV_OS" && platform != "VISION_OS")
      return AttrInvalid("'" + platform + "' is not a valid value for 'platform'");
    for (const auto& v : versions) {
      if (v.appId != app_id || v.platform != platform) continue;
      if (v.versionString == vs) return AttrInvalid("You've already used this version number");
      if (kUnreleased.count(StateOf(v)))
        return StateError("You cannot create a new version of the App in the current state.");
    }
    AscVersion v;
    v.id = NewId("e0e0e0e0");
    v.appId = app_id;
    v.platform = platform;
    v.versionString = vs;
    v.createdDate = base::FormatRFC3339(std::chrono::system_clock::now(), base::TimeZone::kUTC);
    versions.push_back(v);
    return call.One(201, VersionRes(versions.back()));
  }

  // PATCH /v1/appStoreVersions/<id>
  if (s.size() == 3 && s[1] == "appStoreVersions" && m == "PATCH") {
    AscVersion* v = FindById(versions, s[2]);
    if (v == nullptr) return NotFound("appStoreVersions", s[2]);
    OJson data;
    if (auto bad = ReadData(req, "appStoreVersions", s[2], &data)) return *bad;
    if (auto bad = UnknownAttributes(data, "appStoreVersions",
                                     {"versionString", "releaseType", "earliestReleaseDate", "copyright", "downloadable",
                                      "reviewType"}))
      return *bad;
    const OJson attrs = data.value("attributes", OJson::object());
    for (const auto& [k, val] : attrs.items())
      if (k != "downloadable" && !val.is_string() && !(val.is_null() && k != "versionString"))
        return EntityError("ENTITY_ERROR.ATTRIBUTE.TYPE", "An attribute in the provided entity has the wrong type",
                           "'" + k + "' must be a string");
    const bool editable = kEditable.count(StateOf(*v)) != 0;
    if (attrs.contains("versionString")) {
      const std::string vs = attrs["versionString"];
      if (vs.empty()) return AttrInvalid("'versionString' can not be empty");
      if (vs != v->versionString && !editable)
        return EntityError("ENTITY_ERROR.ATTRIBUTE.INVALID.INVALID_STATE", "An attribute value is invalid.",
                           "The attribute 'versionString' can not be edited at this time");
      for (const auto& other : versions)
        if (other.id != v->id && other.appId == v->appId && other.platform == v->platform &&
            other.versionString == vs)
          return AttrInvalid("You've already used this version number");
    }
    std::string type = v->releaseType;
    if (attrs.contains("releaseType")) {
      type = attrs["releaseType"].is_string() ? attrs["releaseType"].get<std::string>() : "";
      if (type != "MANUAL" && type != "AFTER_APPROVAL" && type != "SCHEDULED")
        return AttrInvalid("'" + attrs["releaseType"].dump() + "' is not a valid value for 'releaseType'");
    }
    std::string date = v->earliestReleaseDate;
    if (attrs.contains("earliestReleaseDate")) {
      date = attrs["earliestReleaseDate"].is_string() ? attrs["earliestReleaseDate"].get<std::string>() : "";
      if (!date.empty() && !base::ParseRFC3339(date))
        return AttrInvalid("'" + date + "' is not a valid value for 'earliestReleaseDate'");
    }
    if (type == "SCHEDULED" && date.empty())
      return EntityError("ENTITY_ERROR.ATTRIBUTE.REQUIRED", "The provided entity is missing a required attribute",
                         "You must provide a value for the attribute 'earliestReleaseDate' with this request");
    if (attrs.contains("versionString")) v->versionString = attrs["versionString"];
    v->releaseType = type;
    v->earliestReleaseDate = type == "SCHEDULED" ? date : "";
    if (attrs.contains("copyright"))
      v->copyright = attrs["copyright"].is_string() ? attrs["copyright"].get<std::string>() : "";
    return call.One(200, VersionRes(*v));
  }

  // PATCH /v1/appStoreVersions/<id>/relationships/build
  if (s.size() == 5 && s[1] == "appStoreVersions" && s[3] == "relationships" && s[4] == "build") {
    if (m != "PATCH") return NoSuchPath();
    AscVersion* v = FindById(versions, s[2]);
    if (v == nullptr) return NotFound("appStoreVersions", s[2]);
    OJson body;
    if (auto bad = ReadJSONBody(req, &body)) return *bad;
    const OJson d = body.value("data", OJson(nullptr));
    if (!d.is_object() || d.value("type", "") != "builds" || !d.contains("id") || !d["id"].is_string())
      return EntityError("ENTITY_ERROR.RELATIONSHIP.INVALID",
                         "The provided entity includes a relationship with an invalid value",
                         "The relationship 'build' needs one resource of type 'builds'");
    const std::string build_id = d["id"];
    const AscBuild* b = FindById(builds, build_id);
    if (b == nullptr || b->appId != v->appId) return RelationshipMissing("build", "builds", build_id);
    if (!kEditable.count(StateOf(*v)))
      return StateError("The build of a version can not be changed in the state " + StateOf(*v));
    if (b->processingState != "VALID" || b->expired)
      return EntityError("ENTITY_ERROR.RELATIONSHIP.INVALID",
                         "The provided entity includes a relationship with an invalid value",
                         "The build is not valid for this version");
    v->buildId = build_id;
    return Reply(204);
  }

  // POST /v1/appStoreVersionReleaseRequests
  if (s.size() == 2 && s[1] == "appStoreVersionReleaseRequests" && m == "POST") {
    OJson data;
    if (auto bad = ReadData(req, "appStoreVersionReleaseRequests", "", &data)) return *bad;
    if (auto bad = UnknownAttributes(data, "appStoreVersionReleaseRequests", {})) return *bad;
    std::string version_id;
    if (auto bad = RelId(data, "appStoreVersion", "appStoreVersions", &version_id)) return *bad;
    AscVersion* v = FindById(versions, version_id);
    if (v == nullptr) return RelationshipMissing("appStoreVersion", "appStoreVersions", version_id);
    if (StateOf(*v) != "PENDING_DEVELOPER_RELEASE")
      return StateError("The version can not be released in the state " + StateOf(*v));
    SetState(*v, "READY_FOR_SALE", "READY_FOR_DISTRIBUTION");
    releaseRequests.push_back(version_id);
    Res r{"appStoreVersionReleaseRequests", NewId("e1e1e1e1")};
    return call.One(201, r);
  }

  // GET /v1/reviewSubmissions/<id>/items
  if (s.size() == 4 && s[1] == "reviewSubmissions" && s[3] == "items" && m == "GET") {
    if (auto bad = call.Check({"limit", "cursor", "include"},
                              {"reviewSubmission", "appStoreVersion", "appCustomProductPageVersion",
                               "appStoreVersionExperiment", "appEvent"}))
      return *bad;
    const AscReviewSubmission* sub = FindById(submissions, s[2]);
    if (sub == nullptr) return NotFound("reviewSubmissions", s[2]);
    std::vector<Res> list;
    for (const auto& it : sub->items) {
      Res r{"reviewSubmissionItems", it.id};
      r.attrs = {{"state", "READY_FOR_REVIEW"}};
      r.rels = {{"reviewSubmission", Ref("reviewSubmissions", it.submissionId)},
                {"appStoreVersion", Ref("appStoreVersions", it.versionId)}};
      list.push_back(std::move(r));
    }
    const bool with_versions = call.Includes().count("appStoreVersion") != 0;
    return call.List(list, [&](const Res& r) {
      std::vector<Res> out;
      if (!with_versions) return out;
      for (const auto& it : sub->items)
        if (it.id == r.id)
          if (const AscVersion* v = FindById(versions, it.versionId)) out.push_back(VersionRes(*v));
      return out;
    });
  }

  // PATCH /v1/reviewSubmissions/<id> with canceled true: App Review lets
  // the versions go, and they can be changed again. Other changes are the
  // older route's.
  if (s.size() == 3 && s[1] == "reviewSubmissions" && m == "PATCH") {
    OJson body = OJson::parse(req.body, nullptr, false);
    const OJson* attrs = nullptr;
    if (body.is_object() && body.contains("data") && body["data"].is_object() && body["data"].contains("attributes"))
      attrs = &body["data"]["attributes"];
    if (attrs == nullptr || !attrs->is_object() || !attrs->contains("canceled") || (*attrs)["canceled"] != true)
      return std::nullopt;
    auto* sub = FindById(submissions, s[2]);
    if (sub == nullptr) return NotFound("reviewSubmissions", s[2]);
    OJson data;
    if (auto bad = ReadData(req, "reviewSubmissions", s[2], &data)) return *bad;
    if (auto bad = UnknownAttributes(data, "reviewSubmissions", {"canceled"})) return *bad;
    if (sub->canceled || (sub->state != "WAITING_FOR_REVIEW" && sub->state != "IN_REVIEW" &&
                          sub->state != "UNRESOLVED_ISSUES"))
      return StateError("The review submission can not be canceled in the state " + sub->state);
    sub->canceled = true;
    sub->state = "CANCELING";
    for (const auto& it : sub->items)
      if (AscVersion* v = FindById(versions, it.versionId)) SetState(*v, "DEVELOPER_REJECTED", "DEVELOPER_REJECTED");
    Res r{"reviewSubmissions", sub->id};
    r.attrs = {{"platform", sub->platform}, {"submittedDate", nullptr}, {"state", sub->state}};
    return call.One(200, r);
  }

  return std::nullopt;
}

}  // namespace quenlor::testsupport
