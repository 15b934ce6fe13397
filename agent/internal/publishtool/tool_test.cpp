#include "agent/internal/publishtool/tool.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>

#include <re2/re2.h>

#include "agent/internal/publishtool/internal.h"
#include "pkg/base/strings.h"
#include "testsupport/tempdir.h"

namespace quenlor::publishtool {
namespace {

using nlohmann::json;
using testsupport::TempDir;

constexpr size_t kMiB = 1u << 20;

// Records every call; answers what the test sets.
class FakeAccount : public AccountService {
 public:
  v1::PublishAppleKeysResult AppleKeys(const v1::PublishAppleKeys& req) override {
    keys.push_back(req);
    return keys_answer;
  }
  v1::PublishAppleSetupResult AppleSetup(const v1::PublishAppleSetup& req) override {
    setups.push_back(req);
    return setup_answer;
  }
  v1::PublishAppleSetupCheckResult AppleSetupCheck() override {
    ++checks;
    return check_answer;
  }
  v1::PublishAppleSignInResult AppleSignIn(const v1::PublishAppleSignIn& req) override {
    sign_ins.push_back(req);
    return sign_in_answer;
  }
  size_t calls() const { return keys.size() + setups.size() + checks + sign_ins.size(); }

  std::vector<v1::PublishAppleKeys> keys;
  std::vector<v1::PublishAppleSetup> setups;
  int checks = 0;
  std::vector<v1::PublishAppleSignIn> sign_ins;
  v1::PublishAppleKeysResult keys_answer;
  v1::PublishAppleSetupResult setup_answer;
  v1::PublishAppleSetupCheckResult check_answer;
  v1::PublishAppleSignInResult sign_in_answer;
};

class FakeService : public Service {
 public:
  v1::PublishAppStoreResult AppStore(const v1::PublishAppStore& req) override {
    store.push_back(req);
    if (store_answer) return store_answer(req, store.size());
    v1::PublishAppStoreResult r;
    r.set_app_exists(true);
    return r;
  }
  v1::PublishAppListResult ListApps() override {
    ++lists;
    return list_answer;
  }
  v1::PublishTestFlightResult TestFlight(const v1::PublishTestFlight& req) override {
    testflight.push_back(req);
    return testflight_answer;
  }
  AccountService* Account() override { return offer_account ? &account : nullptr; }

  std::vector<v1::PublishAppStore> store;
  /// The answer to the n-th AppStore call (from 1).
  std::function<v1::PublishAppStoreResult(const v1::PublishAppStore&, size_t n)> store_answer;
  int lists = 0;
  v1::PublishAppListResult list_answer;
  std::vector<v1::PublishTestFlight> testflight;
  v1::PublishTestFlightResult testflight_answer;
  bool offer_account = true;
  FakeAccount account;
};

// The secrets the user saved; each is taken once.
struct Vault {
  std::mutex mu;
  std::map<std::string, std::string> secrets;
  std::vector<std::string> lookups;
  TakeSecretFn Fn() {
    return [this](const std::string& name) -> std::optional<std::string> {
      std::lock_guard lock(mu);
      lookups.push_back(name);
      auto it = secrets.find(name);
      if (it == secrets.end()) return std::nullopt;
      std::string v = it->second;
      secrets.erase(it);
      return v;
    };
  }
};

std::string Pbx(const std::string& id) { return "PRODUCT_BUNDLE_IDENTIFIER = " + id + ";\n"; }

// An Expo project with one iPhone app.
void LayExpo(const TempDir& dir, const std::string& id, const std::string& under = "") {
  const std::string p = under.empty() ? "" : under + "/";
  dir.Write(p + "package.json", R"({"dependencies":{"expo":"51"}})");
  dir.Write(p + "app.json", R"({"expo":{"name":"One","ios":{"bundleIdentifier":")" + id + R"("}}})");
}

// A repository with two iPhone apps: a React Native app and a native one.
void LayTwoApps(const TempDir& dir) {
  dir.Write("package.json", "{}");
  dir.Write("ios/Phone.xcodeproj/project.pbxproj", Pbx("com.acme.phone"));
  dir.Write("apps/tv/App.xcodeproj/project.pbxproj", Pbx("com.acme.tv"));
}

// A file of n bytes whose content tells every offset apart.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
  return s;
}

Args Req(std::string area, std::string action, std::string value = "") {
  Args a;
  a.area = std::move(area);
  a.action = std::move(action);
  a.value = std::move(value);
  return a;
}

std::string ErrorOf(const base::Result<std::string>& r) { return r ? "(no error: " + *r + ")" : r.error().message(); }

class PublishToolTest : public ::testing::Test {
 protected:
  base::Result<std::string> Run(const Args& a, const std::string& cwd = "") const {
    return tool.Run(stop, const_cast<FakeService*>(&service), cwd.empty() ? project.path() : cwd, a);
  }

