// Publishing through the running agent program: the apps' publishing
// requests over a control channel of the local socket, the assistants'
// publish tool over the local control pipe and the "play-bundle" task in a
// terminal, with the stores played by their loopback stand-in (the agent
// reaches it through QUENLOR_DEV_FAKE_APPLE and QUENLOR_DEV_FAKE_PLAY and
// the service account's token_uri). The agent runs with a home folder of
// its own, where Apple's tools look for the prepared key and Gradle for the
// user's settings.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <functional>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/cmd/quenlor/agent_process_test.h"
#include "agent/cmd/quenlor/frame_client_test.h"
#include "agent/cmd/quenlor/pipe_call_test.h"
#include "agent/internal/integrations/vault.h"
#include "pkg/base/file.h"
#include "pkg/base/process.h"
#include "pkg/base/strings.h"
#include "quenlor/v1/control.pb.h"
#include "quenlor/v1/publish.pb.h"
#include "testsupport/build_service.h"
#include "testsupport/closed_port.h"
#include "testsupport/store_keys.h"
#include "testsupport/store_standin.h"
#include "testsupport/tempdir.h"

namespace quenlor::cmd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::StoreStandIn;
using v1::PUBLISH_PROVIDER_APPLE;
using v1::PUBLISH_PROVIDER_GOOGLE;
using Resp = v1::CtlResponse;

constexpr const char* kPackage = "com.example.quill";
constexpr const char* kBundle = "com.example.quill.ios";

class PublishE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const std::string& d : {cfgDir_, root_, home_, keys_}) {
      fs::create_directories(d);
      ::chmod(d.c_str(), 0700);
    }
  }

  /// Starts the agent with the publish feature on or off.
  void Start(bool publish = true) {
    const std::string cfg = base::JoinPath(cfgDir_, "config.toml");
    ASSERT_TRUE(base::WriteFileAtomic(cfg, AgentConfig("dev-publish", apiURL_.empty() ? api_.URL() : apiURL_, root_,
                                                       publish ? "" : "[features]\npublish = false\n")));
    ::chmod(cfg.c_str(), 0600);
    std::vector<std::string> env = {"HOME=" + home_, "QUENLOR_DEV_FAKE_APPLE=" + stores_.URL(),
                                    "QUENLOR_DEV_FAKE_PLAY=" + stores_.URL()};
    env.insert(env.end(), extraEnv_.begin(), extraEnv_.end());
    ASSERT_NO_FATAL_FAILURE(StartWithClient(cfgDir_, env, "publish test", true, agent_, client_));
    ASSERT_TRUE(agent_->Saw("msg=\"notify pipe listening\"")) << agent_->err();
  }

  Resp Ctl(const v1::CtlRequest& req) {
    auto a = client_->Call(req);
    EXPECT_TRUE(a.has_value()) << req.ShortDebugString() << agent_->err();
    return a.value_or(Resp());
  }
  void ExpectOk(const v1::CtlRequest& req) {
    auto a = Ctl(req);
    EXPECT_TRUE(a.has_ok()) << req.ShortDebugString() << " -> " << a.ShortDebugString();
  }
  void ExpectError(const v1::CtlRequest& req, int code, const std::string& message) {
    auto a = Ctl(req);
    ASSERT_EQ(a.body_case(), Resp::kError) << req.ShortDebugString() << " -> " << a.ShortDebugString();
    EXPECT_EQ(a.error().code(), code) << req.ShortDebugString();
    EXPECT_EQ(a.error().message(), message) << req.ShortDebugString();
  }
  /// One request of the assistants' publish tool from a chat in cwd: the
  /// whole answer line ({ok, result} or {ok, error}).
  json Tool(const json& args, const std::string& cwd) {
    json req = {{"type", "publish"}, {"cwd", cwd}, {"args", args}};
    json a = ParsedJSON(PipeCall(base::JoinPath(cfgDir_, "agent.sock"), req.dump()));
    EXPECT_TRUE(a.is_object()) << agent_->err();
    return a;
  }

  // ---- credentials ----

  v1::CtlRequest AppleKey() {
    apple_ = testsupport::MakeAscKey(keys_, "QK7Z2M9PX4");
    stores_.AddAscKey(kIssuer, apple_.keyId, apple_.pem);
    v1::CtlRequest r;
    auto* k = r.mutable_publish_credential_set()->mutable_apple();
    k->set_issuer_id(kIssuer);
    k->set_p8_path(apple_.path);  // the key id comes from the file's name
    return r;
  }
  v1::CtlRequest ServiceAccount() {
    testsupport::ServiceAccountOptions o;
    o.tokenUri = stores_.TokenURL();
    google_ = testsupport::MakeServiceAccount(keys_, o);
    stores_.AddServiceAccount(google_.clientEmail, google_.privateKeyPem);
    v1::CtlRequest r;
    r.mutable_publish_credential_set()->mutable_google()->set_service_account_json(google_.json);
    return r;
  }
  v1::CtlRequest UploadKeystore() {
    keystore_ = testsupport::MakeUploadKeystore(keys_, "upload", "store-pass-1");
    v1::CtlRequest r;
    auto* k = r.mutable_publish_credential_set()->mutable_google_signing();
    k->set_keystore(keystore_.bytes);
    k->set_key_alias(keystore_.alias);
    k->set_store_password(keystore_.storePassword);
    return r;
  }
  /// No key, password or token of the test reached the agent's log.
  void ExpectNoSecretsLogged() {
    const std::string log = agent_->err();
    std::vector<std::string> secrets = {"store-pass-1"};
    auto keyLine = [](const std::string& pem) {
      auto lines = base::Split(pem, '\n');
      return lines.size() > 2 ? lines[1] : std::string();
    };
    for (const std::string& pem : {apple_.pem, google_.privateKeyPem})
      if (!keyLine(pem).empty()) secrets.push_back(keyLine(pem));
    for (const std::string& t : stores_.IssuedTokens()) secrets.push_back(t);
    for (const std::string& s : secrets) EXPECT_EQ(log.find(s), std::string::npos) << "a secret reached the log: " << s;
  }

  /// A project of the files root with the files given (path, content).
  std::string Project(const std::string& name, const std::vector<std::pair<std::string, std::string>>& files) {
    const std::string dir = base::JoinPath(root_, name);
    for (const auto& [rel, content] : files) {
      const std::string p = base::JoinPath(dir, rel);
      fs::create_directories(fs::path(p).parent_path());
      EXPECT_TRUE(base::WriteFileAtomic(p, content));
    }
    fs::create_directories(dir);
    return dir;
  }

  /// Asks for a terminal running the task command line in cwd (a path of
  /// the files root).
  Resp Task(const std::vector<std::string>& args, const std::string& cwd) {
    v1::CtlRequest req;
    auto* c = req.mutable_terminal_create();
    c->set_command("@quenlor-task");
    for (const auto& a : args) c->add_args(a);
    c->set_cwd(cwd);
    return Ctl(req);
  }
  /// Everything the task's terminal showed until the task ended.
  std::string Screen(const std::string& id) {
    v1::CtlRequest req;
    req.mutable_terminal_attach()->set_session_id(id);
    req.mutable_terminal_attach()->set_client("publish test");
    auto r = Ctl(req);
    EXPECT_TRUE(r.has_terminal_attached()) << r.ShortDebugString();
    auto out = client_->Stream("term-" + id);
    EXPECT_TRUE(out) << agent_->err();
    return out ? *out : "";
  }

  /// Runs git in dir; its output.
  std::string Git(const std::string& dir, std::vector<std::string> args) {
    base::Command cmd;
    cmd.program = "git";
    cmd.args = {"-c", "user.name=Quill Tests", "-c", "user.email=tests@example.com"};
    cmd.args.insert(cmd.args.end(), args.begin(), args.end());
    cmd.dir = dir;
    base::CaptureOptions opt;
    opt.timeout = std::chrono::seconds(60);
    auto out = base::RunCapture(std::move(cmd), opt);
    EXPECT_TRUE(out.has_value()) << (out ? "" : out.error().message());
    if (!out) return {};
    EXPECT_EQ(out->status.code, 0) << out->err;
    return out->out;
  }

  static constexpr const char* kIssuer = "69a6de70-03db-47e3-e053-5b8c7c11a4d1";

  testsupport::TempDir tmp_;
  testsupport::ClosedPort api_;
  std::string apiURL_;  ///< the agent's api_url when set; else the closed port
  std::vector<std::string> extraEnv_;  ///< more of the agent's environment
  StoreStandIn stores_;
  std::string cfgDir_ = tmp_.Join("cfg"), root_ = tmp_.Join("root"), home_ = tmp_.Join("home"),
              keys_ = tmp_.Join("keys");
  testsupport::AscKeyFile apple_;
  testsupport::ServiceAccount google_;
  testsupport::UploadKeystore keystore_;
  std::unique_ptr<AgentProcess> agent_;
  std::unique_ptr<FrameClient> client_;
};

