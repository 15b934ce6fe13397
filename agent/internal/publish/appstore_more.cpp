// Age rating, categories, licence, accessibility, price, countries and pre-orders.
#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <mutex>
#include <thread>

#include "agent/internal/publish/appstore.h"
#include "pkg/base/json.h"
#include "pkg/base/strings.h"
#include "pkg/base/url.h"
#include "pkg/httpc/httpc.h"

namespace quenlor::publish {

using json = nlohmann::json;

const std::array<std::string_view, 13> ageRatingLevelQuestions = {
    "alcoholTobaccoOrDrugUseOrReferences",
    "contests",
    "gamblingSimulated",
    "gunsOrOtherWeapons",
    "horrorOrFearThemes",
    "matureOrSuggestiveThemes",
    "medicalOrTreatmentInformation",
    "profanityOrCrudeHumor",
    "sexualContentGraphicAndNudity",
    "sexualContentOrNudity",
    "violenceCartoonOrFantasy",
    "violenceRealistic",
    "violenceRealisticProlongedGraphicOrSadistic",
};
const std::array<std::string_view, 10> ageRatingYesNoQuestions = {
    "advertising",      "ageAssurance",     "gambling",    "healthOrWellnessTopics", "lootBox",
    "messagingAndChat", "parentalControls", "socialMedia", "unrestrictedWebAccess",  "userGeneratedContent",
};
const std::array<std::string_view, 9> accessibilityFeatures = {
    "supportsVoiceover",
    "supportsVoiceControl",
    "supportsLargerText",
    "supportsDarkInterface",
    "supportsDifferentiateWithoutColorAlone",
    "supportsSufficientContrast",
    "supportsReducedMotion",
    "supportsCaptions",
    "supportsAudioDescriptions",
};

namespace {

/// At most this many territory availabilities are written at once.
constexpr size_t kPatchSlots = 6;
/// Lists stop being followed once this many entries were read.
constexpr size_t kListMax = 1000;
/// The refusal of a country list in which no code names a territory: taking
/// the app off sale everywhere over a mistyped code loses every country.
constexpr const char* kNoKnownCountry = "None of those are App Store countries. Pick them from the country list.";

std::string seg(const std::string& id) { return httpc::EscapePathSegment(id); }

template <size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view key) {
  return std::find(list.begin(), list.end(), key) != list.end();
}

/// A price as a decimal number ("0", "0.99", "12.5"); nullopt for anything else.
std::optional<double> decimal(std::string_view t) {
  size_t i = 0, digits = 0;
  while (i < t.size() && t[i] >= '0' && t[i] <= '9') i++, digits++;
  if (i < t.size() && t[i] == '.') {
    i++;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') i++, digits++;
  }
  if (digits == 0 || i != t.size()) return std::nullopt;
  double v = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  return v;
}

/// Every entry of a list and its next pages: a next link is followed only
/// when it lies under the API base and the page had entries, until
/// kListMax entries were read.
base::Result<std::vector<JaRes>> readPages(const AsRecord& rec, std::string path) {
  const std::string& base = rec.s.deps.endpoints.ascBase;
  std::vector<JaRes> all;
  while (!path.empty() && all.size() < kListMax) {
    json out;
    Reply r = rec.req("GET", path, nullptr, &out);
    if (!r.ok()) return base::Fail(r.error());
    JaList page = jaList(out);
    const bool empty = page.Data.empty();
    for (JaRes& res : page.Data) all.push_back(std::move(res));
    path.clear();
    if (!empty && base::HasPrefix(page.Next, base)) path = page.Next.substr(base.size());
  }
  return all;
}

/// The ids of the first page of App Store territories, in their order.
base::Result<std::vector<std::string>> territoryPage(const AsRecord& rec) {
  json out;
  Reply r = rec.req("GET", "/v1/territories?" + formQuery({{"limit", "200"}}), nullptr, &out);
  if (!r.ok()) return base::Fail(r.error());
  std::vector<std::string> ids;
  for (const JaRes& t : jaList(out).Data)
    if (!t.ID.empty()) ids.push_back(t.ID);
  return ids;
}

constexpr const char* kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                                   "July",    "August",   "September", "October", "November", "December"};

