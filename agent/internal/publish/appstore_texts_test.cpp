#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "agent/internal/publish/as_fixture.h"

namespace quenlor::publish {
namespace {

using json = nlohmann::json;

// An app with a version in preparation, an app info and the en-US listing
// in both of its localizations.
class AsTextsTest : public astest::AsTest {
 protected:
  AsTextsTest() {
    store.AddVersion({.id = kVersion,
                      .appId = kApp,
                      .versionString = "2.0",
                      .createdDate = "2026-05-01T00:00:00Z",
                      .copyright = "2025 Quenlor"});
    store.AddAppInfo({.id = kInfo, .appId = kApp});
    store.AddAppInfoLocalization({.id = kInfoLoc,
                                  .appInfoId = kInfo,
                                  .locale = "en-US",
                                  .attributes = {{"name", "Notes"},
                                                 {"subtitle", "Write it down"},
                                                 {"privacyPolicyUrl", "https://example.com/privacy"}}});
    store.AddLocalization({.id = kVersionLoc,
                           .versionId = kVersion,
                           .locale = "en-US",
                           .attributes = {{"description", "A notebook."},
                                          {"supportUrl", "https://example.com/help"},
                                          {"marketingUrl", "https://example.com"}}});
  }

  static constexpr const char* kVersion = "ver/1";
  static constexpr const char* kInfo = "info/1";
  static constexpr const char* kInfoLoc = "iloc/en";
  static constexpr const char* kVersionLoc = "vloc/en";

  /// The record as the load fills it for the seeded listing.
  AsRecord filled(const std::string& locale = "en-US") {
    AsRecord a = rec(locale);
    v1::AppStoreVersionInfo v;
    v.set_id(kVersion);
    v.set_version_string("2.0");
    v.set_state("PREPARE_FOR_SUBMISSION");
    v.set_editable(true);
    a.version = v;
    a.versionCopyright = "2025 Quenlor";
    a.appInfoID = kInfo;
    a.primary = "en-US";
    a.locale = locale;
    a.locales = {"en-US"};
    a.vlocs["en-US"] = jaRes({{"type", "appStoreVersionLocalizations"},
                              {"id", kVersionLoc},
                              {"attributes",
                               {{"locale", "en-US"},
                                {"description", "A notebook."},
                                {"supportUrl", "https://example.com/help"},
                                {"marketingUrl", "https://example.com"}}}});
    a.ilocs["en-US"] = jaRes({{"type", "appInfoLocalizations"},
                              {"id", kInfoLoc},
                              {"attributes",
                               {{"locale", "en-US"},
                                {"name", "Notes"},
                                {"subtitle", "Write it down"},
                                {"privacyPolicyUrl", "https://example.com/privacy"}}}});
    if (locale == "en-US") {
      a.versionLocID = kVersionLoc;
      a.infoLocID = kInfoLoc;
    }
    return a;
  }

  /// Every write the stand-in got.
  size_t writes() {
    size_t n = 0;
    for (const auto& r : store.Server().Requests())
      if (r.method != "GET") n++;
    return n;
  }
  static std::string path(const std::string& collection, const std::string& id) {
    return collection + "/" + base::PercentEncode(id);
  }
  /// The one request of method to path; its JSON body.
  json only(std::string_view method, const std::string& p) {
    auto got = sent(method, p);
    EXPECT_EQ(got.size(), 1u) << method << " " << p;
    return got.empty() ? json::object() : body(got.back());
  }
};

// ---- guards shared by the three writes ----

TEST_F(AsTextsTest, WritesAreRefusedWithoutAnEditableVersionAndSendNothing) {
  struct Case {
    const char* name;
    std::function<void(AsRecord&)> state;
    const char* text;
  };
  const Case states[] = {
      {"no version", [](AsRecord& a) { a.version.reset(); }, "Start a new version first."},
      {"with App Review", [](AsRecord& a) { a.version->set_editable(false); },
       "Version 2.0 is with App Review. Cancel the submission to change it."},
  };
  using Op = std::function<base::Result<std::string>(AsRecord&)>;
  const std::pair<const char*, Op> ops[] = {
      {"add_locale", [](AsRecord& a) { return a.addLocale("de-DE"); }},
      {"set_listing",
       [](AsRecord& a) {
         v1::AppStoreListing l;
         l.set_name("New");
         return a.setListing(l);
       }},
      {"set_review_info",
       [](AsRecord& a) {
         v1::AppStoreReviewInfo ri;
         ri.set_contact_first_name("Ada");
         return a.setReviewInfo(ri);
       }},
  };
  for (const auto& st : states)
    for (const auto& [name, op] : ops) {
      SCOPED_TRACE(std::string(st.name) + " / " + name);
      AsRecord a = filled();
      st.state(a);
      auto got = op(a);
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), st.text);
      EXPECT_TRUE(IsInvalidArg(got.error()));
    }
  EXPECT_EQ(writes(), 0u);
}