/// A request of the publishing kind named, with no fields set.
v1::CtlRequest Kind(const google::protobuf::FieldDescriptor* f) {
  v1::CtlRequest req;
  req.GetReflection()->MutableMessage(&req, f);
  return req;
}

TEST_F(PublishE2E, WithTheFeatureOffNothingOfPublishingExists) {
  ASSERT_NO_FATAL_FAILURE(Start(false));
  const auto* body = v1::CtlRequest::descriptor()->FindOneofByName("body");
  int kinds = 0;
  for (int i = 0; i < body->field_count(); i++) {
    const auto* f = body->field(i);
    if (!f->name().starts_with("publish_")) continue;
    SCOPED_TRACE(f->name());
    kinds++;
    ExpectError(Kind(f), 5, "publish feature is disabled on this agent");
  }
  EXPECT_EQ(kinds, 26);

  const std::string app = Project("droid", {{"settings.gradle", ""}, {"gradlew", "#!/bin/sh\nexit 0\n"}});
  json tool = Tool({{"area", "apps"}}, app);
  EXPECT_EQ(tool.value("ok", true), false) << tool.dump();
  EXPECT_EQ(tool.value("error", ""), "publishing isn't turned on for this computer's Quenlor");

  auto bundle = Task({"play-bundle"}, "/droid");
  ASSERT_TRUE(bundle.has_error()) << bundle.ShortDebugString();
  EXPECT_EQ(bundle.error().message(), "Publishing isn\u2019t turned on on this computer.");
  EXPECT_FALSE(base::FileExists(base::JoinPath(cfgDir_, "publish-credentials.json")));
}

TEST_F(PublishE2E, TheAccountTestFlightAndListingKindsAnswerTheirResults) {
  ASSERT_NO_FATAL_FAILURE(Start());
  v1::CtlRequest check, signIn, setup, keys, testFlight, appStore;
  check.mutable_publish_apple_setup_check();
  signIn.mutable_publish_apple_sign_in()->set_email("dev@example.com");
  setup.mutable_publish_apple_setup()->set_app_name("Quill");
  keys.mutable_publish_apple_keys();
  testFlight.mutable_publish_test_flight()->set_bundle_id(kBundle);
  appStore.mutable_publish_app_store()->set_bundle_id(kBundle);

  // This computer is no Mac: the check says so in its result.
  auto c = Ctl(check);
  ASSERT_TRUE(c.has_publish_apple_setup_check_result()) << c.ShortDebugString();
  EXPECT_FALSE(c.publish_apple_setup_check_result().mac());

  // An e-mail without a password asks the sign-in's state: nobody is signed in.
  auto status = Ctl(signIn);
  ASSERT_TRUE(status.has_publish_apple_sign_in_result()) << status.ShortDebugString();
  EXPECT_EQ(status.publish_apple_sign_in_result().ShortDebugString(), "");

  struct Case {
    std::string name;
    v1::CtlRequest req;
    Resp::BodyCase answer;
    std::string (*error)(const Resp&);
    std::string want;
  } cases[] = {
      {"set-up", setup, Resp::kPublishAppleSetupResult,
       [](const Resp& r) { return r.publish_apple_setup_result().error(); }, "Sign in with your Apple ID first."},
      {"keys", keys, Resp::kPublishAppleKeysResult,
       [](const Resp& r) { return r.publish_apple_keys_result().error(); }, "Sign in with your Apple ID first."},
      {"TestFlight", testFlight, Resp::kPublishTestFlightResult,
       [](const Resp& r) { return r.publish_test_flight_result().error(); }, "Connect your Apple account first."},
      {"App Store listing", appStore, Resp::kPublishAppStoreResult,
       [](const Resp& r) { return r.publish_app_store_result().error(); }, "Connect your Apple account first."},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto a = Ctl(k.req);
    ASSERT_EQ(a.body_case(), k.answer) << a.ShortDebugString();
    EXPECT_NE(k.error(a).find(k.want), std::string::npos) << k.error(a);
  }
}

TEST_F(PublishE2E, TheWholeAppleIDSignInAndSetUp) {
  StoreStandIn::AppleIDOptions o;
  o.secondFactor = StoreStandIn::AppleSecondFactor::TrustedDevices;
  o.teams = {StoreStandIn::AppleTeam{.name = "Quill Labs"}, StoreStandIn::AppleTeam{.name = "Side Project"}};
  stores_.AddAppleID("dev@example.com", "correct-horse-7", o);
  ASSERT_NO_FATAL_FAILURE(Start());

  v1::CtlRequest password;
  password.mutable_publish_apple_sign_in()->set_email("dev@example.com");
  password.mutable_publish_apple_sign_in()->set_password("correct-horse-7");
  auto code = Ctl(password);
  ASSERT_TRUE(code.has_publish_apple_sign_in_result()) << code.ShortDebugString();
  EXPECT_TRUE(code.publish_apple_sign_in_result().needs_code()) << code.ShortDebugString();
  EXPECT_EQ(code.publish_apple_sign_in_result().code_length(), 6);

  v1::CtlRequest verify;
  verify.mutable_publish_apple_sign_in()->set_code(o.code);
  auto in = Ctl(verify).publish_apple_sign_in_result();
  ASSERT_TRUE(in.signed_in()) << in.ShortDebugString();
  EXPECT_EQ(in.team_name(), "Quill Labs");
  ASSERT_EQ(in.teams_size(), 2);
  EXPECT_EQ(in.teams(1).name(), "Side Project");

  v1::CtlRequest setup;
  setup.mutable_publish_apple_setup()->set_bundle_id(kBundle);
  setup.mutable_publish_apple_setup()->set_app_name("Quill");
  auto made = Ctl(setup).publish_apple_setup_result();
  EXPECT_TRUE(made.key_created()) << made.ShortDebugString();
  EXPECT_TRUE(made.app_created()) << made.ShortDebugString();
  EXPECT_EQ(made.error(), "");
  auto apps = stores_.AppleCreatedApps();
  ASSERT_EQ(apps.size(), 1u);
  EXPECT_EQ(apps[0].bundleId, kBundle);
  EXPECT_EQ(apps[0].name, "Quill");

  v1::CtlRequest status;
  status.mutable_publish_credential_status();
  auto st = Ctl(status).publish_credential_status_result();
  ASSERT_GE(st.providers_size(), 1);
  EXPECT_EQ(st.providers(0).provider(), PUBLISH_PROVIDER_APPLE);
  EXPECT_TRUE(st.providers(0).configured()) << st.ShortDebugString();
  EXPECT_TRUE(st.providers(0).valid()) << st.ShortDebugString();
  EXPECT_EQ(st.providers(0).team_kind(), "organization");

  v1::CtlRequest keys;
  keys.mutable_publish_apple_keys();
  auto listed = Ctl(keys).publish_apple_keys_result();
  ASSERT_EQ(listed.keys_size(), 1) << listed.ShortDebugString();
  auto made_keys = stores_.AppleAPIKeys();
  ASSERT_EQ(made_keys.size(), 1u);
  EXPECT_EQ(listed.keys(0).id(), made_keys[0].id);
  EXPECT_TRUE(listed.keys(0).this_computer());
  EXPECT_TRUE(listed.keys(0).active());

  // The store file holds the key, 0600; the log holds no password, code or key.
  struct stat fst {};
  ASSERT_EQ(::stat(base::JoinPath(cfgDir_, "publish-credentials.json").c_str(), &fst), 0);
  EXPECT_EQ(fst.st_mode & 0777, 0600);
  const std::string log = agent_->err();
  EXPECT_EQ(log.find("correct-horse-7"), std::string::npos);
  auto lines = base::Split(made_keys[0].pem, '\n');
  ASSERT_GT(lines.size(), 2u);
  EXPECT_EQ(log.find(lines[1]), std::string::npos);
}