  TempDir project;
  FakeService service;
  Vault vault;
  Tool tool{vault.Fn()};
  base::Stop stop;
};

TEST(PublishToolArgs, DecodesTheRequestKeepingTheValueAsJSONText) {
  auto a = DecodeArgs(R"({"area":" testflight ","action":"add_tester","bundle_id":"com.a","locale":"de-DE",
                          "file":"x.png","describe":true,"value":{"email":"a@b.c","team":true},"other":[1,2]})");
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->area, " testflight ");
  EXPECT_EQ(a->action, "add_tester");
  EXPECT_EQ(a->bundle_id, "com.a");
  EXPECT_EQ(a->locale, "de-DE");
  EXPECT_EQ(a->file, "x.png");
  EXPECT_TRUE(a->describe);
  EXPECT_EQ(json::parse(a->value), json::parse(R"({"email":"a@b.c","team":true})"));

  struct Case {
    const char* args;
    const char* value;
  } cases[] = {
      {R"({"area":"appstore"})", ""},
      {R"({"area":"appstore","value":null})", "null"},
      {R"({"area":"appstore","value":false})", "false"},
      {R"({"area":"appstore","value":"1.2 <b>"})", R"("1.2 <b>")"},
      {R"({"area":"appstore","value":9007199254740993})", "9007199254740993"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    auto got = DecodeArgs(c.args);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->value, c.value);
  }

  EXPECT_FALSE(DecodeArgs(R"({"area":3})"));
  EXPECT_FALSE(DecodeArgs(R"({"describe":"yes"})"));
  EXPECT_FALSE(DecodeArgs("[1]"));
  EXPECT_FALSE(DecodeArgs("{nope"));
}

TEST_F(PublishToolTest, RefusesUnknownAreasAndActionsAndAMissingService) {
  EXPECT_EQ(ErrorOf(tool.Run(stop, nullptr, project.path(), Req("apps", ""))),
            "publishing isn't turned on for this computer's Quenlor");
  EXPECT_EQ(ErrorOf(Run(Req(" play ", ""))), R"(unknown area "play" (apps, apple_account, testflight or appstore))");
  EXPECT_EQ(ErrorOf(Run(Req("testflight", " submit "))), R"(unknown testflight action "submit")");
  EXPECT_EQ(ErrorOf(Run(Req("appstore", "list_iphones"))), R"(unknown appstore action "list_iphones")");
  EXPECT_EQ(ErrorOf(Run(Req("apps", "list"))), R"(unknown apps action "list")");
  EXPECT_EQ(ErrorOf(Run(Req("apple_account", "password"))), R"(unknown apple_account action "password")");
  EXPECT_TRUE(service.store.empty() && service.testflight.empty() && service.lists == 0);

  service.offer_account = false;
  EXPECT_EQ(ErrorOf(Run(Req("apple_account", ""))), "Apple sign-in isn't available on this computer's Quenlor");
}

TEST_F(PublishToolTest, ListsAppsAndEncodesResultsByTheSchemasNames) {
  auto* app = service.list_answer.add_apps();
  app->set_provider(v1::PUBLISH_PROVIDER_APPLE);
  app->set_app_id("com.acme.one");
  app->set_project_path("/p");
  auto r = Run(Req("apps", ""));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(service.lists, 1);
  // One line, snake_case names, enums by name, defaults (watch false) left out.
  EXPECT_EQ(*r, R"({"apps":[{"provider":"PUBLISH_PROVIDER_APPLE","app_id":"com.acme.one","project_path":"/p"}]})");
}

