// App Store Connect's TestFlight side under "/api": beta groups and testers,
// builds with their beta records, test information, feedback, devices and
// users; and the seeding and read-back of those records.
#include <algorithm>
#include <cctype>
#include <chrono>

#include "pkg/base/rfc3339.h"
#include "pkg/base/strings.h"
#include "pkg/base/utf8.h"
#include "testsupport/store_standin_asc_internal.h"

namespace quenlor::testsupport {

// ---- seeding and read-back ----

std::string StoreStandIn::AddBetaGroup(AscBetaGroup group) {
  std::lock_guard lock(impl_->mu);
  if (group.id.empty()) group.id = impl_->NewId("1a1a1a1a");
  if (group.createdDate.empty()) group.createdDate = "2026-01-01T00:00:00.000+00:00";
  if (group.publicLinkEnabled && group.publicLink.empty())
    group.publicLink = "https://testflight.apple.com/join/" + group.id.substr(group.id.size() - 8);
  for (const auto& t : group.testerIds)
    for (auto& tester : impl_->betaTesters)
      if (tester.id == t && std::find(tester.appIds.begin(), tester.appIds.end(), group.appId) == tester.appIds.end())
        tester.appIds.push_back(group.appId);
  impl_->betaGroups.push_back(group);
  return group.id;
}

std::string StoreStandIn::AddBetaTester(AscBetaTester tester) {
  std::lock_guard lock(impl_->mu);
  if (tester.id.empty()) tester.id = impl_->NewId("2b2b2b2b");
  if (tester.appIds.empty())
    for (const auto& g : impl_->betaGroups)
      if (std::find(g.testerIds.begin(), g.testerIds.end(), tester.id) != g.testerIds.end() &&
          std::find(tester.appIds.begin(), tester.appIds.end(), g.appId) == tester.appIds.end())
        tester.appIds.push_back(g.appId);
  impl_->betaTesters.push_back(tester);
  return tester.id;
}

std::string StoreStandIn::AddBetaBuildLocalization(AscBetaBuildLocalization localization) {
  std::lock_guard lock(impl_->mu);
  if (localization.id.empty()) localization.id = impl_->NewId("3c3c3c3c");
  impl_->buildLocalizations.push_back(localization);
  return localization.id;
}

std::string StoreStandIn::AddBetaAppLocalization(AscBetaAppLocalization localization) {
  std::lock_guard lock(impl_->mu);
  if (localization.id.empty()) localization.id = impl_->NewId("4d4d4d4d");
  impl_->appLocalizations.push_back(localization);
  return localization.id;
}

void StoreStandIn::SetBetaAppReviewDetail(AscBetaAppReviewDetail detail) {
  std::lock_guard lock(impl_->mu);
  std::string app = detail.appId;
  impl_->reviewDetails[app] = std::move(detail);
}

std::string StoreStandIn::AddBetaFeedback(AscBetaFeedback feedback) {
  std::lock_guard lock(impl_->mu);
  if (feedback.id.empty()) feedback.id = impl_->NewId(feedback.crash ? "5e5e5e5e" : "6f6f6f6f");
  impl_->feedback.push_back(feedback);
  return feedback.id;
}

std::string StoreStandIn::AddDevice(AscDevice device) {
  std::lock_guard lock(impl_->mu);
  if (device.id.empty()) device.id = impl_->NewId("").substr(2);
  if (device.addedDate.empty()) device.addedDate = "2026-01-01T00:00:00.000+00:00";
  impl_->devices.push_back(device);
  return device.id;
}

std::string StoreStandIn::AddUser(AscUser user) {
  std::lock_guard lock(impl_->mu);
  if (user.id.empty()) user.id = impl_->NewId("7a7a7a7a");
  impl_->users.push_back(user);
  return user.id;
}

bool StoreStandIn::EditBuild(const std::string& build_id, const std::function<void(AscBuild&)>& edit) {
  std::lock_guard lock(impl_->mu);
  for (auto& b : impl_->builds)
    if (b.id == build_id) {
      edit(b);
      return true;
    }
  return false;
}

std::string StoreStandIn::UploadBuild(const std::string& bundle_id, const std::string& version,
                                      const std::string& build_number, int processing_listings) {
  std::lock_guard lock(impl_->mu);
  auto app =
      std::find_if(impl_->apps.begin(), impl_->apps.end(), [&](const AscApp& a) { return a.bundleId == bundle_id; });
  if (app == impl_->apps.end()) return "";
  std::string pre_id;
  for (const auto& p : impl_->preReleases)
    if (p.version == version && p.platform == "IOS") {
      bool of_app = false;
      for (const auto& b : impl_->builds) of_app = of_app || (b.preReleaseVersionId == p.id && b.appId == app->id);
      if (of_app) pre_id = p.id;
    }
  if (pre_id.empty()) {
    pre_id = impl_->NewId("a1b2c3d4");
    impl_->preReleases.push_back(AscPreReleaseVersion{pre_id, version, "IOS"});
  }
  AscBuild b;
  b.id = impl_->NewId("b0b0b0b0");
  b.appId = app->id;
  b.version = build_number;
  b.processingState = "PROCESSING";
  b.uploadedDate = base::FormatRFC3339(std::chrono::system_clock::now(), base::TimeZone::kUTC, 3);
  b.preReleaseVersionId = pre_id;
  b.internalBuildState = "PROCESSING";
  b.externalBuildState = "PROCESSING";
  b.processingListings = processing_listings;
  impl_->builds.push_back(b);
  return b.id;
}

std::vector<StoreStandIn::AscBetaGroup> StoreStandIn::BetaGroups() const {
  std::lock_guard lock(impl_->mu);
  return impl_->betaGroups;
}
std::optional<StoreStandIn::AscBetaGroup> StoreStandIn::BetaGroup(const std::string& id) const {
  std::lock_guard lock(impl_->mu);
  for (const auto& g : impl_->betaGroups)
    if (g.id == id) return g;
  return std::nullopt;
}
std::vector<StoreStandIn::AscBetaTester> StoreStandIn::BetaTesters() const {
  std::lock_guard lock(impl_->mu);
  return impl_->betaTesters;
}
std::optional<StoreStandIn::AscBetaTester> StoreStandIn::BetaTesterByEmail(const std::string& email) const {
  std::lock_guard lock(impl_->mu);
  for (const auto& t : impl_->betaTesters)
    if (base::ToLower(t.email) == base::ToLower(email)) return t;
  return std::nullopt;
}
std::vector<StoreStandIn::AscBetaInvitation> StoreStandIn::BetaInvitations() const {
  std::lock_guard lock(impl_->mu);
  return impl_->invitations;
}
std::vector<StoreStandIn::AscBetaBuildLocalization> StoreStandIn::BetaBuildLocalizations() const {
  std::lock_guard lock(impl_->mu);
  return impl_->buildLocalizations;
}
std::vector<StoreStandIn::AscBetaAppLocalization> StoreStandIn::BetaAppLocalizations() const {
  std::lock_guard lock(impl_->mu);
  return impl_->appLocalizations;
}
std::optional<StoreStandIn::AscBetaAppReviewDetail> StoreStandIn::BetaAppReviewDetailOf(
    const std::string& app_id) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->reviewDetails.find(app_id);
  if (it == impl_->reviewDetails.end()) return std::nullopt;
  return it->second;
}
std::vector<StoreStandIn::AscDevice> StoreStandIn::Devices() const {
  std::lock_guard lock(impl_->mu);
  return impl_->devices;
}

// ---- JSON:API bodies of to-many relationships ----