TEST_F(PublishE2E, ThePublishToolSignsInWithTheSavedPassword) {
  StoreStandIn::AppleIDOptions o;
  o.secondFactor = StoreStandIn::AppleSecondFactor::TrustedDevices;
  o.teams = {StoreStandIn::AppleTeam{.name = "Quill Labs"}};
  stores_.AddAppleID("dev@example.com", "hunter2-apple", o);
  ASSERT_TRUE(integrations::UpdateVault(base::JoinPath(cfgDir_, std::string(integrations::kVaultFile)), true,
                                        [](integrations::Providers& p) {
                                          p["secret:APPLE_ID_PASSWORD"].fields["value"] = "hunter2-apple";
                                          return true;
                                        }));
  const std::string app =
      Project("quill", {{"app.json", R"({"expo":{"ios":{"bundleIdentifier":")" + std::string(kBundle) + R"("}}})"},
                        {"package.json", R"({"dependencies":{"expo":"~51.0.0"}})"}});
  ASSERT_NO_FATAL_FAILURE(Start());

  json first = Tool({{"area", "apple_account"},
                     {"action", "sign_in"},
                     {"value", {{"email", "dev@example.com"}, {"password_secret", "APPLE_ID_PASSWORD"}}}},
                    app);
  ASSERT_EQ(first.value("ok", false), true) << first.dump();
  EXPECT_EQ(first["result"].value("needs_code", false), true) << first.dump();
  json code = Tool({{"area", "apple_account"}, {"action", "code"}, {"value", {{"code", "123 456"}}}}, app);
  ASSERT_EQ(code.value("ok", false), true) << code.dump();
  EXPECT_EQ(code["result"].value("signed_in", false), true) << code.dump();
  EXPECT_EQ(code["result"].value("team_name", ""), "Quill Labs") << code.dump();
  json state = Tool({{"area", "apple_account"}}, app);
  ASSERT_EQ(state.value("ok", false), true) << state.dump();
  EXPECT_EQ(state["result"]["sign_in"].value("signed_in", false), true) << state.dump();
  auto outcomes = stores_.SrpOutcomes();
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_TRUE(outcomes[0].accepted) << outcomes[0].why;
  EXPECT_EQ(agent_->err().find("hunter2-apple"), std::string::npos);
}

