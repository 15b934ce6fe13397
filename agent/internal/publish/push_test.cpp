// Pushing listing texts, against the stores' stand-in.
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "agent/internal/publish/listing_fixture.h"

namespace quenlor::publish {
namespace {

using testsupport::StoreStandIn;

constexpr auto kApple = v1::PUBLISH_PROVIDER_APPLE;
constexpr auto kGoogle = v1::PUBLISH_PROVIDER_GOOGLE;

struct PushTest : StoreFixture {
  /// An app with a live 1.0 (seeded first, so "the first the service
  /// answers" would be the wrong one) and a 1.1 being prepared, each with an
  /// en-US localization. The ids hold a "/", which reaches the stand-in
  /// only when it is escaped as part of one path segment.
  void seedApp() {
    stores.AddApp(ascApp("app/1", "Quenlor Notes", "com.quenlor.notes"));
    StoreStandIn::AscVersion live;
    live.id = "ver/live";
    live.appId = "app/1";
    live.versionString = "1.0";
    live.appStoreState = live.appVersionState = "READY_FOR_SALE";
    live.createdDate = "2026-01-01T00:00:00Z";
    stores.AddVersion(live);
    StoreStandIn::AscVersion next = live;
    next.id = "ver/next";
    next.versionString = "1.1";
    next.appStoreState = next.appVersionState = "PREPARE_FOR_SUBMISSION";
    next.createdDate = "2026-06-01T00:00:00Z";
    stores.AddVersion(next);
    stores.AddLocalization({.id = "loc/live", .versionId = "ver/live", .locale = "en-US",
                            .attributes = {{"description", "live text"}}});
    stores.AddLocalization({.id = "loc/next", .versionId = "ver/next", .locale = "en-US", .attributes = {}});
  }

  std::vector<nlohmann::json> patches() {
    std::vector<nlohmann::json> out;
    for (const auto& r : stores.Server().Requests()) {
      if (r.method == "PATCH") out.push_back(nlohmann::json::parse(r.body, nullptr, false));
    }
    return out;
  }
};

TEST_F(PushTest, AppStorePushPatchesTheVersionBeingWorkedOn) {
  connectApple();
  seedApp();
  v1::PublishMetadata md;
  md.set_name("Not sent");
  md.set_subtitle("Not sent either");
  md.set_description("New description");
  md.set_keywords("");  // an empty file: not sent
  md.set_promotional_text("Promo");
  md.set_whats_new("Bug fixes");
  md.set_support_url("https://example.com/help");
  writeListing(kApple, md);

  auto r = m->PushMetadata(project, kApple, "com.quenlor.notes", "");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->detail(), "Updated the en-US App Store listing for version 1.1.");

  const auto sent = patches();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], nlohmann::json::parse(R"({"data": {"type": "appStoreVersionLocalizations", "id": "loc/next",
      "attributes": {"description": "New description", "promotionalText": "Promo", "whatsNew": "Bug fixes",
                     "supportUrl": "https://example.com/help"}}})"));
  auto next = stores.Localization("ver/next", "en-US");
  ASSERT_TRUE(next);
  EXPECT_EQ(next->attributes["description"], "New description");
  EXPECT_FALSE(next->attributes.contains("keywords"));
  EXPECT_EQ(stores.Localization("ver/live", "en-US")->attributes["description"], "live text");
}

TEST_F(PushTest, AppStorePushOfEmptyFilesStillPatches) {
  connectApple();
  seedApp();
  writeListing(kApple, v1::PublishMetadata{});
  auto r = m->PushMetadata(project, kApple, "com.quenlor.notes", "en-US");
  ASSERT_TRUE(r) << r.error().message();
  const auto sent = patches();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["data"]["attributes"], nlohmann::json::object());
}

TEST_F(PushTest, AppStorePushOfTheLiveVersionWhenNoneIsPrepared) {
  connectApple();
  stores.AddApp(ascApp("app-2", "Live Only", "com.quenlor.live"));
  StoreStandIn::AscVersion live;
  live.id = "ver-2";
  live.appId = "app-2";
  live.versionString = "3.2";
  live.appStoreState = live.appVersionState = "READY_FOR_SALE";
  live.createdDate = "2026-01-01T00:00:00Z";
  stores.AddVersion(live);
  stores.AddLocalization({.id = "loc-2", .versionId = "ver-2", .locale = "de-DE", .attributes = {}});
  v1::PublishMetadata md;
  md.set_locale("de-DE");
  md.set_promotional_text("Neu");
  writeListing(kApple, md);
  auto r = m->PushMetadata(project, kApple, "com.quenlor.live", "de-DE");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->detail(), "Updated the de-DE App Store listing for version 3.2.");
  EXPECT_EQ(stores.Localization("ver-2", "de-DE")->attributes["promotionalText"], "Neu");
}

