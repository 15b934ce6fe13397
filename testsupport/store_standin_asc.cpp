// App Store Connect's REST API under "/api": the token check, the JSON:API
// answers of the routes the publishing code uses, and the checks of bodies.
#include <algorithm>
#include <cctype>
#include <functional>
#include <thread>

#include "pkg/base/base64.h"
#include "pkg/base/strings.h"
#include "pkg/base/utf8.h"
#include "testsupport/store_standin_asc_internal.h"

namespace quenlor::testsupport::asc {

Reply AscError(int status, std::string code, std::string title, std::string detail, OJson meta) {
  OJson e = {{"id", "e7c7a3f0-0000-4000-8000-" + std::to_string(100000000000 + status)},
             {"status", std::to_string(status)},
             {"code", std::move(code)},
             {"title", std::move(title)},
             {"detail", std::move(detail)}};
  if (!meta.is_null()) e["meta"] = std::move(meta);
  return JSONReply(status, OJson{{"errors", OJson::array({e})}});
}

Reply NotFound(std::string_view type, std::string_view id) {
  return AscError(404, "NOT_FOUND", "The specified resource does not exist",
                  "There is no resource of type '" + std::string(type) + "' with id '" + std::string(id) + "'");
}

Reply NoSuchPath() {
  return AscError(404, "NOT_FOUND", "The specified resource does not exist",
                  "The path provided does not match a defined resource type.");
}

Reply ParamError(std::string code, std::string detail) {
  const char* title = code == "PARAMETER_ERROR.ILLEGAL" ? "A parameter isn’t allowed for this request."
                                                        : "A parameter has an invalid value";
  return AscError(400, std::move(code), title, std::move(detail));
}

Reply EntityError(std::string code, std::string title, std::string detail, OJson meta) {
  return AscError(409, std::move(code), std::move(title), std::move(detail), std::move(meta));
}

const std::map<std::string, std::set<std::string>, std::less<>>& KnownFields() {
  static const auto* known = new std::map<std::string, std::set<std::string>, std::less<>>{
      {"apps",
       {"name", "bundleId", "sku", "primaryLocale", "isOrEverWasMadeForKids", "contentRightsDeclaration",
        "appStoreVersions", "builds", "preReleaseVersions", "betaGroups", "appInfos", "reviewSubmissions",
        "betaAppLocalizations", "betaAppReviewDetail", "betaTesters", "ciProduct"}},
      {"builds",
       {"version",
        "uploadedDate",
        "expirationDate",
        "expired",
        "minOsVersion",
        "processingState",
        "usesNonExemptEncryption",
        "iconAssetToken",
        "buildAudienceType",
        "app",
        "preReleaseVersion",
        "appStoreVersion",
        "betaGroups",
        "buildBetaDetail",
        "betaAppReviewSubmission",
        "individualTesters",
        "betaBuildLocalizations",
        "icons",
        "appEncryptionDeclaration",
        "diagnosticSignatures"}},
      {"preReleaseVersions", {"version", "platform", "app", "builds"}},
      {"appStoreVersions",
       {"platform",
        "versionString",
        "appStoreState",
        "appVersionState",
        "createdDate",
        "releaseType",
        "earliestReleaseDate",
        "copyright",
        "downloadable",
        "reviewType",
        "app",
        "build",
        "appStoreVersionPhasedRelease",
        "appStoreVersionLocalizations",
        "appStoreReviewDetail",
        "appStoreVersionSubmission",
        "ageRatingDeclaration",
        "routingAppCoverage",
        "appClipDefaultExperience",
        "appStoreVersionExperiments",
        "customerReviews"}},
      {"appStoreVersionPhasedReleases",
       {"phasedReleaseState", "startDate", "totalPauseDuration", "currentDayNumber", "appStoreVersion"}},
      {"appStoreVersionLocalizations",
       {"description", "locale", "keywords", "marketingUrl", "promotionalText", "supportUrl", "whatsNew",
        "appStoreVersion", "appScreenshotSets", "appPreviewSets"}},
      {"bundleIds", {"name", "platform", "identifier", "seedId", "profiles", "bundleIdCapabilities", "app"}},
      {"appInfos",
       {"appStoreState", "state", "appStoreAgeRating", "australiaAgeRating", "brazilAgeRating",
        "brazilAgeRatingV2", "franceAgeRating", "koreaAgeRating", "kidsAgeBand", "app", "ageRatingDeclaration",
        "appInfoLocalizations", "primaryCategory", "primarySubcategoryOne", "primarySubcategoryTwo",
        "secondaryCategory", "secondarySubcategoryOne", "secondarySubcategoryTwo", "territoryAgeRatings"}},
      {"appInfoLocalizations",
       {"locale", "name", "subtitle", "privacyPolicyUrl", "privacyChoicesUrl", "privacyPolicyText", "appInfo"}},
      {"appCategories", {"platforms", "subcategories", "parent"}},
      {"ageRatingDeclarations",
       {"advertising", "alcoholTobaccoOrDrugUseOrReferences", "ageAssurance", "contests", "gambling",
        "gamblingSimulated", "gunsOrOtherWeapons", "healthOrWellnessTopics", "kidsAgeBand", "lootBox",
        "medicalOrTreatmentInformation", "messagingAndChat", "parentalControls", "profanityOrCrudeHumor",
        "sexualContentGraphicAndNudity", "sexualContentOrNudity", "horrorOrFearThemes", "matureOrSuggestiveThemes",
        "unrestrictedWebAccess", "userGeneratedContent", "violenceCartoonOrFantasy", "violenceRealistic",
        "violenceRealisticProlongedGraphicOrSadistic", "ageRatingOverride", "ageRatingOverrideV2",
        "koreaAgeRatingOverride", "developerAgeRatingInfoUrl"}},
      {"appStoreReviewDetails",
       {"contactFirstName", "contactLastName", "contactPhone", "contactEmail", "demoAccountName",
        "demoAccountPassword", "demoAccountRequired", "notes", "appStoreVersion", "appStoreReviewAttachments"}},
      {"reviewSubmissions",
       {"platform", "submittedDate", "state", "app", "items", "appStoreVersionForReview", "submittedByActor",
        "lastUpdatedByActor"}},
      {"reviewSubmissionItems", {"state", "reviewSubmission", "appStoreVersion"}},
      {"betaGroups",
       {"name", "createdDate", "isInternalGroup", "hasAccessToAllBuilds", "publicLinkEnabled", "publicLinkId",
        "publicLinkLimitEnabled", "publicLinkLimit", "publicLink", "feedbackEnabled",
        "iosBuildsAvailableForAppleSiliconMac", "app", "builds", "betaTesters"}},
      {"betaTesters",
       {"firstName", "lastName", "email", "inviteType", "state", "appDevices", "apps", "betaGroups", "builds"}},
      {"buildBetaDetails", {"autoNotifyEnabled", "internalBuildState", "externalBuildState", "build"}},
      {"betaAppReviewSubmissions", {"betaReviewState", "submittedDate", "build"}},
      {"betaBuildLocalizations", {"whatsNew", "locale", "build"}},
      {"betaAppLocalizations",
       {"feedbackEmail", "marketingUrl", "privacyPolicyUrl", "tvOsPrivacyPolicy", "description", "locale", "app"}},
      {"betaAppReviewDetails",
       {"contactFirstName", "contactLastName", "contactPhone", "contactEmail", "demoAccountName", "demoAccountPassword",
        "demoAccountRequired", "notes", "app"}},
      {"betaFeedbackScreenshotSubmissions",
       {"createdDate",
        "comment",
        "email",
        "deviceModel",
        "osVersion",
        "locale",
        "timeZone",
        "architecture",
        "connectionType",
        "pairedAppleWatch",
        "appUptimeInMilliseconds",
        "diskBytesAvailable",
        "diskBytesTotal",
        "batteryPercentage",
        "screenWidthInPoints",
        "screenHeightInPoints",
        "appPlatform",
        "devicePlatform",
        "deviceFamily",
        "buildBundleId",
        "screenshots",
        "build",
        "tester"}},
      {"betaFeedbackCrashSubmissions",
       {"createdDate",
        "comment",
        "email",
        "deviceModel",
        "osVersion",
        "locale",
        "timeZone",
        "architecture",
        "connectionType",
        "pairedAppleWatch",
        "appUptimeInMilliseconds",
        "diskBytesAvailable",
        "diskBytesTotal",
        "batteryPercentage",
        "screenWidthInPoints",
        "screenHeightInPoints",
        "appPlatform",
        "devicePlatform",
        "deviceFamily",
        "buildBundleId",
        "crashLog",
        "build",
        "tester"}},
      {"betaCrashLogs", {"logText"}},
      {"devices", {"addedDate", "name", "deviceClass", "model", "udid", "platform", "status"}},
      {"users", {"username", "firstName", "lastName", "roles", "allAppsVisible", "provisioningAllowed", "visibleApps"}},
  };
  return *known;
}

OJson Ref(std::string_view type, const std::string& id) {
  if (id.empty()) return nullptr;
  return OJson{{"type", type}, {"id", id}};
}
OJson OrNull(const std::string& s) { return s.empty() ? OJson(nullptr) : OJson(s); }

std::optional<Reply> ReadJSONBody(const Request& req, OJson* body) {
  if (!base::HasPrefix(base::ToLower(req.Header("Content-Type")), "application/json"))
    return AscError(415, "ENTITY_UNSUPPORTED", "The request entity has an unsupported media type",
                    "The media type of the request entity must be application/json");
  *body = OJson::parse(req.body, nullptr, false);
  if (body->is_discarded() || !body->is_object())
    return AscError(400, "ENTITY_UNPARSABLE", "The request entity is not valid JSON",
                    "The provided entity could not be parsed as a JSON document");
  return std::nullopt;
}

std::optional<Reply> ReadData(const Request& req, std::string_view type, const std::string& id, OJson* data) {
  OJson body;
  if (auto refused = ReadJSONBody(req, &body)) return refused;
  if (!body.contains("data") || !body["data"].is_object())
    return EntityError("ENTITY_ERROR", "The provided entity is missing a required field",
                       "You must provide a value for the field (data) with this request");
  OJson& d = body["data"];
  if (!d.contains("type") || !d["type"].is_string() || d["type"].get<std::string>() != type)
    return EntityError("ENTITY_ERROR.TYPE_MISMATCH", "The provided entity includes an invalid type",
                       "The resource type must be '" + std::string(type) + "'");
  if (id.empty() && d.contains("id"))
    return EntityError("ENTITY_ERROR.ATTRIBUTE.INVALID",
                       "The provided entity includes an attribute with an invalid value",
                       "An id can not be provided when creating a resource");
  if (!id.empty() && (!d.contains("id") || !d["id"].is_string() || d["id"].get<std::string>() != id))
    return EntityError("ENTITY_ERROR.ID_MISMATCH", "The provided entity includes an invalid id",
                       "The resource id in the body must be '" + id + "', the id of the path");
  if (d.contains("attributes") && !d["attributes"].is_object())
    return EntityError("ENTITY_ERROR.ATTRIBUTE.TYPE", "The provided entity includes an attribute with an invalid type",
                       "'attributes' must be an object");
  if (d.contains("relationships") && !d["relationships"].is_object())
    return EntityError("ENTITY_ERROR.RELATIONSHIP.INVALID",
                       "The provided entity includes a relationship with an invalid value",
                       "'relationships' must be an object");
  *data = std::move(d);
  return std::nullopt;
}

std::optional<Reply> RelId(const OJson& data, const std::string& name, std::string_view type, std::string* id) {
  const OJson* rels = data.contains("relationships") ? &data["relationships"] : nullptr;
  if (rels == nullptr || !rels->contains(name))
    return EntityError("ENTITY_ERROR.RELATIONSHIP.REQUIRED", "The provided entity is missing a required relationship",
                       "You must provide a value for the relationship '" + name + "' with this request");
  const OJson& r = (*rels)[name];
  if (!r.is_object() || !r.contains("data") || !r["data"].is_object() || !r["data"].contains("type") ||
      !r["data"]["type"].is_string() || r["data"]["type"].get<std::string>() != type || !r["data"].contains("id") ||
      !r["data"]["id"].is_string() || r["data"]["id"].get<std::string>().empty())
    return EntityError(
        "ENTITY_ERROR.RELATIONSHIP.INVALID", "The provided entity includes a relationship with an invalid value",
        "The relationship '" + name + "' must be {\"data\": {\"type\": \"" + std::string(type) + "\", \"id\": ...}}");
  *id = r["data"]["id"].get<std::string>();
  return std::nullopt;
}

std::optional<Reply> UnknownAttributes(const OJson& data, std::string_view type, const std::set<std::string>& allowed) {
  if (!data.contains("attributes")) return std::nullopt;
  for (const auto& [k, v] : data["attributes"].items())
    if (!allowed.count(k))
      return EntityError(
          "ENTITY_ERROR.ATTRIBUTE.UNKNOWN", "An attribute in the provided entity is not known",
          "'" + k + "' is not a valid attribute on the resource '" + std::string(type) + "' for this request");
  return std::nullopt;
}

Reply RelationshipMissing(const std::string& name, std::string_view type, const std::string& id) {
  return EntityError(
      "ENTITY_ERROR.RELATIONSHIP.INVALID", "The provided entity includes a relationship with an invalid value",
      "The relationship '" + name + "' names a '" + std::string(type) + "' with id '" + id + "' that does not exist");
}

}  // namespace quenlor::testsupport::asc