namespace asc {

std::optional<Reply> ReadLinkages(const Request& req, std::string_view type, std::vector<std::string>* ids) {
  OJson body;
  if (auto refused = ReadJSONBody(req, &body)) return refused;
  if (!body.contains("data") || !body["data"].is_array())
    return EntityError("ENTITY_ERROR", "The provided entity is missing a required field",
                       "You must provide a list of resource identifiers as 'data' with this request");
  OJson wrapped = {{"relationships", {{"data", body}}}};
  return RelIds(wrapped, "data", type, ids);
}

std::optional<Reply> RelIds(const OJson& data, const std::string& name, std::string_view type,
                            std::vector<std::string>* ids) {
  ids->clear();
  if (!data.contains("relationships") || !data["relationships"].contains(name)) return std::nullopt;
  const OJson& r = data["relationships"][name];
  auto bad = [&] {
    return EntityError("ENTITY_ERROR.RELATIONSHIP.INVALID",
                       "The provided entity includes a relationship with an invalid value",
                       "The relationship '" + name + "' must be {\"data\": [{\"type\": \"" + std::string(type) +
                           "\", \"id\": ...}, ...]}");
  };
  if (!r.is_object() || !r.contains("data") || !r["data"].is_array()) return bad();
  for (const auto& x : r["data"]) {
    if (!x.is_object() || !x.contains("type") || !x["type"].is_string() || x["type"].get<std::string>() != type ||
        !x.contains("id") || !x["id"].is_string() || x["id"].get<std::string>().empty())
      return bad();
    ids->push_back(x["id"].get<std::string>());
  }
  return std::nullopt;
}

std::optional<Reply> SortByAttr(const Call& call, std::vector<Res>& list, const std::set<std::string>& fields) {
  std::string sort = call.Param("sort");
  if (sort.empty()) return std::nullopt;
  bool desc = sort[0] == '-';
  std::string field = desc ? sort.substr(1) : sort;
  if (!fields.count(field))
    return ParamError("PARAMETER_ERROR.INVALID", "'" + sort + "' is not a valid value for 'sort'");
  auto key = [&](const Res& r) -> std::string {
    if (field == "id") return r.id;
    auto v = r.attrs.find(field);
    return v != r.attrs.end() && v->is_string() ? v->get<std::string>() : "";
  };
  std::stable_sort(list.begin(), list.end(),
                   [&](const Res& a, const Res& b) { return desc ? key(b) < key(a) : key(a) < key(b); });
  return std::nullopt;
}

}  // namespace asc

// ---- the routes ----