// ---- listing languages ----

TEST_F(AsTextsTest, AddLocaleRefusesBlankAndListedLocales) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "Pick a language."},
      {" \t ", "Pick a language."},
      {"en-US", "There’s already a listing in that language."},
      {"  en-US ", "There’s already a listing in that language."},
      {"fr-FR", "There’s already a listing in that language."},  // listed through its app info only
  };
  for (const auto& [loc, text] : cases) {
    SCOPED_TRACE(loc);
    AsRecord a = filled();
    a.locales = {"en-US", "fr-FR"};
    auto got = a.addLocale(loc);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), text);
    EXPECT_TRUE(IsInvalidArg(got.error()));
  }
  EXPECT_EQ(writes(), 0u);
}

TEST_F(AsTextsTest, AddLocaleStartsFromThePrimaryLinksAndName) {
  AsRecord a = filled();
  auto got = a.addLocale(" de-DE ");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, "Added. Fill in the listing in this language.");

  json info = only("POST", "/v1/appInfoLocalizations")["data"];
  EXPECT_EQ(info["type"], "appInfoLocalizations");
  EXPECT_EQ(info["attributes"],
            json({{"locale", "de-DE"}, {"name", "Notes"}, {"privacyPolicyUrl", "https://example.com/privacy"}}));
  EXPECT_EQ(info["relationships"]["appInfo"]["data"], json({{"type", "appInfos"}, {"id", kInfo}}));
  json ver = only("POST", "/v1/appStoreVersionLocalizations")["data"];
  EXPECT_EQ(ver["type"], "appStoreVersionLocalizations");
  EXPECT_EQ(ver["attributes"], json({{"locale", "de-DE"},
                                     {"supportUrl", "https://example.com/help"},
                                     {"marketingUrl", "https://example.com"}}));
  EXPECT_EQ(ver["relationships"]["appStoreVersion"]["data"], json({{"type", "appStoreVersions"}, {"id", kVersion}}));

  // Both localizations exist; the texts that are not copied start empty.
  auto il = store.AppInfoLocalization(kInfo, "de-DE");
  ASSERT_TRUE(il.has_value());
  EXPECT_EQ(il->attributes.at("name"), "Notes");
  EXPECT_EQ(il->attributes.count("subtitle"), 0u);
  auto vl = store.Localization(kVersion, "de-DE");
  ASSERT_TRUE(vl.has_value());
  EXPECT_EQ(vl->attributes.at("supportUrl"), "https://example.com/help");
  EXPECT_EQ(vl->attributes.count("description"), 0u);
}

TEST_F(AsTextsTest, AddLocaleWithoutAnAppInfoMakesOnlyTheVersionLocalization) {
  AsRecord a = filled();
  a.appInfoID.clear();
  ASSERT_TRUE(a.addLocale("ja").has_value());
  EXPECT_TRUE(sent("POST", "/v1/appInfoLocalizations").empty());
  EXPECT_TRUE(store.Localization(kVersion, "ja").has_value());
}

TEST_F(AsTextsTest, AddLocaleKeepsTheAppInfoLocalizationWhenTheSecondStepFails) {
  store.Server().Script("POST", "/api/v1/appStoreVersionLocalizations",
                        {testsupport::StandIn::Reply::JSON(409, R"({"errors":[{"status":"409","code":"ENTITY_ERROR","title":"t",)"
                                  R"("detail":"The version can not take a new localization now."}]})")});
  AsRecord a = filled();
  auto got = a.addLocale("it");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "The version can not take a new localization now.");
  EXPECT_TRUE(store.AppInfoLocalization(kInfo, "it").has_value());
  EXPECT_FALSE(store.Localization(kVersion, "it").has_value());
}