TEST_F(PublishE2E, CredentialsAreStoredCheckedAndForgotten) {
  ASSERT_NO_FATAL_FAILURE(Start());
  ExpectOk(AppleKey());
  ExpectOk(ServiceAccount());
  ExpectOk(UploadKeystore());

  v1::CtlRequest validate;
  for (auto provider : {PUBLISH_PROVIDER_APPLE, PUBLISH_PROVIDER_GOOGLE}) {
    SCOPED_TRACE(provider);
    validate.mutable_publish_credential_validate()->set_provider(provider);
    auto a = Ctl(validate);
    ASSERT_TRUE(a.has_publish_credential_validate_result()) << a.ShortDebugString();
    EXPECT_TRUE(a.publish_credential_validate_result().valid()) << a.ShortDebugString();
  }
  v1::CtlRequest status;
  status.mutable_publish_credential_status();
  auto st = Ctl(status).publish_credential_status_result();
  ASSERT_EQ(st.providers_size(), 2) << st.ShortDebugString();
  EXPECT_EQ(st.providers(0).provider(), PUBLISH_PROVIDER_APPLE);
  EXPECT_TRUE(st.providers(0).configured());
  EXPECT_TRUE(st.providers(0).valid());
  EXPECT_GT(st.providers(0).validated_at_unix(), 0);
  EXPECT_TRUE(st.providers(1).configured());
  EXPECT_TRUE(st.providers(1).signing_configured());
  EXPECT_NE(st.providers(1).account().find(google_.clientEmail), std::string::npos) << st.ShortDebugString();

  // The store lies beside config.toml, for its owner only, and holds the
  // key id taken from the key file's name.
  const std::string store = base::JoinPath(cfgDir_, "publish-credentials.json");
  struct stat sb {};
  ASSERT_EQ(::stat(store.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  json file = ParsedJSON(base::ReadFile(store).value_or(""));
  EXPECT_EQ(file["apple"].value("key_id", ""), apple_.keyId) << file.dump();
  EXPECT_TRUE(file.contains("google_signing"));

  // Forgetting Google drops its upload key too; a check of nothing stored
  // is a result, not an error.
  v1::CtlRequest del;
  del.mutable_publish_credential_delete()->set_provider(PUBLISH_PROVIDER_GOOGLE);
  ExpectOk(del);
  auto after = Ctl(status).publish_credential_status_result();
  ASSERT_EQ(after.providers_size(), 2);
  EXPECT_FALSE(after.providers(1).configured());
  EXPECT_FALSE(after.providers(1).signing_configured());
  validate.mutable_publish_credential_validate()->set_provider(PUBLISH_PROVIDER_GOOGLE);
  auto none = Ctl(validate);
  ASSERT_TRUE(none.has_publish_credential_validate_result()) << none.ShortDebugString();
  EXPECT_FALSE(none.publish_credential_validate_result().valid());
  EXPECT_EQ(none.publish_credential_validate_result().detail(), "no Google Play credential configured");

  v1::CtlRequest empty, unknown;
  empty.mutable_publish_credential_set();
  unknown.mutable_publish_credential_delete();
  ExpectError(empty, 3, "no credential provided");
  ExpectError(unknown, 4, "unknown provider");
  ExpectNoSecretsLogged();
}

TEST_F(PublishE2E, AServiceAccountCutOffInsideItsKeyShowsNothingOfTheKey) {
  ASSERT_NO_FATAL_FAILURE(Start());
  v1::CtlRequest set = ServiceAccount();
  const std::string whole = google_.json;
  const std::string keyLine = base::Split(google_.privateKeyPem, '\n').at(1);
  const std::string fragment = keyLine.substr(0, 24);
  const size_t at = whole.find(fragment);
  ASSERT_NE(at, std::string::npos);
  set.mutable_publish_credential_set()->mutable_google()->set_service_account_json(whole.substr(0, at + 200));
  ExpectOk(set);

  v1::CtlRequest validate, status, play;
  validate.mutable_publish_credential_validate()->set_provider(PUBLISH_PROVIDER_GOOGLE);
  status.mutable_publish_credential_status();
  play.mutable_publish_google_app_status()->set_package_name(kPackage);
  auto checked = Ctl(validate).publish_credential_validate_result();
  EXPECT_FALSE(checked.valid());
  EXPECT_TRUE(checked.detail().starts_with("invalid service-account JSON: invalid JSON: ")) << checked.detail();
  const std::string shown = Ctl(status).publish_credential_status_result().providers(1).detail();
  const std::string playError = Ctl(play).error().message();
  EXPECT_TRUE(playError.starts_with("invalid service-account JSON: ")) << playError;
  json file = ParsedJSON(base::ReadFile(base::JoinPath(cfgDir_, "publish-credentials.json")).value_or(""));
  const std::string stored = file["google_validation"].value("detail", "");
  EXPECT_EQ(stored, checked.detail());
  for (const std::string& text : {checked.detail(), shown, playError, stored, agent_->err()}) {
    EXPECT_EQ(text.find(fragment), std::string::npos) << text;
    EXPECT_EQ(text.find("BEGIN"), std::string::npos) << text;
  }
}

TEST_F(PublishE2E, WatchedAppsAndCredentialsAreCappedSoTheStoreStaysReadable) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const std::string store = base::JoinPath(cfgDir_, "publish-credentials.json");
  auto add = [](const std::string& id, const std::string& label, const std::string& path) {
    v1::CtlRequest r;
    auto* a = r.mutable_publish_app_add()->mutable_app();
    a->set_provider(PUBLISH_PROVIDER_GOOGLE);
    a->set_app_id(id);
    a->set_label(label);
    a->set_project_path(path);
    return r;
  };
  // A flood of apps with labels of 4 MiB: each is refused and the store
  // stays as small as it was.
  const std::string huge(4u << 20, 'L');
  for (int i = 0; i < 40; i++) {
    SCOPED_TRACE(i);
    // Not through ExpectError, which would print the whole request.
    auto a = client_->Call(add("com.example.flood" + std::to_string(i), huge, ""));
    ASSERT_TRUE(a.has_value()) << agent_->err();
    EXPECT_EQ(a->error().message(), "label is too long (at most 256 bytes)");
  }
  EXPECT_LT(base::ReadFile(store).value_or("").size(), 4096u);
  ExpectError(add(std::string(300, 'a'), "A", ""), 4, "app id is too long (at most 256 bytes)");
  ExpectError(add("com.example.a", "A", "/" + std::string(2000, 'p')), 4,
              "project path is too long (at most 1024 bytes)");
  v1::CtlRequest sa;
  sa.mutable_publish_credential_set()->mutable_google()->set_service_account_json(std::string(5u << 20, '{'));
  auto refused = client_->Call(sa);
  ASSERT_TRUE(refused.has_value()) << agent_->err();
  EXPECT_EQ(refused->error().code(), 3);
  EXPECT_EQ(refused->error().message(), "service-account JSON is too long (at most 65536 bytes)");

  // The list holds 200 apps; the next one is refused, a known one replaced.
  for (int i = 0; i < 200; i++) ExpectOk(add("com.example.app" + std::to_string(i), std::string(256, 'n'), "/p"));
  ExpectError(add("com.example.one-more", "More", "/p"), 4, "at most 200 apps can be kept; remove one first");
  ExpectOk(add("com.example.app7", "Seven", "/p"));
  EXPECT_LT(base::ReadFile(store).value_or("").size(), 1u << 20);

  // What was kept is read back whole at the next start.
  ASSERT_NO_FATAL_FAILURE(Start());
  v1::CtlRequest list;
  list.mutable_publish_app_list();
  auto listed = Ctl(list).publish_app_list_result();
  ASSERT_EQ(listed.apps_size(), 200);
  EXPECT_EQ(listed.apps(7).label(), "Seven");
}

TEST_F(PublishE2E, AStoreThatCannotBeReadIsKeptAsideAndNeverHoldsTheStart) {
  const std::string store = base::JoinPath(cfgDir_, "publish-credentials.json");
  struct Case {
    const char* name;
    std::function<void()> make;
    std::function<void(const std::string& aside)> check;
  };
  const std::string garbage = "{\"apple\": {\"p8_pem\": \"-----BEGIN PRIVATE KEY-----\nMIGHAgEAMBMGByq";
  const Case cases[] = {
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(store.c_str(), 0600), 0); },
       [&](const std::string& aside) {
         struct stat sb {};
         ASSERT_EQ(::lstat(aside.c_str(), &sb), 0);
         EXPECT_TRUE(S_ISFIFO(sb.st_mode));
       }},
      {"undecodable", [&] { ASSERT_TRUE(base::WriteFileAtomic(store, garbage, 0600)); },
       [&](const std::string& aside) { EXPECT_EQ(base::ReadFile(aside).value_or(""), garbage); }},
      {"larger than is read",
       [&] {
         ASSERT_TRUE(base::WriteFileAtomic(store, "{}", 0600));
         ASSERT_EQ(::truncate(store.c_str(), (64 << 20) + 1), 0);
       },
       [&](const std::string& aside) {
         struct stat sb {};
         ASSERT_EQ(::stat(aside.c_str(), &sb), 0);
         EXPECT_EQ(sb.st_size, (64 << 20) + 1);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& e : fs::directory_iterator(cfgDir_))
      if (e.path().filename().string().starts_with("publish-credentials.json")) fs::remove(e.path());
    ASSERT_NO_FATAL_FAILURE(c.make());
    ASSERT_NO_FATAL_FAILURE(Start());
    EXPECT_TRUE(agent_->Saw("credential store can't be read; kept aside")) << agent_->err();
    EXPECT_EQ(agent_->err().find("MIGHAgEAMBMGByq"), std::string::npos);
    std::vector<std::string> aside;
    for (const auto& e : fs::directory_iterator(cfgDir_))
      if (e.path().filename().string().starts_with("publish-credentials.json.unreadable"))
        aside.push_back(e.path().string());
    ASSERT_EQ(aside.size(), 1u);
    // The agent works on with a new store; what was kept aside stays.
    ExpectOk(ServiceAccount());
    EXPECT_TRUE(ParsedJSON(base::ReadFile(store).value_or("")).contains("google"));
    c.check(aside[0]);
  }
}