/// A calendar date written YYYY-MM-DD (four, two and two digits).
std::optional<std::chrono::year_month_day> calendarDate(std::string_view t) {
  if (t.size() != 10 || t[4] != '-' || t[7] != '-') return std::nullopt;
  for (int i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (t[i] < '0' || t[i] > '9') return std::nullopt;
  auto num = [&](size_t at, size_t n) {
    int v = 0;
    for (size_t i = at; i < at + n; i++) v = v * 10 + (t[i] - '0');
    return v;
  };
  std::chrono::year_month_day d{std::chrono::year(num(0, 4)), std::chrono::month(static_cast<unsigned>(num(5, 2))),
                                std::chrono::day(static_cast<unsigned>(num(8, 2)))};
  if (!d.ok()) return std::nullopt;
  return d;
}

}  // namespace

// ---------------------------------------------------------------------------
// Age rating.

base::Result<std::optional<json>> ageRatingAttr(std::string_view key, std::string_view answer) {
  const std::string k(key);
  if (listed(ageRatingLevelQuestions, key)) {
    if (!ageRatingLevels.count(answer)) return base::Fail(InvalidArg("Unknown answer for " + k + "."));
    return json(std::string(answer));
  }
  if (listed(ageRatingYesNoQuestions, key) || key == "socialMediaAgeRestricted") {
    if (answer == "true") return json(true);
    if (answer == "false") return json(false);
    return base::Fail(InvalidArg("Answer yes or no for " + k + "."));
  }
  if (key == "ageRatingOverrideV2") {
    if (!ageRatingOverrides.count(answer)) return base::Fail(InvalidArg("Unknown age rating override."));
    return json(std::string(answer));
  }
  if (key == "developerAgeRatingInfoUrl") {
    std::string_view link = base::TrimSpace(answer);
    if (link.empty()) return json(nullptr);
    auto u = base::ParseURL(link);
    if (!u || (u->scheme != "https" && u->scheme != "http") || !u->has_authority || u->Host().empty())
      return base::Fail(InvalidArg("The age rating info link must start with https://"));
    return json(std::string(link));
  }
  return std::optional<json>();
}

base::Result<std::string> AsRecord::setAgeRating(const v1::AppStoreAgeRating& a) {
  const bool declaration = !a.answers().empty() || !a.kids_age_band().empty();
  if (declaration && ageRatingID.empty())
    return base::Fail(InvalidArg("Apple hasn\u2019t made this app\u2019s age rating form yet. Start a version first."));
  if (declaration) {
    // By key, so that of several refused answers the same one is named each time.
    const std::map<std::string, std::string> answers(a.answers().begin(), a.answers().end());
    json attrs = json::object();
    for (const auto& [key, answer] : answers) {
      auto v = ageRatingAttr(key, answer);
      if (!v) return base::Fail(v.error());
      if (*v) attrs[key] = std::move(**v);
    }
    const std::string& band = a.kids_age_band();
    if (band == "NONE") {
      attrs["kidsAgeBand"] = nullptr;
    } else if (!band.empty()) {
      if (!kidsAgeBands.count(band)) return base::Fail(InvalidArg("Unknown age band."));
      attrs["kidsAgeBand"] = band;
    }
    json body = jaDoc({{"type", "ageRatingDeclarations"}, {"id", ageRatingID}, {"attributes", std::move(attrs)}});
    if (Reply r = req("PATCH", "/v1/ageRatingDeclarations/" + seg(ageRatingID), &body, nullptr); !r.ok())
      return base::Fail(r.error());
  }
  if (!a.content_rights().empty()) {
    json body =
        jaDoc({{"type", "apps"}, {"id", appID}, {"attributes", {{"contentRightsDeclaration", a.content_rights()}}}});
    if (Reply r = req("PATCH", "/v1/apps/" + seg(appID), &body, nullptr); !r.ok()) return base::Fail(r.error());
  }
  return std::string("Age rating saved.");
}

// ---------------------------------------------------------------------------
// Categories.