TEST_F(AsTextsTest, EnsureVersionLocalizationMakesOneOnlyWhenMissing) {
  AsRecord shown = filled();
  auto have = shown.ensureVersionLocalization();
  ASSERT_TRUE(have.has_value());
  EXPECT_EQ(*have, kVersionLoc);
  EXPECT_EQ(writes(), 0u);

  AsRecord fr = filled("fr-FR");
  auto made = fr.ensureVersionLocalization();
  ASSERT_TRUE(made.has_value()) << made.error().message();
  auto l = store.Localization(kVersion, "fr-FR");
  ASSERT_TRUE(l.has_value());
  EXPECT_EQ(*made, l->id);
  EXPECT_EQ(fr.versionLocID, l->id);
  EXPECT_EQ(only("POST", "/v1/appStoreVersionLocalizations")["data"]["attributes"], json({{"locale", "fr-FR"}}));
  // The id serves the rest of the operation without another request.
  ASSERT_TRUE(fr.ensureVersionLocalization().has_value());
  EXPECT_EQ(writes(), 1u);

  // An answer without a resource.
  store.Server().Script("POST", "/api/v1/appStoreVersionLocalizations", {testsupport::StandIn::Reply::JSON(201, R"({"data":null})")});
  AsRecord es = filled("es-ES");
  auto none = es.ensureVersionLocalization();
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(), "Apple didn’t start the es-ES listing");
}

// ---- listing texts ----

TEST_F(AsTextsTest, SetListingRefusesTextsOverApplesLimitsBeforeSending) {
  auto n = [](size_t count, const std::string& unit = "a") {
    std::string s;
    for (size_t i = 0; i < count; i++) s += unit;
    return s;
  };
  struct Case {
    const char* name;
    std::function<void(v1::AppStoreListing&)> fill;
    const char* text;  ///< "" when accepted
  };
  const Case cases[] = {
      {"31-character name", [&](v1::AppStoreListing& l) { l.set_name(n(31)); },
       "Name is 31 characters; Apple allows 30."},
      {"30 characters with surrounding spaces", [&](v1::AppStoreListing& l) { l.set_name(" " + n(30) + " "); },
       "Name is 32 characters; Apple allows 30."},
      {"30 Japanese characters (90 bytes)", [&](v1::AppStoreListing& l) { l.set_name(n(30, "書")); }, ""},
      {"subtitle", [&](v1::AppStoreListing& l) { l.set_subtitle(n(31, "é")); },
       "Subtitle is 31 characters; Apple allows 30."},
      {"keywords", [&](v1::AppStoreListing& l) { l.set_keywords(n(101)); },
       "Keywords is 101 characters; Apple allows 100."},
      {"promotional text", [&](v1::AppStoreListing& l) { l.set_promotional_text(n(171)); },
       "Promotional text is 171 characters; Apple allows 170."},
      {"description", [&](v1::AppStoreListing& l) { l.set_description(n(4001)); },
       "Description is 4001 characters; Apple allows 4000."},
      {"what's new of a first release, which is not sent",
       [&](v1::AppStoreListing& l) { l.set_whats_new(n(4001)); },
       "What’s new is 4001 characters; Apple allows 4000."},
      {"the first text over its limit is named",
       [&](v1::AppStoreListing& l) {
         l.set_description(n(4001));
         l.set_keywords(n(101));
       },
       "Keywords is 101 characters; Apple allows 100."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store.Server().ClearRequests();
    AsRecord a = filled();
    v1::AppStoreListing l;
    l.set_copyright("2025 Quenlor");
    c.fill(l);
    auto got = a.setListing(l);
    if (std::string(c.text).empty()) {
      EXPECT_TRUE(got.has_value()) << got.error().message();
      continue;
    }
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), c.text);
    EXPECT_TRUE(IsInvalidArg(got.error()));
    EXPECT_EQ(writes(), 0u);
  }
}

