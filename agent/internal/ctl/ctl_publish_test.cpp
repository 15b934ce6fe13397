// The publishing group against a recording stand-in of the publishing
// manager: which operation each kind reaches with which fields, how results
// and failures become answers (code 3 only for the manager's own refusal
// under rule A), the gate, and requests that run beside each other. The
// running agent's requests against the real manager are tested end to end
// in publish_e2e_test.cpp.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "agent/internal/ctl/ctl.h"
#include "agent/internal/peer/fake_channel_test.h"
#include "quenlor/v1/control.pb.h"
#include "quenlor/v1/publish.pb.h"
#include "testsupport/tempdir.h"

namespace quenlor::ctl {
namespace {

using peer::testing::FakeChannel;
using peer::testing::FakeOpener;
using peer::testing::RecordingHandler;
using testsupport::WaitUntil;

base::Error invalid(std::string msg) {
  return base::Error(std::move(msg)).WithKind(std::string(kPublishInvalidArgKind));
}

/// Records each call with its arguments, fails the operations that can fail
/// with failWith, and holds PlayUpload until Release.
class FakePublish : public PublishService {
 public:
  base::Status failWith = base::Ok();
  bool holdUploads = false;

  base::Status AddApp(const v1::PublishApp& app) override { return note("AddApp " + app.app_id()); }
  v1::PublishAppStoreResult AppStore(const v1::PublishAppStore& req) override {
    (void)note("AppStore " + req.bundle_id());
    v1::PublishAppStoreResult r;
    r.set_error("listing of " + req.bundle_id());
    return r;
  }
  base::Result<v1::PublishAppleAppStatusResult> AppleAppStatus(const std::string& bundle_id,
                                                               const std::string& build_number) override {
    return result<v1::PublishAppleAppStatusResult>("AppleAppStatus " + bundle_id + " " + build_number);
  }
  v1::PublishAppleKeysResult AppleKeys(const v1::PublishAppleKeys& req) override {
    (void)note("AppleKeys " + req.revoke_key_id());
    return {};
  }
  base::Result<v1::PublishApplePrepareResult> ApplePrepareKey() override {
    return result<v1::PublishApplePrepareResult>("ApplePrepareKey");
  }
  v1::PublishAppleSetupResult AppleSetup(const v1::PublishAppleSetup& req) override {
    (void)note("AppleSetup " + req.app_name());
    return {};
  }
  v1::PublishAppleSetupCheckResult AppleSetupCheck() override {
    (void)note("AppleSetupCheck");
    return {};
  }
  v1::PublishAppleSignInResult AppleSignIn(const v1::PublishAppleSignIn& req) override {
    (void)note("AppleSignIn " + req.email());
    return {};
  }
  base::Result<v1::PublishIconCheckResult> CheckIcon(const std::string& project_path,
                                                     v1::PublishProvider provider) override {
    return result<v1::PublishIconCheckResult>("CheckIcon " + project_path + " " + std::to_string(provider));
  }
  base::Status DeleteCredential(v1::PublishProvider provider) override {
    return note("DeleteCredential " + std::to_string(provider));
  }
  base::Result<v1::PublishGooglePrepareResult> GooglePrepare() override {
    return result<v1::PublishGooglePrepareResult>("GooglePrepare");
  }
  v1::PublishAppListResult ListApps() override {
    (void)note("ListApps");
    v1::PublishAppListResult r;
    r.add_apps()->set_app_id("com.example.listed");
    return r;
  }
  base::Result<v1::PublishGoogleAppStatusResult> PlayAppStatus(const std::string& package_name,
                                                               const std::string& track) override {
    return result<v1::PublishGoogleAppStatusResult>("PlayAppStatus " + package_name + " " + track);
  }
  base::Result<v1::PublishGoogleUploadResult> PlayUpload(const std::string& package_name,
                                                         const std::string& project_path,
                                                         const std::string& track) override {
    std::unique_lock lk(mu_);
    uploadsStarted_++;
    cv_.notify_all();
    cv_.wait(lk, [&] { return !holdUploads; });
    lk.unlock();
    return result<v1::PublishGoogleUploadResult>("PlayUpload " + package_name + " " + project_path + " " + track);
  }
  base::Result<v1::PublishPreflightResult> Preflight(const std::string& project_path, v1::PublishProvider provider,
                                                     const std::string& app_id, const std::string& locale) override {
    return result<v1::PublishPreflightResult>("Preflight " + project_path + " " + std::to_string(provider) + " " +
                                              app_id + " " + locale);
  }
  base::Result<v1::PublishMetadataPushResult> PushMetadata(const std::string& project_path,
                                                           v1::PublishProvider provider, const std::string& app_id,
                                                           const std::string& locale) override {
    return result<v1::PublishMetadataPushResult>("PushMetadata " + project_path + " " + std::to_string(provider) + " " +
                                                 app_id + " " + locale);
  }
  base::Result<v1::PublishMetadata> ReadMetadata(const std::string& project_path, v1::PublishProvider provider,
                                                 const std::string& locale) override {
    auto r =
        result<v1::PublishMetadata>("ReadMetadata " + project_path + " " + std::to_string(provider) + " " + locale);
    if (r) r->set_locale(locale);
    return r;
  }
  base::Status RemoveApp(v1::PublishProvider provider, const std::string& app_id) override {
    return note("RemoveApp " + std::to_string(provider) + " " + app_id);
  }
  base::Result<v1::PublishReviewStatusResult> ReviewStatus(v1::PublishProvider provider, const std::string& app_id,
                                                           const std::string& track) override {
    return result<v1::PublishReviewStatusResult>("ReviewStatus " + std::to_string(provider) + " " + app_id + " " +
                                                 track);
  }
  base::Result<v1::PublishRolloutResult> Rollout(const v1::PublishRollout& req) override {
    return result<v1::PublishRolloutResult>("Rollout " + req.app_id());
  }
  base::Status SetCredential(const v1::PublishCredentialSet& req) override {
    return note("SetCredential " + std::string(req.has_apple() ? "apple" : "none"));
  }
  v1::PublishCredentialStatusResult Status() override {
    (void)note("Status");
    return {};
  }
  v1::PublishCredentialValidateResult Validate(v1::PublishProvider provider) override {
    (void)note("Validate " + std::to_string(provider));
    v1::PublishCredentialValidateResult r;
    r.set_valid(false);
    r.set_detail("no App Store Connect credential configured");
    return r;
  }
  base::Result<v1::PublishSubmitResult> Submit(const v1::PublishSubmit& req) override {
    return result<v1::PublishSubmitResult>("Submit " + req.app_id());
  }
  v1::PublishTestFlightResult TestFlight(const v1::PublishTestFlight& req) override {
    (void)note("TestFlight " + req.bundle_id());
    return {};
  }
  base::Status WriteMetadata(const std::string& project_path, v1::PublishProvider provider,
                             const v1::PublishMetadata* metadata) override {
    return note("WriteMetadata " + project_path + " " + std::to_string(provider) + " " +
                (metadata ? metadata->name() : "(none)"));
  }