TEST_F(PushTest, AppStorePushRefusals) {
  connectApple();
  seedApp();
  stores.AddApp(ascApp("app-empty", "No Versions", "com.quenlor.empty"));
  writeListing(kApple, v1::PublishMetadata{});
  v1::PublishMetadata lower;
  lower.set_locale("en-us");
  writeListing(kApple, lower);

  struct Case {
    const char* name;
    v1::PublishProvider provider;
    const char* app;
    const char* locale;
    bool invalidArg;
    const char* error;
  } cases[] = {
      {"noBundleID", kApple, "", "", true, "bundle id is required"},
      {"unknownApp", kApple, "com.quenlor.nope", "", true, "no app with bundle id com.quenlor.nope in App Store Connect"},
      {"noVersion", kApple, "com.quenlor.empty", "", false,
       "no App Store version exists yet — create one in App Store Connect first"},
      {"localeCaseDiffers", kApple, "com.quenlor.notes", "en-us", false,
       "locale en-us is not set up for this version in App Store Connect"},
      {"localeMissing", kApple, "com.quenlor.notes", "fr-FR", false,
       "locale fr-FR is not set up for this version in App Store Connect"},
      {"badLocale", kApple, "com.quenlor.notes", "en/../../x", true, "that isn't a language code: \"en/../../x\""},
      {"unknownProvider", v1::PUBLISH_PROVIDER_UNSPECIFIED, "com.quenlor.notes", "", true, "unknown provider"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = m->PushMetadata(project, c.provider, c.app, c.locale);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
    EXPECT_EQ(IsInvalidArg(r.error()), c.invalidArg);
  }
  EXPECT_TRUE(patches().empty());

  // The listing is read before the provider is looked at.
  auto r = m->PushMetadata("", v1::PUBLISH_PROVIDER_UNSPECIFIED, "x", "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "project path is required");
  const std::string other = tmp.Join("other");
  ASSERT_TRUE(base::MkdirAll(other, 0755));
  ASSERT_EQ(symlink(tmp.Join("config").c_str(), (other + "/fastlane").c_str()), 0);
  r = m->PushMetadata(other, v1::PUBLISH_PROVIDER_UNSPECIFIED, "x", "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "fastlane/metadata/en-US leads outside the project folder");
}

TEST_F(PushTest, NoStoredCredential) {
  auto r = m->PushMetadata(project, kApple, "com.quenlor.notes", "");
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsInvalidArg(r.error()));
  EXPECT_EQ(r.error().message(), "no App Store Connect credential configured");
  r = m->PushMetadata(project, kGoogle, "com.quenlor.notes", "");
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsInvalidArg(r.error()));
  EXPECT_EQ(r.error().message(), "no Google Play credential configured");
  r = m->PushMetadata(project, kGoogle, "", "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "package name is required");
  EXPECT_TRUE(stores.Server().Requests().empty());
}

TEST_F(PushTest, PlayPushSendsAllFiveFieldsInOneCommittedEdit) {
  connectGoogle();
  stores.AddPlayApp("com.quenlor.notes");
  v1::PublishMetadata md;
  md.set_locale("de-DE");
  md.set_title("Notizen");
  md.set_short_description("Kurz");
  md.set_full_description("Lang");
  md.set_video_url("");
  writeListing(kGoogle, md);

  auto r = m->PushMetadata(project, kGoogle, "com.quenlor.notes", "de-DE");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->detail(), "Updated the de-DE Play listing.");

  const auto edits = stores.PlayEdits();
  ASSERT_EQ(edits.size(), 1u);
  EXPECT_TRUE(edits[0].committed);
  const auto puts = stores.Server().RequestsTo(
      "PUT", "/androidpublisher/v3/applications/com.quenlor.notes/edits/" + edits[0].id + "/listings/de-DE");
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(puts[0].body, nullptr, false),
            nlohmann::json::parse(R"({"language": "de-DE", "title": "Notizen", "shortDescription": "Kurz",
                                      "fullDescription": "Lang", "video": ""})"));
  auto listing = stores.PlayListingOf("com.quenlor.notes", "de-DE");
  ASSERT_TRUE(listing);
  EXPECT_EQ(listing->title, "Notizen");
  EXPECT_EQ(listing->video, "");

  // The package goes into the paths as one escaped segment.
  stores.AddPlayApp("com.quenlor/odd");
  r = m->PushMetadata(project, kGoogle, "com.quenlor/odd", "de-DE");
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(stores.PlayListingOf("com.quenlor/odd", "de-DE"));
}

TEST_F(PushTest, PlayPushOfAnUnknownPackageFailsOpeningTheEdit) {
  connectGoogle();
  writeListing(kGoogle, v1::PublishMetadata{});
  auto r = m->PushMetadata(project, kGoogle, "com.quenlor.unknown", "");
  ASSERT_FALSE(r);
  EXPECT_FALSE(IsInvalidArg(r.error()));
  EXPECT_EQ(r.error().message().rfind("open edit: ", 0), 0u) << r.error().message();
}

}  // namespace
}  // namespace quenlor::publish
