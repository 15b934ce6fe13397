// The preflight checklist, against the stores' stand-in and real project
// folders; the address check against a loopback server through its filter.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <unistd.h>

#include <mutex>
#include <set>

#include "agent/internal/publish/listing_fixture.h"
#include "testsupport/closed_port.h"
#include "testsupport/standin.h"

namespace quenlor::publish {
namespace {

using testsupport::StandIn;

constexpr auto kApple = v1::PUBLISH_PROVIDER_APPLE;
constexpr auto kGoogle = v1::PUBLISH_PROVIDER_GOOGLE;

std::vector<std::string> ids(const v1::PublishPreflightResult& r) {
  std::vector<std::string> out;
  for (const auto& c : r.checks()) out.push_back(c.id());
  return out;
}

const v1::PublishCheck* item(const v1::PublishPreflightResult& r, std::string_view id) {
  for (const auto& c : r.checks()) {
    if (c.id() == id) return &c;
  }
  return nullptr;
}

using PreflightTest = StoreFixture;

TEST_F(PreflightTest, AppleChecklistWithoutTextsOrAppID) {
  auto r = m->Preflight(project, kApple, "", "");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(ids(*r), (std::vector<std::string>{"credential", "icon", "app_record", "description", "keywords",
                                               "name_len", "subtitle_len", "keywords_len", "promo_len",
                                               "description_len", "whats_new", "support_url", "marketing_url",
                                               "screenshots"}));
  EXPECT_FALSE(r->can_submit());

  const auto* app = item(*r, "app_record");
  EXPECT_TRUE(app->hard());
  EXPECT_FALSE(app->passed());
  EXPECT_EQ(app->detail(), "no bundle id provided");
  EXPECT_EQ(app->fix_hint(), "Enter the bundle id.");
  EXPECT_EQ(item(*r, "icon")->detail(),
            "Could not locate an app icon automatically (looked in the Expo app.json). Set one there, or add "
            "screenshots/icons under fastlane/metadata.");
  EXPECT_FALSE(item(*r, "description")->passed());
  EXPECT_EQ(item(*r, "description")->detail(), "0/4000 chars");
  EXPECT_EQ(item(*r, "keywords")->detail(), "0/100 chars");
  for (const char* id : {"name_len", "subtitle_len", "keywords_len", "promo_len", "description_len"}) {
    SCOPED_TRACE(id);
    EXPECT_TRUE(item(*r, id)->passed());
    EXPECT_TRUE(item(*r, id)->hard());
  }
  EXPECT_EQ(item(*r, "promo_len")->fix_hint(), "Trim to ≤170 characters.");
  for (const char* id : {"support_url", "marketing_url"}) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(item(*r, id)->hard());
    EXPECT_FALSE(item(*r, id)->passed());
    EXPECT_EQ(item(*r, id)->detail(), "not set");
    EXPECT_EQ(item(*r, id)->fix_hint(), "Add the URL in the store listing.");
  }
  EXPECT_FALSE(item(*r, "screenshots")->passed());
  EXPECT_FALSE(item(*r, "screenshots")->hard());

