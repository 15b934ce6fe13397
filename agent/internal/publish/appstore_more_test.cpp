#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "agent/internal/publish/as_fixture.h"

namespace quenlor::publish::astest {
namespace {

using json = nlohmann::json;

/// A request's query parameters, decoded.
std::map<std::string, std::string> queryOf(const std::string& query) {
  std::map<std::string, std::string> out;
  for (const std::string& kv : base::Split(query, '&')) {
    const size_t eq = kv.find('=');
    out[base::FormDecode(kv.substr(0, eq))] = eq == std::string::npos ? "" : base::FormDecode(kv.substr(eq + 1));
  }
  return out;
}

std::string errorOf(const base::Result<std::string>& r) { return r ? "" : r.error().message(); }

/// A UTC date "YYYY-MM-DD" days after t's date.
std::string dateAfter(std::chrono::system_clock::time_point t, int days) {
  using namespace std::chrono;
  year_month_day d{floor<std::chrono::days>(t) + std::chrono::days(days)};
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                static_cast<unsigned>(d.day()));
  return buf;
}

class MoreTest : public AsTest {
 protected:
  /// The seeded app's app info and its age rating declaration.
  void SeedAppInfo(bool declaration = true) {
    Store::AscAppInfo info;
    info.appId = kApp;
    if (declaration) {
      Store::AscAgeRatingDeclaration d;
      d.levels = {{"contests", "NONE"}};
      ratingID = store.AddAgeRatingDeclaration(d);
      info.ageRatingDeclarationId = ratingID;
    }
    infoID = store.AddAppInfo(info);
  }
  /// A record of the seeded app as a load leaves it.
  AsRecord Rec() {
    AsRecord r = rec();
    r.appInfoID = infoID;
    r.ageRatingID = ratingID;
    return r;
  }
  /// An availability of the app over the codes (true: available).
  std::string SeedAvailability(const std::vector<std::pair<std::string, bool>>& codes) {
    Store::AscAvailability a;
    a.appId = kApp;
    for (const auto& [code, on] : codes) {
      Store::AscTerritoryAvailability t;
      t.territory = code;
      t.available = on;
      a.territories.push_back(t);
    }
    return store.SetAvailability(a);
  }
  /// The app's territory availabilities as the stand-in holds them.
  std::vector<Store::AscTerritoryAvailability> Territories() {
    auto a = store.AvailabilityOf(kApp);
    return a ? a->territories : std::vector<Store::AscTerritoryAvailability>{};
  }
  size_t Patches() { return sent("PATCH", "/v1/territoryAvailabilities/*").size(); }

  std::string infoID, ratingID;
};

// ---------------------------------------------------------------------------
// Age rating.

TEST(AgeRatingAttr, SendsEachKindAsAppleTakesIt) {
  struct Case {
    std::string key, answer;
    std::string sent;  ///< the JSON sent, "skip" for nothing, else ""
    std::string refusal;
  };
  const Case cases[] = {
      {"violenceRealistic", "FREQUENT_OR_INTENSE", "\"FREQUENT_OR_INTENSE\"", ""},
      {"violenceRealistic", "SOMETIMES", "", "Unknown answer for violenceRealistic."},
      {"advertising", "true", "true", ""},
      {"lootBox", "false", "false", ""},
      {"advertising", "yes", "", "Answer yes or no for advertising."},
      {"socialMediaAgeRestricted", "true", "true", ""},
      {"socialMediaAgeRestricted", "TRUE", "", "Answer yes or no for socialMediaAgeRestricted."},
      {"ageRatingOverrideV2", "THIRTEEN_PLUS", "\"THIRTEEN_PLUS\"", ""},
      {"ageRatingOverrideV2", "SEVENTEEN_PLUS", "", "Unknown age rating override."},
      {"developerAgeRatingInfoUrl", "  https://example.com/ages  ", "\"https://example.com/ages\"", ""},
      {"developerAgeRatingInfoUrl", "http://example.com", "\"http://example.com\"", ""},
      {"developerAgeRatingInfoUrl", "   ", "null", ""},
      {"developerAgeRatingInfoUrl", "ftp://example.com/a", "", "The age rating info link must start with https://"},
      {"developerAgeRatingInfoUrl", "https://", "", "The age rating info link must start with https://"},
      {"developerAgeRatingInfoUrl", "example.com", "", "The age rating info link must start with https://"},
      {"aQuestionAppleAddedLater", "whatever", "skip", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key + "=" + c.answer);
    auto v = ageRatingAttr(c.key, c.answer);
    if (!c.refusal.empty()) {
      ASSERT_FALSE(v);
      EXPECT_EQ(v.error().message(), c.refusal);
      EXPECT_TRUE(IsInvalidArg(v.error()));
      continue;
    }
    ASSERT_TRUE(v) << v.error().message();
    EXPECT_EQ(*v ? (*v)->dump() : "skip", c.sent);
  }
}

TEST_F(MoreTest, AgeRatingWritesTheDeclarationAndTheContentRights) {
  SeedAppInfo();
  AsRecord r = Rec();
  v1::AppStoreAgeRating a;
  (*a.mutable_answers())["advertising"] = "true";
  (*a.mutable_answers())["violenceRealistic"] = "INFREQUENT_OR_MILD";
  (*a.mutable_answers())["developerAgeRatingInfoUrl"] = "  ";
  (*a.mutable_answers())["brandNewQuestion"] = "NONE";
  a.set_kids_age_band("NONE");
  a.set_content_rights("USES_THIRD_PARTY_CONTENT");
  a.set_rating("SEVENTEEN_PLUS");  // load output, not read
  ASSERT_EQ(r.setAgeRating(a).value_or(""), "Age rating saved.");

  auto patches = sent("PATCH", "/v1/ageRatingDeclarations/" + ratingID);
  ASSERT_EQ(patches.size(), 1u);
  json attrs = body(patches[0])["data"]["attributes"];
  EXPECT_EQ(attrs, json::parse(R"({"advertising":true,"violenceRealistic":"INFREQUENT_OR_MILD",
                                   "developerAgeRatingInfoUrl":null,"kidsAgeBand":null})"));
  auto d = store.AgeRatingDeclaration(ratingID);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->flags["advertising"], true);
  EXPECT_EQ(d->levels["violenceRealistic"], "INFREQUENT_OR_MILD");
  EXPECT_EQ(store.Apps()[0].contentRightsDeclaration, "USES_THIRD_PARTY_CONTENT");
}

