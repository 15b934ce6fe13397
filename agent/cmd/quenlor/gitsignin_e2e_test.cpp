// The running agent program keeps the source-host sign-in of its
// configuration folder: a stored token is loaded at start (its file made
// owner-only), the askpass script is written, git run for a local client
// asks that script (which keeps the token from any remote but the source
// host), and a sign-out through the control channel forgets the token and
// its file. The token never shows in the agent's log.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "agent/cmd/quenlor/agent_process_test.h"
#include "agent/cmd/quenlor/frame_client_test.h"
#include "agent/internal/git/git_test_support.h"
#include "agent/internal/git/signin.h"
#include "agent/internal/ctl/git_requests_test.h"
#include "quenlor/v1/control.pb.h"
#include "testsupport/closed_port.h"
#include "testsupport/scoped_env.h"
#include "testsupport/standin.h"

namespace quenlor::cmd {
namespace {

using git::testing::Git;
using git::testing::ReadFile;
using git::testing::WriteFile;
using ctl::testing::Make;
using testsupport::StandIn;
using R = v1::CtlRequest;
using A = v1::CtlResponse;

mode_t ModeOf(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

class GitSignInE2E : public git::testing::GitTest {
 protected:
  void Start() {
    const std::string cfg = cfgDir_ + "/config.toml";
    WriteFile(cfg, "log_level = \"debug\"\ndevice_id = \"dev-git\"\ndevice_token = \"tok\"\napi_url = \"" +
                       api_.URL() + "\"\n[files]\nroot = \"" + root_ + "\"\n");
    agent_ = std::make_unique<AgentProcess>(std::vector<std::string>{"--config", cfg, "run"});
    ASSERT_TRUE(agent_->Saw("msg=\"local client socket listening\"")) << agent_->err();
    client_ = std::make_unique<FrameClient>(cfgDir_, "git sign-in test", true);
    ASSERT_TRUE(client_->ready()) << agent_->err();
  }
  A Ask(const R& req) {
    auto a = client_->Call(req);
    EXPECT_TRUE(a.has_value()) << agent_->err();
    return a.value_or(A());
  }

  testsupport::ClosedPort api_;
  std::string cfgDir_ = tmp_.Join("cfg");
  std::unique_ptr<AgentProcess> agent_;
  std::unique_ptr<FrameClient> client_;
};

TEST_F(GitSignInE2E, AStoredTokenIsUsedOnlyForTheSourceHostAndASignOutForgetsIt) {
  testsupport::ScopedEnv a{"http_proxy", nullptr}, b{"HTTP_PROXY", nullptr}, c{"all_proxy", nullptr},
      d{"ALL_PROXY", nullptr};
  std::filesystem::create_directories(cfgDir_);
  const std::string cred = cfgDir_ + "/git-credentials.json";
  WriteFile(cred, R"({"token":"gho_e2e_secret","username":"octocat"})");
  ::chmod(cred.c_str(), 0644);

  // A remote that is not the source host and asks for credentials.
  StandIn other;
  other.Route("*", "/repo.git/*", [](const StandIn::Request&) {
    return StandIn::Reply(401, "", {{"WWW-Authenticate", "Basic realm=\"git\""}});
  });
  const std::string app = Folder("app", true);
  Git(app, {"remote", "add", "other", other.URL() + "/repo.git"});

  Start();
  A status = Ask(Make([](R& r) { r.mutable_github_auth_status(); }));
  ASSERT_EQ(status.body_case(), A::kGithubAuthStatusResult) << status.ShortDebugString();
  EXPECT_TRUE(status.github_auth_status_result().authenticated());
  EXPECT_EQ(status.github_auth_status_result().username(), "octocat");
  EXPECT_EQ(ModeOf(cred), 0600u);
  const std::string askpass = cfgDir_ + "/git-askpass.sh";
  EXPECT_EQ(ReadFile(askpass), git::AskpassScript("https://github.com"));
  EXPECT_EQ(ModeOf(askpass), 0700u);

  // git asks the askpass script (without one it would say that it cannot
  // prompt), which answers this remote with nothing: no credentials go out.
  A fetch = Ask(Make([](R& r) {
    r.mutable_git_fetch()->set_path("/app");
    r.mutable_git_fetch()->set_remote("other");
  }));
  ASSERT_EQ(fetch.body_case(), A::kError) << fetch.ShortDebugString();
  EXPECT_NE(fetch.error().message().find("Authentication failed"), std::string::npos) << fetch.error().message();
  EXPECT_FALSE(other.Requests().empty());
  for (const auto& req : other.Requests()) EXPECT_EQ(req.Header("Authorization"), "");

  EXPECT_EQ(Ask(Make([](R& r) { r.mutable_git_auth_logout(); })).body_case(), A::kOk);
  status = Ask(Make([](R& r) { r.mutable_github_auth_status(); }));
  EXPECT_FALSE(status.github_auth_status_result().authenticated());
  EXPECT_FALSE(std::filesystem::exists(cred));
  A finish = Ask(Make([](R& r) { r.mutable_git_auth_device_finish(); }));
  EXPECT_EQ(finish.git_auth_device_finish_result().error(), "no device flow in progress");

  EXPECT_EQ(agent_->err().find("gho_e2e_secret"), std::string::npos);
}

}  // namespace
}  // namespace quenlor::cmd