namespace quenlor::testsupport {
namespace {

using namespace asc;  // NOLINT(google-build-using-namespace): the stand-in's own helpers

constexpr int64_t kSkew = 60;           // seconds an "iat" may lie ahead of our clock
constexpr int64_t kMaxLifetime = 1200;  // App Store Connect's limit on exp - iat

Reply NotAuthorized() {
  return AscError(
      401, "NOT_AUTHORIZED", "Authentication credentials are missing or invalid.",
      "Provide a properly configured and signed bearer token, and make sure that it has not expired. "
      "Learn more about Generating Tokens for API Requests https://developer.apple.com/go/?id=api-generating-tokens");
}

const std::set<std::string> kEditableStates = {"PREPARE_FOR_SUBMISSION", "REJECTED", "METADATA_REJECTED",
                                               "DEVELOPER_REJECTED", "INVALID_BINARY"};

}  // namespace

asc::Res StoreStandIn::Impl::VersionRes(const AscVersion& v) const {
  Res r{"appStoreVersions", v.id};
  r.attrs = {{"platform", v.platform},
             {"versionString", v.versionString},
             {"appStoreState", v.appStoreState},
             {"appVersionState", OrNull(v.appVersionState)},
             {"createdDate", OrNull(v.createdDate)},
             {"releaseType", OrNull(v.releaseType)},
             {"earliestReleaseDate", OrNull(v.earliestReleaseDate)},
             {"copyright", OrNull(v.copyright)},
             {"downloadable", true}};
  const AscPhasedRelease* p = nullptr;
  for (const AscPhasedRelease& x : phased)
    if (x.versionId == v.id) {
      p = &x;
      break;
    }
  r.rels = {{"app", Ref("apps", v.appId)},
            {"build", Ref("builds", v.buildId)},
            {"appStoreVersionPhasedRelease", p ? Ref("appStoreVersionPhasedReleases", p->id) : OJson(nullptr)},
            {"appStoreVersionLocalizations", nullptr},
            {"appStoreReviewDetail", nullptr}};
  return r;
}

StandIn::Reply StoreStandIn::Impl::Asc(const StandIn::Request& req) {
  // An added latency (SetAscLatency) passes outside the lock, so requests overlap as they would.
  std::chrono::milliseconds latency{0};
  {
    std::lock_guard lock(mu);
    latency = ascLatency;
  }
  if (latency.count() > 0) std::this_thread::sleep_for(latency);
  // The bearer token first: App Store Connect answers nothing else without it.
  {
    std::string token = BearerToken(req);
    std::string why;
    auto jwt = token.empty() ? std::nullopt : ParseJwt(token, &why);
    if (token.empty()) why = "no bearer token";
    if (jwt) {
      const auto& h = jwt->header;
      const auto& c = jwt->claims;
      std::lock_guard lock(mu);
      auto kid = h.contains("kid") && h["kid"].is_string() ? h["kid"].get<std::string>() : "";
      auto key = ascKeys.find(kid);
      int64_t now = NowSeconds();
      if (h.size() != 3 || h.value("alg", nlohmann::json()) != "ES256" || h.value("typ", nlohmann::json()) != "JWT" ||
          kid.empty()) {
        why = "header is not {\"alg\":\"ES256\",\"kid\":...,\"typ\":\"JWT\"}: " + h.dump();
      } else if (key == ascKeys.end()) {
        why = "unknown key id " + kid;
      } else if (key->second.refusalsLeft > 0) {
        --key->second.refusalsLeft;
        why = "key " + kid + " is not accepted yet";
      } else if (c.value("aud", nlohmann::json()) != "appstoreconnect-v1") {
        why = "aud is not appstoreconnect-v1";
      } else if (c.value("iss", nlohmann::json()) != key->second.issuer) {
        why = "iss is not the issuer of key " + kid;
      } else if (!c.contains("iat") || !c["iat"].is_number_integer() || !c.contains("exp") ||
                 !c["exp"].is_number_integer()) {
        why = "iat and exp must be whole numbers";
      } else if (c["iat"].get<int64_t>() > now + kSkew) {
        why = "iat lies in the future";
      } else if (c["exp"].get<int64_t>() <= now) {
        why = "the token expired";
      } else if (c["exp"].get<int64_t>() - c["iat"].get<int64_t>() > kMaxLifetime) {
        why = "exp - iat is " + std::to_string(c["exp"].get<int64_t>() - c["iat"].get<int64_t>()) + ", more than 1200";
      } else if (!VerifyES256(key->second.key.get(), jwt->signingInput, jwt->signature)) {
        why = jwt->signature.size() == 64
                  ? "the signature does not verify with key " + kid
                  : "the signature is " + std::to_string(jwt->signature.size()) + " bytes, not the 64 of r||s";
      } else {
        why.clear();
      }
    }
    if (!why.empty()) {
      Refuse("App Store Connect: " + why);
      return NotAuthorized();
    }
  }

  auto segs = PathSegments(req.path, "/api");
  // "/v2" has only routes of the areas (availability v2), tried below.
  if (!segs || segs->size() < 2 || ((*segs)[0] != "v1" && (*segs)[0] != "v2")) return NoSuchPath();
  const auto& s = *segs;
  const std::string& m = req.method;
  Call call(req, url + "/api");
  std::lock_guard lock(mu);
  if (auto tf = TestFlight(req, s, call)) return *tf;
  if (auto r = AsListing(req, s, call)) return *r;
  if (auto r = AsTexts(req, s, call)) return *r;
  if (auto r = AsMedia(req, s, call)) return *r;
  if (auto r = AsPreview(req, s, call)) return *r;
  if (auto r = AsReviews(req, s, call)) return *r;
  if (auto r = AsWrite(req, s, call)) return *r;
  if (auto r = AsMore(req, s, call)) return *r;
  if (s[0] != "v1") return NoSuchPath();

  auto findApp = [&](const std::string& id) { return FindById(apps, id); };
  auto findVersion = [&](const std::string& id) { return FindById(versions, id); };
  auto findBuild = [&](const std::string& id) { return FindById(builds, id); };
  auto phasedOf = [&](const std::string& version_id) -> AscPhasedRelease* {
    for (auto& p : phased)
      if (p.versionId == version_id) return &p;
    return nullptr;
  };

  auto appRes = [&](const AscApp& a) {
    Res r{"apps", a.id};
    r.attrs = {{"name", a.name},
               {"bundleId", a.bundleId},
               {"sku", a.sku},
               {"primaryLocale", OrNull(a.primaryLocale)},
               {"contentRightsDeclaration", OrNull(a.contentRightsDeclaration)}};
    r.rels = {{"appStoreVersions", nullptr}, {"builds", nullptr}, {"preReleaseVersions", nullptr},
              {"appInfos", nullptr}};
    return r;
  };
  auto buildRes = [&](const AscBuild& b) { return BuildRes(b); };
  auto phasedRes = [&](const AscPhasedRelease& p) {
    Res r{"appStoreVersionPhasedReleases", p.id};
    r.attrs = {{"phasedReleaseState", p.phasedReleaseState},
               {"startDate", nullptr},
               {"totalPauseDuration", 0},
               {"currentDayNumber", p.currentDayNumber}};
    return r;
  };
  auto versionRes = [&](const AscVersion& v) { return VersionRes(v); };
  auto locRes = [&](const AscLocalization& l) {
    Res r{"appStoreVersionLocalizations", l.id};
    r.attrs = {{"locale", l.locale}};
    for (const char* k : {"description", "keywords", "marketingUrl", "promotionalText", "supportUrl", "whatsNew"}) {
      auto it = l.attributes.find(k);
      r.attrs[k] = it == l.attributes.end() ? OJson(nullptr) : OJson(it->second);
    }
    r.rels = {{"appStoreVersion", Ref("appStoreVersions", l.versionId)}};
    return r;
  };
  auto bundleRes = [&](const AscBundleId& b) {
    Res r{"bundleIds", b.id};
    r.attrs = {{"name", b.name}, {"platform", b.platform}, {"identifier", b.identifier}, {"seedId", b.seedId}};
    return r;
  };
  auto submissionRes = [&](const AscReviewSubmission& sub) {
    Res r{"reviewSubmissions", sub.id};
    r.attrs = {{"platform", sub.platform}, {"submittedDate", nullptr}, {"state", sub.state}};
    OJson items = OJson::array();
    for (const auto& it : sub.items) items.push_back(Ref("reviewSubmissionItems", it.id));
    r.rels = {{"app", Ref("apps", sub.appId)}, {"items", items}};
    return r;
  };
  auto itemRes = [&](const AscReviewItem& it) {
    Res r{"reviewSubmissionItems", it.id};
    r.attrs = {{"state", "READY_FOR_REVIEW"}};
    r.rels = {{"reviewSubmission", Ref("reviewSubmissions", it.submissionId)},
              {"appStoreVersion", Ref("appStoreVersions", it.versionId)}};
    return r;
  };

  // ---- apps ----
  if (s[1] == "apps" && s.size() == 2 && m == "GET") {
    if (auto bad = call.Check(
            {"filter[bundleId]", "filter[name]", "filter[sku]", "filter[id]", "limit", "sort", "cursor", "include"},
            {"appStoreVersions", "builds", "preReleaseVersions"}))
      return *bad;
    auto bundle = call.Filter("bundleId"), name = call.Filter("name"), sku = call.Filter("sku"), id = call.Filter("id");
    std::vector<Res> list;
    for (const auto& a : apps)
      if (Call::Matches(bundle, a.bundleId) && Call::Matches(name, a.name) && Call::Matches(sku, a.sku) &&
          Call::Matches(id, a.id))
        list.push_back(appRes(a));
    if (auto bad = SortByAttr(call, list, {"name", "bundleId", "sku"})) return *bad;
    return call.List(list, nullptr);
  }
  if (s[1] == "apps" && s.size() == 3 && m == "GET") {
    if (auto bad = call.Check({"include"}, {"appStoreVersions", "builds", "preReleaseVersions"})) return *bad;
    const AscApp* a = findApp(s[2]);
    if (a == nullptr) return NotFound("apps", s[2]);
    return call.One(200, appRes(*a));
  }
  if (s[1] == "apps" && s.size() == 4 && s[3] == "appStoreVersions" && m == "GET") {
    if (auto bad = call.Check({"filter[platform]", "filter[versionString]", "filter[appStoreState]",
                               "filter[appVersionState]", "filter[id]", "limit", "cursor", "include"},
                              {"app", "build", "appStoreVersionPhasedRelease", "appStoreVersionLocalizations",
                               "appStoreReviewDetail", "ageRatingDeclaration", "appStoreVersionSubmission"}))
      return *bad;
    if (findApp(s[2]) == nullptr) return NotFound("apps", s[2]);
    auto platform = call.Filter("platform"), vs = call.Filter("versionString"), st = call.Filter("appStoreState"),
         avs = call.Filter("appVersionState"), id = call.Filter("id");
    std::vector<Res> list;
    for (const auto& v : versions)
      if (v.appId == s[2] && Call::Matches(platform, v.platform) && Call::Matches(vs, v.versionString) &&
          Call::Matches(st, v.appStoreState) && Call::Matches(avs, v.appVersionState) && Call::Matches(id, v.id))
        list.push_back(versionRes(v));
    auto inc = call.Includes();
    return call.List(list, [&](const Res& r) {
      std::vector<Res> out;
      const AscVersion* v = findVersion(r.id);
      if (inc.count("build") && !v->buildId.empty())
        if (const auto* b = findBuild(v->buildId)) out.push_back(buildRes(*b));
      if (inc.count("appStoreVersionPhasedRelease"))
        if (const auto* p = phasedOf(v->id)) out.push_back(phasedRes(*p));
      if (inc.count("app"))
        if (const auto* a = findApp(v->appId)) out.push_back(appRes(*a));
      return out;
    });
  }

  // ---- phased releases ----
  if (s[1] == "appStoreVersions" && s.size() == 4 && s[3] == "appStoreVersionPhasedRelease" && m == "GET") {
    if (auto bad = call.Check({}, {})) return *bad;
    if (findVersion(s[2]) == nullptr) return NotFound("appStoreVersions", s[2]);
    const AscPhasedRelease* p = phasedOf(s[2]);
    if (p == nullptr)
      return JSONReply(200, OJson{{"data", nullptr}, {"links", {{"self", call.base() + req.path.substr(4)}}}});
    return call.One(200, phasedRes(*p));
  }
  if (s[1] == "appStoreVersionPhasedReleases" && s.size() == 2 && m == "POST") {
    OJson data;
    if (auto bad = ReadData(req, "appStoreVersionPhasedReleases", "", &data)) return *bad;
    if (auto bad = UnknownAttributes(data, "appStoreVersionPhasedReleases", {"phasedReleaseState"})) return *bad;
    std::string version_id;
    if (auto bad = RelId(data, "appStoreVersion", "appStoreVersions", &version_id)) return *bad;
    if (findVersion(version_id) == nullptr)
      return RelationshipMissing("appStoreVersion", "appStoreVersions", version_id);
    if (phasedOf(version_id) != nullptr)
      return EntityError("ENTITY_ERROR.RELATIONSHIP.INVALID",
                         "The provided entity includes a relationship with an invalid value",
                         "The version already has a phased release");
    std::string state = "INACTIVE";
    if (data.contains("attributes") && data["attributes"].contains("phasedReleaseState")) {
      const auto& v = data["attributes"]["phasedReleaseState"];
      if (!v.is_string() || (v != "INACTIVE" && v != "ACTIVE"))
        return EntityError(
            "ENTITY_ERROR.ATTRIBUTE.INVALID", "An attribute value is invalid.",
            "'" + v.dump() + "' is not a valid value for 'phasedReleaseState' when creating a phased release");
      state = v.get<std::string>();
    }
    phased.push_back(AscPhasedRelease{NewId("d0d0d0d0"), version_id, state, 0});
    return call.One(201, phasedRes(phased.back()));
  }
  if (s[1] == "appStoreVersionPhasedReleases" && s.size() == 3 && (m == "PATCH" || m == "DELETE")) {
    auto it = std::find_if(phased.begin(), phased.end(), [&](const AscPhasedRelease& p) { return p.id == s[2]; });
    if (it == phased.end()) return NotFound("appStoreVersionPhasedReleases", s[2]);
    if (m == "DELETE") {
      phased.erase(it);
      return Reply(204);
    }
    OJson data;
    if (auto bad = ReadData(req, "appStoreVersionPhasedReleases", s[2], &data)) return *bad;
    if (auto bad = UnknownAttributes(data, "appStoreVersionPhasedReleases", {"phasedReleaseState"})) return *bad;
    if (data.contains("attributes") && data["attributes"].contains("phasedReleaseState")) {
      const auto& v = data["attributes"]["phasedReleaseState"];
      if (!v.is_string() || (v != "ACTIVE" && v != "PAUSED" && v != "COMPLETE"))
        return EntityError("ENTITY_ERROR.ATTRIBUTE.INVALID", "An attribute value is invalid.",
                           "'" + v.dump() + "' is not a valid value for 'phasedReleaseState'");
      if (it->phasedReleaseState == "COMPLETE")
        return EntityError("ENTITY_ERROR.ATTRIBUTE.INVALID", "An attribute value is invalid.",
                           "A completed phased release can not be changed");
      it->phasedReleaseState = v.get<std::string>();
    }
    return call.One(200, phasedRes(*it));
  }

  // ---- review submissions ----
  if (s[1] == "reviewSubmissions" && s.size() == 2 && m == "POST") {
    OJson data;
    if (auto bad = ReadData(req, "reviewSubmissions", "", &data)) return *bad;
    if (auto bad = UnknownAttributes(data, "reviewSubmissions", {"platform"})) return *bad;
    std::string app_id;
    if (auto bad = RelId(data, "app", "apps", &app_id)) return *bad;
    if (findApp(app_id) == nullptr) return RelationshipMissing("app", "apps", app_id);
    std::string platform = "IOS";
    if (data.contains("attributes") && data["attributes"].contains("platform")) {
      const auto& p = data["attributes"]["platform"];
      if (!p.is_string() || (p != "IOS" && p != "MAC_OS" && p != "TV_OS" && p != "VISION_OS"))
        return EntityError("ENTITY_ERROR.ATTRIBUTE.INVALID", "An attribute value is invalid.",
                           "'" + p.dump() + "' is not a valid value for 'platform'");
      platform = p.get<std::string>();
    }
    for (const auto& sub : submissions)
      if (sub.appId == app_id && sub.platform == platform && !sub.submitted && !sub.canceled)
        return EntityError("ENTITY_ERROR", "The request entity is not valid for this resource state",
                           "There is another review submission in progress for this app and platform");
    AscReviewSubmission sub;
    sub.id = NewId("f0f0f0f0");
    sub.appId = app_id;
    sub.platform = platform;
    submissions.push_back(sub);
    return call.One(201, submissionRes(submissions.back()));
  }
  if (s[1] == "reviewSubmissionItems" && s.size() == 2 && m == "POST") {
    OJson data;
    if (auto bad = ReadData(req, "reviewSubmissionItems", "", &data)) return *bad;
    if (auto bad = UnknownAttributes(data, "reviewSubmissionItems", {})) return *bad;
    std::string sub_id, version_id;
    if (auto bad = RelId(data, "reviewSubmission", "reviewSubmissions", &sub_id)) return *bad;
    if (auto bad = RelId(data, "appStoreVersion", "appStoreVersions", &version_id)) return *bad;
    auto sub = std::find_if(submissions.begin(), submissions.end(), [&](const auto& x) { return x.id == sub_id; });
    if (sub == submissions.end()) return RelationshipMissing("reviewSubmission", "reviewSubmissions", sub_id);
    AscVersion* v = findVersion(version_id);
    if (v == nullptr) return RelationshipMissing("appStoreVersion", "appStoreVersions", version_id);
    if (sub->submitted || sub->canceled)
      return EntityError("ENTITY_ERROR", "The request entity is not valid for this resource state",
                         "Items can not be added to a review submission that was submitted");
    if (v->appId != sub->appId)
      return EntityError("ENTITY_ERROR.RELATIONSHIP.INVALID",
                         "The provided entity includes a relationship with an invalid value",
                         "The version belongs to another app than the review submission");
    for (const auto& it : sub->items)
      if (it.versionId == version_id)
        return EntityError("ENTITY_ERROR", "The request entity is not valid for this resource state",
                           "The version is already an item of this review submission");
    std::string state = v->appVersionState.empty() ? v->appStoreState : v->appVersionState;
    if (!kEditableStates.count(state))
      return EntityError("ENTITY_ERROR.ATTRIBUTE.INVALID", "An attribute value is invalid.",
                         "The version can not be submitted for review in the state " + state);
    if (v->buildId.empty()) {
      OJson meta = {
          {"associatedErrors",
           {{"/v1/appStoreVersions/" + version_id,
             OJson::array({{{"code", "ENTITY_ERROR.RELATIONSHIP.REQUIRED"},
                            {"detail", "You must choose a build for this version before you submit it."}}})}}}};
      return EntityError("ENTITY_ERROR", "The request entity is not valid for this resource state",
                         "The version is not ready to be submitted for review", std::move(meta));
    }
    sub->items.push_back(AscReviewItem{NewId("a0a0a0a0"), sub_id, version_id});
    return call.One(201, itemRes(sub->items.back()));
  }
  if (s[1] == "reviewSubmissions" && s.size() == 3 && (m == "PATCH" || m == "GET")) {
    auto sub = std::find_if(submissions.begin(), submissions.end(), [&](const auto& x) { return x.id == s[2]; });
    if (sub == submissions.end()) return NotFound("reviewSubmissions", s[2]);
    if (m == "GET") {
      if (auto bad = call.Check({"include"}, {"app", "items"})) return *bad;
      return call.One(200, submissionRes(*sub));
    }
    OJson data;
    if (auto bad = ReadData(req, "reviewSubmissions", s[2], &data)) return *bad;
    if (auto bad = UnknownAttributes(data, "reviewSubmissions", {"submitted", "canceled", "platform"})) return *bad;
    const OJson attrs = data.value("attributes", OJson::object());
    for (const char* k : {"submitted", "canceled"})
      if (attrs.contains(k) && !attrs[k].is_boolean())
        return EntityError("ENTITY_ERROR.ATTRIBUTE.TYPE", "An attribute in the provided entity has the wrong type",
                           std::string("'") + k + "' must be a boolean");
    if (attrs.value("submitted", false)) {
      if (sub->submitted || sub->canceled)
        return EntityError("ENTITY_ERROR", "The request entity is not valid for this resource state",
                           "The review submission was submitted already");
      if (sub->items.empty())
        return EntityError("ENTITY_ERROR", "The request entity is not valid for this resource state",
                           "A review submission needs at least one item to be submitted");
      sub->submitted = true;
      sub->state = "WAITING_FOR_REVIEW";
      for (const auto& it : sub->items)
        if (AscVersion* v = findVersion(it.versionId)) {
          v->appStoreState = "WAITING_FOR_REVIEW";
          if (!v->appVersionState.empty()) v->appVersionState = "WAITING_FOR_REVIEW";
        }
    }
    if (attrs.value("canceled", false)) {
      sub->canceled = true;
      sub->state = "CANCELING";
    }
    return call.One(200, submissionRes(*sub));
  }

  // ---- version localizations ----
  if (s[1] == "appStoreVersions" && s.size() == 4 && s[3] == "appStoreVersionLocalizations" && m == "GET") {
    if (auto bad = call.Check({"filter[locale]", "limit", "cursor", "include"},
                              {"appStoreVersion", "appScreenshotSets", "appPreviewSets"}))
      return *bad;
    if (findVersion(s[2]) == nullptr) return NotFound("appStoreVersions", s[2]);
    auto locale = call.Filter("locale");
    std::vector<Res> list;
    for (const auto& l : localizations)
      if (l.versionId == s[2] && Call::Matches(locale, l.locale)) list.push_back(locRes(l));
    return call.List(list, nullptr);
  }
  if (s[1] == "appStoreVersionLocalizations" && s.size() == 3 && m == "PATCH") {
    auto loc = std::find_if(localizations.begin(), localizations.end(), [&](const auto& l) { return l.id == s[2]; });
    if (loc == localizations.end()) return NotFound("appStoreVersionLocalizations", s[2]);
    OJson data;
    if (auto bad = ReadData(req, "appStoreVersionLocalizations", s[2], &data)) return *bad;
    static const std::map<std::string, size_t> kLimits = {{"description", 4000},  {"keywords", 100},
                                                          {"marketingUrl", 2000}, {"promotionalText", 170},
                                                          {"supportUrl", 2000},   {"whatsNew", 4000}};
    std::set<std::string> allowed;
    for (const auto& [k, n] : kLimits) allowed.insert(k);
    if (auto bad = UnknownAttributes(data, "appStoreVersionLocalizations", allowed)) return *bad;
    const OJson attrs = data.value("attributes", OJson::object());
    const AscVersion* v = findVersion(loc->versionId);
    std::string state = v == nullptr ? "" : (v->appVersionState.empty() ? v->appStoreState : v->appVersionState);
    for (const auto& [k, val] : attrs.items()) {
      if (!val.is_string() && !val.is_null())
        return EntityError("ENTITY_ERROR.ATTRIBUTE.TYPE", "An attribute in the provided entity has the wrong type",
                           "'" + k + "' must be a string");
      if (val.is_string() &&
          base::CutRunes(val.get<std::string>(), kLimits.at(k)).size() < val.get<std::string>().size())
        return EntityError("ENTITY_ERROR.ATTRIBUTE.INVALID", "An attribute value is invalid.",
                           "'" + k + "' can not be longer than " + std::to_string(kLimits.at(k)) + " characters");
      if (k != "promotionalText" && !kEditableStates.count(state))
        return EntityError("ENTITY_ERROR.ATTRIBUTE.INVALID.INVALID_STATE", "An attribute value is invalid.",
                           "The attribute '" + k + "' can not be edited at this time");
    }
    for (const auto& [k, val] : attrs.items()) {
      if (val.is_null()) {
        loc->attributes.erase(k);
      } else {
        loc->attributes[k] = val.get<std::string>();
      }
    }
    return call.One(200, locRes(*loc));
  }

  // ---- bundle ids ----
  if (s[1] == "bundleIds" && s.size() == 2 && m == "GET") {
    if (auto bad = call.Check({"filter[identifier]", "filter[name]", "filter[platform]", "filter[id]", "filter[seedId]",
                               "sort", "limit", "cursor", "include"},
                              {"profiles", "bundleIdCapabilities", "app"}))
      return *bad;
    auto ident = call.Filter("identifier"), name = call.Filter("name"), plat = call.Filter("platform"),
         id = call.Filter("id");
    std::vector<Res> list;
    for (const auto& b : bundleIds) {
      // filter[identifier] matches identifiers that begin with a value, as App Store Connect's does.
      bool identOk = ident.empty() || std::any_of(ident.begin(), ident.end(), [&](const std::string& x) {
                       return base::HasPrefix(b.identifier, x);
                     });
      if (identOk && Call::Matches(name, b.name) && Call::Matches(plat, b.platform) && Call::Matches(id, b.id))
        list.push_back(bundleRes(b));
    }
    if (auto bad = SortByAttr(call, list, {"name", "platform", "identifier", "seedId", "id"})) return *bad;
    return call.List(list, nullptr);
  }
  if (s[1] == "bundleIds" && s.size() == 2 && m == "POST") {
    OJson data;
    if (auto bad = ReadData(req, "bundleIds", "", &data)) return *bad;
    if (auto bad = UnknownAttributes(data, "bundleIds", {"identifier", "name", "platform", "seedId"})) return *bad;
    const OJson attrs = data.value("attributes", OJson::object());
    for (const char* k : {"identifier", "name", "platform"})
      if (!attrs.contains(k) || !attrs[k].is_string() || attrs[k].get<std::string>().empty())
        return EntityError("ENTITY_ERROR.ATTRIBUTE.REQUIRED", "The provided entity is missing a required attribute",
                           std::string("You must provide a value for the attribute '") + k + "' with this request");
    std::string ident = attrs["identifier"], name = attrs["name"], platform = attrs["platform"];
    if (platform != "IOS" && platform != "MAC_OS" && platform != "UNIVERSAL")
      return EntityError("ENTITY_ERROR.ATTRIBUTE.INVALID", "An attribute value is invalid.",
                         "'" + platform + "' is not a valid value for 'platform'");
    auto ok_ident = std::all_of(ident.begin(), ident.end(), [](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-';
    });
    auto ok_name = std::all_of(name.begin(), name.end(), [](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) || c == ' ' || c == '.' || c == '-' || c == '_';
    });
    if (!ok_ident || !ok_name)
      return EntityError("ENTITY_ERROR.ATTRIBUTE.INVALID", "An attribute value has invalid characters.",
                         !ok_ident ? "The identifier '" + ident + "' holds characters a bundle ID can not have"
                                   : "The name '" + name + "' holds characters that are not allowed");
    bool taken = heldElsewhere.count(ident) != 0;
    for (const auto& b : bundleIds) taken = taken || b.identifier == ident;
    if (taken)
      return EntityError(
          "ENTITY_ERROR.ATTRIBUTE.INVALID", "An attribute value is invalid.",
          "An App ID with Identifier '" + ident + "' is not available. Please enter a different string.");
    bundleIds.push_back(AscBundleId{NewId("").substr(2), ident, name, platform});
    return call.One(201, bundleRes(bundleIds.back()));
  }

  return NoSuchPath();
}

}  // namespace quenlor::testsupport