TEST_F(MoreTest, AgeRatingRefusalsComeBeforeAnyWrite) {
  SeedAppInfo();
  struct Case {
    std::map<std::string, std::string> answers;
    std::string band;
    std::string refusal;
  };
  const Case cases[] = {
      // Of two refused answers the first by key is named, every time.
      {{{"gambling", "maybe"}, {"advertising", "yes"}}, "", "Answer yes or no for advertising."},
      {{{"violenceRealistic", "LOTS"}, {"advertising", "true"}}, "", "Unknown answer for violenceRealistic."},
      {{}, "TEENS", "Unknown age band."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.refusal);
    v1::AppStoreAgeRating a;
    for (const auto& [k, v] : c.answers) (*a.mutable_answers())[k] = v;
    a.set_kids_age_band(c.band);
    a.set_content_rights("USES_THIRD_PARTY_CONTENT");
    AsRecord r = Rec();
    EXPECT_EQ(errorOf(r.setAgeRating(a)), c.refusal);
  }
  EXPECT_TRUE(sent("PATCH", "/v1/ageRatingDeclarations/*").empty());
  EXPECT_TRUE(sent("PATCH", "/v1/apps/*").empty());
}

TEST_F(MoreTest, AgeRatingWithoutADeclaration) {
  SeedAppInfo(false);
  v1::AppStoreAgeRating band;
  band.set_kids_age_band("NONE");
  AsRecord r = Rec();
  EXPECT_EQ(errorOf(r.setAgeRating(band)),
            "Apple hasn\u2019t made this app\u2019s age rating form yet. Start a version first.");
  // The content rights alone are the app's and go through.
  v1::AppStoreAgeRating rights;
  rights.set_content_rights("DOES_NOT_USE_THIRD_PARTY_CONTENT");
  EXPECT_EQ(r.setAgeRating(rights).value_or(""), "Age rating saved.");
  EXPECT_EQ(store.Apps()[0].contentRightsDeclaration, "DOES_NOT_USE_THIRD_PARTY_CONTENT");
  EXPECT_TRUE(sent("PATCH", "/v1/ageRatingDeclarations/*").empty());
  // A value Apple does not take comes back as Apple's error.
  rights.set_content_rights("MAYBE");
  EXPECT_NE(errorOf(r.setAgeRating(rights)), "");
}

// ---------------------------------------------------------------------------
// Categories.

TEST_F(MoreTest, CategoriesRefusedBeforeAnyRequest) {
  SeedAppInfo();
  struct Case {
    std::string primary, secondary;
    std::vector<std::string> psubs, ssubs;
    bool noAppInfo;
    std::string refusal;
  };
  const Case cases[] = {
      {"GAMES", "", {}, {}, true, "Start a version first."},
      {"", "BUSINESS", {}, {}, false, "Pick a category."},
      {"BUSINESS", "BUSINESS", {}, {}, false, "Pick two different categories."},
      {"GAMES", "", {"GAMES_ACTION", "GAMES_BOARD", "GAMES_CARD"}, {}, false, "Pick up to two subcategories."},
      {"BUSINESS", "GAMES", {}, {"GAMES_ACTION", "GAMES_BOARD", "GAMES_CARD"}, false, "Pick up to two subcategories."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.refusal);
    v1::AppStoreCategories cat;
    cat.set_primary(c.primary);
    cat.set_secondary(c.secondary);
    for (const auto& s : c.psubs) cat.add_primary_subs(s);
    for (const auto& s : c.ssubs) cat.add_secondary_subs(s);
    AsRecord r = Rec();
    if (c.noAppInfo) r.appInfoID.clear();
    EXPECT_EQ(errorOf(r.setCategories(cat)), c.refusal);
  }
  EXPECT_TRUE(sent("PATCH", "/v1/appInfos/*").empty());
}