  auto none = m->Preflight("", kApple, "", "");
  ASSERT_FALSE(none);
  EXPECT_TRUE(IsInvalidArg(none.error()));
  EXPECT_EQ(none.error().message(), "project path is required");
  none = m->Preflight(project, kApple, "", "../x");
  ASSERT_FALSE(none);
  EXPECT_TRUE(IsInvalidArg(none.error()));
}

TEST_F(PreflightTest, LengthsCountCharactersNotBytes) {
  struct Case {
    std::string name;
    bool passed;
    const char* detail;
  } cases[] = {
      {std::string(30, 'a') + "\U0001F600", false, "31/30 chars"},  // 34 bytes
      {std::string(29, 'a') + "\U0001F600", true, "30/30 chars"},   // 33 bytes
      {"Ünïcödé", true, "7/30 chars"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    v1::PublishMetadata md;
    md.set_name(c.name);
    writeListing(kApple, md);
    auto r = m->Preflight(project, kApple, "", "");
    ASSERT_TRUE(r) << r.error().message();
    const auto* len = item(*r, "name_len");
    EXPECT_EQ(len->passed(), c.passed);
    EXPECT_EQ(len->detail(), c.detail);
    EXPECT_EQ(len->fix_hint(), "Trim to ≤30 characters.");
    EXPECT_EQ(len->title(), "App name within 30 chars");
  }
}

TEST_F(PreflightTest, SoftFailuresAloneKeepCanSubmit) {
  connectApple();
  stores.AddApp(ascApp("app-1", "Quenlor Notes", "com.quenlor.notes"));
  testsupport::WritePNG(project + "/icon.png", 1024, 1024, 2, false);
  tmp.Write("app/app.json", R"({"expo": {"icon": "./icon.png"}})");
  v1::PublishMetadata md;
  md.set_name("Quenlor Notes");
  md.set_description("Notes that keep up.");
  md.set_keywords("notes,ideas");
  writeListing(kApple, md);

  auto r = m->Preflight(project, kApple, "com.quenlor.notes", "");
  ASSERT_TRUE(r) << r.error().message();
  for (const auto& c : r->checks()) {
    SCOPED_TRACE(c.id() + ": " + c.detail());
    const bool soft_failure = c.id() == "build" || c.id() == "whats_new" || c.id() == "support_url" ||
                              c.id() == "marketing_url" || c.id() == "screenshots";
    EXPECT_EQ(c.passed(), !soft_failure);
    if (soft_failure) {
      EXPECT_FALSE(c.hard());
    }
  }
  EXPECT_TRUE(r->can_submit());
  EXPECT_EQ(item(*r, "app_record")->detail(), "Quenlor Notes");
  ASSERT_NE(item(*r, "build"), nullptr);
  EXPECT_EQ(item(*r, "build")->detail(), "no build uploaded yet");
  EXPECT_EQ(item(*r, "icon")->detail(), "1024×1024 icon looks good.");
}

TEST_F(PreflightTest, ProviderZeroRunsTheGoogleItems) {
  auto r = m->Preflight(project, v1::PUBLISH_PROVIDER_UNSPECIFIED, "", "");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(ids(*r), (std::vector<std::string>{"credential", "icon", "app_record", "title", "short_description",
                                               "full_description", "title_len", "short_len", "full_len",
                                               "screenshots"}));
  EXPECT_FALSE(item(*r, "credential")->passed());
  EXPECT_EQ(item(*r, "credential")->detail(), "unknown provider");
  EXPECT_EQ(item(*r, "app_record")->detail(), "no package name provided");
  EXPECT_EQ(item(*r, "app_record")->fix_hint(), "Enter the package name.");
  EXPECT_EQ(item(*r, "title")->detail(), "0/30 chars");
  EXPECT_FALSE(r->can_submit());
}

TEST_F(PreflightTest, GoogleAppWithoutReleaseHasNoBuild) {
  connectGoogle();
  stores.AddPlayApp("com.quenlor.notes");
  auto r = m->Preflight(project, kGoogle, "com.quenlor.notes", "");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(item(*r, "credential")->passed());
  EXPECT_TRUE(item(*r, "app_record")->passed()) << item(*r, "app_record")->detail();
  ASSERT_NE(item(*r, "release"), nullptr);
  EXPECT_FALSE(item(*r, "release")->passed());
  EXPECT_EQ(item(*r, "release")->detail(), "no build uploaded yet");
}

TEST_F(PreflightTest, ScreenshotsAreImageFilesOfTheLocale) {
  struct Case {
    const char* name;
    v1::PublishProvider provider;
    std::vector<std::string> files;  // "name/" makes a folder
    bool found;
  } cases[] = {
      {"upperCaseSuffix", kApple, {"fastlane/screenshots/en-US/SHOT.PNG"}, true},
      {"jpeg", kApple, {"fastlane/screenshots/en-US/home.jpeg"}, true},
      {"folderNamedLikeAnImage", kApple, {"fastlane/screenshots/en-US/x.png/"}, false},
      {"notAnImage", kApple, {"fastlane/screenshots/en-US/notes.txt"}, false},
      {"otherLocale", kApple, {"fastlane/screenshots/de-DE/a.png"}, false},
      {"googlePhone", kGoogle, {"fastlane/metadata/android/en-US/images/phoneScreenshots/1.png"}, true},
      {"googleTablet", kGoogle, {"fastlane/metadata/android/en-US/images/tenInchScreenshots/2.JPG"}, true},
      {"appleFolderForGoogle", kGoogle, {"fastlane/screenshots/en-US/a.png"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(project + "/fastlane");
    for (const std::string& f : c.files) {
      if (f.back() == '/') {
        ASSERT_TRUE(base::MkdirAll(project + "/" + f, 0755));
      } else {
        tmp.Write("app/" + f, "image bytes");
      }
    }
    auto r = m->Preflight(project, c.provider, "", "");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(item(*r, "screenshots")->passed(), c.found);
    EXPECT_EQ(item(*r, "screenshots")->detail(), "");
  }

  // A screenshot folder linked out of the project is not looked at.
  std::filesystem::remove_all(project + "/fastlane");
  tmp.Write("shots/en-US/a.png", "image bytes");
  ASSERT_TRUE(base::MkdirAll(project + "/fastlane", 0755));
  ASSERT_EQ(symlink(tmp.Join("shots").c_str(), (project + "/fastlane/screenshots").c_str()), 0);
  auto r = m->Preflight(project, kApple, "", "");
  ASSERT_TRUE(r);
  EXPECT_FALSE(item(*r, "screenshots")->passed());
  EXPECT_EQ(item(*r, "screenshots")->detail(),
            "fastlane/screenshots/en-US leads outside the project folder, so it wasn’t looked at.");
}

// ---- the address check ----

base::SocketAddress addr(const char* text) {
  base::SocketAddress a;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&a.ss);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&a.ss);
  if (inet_pton(AF_INET, text, &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    a.len = sizeof *v4;
  } else if (inet_pton(AF_INET6, text, &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    a.len = sizeof *v6;
  } else {
    ADD_FAILURE() << "not an address: " << text;
  }
  return a;
}

std::string text(const base::SocketAddress& a) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (a.ss.ss_family == AF_INET)
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&a.ss)->sin_addr, buf, sizeof buf);
  else
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&a.ss)->sin6_addr, buf, sizeof buf);
  return buf;
}

