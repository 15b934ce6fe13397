// The stores' stand-in, App Store Connect: new listing languages, writes of listing texts and App Review details, build bundles and their file sizes (the iPad test).
#include <algorithm>
#include <map>
#include <set>
#include <string>

#include "pkg/base/utf8.h"
#include "testsupport/store_standin_asc_internal.h"

namespace quenlor::testsupport {

using namespace asc;  // NOLINT(google-build-using-namespace): the stand-in's own helpers

namespace {

// The version states in which App Store Connect takes listing changes.
const std::set<std::string> kEditable = {"PREPARE_FOR_SUBMISSION", "REJECTED", "METADATA_REJECTED",
                                         "DEVELOPER_REJECTED", "INVALID_BINARY"};

// Apple's length limits of the texts, in characters.
const std::map<std::string, size_t> kInfoLocLimits = {{"name", 30},
                                                      {"subtitle", 30},
                                                      {"privacyPolicyUrl", 2000},
                                                      {"privacyChoicesUrl", 2000},
                                                      {"privacyPolicyText", 4000}};
const std::map<std::string, size_t> kVersionLocLimits = {{"description", 4000},  {"keywords", 100},
                                                         {"marketingUrl", 2000}, {"promotionalText", 170},
                                                         {"supportUrl", 2000},   {"whatsNew", 4000}};

Reply Conflict(std::string code, std::string detail) {
  return EntityError(std::move(code), "The provided entity includes an attribute with an invalid value",
                     std::move(detail));
}

// Every attribute a text (or null where nullable) within its limit.
std::optional<Reply> CheckTexts(const OJson& attrs, const std::map<std::string, size_t>& limits) {
  for (const auto& [k, v] : attrs.items()) {
    if (k == "locale") continue;
    if (!v.is_string() && !v.is_null())
      return EntityError("ENTITY_ERROR.ATTRIBUTE.TYPE", "An attribute in the provided entity has the wrong type",
                         "'" + k + "' must be a string");
    auto lim = limits.find(k);
    if (v.is_string() && lim != limits.end() &&
        base::CutRunes(v.get<std::string>(), lim->second).size() < v.get<std::string>().size())
      return Conflict("ENTITY_ERROR.ATTRIBUTE.INVALID.TOO_LONG",
                      "'" + k + "' can not be longer than " + std::to_string(lim->second) + " characters");
  }
  return std::nullopt;
}

std::optional<Reply> NeedLocale(const OJson& attrs, std::string* locale) {
  if (!attrs.contains("locale") || !attrs["locale"].is_string() || attrs["locale"].get<std::string>().empty())
    return EntityError("ENTITY_ERROR.ATTRIBUTE.REQUIRED", "The provided entity is missing a required attribute",
                       "You must provide a value for the attribute 'locale' with this request");
  *locale = attrs["locale"].get<std::string>();
  return std::nullopt;
}

// Sets or (for null) removes each attribute but the locale.
void Apply(const OJson& attrs, std::map<std::string, std::string>& into) {
  for (const auto& [k, v] : attrs.items()) {
    if (k == "locale") continue;
    if (v.is_null()) {
      into.erase(k);
    } else {
      into[k] = v.get<std::string>();
    }
  }
}

Res VersionLocRes(const StoreStandIn::AscLocalization& l) {
  Res r{"appStoreVersionLocalizations", l.id};
  r.attrs = {{"locale", l.locale}};
  for (const auto& [k, n] : kVersionLocLimits) {
    auto it = l.attributes.find(k);
    r.attrs[k] = it == l.attributes.end() ? OJson(nullptr) : OJson(it->second);
  }
  r.rels = {{"appStoreVersion", Ref("appStoreVersions", l.versionId)}};
  return r;
}

const std::set<std::string> kReviewTexts = {"contactFirstName", "contactLastName", "contactPhone", "contactEmail",
                                            "demoAccountName",  "demoAccountPassword", "notes"};

std::optional<Reply> CheckReviewAttrs(const OJson& data) {
  std::set<std::string> allowed = kReviewTexts;
  allowed.insert("demoAccountRequired");
  if (auto bad = UnknownAttributes(data, "appStoreReviewDetails", allowed)) return bad;
  const OJson attrs = data.value("attributes", OJson::object());
  for (const auto& [k, v] : attrs.items()) {
    if (k == "demoAccountRequired" ? !v.is_boolean() : (!v.is_string() && !v.is_null()))
      return EntityError("ENTITY_ERROR.ATTRIBUTE.TYPE", "An attribute in the provided entity has the wrong type",
                         "'" + k + "' must be " + (k == "demoAccountRequired" ? "a boolean" : "a string"));
  }
  return std::nullopt;
}

void ApplyReview(const OJson& attrs, StoreStandIn::AscReviewDetail& d) {
  std::map<std::string, std::string*> texts = {{"contactFirstName", &d.contactFirstName},
                                               {"contactLastName", &d.contactLastName},
                                               {"contactPhone", &d.contactPhone},
                                               {"contactEmail", &d.contactEmail},
                                               {"demoAccountName", &d.demoAccountName},
                                               {"demoAccountPassword", &d.demoAccountPassword},
                                               {"notes", &d.notes}};
  for (const auto& [k, v] : attrs.items()) {
    if (k == "demoAccountRequired") {
      d.demoAccountRequired = v.get<bool>();
    } else if (auto it = texts.find(k); it != texts.end()) {
      *it->second = v.is_null() ? "" : v.get<std::string>();
    }
  }
}

}  // namespace

std::string StoreStandIn::AddBuildBundle(AscBuildBundle bundle) {
  std::lock_guard lock(impl_->mu);
  if (bundle.id.empty()) bundle.id = impl_->NewId("e1e1e1e1");
  impl_->buildBundles.push_back(bundle);
  return bundle.id;
}

std::optional<StandIn::Reply> StoreStandIn::Impl::AsTexts(const StandIn::Request& req,
                                                         const std::vector<std::string>& s, const Call& call) {
  const std::string& m = req.method;
  auto versionState = [&](const AscVersion& v) {
    return v.appVersionState.empty() ? v.appStoreState : v.appVersionState;
  };

  // ---- build bundles (the iPad test) ----
  if (s.size() == 3 && s[1] == "builds" && m == "GET" &&
      (call.Includes().count("buildBundles") || call.Has("limit[buildBundles]"))) {
    if (auto bad = call.Check({"include", "limit[buildBundles]"}, {"buildBundles"})) return *bad;
    size_t limit = 50;
    if (call.Has("limit[buildBundles]")) {
      auto n = base::ParseInt(call.Param("limit[buildBundles]"));
      if (!n || *n < 1 || *n > 50)
        return ParamError("PARAMETER_ERROR.INVALID",
                          "'" + call.Param("limit[buildBundles]") + "' is not a valid value for 'limit[buildBundles]'");
      limit = static_cast<size_t>(*n);
    }
    const AscBuild* b = FindById(builds, s[2]);
    if (b == nullptr) return NotFound("builds", s[2]);
    Res r = BuildRes(*b);
    OJson refs = OJson::array();
    std::vector<Res> included;
    size_t total = 0;
    for (const auto& bb : buildBundles) {
      if (bb.buildId != b->id) continue;
      if (total++ >= limit) continue;
      refs.push_back(Ref("buildBundles", bb.id));
      Res x{"buildBundles", bb.id};
      x.attrs = {{"bundleId", "com.example"}, {"bundleType", "APP"}, {"platformBuild", "21A325"}};
      included.push_back(std::move(x));
    }
    r.rels.push_back({"buildBundles", std::move(refs), {{"paging", {{"total", total}, {"limit", limit}}}}});
    return call.One(200, r, std::move(included));
  }
  if (s.size() == 4 && s[1] == "buildBundles" && s[3] == "buildBundleFileSizes" && m == "GET") {
    if (auto bad = call.Check({"limit", "cursor"}, {})) return *bad;
    const AscBuildBundle* bb = FindById(buildBundles, s[2]);
    if (bb == nullptr) return NotFound("buildBundles", s[2]);
    std::vector<Res> rows;
    for (size_t i = 0; i < bb->deviceModels.size(); i++) {
      Res x{"buildBundleFileSizes", bb->id + "-" + std::to_string(i)};
      x.attrs = {{"deviceModel", bb->deviceModels[i]},
                 {"osVersion", "17.0"},
                 {"downloadBytes", 12000000},
                 {"installBytes", 30000000}};
      rows.push_back(std::move(x));
    }
    return call.List(rows, nullptr);
  }

  // ---- app info localizations ----
  if (s.size() == 2 && s[1] == "appInfoLocalizations" && m == "POST") {
    OJson data;
    if (auto bad = ReadData(req, "appInfoLocalizations", "", &data)) return *bad;
    std::set<std::string> allowed = {"locale"};
    for (const auto& [k, n] : kInfoLocLimits) allowed.insert(k);
    if (auto bad = UnknownAttributes(data, "appInfoLocalizations", allowed)) return *bad;
    const OJson attrs = data.value("attributes", OJson::object());
    AscAppInfoLocalization l;
    if (auto bad = NeedLocale(attrs, &l.locale)) return *bad;
    if (auto bad = CheckTexts(attrs, kInfoLocLimits)) return *bad;
    if (auto bad = RelId(data, "appInfo", "appInfos", &l.appInfoId)) return *bad;
    if (FindById(appInfos, l.appInfoId) == nullptr) return RelationshipMissing("appInfo", "appInfos", l.appInfoId);
    for (const auto& x : appInfoLocalizations)
      if (x.appInfoId == l.appInfoId && x.locale == l.locale)
        return Conflict("ENTITY_ERROR.ATTRIBUTE.INVALID.DUPLICATE",
                        "An appInfoLocalization for the locale '" + l.locale + "' exists already");
    Apply(attrs, l.attributes);
    l.id = NewId("f2f2f2f2");
    appInfoLocalizations.push_back(l);
    return call.One(201, AppInfoLocalizationRes(l));
  }
  if (s.size() == 3 && s[1] == "appInfoLocalizations" && m == "PATCH") {
    AscAppInfoLocalization* l = FindById(appInfoLocalizations, s[2]);
    if (l == nullptr) return NotFound("appInfoLocalizations", s[2]);
    OJson data;
    if (auto bad = ReadData(req, "appInfoLocalizations", s[2], &data)) return *bad;
    std::set<std::string> allowed;
    for (const auto& [k, n] : kInfoLocLimits) allowed.insert(k);
    if (auto bad = UnknownAttributes(data, "appInfoLocalizations", allowed)) return *bad;
    const OJson attrs = data.value("attributes", OJson::object());
    if (auto bad = CheckTexts(attrs, kInfoLocLimits)) return *bad;
    if (attrs.contains("name") && (attrs["name"].is_null() || attrs["name"].get<std::string>().empty()))
      return EntityError("ENTITY_ERROR.ATTRIBUTE.REQUIRED", "The provided entity is missing a required attribute",
                         "The attribute 'name' can not be empty");
    Apply(attrs, l->attributes);
    return call.One(200, AppInfoLocalizationRes(*l));
  }

  // ---- version localizations (their PATCH is the older route's) ----
  if (s.size() == 2 && s[1] == "appStoreVersionLocalizations" && m == "POST") {
    OJson data;
    if (auto bad = ReadData(req, "appStoreVersionLocalizations", "", &data)) return *bad;
    std::set<std::string> allowed = {"locale"};
    for (const auto& [k, n] : kVersionLocLimits) allowed.insert(k);
    if (auto bad = UnknownAttributes(data, "appStoreVersionLocalizations", allowed)) return *bad;
    const OJson attrs = data.value("attributes", OJson::object());
    AscLocalization l;
    if (auto bad = NeedLocale(attrs, &l.locale)) return *bad;
    if (auto bad = CheckTexts(attrs, kVersionLocLimits)) return *bad;
    if (auto bad = RelId(data, "appStoreVersion", "appStoreVersions", &l.versionId)) return *bad;
    const AscVersion* v = FindById(versions, l.versionId);
    if (v == nullptr) return RelationshipMissing("appStoreVersion", "appStoreVersions", l.versionId);
    if (!kEditable.count(versionState(*v)))
      return EntityError("ENTITY_ERROR.INVALID_STATE", "The request entity is not valid for this resource state",
                         "A localization can not be added to a version in the state " + versionState(*v));
    for (const auto& x : localizations)
      if (x.versionId == l.versionId && x.locale == l.locale)
        return Conflict("ENTITY_ERROR.ATTRIBUTE.INVALID.DUPLICATE",
                        "An appStoreVersionLocalization for the locale '" + l.locale + "' exists already");
    Apply(attrs, l.attributes);
    l.id = NewId("c1c1c1c1");
    localizations.push_back(l);
    return call.One(201, VersionLocRes(l));
  }

  // ---- App Review details ----
  if (s.size() == 2 && s[1] == "appStoreReviewDetails" && m == "POST") {
    OJson data;
    if (auto bad = ReadData(req, "appStoreReviewDetails", "", &data)) return *bad;
    if (auto bad = CheckReviewAttrs(data)) return *bad;
    AscReviewDetail d;
    if (auto bad = RelId(data, "appStoreVersion", "appStoreVersions", &d.versionId)) return *bad;
    if (FindById(versions, d.versionId) == nullptr)
      return RelationshipMissing("appStoreVersion", "appStoreVersions", d.versionId);
    for (const auto& x : reviewDetailsOfVersions)
      if (x.versionId == d.versionId)
        return EntityError("ENTITY_ERROR.RELATIONSHIP.INVALID", "The provided entity includes a relationship with an invalid value",
                           "The appStoreVersion '" + d.versionId + "' has an appStoreReviewDetail already");
    ApplyReview(data.value("attributes", OJson::object()), d);
    d.id = NewId("f4f4f4f4");
    reviewDetailsOfVersions.push_back(d);
    return call.One(201, ReviewDetailRes(d));
  }
  if (s.size() == 3 && s[1] == "appStoreReviewDetails" && m == "PATCH") {
    AscReviewDetail* d = FindById(reviewDetailsOfVersions, s[2]);
    if (d == nullptr) return NotFound("appStoreReviewDetails", s[2]);
    OJson data;
    if (auto bad = ReadData(req, "appStoreReviewDetails", s[2], &data)) return *bad;
    if (auto bad = CheckReviewAttrs(data)) return *bad;
    ApplyReview(data.value("attributes", OJson::object()), *d);
    return call.One(200, ReviewDetailRes(*d));
  }
  return std::nullopt;
}

}  // namespace quenlor::testsupport