  std::vector<std::string> Calls() {
    std::lock_guard lk(mu_);
    return calls_;
  }
  bool WaitForUpload(int n = 1) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(30), [&] { return uploadsStarted_ >= n; });
  }
  void Release() {
    std::lock_guard lk(mu_);
    holdUploads = false;
    cv_.notify_all();
  }

 private:
  base::Status note(std::string c) {
    std::lock_guard lk(mu_);
    calls_.push_back(std::move(c));
    return failWith;
  }
  template <typename T>
  base::Result<T> result(std::string c) {
    auto st = note(std::move(c));
    if (!st) return base::Fail(st.error());
    return T{};
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> calls_;
  int uploadsStarted_ = 0;
};

/// A "ctl" channel bound to a control object over the stand-in.
class CtlPublish : public ::testing::Test {
 protected:
  void Bind(bool featureOn = true, bool withService = true) {
    if (ch_) (void)ch_->Close();
    Deps deps;
    deps.Features.Publish = featureOn;
    if (withService) deps.Publish = svc_;
    ch_ = std::make_shared<FakeChannel>("ctl");
    ctl_ = ServeCtl(ch_, deps, std::make_shared<FakeOpener>(), base::Logger(std::make_shared<RecordingHandler>()),
                    nullptr);
  }
  void TearDown() override {
    svc_->Release();
    if (ch_) (void)ch_->Close();
  }

  uint64_t Send(v1::CtlRequest req) {
    req.set_req_id(++lastId_);
    ch_->Deliver(req.SerializeAsString());
    return lastId_;
  }
  /// The answers sent so far, in the order they left.
  std::vector<v1::CtlResponse> Answers() const {
    std::vector<v1::CtlResponse> out;
    for (const auto& m : ch_->Sent()) {
      v1::CtlResponse r;
      EXPECT_TRUE(r.ParseFromString(m));
      out.push_back(r);
    }
    return out;
  }
  std::optional<v1::CtlResponse> Answered(uint64_t id) const {
    for (auto& a : Answers())
      if (a.req_id() == id) return a;
    return std::nullopt;
  }
  v1::CtlResponse AnswerTo(uint64_t id) {
    std::optional<v1::CtlResponse> got;
    EXPECT_TRUE(WaitUntil([&] { return (got = Answered(id)).has_value(); }, std::chrono::seconds(30)))
        << "no answer to " << id;
    return got.value_or(v1::CtlResponse());
  }
  v1::CtlResponse Call(const v1::CtlRequest& req) { return AnswerTo(Send(req)); }