TEST_F(MoreTest, CategoriesSendAllSixRelationships) {
  SeedAppInfo();
  store.EditAppInfo(infoID, [](Store::AscAppInfo& i) { i.secondaryCategory = "BUSINESS"; });
  struct Case {
    std::string primary, secondary;
    std::vector<std::string> psubs, ssubs;
    std::array<std::string, 6> stored;  ///< the app info's six categories after
  };
  const Case cases[] = {
      {"GAMES", "PRODUCTIVITY", {"GAMES_ACTION", "GAMES_PUZZLE"}, {"GAMES_WORD"},
       {"GAMES", "PRODUCTIVITY", "GAMES_ACTION", "GAMES_PUZZLE", "", ""}},
      // Subcategories only under games; an empty secondary clears it.
      {"UTILITIES", "", {"GAMES_ACTION"}, {}, {"UTILITIES", "", "", "", "", ""}},
      {"BUSINESS", "GAMES", {}, {"GAMES_CARD", ""}, {"BUSINESS", "GAMES", "", "", "GAMES_CARD", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.primary);
    v1::AppStoreCategories cat;
    cat.set_primary(c.primary);
    cat.set_secondary(c.secondary);
    for (const auto& s : c.psubs) cat.add_primary_subs(s);
    for (const auto& s : c.ssubs) cat.add_secondary_subs(s);
    AsRecord r = Rec();
    ASSERT_EQ(r.setCategories(cat).value_or(""), "Category saved.") << errorOf(r.setCategories(cat));
    const auto info = store.AppInfos()[0];
    EXPECT_EQ((std::array<std::string, 6>{info.primaryCategory, info.secondaryCategory, info.primarySubcategoryOne,
                                          info.primarySubcategoryTwo, info.secondarySubcategoryOne,
                                          info.secondarySubcategoryTwo}),
              c.stored);
    json rels = body(sent("PATCH", "/v1/appInfos/" + infoID).back())["data"]["relationships"];
    EXPECT_EQ(rels.size(), 6u);
    for (const auto& [name, rel] : rels.items()) EXPECT_TRUE(rel.contains("data")) << name;
  }
}

// ---------------------------------------------------------------------------
// Licence.

TEST_F(MoreTest, LicenceMovesBetweenAppleAndOwn) {
  store.AddTerritories({"USA", "GBR", "FRA"});
  AsRecord r = rec();
  v1::AppStoreLicense standard;
  EXPECT_EQ(r.setLicense(standard).value_or(""), "Using Apple\u2019s standard license.");
  EXPECT_TRUE(sent("DELETE", "/v1/endUserLicenseAgreements/*").empty());

  v1::AppStoreLicense own;
  own.set_custom(true);
  own.set_text("   ");
  EXPECT_EQ(errorOf(r.setLicense(own)), "Paste your license agreement first.");
  EXPECT_TRUE(sent("POST", "/v1/endUserLicenseAgreements").empty());

  own.set_text("  Be nice.  ");
  EXPECT_EQ(r.setLicense(own).value_or(""), "License agreement saved. The store page links to it in every country.");
  auto eula = store.EulaOf(kApp);
  ASSERT_TRUE(eula);
  EXPECT_EQ(eula->agreementText, "Be nice.");
  EXPECT_EQ(eula->territories, (std::vector<std::string>{"USA", "GBR", "FRA"}));

  AsRecord again = rec();
  v1::AppStoreLicense read = again.loadLicense();
  EXPECT_TRUE(read.custom());
  EXPECT_EQ(read.text(), "Be nice.");
  EXPECT_EQ(again.eulaID, eula->id);

  own.set_text("Be kind.");
  EXPECT_EQ(rec().setLicense(own).value_or(""), "License agreement saved.");
  EXPECT_EQ(store.EulaOf(kApp)->agreementText, "Be kind.");
  EXPECT_EQ(sent("POST", "/v1/endUserLicenseAgreements").size(), 1u);

  EXPECT_EQ(rec().setLicense(standard).value_or(""), "Back to Apple\u2019s standard license.");
  EXPECT_FALSE(store.EulaOf(kApp));
  EXPECT_FALSE(rec().loadLicense().custom());
}

TEST_F(MoreTest, LicenceReadFailureCountsAsApples) {
  store.SetEula({"", kApp, "Mine", {"USA"}});
  store.Server().Script("GET", "/api/v1/apps/app%2F1/endUserLicenseAgreement", {testsupport::StandIn::Reply(500)});
  AsRecord r = rec();
  v1::AppStoreLicense l = r.loadLicense();
  EXPECT_FALSE(l.custom());
  EXPECT_EQ(r.eulaID, "");
}

// ---------------------------------------------------------------------------
// Accessibility.

TEST_F(MoreTest, AccessibilityKeepsOneDeclarationPerFamily) {
  auto add = [&](const std::string& family, const std::string& state, std::map<std::string, bool> f) {
    return store.AddAccessibility({"", kApp, family, state, std::move(f)});
  };
  add("IPHONE", "REPLACED", {{"supportsCaptions", true}});
  const std::string draft = add("IPHONE", "DRAFT", {{"supportsVoiceover", true}, {"supportsCaptions", true}});
  add("IPHONE", "PUBLISHED", {{"supportsLargerText", true}});  // a draft stays
  add("IPAD", "PUBLISHED", {{"supportsLargerText", true}});
  const std::string ipad = add("IPAD", "PUBLISHED", {{"supportsDarkInterface", true}});  // the later wins

  AsRecord r = rec();
  auto list = r.loadAccessibility(false);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].device_family(), "IPHONE");
  EXPECT_EQ(list[0].state(), "DRAFT");
  EXPECT_EQ(std::vector<std::string>(list[0].features().begin(), list[0].features().end()),
            (std::vector<std::string>{"supportsVoiceover", "supportsCaptions"}));
  EXPECT_EQ(list[1].device_family(), "IPAD");
  EXPECT_EQ(std::vector<std::string>(list[1].features().begin(), list[1].features().end()),
            (std::vector<std::string>{"supportsDarkInterface"}));
  EXPECT_EQ(r.a11y["IPHONE"].id, draft);
  EXPECT_EQ(r.a11y["IPAD"].id, ipad);
}

TEST_F(MoreTest, AccessibilityFamiliesShown) {
  // No declarations: iPhone always, iPad only for an app that runs there.
  AsRecord r = rec();
  auto list = r.loadAccessibility(false);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].device_family(), "IPHONE");
  EXPECT_EQ(list[0].state(), "");
  list = r.loadAccessibility(true);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1].device_family(), "IPAD");
  // A failed read counts as none.
  store.Server().Script("GET", "/api/v1/apps/app%2F1/accessibilityDeclarations", {testsupport::StandIn::Reply(500)});
  store.AddAccessibility({"", kApp, "IPAD", "PUBLISHED", {}});
  EXPECT_EQ(r.loadAccessibility(false).size(), 1u);
  EXPECT_EQ(r.loadAccessibility(false).size(), 2u);
}

