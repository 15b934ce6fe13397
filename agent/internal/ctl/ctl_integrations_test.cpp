// The integrations group against a recording stand-in of the vault: which
// errors are invalid arguments, the trust key of a project named either way,
// the gate, and the deadline tasks. The running agent's requests against the
// real vault are tested end to end in integrations_e2e_test.cpp.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <vector>

#include "agent/internal/ctl/ctl_fixture_test.h"
#include "pkg/base/stop.h"
#include "quenlor/v1/integrations.pb.h"

namespace quenlor::ctl {
namespace {

base::Error invalid(std::string msg) {
  return base::Error(std::move(msg)).WithKind(std::string(kIntegrationsInvalidArgKind));
}

/// Records the projects and stops it is given and answers what it is told.
class FakeVault : public IntegrationsService {
 public:
  base::Status failWith = base::Ok();
  std::map<std::string, std::map<std::string, std::string>> trust;  // by key
  std::vector<std::string> calls;
  std::atomic<bool> stopRaisedAtCall{true};
  std::atomic<bool> deadlineRaised{false};

  base::Status SetCredential(const v1::SetIntegrationCredential& req) override {
    note("set " + req.credential().provider());
    return failWith;
  }
  v1::ListIntegrationsResult List() override {
    note("list");
    return {};
  }
  base::Status DeleteCredential(const std::string& p) override {
    note("delete " + p);
    return failWith;
  }
  v1::TestIntegrationResult Test(const std::string& p) override {
    note("test " + p);
    return {};
  }
  base::Status SetMcpTrust(const std::string& project, const std::string& name, const std::string& fp) override {
    note("trust " + project);
    trust[project][name] = fp;
    return failWith;
  }
  base::Status RemoveMcpTrust(const std::string& project, const std::string& name) override {
    note("untrust " + project);
    trust[project].erase(name);
    return failWith;
  }
  std::map<std::string, std::string> GetMcpTrust(const std::string& project) override {
    note("get trust " + project);
    return trust[project];
  }
  base::Result<std::string> GetGlobalMcp() override {
    note("get global");
    if (!failWith) return base::Fail(failWith.error());
    return std::string();
  }
  base::Status SetGlobalMcp(std::string_view) override {
    note("set global");
    return failWith;
  }
  base::Result<McpOAuthStarted> McpOAuthStart(const base::Stop& stop, const std::string& p, const std::string&,
                                              const std::string&) override {
    note("oauth start " + p);
    stopRaisedAtCall = stop.Raised();
    if (!failWith) return base::Fail(failWith.error());
    return McpOAuthStarted{"https://auth.example/authorize", "st"};
  }
  base::Status McpOAuthComplete(const base::Stop& stop, const std::string& p, const std::string&,
                                const std::string&) override {
    note("oauth complete " + p);
    // Waits for its deadline, as a token endpoint that never answers would.
    deadlineRaised = stop.WaitFor(std::chrono::seconds(60));
    return base::Fail("token endpoint: context deadline exceeded");
  }
  base::Result<v1::CliLoginStatusResult> CliLoginStatus(const base::Stop&, const std::string& p) override {
    note("cli status " + p);
    if (!failWith) return base::Fail(failWith.error());
    v1::CliLoginStatusResult r;
    r.set_signed_in(true);
    return r;
  }
  base::Result<v1::CliLoginStartResult> CliLoginStart(const base::Stop&, const std::string& p) override {
    note("cli start " + p);
    if (!failWith) return base::Fail(failWith.error());
    return v1::CliLoginStartResult{};
  }
  base::Result<v1::CliLoginCompleteResult> CliLoginComplete(const base::Stop&, const std::string& p,
                                                            const std::string&, const std::string&) override {
    note("cli complete " + p);
    if (!failWith) return base::Fail(failWith.error());
    return v1::CliLoginCompleteResult{};
  }
  base::Status CliLoginCancel(const std::string& p, const std::string&) override {
    note("cli cancel " + p);
    return failWith;
  }

  std::vector<std::string> Calls() {
    std::lock_guard lk(mu_);
    return calls;
  }