TEST_F(AsTextsTest, SetListingReplacesTheLocalesTexts) {
  AsRecord a = filled();
  a.everReleased = true;
  v1::AppStoreListing l;
  l.set_locale("ignored");
  l.set_name("  Notes Pro  ");
  l.set_subtitle("");
  l.set_description("A better notebook.");
  l.set_keywords("notes");
  l.set_promotional_text("Now faster");
  l.set_whats_new("Bug fixes.");
  l.set_support_url("https://example.com/support");
  l.set_marketing_url("");
  l.set_privacy_policy_url("https://example.com/p");
  l.set_privacy_choices_url("https://example.com/c");
  l.set_copyright(" 2026 Quenlor ");
  auto got = a.setListing(l);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, "Listing saved.");

  json info = only("PATCH", path("/v1/appInfoLocalizations", kInfoLoc))["data"];
  EXPECT_EQ(info["id"], kInfoLoc);
  EXPECT_EQ(info["attributes"], json({{"name", "Notes Pro"},
                                      {"subtitle", ""},
                                      {"privacyPolicyUrl", "https://example.com/p"},
                                      {"privacyChoicesUrl", "https://example.com/c"}}));
  json ver = only("PATCH", path("/v1/appStoreVersionLocalizations", kVersionLoc))["data"];
  EXPECT_EQ(ver["attributes"], json({{"description", "A better notebook."},
                                     {"keywords", "notes"},
                                     {"promotionalText", "Now faster"},
                                     {"supportUrl", "https://example.com/support"},
                                     {"marketingUrl", ""},
                                     {"whatsNew", "Bug fixes."}}));
  EXPECT_EQ(only("PATCH", path("/v1/appStoreVersions", kVersion))["data"],
            json({{"type", "appStoreVersions"}, {"id", kVersion}, {"attributes", {{"copyright", "2026 Quenlor"}}}}));

  auto il = store.AppInfoLocalization(kInfo, "en-US");
  ASSERT_TRUE(il.has_value());
  EXPECT_EQ(il->attributes.at("name"), "Notes Pro");
  EXPECT_EQ(il->attributes.at("subtitle"), "");
  EXPECT_EQ(store.Localization(kVersion, "en-US")->attributes.at("whatsNew"), "Bug fixes.");
  for (const auto& v : store.Versions())
    if (v.id == kVersion) {
      EXPECT_EQ(v.copyright, "2026 Quenlor");
    }
}