TEST_F(MoreTest, AccessibilitySavesAndPublishes) {
  const std::string draft = store.AddAccessibility({"", kApp, "IPAD", "DRAFT", {{"supportsCaptions", true}}});
  v1::AppStoreAccessibilitySet set;
  set.add_families()->set_device_family("IPHONE");  // no features: all nine false
  auto* ipad = set.add_families();
  ipad->set_device_family("IPAD");
  ipad->add_features("supportsVoiceover");
  AsRecord r = rec();
  ASSERT_EQ(r.setAccessibility(set).value_or(""), "Accessibility saved. The store page shows it.")
      << errorOf(r.setAccessibility(set));

  auto posts = sent("POST", "/v1/accessibilityDeclarations");
  ASSERT_EQ(posts.size(), 1u);
  json attrs = body(posts[0])["data"]["attributes"];
  EXPECT_EQ(attrs.size(), 10u);
  EXPECT_EQ(attrs["deviceFamily"], "IPHONE");
  for (std::string_view f : accessibilityFeatures) EXPECT_EQ(attrs[std::string(f)], false) << f;

  auto decls = store.AccessibilityOf(kApp);
  ASSERT_EQ(decls.size(), 2u);
  EXPECT_EQ(decls[0].id, draft);  // the draft was edited, not replaced
  EXPECT_EQ(decls[0].state, "PUBLISHED");
  EXPECT_TRUE(decls[0].features["supportsVoiceover"]);
  EXPECT_FALSE(decls[0].features["supportsCaptions"]);
  EXPECT_EQ(decls[1].deviceFamily, "IPHONE");
  EXPECT_EQ(decls[1].state, "PUBLISHED");

  // A published declaration is never edited: a new one takes its place.
  v1::AppStoreAccessibilitySet again;
  auto* phone = again.add_families();
  phone->set_device_family("IPHONE");
  phone->add_features("supportsLargerText");
  ASSERT_TRUE(rec().setAccessibility(again));
  decls = store.AccessibilityOf(kApp);
  ASSERT_EQ(decls.size(), 3u);
  EXPECT_EQ(decls[1].state, "REPLACED");
  EXPECT_EQ(decls[2].state, "PUBLISHED");
  EXPECT_TRUE(decls[2].features["supportsLargerText"]);
}

TEST_F(MoreTest, AccessibilityStopsAtTheFirstBadFamily) {
  struct Case {
    std::string family, feature, refusal;
  };
  const Case cases[] = {
      {"WATCH", "", "Unknown device."},
      {"IPAD", "supportsTelepathy", "Unknown accessibility feature."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.refusal);
    v1::AppStoreAccessibilitySet set;
    set.add_families()->set_device_family("IPHONE");
    auto* bad = set.add_families();
    bad->set_device_family(c.family);
    if (!c.feature.empty()) bad->add_features(c.feature);
    EXPECT_EQ(errorOf(rec().setAccessibility(set)), c.refusal);
  }
  // The families before the bad one stay saved and published.
  auto decls = store.AccessibilityOf(kApp);
  ASSERT_EQ(decls.size(), 2u);
  EXPECT_EQ(decls.back().state, "PUBLISHED");
  EXPECT_EQ(errorOf(rec().setAccessibility({})), "Nothing to save.");
}

// ---------------------------------------------------------------------------
// Price points and price.

TEST_F(MoreTest, PricePointsCheapestFirstAndAtMostAThousand) {
  store.AddPricePoint({"p-099", kApp, "USA", "0.99", ""});
  store.AddPricePoint({"p-10", kApp, "USA", "10.0", ""});
  store.AddPricePoint({"p-odd", kApp, "USA", "n/a", ""});  // counts as 0, after the real 0 (stable)
  store.AddPricePoint({"p-gbp", kApp, "GBR", "0.0", ""});  // another territory's: not asked for
  store.AddPricePoint({"p-free", kApp, "USA", "0.0", ""});
  store.AddPricePoint({"p-2", kApp, "USA", "2", ""});
  auto points = rec().pricePoints();
  ASSERT_TRUE(points) << points.error().message();
  std::vector<std::string> ids;
  for (const auto& p : *points) ids.push_back(p.id());
  EXPECT_EQ(ids, (std::vector<std::string>{"p-odd", "p-free", "p-099", "p-2", "p-10"}));
  EXPECT_EQ((*points)[2].price(), "0.99");
  auto q = queryOf(sent("GET", "/v1/apps/app%2F1/appPricePoints")[0].query);
  EXPECT_EQ(q, (std::map<std::string, std::string>{{"filter[territory]", "USA"}, {"limit", "200"}}));

  // Pages of 200 as Apple sends them: the sixth is never asked for.
  std::vector<testsupport::StandIn::Reply> pages;
  for (int page = 0; page < 6; page++) {
    json data = json::array();
    for (int i = 0; i < 200; i++)
      data.push_back({{"type", "appPricePoints"},
                      {"id", "pp-" + std::to_string(page * 200 + i)},
                      {"attributes", {{"customerPrice", std::to_string(page * 200 + i) + ".99"}}}});
    json doc = {{"data", data},
                {"links", {{"next", store.AscBase() + "/v1/apps/app%2F1/appPricePoints?cursor=" +
                                        std::to_string(page + 1)}}}};
    pages.push_back(testsupport::StandIn::Reply::JSON(200, doc.dump()));
  }
  store.Server().Script("GET", "/api/v1/apps/app%2F1/appPricePoints", pages);
  store.Server().ClearRequests();
  points = rec().pricePoints();
  ASSERT_TRUE(points);
  EXPECT_EQ(points->size(), 1000u);
  EXPECT_EQ(points->back().id(), "pp-999");
  auto asked = sent("GET", "/v1/apps/app%2F1/appPricePoints");
  ASSERT_EQ(asked.size(), 5u);
  EXPECT_EQ(asked[4].query, "cursor=4");
}