TEST(PublicAddress, OnlyPublicUnicast) {
  struct Case {
    const char* addr;
    bool pub;
  } cases[] = {
      {"8.8.8.8", true},          {"93.184.216.34", true},    {"172.32.0.1", true},
      {"100.128.0.1", true},      {"127.0.0.1", false},       {"127.255.0.9", false},
      {"10.1.2.3", false},        {"172.16.0.1", false},      {"172.31.255.255", false},
      {"192.168.1.1", false},     {"169.254.169.254", false}, {"100.64.0.1", false},
      {"0.0.0.0", false},         {"224.0.0.1", false},       {"255.255.255.255", false},
      {"192.0.2.1", false},       {"198.18.0.1", false},      {"2606:4700::1111", true},
      {"::ffff:8.8.8.8", true},   {"::1", false},             {"::", false},
      {"fe80::1", false},         {"fc00::1", false},         {"fd12:3456::1", false},
      {"ff02::1", false},         {"::ffff:127.0.0.1", false}, {"::ffff:10.0.0.1", false},
      {"2001:db8::1", false},     {"2001::1", false},         {"2002:7f00:1::1", false},
      {"2002:808:808::1", true},  {"64:ff9b::a00:1", false},  {"64:ff9b::808:808", true},
      {"::127.0.0.1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.addr);
    EXPECT_EQ(publicAddress(addr(c.addr)), c.pub);
  }
}

struct ReachTest : ::testing::Test {
  StandIn web;
  testsupport::TempDir tmp;
  State state{Deps{}};
  std::mutex mu;
  std::set<std::string> seen;  // every address the filter was asked about

  AddressFilter onlyThisServer() {
    return [this](const base::SocketAddress& a) {
      std::lock_guard l(mu);
      seen.insert(text(a));
      return text(a) == "127.0.0.1";
    };
  }

  void SetUp() override {
    web.Route("GET", "/ok", [](const StandIn::Request&) { return StandIn::Reply(200, "fine"); });
    web.Route("GET", "/missing", [](const StandIn::Request&) { return StandIn::Reply(404, "no"); });
    web.Route("GET", "/moved", [](const StandIn::Request&) {
      return StandIn::Reply(302).With("Location", "/ok");
    });
    web.Route("GET", "/moved-to-missing", [](const StandIn::Request&) {
      return StandIn::Reply(301).With("Location", "/missing");
    });
    web.Route("GET", "/loop", [](const StandIn::Request&) { return StandIn::Reply(302).With("Location", "/loop"); });
    web.Route("GET", "/to-ftp", [](const StandIn::Request&) {
      return StandIn::Reply(302).With("Location", "ftp://127.0.0.1/file");
    });
    const std::string other = "http://127.0.0.2:" + std::to_string(web.Port()) + "/ok";
    web.Route("GET", "/to-other", [other](const StandIn::Request&) {
      return StandIn::Reply(302).With("Location", other);
    });
    web.Route("GET", "/not-modified", [](const StandIn::Request&) { return StandIn::Reply(304); });
    web.Route("GET", "/big", [](const StandIn::Request&) { return StandIn::Reply(200, std::string(4 << 20, 'x')); });
  }
};

TEST_F(ReachTest, FollowsRedirectsAndJudgesTheFinalStatus) {
  const std::string base = web.URL();
  const testsupport::ClosedPort closed;
  struct Case {
    std::string url;
    bool reachable;
  } cases[] = {
      {base + "/ok", true},
      {base + "/moved", true},
      {base + "/not-modified", true},
      {base + "/big", true},
      {base + "/missing", false},
      {base + "/moved-to-missing", false},
      {base + "/loop", false},
      {base + "/to-ftp", false},
      {base + "/to-other", false},
      {"ftp://127.0.0.1/ok", false},
      {"HTTP://127.0.0.1/ok", false},
      {"http:///ok", false},
      {closed.URL() + "/ok", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(urlReachable(state, c.url, onlyThisServer()), c.reachable);
  }
  // The loop stops after ten redirects: eleven asks.
  EXPECT_EQ(web.RequestsTo("GET", "/loop").size(), 11u);
  // The hop to another address was looked at and refused before it was asked.
  EXPECT_TRUE(seen.contains("127.0.0.2"));
}

TEST_F(ReachTest, LoopbackIsRefusedBeforeAnyRequest) {
  EXPECT_FALSE(urlReachable(state, web.URL() + "/moved", publicAddress));
  EXPECT_FALSE(urlReachable(state, "http://localhost:" + std::to_string(web.Port()) + "/ok", publicAddress));
  EXPECT_TRUE(web.Requests().empty());
}

TEST_F(PreflightTest, ListingAddressesOnLoopbackAreNotReachable) {
  StandIn web;
  web.Route("GET", "/help", [](const StandIn::Request&) { return StandIn::Reply(302).With("Location", "/ok"); });
  web.Route("GET", "/ok", [](const StandIn::Request&) { return StandIn::Reply(200); });
  v1::PublishMetadata md;
  md.set_support_url(web.URL() + "/help");
  md.set_marketing_url("ftp://example.com/");
  writeListing(kApple, md);
  auto r = m->Preflight(project, kApple, "", "");
  ASSERT_TRUE(r);
  EXPECT_FALSE(item(*r, "support_url")->passed());
  EXPECT_EQ(item(*r, "support_url")->detail(), web.URL() + "/help");
  EXPECT_EQ(item(*r, "support_url")->fix_hint(), "Ensure the URL returns HTTP 200.");
  EXPECT_FALSE(item(*r, "marketing_url")->passed());
  EXPECT_TRUE(web.Requests().empty());
}

}  // namespace
}  // namespace quenlor::publish