  std::shared_ptr<FakePublish> svc_ = std::make_shared<FakePublish>();
  std::shared_ptr<FakeChannel> ch_;
  std::shared_ptr<Ctl> ctl_;
  uint64_t lastId_ = 0;
};

using Resp = v1::CtlResponse;

/// One request of every kind, with the fields that the operation takes.
struct KindCase {
  std::string name;
  v1::CtlRequest req;
  std::string call;       ///< what the manager was asked
  Resp::BodyCase answer;  ///< the answer's kind on success
  enum { kRuleA, kRuleB, kResultOnly } rule;
};

std::vector<KindCase> EveryKind() {
  using v1::PUBLISH_PROVIDER_APPLE;
  using v1::PUBLISH_PROVIDER_GOOGLE;
  std::vector<KindCase> out;
  out.reserve(26);
  // The new case's request, to fill before the next case is added.
  auto add = [&](std::string name, std::string call, Resp::BodyCase answer, auto rule) -> v1::CtlRequest& {
    out.push_back({std::move(name), {}, std::move(call), answer, rule});
    return out.back().req;
  };
  const auto A = KindCase::kRuleA, B = KindCase::kRuleB, N = KindCase::kResultOnly;

  add("credential set", "SetCredential apple", Resp::kOk, A)
      .mutable_publish_credential_set()
      ->mutable_apple()
      ->set_key_id("K");
  add("credential delete", "DeleteCredential 2", Resp::kOk, B)
      .mutable_publish_credential_delete()
      ->set_provider(PUBLISH_PROVIDER_GOOGLE);
  add("credential status", "Status", Resp::kPublishCredentialStatusResult, N).mutable_publish_credential_status();
  add("credential validate", "Validate 1", Resp::kPublishCredentialValidateResult, N)
      .mutable_publish_credential_validate()
      ->set_provider(PUBLISH_PROVIDER_APPLE);
  {
    auto* r = add("apple app status", "AppleAppStatus com.example.app 7", Resp::kPublishAppleAppStatusResult, A)
                  .mutable_publish_apple_app_status();
    r->set_bundle_id("com.example.app");
    r->set_build_number("7");
  }
  add("apple prepare", "ApplePrepareKey", Resp::kPublishApplePrepareResult, A).mutable_publish_apple_prepare();
  add("google prepare", "GooglePrepare", Resp::kPublishGooglePrepareResult, A).mutable_publish_google_prepare();
  {
    auto* r = add("google upload", "PlayUpload com.example.app /p beta", Resp::kPublishGoogleUploadResult, A)
                  .mutable_publish_google_upload();
    r->set_package_name("com.example.app");
    r->set_project_path("/p");
    r->set_track("beta");
  }
  {
    auto* r =
        add("google app status", "PlayAppStatus com.example.app production", Resp::kPublishGoogleAppStatusResult, A)
            .mutable_publish_google_app_status();
    r->set_package_name("com.example.app");
    r->set_track("production");
  }
  {
    auto* r =
        add("metadata get", "ReadMetadata /p 2 de-DE", Resp::kPublishMetadataResult, A).mutable_publish_metadata_get();
    r->set_project_path("/p");
    r->set_provider(PUBLISH_PROVIDER_GOOGLE);
    r->set_locale("de-DE");
  }
  {
    auto* r = add("metadata set", "WriteMetadata /p 1 Quill", Resp::kOk, B).mutable_publish_metadata_set();
    r->set_project_path("/p");
    r->set_provider(PUBLISH_PROVIDER_APPLE);
    r->mutable_metadata()->set_name("Quill");
  }
  {
    auto* r = add("metadata push", "PushMetadata /p 1 com.example.app en-US", Resp::kPublishMetadataPushResult, A)
                  .mutable_publish_metadata_push();
    r->set_project_path("/p");
    r->set_provider(PUBLISH_PROVIDER_APPLE);
    r->set_app_id("com.example.app");
    r->set_locale("en-US");
  }
  {
    auto* r = add("icon check", "CheckIcon /p 2", Resp::kPublishIconCheckResult, A).mutable_publish_icon_check();
    r->set_project_path("/p");
    r->set_provider(PUBLISH_PROVIDER_GOOGLE);
  }
  {
    auto* r = add("preflight", "Preflight /p 2 com.example.app fr-FR", Resp::kPublishPreflightResult, A)
                  .mutable_publish_preflight();
    r->set_project_path("/p");
    r->set_provider(PUBLISH_PROVIDER_GOOGLE);
    r->set_app_id("com.example.app");
    r->set_locale("fr-FR");
  }
  add("submit", "Submit com.example.app", Resp::kPublishSubmitResult, A)
      .mutable_publish_submit()
      ->set_app_id("com.example.app");
  add("app add", "AddApp com.example.app", Resp::kOk, B)
      .mutable_publish_app_add()
      ->mutable_app()
      ->set_app_id("com.example.app");
  {
    auto* r = add("app remove", "RemoveApp 1 com.example.app", Resp::kOk, B).mutable_publish_app_remove();
    r->set_provider(PUBLISH_PROVIDER_APPLE);
    r->set_app_id("com.example.app");
  }
  add("app list", "ListApps", Resp::kPublishAppListResult, N).mutable_publish_app_list();
  {
    auto* r = add("review status", "ReviewStatus 2 com.example.app internal", Resp::kPublishReviewStatusResult, A)
                  .mutable_publish_review_status();
    r->set_provider(PUBLISH_PROVIDER_GOOGLE);
    r->set_app_id("com.example.app");
    r->set_track("internal");
  }
  add("rollout", "Rollout com.example.app", Resp::kPublishRolloutResult, A)
      .mutable_publish_rollout()
      ->set_app_id("com.example.app");
  add("apple setup check", "AppleSetupCheck", Resp::kPublishAppleSetupCheckResult, N)
      .mutable_publish_apple_setup_check();
  add("apple sign in", "AppleSignIn a@example.com", Resp::kPublishAppleSignInResult, N)
      .mutable_publish_apple_sign_in()
      ->set_email("a@example.com");
  add("apple setup", "AppleSetup Quill", Resp::kPublishAppleSetupResult, N)
      .mutable_publish_apple_setup()
      ->set_app_name("Quill");
  add("apple keys", "AppleKeys K1", Resp::kPublishAppleKeysResult, N)
      .mutable_publish_apple_keys()
      ->set_revoke_key_id("K1");
  add("test flight", "TestFlight com.example.app", Resp::kPublishTestFlightResult, N)
      .mutable_publish_test_flight()
      ->set_bundle_id("com.example.app");
  add("app store", "AppStore com.example.app", Resp::kPublishAppStoreResult, N)
      .mutable_publish_app_store()
      ->set_bundle_id("com.example.app");
  return out;
}

TEST_F(CtlPublish, EveryKindCallsItsOperationWithItsFieldsAndAnswersItsResult) {
  Bind();
  auto kinds = EveryKind();
  ASSERT_EQ(kinds.size(), 26u);
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.name);
    const size_t before = svc_->Calls().size();
    auto a = Call(k.req);
    EXPECT_EQ(a.body_case(), k.answer) << a.ShortDebugString();
    auto calls = svc_->Calls();
    ASSERT_EQ(calls.size(), before + 1);
    EXPECT_EQ(calls.back(), k.call);
  }

  // The listing comes back inside its own record; a failed check and a
  // result-only failure are results, not errors.
  v1::CtlRequest get = kinds[9].req;
  EXPECT_EQ(Call(get).publish_metadata_result().metadata().locale(), "de-DE");
  auto validate = Call(kinds[3].req);
  EXPECT_FALSE(validate.publish_credential_validate_result().valid());
  EXPECT_EQ(validate.publish_credential_validate_result().detail(), "no App Store Connect credential configured");
  EXPECT_EQ(Call(kinds[25].req).publish_app_store_result().error(), "listing of com.example.app");

  // A listing write without a listing hands the manager none.
  v1::CtlRequest bare;
  bare.mutable_publish_metadata_set()->set_project_path("/p");
  EXPECT_TRUE(Call(bare).has_ok());
  EXPECT_EQ(svc_->Calls().back(), "WriteMetadata /p 0 (none)");
}