TEST_F(MoreTest, PriceMakesTheAppAvailableFirst) {
  store.AddTerritories({"USA", "GBR"});
  store.AddPricePoint({"p-free", kApp, "USA", "0.0", ""});
  store.AddPricePoint({"p-099", kApp, "USA", "0.99", ""});
  struct Case {
    bool free;
    std::string point, answer, stored;
  };
  const Case cases[] = {
      {false, "p-099", "Price saved. Apple sets the other countries\u2019 prices to match.", "p-099"},
      {true, "p-099", "It\u2019s free, in every country.", "p-free"},
      {false, "", "It\u2019s free, in every country.", "p-free"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer + c.point);
    v1::AppStorePrice p;
    p.set_free(c.free);
    p.set_price_point_id(c.point);
    AsRecord r = rec();
    r.availSet = store.AvailabilityOf(kApp).has_value();
    ASSERT_EQ(r.setPrice(p).value_or(""), c.answer) << errorOf(r.setPrice(p));
    auto sch = store.PriceScheduleOf(kApp);
    ASSERT_TRUE(sch);
    ASSERT_EQ(sch->manualPrices.size(), 1u);
    EXPECT_EQ(sch->manualPrices[0].pricePointId, c.stored);
    EXPECT_EQ(sch->baseTerritory, "USA");
  }
  // Only the first made the availability: everywhere, new territories too.
  EXPECT_EQ(sent("POST", "/v2/appAvailabilities").size(), 1u);
  auto avail = store.AvailabilityOf(kApp);
  ASSERT_TRUE(avail);
  EXPECT_TRUE(avail->availableInNewTerritories);
  ASSERT_EQ(avail->territories.size(), 2u);
  EXPECT_TRUE(avail->territories[0].available && avail->territories[1].available);
  auto post = body(sent("POST", "/v1/appPriceSchedules")[0]);
  EXPECT_EQ(post["included"][0]["attributes"], json::parse(R"({"startDate":null})"));
}

TEST_F(MoreTest, PriceWithoutAFreePointWritesNothing) {
  store.AddPricePoint({"p-099", kApp, "USA", "0.99", ""});
  v1::AppStorePrice p;
  p.set_free(true);
  AsRecord r = rec();
  EXPECT_EQ(errorOf(r.setPrice(p)), "Apple didn\u2019t list a free price for this app");
  EXPECT_TRUE(sent("POST", "/v2/appAvailabilities").empty());
  EXPECT_TRUE(sent("POST", "/v1/appPriceSchedules").empty());
}

// ---------------------------------------------------------------------------
// Countries and territories.