TEST_F(AsTextsTest, SetListingSendsOnlyWhatTheRulesAllow) {
  struct Case {
    const char* name;
    std::string name_text;
    std::string copyright;
    bool ever_released;
    bool sends_name;
    std::optional<std::string> copyright_sent;  ///< nullopt: no version request
  };
  const Case cases[] = {
      {"empty name keeps the stored one, unchanged copyright", "", "2025 Quenlor", true, false, std::nullopt},
      {"blank name is not sent either", "   ", " 2025 Quenlor ", false, false, std::nullopt},
      {"emptied copyright is sent empty", "Notes", "", false, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store.Server().ClearRequests();
    AsRecord a = filled();
    a.everReleased = c.ever_released;
    v1::AppStoreListing l;
    l.set_name(c.name_text);
    l.set_whats_new("New things");
    l.set_copyright(c.copyright);
    ASSERT_TRUE(a.setListing(l).has_value());
    json info = only("PATCH", path("/v1/appInfoLocalizations", kInfoLoc))["data"]["attributes"];
    EXPECT_EQ(info.contains("name"), c.sends_name);
    json ver = only("PATCH", path("/v1/appStoreVersionLocalizations", kVersionLoc))["data"]["attributes"];
    EXPECT_EQ(ver.contains("whatsNew"), c.ever_released);
    auto versions = sent("PATCH", path("/v1/appStoreVersions", kVersion));
    if (!c.copyright_sent) {
      EXPECT_TRUE(versions.empty());
    } else {
      ASSERT_EQ(versions.size(), 1u);
      EXPECT_EQ(body(versions[0])["data"]["attributes"]["copyright"], *c.copyright_sent);
    }
  }
  EXPECT_EQ(store.AppInfoLocalization(kInfo, "en-US")->attributes.at("name"), "Notes");
}

TEST_F(AsTextsTest, SetListingCreatesTheLocalizationsALocaleLacks) {
  AsRecord a = filled("fr-FR");
  v1::AppStoreListing l;
  l.set_name("Carnet");
  l.set_description("Un carnet.");
  l.set_copyright("2025 Quenlor");
  ASSERT_TRUE(a.setListing(l).has_value());
  json info = only("POST", "/v1/appInfoLocalizations")["data"];
  EXPECT_EQ(info["attributes"]["locale"], "fr-FR");
  EXPECT_EQ(info["relationships"]["appInfo"]["data"]["id"], kInfo);
  json ver = only("POST", "/v1/appStoreVersionLocalizations")["data"];
  EXPECT_EQ(ver["attributes"]["locale"], "fr-FR");
  EXPECT_EQ(ver["relationships"]["appStoreVersion"]["data"]["id"], kVersion);
  EXPECT_EQ(store.AppInfoLocalization(kInfo, "fr-FR")->attributes.at("name"), "Carnet");
  EXPECT_EQ(store.Localization(kVersion, "fr-FR")->attributes.at("description"), "Un carnet.");

  // Without an app info the app-level texts are left out silently.
  store.Server().ClearRequests();
  AsRecord b = filled("it");
  b.appInfoID.clear();
  l.set_description("Un taccuino.");
  ASSERT_TRUE(b.setListing(l).has_value());
  EXPECT_TRUE(sent("POST", "/v1/appInfoLocalizations").empty());
  EXPECT_EQ(store.Localization(kVersion, "it")->attributes.at("description"), "Un taccuino.");
}

TEST_F(AsTextsTest, SetListingStopsAtAFailedStepAndKeepsWhatWasDone) {
  store.Server().Script("PATCH", "/api/v1/appStoreVersionLocalizations/" + base::PercentEncode(kVersionLoc),
                        {testsupport::StandIn::Reply::JSON(409, R"({"errors":[{"status":"409","code":"ENTITY_ERROR","title":"t",)"
                                  R"("detail":"The description can not be edited at this time."}]})")});
  AsRecord a = filled();
  v1::AppStoreListing l;
  l.set_name("Notes Two");
  l.set_copyright("2027 Quenlor");
  auto got = a.setListing(l);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "The description can not be edited at this time.");
  EXPECT_EQ(store.AppInfoLocalization(kInfo, "en-US")->attributes.at("name"), "Notes Two");
  EXPECT_TRUE(sent("PATCH", path("/v1/appStoreVersions", kVersion)).empty());
}

// ---- App Review information ----

TEST_F(AsTextsTest, SetReviewInfoMakesThenChangesTheDetailsKeepingAnUnsentPassword) {
  v1::AppStoreReviewInfo ri;
  ri.set_contact_first_name("Ada");
  ri.set_contact_last_name("Lovelace");
  ri.set_contact_phone("+44 20 7946 0000");
  ri.set_contact_email("ada@example.com");
  ri.set_sign_in_required(true);
  ri.set_demo_user("review@example.com");
  ri.set_demo_password("s3cret-pass");
  ri.set_has_demo_password(false);
  ri.set_notes("Tap the pencil.");

  AsRecord a = filled();
  auto got = a.setReviewInfo(ri);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, "App Review info saved.");
  json made = only("POST", "/v1/appStoreReviewDetails")["data"];
  EXPECT_EQ(made["attributes"], json({{"contactFirstName", "Ada"},
                                      {"contactLastName", "Lovelace"},
                                      {"contactPhone", "+44 20 7946 0000"},
                                      {"contactEmail", "ada@example.com"},
                                      {"demoAccountRequired", true},
                                      {"demoAccountName", "review@example.com"},
                                      {"demoAccountPassword", "s3cret-pass"},
                                      {"notes", "Tap the pencil."}}));
  EXPECT_EQ(made["relationships"]["appStoreVersion"]["data"], json({{"type", "appStoreVersions"}, {"id", kVersion}}));
  auto d = store.ReviewDetailOf(kVersion);
  ASSERT_TRUE(d.has_value());

  // The next load knows the details: every field overwrites but an empty password.
  AsRecord b = filled();
  b.reviewID = d->id;
  v1::AppStoreReviewInfo next;
  next.set_contact_first_name("Grace");
  next.set_sign_in_required(false);
  next.set_has_demo_password(true);
  ASSERT_TRUE(b.setReviewInfo(next).has_value());
  json changed = only("PATCH", path("/v1/appStoreReviewDetails", d->id))["data"];
  EXPECT_EQ(changed["id"], d->id);
  EXPECT_FALSE(changed["attributes"].contains("demoAccountPassword"));
  EXPECT_EQ(changed["attributes"]["contactLastName"], "");
  auto after = store.ReviewDetailOf(kVersion);
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->contactFirstName, "Grace");
  EXPECT_EQ(after->contactLastName, "");
  EXPECT_EQ(after->demoAccountName, "");
  EXPECT_FALSE(after->demoAccountRequired);
  EXPECT_EQ(after->demoAccountPassword, "s3cret-pass");
  EXPECT_EQ(sent("POST", "/v1/appStoreReviewDetails").size(), 1u);
}