namespace {

using namespace asc;  // NOLINT(google-build-using-namespace): the stand-in's own helpers

constexpr size_t kRelLimitDefault = 10;  // to-many data of an included relationship without limit[...]
constexpr size_t kRelLimitMax = 50;

bool SameEmail(const std::string& a, const std::string& b) { return base::ToLower(a) == base::ToLower(b); }

template <typename T>
bool Contains(const std::vector<T>& list, const T& v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

Reply AttrType(const std::string& name, const char* kind) {
  return EntityError("ENTITY_ERROR.ATTRIBUTE.TYPE", "An attribute in the provided entity has the wrong type",
                     "'" + name + "' must be " + kind);
}
Reply AttrInvalid(std::string detail) {
  return EntityError("ENTITY_ERROR.ATTRIBUTE.INVALID", "An attribute value is invalid.", std::move(detail));
}
Reply AttrRequired(const std::string& name) {
  return EntityError("ENTITY_ERROR.ATTRIBUTE.REQUIRED", "The provided entity is missing a required attribute",
                     "You must provide a value for the attribute '" + name + "' with this request");
}
Reply StateError(std::string detail) {
  return EntityError("ENTITY_ERROR", "The request entity is not valid for this resource state", std::move(detail));
}

// Type checks of a body's attributes: each named attribute, when present,
// has the kind; strings may be null where nullable.
std::optional<Reply> CheckKinds(const OJson& attrs, const std::set<std::string>& bools,
                                const std::set<std::string>& strings, const std::set<std::string>& ints = {}) {
  for (const auto& [k, v] : attrs.items()) {
    if (bools.count(k) && !v.is_boolean()) return AttrType(k, "a boolean");
    if (strings.count(k) && !v.is_string() && !v.is_null()) return AttrType(k, "a string");
    if (ints.count(k) && !v.is_number_integer() && !v.is_null()) return AttrType(k, "an integer");
  }
  return std::nullopt;
}

std::string Str(const OJson& attrs, const char* k) {
  return attrs.contains(k) && attrs[k].is_string() ? attrs[k].get<std::string>() : "";
}

// A real device's UDID: 40 hex digits, or 8 hex, "-", 16 hex (newer iPhones).
bool DeviceUDID(const std::string& u) {
  auto hex = [](std::string_view s) {
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
  };
  if (u.size() == 40) return hex(u);
  return u.size() == 25 && u[8] == '-' && hex(std::string_view(u).substr(0, 8)) && hex(std::string_view(u).substr(9));
}

}  // namespace

Res StoreStandIn::Impl::BuildRes(const AscBuild& b) const {
  Res r{"builds", b.id};
  OJson icon = nullptr;
  if (!b.iconTemplateUrl.empty()) icon = {{"templateUrl", b.iconTemplateUrl}, {"width", 1024}, {"height", 1024}};
  r.attrs = {{"version", b.version},
             {"uploadedDate", OrNull(b.uploadedDate)},
             {"expirationDate", nullptr},
             {"expired", b.expired},
             {"minOsVersion", "17.0"},
             {"iconAssetToken", icon},
             {"processingState", b.processingState},
             {"buildAudienceType", "APP_STORE_ELIGIBLE"},
             {"usesNonExemptEncryption",
              b.usesNonExemptEncryption ? OJson(*b.usesNonExemptEncryption) : OJson(nullptr)}};
  OJson groups = OJson::array(), locs = OJson::array();
  for (const auto& g : betaGroups)
    if (Contains(g.buildIds, b.id)) groups.push_back(Ref("betaGroups", g.id));
  for (const auto& l : buildLocalizations)
    if (l.buildId == b.id) locs.push_back(Ref("betaBuildLocalizations", l.id));
  r.rels = {
      {"app", Ref("apps", b.appId)},
      {"preReleaseVersion", Ref("preReleaseVersions", b.preReleaseVersionId)},
      {"buildBetaDetail", Ref("buildBetaDetails", b.id)},
      {"betaAppReviewSubmission", b.betaReviewState.empty() ? OJson(nullptr) : Ref("betaAppReviewSubmissions", b.id)},
      {"betaBuildLocalizations", std::move(locs)},
      {"betaGroups", std::move(groups)},
      {"individualTesters", OJson::array()}};
  return r;
}

std::optional<StandIn::Reply> StoreStandIn::Impl::TestFlight(const StandIn::Request& req,
                                                             const std::vector<std::string>& s, const Call& call) {
  const std::string& m = req.method;

  auto findApp = [&](const std::string& id) { return FindById(apps, id); };
  auto findBuild = [&](const std::string& id) { return FindById(builds, id); };
  auto findGroup = [&](const std::string& id) { return FindById(betaGroups, id); };
  auto findTester = [&](const std::string& id) { return FindById(betaTesters, id); };
  auto findPre = [&](const std::string& id) { return FindById(preReleases, id); };
  auto isUser = [&](const std::string& email) {
    return std::any_of(users.begin(), users.end(), [&](const AscUser& u) { return SameEmail(u.username, email); });
  };

  auto appRes = [&](const AscApp& a) {
    Res r{"apps", a.id};
    r.attrs = {{"name", a.name}, {"bundleId", a.bundleId}, {"sku", a.sku}, {"primaryLocale", a.primaryLocale}};
    return r;
  };
  auto preRes = [&](const AscPreReleaseVersion& p) {
    Res r{"preReleaseVersions", p.id};
    r.attrs = {{"version", p.version}, {"platform", p.platform}};
    return r;
  };
  auto groupRes = [&](const AscBetaGroup& g) {
    Res r{"betaGroups", g.id};
    r.attrs = {{"name", g.name},
               {"createdDate", g.createdDate},
               {"isInternalGroup", g.isInternalGroup},
               {"hasAccessToAllBuilds", g.hasAccessToAllBuilds},
               {"publicLinkEnabled", g.publicLinkEnabled},
               {"publicLinkId",
                g.publicLink.empty() ? OJson(nullptr) : OJson(g.publicLink.substr(g.publicLink.rfind('/') + 1))},
               {"publicLinkLimitEnabled", g.publicLinkLimitEnabled},
               {"publicLinkLimit", g.publicLinkLimit > 0 ? OJson(g.publicLinkLimit) : OJson(nullptr)},
               {"publicLink", OrNull(g.publicLink)},
               {"feedbackEnabled", true}};
    OJson testers = OJson::array(), bs = OJson::array();
    for (const auto& t : g.testerIds) testers.push_back(Ref("betaTesters", t));
    for (const auto& b : g.buildIds) bs.push_back(Ref("builds", b));
    r.rels = {{"app", Ref("apps", g.appId)}, {"builds", std::move(bs)}, {"betaTesters", std::move(testers)}};
    return r;
  };
  auto testerRes = [&](const AscBetaTester& t) {
    Res r{"betaTesters", t.id};
    OJson devices = OJson::array();
    for (const auto& d : t.devices)
      devices.push_back({{"model", d.model},
                         {"platform", d.platform},
                         {"osVersion", OrNull(d.osVersion)},
                         {"appBuildVersion", OrNull(d.appBuildVersion)}});
    r.attrs = {{"firstName", OrNull(t.firstName)},
               {"lastName", OrNull(t.lastName)},
               {"email", t.email},
               {"inviteType", t.inviteType},
               {"state", t.state},
               {"appDevices", devices}};
    OJson appsRel = OJson::array(), groups = OJson::array();
    for (const auto& a : t.appIds) appsRel.push_back(Ref("apps", a));
    for (const auto& g : betaGroups)
      if (Contains(g.testerIds, t.id)) groups.push_back(Ref("betaGroups", g.id));
    r.rels = {{"apps", std::move(appsRel)}, {"betaGroups", std::move(groups)}, {"builds", OJson::array()}};
    return r;
  };
  auto detailRes = [&](const AscBuild& b) {
    Res r{"buildBetaDetails", b.id};
    r.attrs = {{"autoNotifyEnabled", false},
               {"internalBuildState", b.internalBuildState},
               {"externalBuildState", b.externalBuildState}};
    r.rels = {{"build", Ref("builds", b.id)}};
    return r;
  };
  auto reviewRes = [&](const AscBuild& b) {
    Res r{"betaAppReviewSubmissions", b.id};
    r.attrs = {{"betaReviewState", b.betaReviewState}, {"submittedDate", nullptr}};
    r.rels = {{"build", Ref("builds", b.id)}};
    return r;
  };
  auto buildLocRes = [&](const AscBetaBuildLocalization& l) {
    Res r{"betaBuildLocalizations", l.id};
    r.attrs = {{"whatsNew", OrNull(l.whatsNew)}, {"locale", l.locale}};
    r.rels = {{"build", Ref("builds", l.buildId)}};
    return r;
  };
  auto appLocRes = [&](const AscBetaAppLocalization& l) {
    Res r{"betaAppLocalizations", l.id};
    r.attrs = {{"feedbackEmail", OrNull(l.feedbackEmail)},       {"marketingUrl", OrNull(l.marketingUrl)},
               {"privacyPolicyUrl", OrNull(l.privacyPolicyUrl)}, {"tvOsPrivacyPolicy", nullptr},
               {"description", OrNull(l.description)},           {"locale", l.locale}};
    r.rels = {{"app", Ref("apps", l.appId)}};
    return r;
  };
  auto reviewDetailRes = [&](const AscBetaAppReviewDetail& d) {
    Res r{"betaAppReviewDetails", d.appId};
    r.attrs = {{"contactFirstName", OrNull(d.contactFirstName)}, {"contactLastName", OrNull(d.contactLastName)},
               {"contactPhone", OrNull(d.contactPhone)},         {"contactEmail", OrNull(d.contactEmail)},
               {"demoAccountName", OrNull(d.demoAccountName)},   {"demoAccountPassword", nullptr},
               {"demoAccountRequired", d.demoAccountRequired},   {"notes", OrNull(d.notes)}};
    r.rels = {{"app", Ref("apps", d.appId)}};
    return r;
  };
  auto feedbackRes = [&](const AscBetaFeedback& f) {
    Res r{f.crash ? "betaFeedbackCrashSubmissions" : "betaFeedbackScreenshotSubmissions", f.id};
    r.attrs = {{"createdDate", f.createdDate},         {"comment", OrNull(f.comment)},     {"email", OrNull(f.email)},
               {"deviceModel", OrNull(f.deviceModel)}, {"osVersion", OrNull(f.osVersion)}, {"locale", "en-US"},
               {"timeZone", "Europe/Berlin"},          {"devicePlatform", "IOS"},          {"appPlatform", "IOS"}};
    if (!f.crash) {
      OJson shots = OJson::array();
      for (const auto& sh : f.screenshots)
        shots.push_back({{"url", sh.url}, {"width", sh.width}, {"height", sh.height}, {"expirationDate", nullptr}});
      r.attrs["screenshots"] = std::move(shots);
    }
    r.rels = {{"build", Ref("builds", f.buildId)}, {"tester", Ref("betaTesters", f.testerId)}};
    if (f.crash) r.rels.push_back({"crashLog", Ref("betaCrashLogs", f.id)});
    return r;
  };
  auto deviceRes = [&](const AscDevice& d) {
    Res r{"devices", d.id};
    r.attrs = {{"addedDate", d.addedDate}, {"name", d.name}, {"deviceClass", d.deviceClass},
               {"model", OrNull(d.model)}, {"udid", d.udid}, {"platform", d.platform},
               {"status", d.status}};
    return r;
  };
  auto userRes = [&](const AscUser& u) {
    Res r{"users", u.id};
    r.attrs = {{"username", u.username}, {"firstName", u.firstName}, {"lastName", u.lastName},
               {"roles", u.roles},       {"allAppsVisible", true},   {"provisioningAllowed", true}};
    return r;
  };

  // A tester in a group that has a build is invited.
  auto inviteIfBuilt = [&](AscBetaTester& t) {
    if (t.state != "NOT_INVITED") return;
    for (const auto& g : betaGroups)
      if (Contains(g.testerIds, t.id) && !g.buildIds.empty()) t.state = "INVITED";
  };
  // Adding a tester to a group; a 409 for a team group and a non-user.
  auto joinGroup = [&](AscBetaGroup& g, AscBetaTester& t) -> std::optional<Reply> {
    if (g.isInternalGroup && !isUser(t.email))
      return EntityError("ENTITY_ERROR.RELATIONSHIP.INVALID",
                         "The provided entity includes a relationship with an invalid value",
                         "Tester '" + t.email + "' is not a member of this team, so they can not be added to the " +
                             "internal group '" + g.name + "'");
    if (!Contains(g.testerIds, t.id)) g.testerIds.push_back(t.id);
    if (!Contains(t.appIds, g.appId)) t.appIds.push_back(g.appId);
    inviteIfBuilt(t);
    return std::nullopt;
  };

  // Group attributes of a POST or PATCH, checked and applied to g.
  auto applyGroup = [&](AscBetaGroup& g, const OJson& attrs, bool create) -> std::optional<Reply> {
    if (auto bad = CheckKinds(attrs,
                              {"isInternalGroup", "hasAccessToAllBuilds", "publicLinkEnabled", "publicLinkLimitEnabled",
                               "feedbackEnabled"},
                              {"name"}, {"publicLinkLimit"}))
      return bad;
    if (attrs.contains("name")) {
      std::string name = attrs["name"].is_string() ? attrs["name"].get<std::string>() : "";
      if (base::TrimSpace(name).empty()) return AttrRequired("name");
      for (const auto& o : betaGroups)
        if (o.appId == g.appId && o.id != g.id && o.name == name)
          return AttrInvalid("A group with the name '" + name + "' already exists for this app");
      g.name = name;
    } else if (create) {
      return AttrRequired("name");
    }
    if (attrs.contains("isInternalGroup")) {
      if (!create) return AttrInvalid("'isInternalGroup' can not be changed");
      g.isInternalGroup = attrs["isInternalGroup"].get<bool>();
    }
    if (attrs.contains("hasAccessToAllBuilds")) {
      if (!g.isInternalGroup && attrs["hasAccessToAllBuilds"].get<bool>())
        return AttrInvalid("'hasAccessToAllBuilds' can only be set for internal groups");
      g.hasAccessToAllBuilds = attrs["hasAccessToAllBuilds"].get<bool>();
    }
    if (attrs.contains("publicLinkLimit") && !attrs["publicLinkLimit"].is_null()) {
      int64_t n = attrs["publicLinkLimit"].get<int64_t>();
      if (n < 1 || n > 10000) return AttrInvalid("'publicLinkLimit' must be between 1 and 10000");
      g.publicLinkLimit = n;
    }
    if (attrs.contains("publicLinkLimitEnabled"))
      g.publicLinkLimitEnabled = attrs["publicLinkLimitEnabled"].get<bool>();
    if (attrs.contains("publicLinkEnabled")) {
      bool on = attrs["publicLinkEnabled"].get<bool>();
      if (on && g.isInternalGroup) return AttrInvalid("Internal groups can not have a public link");
      g.publicLinkEnabled = on;
    }
    if (g.publicLinkLimitEnabled && g.publicLinkLimit == 0)
      return AttrInvalid("'publicLinkLimit' is needed when 'publicLinkLimitEnabled' is true");
    if (g.publicLinkEnabled && g.publicLink.empty())
      g.publicLink = "https://testflight.apple.com/join/" + g.id.substr(g.id.size() - 8);
    return std::nullopt;
  };

  // ---- beta groups ----
  if (s[1] == "apps" && s.size() == 4 && s[3] == "betaGroups" && m == "GET") {
    if (auto bad = call.Check({"filter[name]", "filter[isInternalGroup]", "limit", "cursor", "include"},
                              {"app", "builds", "betaTesters"}))
      return *bad;
    if (findApp(s[2]) == nullptr) return NotFound("apps", s[2]);
    auto name = call.Filter("name"), internal = call.Filter("isInternalGroup");
    std::vector<Res> list;
    for (const auto& g : betaGroups)
      if (g.appId == s[2] && Call::Matches(name, g.name) &&
          Call::Matches(internal, g.isInternalGroup ? "true" : "false"))
        list.push_back(groupRes(g));
    return call.List(list, nullptr);
  }
  if (s[1] == "betaGroups" && s.size() == 2 && m == "POST") {
    OJson data;
    if (auto bad = ReadData(req, "betaGroups", "", &data)) return *bad;
    if (auto bad = UnknownAttributes(data, "betaGroups",
                                     {"name", "isInternalGroup", "hasAccessToAllBuilds", "publicLinkEnabled",
                                      "publicLinkLimit", "publicLinkLimitEnabled", "feedbackEnabled"}))
      return *bad;
    AscBetaGroup g;
    if (auto bad = RelId(data, "app", "apps", &g.appId)) return *bad;
    if (findApp(g.appId) == nullptr) return RelationshipMissing("app", "apps", g.appId);
    std::vector<std::string> testers, bs;
    if (auto bad = RelIds(data, "betaTesters", "betaTesters", &testers)) return *bad;
    if (auto bad = RelIds(data, "builds", "builds", &bs)) return *bad;
    g.id = NewId("1a1a1a1a");
    g.createdDate = base::FormatRFC3339(std::chrono::system_clock::now(), base::TimeZone::kUTC, 3);
    if (auto bad = applyGroup(g, data.value("attributes", OJson::object()), true)) return *bad;
    for (const auto& b : bs) {
      const AscBuild* build = findBuild(b);
      if (build == nullptr || build->appId != g.appId) return RelationshipMissing("builds", "builds", b);
      g.buildIds.push_back(b);
    }
    for (const auto& t : testers)
      if (findTester(t) == nullptr) return RelationshipMissing("betaTesters", "betaTesters", t);
    betaGroups.push_back(g);
    for (const auto& t : testers)
      if (auto bad = joinGroup(betaGroups.back(), *findTester(t))) {
        betaGroups.pop_back();
        return *bad;
      }
    return call.One(201, groupRes(betaGroups.back()));
  }
  if (s[1] == "betaGroups" && s.size() == 3) {
    auto it = std::find_if(betaGroups.begin(), betaGroups.end(), [&](const auto& g) { return g.id == s[2]; });
    if (m == "GET") {
      if (auto bad = call.Check({"include"}, {"app", "builds", "betaTesters"})) return *bad;
      if (it == betaGroups.end()) return NotFound("betaGroups", s[2]);
      return call.One(200, groupRes(*it));
    }
    if (m != "PATCH" && m != "DELETE") return std::nullopt;
    if (it == betaGroups.end()) return NotFound("betaGroups", s[2]);
    if (m == "DELETE") {
      betaGroups.erase(it);
      return Reply(204);
    }
    OJson data;
    if (auto bad = ReadData(req, "betaGroups", s[2], &data)) return *bad;
    if (auto bad = UnknownAttributes(data, "betaGroups",
                                     {"name", "hasAccessToAllBuilds", "publicLinkEnabled", "publicLinkLimit",
                                      "publicLinkLimitEnabled", "feedbackEnabled", "isInternalGroup"}))
      return *bad;
    AscBetaGroup changed = *it;
    if (auto bad = applyGroup(changed, data.value("attributes", OJson::object()), false)) return *bad;
    *it = changed;
    return call.One(200, groupRes(*it));
  }
  if (s[1] == "betaGroups" && s.size() == 4 && s[3] == "betaTesters" && m == "GET") {
    if (auto bad = call.Check({"limit", "cursor"}, {})) return *bad;
    AscBetaGroup* g = findGroup(s[2]);
    if (g == nullptr) return NotFound("betaGroups", s[2]);
    std::vector<Res> list;
    for (const auto& t : g->testerIds)
      if (const auto* tester = findTester(t)) list.push_back(testerRes(*tester));
    return call.List(list, nullptr);
  }
  if (s[1] == "betaGroups" && s.size() == 4 && s[3] == "builds" && m == "GET") {
    if (auto bad = call.Check({"limit", "cursor"}, {})) return *bad;
    AscBetaGroup* g = findGroup(s[2]);
    if (g == nullptr) return NotFound("betaGroups", s[2]);
    std::vector<Res> list;
    for (const auto& b : g->buildIds)
      if (const auto* build = findBuild(b)) list.push_back(BuildRes(*build));
    return call.List(list, nullptr);
  }
  if (s[1] == "betaGroups" && s.size() == 5 && s[3] == "relationships" && (s[4] == "betaTesters" || s[4] == "builds")) {
    bool testers = s[4] == "betaTesters";
    const char* type = testers ? "betaTesters" : "builds";
    if (m == "GET") {
      if (auto bad = call.Check({"limit", "cursor"}, {})) return *bad;
      AscBetaGroup* g = findGroup(s[2]);
      if (g == nullptr) return NotFound("betaGroups", s[2]);
      return call.Linkages(type, testers ? g->testerIds : g->buildIds);
    }
    if (m != "POST" && m != "DELETE") return std::nullopt;
    AscBetaGroup* g = findGroup(s[2]);
    if (g == nullptr) return NotFound("betaGroups", s[2]);
    std::vector<std::string> ids;
    if (auto bad = ReadLinkages(req, type, &ids)) return *bad;
    if (ids.empty())
      return EntityError("ENTITY_ERROR", "The provided entity is missing a required field",
                         "You must provide at least one resource identifier");
    for (const auto& id : ids) {
      if (testers ? findTester(id) == nullptr : findBuild(id) == nullptr) return RelationshipMissing(s[4], type, id);
    }
    auto& list = testers ? g->testerIds : g->buildIds;
    if (m == "DELETE") {
      for (const auto& id : ids) list.erase(std::remove(list.begin(), list.end(), id), list.end());
      return Reply(204);
    }
    if (testers) {
      AscBetaGroup before = *g;
      std::vector<AscBetaTester> testers_before = betaTesters;
      for (const auto& id : ids)
        if (auto bad = joinGroup(*g, *findTester(id))) {
          *g = before;
          betaTesters = testers_before;
          return *bad;
        }
      return Reply(204);
    }
    for (const auto& id : ids) {
      const AscBuild* b = findBuild(id);
      if (b->appId != g->appId)
        return EntityError("ENTITY_ERROR.RELATIONSHIP.INVALID",
                           "The provided entity includes a relationship with an invalid value",
                           "The build '" + id + "' belongs to another app than the group");
      if (Contains(list, id))
        return EntityError("ENTITY_ERROR.RELATIONSHIP.INVALID",
                           "The provided entity includes a relationship with an invalid value",
                           "The build '" + id + "' is already assigned to the group '" + g->name + "'");
      if (b->expired) return StateError("The build '" + id + "' is expired");
      if (b->processingState != "VALID")
        return StateError("The build '" + id + "' can not be tested in the state " + b->processingState);
    }
    for (const auto& id : ids) list.push_back(id);
    for (auto& t : betaTesters)
      if (Contains(g->testerIds, t.id)) inviteIfBuilt(t);
    return Reply(204);
  }

  // ---- beta testers ----
  if (s[1] == "betaTesters" && s.size() == 2 && m == "POST") {
    OJson data;
    if (auto bad = ReadData(req, "betaTesters", "", &data)) return *bad;
    if (auto bad = UnknownAttributes(data, "betaTesters", {"email", "firstName", "lastName"})) return *bad;
    const OJson attrs = data.value("attributes", OJson::object());
    if (auto bad = CheckKinds(attrs, {}, {"email", "firstName", "lastName"})) return *bad;
    std::string email = Str(attrs, "email");
    if (email.empty()) return AttrRequired("email");
    auto at = email.find('@');
    if (at == std::string::npos || at == 0 || at + 1 == email.size() || email.find_first_of(" ,;") != std::string::npos)
      return AttrInvalid("'" + email + "' is not a valid email address");
    std::vector<std::string> groups, bs;
    if (auto bad = RelIds(data, "betaGroups", "betaGroups", &groups)) return *bad;
    if (auto bad = RelIds(data, "builds", "builds", &bs)) return *bad;
    if (groups.empty() && bs.empty())
      return EntityError("ENTITY_ERROR.RELATIONSHIP.REQUIRED", "The provided entity is missing a required relationship",
                         "You must provide a value for the relationship 'betaGroups' or 'builds' with this request");
    for (const auto& g : groups)
      if (findGroup(g) == nullptr) return RelationshipMissing("betaGroups", "betaGroups", g);
    for (const auto& b : bs)
      if (findBuild(b) == nullptr) return RelationshipMissing("builds", "builds", b);
    for (const auto& t : betaTesters)
      if (SameEmail(t.email, email))
        return EntityError("ENTITY_ERROR.ATTRIBUTE.INVALID", "An attribute value is invalid.",
                           "A tester with the email address '" + email + "' already exists");
    AscBetaTester t;
    t.id = NewId("2b2b2b2b");
    t.email = email;
    t.firstName = Str(attrs, "firstName");
    t.lastName = Str(attrs, "lastName");
    t.state = "NOT_INVITED";
    for (const auto& b : bs) {
      std::string app = findBuild(b)->appId;
      if (!Contains(t.appIds, app)) t.appIds.push_back(app);
      t.state = "INVITED";
    }
    std::vector<AscBetaGroup> before = betaGroups;
    for (const auto& g : groups)
      if (auto bad = joinGroup(*findGroup(g), t)) {
        betaGroups = before;
        return *bad;
      }
    betaTesters.push_back(t);
    return call.One(201, testerRes(betaTesters.back()));
  }
  if (s[1] == "betaTesters" && s.size() == 2 && m == "GET") {
    if (auto bad =
            call.Check({"filter[email]", "filter[firstName]", "filter[lastName]", "filter[apps]", "filter[betaGroups]",
                        "filter[inviteType]", "filter[id]", "sort", "limit", "cursor", "include"},
                       {"apps", "betaGroups", "builds"}))
      return *bad;
    auto email = call.Filter("email"), appsF = call.Filter("apps"), groupsF = call.Filter("betaGroups"),
         invite = call.Filter("inviteType"), id = call.Filter("id"), first = call.Filter("firstName"),
         last = call.Filter("lastName");
    std::vector<Res> list;
    for (const auto& t : betaTesters) {
      bool emailOk = email.empty() || std::any_of(email.begin(), email.end(),
                                                  [&](const std::string& e) { return SameEmail(e, t.email); });
      bool appOk = appsF.empty() || std::any_of(t.appIds.begin(), t.appIds.end(),
                                                [&](const std::string& a) { return Contains(appsF, a); });
      bool groupOk = groupsF.empty() || std::any_of(groupsF.begin(), groupsF.end(), [&](const std::string& g) {
                       const AscBetaGroup* grp = findGroup(g);
                       return grp != nullptr && Contains(grp->testerIds, t.id);
                     });
      if (emailOk && appOk && groupOk && Call::Matches(invite, t.inviteType) && Call::Matches(id, t.id) &&
          Call::Matches(first, t.firstName) && Call::Matches(last, t.lastName))
        list.push_back(testerRes(t));
    }
    if (auto bad = SortByAttr(call, list, {"email", "firstName", "lastName", "inviteType", "state"})) return *bad;
    auto inc = call.Includes();
    return call.List(list, [&](const Res& r) {
      std::vector<Res> extra;
      if (inc.count("betaGroups"))
        for (const auto& g : betaGroups)
          if (Contains(g.testerIds, r.id)) extra.push_back(groupRes(g));
      if (inc.count("apps"))
        for (const auto& a : findTester(r.id)->appIds)
          if (const auto* app = findApp(a)) extra.push_back(appRes(*app));
      return extra;
    });
  }
  if (s[1] == "betaTesters" && s.size() == 3 && (m == "GET" || m == "DELETE")) {
    auto it = std::find_if(betaTesters.begin(), betaTesters.end(), [&](const auto& t) { return t.id == s[2]; });
    if (m == "GET") {
      if (auto bad = call.Check({"include"}, {"apps", "betaGroups", "builds"})) return *bad;
      if (it == betaTesters.end()) return NotFound("betaTesters", s[2]);
      return call.One(200, testerRes(*it));
    }
    if (it == betaTesters.end()) return NotFound("betaTesters", s[2]);
    for (auto& g : betaGroups)
      g.testerIds.erase(std::remove(g.testerIds.begin(), g.testerIds.end(), s[2]), g.testerIds.end());
    betaTesters.erase(it);
    return Reply(204);
  }
  if (s[1] == "betaTesters" && s.size() == 5 && s[3] == "relationships" && s[4] == "apps" && m == "DELETE") {
    AscBetaTester* t = findTester(s[2]);
    if (t == nullptr) return NotFound("betaTesters", s[2]);
    std::vector<std::string> ids;
    if (auto bad = ReadLinkages(req, "apps", &ids)) return *bad;
    if (ids.empty())
      return EntityError("ENTITY_ERROR", "The provided entity is missing a required field",
                         "You must provide at least one resource identifier");
    for (const auto& a : ids)
      if (findApp(a) == nullptr) return RelationshipMissing("apps", "apps", a);
    for (const auto& a : ids) {
      t->appIds.erase(std::remove(t->appIds.begin(), t->appIds.end(), a), t->appIds.end());
      for (auto& g : betaGroups)
        if (g.appId == a)
          g.testerIds.erase(std::remove(g.testerIds.begin(), g.testerIds.end(), t->id), g.testerIds.end());
    }
    return Reply(204);
  }
  if (s[1] == "betaTesterInvitations" && s.size() == 2 && m == "POST") {
    OJson data;
    if (auto bad = ReadData(req, "betaTesterInvitations", "", &data)) return *bad;
    if (auto bad = UnknownAttributes(data, "betaTesterInvitations", {})) return *bad;
    std::string app, tester;
    if (auto bad = RelId(data, "app", "apps", &app)) return *bad;
    if (auto bad = RelId(data, "betaTester", "betaTesters", &tester)) return *bad;
    if (findApp(app) == nullptr) return RelationshipMissing("app", "apps", app);
    AscBetaTester* t = findTester(tester);
    if (t == nullptr) return RelationshipMissing("betaTester", "betaTesters", tester);
    if (!Contains(t->appIds, app))
      return StateError("The tester '" + tester + "' is not a tester of the app '" + app + "'");
    invitations.push_back(AscBetaInvitation{NewId("8b8b8b8b"), app, tester});
    Res r{"betaTesterInvitations", invitations.back().id};
    return call.One(201, r);
  }

  // ---- builds ----
  // A build read with its bundles is the listing's (store_standin_as_texts.cpp).
  if (s[1] == "builds" && s.size() == 3 && m == "GET" &&
      (call.Includes().count("buildBundles") || call.Has("limit[buildBundles]")))
    return std::nullopt;
  if (s[1] == "builds" && (s.size() == 2 || s.size() == 3) && m == "GET") {
    std::set<std::string> allowed = {"include", "limit[betaGroups]", "limit[betaBuildLocalizations]",
                                     "limit[individualTesters]"};
    if (s.size() == 2)
      allowed.insert({"filter[app]", "filter[version]", "filter[preReleaseVersion.version]", "filter[processingState]",
                      "filter[id]", "filter[expired]", "filter[preReleaseVersion.platform]", "filter[betaGroups]",
                      "filter[betaAppReviewSubmission.betaReviewState]", "sort", "limit", "cursor"});
    if (auto bad =
            call.Check(allowed, {"app", "preReleaseVersion", "buildBetaDetail", "betaAppReviewSubmission",
                                 "appStoreVersion", "betaGroups", "individualTesters", "betaBuildLocalizations"}))
      return *bad;
    std::map<std::string, size_t> relLimits;
    for (const char* rel : {"betaGroups", "betaBuildLocalizations", "individualTesters"}) {
      std::string k = std::string("limit[") + rel + "]";
      relLimits[rel] = kRelLimitDefault;
      if (!call.Has(k)) continue;
      auto n = base::ParseInt(call.Param(k));
      if (!n || *n < 1)
        return ParamError("PARAMETER_ERROR.INVALID", "'" + call.Param(k) + "' is not a valid value for '" + k + "'");
      if (static_cast<size_t>(*n) > kRelLimitMax)
        return ParamError("PARAMETER_ERROR.INVALID", "The parameter '" + k + "' exceeds the maximum allowed value 50");
      relLimits[rel] = static_cast<size_t>(*n);
    }
    auto expiredF = call.Filter("expired");
    for (const auto& e : expiredF)
      if (e != "true" && e != "false")
        return ParamError("PARAMETER_ERROR.INVALID", "'" + e + "' is not a valid value for 'filter[expired]'");
    auto limited = [&](Res r) {
      for (auto& rel : r.rels) {
        auto lim = relLimits.find(rel.name);
        if (lim == relLimits.end() || !rel.data.is_array()) continue;
        size_t total = rel.data.size();
        if (total > lim->second) {
          OJson cut = OJson::array();
          for (size_t i = 0; i < lim->second; i++) cut.push_back(rel.data[i]);
          rel.data = std::move(cut);
        }
        rel.meta = {{"paging", {{"total", total}, {"limit", lim->second}}}};
      }
      return r;
    };
    auto inc = call.Includes();
    auto includeOf = [&](const Res& r) {
      std::vector<Res> extra;
      const AscBuild* b = findBuild(r.id);
      if (inc.count("preReleaseVersion"))
        if (const auto* p = findPre(b->preReleaseVersionId)) extra.push_back(preRes(*p));
      if (inc.count("app"))
        if (const auto* a = findApp(b->appId)) extra.push_back(appRes(*a));
      if (inc.count("buildBetaDetail")) extra.push_back(detailRes(*b));
      if (inc.count("betaAppReviewSubmission") && !b->betaReviewState.empty()) extra.push_back(reviewRes(*b));
      for (const auto& rel : r.rels) {
        if (!inc.count(rel.name) || !rel.data.is_array()) continue;
        for (const auto& ref : rel.data) {
          std::string id = ref["id"];
          if (rel.name == "betaGroups") {
            if (const auto* g = findGroup(id)) extra.push_back(groupRes(*g));
          } else if (rel.name == "betaBuildLocalizations") {
            for (const auto& l : buildLocalizations)
              if (l.id == id) extra.push_back(buildLocRes(l));
          }
        }
      }
      return extra;
    };
    if (s.size() == 3) {
      AscBuild* b = findBuild(s[2]);
      if (b == nullptr) return NotFound("builds", s[2]);
      Res r = limited(BuildRes(*b));
      return call.One(200, r, includeOf(r));
    }
    auto app = call.Filter("app"), version = call.Filter("version"), prv = call.Filter("preReleaseVersion.version"),
         state = call.Filter("processingState"), id = call.Filter("id"),
         plat = call.Filter("preReleaseVersion.platform"), groupsF = call.Filter("betaGroups"),
         review = call.Filter("betaAppReviewSubmission.betaReviewState");
    std::vector<Res> list;
    for (const auto& b : builds) {
      const AscPreReleaseVersion* p = findPre(b.preReleaseVersionId);
      bool groupOk = groupsF.empty() || std::any_of(groupsF.begin(), groupsF.end(), [&](const std::string& g) {
                       const AscBetaGroup* grp = findGroup(g);
                       return grp != nullptr && Contains(grp->buildIds, b.id);
                     });
      if (Call::Matches(app, b.appId) && Call::Matches(version, b.version) && Call::Matches(prv, p ? p->version : "") &&
          Call::Matches(state, b.processingState) && Call::Matches(id, b.id) &&
          Call::Matches(plat, p ? p->platform : "") && Call::Matches(expiredF, b.expired ? "true" : "false") &&
          Call::Matches(review, b.betaReviewState) && groupOk)
        list.push_back(limited(BuildRes(b)));
    }
    // Sorts by a field named in "sort" ("-" for descending), stable.
    std::string sort = call.Param("sort");
    if (!sort.empty()) {
      bool desc = sort[0] == '-';
      std::string field = desc ? sort.substr(1) : sort;
      if (field != "version" && field != "uploadedDate" && field != "preReleaseVersion")
        return ParamError("PARAMETER_ERROR.INVALID", "'" + sort + "' is not a valid value for 'sort'");
      auto key = [&](const Res& r) -> std::string {
        const AscBuild* b = findBuild(r.id);
        if (field == "preReleaseVersion") {
          const auto* p = findPre(b->preReleaseVersionId);
          return p ? p->version : "";
        }
        return field == "version" ? b->version : b->uploadedDate;
      };
      std::stable_sort(list.begin(), list.end(),
                       [&](const Res& a, const Res& b) { return desc ? key(b) < key(a) : key(a) < key(b); });
    }
    Reply out = call.List(list, includeOf);
    // Builds in processing that this page answered come a listing closer to done.
    auto [offset, limit] = call.Page();
    for (size_t i = offset; i < list.size() && i < offset + limit; i++) {
      AscBuild* b = findBuild(list[i].id);
      if (b->processingListings > 0 && --b->processingListings == 0) {
        b->processingState = "VALID";
        b->internalBuildState = "IN_BETA_TESTING";
        b->externalBuildState = "READY_FOR_BETA_SUBMISSION";
      }
    }
    return out;
  }
  if (s[1] == "builds" && s.size() == 3 && m == "PATCH") {
    AscBuild* b = findBuild(s[2]);
    if (b == nullptr) return NotFound("builds", s[2]);
    OJson data;
    if (auto bad = ReadData(req, "builds", s[2], &data)) return *bad;
    if (auto bad = UnknownAttributes(data, "builds", {"expired", "usesNonExemptEncryption"})) return *bad;
    const OJson attrs = data.value("attributes", OJson::object());
    if (auto bad = CheckKinds(attrs, {"expired", "usesNonExemptEncryption"}, {})) return *bad;
    if (attrs.contains("expired")) {
      bool e = attrs["expired"].get<bool>();
      if (!e && b->expired) return AttrInvalid("An expired build can not be made available again");
      if (e && !b->expired) {
        b->expired = true;
        b->internalBuildState = "EXPIRED";
        b->externalBuildState = "EXPIRED";
      }
    }
    if (attrs.contains("usesNonExemptEncryption")) b->usesNonExemptEncryption = attrs["usesNonExemptEncryption"].get<bool>();
    return call.One(200, BuildRes(*b));
  }
  if (s[1] == "builds" && s.size() == 5 && s[3] == "metrics" && s[4] == "betaBuildUsages" && m == "GET") {
    if (auto bad = call.Check({"limit"}, {})) return *bad;
    const AscBuild* b = findBuild(s[2]);
    if (b == nullptr) return NotFound("builds", s[2]);
    OJson data = OJson::array();
    if (!b->usage.empty()) {
      OJson points = OJson::array();
      for (const auto& u : b->usage)
        points.push_back({{"start", "2026-01-01"},
                          {"end", "2026-01-02"},
                          {"values",
                           {{"crashCount", u.crashCount},
                            {"installCount", u.installCount},
                            {"sessionCount", u.sessionCount},
                            {"feedbackCount", u.feedbackCount},
                            {"inviteCount", u.inviteCount}}}});
      data.push_back({{"dataPoints", std::move(points)}, {"dimensions", OJson::object()}});
    }
    OJson links = {{"self", call.base() + req.target.substr(4)}};
    return JSONReply(200, OJson{{"data", std::move(data)},
                                {"links", std::move(links)},
                                {"meta", {{"paging", {{"total", b->usage.empty() ? 0 : 1}, {"limit", 200}}}}}});
  }

  // ---- beta build localizations ----
  auto whatsNewOk = [&](const OJson& attrs) -> std::optional<Reply> {
    if (auto bad = CheckKinds(attrs, {}, {"whatsNew", "locale"})) return bad;
    std::string w = Str(attrs, "whatsNew");
    if (base::CutRunes(w, 4000).size() < w.size())
      return AttrInvalid("'whatsNew' can not be longer than 4000 characters");
    return std::nullopt;
  };
  if (s[1] == "betaBuildLocalizations" && s.size() == 2 && m == "POST") {
    OJson data;
    if (auto bad = ReadData(req, "betaBuildLocalizations", "", &data)) return *bad;
    if (auto bad = UnknownAttributes(data, "betaBuildLocalizations", {"whatsNew", "locale"})) return *bad;
    const OJson attrs = data.value("attributes", OJson::object());
    if (auto bad = whatsNewOk(attrs)) return *bad;
    AscBetaBuildLocalization l;
    if (auto bad = RelId(data, "build", "builds", &l.buildId)) return *bad;
    if (findBuild(l.buildId) == nullptr) return RelationshipMissing("build", "builds", l.buildId);
    l.locale = Str(attrs, "locale");
    if (l.locale.empty()) return AttrRequired("locale");
    for (const auto& o : buildLocalizations)
      if (o.buildId == l.buildId && o.locale == l.locale)
        return EntityError("ENTITY_ERROR.ATTRIBUTE.INVALID.DUPLICATE", "An attribute value is invalid.",
                           "The build already has a localization for the locale '" + l.locale + "'");
    l.whatsNew = Str(attrs, "whatsNew");
    l.id = NewId("3c3c3c3c");
    buildLocalizations.push_back(l);
    return call.One(201, buildLocRes(buildLocalizations.back()));
  }
  if (s[1] == "betaBuildLocalizations" && s.size() == 3 && m == "PATCH") {
    auto it =
        std::find_if(buildLocalizations.begin(), buildLocalizations.end(), [&](const auto& l) { return l.id == s[2]; });
    if (it == buildLocalizations.end()) return NotFound("betaBuildLocalizations", s[2]);
    OJson data;
    if (auto bad = ReadData(req, "betaBuildLocalizations", s[2], &data)) return *bad;
    if (auto bad = UnknownAttributes(data, "betaBuildLocalizations", {"whatsNew"})) return *bad;
    const OJson attrs = data.value("attributes", OJson::object());
    if (auto bad = whatsNewOk(attrs)) return *bad;
    if (attrs.contains("whatsNew")) it->whatsNew = Str(attrs, "whatsNew");
    return call.One(200, buildLocRes(*it));
  }

  // ---- beta review ----
  if (s[1] == "betaAppReviewSubmissions" && s.size() == 2 && m == "POST") {
    OJson data;
    if (auto bad = ReadData(req, "betaAppReviewSubmissions", "", &data)) return *bad;
    if (auto bad = UnknownAttributes(data, "betaAppReviewSubmissions", {})) return *bad;
    std::string build_id;
    if (auto bad = RelId(data, "build", "builds", &build_id)) return *bad;
    AscBuild* b = findBuild(build_id);
    if (b == nullptr) return RelationshipMissing("build", "builds", build_id);
    if (!b->betaReviewState.empty() && b->betaReviewState != "REJECTED")
      return StateError("The build '" + build_id + "' already has a beta review submission");
    if (b->expired) return StateError("The build '" + build_id + "' is expired");
    if (b->processingState != "VALID")
      return StateError("The build '" + build_id + "' can not be submitted in the state " + b->processingState);
    b->betaReviewState = "WAITING_FOR_REVIEW";
    b->externalBuildState = "WAITING_FOR_BETA_REVIEW";
    return call.One(201, reviewRes(*b));
  }

  // ---- test information ----
  if (s[1] == "apps" && s.size() == 4 && s[3] == "betaAppLocalizations" && m == "GET") {
    if (auto bad = call.Check({"limit", "cursor"}, {})) return *bad;
    if (findApp(s[2]) == nullptr) return NotFound("apps", s[2]);
    std::vector<Res> list;
    for (const auto& l : appLocalizations)
      if (l.appId == s[2]) list.push_back(appLocRes(l));
    return call.List(list, nullptr);
  }
  static const std::map<std::string, size_t> kAppLocLimits = {{"feedbackEmail", 200},
                                                              {"marketingUrl", 2000},
                                                              {"privacyPolicyUrl", 2000},
                                                              {"tvOsPrivacyPolicy", 4000},
                                                              {"description", 4000}};
  auto applyAppLoc = [&](AscBetaAppLocalization& l, const OJson& attrs) -> std::optional<Reply> {
    if (auto bad = CheckKinds(
            attrs, {},
            {"feedbackEmail", "marketingUrl", "privacyPolicyUrl", "tvOsPrivacyPolicy", "description", "locale"}))
      return bad;
    for (const auto& [k, n] : kAppLocLimits) {
      std::string v = Str(attrs, k.c_str());
      if (base::CutRunes(v, n).size() < v.size())
        return AttrInvalid("'" + k + "' can not be longer than " + std::to_string(n) + " characters");
    }
    std::string mail = Str(attrs, "feedbackEmail");
    if (!mail.empty() && mail.find('@') == std::string::npos)
      return AttrInvalid("'" + mail + "' is not a valid email address");
    if (attrs.contains("feedbackEmail")) l.feedbackEmail = mail;
    if (attrs.contains("description")) l.description = Str(attrs, "description");
    if (attrs.contains("marketingUrl")) l.marketingUrl = Str(attrs, "marketingUrl");
    if (attrs.contains("privacyPolicyUrl")) l.privacyPolicyUrl = Str(attrs, "privacyPolicyUrl");
    return std::nullopt;
  };
  if (s[1] == "betaAppLocalizations" && s.size() == 2 && m == "POST") {
    OJson data;
    if (auto bad = ReadData(req, "betaAppLocalizations", "", &data)) return *bad;
    std::set<std::string> allowed = {"locale"};
    for (const auto& [k, n] : kAppLocLimits) allowed.insert(k);
    if (auto bad = UnknownAttributes(data, "betaAppLocalizations", allowed)) return *bad;
    const OJson attrs = data.value("attributes", OJson::object());
    AscBetaAppLocalization l;
    if (auto bad = RelId(data, "app", "apps", &l.appId)) return *bad;
    if (findApp(l.appId) == nullptr) return RelationshipMissing("app", "apps", l.appId);
    if (auto bad = applyAppLoc(l, attrs)) return *bad;
    l.locale = Str(attrs, "locale");
    if (l.locale.empty()) return AttrRequired("locale");
    for (const auto& o : appLocalizations)
      if (o.appId == l.appId && o.locale == l.locale)
        return EntityError("ENTITY_ERROR.ATTRIBUTE.INVALID.DUPLICATE", "An attribute value is invalid.",
                           "The app already has a beta localization for the locale '" + l.locale + "'");
    l.id = NewId("4d4d4d4d");
    appLocalizations.push_back(l);
    return call.One(201, appLocRes(appLocalizations.back()));
  }
  if (s[1] == "betaAppLocalizations" && s.size() == 3 && m == "PATCH") {
    auto it =
        std::find_if(appLocalizations.begin(), appLocalizations.end(), [&](const auto& l) { return l.id == s[2]; });
    if (it == appLocalizations.end()) return NotFound("betaAppLocalizations", s[2]);
    OJson data;
    if (auto bad = ReadData(req, "betaAppLocalizations", s[2], &data)) return *bad;
    std::set<std::string> allowed;
    for (const auto& [k, n] : kAppLocLimits) allowed.insert(k);
    if (auto bad = UnknownAttributes(data, "betaAppLocalizations", allowed)) return *bad;
    AscBetaAppLocalization changed = *it;
    if (auto bad = applyAppLoc(changed, data.value("attributes", OJson::object()))) return *bad;
    *it = changed;
    return call.One(200, appLocRes(*it));
  }
  if (s[1] == "apps" && s.size() == 4 && s[3] == "betaAppReviewDetail" && m == "GET") {
    if (auto bad = call.Check({}, {})) return *bad;
    if (findApp(s[2]) == nullptr) return NotFound("apps", s[2]);
    auto d = reviewDetails.find(s[2]);
    if (d == reviewDetails.end())
      return JSONReply(200, OJson{{"data", nullptr}, {"links", {{"self", call.base() + req.path.substr(4)}}}});
    return call.One(200, reviewDetailRes(d->second));
  }
  if (s[1] == "betaAppReviewDetails" && s.size() == 3 && m == "PATCH") {
    auto d = reviewDetails.find(s[2]);
    if (d == reviewDetails.end()) return NotFound("betaAppReviewDetails", s[2]);
    OJson data;
    if (auto bad = ReadData(req, "betaAppReviewDetails", s[2], &data)) return *bad;
    const std::set<std::string> texts = {"contactFirstName", "contactLastName",     "contactPhone", "contactEmail",
                                         "demoAccountName",  "demoAccountPassword", "notes"};
    std::set<std::string> allowed = texts;
    allowed.insert("demoAccountRequired");
    if (auto bad = UnknownAttributes(data, "betaAppReviewDetails", allowed)) return *bad;
    const OJson attrs = data.value("attributes", OJson::object());
    if (auto bad = CheckKinds(attrs, {"demoAccountRequired"}, texts)) return *bad;
    std::string mail = Str(attrs, "contactEmail");
    if (!mail.empty() && mail.find('@') == std::string::npos)
      return AttrInvalid("'" + mail + "' is not a valid email address");
    AscBetaAppReviewDetail& r = d->second;
    std::map<std::string, std::string*> fields = {{"contactFirstName", &r.contactFirstName},
                                                  {"contactLastName", &r.contactLastName},
                                                  {"contactPhone", &r.contactPhone},
                                                  {"contactEmail", &r.contactEmail},
                                                  {"demoAccountName", &r.demoAccountName},
                                                  {"demoAccountPassword", &r.demoAccountPassword},
                                                  {"notes", &r.notes}};
    for (const auto& [k, dst] : fields)
      if (attrs.contains(k)) *dst = Str(attrs, k.c_str());
    if (attrs.contains("demoAccountRequired")) r.demoAccountRequired = attrs["demoAccountRequired"].get<bool>();
    return call.One(200, reviewDetailRes(r));
  }

  // ---- feedback ----
  if (s[1] == "apps" && s.size() == 4 &&
      (s[3] == "betaFeedbackScreenshotSubmissions" || s[3] == "betaFeedbackCrashSubmissions") && m == "GET") {
    if (auto bad = call.Check({"filter[build]", "filter[tester]", "filter[devicePlatform]", "filter[appPlatform]",
                               "filter[build.preReleaseVersion]", "filter[deviceModel]", "filter[osVersion]", "sort",
                               "limit", "cursor", "include"},
                              {"build", "tester"}))
      return *bad;
    if (findApp(s[2]) == nullptr) return NotFound("apps", s[2]);
    bool crash = s[3] == "betaFeedbackCrashSubmissions";
    auto buildF = call.Filter("build"), testerF = call.Filter("tester"), model = call.Filter("deviceModel"),
         os = call.Filter("osVersion"), pre = call.Filter("build.preReleaseVersion"),
         device = call.Filter("devicePlatform"), platform = call.Filter("appPlatform");
    std::vector<const AscBetaFeedback*> picked;
    for (const auto& f : feedback) {
      const AscBuild* b = findBuild(f.buildId);
      // Submissions come from iPhones running the iOS app.
      if (f.appId == s[2] && f.crash == crash && Call::Matches(buildF, f.buildId) &&
          Call::Matches(testerF, f.testerId) && Call::Matches(model, f.deviceModel) && Call::Matches(os, f.osVersion) &&
          Call::Matches(pre, b != nullptr ? b->preReleaseVersionId : "") && Call::Matches(device, "IOS") &&
          Call::Matches(platform, "IOS"))
        picked.push_back(&f);
    }
    std::vector<Res> list;
    for (const auto* f : picked) list.push_back(feedbackRes(*f));
    if (auto bad = SortByAttr(call, list, {"createdDate"})) return *bad;
    auto inc = call.Includes();
    return call.List(list, [&](const Res& r) {
      std::vector<Res> extra;
      for (const auto& f : feedback) {
        if (f.id != r.id) continue;
        if (inc.count("build"))
          if (const auto* b = findBuild(f.buildId)) extra.push_back(BuildRes(*b));
        if (inc.count("tester"))
          if (const auto* t = findTester(f.testerId)) extra.push_back(testerRes(*t));
      }
      return extra;
    });
  }
  if (s[1] == "betaFeedbackCrashSubmissions" && s.size() == 4 && s[3] == "crashLog" && m == "GET") {
    if (auto bad = call.Check({}, {})) return *bad;
    auto f = std::find_if(feedback.begin(), feedback.end(), [&](const auto& x) { return x.crash && x.id == s[2]; });
    if (f == feedback.end()) return NotFound("betaFeedbackCrashSubmissions", s[2]);
    if (!f->logText)
      return JSONReply(200, OJson{{"data", nullptr}, {"links", {{"self", call.base() + req.path.substr(4)}}}});
    Res r{"betaCrashLogs", f->id};
    r.attrs = {{"logText", *f->logText}};
    return call.One(200, r);
  }

  // ---- devices ----
  if (s[1] == "devices" && s.size() == 2 && m == "GET") {
    if (auto bad = call.Check({"filter[udid]", "filter[platform]", "filter[name]", "filter[status]", "filter[id]",
                               "sort", "limit", "cursor"},
                              {}))
      return *bad;
    auto udid = call.Filter("udid"), plat = call.Filter("platform"), name = call.Filter("name"),
         status = call.Filter("status"), id = call.Filter("id");
    std::vector<Res> list;
    for (const auto& d : devices) {
      bool udidOk = udid.empty() || std::any_of(udid.begin(), udid.end(), [&](const std::string& u) {
                      return base::ToLower(u) == base::ToLower(d.udid);
                    });
      if (udidOk && Call::Matches(plat, d.platform) && Call::Matches(name, d.name) && Call::Matches(status, d.status) &&
          Call::Matches(id, d.id))
        list.push_back(deviceRes(d));
    }
    if (auto bad = SortByAttr(call, list, {"name", "udid", "platform", "status", "id"})) return *bad;
    return call.List(list, nullptr);
  }
  if (s[1] == "devices" && s.size() == 2 && m == "POST") {
    OJson data;
    if (auto bad = ReadData(req, "devices", "", &data)) return *bad;
    if (auto bad = UnknownAttributes(data, "devices", {"name", "platform", "udid"})) return *bad;
    const OJson attrs = data.value("attributes", OJson::object());
    if (auto bad = CheckKinds(attrs, {}, {"name", "platform", "udid"})) return *bad;
    for (const char* k : {"name", "platform", "udid"})
      if (Str(attrs, k).empty()) return AttrRequired(k);
    AscDevice d;
    d.name = Str(attrs, "name");
    d.platform = Str(attrs, "platform");
    d.udid = Str(attrs, "udid");
    if (d.platform != "IOS" && d.platform != "MAC_OS")
      return AttrInvalid("'" + d.platform + "' is not a valid value for 'platform'");
    if (d.platform == "IOS" && !DeviceUDID(d.udid))
      return AttrInvalid("An invalid value '" + d.udid + "' was provided for the parameter 'udid'.");
    for (const auto& o : devices)
      if (base::ToLower(o.udid) == base::ToLower(d.udid))
        return AttrInvalid("A device with number '" + d.udid + "' already exists on this team.");
    d.id = NewId("").substr(2);
    d.addedDate = base::FormatRFC3339(std::chrono::system_clock::now(), base::TimeZone::kUTC, 3);
    d.deviceClass = d.platform == "IOS" ? "IPHONE" : "MAC";
    devices.push_back(d);
    return call.One(201, deviceRes(devices.back()));
  }

  // ---- users ----
  if (s[1] == "users" && s.size() == 2 && m == "GET") {
    if (auto bad =
            call.Check({"filter[username]", "filter[roles]", "sort", "limit", "cursor", "include"}, {"visibleApps"}))
      return *bad;
    auto username = call.Filter("username"), roles = call.Filter("roles");
    std::vector<Res> list;
    for (const auto& u : users) {
      bool roleOk = roles.empty() || std::any_of(u.roles.begin(), u.roles.end(),
                                                 [&](const std::string& r) { return Contains(roles, r); });
      if (Call::Matches(username, u.username) && roleOk) list.push_back(userRes(u));
    }
    if (auto bad = SortByAttr(call, list, {"username", "lastName"})) return *bad;
    return call.List(list, nullptr);
  }

  return std::nullopt;
}

}  // namespace quenlor::testsupport