base::Result<std::string> AsRecord::setCategories(const v1::AppStoreCategories& c) {
  if (appInfoID.empty()) return base::Fail(InvalidArg("Start a version first."));
  if (c.primary().empty()) return base::Fail(InvalidArg("Pick a category."));
  if (c.primary() == c.secondary()) return base::Fail(InvalidArg("Pick two different categories."));
  if (c.primary_subs_size() > 2 || c.secondary_subs_size() > 2)
    return base::Fail(InvalidArg("Pick up to two subcategories."));
  auto category = [](const std::string& id) { return id.empty() ? json(nullptr) : jaRef("appCategories", id); };
  // Subcategories exist only under games.
  auto sub = [&](const std::string& parent, const google::protobuf::RepeatedPtrField<std::string>& subs, int i) {
    if (parent != "GAMES" || i >= subs.size()) return json(nullptr);
    return category(subs[i]);
  };
  json rels = {
      {"primaryCategory", {{"data", category(c.primary())}}},
      {"secondaryCategory", {{"data", category(c.secondary())}}},
      {"primarySubcategoryOne", {{"data", sub(c.primary(), c.primary_subs(), 0)}}},
      {"primarySubcategoryTwo", {{"data", sub(c.primary(), c.primary_subs(), 1)}}},
      {"secondarySubcategoryOne", {{"data", sub(c.secondary(), c.secondary_subs(), 0)}}},
      {"secondarySubcategoryTwo", {{"data", sub(c.secondary(), c.secondary_subs(), 1)}}},
  };
  json body = jaDoc({{"type", "appInfos"}, {"id", appInfoID}, {"relationships", std::move(rels)}});
  if (Reply r = req("PATCH", "/v1/appInfos/" + seg(appInfoID), &body, nullptr); !r.ok()) return base::Fail(r.error());
  return std::string("Category saved.");
}

// ---------------------------------------------------------------------------
// Licence.

v1::AppStoreLicense AsRecord::loadLicense() {
  v1::AppStoreLicense l;
  json out;
  Reply r = req("GET", "/v1/apps/" + seg(appID) + "/endUserLicenseAgreement", nullptr, &out);
  if (!r.ok()) return l;
  JaOne one = jaOne(out);
  if (!one.Data || one.Data->ID.empty()) return l;
  eulaID = one.Data->ID;
  l.set_custom(true);
  l.set_text(one.Data->attr("agreementText"));
  return l;
}

base::Result<std::string> AsRecord::setLicense(const v1::AppStoreLicense& l) {
  loadLicense();
  if (!l.custom()) {
    if (eulaID.empty()) return std::string("Using Apple\u2019s standard license.");
    if (Reply r = req("DELETE", "/v1/endUserLicenseAgreements/" + seg(eulaID), nullptr, nullptr); !r.ok())
      return base::Fail(r.error());
    return std::string("Back to Apple\u2019s standard license.");
  }
  const std::string text(base::TrimSpace(l.text()));
  if (text.empty()) return base::Fail(InvalidArg("Paste your license agreement first."));
  if (!eulaID.empty()) {
    json body =
        jaDoc({{"type", "endUserLicenseAgreements"}, {"id", eulaID}, {"attributes", {{"agreementText", text}}}});
    if (Reply r = req("PATCH", "/v1/endUserLicenseAgreements/" + seg(eulaID), &body, nullptr); !r.ok())
      return base::Fail(r.error());
    return std::string("License agreement saved.");
  }
  auto territories = territoryPage(*this);
  if (!territories) return base::Fail(territories.error());
  json list = json::array();
  for (const std::string& id : *territories) list.push_back(jaRef("territories", id));
  json body = jaDoc({{"type", "endUserLicenseAgreements"},
                     {"attributes", {{"agreementText", text}}},
                     {"relationships", {{"app", jaRel("apps", appID)}, {"territories", {{"data", std::move(list)}}}}}});
  if (Reply r = req("POST", "/v1/endUserLicenseAgreements", &body, nullptr); !r.ok()) return base::Fail(r.error());
  return std::string("License agreement saved. The store page links to it in every country.");
}

// ---------------------------------------------------------------------------
// Accessibility.

std::vector<v1::AppStoreAccessibility> AsRecord::loadAccessibility(bool runs_on_ipad) {
  a11y.clear();
  json out;
  Reply r = req("GET", "/v1/apps/" + seg(appID) + "/accessibilityDeclarations?" + formQuery({{"limit", "50"}}), nullptr,
                &out);
  if (r.ok()) {
    for (const JaRes& d : jaList(out).Data) {
      const std::string family = d.attr("deviceFamily");
      const std::string state = d.attr("state");
      if (state == "REPLACED" || family.empty()) continue;
      auto kept = a11y.find(family);
      if (kept != a11y.end() && kept->second.state == "DRAFT") continue;
      AsA11y decl{d.ID, state, {}};
      for (std::string_view f : accessibilityFeatures)
        if (base::GetBool(d.Attributes, f).value_or(false)) decl.features.emplace_back(f);
      a11y[family] = std::move(decl);
    }
  }
  std::vector<v1::AppStoreAccessibility> list;
  auto add = [&](const std::string& family) {
    v1::AppStoreAccessibility& e = list.emplace_back();
    e.set_device_family(family);
    if (auto it = a11y.find(family); it != a11y.end()) {
      for (const std::string& f : it->second.features) e.add_features(f);
      e.set_state(it->second.state);
    }
  };
  add("IPHONE");
  if (runs_on_ipad || a11y.count("IPAD")) add("IPAD");
  return list;
}