TEST_F(MoreTest, CountriesOfANewAvailabilityCountOnlyRealTerritories) {
  store.AddTerritories({"USA", "GBR", "FRA"});
  struct Case {
    std::string app;
    std::vector<std::string> codes;
    std::string answer;
  };
  const Case cases[] = {
      {"app/2", {" usa ", "ZZZ"}, "Sold in 1 country."},
      {"app/3", {"gbr", "FRA", "XXX", "YYY"}, "Sold in 2 countries."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    store.AddApp({c.app, "Other", "com.quenlor." + c.app.substr(4)});
    v1::AppStoreCountries want;
    for (const auto& code : c.codes) want.add_available(code);
    AsRecord r = rec();  // no availID: the availability is made
    r.appID = c.app;
    ASSERT_EQ(r.setCountries(want).value_or(""), c.answer) << errorOf(r.setCountries(want));
    auto post = body(sent("POST", "/v2/appAvailabilities").back());
    EXPECT_EQ(post["data"]["attributes"]["availableInNewTerritories"], false);
    EXPECT_EQ(post["data"]["relationships"]["territoryAvailabilities"]["data"][0]["id"], "${ta0}");
    EXPECT_EQ(post["included"].size(), 3u);
    auto made = store.AvailabilityOf(c.app);
    ASSERT_TRUE(made);
    for (const auto& t : made->territories) {
      bool asked = false;
      for (const auto& code : c.codes) asked |= base::EqualFold(base::TrimSpace(code), t.territory);
      EXPECT_EQ(t.available, asked) << t.territory;
    }
  }
  EXPECT_EQ(errorOf(rec().setCountries({})), "Pick at least one country.");
  v1::AppStoreCountries blank;
  blank.add_available("  ");
  EXPECT_EQ(errorOf(rec().setCountries(blank)), "Pick at least one country.");
  EXPECT_FALSE(store.AvailabilityOf(kApp));
}

TEST_F(MoreTest, CountriesSwitchOnlyWhatChanges) {
  store.AddTerritories({"USA", "GBR", "FRA", "DEU"});
  const std::string avail = SeedAvailability({{"USA", true}, {"GBR", false}, {"FRA", true}, {"DEU", false}});
  struct Case {
    std::vector<std::string> codes;
    std::string answer;
    size_t patches;  ///< territory requests sent
    std::vector<bool> after;
  };
  const Case cases[] = {
      {{"usa", " fra "}, "Sold in 2 countries.", 0, {true, false, true, false}},  // already so
      {{"USA", "GBR", "ZZZ"}, "Sold in 2 countries.", 2, {true, true, false, false}},
      {{"DEU"}, "Sold in 1 country.", 3, {false, false, false, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    store.Server().ClearRequests();
    v1::AppStoreCountries want;
    for (const auto& code : c.codes) want.add_available(code);
    AsRecord r = rec();
    r.availID = avail;
    r.availSet = true;
    EXPECT_EQ(r.setCountries(want).value_or(""), c.answer);
    EXPECT_EQ(Patches(), c.patches);
    std::vector<bool> after;
    for (const auto& t : Territories()) after.push_back(t.available);
    EXPECT_EQ(after, c.after);
  }
  EXPECT_TRUE(sent("POST", "/v2/appAvailabilities").empty());
}

TEST_F(MoreTest, CountriesNoneOfWhichExistChangeNothing) {
  store.AddTerritories({"USA", "GBR"});
  v1::AppStoreCountries typo;
  typo.add_available("UK");
  typo.add_available("US");
  const std::string refusal = "None of those are App Store countries. Pick them from the country list.";
  // Without an availability none is made; with one, nothing is switched off.
  EXPECT_EQ(errorOf(rec().setCountries(typo)), refusal);
  EXPECT_TRUE(sent("POST", "/v2/appAvailabilities").empty());
  AsRecord r = rec();
  r.availID = SeedAvailability({{"USA", true}, {"GBR", true}});
  EXPECT_EQ(errorOf(r.setCountries(typo)), refusal);
  EXPECT_EQ(Patches(), 0u);
}

TEST_F(MoreTest, TerritoriesListedByNameWithTheirProblems) {
  store.AddTerritories({"USA", "GBR", "KOR", "QQQ"});
  // Without an availability: every territory, available, by display name.
  auto list = rec().listTerritories();
  ASSERT_TRUE(list) << list.error().message();
  std::vector<std::string> names;
  for (const auto& t : *list) {
    names.push_back(t.name());
    EXPECT_TRUE(t.available());
    EXPECT_EQ(t.problem(), "");
  }
  EXPECT_EQ(names, (std::vector<std::string>{"QQQ", "South Korea", "United Kingdom", "United States"}));

  Store::AscAvailability a;
  a.appId = kApp;
  a.territories = {{"", "USA", true, false, "", {"AVAILABLE"}},
                   {"", "KOR", false, false, "", {"AVAILABLE", "MISSING_GRN"}},
                   {"", "GBR", false, false, "", {"TRADER_STATUS_NOT_PROVIDED"}}};
  AsRecord r = rec();
  r.availID = store.SetAvailability(a);
  list = r.listTerritories();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].code(), "KOR");
  EXPECT_EQ((*list)[0].problem(), "Games need a Korean game rating number");
  EXPECT_FALSE((*list)[0].available());
  EXPECT_EQ((*list)[1].problem(), "Needs your EU trader details in App Store Connect");
  EXPECT_EQ((*list)[2].name(), "United States");
  EXPECT_TRUE((*list)[2].available());
}

TEST_F(MoreTest, TerritoryRowsFollowEveryPage) {
  std::vector<std::pair<std::string, bool>> codes;
  for (int i = 0; i < 210; i++) codes.push_back({"T" + std::to_string(i), i % 2 == 0});
  AsRecord r = rec();
  r.availID = SeedAvailability(codes);
  auto rows = r.loadTerritories();
  ASSERT_TRUE(rows) << rows.error().message();
  ASSERT_EQ(rows->size(), 210u);
  EXPECT_EQ((*rows)[209].code, "T209");
  EXPECT_TRUE((*rows)[208].available);
  auto gets = sent("GET", "/v2/appAvailabilities/*");
  ASSERT_EQ(gets.size(), 2u);
  EXPECT_EQ(queryOf(gets[0].query),
            (std::map<std::string, std::string>{{"include", "territory"}, {"limit", "200"}}));
  // A page that fails fails the read: half a list would switch the rest off.
  store.Server().Script("GET", "/api/v2/appAvailabilities/*", {testsupport::StandIn::Reply(200, "not json")});
  EXPECT_FALSE(r.loadTerritories());
}

TEST_F(MoreTest, PatchAllKeepsSixInFlightAndSendsEveryOne) {
  std::mutex mu;
  std::condition_variable cv;
  int inFlight = 0, most = 0;
  std::vector<std::string> seen;
  store.Server().Route("PATCH", "/api/v1/territoryAvailabilities/*", [&](const Request& req) {
    std::unique_lock lock(mu);
    inFlight++;
    most = std::max(most, inFlight);
    seen.push_back(req.path);
    cv.notify_all();
    // Hold each answer until six are in flight (or the rest are all that is left).
    cv.wait_for(lock, std::chrono::seconds(5), [&] { return inFlight >= 6 || seen.size() == 14; });
    inFlight--;
    if (base::HasSuffix(req.path, "/ta-3")) return testsupport::StandIn::Reply::JSON(409, R"({"errors":[{"detail":"no"}]})");
    return testsupport::StandIn::Reply::JSON(200, "{}");
  });
  std::vector<std::string> ids;
  for (int i = 0; i < 14; i++) ids.push_back("ta-" + std::to_string(i));
  auto st = rec().patchAll(ids, {{"available", true}});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "no");
  EXPECT_EQ(most, 6);
  EXPECT_EQ(seen.size(), 14u);
  auto one = body(sent("PATCH", "/v1/territoryAvailabilities/ta-0")[0]);
  EXPECT_EQ(one, json::parse(R"({"data":{"type":"territoryAvailabilities","id":"ta-0","attributes":{"available":true}}})"));
  EXPECT_TRUE(rec().patchAll({}, {{"available", true}}));
}

// ---------------------------------------------------------------------------
// Pre-orders.