TEST_F(PublishE2E, AppleAppStatusAndTheKeyForApplesTools) {
  StoreStandIn::AscApp quill;
  quill.id = "6450000001";
  quill.name = "Quill";
  quill.bundleId = kBundle;
  stores_.AddApp(quill);
  StoreStandIn::AscPreReleaseVersion v12;
  v12.id = "prv-1";
  v12.version = "1.2.0";
  stores_.AddPreReleaseVersion(v12);
  StoreStandIn::AscBuild b7;
  b7.id = "b-7";
  b7.appId = quill.id;
  b7.version = "7";
  b7.uploadedDate = "2026-12-01T10:00:00Z";
  b7.preReleaseVersionId = v12.id;
  stores_.AddBuild(b7);
  ASSERT_NO_FATAL_FAILURE(Start());
  ExpectOk(AppleKey());

  v1::CtlRequest status;
  status.mutable_publish_apple_app_status()->set_bundle_id(kBundle);
  status.mutable_publish_apple_app_status()->set_build_number("7");
  auto a = Ctl(status);
  ASSERT_TRUE(a.has_publish_apple_app_status_result()) << a.ShortDebugString();
  const auto& s = a.publish_apple_app_status_result();
  EXPECT_TRUE(s.exists());
  EXPECT_EQ(s.app_id(), "6450000001");
  EXPECT_TRUE(s.has_build());
  EXPECT_EQ(s.build_number(), "7");
  EXPECT_EQ(s.version(), "1.2.0");

  status.mutable_publish_apple_app_status()->set_bundle_id("com.example.unknown");
  auto missing = Ctl(status);
  ASSERT_TRUE(missing.has_publish_apple_app_status_result()) << missing.ShortDebugString();
  EXPECT_FALSE(missing.publish_apple_app_status_result().exists());
  status.mutable_publish_apple_app_status()->clear_bundle_id();
  ExpectError(status, 3, "bundle id is required");

  // The key goes where Apple's tools look for it: in the agent's own home.
  v1::CtlRequest prepare;
  prepare.mutable_publish_apple_prepare();
  auto p = Ctl(prepare);
  ASSERT_TRUE(p.has_publish_apple_prepare_result()) << p.ShortDebugString();
  const std::string dir = base::JoinPath(home_, ".appstoreconnect/private_keys");
  EXPECT_EQ(p.publish_apple_prepare_result().private_keys_dir(), dir);
  EXPECT_EQ(p.publish_apple_prepare_result().key_id(), apple_.keyId);
  const std::string keyFile = base::JoinPath(dir, "AuthKey_" + apple_.keyId + ".p8");
  EXPECT_EQ(std::string(base::TrimSpace(base::ReadFile(keyFile).value_or(""))),
            std::string(base::TrimSpace(apple_.pem)));
  struct stat sb {};
  ASSERT_EQ(::stat(keyFile.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  ExpectNoSecretsLogged();
}

TEST_F(PublishE2E, GooglePlayFromTheUploadToTheRollout) {
  stores_.AddPlayApp(kPackage, 41);
  const std::string app = Project("quill", {{"android/app/build/outputs/bundle/release/app-release.aab",
                                             std::string("PK\x03\x04 a release bundle", 20)}});
  ASSERT_NO_FATAL_FAILURE(Start());
  ExpectOk(ServiceAccount());

  v1::CtlRequest status;
  status.mutable_publish_google_app_status()->set_package_name("com.example.nobody");
  auto nobody = Ctl(status);
  ASSERT_TRUE(nobody.has_publish_google_app_status_result()) << nobody.ShortDebugString();
  EXPECT_FALSE(nobody.publish_google_app_status_result().exists());

  v1::CtlRequest upload;
  upload.mutable_publish_google_upload()->set_package_name(kPackage);
  upload.mutable_publish_google_upload()->set_project_path(app);
  auto up = Ctl(upload);
  ASSERT_TRUE(up.has_publish_google_upload_result()) << up.ShortDebugString();
  EXPECT_EQ(up.publish_google_upload_result().version_code(), 41);
  EXPECT_EQ(up.publish_google_upload_result().track(), "internal");
  auto uploads = stores_.PlayUploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].size, 20u);

  status.mutable_publish_google_app_status()->set_package_name(kPackage);
  auto st = Ctl(status).publish_google_app_status_result();
  EXPECT_TRUE(st.exists());
  EXPECT_TRUE(st.has_release()) << st.ShortDebugString();
  EXPECT_EQ(st.version_code(), 41);

  // The internal build goes to production for a fifth of the users, then
  // to everyone.
  v1::CtlRequest submit;
  auto* s = submit.mutable_publish_submit();
  s->set_provider(PUBLISH_PROVIDER_GOOGLE);
  s->set_app_id(kPackage);
  s->set_track("production");
  s->set_rollout_fraction(0.2);
  auto sub = Ctl(submit);
  ASSERT_TRUE(sub.has_publish_submit_result()) << sub.ShortDebugString();
  auto production = stores_.PlayTrackOf(kPackage, "production");
  ASSERT_TRUE(production && production->releases.size() == 1u);
  EXPECT_EQ(production->releases[0].status, "inProgress");
  EXPECT_EQ(production->releases[0].userFraction.value_or(0), 0.2);

  v1::CtlRequest rollout;
  auto* r = rollout.mutable_publish_rollout();
  r->set_provider(PUBLISH_PROVIDER_GOOGLE);
  r->set_app_id(kPackage);
  r->set_track("production");
  r->set_action("complete");
  auto done = Ctl(rollout);
  ASSERT_TRUE(done.has_publish_rollout_result()) << done.ShortDebugString();
  production = stores_.PlayTrackOf(kPackage, "production");
  ASSERT_TRUE(production && production->releases.size() == 1u);
  EXPECT_EQ(production->releases[0].status, "completed");

  v1::CtlRequest review;
  review.mutable_publish_review_status()->set_provider(PUBLISH_PROVIDER_GOOGLE);
  review.mutable_publish_review_status()->set_app_id(kPackage);
  review.mutable_publish_review_status()->set_track("production");
  auto rs = Ctl(review);
  ASSERT_TRUE(rs.has_publish_review_status_result()) << rs.ShortDebugString();
  EXPECT_TRUE(rs.publish_review_status_result().live()) << rs.ShortDebugString();

  // Refusals of the request itself are code 3 where the answer is a result.
  review.mutable_publish_review_status()->clear_provider();
  ExpectError(review, 3, "unknown provider");
  upload.mutable_publish_google_upload()->clear_package_name();
  ExpectError(upload, 3, "package name is required");
  ExpectNoSecretsLogged();
}

TEST_F(PublishE2E, ASlowUploadDoesNotHoldTheAnswersAfterIt) {
  // Google Play keeps the upload's edit from opening until the list has
  // been answered.
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    void Open() {
      std::lock_guard lk(mu);
      open = true;
      cv.notify_all();
    }
  };
  // Shared with the stand-in's thread, which may still wait when a check
  // below fails; opened on every way out.
  auto gate = std::make_shared<Gate>();
  std::shared_ptr<void> opened(nullptr, [gate](void*) { gate->Open(); });
  stores_.Server().Route(
      "POST", "/androidpublisher/v3/applications/com.example.slow/edits", [gate](const testsupport::StandIn::Request&) {
        std::unique_lock lk(gate->mu);
        gate->cv.wait_for(lk, 30s, [&] { return gate->open; });
        return testsupport::StandIn::Reply::JSON(404, R"({"error":{"message":"no such app","status":"NOT_FOUND"}})");
      });
  const std::string app = Project("slow", {{"android/app/build/outputs/bundle/release/app-release.aab", "bundle"}});
  ASSERT_NO_FATAL_FAILURE(Start());
  ExpectOk(ServiceAccount());

  v1::CtlRequest upload, list;
  upload.mutable_publish_google_upload()->set_package_name("com.example.slow");
  upload.mutable_publish_google_upload()->set_project_path(app);
  list.mutable_publish_app_list();
  const uint64_t up = client_->Send(upload);
  const uint64_t ls = client_->Send(list);
  ASSERT_NE(up, 0u);
  ASSERT_NE(ls, 0u);

  auto first = client_->NextAnswer();
  ASSERT_TRUE(first.has_value()) << agent_->err();
  EXPECT_EQ(first->req_id(), ls) << first->ShortDebugString();
  EXPECT_TRUE(first->has_publish_app_list_result()) << first->ShortDebugString();
  gate->Open();
  auto second = client_->NextAnswer();
  ASSERT_TRUE(second.has_value()) << agent_->err();
  EXPECT_EQ(second->req_id(), up);
  ASSERT_TRUE(second->has_error()) << second->ShortDebugString();
  EXPECT_EQ(second->error().code(), 4);
  EXPECT_EQ(second->error().message(), "open edit: no such app");
}