base::Result<std::string> AsRecord::setAccessibility(const v1::AppStoreAccessibilitySet& a) {
  if (a.families().empty()) return base::Fail(InvalidArg("Nothing to save."));
  loadAccessibility(false);
  for (const v1::AppStoreAccessibility& fam : a.families()) {
    const std::string& family = fam.device_family();
    if (family != "IPHONE" && family != "IPAD") return base::Fail(InvalidArg("Unknown device."));
    json attrs = json::object();
    for (std::string_view f : accessibilityFeatures) attrs[std::string(f)] = false;
    for (const std::string& f : fam.features()) {
      if (!listed(accessibilityFeatures, f)) return base::Fail(InvalidArg("Unknown accessibility feature."));
      attrs[f] = true;
    }
    std::string id;
    auto kept = a11y.find(family);
    if (kept != a11y.end() && kept->second.state == "DRAFT") {
      id = kept->second.id;
      json body = jaDoc({{"type", "accessibilityDeclarations"}, {"id", id}, {"attributes", std::move(attrs)}});
      if (Reply r = req("PATCH", "/v1/accessibilityDeclarations/" + seg(id), &body, nullptr); !r.ok())
        return base::Fail(r.error());
    } else {
      attrs["deviceFamily"] = family;
      json body = jaDoc({{"type", "accessibilityDeclarations"},
                         {"attributes", std::move(attrs)},
                         {"relationships", {{"app", jaRel("apps", appID)}}}});
      json out;
      if (Reply r = req("POST", "/v1/accessibilityDeclarations", &body, &out); !r.ok()) return base::Fail(r.error());
      JaOne made = jaOne(out);
      if (!made.Data || made.Data->ID.empty()) return base::Fail("Apple didn\u2019t save the accessibility answers");
      id = made.Data->ID;
    }
    json publish = jaDoc({{"type", "accessibilityDeclarations"}, {"id", id}, {"attributes", {{"publish", true}}}});
    if (Reply r = req("PATCH", "/v1/accessibilityDeclarations/" + seg(id), &publish, nullptr); !r.ok())
      return base::Fail(r.error());
  }
  return std::string("Accessibility saved. The store page shows it.");
}

// ---------------------------------------------------------------------------
// Price.

base::Result<std::vector<v1::AppStorePricePoint>> AsRecord::pricePoints() {
  auto list = readPages(*this, "/v1/apps/" + seg(appID) + "/appPricePoints?" +
                                   formQuery({{"filter[territory]", "USA"}, {"limit", "200"}}));
  if (!list) return base::Fail(list.error());
  std::vector<v1::AppStorePricePoint> points;
  for (const JaRes& p : *list) {
    v1::AppStorePricePoint& pt = points.emplace_back();
    pt.set_id(p.ID);
    pt.set_price(p.attr("customerPrice"));
  }
  std::stable_sort(points.begin(), points.end(), [](const auto& a, const auto& b) {
    return decimal(a.price()).value_or(0) < decimal(b.price()).value_or(0);
  });
  return points;
}