TEST_F(PublishToolTest, FlagActionsNeedNoValueAndTheBundleIdComesFromTheProject) {
  LayExpo(project, "com.acme.one");
  service.testflight_answer.set_app_exists(true);
  service.testflight_answer.set_add_iphone_page("https://x/add");

  Args a = Req(" testflight ", "  list_iphones\t");
  a.locale = "de-DE";  // a TestFlight request has no locale
  auto r = Run(a);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, R"({"app_exists":true,"add_iphone_page":"https://x/add"})");
  ASSERT_EQ(service.testflight.size(), 1u);
  EXPECT_EQ(service.testflight[0].bundle_id(), "com.acme.one");
  EXPECT_EQ(service.testflight[0].op_case(), v1::PublishTestFlight::kListIphones);
  EXPECT_TRUE(service.testflight[0].list_iphones());

  // The empty action loads the state: only the bundle id.
  ASSERT_TRUE(Run(Req("testflight", "")));
  ASSERT_EQ(service.testflight.size(), 2u);
  EXPECT_EQ(service.testflight[1].op_case(), v1::PublishTestFlight::OP_NOT_SET);
  EXPECT_EQ(service.testflight[1].bundle_id(), "com.acme.one");

  // A given bundle id is used, trimmed, without looking at the project.
  Args given = Req("testflight", "groups_only");
  given.bundle_id = "  com.other ";
  ASSERT_TRUE(Run(given, "/nonexistent"));
  EXPECT_EQ(service.testflight.back().bundle_id(), "com.other");
  EXPECT_TRUE(service.testflight.back().groups_only());
}

TEST_F(PublishToolTest, AFlagsValueIsTrueWhenMissingBlankOrNull) {
  LayExpo(project, "com.acme.one");
  struct Case {
    const char* value;
    bool submit;
  } cases[] = {{"", true}, {"  \n", true}, {"null", true}, {" null ", true}, {"true", true}, {"false", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("value [") + c.value + "]");
    service.store.clear();
    Args a = Req("appstore", "submit", c.value);
    a.locale = "en-US";
    auto r = Run(a);
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(service.store.size(), 1u);
    EXPECT_EQ(service.store[0].op_case(), v1::PublishAppStore::kSubmit);
    EXPECT_EQ(service.store[0].submit(), c.submit);
    EXPECT_EQ(service.store[0].bundle_id(), "com.acme.one");
    EXPECT_EQ(service.store[0].locale(), "en-US");
  }
}