TEST_F(PublishE2E, ListingFilesChecksAndWatchedApps) {
  stores_.AddPlayApp(kPackage);
  const std::string app = Project("quill", {{"app.json", R"({"expo":{"name":"Quill","icon":"./assets/icon.png",)"
                                                         R"("android":{"package":"com.example.quill"}}})"}});
  fs::create_directories(app + "/assets");
  testsupport::WritePNG(app + "/assets/icon.png", 1024, 1024);
  ASSERT_NO_FATAL_FAILURE(Start());
  ExpectOk(ServiceAccount());

  v1::CtlRequest set;
  auto* ms = set.mutable_publish_metadata_set();
  ms->set_project_path(app);
  ms->set_provider(PUBLISH_PROVIDER_GOOGLE);
  ms->mutable_metadata()->set_locale("en-US");
  ms->mutable_metadata()->set_title("Quill");
  ms->mutable_metadata()->set_short_description("Notes that write back");
  ExpectOk(set);
  v1::CtlRequest get;
  get.mutable_publish_metadata_get()->set_project_path(app);
  get.mutable_publish_metadata_get()->set_provider(PUBLISH_PROVIDER_GOOGLE);
  get.mutable_publish_metadata_get()->set_locale("en-US");
  auto md = Ctl(get);
  ASSERT_TRUE(md.has_publish_metadata_result()) << md.ShortDebugString();
  EXPECT_EQ(md.publish_metadata_result().metadata().title(), "Quill");
  EXPECT_EQ(md.publish_metadata_result().metadata().short_description(), "Notes that write back");

  v1::CtlRequest push;
  auto* mp = push.mutable_publish_metadata_push();
  mp->set_project_path(app);
  mp->set_provider(PUBLISH_PROVIDER_GOOGLE);
  mp->set_app_id(kPackage);
  mp->set_locale("en-US");
  auto pushed = Ctl(push);
  ASSERT_TRUE(pushed.has_publish_metadata_push_result()) << pushed.ShortDebugString();
  auto listing = stores_.PlayListingOf(kPackage, "en-US");
  ASSERT_TRUE(listing.has_value());
  EXPECT_EQ(listing->title, "Quill");

  v1::CtlRequest icon;
  icon.mutable_publish_icon_check()->set_project_path(app);
  icon.mutable_publish_icon_check()->set_provider(PUBLISH_PROVIDER_GOOGLE);
  auto ic = Ctl(icon);
  ASSERT_TRUE(ic.has_publish_icon_check_result()) << ic.ShortDebugString();
  EXPECT_TRUE(ic.publish_icon_check_result().found());
  EXPECT_TRUE(ic.publish_icon_check_result().valid());
  EXPECT_EQ(ic.publish_icon_check_result().width(), 1024);

  v1::CtlRequest preflight;
  auto* pf = preflight.mutable_publish_preflight();
  pf->set_project_path(app);
  pf->set_provider(PUBLISH_PROVIDER_GOOGLE);
  pf->set_app_id(kPackage);
  pf->set_locale("en-US");
  auto checks = Ctl(preflight);
  ASSERT_TRUE(checks.has_publish_preflight_result()) << checks.ShortDebugString();
  EXPECT_GT(checks.publish_preflight_result().checks_size(), 0);

  // Watched apps: added, listed, removed; their refusals go through the
  // general answer, code 4.
  v1::CtlRequest add;
  auto* a = add.mutable_publish_app_add()->mutable_app();
  a->set_provider(PUBLISH_PROVIDER_GOOGLE);
  a->set_app_id(kPackage);
  a->set_project_path(app);
  a->set_label("Quill");
  a->set_watch(true);
  ExpectOk(add);
  v1::CtlRequest list;
  list.mutable_publish_app_list();
  auto listed = Ctl(list);
  ASSERT_EQ(listed.publish_app_list_result().apps_size(), 1) << listed.ShortDebugString();
  EXPECT_EQ(listed.publish_app_list_result().apps(0).app_id(), kPackage);
  EXPECT_TRUE(listed.publish_app_list_result().apps(0).watch());
  v1::CtlRequest remove;
  remove.mutable_publish_app_remove()->set_provider(PUBLISH_PROVIDER_GOOGLE);
  remove.mutable_publish_app_remove()->set_app_id(kPackage);
  ExpectOk(remove);
  EXPECT_EQ(Ctl(list).publish_app_list_result().apps_size(), 0);
  add.mutable_publish_app_add()->mutable_app()->clear_app_id();
  ExpectError(add, 4, "app id is required");
}

TEST_F(PublishE2E, ListingTextsTooLongToReadAndUnknownProvidersAreRefused) {
  stores_.AddPlayApp(kPackage);
  const std::string rel = "fastlane/metadata/android/en-US/full_description.txt";
  const std::string app = Project("long", {{"fastlane/metadata/android/en-US/title.txt", "Quill"},
                                           {rel, std::string((1 << 20) + 1, 'x')}});
  ASSERT_NO_FATAL_FAILURE(Start());
  ExpectOk(ServiceAccount());
  const std::string refusal = "The listing file " + rel +
                              " is larger than 1 MiB, far longer than any store text. Shorten it, then try again.";
  v1::CtlRequest get;
  get.mutable_publish_metadata_get()->set_project_path(app);
  get.mutable_publish_metadata_get()->set_provider(PUBLISH_PROVIDER_GOOGLE);
  ExpectError(get, 3, refusal);
  v1::CtlRequest push;
  auto* mp = push.mutable_publish_metadata_push();
  mp->set_project_path(app);
  mp->set_provider(PUBLISH_PROVIDER_GOOGLE);
  mp->set_app_id(kPackage);
  ExpectError(push, 3, refusal);
  EXPECT_FALSE(stores_.PlayListingOf(kPackage, "en-US").has_value());

  v1::CtlRequest set;
  auto* ms = set.mutable_publish_metadata_set();
  ms->set_project_path(app);
  ms->set_provider(static_cast<v1::PublishProvider>(7));
  ms->mutable_metadata()->set_title("Quill");
  ms->mutable_metadata()->set_name("Quill");
  ExpectError(set, 4, "unknown provider");
  EXPECT_FALSE(base::FileExists(base::JoinPath(app, "fastlane/metadata/en-US")));
}