base::Result<std::string> AsRecord::setPrice(const v1::AppStorePrice& p) {
  std::string point = p.price_point_id();
  const bool free = p.free() || point.empty();
  if (free) {
    auto points = pricePoints();
    if (!points) return base::Fail(points.error());
    point.clear();
    for (const auto& pt : *points) {
      if (auto v = decimal(pt.price()); v && *v == 0) {
        point = pt.id();
        break;
      }
    }
    if (point.empty()) return base::Fail("Apple didn\u2019t list a free price for this app");
  }
  if (!availSet) {
    if (auto made = makeAvailable(nullptr); !made) return base::Fail(made.error());
  }
  json body = {
      {"data",
       {{"type", "appPriceSchedules"},
        {"relationships",
         {{"app", jaRel("apps", appID)},
          {"baseTerritory", jaRel("territories", "USA")},
          {"manualPrices", {{"data", json::array({jaRef("appPrices", "${price1}")})}}}}}}},
      {"included", json::array({{{"type", "appPrices"},
                                 {"id", "${price1}"},
                                 {"attributes", {{"startDate", nullptr}}},
                                 {"relationships", {{"appPricePoint", jaRel("appPricePoints", point)}}}}})},
  };
  if (Reply r = req("POST", "/v1/appPriceSchedules", &body, nullptr); !r.ok()) return base::Fail(r.error());
  if (free) return std::string("It\u2019s free, in every country.");
  return std::string("Price saved. Apple sets the other countries\u2019 prices to match.");
}

// ---------------------------------------------------------------------------
// Availability and territories.

base::Result<int> AsRecord::makeAvailable(const std::set<std::string>* codes) {
  auto territories = territoryPage(*this);
  if (!territories) return base::Fail(territories.error());
  json refs = json::array();
  json included = json::array();
  int available = 0;
  for (size_t i = 0; i < territories->size(); i++) {
    const std::string& code = (*territories)[i];
    const std::string local = "${ta" + std::to_string(i) + "}";
    const bool on = codes == nullptr || codes->count(code) != 0;
    available += on ? 1 : 0;
    refs.push_back(jaRef("territoryAvailabilities", local));
    included.push_back({{"type", "territoryAvailabilities"},
                        {"id", local},
                        {"attributes", {{"available", on}}},
                        {"relationships", {{"territory", jaRel("territories", code)}}}});
  }
  if (codes != nullptr && available == 0) return base::Fail(InvalidArg(kNoKnownCountry));
  json body = {
      {"data",
       {{"type", "appAvailabilities"},
        {"attributes", {{"availableInNewTerritories", codes == nullptr}}},
        {"relationships", {{"app", jaRel("apps", appID)}, {"territoryAvailabilities", {{"data", std::move(refs)}}}}}}},
      {"included", std::move(included)},
  };
  if (Reply r = req("POST", "/v2/appAvailabilities", &body, nullptr); !r.ok()) return base::Fail(r.error());
  return available;
}

base::Result<std::vector<AsRecord::TerritoryRow>> AsRecord::loadTerritories() {
  std::vector<TerritoryRow> rows;
  if (availID.empty()) return rows;
  auto list = readPages(*this, "/v2/appAvailabilities/" + seg(availID) + "/territoryAvailabilities?" +
                                   formQuery({{"include", "territory"}, {"limit", "200"}}));
  if (!list) return base::Fail(list.error());
  for (const JaRes& t : *list) {
    TerritoryRow& row = rows.emplace_back();
    row.id = t.ID;
    row.code = t.firstID("territory");
    row.releaseDate = t.attr("releaseDate");
    row.available = base::GetBool(t.Attributes, "available").value_or(false);
    row.preOrder = base::GetBool(t.Attributes, "preOrderEnabled").value_or(false);
    if (const json* st = base::GetMember(t.Attributes, "contentStatuses"); st && st->is_array())
      for (const json& v : *st)
        if (v.is_string()) row.contentStatuses.push_back(v.get<std::string>());
  }
  return rows;
}

base::Result<std::vector<v1::AppStoreTerritory>> AsRecord::listTerritories() {
  auto rows = loadTerritories();
  if (!rows) return base::Fail(rows.error());
  std::vector<v1::AppStoreTerritory> list;
  if (!rows->empty()) {
    for (const TerritoryRow& row : *rows) {
      if (row.code.empty()) continue;
      v1::AppStoreTerritory& t = list.emplace_back();
      t.set_code(row.code);
      t.set_available(row.available);
      t.set_problem(territoryProblem(row.contentStatuses));
    }
  } else {
    auto territories = territoryPage(*this);
    if (!territories) return base::Fail(territories.error());
    for (const std::string& code : *territories) {
      v1::AppStoreTerritory& t = list.emplace_back();
      t.set_code(code);
      t.set_available(true);
    }
  }
  for (auto& t : list) t.set_name(territoryName(t.code()));
  std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.name() < b.name(); });
  return list;
}

