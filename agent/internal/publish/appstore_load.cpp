// Loading an app's App Store listing state: a chain of App Store Connect
// reads, one at a time, into the record and the answer.
#include <algorithm>
#include <charconv>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "agent/internal/publish/appstore.h"
#include "agent/internal/publish/tables.h"
#include "pkg/base/json.h"
#include "pkg/base/strings.h"
#include "pkg/httpc/httpc.h"

namespace quenlor::publish {

using json = nlohmann::json;

namespace {

std::string seg(const std::string& id) { return httpc::EscapePathSegment(id); }


/// The shown text of an app info's appStoreAgeRating.
std::string ratingText(std::string_view v) {
  static const std::map<std::string, std::string, std::less<>> kTexts = {
      {"UNRATED", "Unrated"},   {"FOUR_PLUS", "4+"},     {"NINE_PLUS", "9+"},       {"TWELVE_PLUS", "12+"},
      {"THIRTEEN_PLUS", "13+"}, {"SIXTEEN_PLUS", "16+"}, {"SEVENTEEN_PLUS", "17+"}, {"EIGHTEEN_PLUS", "18+"}};
  auto it = kTexts.find(v);
  return it == kTexts.end() ? "" : it->second;
}

/// The rank of an open review submission's state; 0 for any other.
int submissionRank(std::string_view state) {
  if (state == "READY_FOR_REVIEW") return 1;
  if (state == "UNRESOLVED_ISSUES") return 2;
  if (state == "WAITING_FOR_REVIEW") return 3;
  if (state == "IN_REVIEW") return 4;
  return 0;
}

/// The place of a screenshot display type in the shown order.
size_t displayRank(std::string_view type) {
  static constexpr std::string_view kOrder[] = {"APP_IPHONE_67",         "APP_IPHONE_65",    "APP_IPHONE_61",
                                                "APP_IPHONE_58",         "APP_IPHONE_55",    "APP_IPHONE_47",
                                                "APP_IPAD_PRO_3GEN_129", "APP_IPAD_PRO_129", "APP_IPAD_PRO_3GEN_11",
                                                "APP_IPAD_105",          "APP_IPAD_97"};
  for (size_t i = 0; i < std::size(kOrder); i++)
    if (kOrder[i] == type) return i;
  return std::size(kOrder);
}

/// A price that reads as a decimal number equal to 0 ("0", "0.00").
bool zeroPrice(const std::string& price) {
  if (price.empty()) return false;
  double v = 0;
  auto [end, ec] = std::from_chars(price.data(), price.data() + price.size(), v);
  return ec == std::errc() && end == price.data() + price.size() && v == 0;
}

/// The part of a version's version string as a number (0 when it is none).
int64_t partValue(const std::string& part) { return base::ParseInt(part).value_or(0); }

}  // namespace

// ---- versions ----

base::Status AsRecord::loadVersions() {
  json out;
  Reply r = req(
      "GET",
      "/v1/apps/" + seg(appID) + "/appStoreVersions?" +
          formQuery({{"filter[platform]", "IOS"}, {"include", "build,appStoreVersionPhasedRelease"}, {"limit", "20"}}),
      nullptr, &out);
  if (!r.ok()) return base::Fail(r.error());
  const JaList list = jaList(out);
  const JaIndex inc(list.Included);

  struct Loaded {
    v1::AppStoreVersionInfo info;
    std::string copyright;
    std::string phasedID;
  };
  std::vector<Loaded> found;
  for (const JaRes& res : list.Data) {
    std::string platform = res.attr("platform");
    if (!platform.empty() && platform != "IOS") continue;
    Loaded& l = found.emplace_back();
    v1::AppStoreVersionInfo& info = l.info;
    info.set_id(res.ID);
    info.set_version_string(res.attr("versionString"));
    std::string state = res.attr("appVersionState");
    info.set_state(state.empty() ? res.attr("appStoreState") : state);
    info.set_release_type(res.attr("releaseType"));
    info.set_release_date(res.attr("earliestReleaseDate"));
    info.set_created(res.attr("createdDate"));
    info.set_editable(editableStates.contains(info.state()));
    l.copyright = res.attr("copyright");
    for (const std::string& id : res.relIDs("build")) {
      const JaRes& b = inc.get("builds", id);
      info.set_build_id(id);
      info.set_build_number(b.attr("version"));
      if (auto enc = base::GetBool(b.Attributes, "usesNonExemptEncryption"))
        info.set_build_encryption(*enc ? "yes" : "no");
    }
    for (const std::string& id : res.relIDs("appStoreVersionPhasedRelease")) {
      const JaRes& p = inc.get("appStoreVersionPhasedReleases", id);
      l.phasedID = id;
      info.set_phased(true);
      info.set_phased_state(p.attr("phasedReleaseState"));
      info.set_phased_day(static_cast<int32_t>(base::GetInt(p.Attributes, "currentDayNumber").value_or(0)));
    }
  }
  // Newest first: by creation date (as text), then by the higher version.
  std::stable_sort(found.begin(), found.end(), [](const Loaded& a, const Loaded& b) {
    if (a.info.created() != b.info.created()) return a.info.created() > b.info.created();
    return compareVersions(a.info.version_string(), b.info.version_string()) > 0;
  });
  allVersions.clear();
  for (const Loaded& l : found) {
    allVersions.push_back(l.info);
    if (releasedStates.contains(l.info.state())) {
      everReleased = true;
      // A replaced version was on the store but is not the live one.
      if (!live && l.info.state() != "REPLACED_WITH_NEW_VERSION") {
        live = l.info;
        phasedLiveID = l.phasedID;
      }
    } else if (!version && !live) {
      version = l.info;
      phasedID = l.phasedID;
      versionCopyright = l.copyright;
    }
  }
  return base::Ok();
}

// ---- version localizations and App Review details ----

base::Status AsRecord::loadVersionLocalizations() {
  if (auto st = needVersion(); !st) return st;
  json out;
  Reply r = req("GET", "/v1/appStoreVersions/" + seg(version->id()) + "/appStoreVersionLocalizations?limit=50", nullptr,
                &out);
  if (!r.ok()) return base::Fail(r.error());
  vlocs.clear();
  for (JaRes& res : jaList(out).Data) {
    std::string loc = res.attr("locale");
    vlocs.insert_or_assign(std::move(loc), std::move(res));
  }
  return base::Ok();
}

base::Status AsRecord::loadReviewInfo(v1::AppStoreReviewInfo& info) {
  if (auto st = needVersion(); !st) return st;
  json out;
  Reply r = req("GET", "/v1/appStoreVersions/" + seg(version->id()) + "/appStoreReviewDetail", nullptr, &out);
  if (r.status == 404) return base::Ok();  // no details yet
  if (!r.ok()) return base::Fail(r.error());
  const JaOne one = jaOne(out);
  if (!one.Data || one.Data->ID.empty()) return base::Ok();
  const JaRes& d = *one.Data;
  reviewID = d.ID;
  info.set_contact_first_name(d.attr("contactFirstName"));
  info.set_contact_last_name(d.attr("contactLastName"));
  info.set_contact_phone(d.attr("contactPhone"));
  info.set_contact_email(d.attr("contactEmail"));
  info.set_sign_in_required(base::GetBool(d.Attributes, "demoAccountRequired").value_or(false));
  info.set_demo_user(d.attr("demoAccountName"));
  info.set_notes(d.attr("notes"));
  // The password itself never leaves this function.
  info.set_has_demo_password(!d.attr("demoAccountPassword").empty());
  return base::Ok();
}

// ---- app info: categories, age rating, app info localizations ----

base::Status AsRecord::loadAppInfo(v1::PublishAppStoreResult& r) {
  json out;
  Reply rep = req("GET",
                  "/v1/apps/" + seg(appID) +
                      "/appInfos?include=primaryCategory,secondaryCategory,"
                      "primarySubcategoryOne,"
                      "primarySubcategoryTwo,secondarySubcategoryOne,"
                      "secondarySubcategoryTwo,ageRatingDeclaration",
                  nullptr, &out);
  if (!rep.ok()) return base::Fail(rep.error());
  const JaList list = jaList(out);
  const JaIndex inc(list.Included);

  // The last app info that is not the live one's wins; with none, the first.
  const JaRes* info = nullptr;
  for (const JaRes& res : list.Data) {
    std::string state = res.attr("state");
    if (info == nullptr || (state != "READY_FOR_DISTRIBUTION" && state != "ACCEPTED")) info = &res;
  }
  if (info != nullptr) {
    appInfoID = info->ID;
    v1::AppStoreAgeRating& age = *r.mutable_age_rating();
    age.set_rating(ratingText(info->attr("appStoreAgeRating")));

    v1::AppStoreCategories& cats = *r.mutable_categories();
    cats.set_primary(info->firstID("primaryCategory"));
    cats.set_secondary(info->firstID("secondaryCategory"));
    for (const char* rel : {"primarySubcategoryOne", "primarySubcategoryTwo"})
      for (const std::string& id : info->relIDs(rel)) cats.add_primary_subs(id);
    for (const char* rel : {"secondarySubcategoryOne", "secondarySubcategoryTwo"})
      for (const std::string& id : info->relIDs(rel)) cats.add_secondary_subs(id);

    std::optional<JaRes> decl;
    if (std::string id = info->firstID("ageRatingDeclaration"); !id.empty() && inc.has("ageRatingDeclarations", id)) {
      decl = inc.get("ageRatingDeclarations", id);
    } else {
      // Not among the included resources: asked for on its own; a failure
      // leaves it out.
      json one;
      Reply dr = req("GET", "/v1/appInfos/" + seg(appInfoID) + "/ageRatingDeclaration", nullptr, &one);
      if (dr.ok()) {
        JaOne d = jaOne(one);
        if (d.Data && !d.Data->ID.empty()) decl = std::move(d.Data);
      }
    }
    if (decl) {
      ageRatingID = decl->ID;
      if (decl->Attributes.is_object()) {
        for (const auto& [k, v] : decl->Attributes.items()) {
          if (v.is_boolean()) {
            (*age.mutable_answers())[k] = v.get<bool>() ? "true" : "false";
          } else if (v.is_string()) {
            if (k == "kidsAgeBand") {
              age.set_kids_age_band(v.get<std::string>());
            } else {
              (*age.mutable_answers())[k] = v.get<std::string>();
            }
          }
        }
      }
    }

    json locs;
    Reply lr = req("GET", "/v1/appInfos/" + seg(appInfoID) + "/appInfoLocalizations?limit=50", nullptr, &locs);
    if (!lr.ok()) return base::Fail(lr.error());
    ilocs.clear();
    for (JaRes& res : jaList(locs).Data) {
      std::string loc = res.attr("locale");
      ilocs.insert_or_assign(std::move(loc), std::move(res));
    }
  }
  collectLocales();
  return base::Ok();
}

void AsRecord::collectLocales() {
  std::set<std::string> others;
  for (const auto& [loc, res] : vlocs) others.insert(loc);
  for (const auto& [loc, res] : ilocs) others.insert(loc);
  others.erase(primary);
  locales.clear();
  locales.push_back(primary);
  locales.insert(locales.end(), others.begin(), others.end());
}

std::pair<std::string, std::string> AsRecord::listingInto(v1::AppStoreListing& l, const std::string& loc) const {
  std::pair<std::string, std::string> ids;
  l.set_locale(loc);
  l.set_copyright(versionCopyright);
  if (auto it = vlocs.find(loc); it != vlocs.end()) {
    const JaRes& v = it->second;
    l.set_description(v.attr("description"));
    l.set_keywords(v.attr("keywords"));
    l.set_promotional_text(v.attr("promotionalText"));
    l.set_whats_new(v.attr("whatsNew"));
    l.set_support_url(v.attr("supportUrl"));
    l.set_marketing_url(v.attr("marketingUrl"));
    ids.first = v.ID;
  }
  if (auto it = ilocs.find(loc); it != ilocs.end()) {
    const JaRes& i = it->second;
    l.set_name(i.attr("name"));
    l.set_subtitle(i.attr("subtitle"));
    l.set_privacy_policy_url(i.attr("privacyPolicyUrl"));
    l.set_privacy_choices_url(i.attr("privacyChoicesUrl"));
    ids.second = i.ID;
  }
  return ids;
}

// ---- screenshots ----

std::vector<v1::AppStoreScreenshotSet> AsRecord::loadScreenshots(const std::string& version_loc_id) const {
  json out;
  Reply r = req("GET",
                "/v1/appStoreVersionLocalizations/" + seg(version_loc_id) +
                    "/appScreenshotSets?include=appScreenshots&limit[appScreenshots]=10",
                nullptr, &out);
  if (!r.ok()) return {};
  const JaList list = jaList(out);
  const JaIndex inc(list.Included);
  std::vector<v1::AppStoreScreenshotSet> sets;
  for (const JaRes& res : list.Data) {
    v1::AppStoreScreenshotSet& set = sets.emplace_back();
    set.set_id(res.ID);
    set.set_display_type(res.attr("screenshotDisplayType"));
    for (const std::string& id : res.relIDs("appScreenshots"))
      *set.add_shots() = screenshotFrom(id, inc.get("appScreenshots", id));
    set.set_count(set.shots_size());
  }
  std::stable_sort(sets.begin(), sets.end(), [](const auto& a, const auto& b) {
    return displayRank(a.display_type()) < displayRank(b.display_type());
  });
  return sets;
}

// ---- price, availability, pre-order ----

v1::AppStorePreOrder AsRecord::loadPrice(v1::AppStorePrice& p) {
  v1::AppStorePreOrder pre;
  pre.set_possible(!everReleased);
  const std::string app = seg(appID);

  json sched;
  Reply r = req("GET", "/v1/apps/" + app + "/appPriceSchedule", nullptr, &sched);
  JaOne schedule = r.ok() ? jaOne(sched) : JaOne{};
  if (schedule.Data && !schedule.Data->ID.empty()) {
    json prices;
    r = req(
        "GET",
        "/v1/appPriceSchedules/" + seg(schedule.Data->ID) + "/manualPrices?include=appPricePoint,territory&limit=50",
        nullptr, &prices);
    if (r.ok()) {
      const JaList list = jaList(prices);
      const JaIndex inc(list.Included);
      for (const JaRes& mp : list.Data) {
        if (!mp.attr("endDate").empty()) continue;  // a past or planned price, not the current one
        p.set_price(inc.get("appPricePoints", mp.firstID("appPricePoint")).attr("customerPrice"));
        p.set_currency(inc.get("territories", mp.firstID("territory")).attr("currency"));
        p.set_set(true);
        break;
      }
      p.set_free(zeroPrice(p.price()));
    }
  }

  json avail;
  r = req("GET", "/v1/apps/" + app + "/appAvailabilityV2", nullptr, &avail);
  JaOne a = r.ok() ? jaOne(avail) : JaOne{};
  if (a.Data && !a.Data->ID.empty()) {
    p.set_available(true);
    availID = a.Data->ID;
    if (auto rows = loadTerritories()) {
      int32_t n = 0;
      for (const TerritoryRow& row : *rows) {
        if (!row.available) continue;
        n++;
        if (row.preOrder) {
          pre.set_enabled(true);
          if (!row.releaseDate.empty()) pre.set_release_date(row.releaseDate);
        }
      }
      p.set_countries(n);
    }
  }
  availSet = p.available();
  return pre;
}

// ---- the open review submission ----

void AsRecord::loadSubmission() {
  json out;
  Reply r = req("GET",
                "/v1/apps/" + seg(appID) + "/reviewSubmissions?" +
                    formQuery({{"filter[platform]", "IOS"},
                               {"filter[state]",
                                "READY_FOR_REVIEW,WAITING_FOR_REVIEW,IN_"
                                "REVIEW,UNRESOLVED_ISSUES"},
                               {"limit", "5"}}),
                nullptr, &out);
  if (!r.ok()) return;
  for (const JaRes& sub : jaList(out).Data) {
    std::string state = sub.attr("state");
    if (submissionRank(state) > submissionRank(subState)) {
      submission = sub.ID;
      subState = std::move(state);
    }
  }
}

// ---- builds and the suggested version ----

base::Status AsRecord::loadBuilds(v1::PublishAppStoreResult& r) {
  TfRecord tf{s, token, appID, std::nullopt};
  auto builds = tf.listBuilds("", 10);
  if (!builds) return base::Fail(builds.error());
  for (const TfBuild& t : *builds) {
    if (t.b.processing() != "VALID" || t.b.expired()) continue;
    *r.add_builds() = t.b;
    if (r.has_version() && t.b.id() == r.version().build_id()) r.mutable_version()->set_build_version(t.b.version());
  }
  return base::Ok();
}

std::string suggestVersion(const std::vector<v1::TestFlightBuild>& builds, const std::string& live) {
  for (const v1::TestFlightBuild& b : builds) {
    if (b.version().empty()) continue;
    if (live.empty() || compareVersions(b.version(), live) > 0) return b.version();
  }
  if (live.empty()) return "1.0";
  std::vector<std::string> parts = base::Split(live, '.');
  while (parts.size() < 2) parts.emplace_back("0");
  parts.back() = std::to_string(partValue(parts.back()) + 1);
  return base::Join(parts, '.');
}

// ---- the whole load ----

base::Status AsRecord::load(v1::PublishAppStoreResult& r) {
  // 1. Versions.
  if (auto st = loadVersions(); !st) return st;
  if (version) *r.mutable_version() = *version;
  if (live) *r.mutable_live() = *live;
  r.mutable_listing();
  r.mutable_review_info();
  r.mutable_age_rating();
  r.mutable_categories();
  r.mutable_price();

  // 2. The app's own fields.
  json app;
  Reply ar =
      req("GET", "/v1/apps/" + seg(appID) + "?fields[apps]=primaryLocale,contentRightsDeclaration", nullptr, &app);
  if (!ar.ok()) return base::Fail(ar.error());
  const JaOne appOne = jaOne(app);
  primary = appOne.Data ? appOne.Data->attr("primaryLocale") : "";
  if (primary.empty()) primary = kTfLocaleDefault;
  locale = want.empty() ? primary : want;
  if (appOne.Data) r.mutable_age_rating()->set_content_rights(appOne.Data->attr("contentRightsDeclaration"));

  // 3. The version's texts and App Review details.
  if (version) {
    r.mutable_listing()->set_copyright(versionCopyright);
    if (auto st = loadVersionLocalizations(); !st) return st;
    if (auto st = loadReviewInfo(*r.mutable_review_info()); !st) return st;
  }

  // 4. App info; 5. the listing of the selected locale.
  if (auto st = loadAppInfo(r); !st) return st;
  std::tie(versionLocID, infoLocID) = listingInto(*r.mutable_listing(), locale);

  // 6. Screenshots and previews; 7. the iPad test and attachments.
  if (version && !versionLocID.empty()) {
    for (auto& set : loadScreenshots(versionLocID)) *r.add_screenshots() = std::move(set);
    for (auto& set : loadPreviews(versionLocID)) *r.add_previews() = std::move(set);
  }
  if (version) {
    r.set_supports_ipad(buildRunsOnIPad(version->build_id()));
    for (auto& a : loadAttachments()) *r.add_attachments() = std::move(a);
  }

  // 8. Licence and accessibility.
  *r.mutable_license() = loadLicense();
  for (auto& a : loadAccessibility(r.supports_ipad())) *r.add_accessibility() = std::move(a);

  // 9. Locales.
  for (const std::string& l : locales) r.add_locales(l);
  r.set_locale(locale);

  // 10. The primary locale's material, which the checklist judges.
  v1::AppStoreListing primaryListing;
  std::vector<v1::AppStoreScreenshotSet> primaryShots;
  if (locale != primary) {
    auto [vloc, iloc] = listingInto(primaryListing, primary);
    if (version && !vloc.empty()) primaryShots = loadScreenshots(vloc);
  } else {
    primaryListing = r.listing();
    primaryShots.assign(r.screenshots().begin(), r.screenshots().end());
  }

  // 11. Price; 12. the open submission.
  *r.mutable_pre_order() = loadPrice(*r.mutable_price());
  loadSubmission();
  r.set_submission_state(subState);

  // 13. Builds; 14. the version to suggest.
  if (auto st = loadBuilds(r); !st) return st;
  std::vector<v1::TestFlightBuild> builds(r.builds().begin(), r.builds().end());
  r.set_suggested_version(suggestVersion(builds, live ? live->version_string() : ""));

  // 15. The checklist; 16. whether the version can go to App Review.
  for (auto& c : checks(r, primaryListing, primaryShots)) *r.add_checks() = std::move(c);
  bool can = version && version->editable() && subState != "WAITING_FOR_REVIEW" && subState != "IN_REVIEW";
  for (const v1::AppStoreCheck& c : r.checks())
    if (c.required() && !c.ok()) can = false;
  r.set_can_submit(can);
  return base::Ok();
}

}  // namespace quenlor::publish