 private:
  void note(std::string c) {
    std::lock_guard lk(mu_);
    calls.push_back(std::move(c));
  }
  std::mutex mu_;
};

class CtlIntegrations : public testing::CtlFixture {
 protected:
  void Bind(bool featureOn = true, SignInDeadlines signIns = {}) {
    Deps deps;
    deps.Files = files_;
    deps.Integrations = vault_;
    deps.SignIns = signIns;
    deps.Features.Integrations = featureOn;
    BindCtl(deps);
  }
  std::shared_ptr<FakeVault> vault_ = std::make_shared<FakeVault>();
};

v1::CtlRequest credential(std::string provider) {
  v1::CtlRequest req;
  req.mutable_set_integration_credential()->mutable_credential()->set_provider(std::move(provider));
  return req;
}

TEST_F(CtlIntegrations, OnlyTheVaultsOwnRefusalIsAnInvalidArgument) {
  Bind();
  v1::CtlRequest del;
  del.mutable_delete_integration()->set_provider("linear");
  v1::CtlRequest start;
  start.mutable_mcp_oauth_start()->set_provider("linear");
  v1::CtlRequest status;
  status.mutable_cli_login_status()->set_provider("firebase");
  struct Case {
    std::string name;
    v1::CtlRequest req;
    base::Error err;
    int code;
  } cases[] = {
      {"rule A, the refusal itself", credential(""), invalid("provider is required"), kCodeInvalidArgument},
      {"rule A, a wrapped refusal", credential("x"), base::Errorf("save: %w", invalid("bad")), kCodeInternal},
      {"rule A, any other failure", credential("x"), base::Error("disk full"), kCodeInternal},
      {"rule A on a task", start, invalid("mcp_spec is required"), kCodeInvalidArgument},
      {"rule A on a task, other failure", status, base::Error("npx not found"), kCodeInternal},
      // okOrErr knows no vault kinds: its refusals are general failures.
      {"okOrErr, a refusal", del, invalid("provider is required"), kCodeInternal},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vault_->failWith = base::Fail(c.err);
    auto a = Call(c.req);
    ASSERT_EQ(a.body_case(), v1::CtlResponse::kError) << a.ShortDebugString();
    EXPECT_EQ(a.error().code(), c.code);
    EXPECT_EQ(a.error().message(), c.err.message());
  }
}

TEST_F(CtlIntegrations, AProjectNamedByItsRootPathOrItsFolderReachesOneTrustEntry) {
  std::filesystem::create_directories(root_ + "/app");
  Bind();
  v1::CtlRequest set;
  set.mutable_set_mcp_trust()->set_project("app");
  set.mutable_set_mcp_trust()->set_name("db");
  set.mutable_set_mcp_trust()->set_fingerprint("f00d");
  ASSERT_TRUE(Call(set).has_ok());

  auto located = files_->Locate("app");
  ASSERT_TRUE(located) << located.error().message();
  v1::CtlRequest get;
  get.mutable_get_mcp_trust()->set_project(*located);
  auto a = Call(get);
  ASSERT_TRUE(a.has_get_mcp_trust_result()) << a.ShortDebugString();
  EXPECT_EQ(a.get_mcp_trust_result().servers().at("db"), "f00d");

  // A path the files service refuses is the key as sent.
  get.mutable_get_mcp_trust()->set_project("two\nlines");
  (void)Call(get);
  EXPECT_EQ(vault_->Calls().back(), "get trust two\nlines");
  EXPECT_EQ(vault_->Calls().front(), "trust " + *located);
}

TEST_F(CtlIntegrations, TheFeatureOffAnswersCode5AndLeavesTheVaultAlone) {
  Bind(false);
  v1::CtlRequest start;
  start.mutable_mcp_oauth_start()->set_provider("linear");
  for (const auto& req : {credential("x"), start}) {
    auto a = Call(req);
    ASSERT_EQ(a.body_case(), v1::CtlResponse::kError);
    EXPECT_EQ(a.error().code(), kCodeFeatureDisabled);
    EXPECT_EQ(a.error().message(), "integrations feature is disabled on this agent");
  }
  EXPECT_TRUE(vault_->Calls().empty());
}

TEST_F(CtlIntegrations, ASignInRunsOnATaskUnderItsOwnDeadlineAndAnswersOnce) {
  SignInDeadlines short_deadlines;
  short_deadlines.McpOAuth = std::chrono::seconds(1);
  Bind(true, short_deadlines);
  v1::CtlRequest complete;
  complete.mutable_mcp_oauth_complete()->set_provider("linear");
  const uint64_t slow = Send(complete);
  // The channel keeps serving while the sign-in waits.
  v1::CtlRequest list;
  list.mutable_list_integrations();
  EXPECT_TRUE(Call(list).has_list_integrations_result());
  v1::CtlRequest start;
  start.mutable_mcp_oauth_start()->set_provider("linear");
  vault_->failWith = base::Ok();
  auto s = Call(start);
  ASSERT_TRUE(s.has_mcp_oauth_start_result()) << s.ShortDebugString();
  EXPECT_EQ(s.mcp_oauth_start_result().state(), "st");
  EXPECT_FALSE(vault_->stopRaisedAtCall);

  // The sign-in's deadline ends the wait; its failure is the one answer.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return vault_->deadlineRaised.load(); }, std::chrono::seconds(45)));
  auto a = AnswerTo(slow);
  ASSERT_EQ(a.body_case(), v1::CtlResponse::kError) << a.ShortDebugString();
  EXPECT_EQ(a.error().code(), kCodeInternal);
  EXPECT_TRUE(vault_->deadlineRaised);
  int answers = 0;
  for (const auto& m : ch_->Sent()) {
    v1::CtlResponse r;
    if (r.ParseFromString(m) && r.req_id() == slow) answers++;
  }
  EXPECT_EQ(answers, 1);
}

}  // namespace
}  // namespace quenlor::ctl