TEST_F(CtlPublish, OnlyTheManagersOwnRefusalUnderRuleAIsAnInvalidArgument) {
  Bind();
  struct Failure {
    std::string name;
    base::Error err;
    int ruleA;  ///< the code of rule A (and of a credential set)
  } failures[] = {
      {"the refusal itself", invalid("unknown provider"), kCodeInvalidArgument},
      {"a wrapped refusal", base::Errorf("save: %w", invalid("app id is required")), kCodeInternal},
      {"any other failure", base::Error("Google Play answered 500"), kCodeInternal},
  };
  for (const auto& f : failures) {
    svc_->failWith = base::Fail(f.err);
    for (const auto& k : EveryKind()) {
      SCOPED_TRACE(f.name + ": " + k.name);
      auto a = Call(k.req);
      if (k.rule == KindCase::kResultOnly) {
        EXPECT_EQ(a.body_case(), k.answer) << a.ShortDebugString();
        continue;
      }
      ASSERT_EQ(a.body_case(), Resp::kError) << a.ShortDebugString();
      // okOrErr knows none of the manager's kinds: its refusals are code 4.
      EXPECT_EQ(a.error().code(), k.rule == KindCase::kRuleA ? f.ruleA : kCodeInternal);
      EXPECT_EQ(a.error().message(), f.err.message());
    }
  }
}

