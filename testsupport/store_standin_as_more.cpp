// The stores' stand-in, App Store Connect: age rating and category writes, licence agreements, accessibility declarations, price points, price schedules, territories, availability and territory availabilities, pre-orders.
#include <algorithm>

#include "testsupport/store_standin_asc_internal.h"

namespace quenlor::testsupport {

using namespace asc;  // NOLINT(google-build-using-namespace): the stand-in's own helpers

namespace {

const char* const kCategoryRels[] = {"primaryCategory",       "secondaryCategory",       "primarySubcategoryOne",
                                     "primarySubcategoryTwo", "secondarySubcategoryOne", "secondarySubcategoryTwo"};

const std::set<std::string> kLevels = {"NONE", "INFREQUENT_OR_MILD", "FREQUENT_OR_INTENSE", "INFREQUENT", "FREQUENT"};
const std::set<std::string> kFlagAnswers = {"advertising",     "ageAssurance",         "gambling",
                                            "healthOrWellnessTopics", "lootBox",      "messagingAndChat",
                                            "parentalControls", "socialMedia",         "unrestrictedWebAccess",
                                            "userGeneratedContent", "socialMediaAgeRestricted"};
const std::set<std::string> kFeatures = {"supportsVoiceover",         "supportsVoiceControl",
                                         "supportsLargerText",        "supportsDarkInterface",
                                         "supportsDifferentiateWithoutColorAlone", "supportsSufficientContrast",
                                         "supportsReducedMotion",     "supportsCaptions",
                                         "supportsAudioDescriptions"};

Reply AttrInvalid(const std::string& detail) {
  return EntityError("ENTITY_ERROR.ATTRIBUTE.INVALID", "The provided entity includes an attribute with an invalid value",
                     detail);
}

/// The attributes object of a body's data ({} when it has none).
OJson Attrs(const OJson& data) { return data.contains("attributes") ? data["attributes"] : OJson::object(); }

/// A "YYYY-MM-DD" text.
bool IsDate(const std::string& t) {
  if (t.size() != 10 || t[4] != '-' || t[7] != '-') return false;
  for (size_t i = 0; i < t.size(); i++)
    if (i != 4 && i != 7 && !std::isdigit(static_cast<unsigned char>(t[i]))) return false;
  return true;
}

}  // namespace

// ---- seeding and reading back ----

void StoreStandIn::Impl::KnowAppleCategories() {
  if (!appCategories.empty()) return;
  for (const char* id : {"BOOKS", "BUSINESS", "DEVELOPER_TOOLS", "EDUCATION", "ENTERTAINMENT", "FINANCE",
                         "FOOD_AND_DRINK", "GAMES", "GRAPHICS_AND_DESIGN", "HEALTH_AND_FITNESS", "LIFESTYLE",
                         "MAGAZINES_AND_NEWSPAPERS", "MEDICAL", "MUSIC", "NAVIGATION", "NEWS", "PHOTO_AND_VIDEO",
                         "PRODUCTIVITY", "REFERENCE", "SHOPPING", "SOCIAL_NETWORKING", "SPORTS", "STICKERS",
                         "TRAVEL", "UTILITIES", "WEATHER"})
    appCategories[id] = "";
  for (const char* id : {"GAMES_ACTION", "GAMES_ADVENTURE", "GAMES_BOARD", "GAMES_CARD", "GAMES_CASINO",
                         "GAMES_CASUAL", "GAMES_FAMILY", "GAMES_MUSIC", "GAMES_PUZZLE", "GAMES_RACING",
                         "GAMES_ROLE_PLAYING", "GAMES_SIMULATION", "GAMES_SPORTS", "GAMES_STRATEGY", "GAMES_TRIVIA",
                         "GAMES_WORD"})
    appCategories[id] = "GAMES";
}

void StoreStandIn::AddTerritories(const std::vector<std::string>& codes, const std::string& currency) {
  std::lock_guard lock(impl_->mu);
  for (const auto& c : codes) impl_->territories.push_back({c, currency});
}
std::string StoreStandIn::AddPricePoint(AscPricePoint point) {
  std::lock_guard lock(impl_->mu);
  if (point.id.empty()) point.id = impl_->NewId("e1e1e1e1");
  impl_->pricePoints.push_back(point);
  return point.id;
}
std::string StoreStandIn::SetPriceSchedule(AscPriceSchedule schedule) {
  std::lock_guard lock(impl_->mu);
  if (schedule.id.empty()) schedule.id = impl_->NewId("e2e2e2e2");
  for (auto& p : schedule.manualPrices)
    if (p.id.empty()) p.id = impl_->NewId("e3e3e3e3");
  std::erase_if(impl_->priceSchedules, [&](const AscPriceSchedule& x) { return x.appId == schedule.appId; });
  impl_->priceSchedules.push_back(schedule);
  return schedule.id;
}
std::string StoreStandIn::SetAvailability(AscAvailability availability) {
  std::lock_guard lock(impl_->mu);
  if (availability.id.empty()) availability.id = impl_->NewId("e4e4e4e4");
  for (auto& t : availability.territories)
    if (t.id.empty()) t.id = impl_->NewId("e5e5e5e5");
  std::erase_if(impl_->availabilities, [&](const AscAvailability& x) { return x.appId == availability.appId; });
  impl_->availabilities.push_back(availability);
  return availability.id;
}
std::string StoreStandIn::SetEula(AscEula eula) {
  std::lock_guard lock(impl_->mu);
  if (eula.id.empty()) eula.id = impl_->NewId("e6e6e6e6");
  std::erase_if(impl_->eulas, [&](const AscEula& x) { return x.appId == eula.appId; });
  impl_->eulas.push_back(eula);
  return eula.id;
}
std::string StoreStandIn::AddAccessibility(AscAccessibility declaration) {
  std::lock_guard lock(impl_->mu);
  if (declaration.id.empty()) declaration.id = impl_->NewId("e7e7e7e7");
  impl_->accessibility.push_back(declaration);
  return declaration.id;
}
void StoreStandIn::AddAppCategory(const std::string& id, const std::string& parent) {
  std::lock_guard lock(impl_->mu);
  impl_->KnowAppleCategories();
  impl_->appCategories[id] = parent;
}

std::optional<StoreStandIn::AscPriceSchedule> StoreStandIn::PriceScheduleOf(const std::string& app_id) const {
  std::lock_guard lock(impl_->mu);
  for (const auto& x : impl_->priceSchedules)
    if (x.appId == app_id) return x;
  return std::nullopt;
}
std::optional<StoreStandIn::AscAvailability> StoreStandIn::AvailabilityOf(const std::string& app_id) const {
  std::lock_guard lock(impl_->mu);
  for (const auto& x : impl_->availabilities)
    if (x.appId == app_id) return x;
  return std::nullopt;
}
std::optional<StoreStandIn::AscEula> StoreStandIn::EulaOf(const std::string& app_id) const {
  std::lock_guard lock(impl_->mu);
  for (const auto& x : impl_->eulas)
    if (x.appId == app_id) return x;
  return std::nullopt;
}
std::vector<StoreStandIn::AscAccessibility> StoreStandIn::AccessibilityOf(const std::string& app_id) const {
  std::lock_guard lock(impl_->mu);
  std::vector<AscAccessibility> out;
  for (const auto& x : impl_->accessibility)
    if (x.appId == app_id) out.push_back(x);
  return out;
}

// ---- routes ----

std::optional<StandIn::Reply> StoreStandIn::Impl::AsMore(const StandIn::Request& req,
                                                         const std::vector<std::string>& s, const Call& call) {
  const std::string& m = req.method;
  const bool v2 = s[0] == "v2";
  auto territoryRes = [](const AscTerritory& t) {
    Res r{"territories", t.id};
    r.attrs = {{"currency", t.currency}};
    return r;
  };
  auto findTerritory = [&](const std::string& id) { return FindById(territories, id); };
  auto pointRes = [](const AscPricePoint& p) {
    Res r{"appPricePoints", p.id};
    r.attrs = {{"customerPrice", p.customerPrice}, {"proceeds", p.proceeds}};
    r.rels = {{"app", Ref("apps", p.appId)}, {"territory", Ref("territories", p.territory)}};
    return r;
  };
  auto taRes = [](const AscTerritoryAvailability& t) {
    Res r{"territoryAvailabilities", t.id};
    OJson statuses = OJson::array();
    for (const auto& st : t.contentStatuses) statuses.push_back(st);
    r.attrs = {{"available", t.available},
               {"releaseDate", OrNull(t.releaseDate)},
               {"preOrderEnabled", t.preOrderEnabled},
               {"preOrderPublishDate", nullptr},
               {"contentStatuses", std::move(statuses)}};
    r.rels = {{"territory", Ref("territories", t.territory)}};
    return r;
  };
  auto a11yRes = [](const AscAccessibility& d) {
    Res r{"accessibilityDeclarations", d.id};
    r.attrs = {{"deviceFamily", d.deviceFamily}, {"state", d.state}};
    for (const auto& f : kFeatures) {
      auto it = d.features.find(f);
      r.attrs[f] = it != d.features.end() && it->second;
    }
    return r;
  };
  auto findIn = [](auto& list, const std::string& app_id) -> decltype(&list[0]) {
    for (auto& x : list)
      if (x.appId == app_id) return &x;
    return nullptr;
  };

  if (v2) {
    // POST /v2/appAvailabilities
    if (s.size() == 2 && s[1] == "appAvailabilities" && m == "POST") {
      OJson body, data;
      if (auto bad = ReadJSONBody(req, &body)) return *bad;
      if (auto bad = ReadData(req, "appAvailabilities", "", &data)) return *bad;
      if (auto bad = UnknownAttributes(data, "appAvailabilities", {"availableInNewTerritories"})) return *bad;
      std::string app_id;
      if (auto bad = RelId(data, "app", "apps", &app_id)) return *bad;
      if (FindById(apps, app_id) == nullptr) return RelationshipMissing("app", "apps", app_id);
      if (findIn(availabilities, app_id) != nullptr)
        return EntityError("ENTITY_ERROR.RELATIONSHIP.INVALID", "The app already has an availability",
                           "An app availability already exists for the app '" + app_id + "'");
      std::vector<std::string> locals;
      if (auto bad = RelIds(data, "territoryAvailabilities", "territoryAvailabilities", &locals)) return *bad;
      OJson included = body.contains("included") ? body["included"] : OJson::array();
      if (!included.is_array()) return AttrInvalid("'included' must be a list");
      AscAvailability a;
      a.appId = app_id;
      OJson attrs = Attrs(data);
      if (attrs.contains("availableInNewTerritories")) {
        if (!attrs["availableInNewTerritories"].is_boolean())
          return AttrInvalid("'availableInNewTerritories' must be a boolean");
        a.availableInNewTerritories = attrs["availableInNewTerritories"].get<bool>();
      }
      std::set<std::string> seen;
      for (const auto& local : locals) {
        if (!seen.insert(local).second) return AttrInvalid("The local id '" + local + "' is used twice");
        const OJson* inc = nullptr;
        for (const auto& x : included)
          if (x.is_object() && x.value("type", "") == "territoryAvailabilities" && x.value("id", "") == local)
            inc = &x;
        if (inc == nullptr)
          return EntityError("ENTITY_ERROR.INCLUDED.INVALID", "The provided included entity is invalid",
                             "No included resource has the local id '" + local + "'");
        std::string territory;
        if (auto bad = RelId(*inc, "territory", "territories", &territory)) return *bad;
        if (findTerritory(territory) == nullptr) return RelationshipMissing("territory", "territories", territory);
        OJson ia = Attrs(*inc);
        if (auto bad = UnknownAttributes(*inc, "territoryAvailabilities", {"available", "releaseDate",
                                                                            "preOrderEnabled"}))
          return *bad;
        AscTerritoryAvailability t;
        t.id = NewId("e5e5e5e5");
        t.territory = territory;
        t.available = ia.contains("available") && ia["available"].is_boolean() && ia["available"].get<bool>();
        a.territories.push_back(std::move(t));
      }
      if (included.size() != locals.size())
        return EntityError("ENTITY_ERROR.INCLUDED.INVALID", "The provided included entity is invalid",
                           "Every included resource must be referenced by the data");
      a.id = NewId("e4e4e4e4");
      availabilities.push_back(a);
      Res r{"appAvailabilities", a.id};
      r.attrs = {{"availableInNewTerritories", a.availableInNewTerritories}};
      return call.One(201, r);
    }
    // GET /v2/appAvailabilities/<id>/territoryAvailabilities
    if (s.size() == 4 && s[1] == "appAvailabilities" && s[3] == "territoryAvailabilities" && m == "GET") {
      if (auto bad = call.Check({"include", "limit", "cursor"}, {"territory"})) return *bad;
      const AscAvailability* a = FindById(availabilities, s[2]);
      if (a == nullptr) return NotFound("appAvailabilities", s[2]);
      std::vector<Res> list;
      for (const auto& t : a->territories) list.push_back(taRes(t));
      bool inc = call.Includes().count("territory") != 0;
      return call.List(list, [&](const Res& r) {
        std::vector<Res> out;
        if (!inc) return out;
        for (const auto& t : a->territories)
          if (t.id == r.id)
            if (const auto* ter = findTerritory(t.territory)) out.push_back(territoryRes(*ter));
        return out;
      });
    }
    return NoSuchPath();
  }

  // ---- territories and categories ----
  if (s.size() == 2 && s[1] == "territories" && m == "GET") {
    if (auto bad = call.Check({"limit", "cursor"}, {})) return *bad;
    std::vector<Res> list;
    for (const auto& t : territories) list.push_back(territoryRes(t));
    return call.List(list, nullptr);
  }
  if (s.size() == 2 && s[1] == "appCategories" && m == "GET") {
    if (auto bad = call.Check({"limit", "cursor", "filter[platforms]", "exists[parent]"}, {})) return *bad;
    KnowAppleCategories();
    std::vector<Res> list;
    for (const auto& [id, parent] : appCategories) {
      if (call.Param("exists[parent]") == "false" && !parent.empty()) continue;
      Res r{"appCategories", id};
      r.attrs = {{"platforms", OJson::array({"IOS"})}};
      r.rels = {{"parent", Ref("appCategories", parent)}};
      list.push_back(r);
    }
    return call.List(list, nullptr);
  }

  // ---- age rating and categories ----
  if (s.size() == 3 && s[1] == "ageRatingDeclarations" && m == "PATCH") {
    OJson data;
    if (auto bad = ReadData(req, "ageRatingDeclarations", s[2], &data)) return *bad;
    AscAgeRatingDeclaration* d = FindById(ageRatings, s[2]);
    if (d == nullptr) return NotFound("ageRatingDeclarations", s[2]);
    const auto& known = KnownFields().at("ageRatingDeclarations");
    OJson attrs = Attrs(data);
    for (const auto& [k, v] : attrs.items()) {
      if (!known.count(k)) return AttrInvalid("'" + k + "' is not an attribute of 'ageRatingDeclarations'");
      bool ok = false;
      if (kFlagAnswers.count(k)) ok = v.is_boolean();
      else if (k == "kidsAgeBand")
        ok = v.is_null() || (v.is_string() && (v == "FIVE_AND_UNDER" || v == "SIX_TO_EIGHT" || v == "NINE_TO_ELEVEN"));
      else if (k == "developerAgeRatingInfoUrl") ok = v.is_null() || v.is_string();
      else if (k == "ageRatingOverrideV2" || k == "ageRatingOverride" || k == "koreaAgeRatingOverride")
        ok = v.is_string();
      else ok = v.is_string() && kLevels.count(v.get<std::string>());
      if (!ok) return AttrInvalid("'" + v.dump() + "' is not a valid value for '" + k + "'");
    }
    for (const auto& [k, v] : attrs.items()) {
      d->levels.erase(k);
      d->flags.erase(k);
      std::erase(d->nulls, k);
      if (v.is_null()) d->nulls.push_back(k);
      else if (v.is_boolean()) d->flags[k] = v.get<bool>();
      else d->levels[k] = v.get<std::string>();
    }
    return call.One(200, AgeRatingRes(*d));
  }
  if (s.size() == 3 && s[1] == "apps" && m == "PATCH") {
    OJson data;
    if (auto bad = ReadData(req, "apps", s[2], &data)) return *bad;
    AscApp* a = FindById(apps, s[2]);
    if (a == nullptr) return NotFound("apps", s[2]);
    if (auto bad = UnknownAttributes(data, "apps", {"contentRightsDeclaration"})) return *bad;
    OJson attrs = Attrs(data);
    if (attrs.contains("contentRightsDeclaration")) {
      const OJson& v = attrs["contentRightsDeclaration"];
      if (!v.is_string() || (v != "DOES_NOT_USE_THIRD_PARTY_CONTENT" && v != "USES_THIRD_PARTY_CONTENT"))
        return AttrInvalid("'" + v.dump() + "' is not a valid value for 'contentRightsDeclaration'");
      a->contentRightsDeclaration = v.get<std::string>();
    }
    Res r{"apps", a->id};
    r.attrs = {{"name", a->name}, {"bundleId", a->bundleId}, {"contentRightsDeclaration", a->contentRightsDeclaration}};
    return call.One(200, r);
  }
  if (s.size() == 3 && s[1] == "appInfos" && m == "PATCH") {
    OJson data;
    if (auto bad = ReadData(req, "appInfos", s[2], &data)) return *bad;
    AscAppInfo* info = FindById(appInfos, s[2]);
    if (info == nullptr) return NotFound("appInfos", s[2]);
    if (auto bad = UnknownAttributes(data, "appInfos", {})) return *bad;
    KnowAppleCategories();
    OJson rels = data.contains("relationships") ? data["relationships"] : OJson::object();
    std::string* fields[] = {&info->primaryCategory,         &info->secondaryCategory,
                             &info->primarySubcategoryOne,   &info->primarySubcategoryTwo,
                             &info->secondarySubcategoryOne, &info->secondarySubcategoryTwo};
    std::string want[6];
    for (size_t i = 0; i < 6; i++) want[i] = *fields[i];
    for (const auto& [name, rel] : rels.items()) {
      auto at = std::find(std::begin(kCategoryRels), std::end(kCategoryRels), name);
      if (at == std::end(kCategoryRels))
        return EntityError("ENTITY_ERROR.RELATIONSHIP.INVALID",
                           "The provided entity includes a relationship with an invalid value",
                           "'" + name + "' is not a relationship of 'appInfos'");
      size_t i = static_cast<size_t>(at - std::begin(kCategoryRels));
      if (!rel.is_object() || !rel.contains("data"))
        return EntityError("ENTITY_ERROR.RELATIONSHIP.INVALID",
                           "The provided entity includes a relationship with an invalid value",
                           "The relationship '" + name + "' must be {\"data\": ...}");
      const OJson& d = rel["data"];
      if (d.is_null()) {
        want[i].clear();
        continue;
      }
      std::string id;
      if (auto bad = RelId(data, name, "appCategories", &id)) return *bad;
      if (!appCategories.count(id)) return RelationshipMissing(name, "appCategories", id);
      want[i] = id;
    }
    // Subcategories belong to their category; a category is a top-level one.
    for (size_t parent = 0; parent < 2; parent++) {
      if (!want[parent].empty() && !appCategories[want[parent]].empty())
        return AttrInvalid("'" + want[parent] + "' is a subcategory, not a category");
      for (size_t sub = 2 + parent * 2; sub < 4 + parent * 2; sub++)
        if (!want[sub].empty() && appCategories[want[sub]] != want[parent])
          return AttrInvalid("'" + want[sub] + "' is not a subcategory of '" + want[parent] + "'");
    }
    for (size_t i = 0; i < 6; i++) *fields[i] = want[i];
    return call.One(200, AppInfoRes(*info));
  }

  // ---- licence agreements ----
  if (s.size() == 4 && s[1] == "apps" && s[3] == "endUserLicenseAgreement" && m == "GET") {
    if (auto bad = call.Check({"include"}, {"territories"})) return *bad;
    if (FindById(apps, s[2]) == nullptr) return NotFound("apps", s[2]);
    const AscEula* e = findIn(eulas, s[2]);
    if (e == nullptr) return JSONReply(200, OJson{{"data", nullptr}, {"links", {{"self", call.base() + req.path.substr(4)}}}});
    Res r{"endUserLicenseAgreements", e->id};
    r.attrs = {{"agreementText", e->agreementText}};
    return call.One(200, r);
  }
  if (s.size() == 2 && s[1] == "endUserLicenseAgreements" && m == "POST") {
    OJson data;
    if (auto bad = ReadData(req, "endUserLicenseAgreements", "", &data)) return *bad;
    if (auto bad = UnknownAttributes(data, "endUserLicenseAgreements", {"agreementText"})) return *bad;
    std::string app_id;
    if (auto bad = RelId(data, "app", "apps", &app_id)) return *bad;
    if (FindById(apps, app_id) == nullptr) return RelationshipMissing("app", "apps", app_id);
    std::vector<std::string> ts;
    if (auto bad = RelIds(data, "territories", "territories", &ts)) return *bad;
    if (ts.empty())
      return EntityError("ENTITY_ERROR.RELATIONSHIP.REQUIRED", "The provided entity is missing a required relationship",
                         "You must provide a value for the relationship 'territories' with this request");
    for (const auto& t : ts)
      if (findTerritory(t) == nullptr) return RelationshipMissing("territories", "territories", t);
    if (findIn(eulas, app_id) != nullptr)
      return EntityError("ENTITY_ERROR.RELATIONSHIP.INVALID", "The app already has a license agreement",
                         "An end user license agreement already exists for the app '" + app_id + "'");
    OJson attrs = Attrs(data);
    if (!attrs.contains("agreementText") || !attrs["agreementText"].is_string())
      return AttrInvalid("You must provide a value for the attribute 'agreementText'");
    AscEula e{NewId("e6e6e6e6"), app_id, attrs["agreementText"].get<std::string>(), ts};
    eulas.push_back(e);
    Res r{"endUserLicenseAgreements", e.id};
    r.attrs = {{"agreementText", e.agreementText}};
    return call.One(201, r);
  }
  if (s.size() == 3 && s[1] == "endUserLicenseAgreements" && (m == "PATCH" || m == "DELETE")) {
    auto it = std::find_if(eulas.begin(), eulas.end(), [&](const AscEula& e) { return e.id == s[2]; });
    if (it == eulas.end()) return NotFound("endUserLicenseAgreements", s[2]);
    if (m == "DELETE") {
      eulas.erase(it);
      return Reply(204);
    }
    OJson data;
    if (auto bad = ReadData(req, "endUserLicenseAgreements", s[2], &data)) return *bad;
    if (auto bad = UnknownAttributes(data, "endUserLicenseAgreements", {"agreementText"})) return *bad;
    OJson attrs = Attrs(data);
    if (attrs.contains("agreementText")) {
      if (!attrs["agreementText"].is_string()) return AttrInvalid("'agreementText' must be a text");
      it->agreementText = attrs["agreementText"].get<std::string>();
    }
    Res r{"endUserLicenseAgreements", it->id};
    r.attrs = {{"agreementText", it->agreementText}};
    return call.One(200, r);
  }

  // ---- accessibility declarations ----
  if (s.size() == 4 && s[1] == "apps" && s[3] == "accessibilityDeclarations" && m == "GET") {
    if (auto bad = call.Check({"limit", "cursor", "filter[deviceFamily]", "filter[state]"}, {})) return *bad;
    if (FindById(apps, s[2]) == nullptr) return NotFound("apps", s[2]);
    auto fam = call.Filter("deviceFamily"), st = call.Filter("state");
    std::vector<Res> list;
    for (const auto& d : accessibility)
      if (d.appId == s[2] && Call::Matches(fam, d.deviceFamily) && Call::Matches(st, d.state))
        list.push_back(a11yRes(d));
    return call.List(list, nullptr);
  }
  if (s.size() == 2 && s[1] == "accessibilityDeclarations" && m == "POST") {
    OJson data;
    if (auto bad = ReadData(req, "accessibilityDeclarations", "", &data)) return *bad;
    std::set<std::string> allowed = kFeatures;
    allowed.insert("deviceFamily");
    if (auto bad = UnknownAttributes(data, "accessibilityDeclarations", allowed)) return *bad;
    std::string app_id;
    if (auto bad = RelId(data, "app", "apps", &app_id)) return *bad;
    if (FindById(apps, app_id) == nullptr) return RelationshipMissing("app", "apps", app_id);
    OJson attrs = Attrs(data);
    if (!attrs.contains("deviceFamily") || (attrs["deviceFamily"] != "IPHONE" && attrs["deviceFamily"] != "IPAD"))
      return AttrInvalid("'deviceFamily' must be IPHONE or IPAD");
    AscAccessibility d;
    d.id = NewId("e7e7e7e7");
    d.appId = app_id;
    d.deviceFamily = attrs["deviceFamily"].get<std::string>();
    for (const auto& [k, v] : attrs.items()) {
      if (k == "deviceFamily") continue;
      if (!v.is_boolean()) return AttrInvalid("'" + k + "' must be a boolean");
      d.features[k] = v.get<bool>();
    }
    accessibility.push_back(d);
    return call.One(201, a11yRes(d));
  }
  if (s.size() == 3 && s[1] == "accessibilityDeclarations" && m == "PATCH") {
    OJson data;
    if (auto bad = ReadData(req, "accessibilityDeclarations", s[2], &data)) return *bad;
    AscAccessibility* d = FindById(accessibility, s[2]);
    if (d == nullptr) return NotFound("accessibilityDeclarations", s[2]);
    std::set<std::string> allowed = kFeatures;
    allowed.insert("publish");
    if (auto bad = UnknownAttributes(data, "accessibilityDeclarations", allowed)) return *bad;
    if (d->state != "DRAFT")
      return EntityError("ENTITY_ERROR.STATE_INVALID", "The resource is not in a state that allows this",
                         "Only a declaration in the DRAFT state can be changed");
    OJson attrs = Attrs(data);
    for (const auto& [k, v] : attrs.items())
      if (!v.is_boolean()) return AttrInvalid("'" + k + "' must be a boolean");
    for (const auto& [k, v] : attrs.items())
      if (k != "publish") d->features[k] = v.get<bool>();
    if (attrs.contains("publish") && attrs["publish"].get<bool>()) {
      for (auto& other : accessibility)
        if (other.appId == d->appId && other.deviceFamily == d->deviceFamily && other.state == "PUBLISHED")
          other.state = "REPLACED";
      d->state = "PUBLISHED";
    }
    return call.One(200, a11yRes(*d));
  }

  // ---- price points and price schedules ----
  if (s.size() == 4 && s[1] == "apps" && s[3] == "appPricePoints" && m == "GET") {
    if (auto bad = call.Check({"filter[territory]", "limit", "cursor", "include"}, {"territory", "app"})) return *bad;
    if (FindById(apps, s[2]) == nullptr) return NotFound("apps", s[2]);
    auto ter = call.Filter("territory");
    std::vector<Res> list;
    for (const auto& p : pricePoints)
      if (p.appId == s[2] && Call::Matches(ter, p.territory)) list.push_back(pointRes(p));
    return call.List(list, nullptr);
  }
  if (s.size() == 4 && s[1] == "apps" && s[3] == "appPriceSchedule" && m == "GET") {
    if (auto bad = call.Check({"include"}, {"app", "baseTerritory", "manualPrices", "automaticPrices"})) return *bad;
    if (FindById(apps, s[2]) == nullptr) return NotFound("apps", s[2]);
    const AscPriceSchedule* sch = findIn(priceSchedules, s[2]);
    if (sch == nullptr) return NotFound("appPriceSchedules", s[2]);
    Res r{"appPriceSchedules", sch->id};
    r.rels = {{"app", Ref("apps", sch->appId)}, {"baseTerritory", Ref("territories", sch->baseTerritory)}};
    return call.One(200, r);
  }
  if (s.size() == 4 && s[1] == "appPriceSchedules" && s[3] == "manualPrices" && m == "GET") {
    if (auto bad = call.Check({"include", "limit", "cursor", "filter[territory]"}, {"appPricePoint", "territory"}))
      return *bad;
    const AscPriceSchedule* sch = FindById(priceSchedules, s[2]);
    if (sch == nullptr) return NotFound("appPriceSchedules", s[2]);
    auto ter = call.Filter("territory");
    std::vector<Res> list;
    for (const auto& p : sch->manualPrices) {
      if (!Call::Matches(ter, p.territory)) continue;
      Res r{"appPrices", p.id};
      r.attrs = {{"startDate", OrNull(p.startDate)}, {"endDate", OrNull(p.endDate)}, {"manual", true}};
      r.rels = {{"appPricePoint", Ref("appPricePoints", p.pricePointId)}, {"territory", Ref("territories", p.territory)}};
      list.push_back(r);
    }
    auto inc = call.Includes();
    return call.List(list, [&](const Res& r) {
      std::vector<Res> out;
      for (const auto& p : sch->manualPrices) {
        if (p.id != r.id) continue;
        if (inc.count("appPricePoint"))
          if (const auto* pt = FindById(pricePoints, p.pricePointId)) out.push_back(pointRes(*pt));
        if (inc.count("territory"))
          if (const auto* t = findTerritory(p.territory)) out.push_back(territoryRes(*t));
      }
      return out;
    });
  }
  if (s.size() == 2 && s[1] == "appPriceSchedules" && m == "POST") {
    OJson body, data;
    if (auto bad = ReadJSONBody(req, &body)) return *bad;
    if (auto bad = ReadData(req, "appPriceSchedules", "", &data)) return *bad;
    if (auto bad = UnknownAttributes(data, "appPriceSchedules", {})) return *bad;
    std::string app_id, base;
    if (auto bad = RelId(data, "app", "apps", &app_id)) return *bad;
    if (FindById(apps, app_id) == nullptr) return RelationshipMissing("app", "apps", app_id);
    if (auto bad = RelId(data, "baseTerritory", "territories", &base)) return *bad;
    if (findTerritory(base) == nullptr) return RelationshipMissing("baseTerritory", "territories", base);
    std::vector<std::string> locals;
    if (auto bad = RelIds(data, "manualPrices", "appPrices", &locals)) return *bad;
    if (locals.empty())
      return EntityError("ENTITY_ERROR.RELATIONSHIP.REQUIRED", "The provided entity is missing a required relationship",
                         "You must provide a value for the relationship 'manualPrices' with this request");
    OJson included = body.contains("included") ? body["included"] : OJson::array();
    if (!included.is_array() || included.size() != locals.size())
      return EntityError("ENTITY_ERROR.INCLUDED.INVALID", "The provided included entity is invalid",
                         "Every manual price must be included once");
    AscPriceSchedule sch;
    sch.appId = app_id;
    sch.baseTerritory = base;
    for (const auto& local : locals) {
      const OJson* inc = nullptr;
      for (const auto& x : included)
        if (x.is_object() && x.value("type", "") == "appPrices" && x.value("id", "") == local) inc = &x;
      if (inc == nullptr || local.size() < 3 || local[0] != '$' || local[1] != '{' || local.back() != '}')
        return EntityError("ENTITY_ERROR.INCLUDED.INVALID", "The provided included entity is invalid",
                           "No included resource has the local id '" + local + "'");
      if (auto bad = UnknownAttributes(*inc, "appPrices", {"startDate", "endDate"})) return *bad;
      std::string point;
      if (auto bad = RelId(*inc, "appPricePoint", "appPricePoints", &point)) return *bad;
      const AscPricePoint* pt = FindById(pricePoints, point);
      if (pt == nullptr || pt->appId != app_id) return RelationshipMissing("appPricePoint", "appPricePoints", point);
      OJson ia = Attrs(*inc);
      AscManualPrice p;
      p.id = NewId("e3e3e3e3");
      p.pricePointId = point;
      p.territory = pt->territory;
      if (ia.contains("startDate") && ia["startDate"].is_string()) p.startDate = ia["startDate"].get<std::string>();
      sch.manualPrices.push_back(p);
    }
    sch.id = NewId("e2e2e2e2");
    std::erase_if(priceSchedules, [&](const AscPriceSchedule& x) { return x.appId == app_id; });
    priceSchedules.push_back(sch);
    Res r{"appPriceSchedules", sch.id};
    return call.One(201, r);
  }

  // ---- availability ----
  if (s.size() == 4 && s[1] == "apps" && s[3] == "appAvailabilityV2" && m == "GET") {
    if (auto bad = call.Check({"include", "limit[territoryAvailabilities]"}, {"app", "territoryAvailabilities"}))
      return *bad;
    if (FindById(apps, s[2]) == nullptr) return NotFound("apps", s[2]);
    const AscAvailability* a = findIn(availabilities, s[2]);
    if (a == nullptr) return NotFound("appAvailabilities", s[2]);
    Res r{"appAvailabilities", a->id};
    r.attrs = {{"availableInNewTerritories", a->availableInNewTerritories}};
    return call.One(200, r);
  }
  if (s.size() == 3 && s[1] == "territoryAvailabilities" && m == "PATCH") {
    OJson data;
    if (auto bad = ReadData(req, "territoryAvailabilities", s[2], &data)) return *bad;
    AscTerritoryAvailability* t = nullptr;
    for (auto& a : availabilities)
      if (auto* x = FindById(a.territories, s[2])) t = x;
    if (t == nullptr) return NotFound("territoryAvailabilities", s[2]);
    if (auto bad = UnknownAttributes(data, "territoryAvailabilities", {"available", "releaseDate", "preOrderEnabled"}))
      return *bad;
    OJson attrs = Attrs(data);
    AscTerritoryAvailability next = *t;
    for (const auto& [k, v] : attrs.items()) {
      if (k == "releaseDate") {
        if (!v.is_null() && !(v.is_string() && IsDate(v.get<std::string>())))
          return AttrInvalid("'" + v.dump() + "' is not a valid value for 'releaseDate'");
        next.releaseDate = v.is_null() ? "" : v.get<std::string>();
      } else {
        if (!v.is_boolean()) return AttrInvalid("'" + k + "' must be a boolean");
        (k == "available" ? next.available : next.preOrderEnabled) = v.get<bool>();
      }
    }
    if (next.preOrderEnabled && next.releaseDate.empty())
      return AttrInvalid("A pre-order needs a 'releaseDate'");
    *t = next;
    return call.One(200, taRes(*t));
  }
  return std::nullopt;
}

}  // namespace quenlor::testsupport