TEST_F(PublishE2E, ThePublishToolAnswersThroughThePipe) {
  // The user's answer to the assistant's secure input, as the vault keeps it.
  ASSERT_TRUE(integrations::UpdateVault(base::JoinPath(cfgDir_, std::string(integrations::kVaultFile)), true,
                                        [](integrations::Providers& p) {
                                          p["secret:APPLE_ID_PASSWORD"].fields["value"] = "hunter2-apple";
                                          return true;
                                        }));
  const std::string app =
      Project("quill", {{"app.json", R"({"expo":{"ios":{"bundleIdentifier":")" + std::string(kBundle) + R"("}}})"},
                        {"package.json", R"({"dependencies":{"expo":"~51.0.0"}})"},
                        {"shots/home.png", "not really a picture"}});
  ASSERT_NO_FATAL_FAILURE(Start());
  v1::CtlRequest add;
  add.mutable_publish_app_add()->mutable_app()->set_provider(PUBLISH_PROVIDER_APPLE);
  add.mutable_publish_app_add()->mutable_app()->set_app_id(kBundle);
  ExpectOk(add);

  json apps = Tool({{"area", "apps"}}, app);
  ASSERT_EQ(apps.value("ok", false), true) << apps.dump();
  EXPECT_EQ(apps["result"]["apps"][0].value("app_id", ""), kBundle) << apps.dump();

  json described = Tool({{"area", "testflight"}, {"action", "start_upload"}, {"describe", true}}, app);
  ASSERT_EQ(described.value("ok", false), true) << described.dump();
  EXPECT_EQ(described["result"].value("class", ""), "change") << described.dump();
  EXPECT_EQ(described["result"]["value"]["group_ids"], json::array({"text"})) << described.dump();

  // TestFlight and the App Store listing are reached for the project's own
  // app, a project file travelling in pieces; their failures come inside a
  // successful call: both need the Apple account.
  struct Reached {
    json args;
    std::string error;
  } reached[] = {
      {json{{"area", " testflight "}, {"action", " list_iphones "}}, "Connect your Apple account first."},
      {json{{"area", "appstore"}, {"action", "upload_screenshot"}, {"file", "shots/home.png"}},
       "Connect your Apple account first."},
  };
  for (const Reached& r : reached) {
    SCOPED_TRACE(r.args.dump());
    json answer = Tool(r.args, app);
    ASSERT_EQ(answer.value("ok", false), true) << answer.dump();
    EXPECT_NE(answer["result"].value("error", "").find(r.error), std::string::npos) << answer.dump();
  }
  ASSERT_TRUE(base::WriteFileAtomic(base::JoinPath(root_, "elsewhere.png"), "beside the project"));
  json outside = Tool({{"area", "appstore"}, {"action", "upload_screenshot"}, {"file", "../elsewhere.png"}}, app);
  EXPECT_EQ(outside.value("ok", true), false) << outside.dump();
  EXPECT_NE(outside.value("error", "").find("is outside the project"), std::string::npos) << outside.dump();

  // The saved password is taken once: the second sign-in finds none.
  const json signIn = {{"area", "apple_account"},
                       {"action", "sign_in"},
                       {"value", {{"email", "dev@example.com"}, {"password_secret", "APPLE_ID_PASSWORD"}}}};
  json first = Tool(signIn, app);
  EXPECT_EQ(first.value("ok", false), true) << first.dump();
  json second = Tool(signIn, app);
  EXPECT_EQ(second.value("ok", true), false) << second.dump();
  EXPECT_EQ(second.value("error", ""),
            "no password saved as \"APPLE_ID_PASSWORD\": ask the user with request_user_secret first (it's deleted "
            "after one use)");
  auto vault = integrations::LoadVault(base::JoinPath(cfgDir_, std::string(integrations::kVaultFile)));
  ASSERT_TRUE(vault) << vault.error().message();
  EXPECT_FALSE(vault->contains("secret:APPLE_ID_PASSWORD"));

  json bad = Tool({{"area", "nowhere"}}, app);
  EXPECT_EQ(bad.value("error", ""), "unknown area \"nowhere\" (apps, apple_account, testflight or appstore)");
  json undecodable = Tool({{"area", 7}}, app);
  EXPECT_EQ(undecodable.value("ok", true), false) << undecodable.dump();
  EXPECT_TRUE(base::HasPrefix(undecodable.value("error", ""), "bad args: ")) << undecodable.dump();
  // Each call is logged with its area and action, never its value.
  bool logged = false;
  for (const std::string& line : base::Split(agent_->err(), '\n'))
    logged = logged ||
             (line.find("msg=\"publish tool\"") != std::string::npos &&
              line.find("area=apple_account") != std::string::npos && line.find("action=sign_in") != std::string::npos);
  EXPECT_TRUE(logged) << agent_->err();
  EXPECT_EQ(agent_->err().find("hunter2-apple"), std::string::npos);
  EXPECT_EQ(agent_->err().find("dev@example.com"), std::string::npos);
}

TEST_F(PublishE2E, PlayBundlesAreSignedWithThePreparedUploadKey) {
  // A native Android project whose Gradle wrapper keeps what it was given
  // (the Gradle home, its settings and the keystore beside it, all of
  // which go once the build has ended) and leaves a bundle where the build
  // puts one.
  const std::string seen = tmp_.Join("seen");
  fs::create_directories(seen);
  const std::string gradlew = "#!/bin/sh\nprintf %s \"$GRADLE_USER_HOME\" > '" + seen + "/home'\n" +
                              "cp \"$GRADLE_USER_HOME/gradle.properties\" '" + seen + "/gradle.properties'\n" +
                              "cp \"$GRADLE_USER_HOME/../upload.keystore\" '" + seen + "/upload.keystore'\n" +
                              "mkdir -p app/build/outputs/bundle/release\n"
                              "echo bundle > app/build/outputs/bundle/release/app-release.aab\n";
  const std::string app = Project("droid", {{"settings.gradle", "include ':app'\n"}, {"gradlew", gradlew}});
  ASSERT_EQ(::chmod((app + "/gradlew").c_str(), 0755), 0);
  // The user's own Gradle settings come first in the prepared ones.
  fs::create_directories(home_ + "/.gradle");
  ASSERT_TRUE(base::WriteFileAtomic(home_ + "/.gradle/gradle.properties", "org.gradle.jvmargs=-Xmx2g\n"));
  ASSERT_NO_FATAL_FAILURE(Start());
  ExpectOk(UploadKeystore());

  auto created = Task({"play-bundle"}, "/droid");
  ASSERT_TRUE(created.has_terminal_created()) << created.ShortDebugString();
  const std::string out = Screen(created.terminal_created().session_id());
  EXPECT_NE(out.find("Built app/build/outputs/bundle/release/app-release.aab"), std::string::npos) << out;

  const std::string home = base::ReadFile(seen + "/home").value_or("");
  ASSERT_FALSE(home.empty()) << out;
  const fs::path signing = fs::path(home).parent_path();
  EXPECT_EQ(fs::path(home).filename(), "gradle-home");
  EXPECT_TRUE(base::HasPrefix(signing.filename().string(), "quenlor-publish-")) << home;
  EXPECT_EQ(base::ReadFile(seen + "/upload.keystore").value_or(""), keystore_.bytes);
  EXPECT_EQ(base::ReadFile(seen + "/gradle.properties").value_or(""),
            "org.gradle.jvmargs=-Xmx2g\n\n"
            "android.injected.signing.store.file=" +
                (signing / "upload.keystore").string() +
                "\n"
                "android.injected.signing.store.password=store-pass-1\n"
                "android.injected.signing.key.alias=upload\n"
                "android.injected.signing.key.password=store-pass-1\n");
  // No other build holds the folder: the key is gone from the disk.
  EXPECT_TRUE(testsupport::WaitUntil([&] { return !fs::exists(signing); }, 10s)) << signing;

  // The phone's own preparation makes a folder of the same kind.
  v1::CtlRequest prepare;
  prepare.mutable_publish_google_prepare();
  auto p = Ctl(prepare);
  ASSERT_TRUE(p.has_publish_google_prepare_result()) << p.ShortDebugString();
  EXPECT_TRUE(p.publish_google_prepare_result().signing());
  const std::string prepared = p.publish_google_prepare_result().gradle_user_home();
  EXPECT_TRUE(base::HasPrefix(fs::path(prepared).parent_path().filename().string(), "quenlor-publish-")) << prepared;
  EXPECT_NE(
      base::ReadFile(prepared + "/gradle.properties").value_or("").find("android.injected.signing.key.alias=upload\n"),
      std::string::npos);
  ExpectNoSecretsLogged();
}