TEST_F(PublishToolTest, ValuesAreDecodedByTheProtoJSONMapping) {
  LayExpo(project, "com.acme.one");

  // Either form of a field's name.
  ASSERT_TRUE(Run(Req("testflight", "start_upload",
                      R"({"groupIds":["g1","g2"],"whats_new":"Fixes","option_values":{"SCHEME":"Prod"},"cloudBuild":true})")));
  const auto& up = service.testflight.back().start_upload();
  EXPECT_EQ(std::vector<std::string>(up.group_ids().begin(), up.group_ids().end()),
            (std::vector<std::string>{"g1", "g2"}));
  EXPECT_EQ(up.whats_new(), "Fixes");
  EXPECT_EQ(up.option_values().at("SCHEME"), "Prod");
  EXPECT_TRUE(up.cloud_build());

  ASSERT_TRUE(Run(Req("appstore", "set_age_rating", R"({"answers":{"violence":"NONE"},"kids_age_band":"NINE"})")));
  EXPECT_EQ(service.store.back().set_age_rating().answers().at("violence"), "NONE");
  ASSERT_TRUE(Run(Req("appstore", "create_version", R"("2.0")")));
  EXPECT_EQ(service.store.back().create_version(), "2.0");
  ASSERT_TRUE(Run(Req("testflight", "public_link", R"({"enabled":true,"limit":"50"})")));
  EXPECT_EQ(service.testflight.back().public_link().limit(), 50);

  const size_t calls = service.store.size() + service.testflight.size();
  struct Case {
    const char* area;
    const char* action;
    const char* value;
    const char* pattern;  // the whole error text
  } cases[] = {
      // No value means true, which is not a text.
      {"appstore", "create_version", "", R"(create_version: .*create_version.*true.*)"},
      {"appstore", "set_build_id", "null", R"(set_build_id: .*true.*)"},
      {"testflight", "start_upload", R"({"nope":1})", R"(start_upload: .*nope.*)"},
      {"testflight", "add_tester", R"({"email":5})", R"(add_tester: .*email.*)"},
      {"appstore", "set_age_rating", R"({"answers":{"violence":1}})", R"(set_age_rating: .*answers.*)"},
      {"appstore", "submit", "{true", R"(submit: value isn't valid JSON: .+)"},
      {"testflight", "crash_log_id", "'abc'", R"(crash_log_id: value isn't valid JSON: .+)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.action) + " " + c.value);
    auto r = Run(Req(c.area, c.action, c.value));
    ASSERT_FALSE(r) << *r;
    EXPECT_TRUE(RE2::FullMatch(r.error().message(), c.pattern)) << r.error().message();
    EXPECT_FALSE(RE2::PartialMatch(r.error().message(), "^proto|INVALID_ARGUMENT")) << r.error().message();
  }
  EXPECT_EQ(service.store.size() + service.testflight.size(), calls);

  // A refused value meant for a password is not repeated in the complaint,
  // nor is the text a malformed value had around the place it broke.
  struct Secret {
    const char* area;
    const char* action;
    const char* value;
  } secrets[] = {
      {"testflight", "set_test_info", R"({"demo_password":86420})"},
      {"appstore", "set_review_info", R"({"demoPassword":{"x":86420}})"},
      {"appstore", "set_review_info", R"({"demo_password":"86420\q"})"},
  };
  for (const auto& c : secrets) {
    SCOPED_TRACE(c.value);
    auto r = Run(Req(c.area, c.action, c.value));
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::HasPrefix(r.error().message(), std::string(c.action) + ": ")) << r.error().message();
    EXPECT_EQ(r.error().message().find("86420"), std::string::npos) << r.error().message();
  }
  auto bad = DecodeArgs(R"({"value":{"password":"86420\q"}})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message().find("86420"), std::string::npos) << bad.error().message();
  EXPECT_TRUE(base::HasPrefix(bad.error().message(), "invalid JSON: line 1")) << bad.error().message();
}

TEST_F(PublishToolTest, TheBundleIdOfAProjectWithNoneOrSeveralIPhoneApps) {
  TempDir two;
  LayTwoApps(two);
  TempDir none;
  none.Write("README.md", "no app here");
  const std::string several = "this project has several iPhone apps (com.acme.phone, com.acme.tv): pass bundle_id";
  const std::string missing =
      "no iPhone app with a bundle identifier in this project: set ios.bundleIdentifier in app.json (or pass bundle_id)";
  struct Case {
    const char* area;
    const char* action;
    const char* value;
  } cases[] = {{"testflight", "", ""},          {"testflight", "list_iphones", ""},
               {"testflight", "add_tester", R"({"email":"a@b.c"})"}, {"appstore", "", ""},
               {"appstore", "submit", ""},      {"appstore", "upload_screenshot", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.area) + " " + c.action);
    Args a = Req(c.area, c.action, c.value);
    a.file = "shot.png";
    EXPECT_EQ(ErrorOf(Run(a, two.path())), several);
    EXPECT_EQ(ErrorOf(Run(a, none.path())), missing);
  }
  EXPECT_TRUE(service.store.empty() && service.testflight.empty());

  Args setup = Req("apple_account", "setup", R"({"app_name":"Acme"})");
  EXPECT_EQ(ErrorOf(Run(setup, two.path())), several);
  EXPECT_TRUE(service.account.setups.empty());

  Args given = Req("testflight", "");
  given.bundle_id = "com.acme.tv";
  ASSERT_TRUE(Run(given, two.path()));
  EXPECT_EQ(service.testflight.back().bundle_id(), "com.acme.tv");
}