TEST_F(CtlPublish, WithoutTheFeatureOrTheManagerEveryKindIsCode5AtOnce) {
  const auto* body = v1::CtlRequest::descriptor()->FindOneofByName("body");
  ASSERT_NE(body, nullptr);
  struct Case {
    std::string name;
    bool featureOn, withService;
  } cases[] = {{"feature off", false, true}, {"no manager", true, false}};
  for (const auto& c : cases) {
    Bind(c.featureOn, c.withService);
    int kinds = 0;
    for (int i = 0; i < body->field_count(); i++) {
      const auto* f = body->field(i);
      if (!f->name().starts_with("publish_")) continue;
      SCOPED_TRACE(c.name + ": " + f->name());
      kinds++;
      v1::CtlRequest req;
      req.GetReflection()->MutableMessage(&req, f);
      const size_t before = ch_->SentCount();
      const uint64_t id = Send(req);
      // Answered inline, before the message callback returned.
      ASSERT_EQ(ch_->SentCount(), before + 1);
      auto a = Answered(id);
      ASSERT_TRUE(a.has_value());
      ASSERT_EQ(a->body_case(), Resp::kError) << a->ShortDebugString();
      EXPECT_EQ(a->error().code(), kCodeFeatureDisabled);
      EXPECT_EQ(a->error().message(), "publish feature is disabled on this agent");
    }
    EXPECT_EQ(kinds, 26);
  }
  EXPECT_TRUE(svc_->Calls().empty());
}

TEST_F(CtlPublish, ASlowUploadDoesNotHoldALaterListAnswer) {
  Bind();
  svc_->holdUploads = true;
  v1::CtlRequest upload;
  upload.mutable_publish_google_upload()->set_package_name("com.example.app");
  v1::CtlRequest list;
  list.mutable_publish_app_list();

  const uint64_t up = Send(upload);
  ASSERT_TRUE(svc_->WaitForUpload());
  const uint64_t ls = Send(list);
  auto listed = AnswerTo(ls);
  EXPECT_EQ(listed.publish_app_list_result().apps(0).app_id(), "com.example.listed");
  EXPECT_FALSE(Answered(up).has_value()) << "the upload answered before it was let go";

  svc_->Release();
  EXPECT_TRUE(AnswerTo(up).has_publish_google_upload_result());
  auto order = Answers();
  ASSERT_EQ(order.size(), 2u);
  EXPECT_EQ(order[0].req_id(), ls);
  EXPECT_EQ(order[1].req_id(), up);
}

TEST_F(CtlPublish, FiveSlowRequestsLeaveRoomForAnAnswerAtOnce) {
  Bind();
  svc_->holdUploads = true;
  std::vector<uint64_t> uploads;
  for (int i = 0; i < 5; i++) {
    v1::CtlRequest upload;
    upload.mutable_publish_google_upload()->set_package_name("com.example.app" + std::to_string(i));
    uploads.push_back(Send(upload));
  }
  v1::CtlRequest list;
  list.mutable_publish_app_list();
  const uint64_t ls = Send(list);
  EXPECT_EQ(AnswerTo(ls).publish_app_list_result().apps_size(), 1);
  EXPECT_TRUE(svc_->WaitForUpload(5)) << "not every slow request runs";
  for (uint64_t up : uploads) EXPECT_FALSE(Answered(up).has_value()) << up;

  svc_->Release();
  for (uint64_t up : uploads) EXPECT_TRUE(AnswerTo(up).has_publish_google_upload_result()) << up;
}

}  // namespace
}  // namespace quenlor::ctl