// An iPhone build from the phone's request to the testers of a group; the
// agent looks at Apple's processing every fifth of a second.
TEST_F(PublishE2E, ATestFlightBuildGoesFromTheUploadToItsTesters) {
  using Cloud = testsupport::BuildService;
  extraEnv_ = {"QUENLOR_PUBLISH_POLL=200ms"};
  // The maker's build service: a TestFlight build that is done has been
  // uploaded, so App Store Connect has it, processing until the test says.
  Cloud cloud(Cloud::Options{.token = "tok"});
  cloud.SetAvailability(true, 240);
  cloud.SetScript({Cloud::Step("building", "** ARCHIVE SUCCEEDED **\n"), Cloud::Step("done", "Uploaded.\n")});
  std::mutex mu;
  std::condition_variable cv;
  std::string buildID;
  cloud.OnTestFlightDone([&](const Cloud::Build& b) {
    std::string id = stores_.UploadBuild(b.bundleID, "1.0", b.buildNumber, 0);
    std::lock_guard l(mu);
    buildID = id;
    cv.notify_all();
  });
  apiURL_ = cloud.URL();

  // App Store Connect: the app, its registered bundle id, an outside group
  // with a tester, and the test information Apple's beta review needs.
  const std::string appID = stores_.AddApp({.name = "Quill", .bundleId = kBundle});
  stores_.AddBundleId({.identifier = kBundle, .name = "Quill"});
  const std::string ann = stores_.AddBetaTester({.email = "ann@example.com", .firstName = "Ann", .lastName = "Lee"});
  StoreStandIn::AscBetaGroup friends;
  friends.appId = appID;
  friends.name = "Friends";
  friends.testerIds = {ann};
  const std::string group = stores_.AddBetaGroup(friends);
  stores_.AddBetaAppLocalization({.appId = appID, .feedbackEmail = "beta@example.com", .description = "A notebook."});
  stores_.SetBetaAppReviewDetail({.appId = appID,
                                  .contactFirstName = "Ada",
                                  .contactLastName = "Byron",
                                  .contactPhone = "+44 20 7946 0000",
                                  .contactEmail = "ada@example.com"});

  // The project: a git repository in the files root naming the bundle id.
  const std::string app =
      Project("quill", {{"app.json", R"({"expo":{"name":"Quill","version":"1.0","ios":{"bundleIdentifier":")" +
                                         std::string(kBundle) + R"("}}})"},
                        {"package.json", R"({"name":"quill","dependencies":{"expo":"~51.0.0"}})"},
                        {"App.js", "export default function App() { return null; }\n"}});
  Git(app, {"init", "-q"});
  Git(app, {"add", "."});
  Git(app, {"commit", "-q", "-m", "The first notebook"});
  ASSERT_NO_FATAL_FAILURE(Start());
  ExpectOk(AppleKey());

  auto testFlight = [&](const std::function<void(v1::PublishTestFlight&)>& edit) {
    v1::CtlRequest req;
    req.mutable_publish_test_flight()->set_bundle_id(kBundle);
    edit(*req.mutable_publish_test_flight());
    auto a = Ctl(req);
    EXPECT_TRUE(a.has_publish_test_flight_result()) << a.ShortDebugString();
    return a.publish_test_flight_result();
  };

  // The overview before: the options of the cloud build, no builds yet.
  auto before = testFlight([](v1::PublishTestFlight&) {});
  EXPECT_EQ(before.error(), "") << before.ShortDebugString();
  EXPECT_TRUE(before.app_exists());
  EXPECT_TRUE(before.build_options().quenlor_cloud()) << before.ShortDebugString();
  EXPECT_EQ(before.builds_size(), 0);
  ASSERT_EQ(before.groups_size(), 1);
  EXPECT_EQ(before.groups(0).testers(), 1);

  auto started = testFlight([&](v1::PublishTestFlight& r) {
    auto* up = r.mutable_start_upload();
    up->set_cloud_build(true);
    up->add_group_ids(group);
    up->set_whats_new("Try the new notebook.");
  });
  ASSERT_EQ(started.error(), "") << started.ShortDebugString() << agent_->err();
  EXPECT_NE(started.detail(), "");
  ASSERT_TRUE(started.has_upload()) << started.ShortDebugString();
  EXPECT_EQ(started.upload().state(), "building");

  // The cloud Mac builds the packed repository and uploads it.
  ASSERT_TRUE(cloud.WaitBuilds(
      [](const std::vector<Cloud::Build>& bs) { return bs.size() == 1 && bs[0].status == "done"; }, 60s))
      << agent_->err();
  const Cloud::Build built = cloud.Builds()[0];
  EXPECT_EQ(built.bundleID, kBundle);
  EXPECT_TRUE(built.uploaded);
  EXPECT_TRUE(built.upload);
  EXPECT_FALSE(built.adhoc());
  std::string id;
  {
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, 20s, [&] { return !buildID.empty(); }));
    id = buildID;
  }

  // The job waits for Apple's processing, and the share waits with it (its
  // note comes once the wait has started).
  v1::PublishTestFlightResult seen;
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] {
        seen = testFlight([](v1::PublishTestFlight& r) { r.set_groups_only(true); });
        return seen.upload().state() == "processing" && !seen.upload().share_note().empty() &&
               seen.builds_size() == 1 && seen.builds(0).pending() == "waiting";
      },
      30s))
      << seen.ShortDebugString() << agent_->err();
  EXPECT_EQ(seen.upload().build_number(), built.buildNumber);
  EXPECT_EQ(seen.upload().share_note(), "Quenlor shares it with your testers as soon as Apple finishes.");
  ASSERT_EQ(seen.builds_size(), 1) << seen.ShortDebugString();
  EXPECT_EQ(seen.builds(0).processing(), "PROCESSING");
  EXPECT_EQ(seen.builds(0).pending(), "waiting");

  // Apple finishes; at the next poll the group gets the build and Apple's
  // beta review is asked for it.
  ASSERT_TRUE(stores_.EditBuild(id, [](StoreStandIn::AscBuild& b) { b.processingState = "VALID"; }));
  // The submission is the share's last step: wait for it.
  auto submitted = [&] {
    for (const auto& b : stores_.Builds())
      if (b.id == id) return b.betaReviewState == "WAITING_FOR_REVIEW";
    return false;
  };
  ASSERT_TRUE(testsupport::WaitUntil(submitted, 90s)) << agent_->err();
  auto g = stores_.BetaGroup(group);
  ASSERT_TRUE(g);
  EXPECT_NE(std::find(g->buildIds.begin(), g->buildIds.end(), id), g->buildIds.end());
  auto locs = stores_.BetaBuildLocalizations();
  ASSERT_EQ(locs.size(), 1u);
  EXPECT_EQ(locs[0].whatsNew, "Try the new notebook.");

  // The overview after: the build in the group, no note left, the job ready.
  v1::PublishTestFlightResult after;
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] {
        after = testFlight([](v1::PublishTestFlight&) {});
        return after.upload().state() == "ready";
      },
      30s))
      << after.ShortDebugString() << agent_->err();
  ASSERT_EQ(after.builds_size(), 1) << after.ShortDebugString();
  EXPECT_EQ(after.builds(0).build_number(), built.buildNumber);
  EXPECT_EQ(after.builds(0).version(), "1.0");
  EXPECT_EQ(after.builds(0).pending(), "");
  EXPECT_EQ(after.builds(0).review_state(), "WAITING_FOR_REVIEW");
  EXPECT_TRUE(after.builds(0).outside());
  ASSERT_EQ(after.builds(0).group_ids_size(), 1);
  EXPECT_EQ(after.builds(0).group_ids(0), group);
  ASSERT_EQ(after.testers_size(), 1);
  EXPECT_EQ(after.testers(0).email(), "ann@example.com");
  EXPECT_EQ(after.test_info_missing_size(), 0);

  // A tester added through the assistants' publish tool in the project.
  json added = Tool({{"area", "testflight"},
                     {"action", "add_tester"},
                     {"value", {{"email", "cy@example.com"}, {"first_name", "Cy"}, {"group_id", group}}}},
                    app);
  ASSERT_EQ(added.value("ok", false), true) << added.dump();
  EXPECT_EQ(added["result"].value("detail", ""), "Invited cy@example.com. TestFlight emails them an invite.")
      << added.dump();
  EXPECT_EQ(added["result"]["testers"].size(), 2u) << added.dump();
  EXPECT_EQ(added["result"]["upload"].value("state", ""), "ready") << added.dump();
  auto cy = stores_.BetaTesterByEmail("cy@example.com");
  ASSERT_TRUE(cy);
  g = stores_.BetaGroup(group);
  ASSERT_TRUE(g);
  EXPECT_NE(std::find(g->testerIds.begin(), g->testerIds.end(), cy->id), g->testerIds.end());
  ExpectNoSecretsLogged();
}

}  // namespace
}  // namespace quenlor::cmd