TEST_F(PublishToolTest, DescribeAnswersTheActionsShapeWithoutAProject) {
  const std::string bare = project.path();  // no app in it
  auto describe = [&](const char* area, const char* action) {
    Args a = Req(area, action, "not even JSON");
    a.describe = true;
    auto r = Run(a, bare);
    EXPECT_TRUE(r) << r.error().message();
    return r ? json::parse(*r) : json();
  };

  EXPECT_EQ(describe("apps", ""), json::parse(R"({"value":"none"})"));
  EXPECT_EQ(describe("testflight", ""), json::parse(R"({"value":"none: loads the current state"})"));
  EXPECT_EQ(describe("appstore", " "), json::parse(R"({"value":"none: loads the current state"})"));
  EXPECT_EQ(describe("appstore", "submit"), json::parse(R"({"action":"submit","class":"release","value":"true/false"})"));
  EXPECT_EQ(describe("testflight", "remove_tester_id"),
            json::parse(R"({"action":"remove_tester_id","class":"change","value":"text"})"));
  EXPECT_EQ(describe("appstore", "upload_preview"),
            json::parse(R"({"action":"upload_preview","class":"change","value":"none: pass file (a project path) instead"})"));
  EXPECT_EQ(describe("appstore", "set_age_rating"),
            json::parse(R"({"action":"set_age_rating","class":"promise","value":{"answers":{"name":"text"},
                           "kids_age_band":"text","content_rights":"text","rating":"text"}})"));
  json start = describe("testflight", "start_upload");
  EXPECT_EQ(start["class"], "change");
  EXPECT_EQ(start["value"]["group_ids"], json::parse(R"(["text"])"));
  EXPECT_EQ(start["value"]["option_values"], json::parse(R"({"name":"text"})"));
  EXPECT_EQ(start["value"]["uses_non_exempt_encryption"], "true/false");
  EXPECT_EQ(describe("appstore", "set_privacy")["value"]["uses"],
            json::parse(R"([{"category":"text","purposes":["text"],"linked":"true/false","tracking":"true/false"}])"));
  EXPECT_EQ(describe("appstore", "list_reviews")["value"]["limit"], "number");
  EXPECT_EQ(describe("apple_account", "team"),
            json::parse(R"({"action":"team","class":"read","value":{"team_id":"number: provider_id from teams"}})"));
  EXPECT_EQ(describe("apple_account", "setup")["class"], "change");
  EXPECT_TRUE(describe("apple_account", "")["value"].is_string());

  // Every action of the table describes, its class among the four and the
  // keys of the answer sorted.
  const std::set<std::string> classes = {"read", "change", "promise", "release"};
  for (const auto& op : detail::kOps) {
    SCOPED_TRACE(std::string(op.area) + " " + std::string(op.action));
    Args a = Req(std::string(op.area), std::string(op.action));
    a.describe = true;
    auto r = Run(a, bare);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(json::parse(*r).dump(), *r);  // sorted keys, one line
    EXPECT_TRUE(classes.contains(std::string(op.cls)));
    if (!op.action.empty() && op.area != "apple_account" && !detail::IsUploadAction(op.action)) {
      EXPECT_NE(json::parse(*r)["value"], json("none"));
    }
  }
  EXPECT_TRUE(service.store.empty() && service.testflight.empty() && service.account.calls() == 0);
}

TEST(PublishToolShapes, EnumsAndTheDepthLimit) {
  const auto* provider = v1::PublishMetadataGet::descriptor()->FindFieldByName("provider");
  ASSERT_NE(provider, nullptr);
  EXPECT_EQ(detail::FieldShape(*provider),
            "one of PUBLISH_PROVIDER_UNSPECIFIED | PUBLISH_PROVIDER_APPLE | PUBLISH_PROVIDER_GOOGLE");
  const auto* keystore = v1::GooglePlaySigningKey::descriptor()->FindFieldByName("keystore");
  EXPECT_EQ(detail::FieldShape(*keystore), "bytes");

  // Messages below depth 3 are only named.
  const auto* privacy = v1::PublishAppStore::descriptor()->FindFieldByName("set_privacy");
  EXPECT_EQ(detail::FieldShape(*privacy, 3)["uses"], json::parse(R"(["object"])"));
  EXPECT_EQ(detail::FieldShape(*privacy, 4), "object");
  EXPECT_TRUE(detail::FieldShape(*privacy, 2)["uses"][0].is_object());
}