TEST_F(MoreTest, PreOrderDates) {
  store.AddTerritories({"USA", "GBR", "FRA"});
  const std::string avail = SeedAvailability({{"USA", true}, {"GBR", false}, {"FRA", true}});
  const auto now = s().now();
  struct Case {
    std::string date, refusal;
  };
  const Case cases[] = {
      {dateAfter(now, 2), "The release date has to be at least two days away."},
      {dateAfter(now, 181), "Apple allows pre-orders up to 180 days ahead."},
      {"2027-3-4", "Pick the release date (YYYY-MM-DD)."},
      {"2027-02-30", "Pick the release date (YYYY-MM-DD)."},
      {"", "Pick the release date (YYYY-MM-DD)."},
      {" " + dateAfter(now, 3) + " ", ""},
      {dateAfter(now, 180), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.date);
    store.Server().ClearRequests();
    v1::AppStorePreOrder p;
    p.set_enabled(true);
    p.set_release_date(c.date);
    AsRecord r = rec();
    r.availID = avail;
    auto out = r.setPreOrder(p);
    if (!c.refusal.empty()) {
      EXPECT_EQ(errorOf(out), c.refusal);
      EXPECT_EQ(Patches(), 0u);
      continue;
    }
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_TRUE(base::HasPrefix(
        *out, "Pre-orders on. People can order it once Apple approves this version; it downloads on "));
    EXPECT_EQ(Patches(), 2u);  // the available territories only
    const std::string date(base::TrimSpace(c.date));
    for (const auto& t : Territories()) {
      EXPECT_EQ(t.preOrderEnabled, t.available) << t.territory;
      EXPECT_EQ(t.releaseDate, t.available ? date : "") << t.territory;
    }
  }
  v1::AppStorePreOrder off;
  AsRecord r = rec();
  r.availID = avail;
  EXPECT_EQ(r.setPreOrder(off).value_or(""), "Pre-orders turned off.");
  for (const auto& t : Territories()) EXPECT_FALSE(t.preOrderEnabled);
}

TEST_F(MoreTest, PreOrderAnswerNamesTheDay) {
  // The fixture's clock stands still: pick a date a month or so ahead and
  // check the words for it.
  store.AddTerritories({"USA"});
  const std::string avail = SeedAvailability({{"USA", true}});
  using namespace std::chrono;
  year_month_day d{floor<days>(s().now()) + days(40)};
  const std::string date = dateAfter(s().now(), 40);
  constexpr const char* months[] = {"January", "February", "March",     "April",   "May",      "June",
                                    "July",    "August",   "September", "October", "November", "December"};
  v1::AppStorePreOrder p;
  p.set_enabled(true);
  p.set_release_date(date);
  AsRecord r = rec();
  r.availID = avail;
  EXPECT_EQ(r.setPreOrder(p).value_or(""),
            "Pre-orders on. People can order it once Apple approves this version; it downloads on " +
                std::string(months[static_cast<unsigned>(d.month()) - 1]) + " " +
                std::to_string(static_cast<unsigned>(d.day())) + ".");
}

TEST_F(MoreTest, PreOrderRefusals) {
  v1::AppStorePreOrder p;
  p.set_enabled(true);
  AsRecord released = rec();
  released.everReleased = true;  // even with nothing available
  EXPECT_EQ(errorOf(released.setPreOrder(p)), "Pre-orders are only for an app\u2019s first release.");
  EXPECT_EQ(errorOf(rec().setPreOrder(p)), "Pick a price first, so Apple knows where it\u2019s sold.");
}

// ---------------------------------------------------------------------------
// Through the request's entry: each operation's load, change and reload.

class MoreRequestTest : public MoreTest {
 protected:
  MoreRequestTest() {
    SeedAppInfo();
    Store::AscVersion v;
    v.appId = kApp;
    v.versionString = "1.0";
    v.createdDate = "2026-12-01T10:00:00Z";
    versionID = store.AddVersion(v);
    store.AddLocalization({"", versionID, "en-US", {{"description", "Notes."}}});
    store.AddTerritories({"USA", "GBR", "FRA"});
    store.AddPricePoint({"p-free", kApp, "USA", "0.0", ""});
    store.AddPricePoint({"p-199", kApp, "USA", "1.99", ""});
  }
  /// One request through the entry and what its reload must show.
  struct Step {
    std::string name;
    std::function<void(v1::PublishAppStore&)> op;
    std::string detail, error;  ///< detail "" is not checked
    std::function<void(const v1::PublishAppStoreResult&)> check;
  };
  void Run(const std::vector<Step>& steps) {
    for (const Step& st : steps) {
      SCOPED_TRACE(st.name);
      v1::PublishAppStore q;
      st.op(q);
      v1::PublishAppStoreResult r = request(q);
      EXPECT_TRUE(r.app_exists());
      EXPECT_EQ(r.error(), st.error);
      if (!st.detail.empty()) {
        EXPECT_EQ(r.detail(), st.detail);
      }
      EXPECT_EQ(r.version().version_string(), "1.0");  // a whole answer
      st.check(r);
    }
  }
  std::string versionID;
};