base::Status AsRecord::patchAll(const std::vector<std::string>& ids, const json& attrs) {
  std::mutex mu;
  std::optional<base::Error> first;
  std::atomic<size_t> next{0};
  // Each worker takes the next id until none is left, so at most
  // kPatchSlots requests are in flight and every id is sent once.
  auto work = [&] {
    for (size_t i; (i = next.fetch_add(1)) < ids.size();) {
      json body = jaDoc({{"type", "territoryAvailabilities"}, {"id", ids[i]}, {"attributes", attrs}});
      Reply r = req("PATCH", "/v1/territoryAvailabilities/" + seg(ids[i]), &body, nullptr);
      if (!r.ok()) {
        std::lock_guard lock(mu);
        if (!first) first = r.error();
      }
    }
  };
  std::vector<std::thread> workers;
  const size_t n = std::min(kPatchSlots, ids.size());
  for (size_t w = 1; w < n; w++) {
    try {
      workers.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // fewer slots; this thread's own share still covers every id
    }
  }
  work();
  for (std::thread& t : workers) t.join();
  if (first) return base::Fail(*first);
  return base::Ok();
}

base::Result<std::string> AsRecord::setCountries(const v1::AppStoreCountries& c) {
  std::set<std::string> want;
  for (const std::string& code : c.available()) {
    std::string u(base::TrimSpace(code));
    std::transform(u.begin(), u.end(), u.begin(), [](unsigned char ch) { return std::toupper(ch); });
    if (!u.empty()) want.insert(std::move(u));
  }
  if (want.empty()) return base::Fail(InvalidArg("Pick at least one country."));
  auto rows = loadTerritories();
  if (!rows) return base::Fail(rows.error());
  int count = 0;
  if (!rows->empty()) {
    std::vector<std::string> on, off;
    for (const TerritoryRow& row : *rows) {
      const bool wanted = !row.code.empty() && want.count(row.code) != 0;
      count += wanted ? 1 : 0;
      if (wanted && !row.available) on.push_back(row.id);
      if (!wanted && row.available) off.push_back(row.id);
    }
    if (count == 0) return base::Fail(InvalidArg(kNoKnownCountry));
    if (auto st = patchAll(on, {{"available", true}}); !st) return base::Fail(st.error());
    if (auto st = patchAll(off, {{"available", false}}); !st) return base::Fail(st.error());
  } else {
    // Codes that name no territory are dropped, so the count is where Apple sells.
    auto made = makeAvailable(&want);
    if (!made) return base::Fail(made.error());
    count = *made;
  }
  return "Sold in " + std::to_string(count) + (count == 1 ? " country." : " countries.");
}

base::Result<std::string> AsRecord::setPreOrder(const v1::AppStorePreOrder& p) {
  if (everReleased) return base::Fail(InvalidArg("Pre-orders are only for an app\u2019s first release."));
  auto rows = loadTerritories();
  if (!rows) return base::Fail(rows.error());
  if (rows->empty()) return base::Fail(InvalidArg("Pick a price first, so Apple knows where it\u2019s sold."));
  std::vector<std::string> targets;
  for (const TerritoryRow& row : *rows)
    if (row.available) targets.push_back(row.id);
  if (!p.enabled()) {
    if (auto st = patchAll(targets, {{"preOrderEnabled", false}}); !st) return base::Fail(st.error());
    return std::string("Pre-orders turned off.");
  }
  const std::string date(base::TrimSpace(p.release_date()));
  auto ymd = calendarDate(date);
  if (!ymd) return base::Fail(InvalidArg("Pick the release date (YYYY-MM-DD)."));
  using namespace std::chrono;
  const system_clock::time_point start = sys_days(*ymd);
  const system_clock::time_point now = s.now();
  if (start <= now + hours(48)) return base::Fail(InvalidArg("The release date has to be at least two days away."));
  if (start > now + days(180)) return base::Fail(InvalidArg("Apple allows pre-orders up to 180 days ahead."));
  if (auto st = patchAll(targets, {{"preOrderEnabled", true}, {"releaseDate", date}}); !st)
    return base::Fail(st.error());
  return "Pre-orders on. People can order it once Apple approves this version; it downloads on " +
         std::string(kMonths[static_cast<unsigned>(ymd->month()) - 1]) + " " +
         std::to_string(static_cast<unsigned>(ymd->day())) + ".";
}

}  // namespace quenlor::publish