// ---- through the request ----

TEST_F(AsTextsTest, ARequestSavesTheListingAndAnswersItReloaded) {
  v1::PublishAppStore req;
  auto* l = req.mutable_set_listing();
  l->set_name("Notes Pro");
  l->set_subtitle("Write it down");
  l->set_description("A better notebook.");
  l->set_keywords("notes,journal");
  l->set_support_url("https://example.com/help");
  l->set_privacy_policy_url("https://example.com/privacy");
  l->set_copyright("2026 Quenlor");
  auto r = request(req);
  EXPECT_EQ(r.error(), "");
  EXPECT_EQ(r.detail(), "Listing saved.");
  EXPECT_EQ(r.listing().name(), "Notes Pro");
  EXPECT_EQ(r.listing().keywords(), "notes,journal");
  EXPECT_EQ(r.listing().marketing_url(), "");  // the write replaces the locale's whole listing
  EXPECT_EQ(r.listing().copyright(), "2026 Quenlor");
  ASSERT_GE(r.checks_size(), 2);
  EXPECT_EQ(r.checks(1).section(), "listing");
  EXPECT_TRUE(r.checks(1).ok());
  EXPECT_EQ(r.checks(1).text(), "Listing filled in");

  // A refused write changes nothing and still answers the whole state.
  store.Server().ClearRequests();
  l->set_name(std::string(31, 'x'));
  r = request(req);
  EXPECT_EQ(r.error(), "Name is 31 characters; Apple allows 30.");
  EXPECT_EQ(r.detail(), "");
  EXPECT_EQ(r.listing().name(), "Notes Pro");
  EXPECT_EQ(writes(), 0u);
}

TEST_F(AsTextsTest, ARequestAddsALanguageAndShowsIt) {
  v1::PublishAppStore req;
  req.set_add_locale("de-DE");
  auto r = request(req);
  EXPECT_EQ(r.error(), "");
  EXPECT_EQ(r.detail(), "Added. Fill in the listing in this language.");
  EXPECT_EQ(r.locale(), "de-DE");
  EXPECT_EQ(std::vector<std::string>(r.locales().begin(), r.locales().end()),
            (std::vector<std::string>{"en-US", "de-DE"}));
  EXPECT_EQ(r.listing().locale(), "de-DE");
  EXPECT_EQ(r.listing().name(), "Notes");
  EXPECT_EQ(r.listing().support_url(), "https://example.com/help");
  EXPECT_EQ(r.listing().subtitle(), "");
  EXPECT_EQ(r.listing().description(), "");
  // The checklist still judges the primary locale.
  EXPECT_EQ(r.checks(1).text(), "Add keywords");

  r = request(req);
  EXPECT_EQ(r.error(), "There’s already a listing in that language.");
  EXPECT_EQ(r.locale(), "en-US");

  // A language whose version localization failed is listed through its app
  // info localization; its version localization comes with its first listing.
  store.Server().Script("POST", "/api/v1/appStoreVersionLocalizations",
                        {testsupport::StandIn::Reply::JSON(500, R"({"errors":[{"status":"500","detail":"Try again."}]})")});
  req.set_add_locale("fr-FR");
  r = request(req);
  EXPECT_EQ(r.error(), "Try again.");
  EXPECT_TRUE(store.AppInfoLocalization(kInfo, "fr-FR").has_value());
  EXPECT_EQ(std::vector<std::string>(r.locales().begin(), r.locales().end()),
            (std::vector<std::string>{"en-US", "de-DE", "fr-FR"}));
  r = request(req);
  EXPECT_EQ(r.error(), "There’s already a listing in that language.");
  v1::PublishAppStore texts;
  texts.set_locale("fr-FR");
  texts.mutable_set_listing()->set_description("Un carnet.");
  texts.mutable_set_listing()->set_copyright("2025 Quenlor");
  r = request(texts);
  EXPECT_EQ(r.error(), "");
  EXPECT_EQ(r.locale(), "fr-FR");
  EXPECT_EQ(r.listing().description(), "Un carnet.");
  EXPECT_TRUE(store.Localization(kVersion, "fr-FR").has_value());
}