TEST_F(PublishToolTest, UploadsSendTheFileInPiecesOf4MiB) {
  LayExpo(project, "com.acme.one");
  struct Case {
    const char* name;
    size_t size;
    std::vector<size_t> pieces;
  } cases[] = {
      {"nine MiB", 9 * kMiB, {4 * kMiB, 4 * kMiB, 1 * kMiB}},
      {"exactly eight MiB", 8 * kMiB, {4 * kMiB, 4 * kMiB}},
      {"one byte past four MiB", 4 * kMiB + 1, {4 * kMiB, 1}},
      {"small", 1000, {1000}},
      {"empty", 0, {0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service.store.clear();
    const std::string content = Pattern(c.size);
    project.Write("media/shot one.png", content);
    Args a = Req("appstore", "upload_screenshot");
    a.file = "  media/shot one.png ";
    a.locale = " en-US ";
    auto r = Run(a);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, R"({"app_exists":true})");
    ASSERT_EQ(service.store.size(), c.pieces.size());
    std::string joined;
    for (size_t i = 0; i < service.store.size(); ++i) {
      const auto& req = service.store[i];
      ASSERT_EQ(req.op_case(), v1::PublishAppStore::kUploadScreenshot);
      const auto& piece = req.upload_screenshot();
      EXPECT_EQ(piece.chunk().size(), c.pieces[i]) << i;
      EXPECT_EQ(piece.last(), i + 1 == c.pieces.size()) << i;
      EXPECT_EQ(piece.upload_id(), service.store[0].upload_screenshot().upload_id());
      EXPECT_TRUE(RE2::FullMatch(piece.upload_id(), "tool-[1-9][0-9]{18,}")) << piece.upload_id();
      EXPECT_EQ(piece.file_name(), "shot one.png");
      EXPECT_EQ(req.bundle_id(), "com.acme.one");
      EXPECT_EQ(req.locale(), " en-US ");
      joined += piece.chunk();
    }
    EXPECT_TRUE(joined == content);
  }

  // The other two actions fill their own fields; an empty locale stays empty.
  project.Write("media/clip.mov", "movie");
  for (auto [action, kase] : {std::pair{"upload_preview", v1::PublishAppStore::kUploadPreview},
                              std::pair{"upload_attachment", v1::PublishAppStore::kUploadAttachment}}) {
    SCOPED_TRACE(action);
    service.store.clear();
    Args a = Req("appstore", action);
    a.file = project.Join("media/clip.mov");  // an absolute path inside the project
    ASSERT_TRUE(Run(a));
    ASSERT_EQ(service.store.size(), 1u);
    EXPECT_EQ(service.store[0].op_case(), kase);
    EXPECT_EQ(service.store[0].locale(), "");
  }
}

TEST_F(PublishToolTest, AnUploadStopsAtTheFirstRefusedPiece) {
  LayExpo(project, "com.acme.one");
  project.Write("shot.png", Pattern(9 * kMiB));
  service.store_answer = [](const v1::PublishAppStore& req, size_t n) {
    v1::PublishAppStoreResult r;
    r.set_app_exists(true);
    if (n == 2) r.set_error("That file is too big (Apple allows up to 8 MB here).");
    else r.set_upload_received(req.upload_screenshot().upload_id());
    return r;
  };
  Args a = Req("appstore", "upload_screenshot");
  a.file = "shot.png";
  auto r = Run(a);
  ASSERT_TRUE(r) << r.error().message();  // the refusal travels in the result
  EXPECT_EQ(service.store.size(), 2u);
  EXPECT_EQ(json::parse(*r)["error"], "That file is too big (Apple allows up to 8 MB here).");
}

TEST_F(PublishToolTest, AnUploadEndsWithTheStop) {
  LayExpo(project, "com.acme.one");
  project.Write("shot.png", Pattern(9 * kMiB));
  Args a = Req("appstore", "upload_screenshot");
  a.file = "shot.png";

  // Raised while the first piece was being sent: the second is not sent.
  service.store_answer = [this](const v1::PublishAppStore&, size_t) {
    stop.Raise();
    return v1::PublishAppStoreResult();
  };
  EXPECT_EQ(ErrorOf(Run(a)), "context canceled");
  EXPECT_EQ(service.store.size(), 1u);

  // Raised before: nothing is sent.
  service.store.clear();
  EXPECT_EQ(ErrorOf(Run(a)), "context canceled");
  EXPECT_TRUE(service.store.empty());
}

TEST_F(PublishToolTest, TheUploadedFileMustLieInsideTheProject) {
  LayExpo(project, "com.acme.one");
  TempDir elsewhere;
  const std::string secret = elsewhere.Write("secret.png", "not yours");
  project.Write("media/in.png", "mine");
  ASSERT_EQ(::symlink(secret.c_str(), project.Join("media/out.png").c_str()), 0);
  ASSERT_EQ(::symlink("in.png", project.Join("media/alias.png").c_str()), 0);
  ASSERT_EQ(::symlink(elsewhere.path().c_str(), project.Join("linked").c_str()), 0);
  ASSERT_EQ(::mkfifo(project.Join("media/pipe.png").c_str(), 0600), 0);
  const std::string rel_out = "../" + std::filesystem::path(elsewhere.path()).filename().string() + "/secret.png";

  auto outside = [](const std::string& name) {
    return name + " is outside the project; save the file in the project (e.g. ./recordings/) first";
  };
  struct Case {
    std::string file;
    std::string error;  // empty: the upload is sent
  } cases[] = {
      {rel_out, outside(rel_out)},
      {"media/out.png", outside("media/out.png")},
      {"linked/secret.png", outside("linked/secret.png")},
      {secret, outside(secret)},
      {"media/../media/in.png", ""},
      {"media/alias.png", ""},
      {"  ", "pass file: the project path of the image, video or document to upload"},
      {"media/missing.png", "can't read media/missing.png: lstat " + project.Join("media/missing.png") +
                                ": no such file or directory"},
      {"media/pipe.png", "can't read media/pipe.png: not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    service.store.clear();
    Args a = Req("appstore", "upload_attachment");
    a.file = c.file;
    auto r = Run(a);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      ASSERT_EQ(service.store.size(), 1u);
      EXPECT_EQ(service.store[0].upload_attachment().chunk(), "mine");
      EXPECT_EQ(service.store[0].upload_attachment().file_name(), "in.png");
    } else {
      EXPECT_EQ(ErrorOf(r), c.error);
      EXPECT_TRUE(service.store.empty());
    }
  }

  // A working folder reached through a link is the project it leads to.
  TempDir links;
  const std::string via = links.Join("project");
  ASSERT_EQ(::symlink(project.path().c_str(), via.c_str()), 0);
  service.store.clear();
  Args a = Req("appstore", "upload_attachment");
  a.file = "media/in.png";
  ASSERT_TRUE(Run(a, via));
  EXPECT_EQ(service.store.size(), 1u);
  a.file = "../" + std::filesystem::path(project.path()).filename().string() + "/media/in.png";
  EXPECT_TRUE(Run(a, via));  // climbs out of the link's folder, but back into the project
}

TEST_F(PublishToolTest, ThePasswordNeverTravelsAndSecretsAreTakenOnce) {
  vault.secrets["APPLE_ID_PASSWORD"] = "  hunter2 \n";
  service.account.sign_in_answer.set_needs_code(true);
  service.account.sign_in_answer.set_code_length(6);

  const std::string never =
      "never pass the password itself: ask for it with request_user_secret and pass password_secret (its name)";
  for (const char* action : {"sign_in", "", "keys", "code"}) {
    SCOPED_TRACE(action);
    EXPECT_EQ(ErrorOf(Run(Req("apple_account", action,
                              R"({"email":"me@x.com","password":"hunter2","password_secret":"APPLE_ID_PASSWORD"})"))),
              never);
  }
  EXPECT_TRUE(vault.lookups.empty());
  EXPECT_EQ(service.account.calls(), 0u);

  const std::string sign_in = R"({"email":"  me@x.com ","password_secret":"APPLE_ID_PASSWORD"})";
  auto first = Run(Req("apple_account", "sign_in", sign_in));
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(*first, R"({"needs_code":true,"code_length":6})");
  ASSERT_EQ(service.account.sign_ins.size(), 1u);
  EXPECT_EQ(service.account.sign_ins[0].email(), "me@x.com");
  EXPECT_EQ(service.account.sign_ins[0].password(), "hunter2");

  // The first request took the secret.
  EXPECT_EQ(ErrorOf(Run(Req("apple_account", "sign_in", sign_in))),
            R"(no password saved as "APPLE_ID_PASSWORD": ask the user with request_user_secret first (it's deleted after one use))");
  vault.secrets["BLANK"] = " \t";
  EXPECT_EQ(ErrorOf(Run(Req("apple_account", "sign_in", R"({"email":"me@x.com","password_secret":"BLANK"})"))),
            R"(no password saved as "BLANK": ask the user with request_user_secret first (it's deleted after one use))");
  EXPECT_EQ(service.account.sign_ins.size(), 1u);

  // Without the vault the secure input is unavailable.
  Tool bare;
  EXPECT_EQ(ErrorOf(bare.Run(stop, &service, project.path(), Req("apple_account", "sign_in", sign_in))),
            "the secure input isn't available on this computer's Quenlor");
}

TEST_F(PublishToolTest, TheAccountSteps) {
  vault.secrets["SMS_CODE"] = " 654 321 ";
  service.account.sign_in_answer.set_signed_in(true);
  service.account.sign_in_answer.set_team_provider_id(118110000000123);

  // The code: blanks removed; a secret's code wins over the code given.
  ASSERT_TRUE(Run(Req("apple_account", "code", R"({"code":" 123 456 "})")));
  EXPECT_EQ(service.account.sign_ins.back().code(), "123456");
  ASSERT_TRUE(Run(Req("apple_account", "code", R"({"code":"111111","code_secret":"SMS_CODE"})")));
  EXPECT_EQ(service.account.sign_ins.back().code(), "654321");
  EXPECT_EQ(ErrorOf(Run(Req("apple_account", "code", R"({"code":"111111","code_secret":"SMS_CODE"})"))),
            R"(no code saved as "SMS_CODE": ask the user with request_user_secret first (it's deleted after one use))");

  auto team = Run(Req("apple_account", "team", R"({"team_id":118110000000123})"));
  ASSERT_TRUE(team) << team.error().message();
  EXPECT_EQ(service.account.sign_ins.back().team_provider_id(), 118110000000123);
  EXPECT_EQ(*team, R"({"signed_in":true,"team_provider_id":"118110000000123"})");  // 64-bit as text
  ASSERT_TRUE(Run(Req("apple_account", "text_code", R"({"phone_id":2})")));
  EXPECT_EQ(service.account.sign_ins.back().sms_phone_id(), 2);

  ASSERT_TRUE(Run(Req("apple_account", "keys", "null")));
  EXPECT_EQ(service.account.keys.back().revoke_key_id(), "");
  ASSERT_TRUE(Run(Req("apple_account", "revoke_key", R"({"key_id":" K1 "})")));
  EXPECT_EQ(service.account.keys.back().revoke_key_id(), "K1");

  // The set-up: the project's bundle id, none with key_only.
  LayExpo(project, "com.acme.one");
  ASSERT_TRUE(Run(Req("apple_account", "setup", R"({"app_name":" Acme ","version":" 1.0 "})")));
  EXPECT_EQ(service.account.setups.back().bundle_id(), "com.acme.one");
  EXPECT_EQ(service.account.setups.back().app_name(), "Acme");
  EXPECT_EQ(service.account.setups.back().version(), "1.0");
  TempDir bare;
  ASSERT_TRUE(Run(Req("apple_account", "setup", R"({"key_only":true})"), bare.path()));
  EXPECT_EQ(service.account.setups.back().bundle_id(), "");

  // The state: the computer check and the sign-in state.
  service.account.check_answer.set_mac(true);
  service.account.check_answer.set_waiting_since_unix(1700000000);
  auto state = Run(Req("apple_account", ""));
  ASSERT_TRUE(state) << state.error().message();
  EXPECT_EQ(*state, R"({"computer":{"mac":true,"waiting_since_unix":"1700000000"},)"
                    R"("sign_in":{"signed_in":true,"team_provider_id":"118110000000123"}})");
  EXPECT_EQ(service.account.sign_ins.back().ByteSizeLong(), 0u);

  const size_t calls = service.account.calls();
  struct Case {
    const char* action;
    const char* value;
    const char* error;
  } cases[] = {
      {"sign_in", R"({"email":"me@x.com"})", "sign_in takes email and password_secret"},
      {"sign_in", R"({"email":" ","password_secret":"X"})", "sign_in takes email and password_secret"},
      {"code", R"({"code":"   "})", "code takes code (or code_secret)"},
      {"code", "", "code takes code (or code_secret)"},
      {"text_code", "{}", "text_code takes phone_id (from phones)"},
      {"team", R"({"team_id":0})", "team takes team_id (provider_id from teams)"},
      {"revoke_key", R"({"key_id":" "})", "revoke_key takes key_id (from keys)"},
      {"sign_in", R"({"email":"me@x.com","passwd":"x"})", R"(sign_in: unknown field "passwd")"},
      {"text_code", R"({"phone_id":"2"})", "text_code: phone_id must be a whole number"},
      {"text_code", R"({"phone_id":4294967296})", "text_code: phone_id is out of range"},
      {"team", R"({"team_id":1.5})", "team: team_id must be a whole number"},
      {"setup", R"({"key_only":"yes"})", "setup: key_only must be true or false"},
      {"keys", R"(["x"])", "keys: the value must be a JSON object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.action) + " " + c.value);
    EXPECT_EQ(ErrorOf(Run(Req("apple_account", c.action, c.value))), c.error);
  }
  EXPECT_EQ(service.account.calls(), calls);

  // Only the first JSON value of the text is read.
  ASSERT_TRUE(Run(Req("apple_account", "revoke_key", R"({"key_id":"K2"} trailing)")));
  EXPECT_EQ(service.account.keys.back().revoke_key_id(), "K2");
}

}  // namespace
}  // namespace quenlor::publishtool