TEST_F(MoreRequestTest, RatingCategoriesLicenceAndAccessibilityReload) {
  Run({
      {"age rating",
       [](v1::PublishAppStore& q) {
         auto* a = q.mutable_set_age_rating();
         (*a->mutable_answers())["gambling"] = "false";
         (*a->mutable_answers())["violenceRealistic"] = "INFREQUENT_OR_MILD";
         a->set_content_rights("DOES_NOT_USE_THIRD_PARTY_CONTENT");
       },
       "Age rating saved.", "",
       [](const v1::PublishAppStoreResult& r) {
         EXPECT_EQ(r.age_rating().answers().at("gambling"), "false");
         EXPECT_EQ(r.age_rating().answers().at("violenceRealistic"), "INFREQUENT_OR_MILD");
         EXPECT_EQ(r.age_rating().content_rights(), "DOES_NOT_USE_THIRD_PARTY_CONTENT");
       }},
      {"age rating refused",
       [](v1::PublishAppStore& q) { (*q.mutable_set_age_rating()->mutable_answers())["gambling"] = "yes"; }, "",
       "Answer yes or no for gambling.",
       [](const v1::PublishAppStoreResult& r) { EXPECT_EQ(r.age_rating().answers().at("gambling"), "false"); }},
      {"categories",
       [](v1::PublishAppStore& q) {
         auto* c = q.mutable_set_categories();
         c->set_primary("GAMES");
         c->add_primary_subs("GAMES_PUZZLE");
         c->set_secondary("PRODUCTIVITY");
       },
       "Category saved.", "",
       [](const v1::PublishAppStoreResult& r) {
         EXPECT_EQ(r.categories().primary(), "GAMES");
         EXPECT_EQ(std::vector<std::string>(r.categories().primary_subs().begin(), r.categories().primary_subs().end()),
                   std::vector<std::string>{"GAMES_PUZZLE"});
         EXPECT_EQ(r.categories().secondary(), "PRODUCTIVITY");
       }},
      {"licence",
       [](v1::PublishAppStore& q) {
         q.mutable_set_license()->set_custom(true);
         q.mutable_set_license()->set_text("Use it well.");
       },
       "License agreement saved. The store page links to it in every country.", "",
       [](const v1::PublishAppStoreResult& r) {
         EXPECT_TRUE(r.license().custom());
         EXPECT_EQ(r.license().text(), "Use it well.");
       }},
      {"accessibility",
       [](v1::PublishAppStore& q) {
         auto* f = q.mutable_set_accessibility()->add_families();
         f->set_device_family("IPHONE");
         f->add_features("supportsDarkInterface");
       },
       "Accessibility saved. The store page shows it.", "",
       [](const v1::PublishAppStoreResult& r) {
         ASSERT_GE(r.accessibility_size(), 1);
         EXPECT_EQ(r.accessibility(0).state(), "PUBLISHED");
         ASSERT_EQ(r.accessibility(0).features_size(), 1);
         EXPECT_EQ(r.accessibility(0).features(0), "supportsDarkInterface");
       }},
  });
}

TEST_F(MoreRequestTest, PriceCountriesAndPreOrdersReload) {
  const std::string preDate = dateAfter(s().now(), 30);
  Run({
      {"price",
       [](v1::PublishAppStore& q) { q.mutable_set_price()->set_price_point_id("p-199"); },
       "Price saved. Apple sets the other countries’ prices to match.", "",
       [](const v1::PublishAppStoreResult& r) {
         EXPECT_TRUE(r.price().set());
         EXPECT_FALSE(r.price().free());
         EXPECT_EQ(r.price().price(), "1.99");
         EXPECT_EQ(r.price().currency(), "USD");
         EXPECT_TRUE(r.price().available());
         EXPECT_EQ(r.price().countries(), 3);
       }},
      {"countries",
       [](v1::PublishAppStore& q) {
         q.mutable_set_countries()->add_available("gbr");
         q.mutable_set_countries()->add_available("FRA");
       },
       "Sold in 2 countries.", "",
       [](const v1::PublishAppStoreResult& r) { EXPECT_EQ(r.price().countries(), 2); }},
      {"pre-order",
       [&](v1::PublishAppStore& q) {
         q.mutable_set_pre_order()->set_enabled(true);
         q.mutable_set_pre_order()->set_release_date(preDate);
       },
       "", "",
       [&](const v1::PublishAppStoreResult& r) {
         EXPECT_TRUE(base::HasPrefix(r.detail(), "Pre-orders on."));
         EXPECT_TRUE(r.pre_order().enabled());
         EXPECT_TRUE(r.pre_order().possible());
         EXPECT_EQ(r.pre_order().release_date(), preDate);
       }},
      {"free",
       [](v1::PublishAppStore& q) { q.mutable_set_price()->set_free(true); }, "It’s free, in every country.", "",
       [](const v1::PublishAppStoreResult& r) {
         EXPECT_TRUE(r.price().free());
         EXPECT_EQ(r.price().countries(), 2);  // the existing availability stays
       }},
  });
}

TEST_F(MoreRequestTest, ListingsAnswerAlone) {
  v1::PublishAppStore points;
  points.set_list_price_points(true);
  v1::PublishAppStoreResult r = request(points);
  ASSERT_EQ(r.price_points_size(), 2);
  EXPECT_EQ(r.price_points(0).id(), "p-free");
  EXPECT_FALSE(r.has_version());
  EXPECT_EQ(r.checks_size(), 0);

  v1::PublishAppStore territories;
  territories.set_list_territories(true);
  r = request(territories);
  ASSERT_EQ(r.territories_size(), 3);
  EXPECT_EQ(r.territories(0).name(), "France");
  EXPECT_EQ(r.territories(2).name(), "United States");
  EXPECT_FALSE(r.has_listing());

  // Once the app is sold somewhere, the list is its availability's.
  v1::PublishAppStore countries;
  countries.mutable_set_countries()->add_available("USA");
  EXPECT_EQ(request(countries).detail(), "Sold in 1 country.");
  r = request(territories);
  ASSERT_EQ(r.territories_size(), 3);
  for (const auto& t : r.territories()) EXPECT_EQ(t.available(), t.code() == "USA") << t.code();
}

}  // namespace
}  // namespace quenlor::publish::astest