TEST_F(AsTextsTest, ARequestSavesReviewInfoAndNeverAnswersThePassword) {
  v1::PublishAppStore req;
  auto* ri = req.mutable_set_review_info();
  ri->set_contact_first_name("Ada");
  ri->set_contact_last_name("Lovelace");
  ri->set_contact_phone("+44 20 7946 0000");
  ri->set_contact_email("ada@example.com");
  ri->set_sign_in_required(true);
  ri->set_demo_user("review@example.com");
  ri->set_demo_password("s3cret-pass");
  auto r = request(req);
  EXPECT_EQ(r.error(), "");
  EXPECT_EQ(r.detail(), "App Review info saved.");
  EXPECT_EQ(r.review_info().contact_email(), "ada@example.com");
  EXPECT_TRUE(r.review_info().has_demo_password());
  EXPECT_EQ(r.review_info().demo_password(), "");
  EXPECT_EQ(r.checks(4).section(), "review");
  EXPECT_TRUE(r.checks(4).ok());

  // The second write changes the details the load found, keeping the password.
  ri->clear_demo_password();
  ri->set_notes("Tap the pencil.");
  r = request(req);
  EXPECT_EQ(r.error(), "");
  EXPECT_EQ(r.review_info().notes(), "Tap the pencil.");
  EXPECT_TRUE(r.review_info().has_demo_password());
  EXPECT_EQ(sent("POST", "/v1/appStoreReviewDetails").size(), 1u);
  auto d = store.ReviewDetailOf(kVersion);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(sent("PATCH", path("/v1/appStoreReviewDetails", d->id)).size(), 1u);
  EXPECT_EQ(d->demoAccountPassword, "s3cret-pass");
}

TEST_F(AsTextsTest, ARequestForAVersionWithAppReviewWritesNothing) {
  store.EditVersion(kVersion, [](auto& v) { v.appStoreState = "WAITING_FOR_REVIEW"; });
  struct Case {
    const char* name;
    std::function<void(v1::PublishAppStore&)> op;
  };
  const Case cases[] = {
      {"set_listing", [](v1::PublishAppStore& q) { q.mutable_set_listing()->set_name("New"); }},
      {"set_review_info", [](v1::PublishAppStore& q) { q.mutable_set_review_info()->set_notes("n"); }},
      {"add_locale", [](v1::PublishAppStore& q) { q.set_add_locale("de-DE"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    v1::PublishAppStore req;
    c.op(req);
    auto r = request(req);
    EXPECT_EQ(r.error(), "Version 2.0 is with App Review. Cancel the submission to change it.");
    EXPECT_EQ(r.version().id(), kVersion);
  }
  EXPECT_EQ(writes(), 0u);
}

TEST_F(AsTextsTest, TheIPadAnswerOfTheAttachedBuildIsAskedOncePerManager) {
  std::string build = store.AddBuild({.id = "build/7", .appId = kApp, .version = "7"});
  store.AddBuildBundle({.id = "", .buildId = build, .deviceModels = {"iPhone15,2", "iPad13,8"}});
  store.EditVersion(kVersion, [&](auto& v) { v.buildId = build; });
  auto r = request();
  EXPECT_EQ(r.error(), "");
  EXPECT_TRUE(r.supports_ipad());
  auto reads = [&] { return sent("GET", path("/v1/builds", build)).size(); };
  EXPECT_EQ(reads(), 1u);
  r = request();
  EXPECT_TRUE(r.supports_ipad());
  EXPECT_EQ(reads(), 1u);
}

}  // namespace
}  // namespace quenlor::publish
