// The source-host sign-in and repository-creation kinds of the control
// channel, against a git service whose sign-in store talks to a loopback
// stand-in of the host, with a stand-in gh first on the search path.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>

#include "agent/internal/ctl/ctl.h"
#include "agent/internal/ctl/git_resolver.h"
#include "agent/internal/files/files.h"
#include "agent/internal/git/git.h"
#include "agent/internal/git/git_test_support.h"
#include "agent/internal/git/signin.h"
#include "agent/internal/peer/fake_channel_test.h"
#include "pkg/base/strings.h"
#include "quenlor/v1/control.pb.h"
#include "testsupport/scoped_env.h"
#include "testsupport/standin.h"
#include "testsupport/tempdir.h"

namespace quenlor::ctl {
namespace {

namespace fs = std::filesystem;
using git::testing::Git;
using git::testing::ReadFile;
using git::testing::WriteFile;
using peer::testing::FakeChannel;
using peer::testing::FakeOpener;
using peer::testing::RecordingHandler;
using testsupport::StandIn;
using testsupport::WaitUntil;
using R = v1::CtlRequest;
using A = v1::CtlResponse;

class CtlSignIn : public git::testing::GitTest {
 protected:
  void SetUp() override {
    GitTest::SetUp();
    host_.Route("GET", "/user", [](const StandIn::Request& req) {
      if (req.Header("Authorization") == "Bearer gho_good") return StandIn::Reply::JSON(200, R"({"login":"octocat"})");
      return StandIn::Reply::JSON(401, "{}");
    });
    host_.Route("POST", "/login/oauth/access_token", [this](const StandIn::Request&) {
      return StandIn::Reply(200, approved_ ? "access_token=gho_good" : "error=authorization_pending");
    });
    auto s = files::Service::New(root_);
    ASSERT_TRUE(s) << s.error().message();
    files_ = *s;
    git::HostOptions o;
    o.webURL = host_.URL();
    o.apiURL = host_.URL();
    o.clientID = "Iv1.0123456789abcdef";
    o.second = std::chrono::milliseconds(20);
    config_ = tmp_.Join("config");
    auto store = git::NewAuth(config_, o);
    ASSERT_TRUE(store) << store.error().message();
    store_ = *store;
    Bind(NewFilesGit(files_, store_));
  }
  void TearDown() override {
    if (ch_) (void)ch_->Close();
    host_.Stop();
  }
  void Bind(std::shared_ptr<git::Service> svc) {
    if (ch_) (void)ch_->Close();
    Deps deps;
    deps.Features.Files = true;
    deps.Features.Git = true;
    deps.Files = files_;
    deps.Git = std::move(svc);
    ch_ = std::make_shared<FakeChannel>("ctl");
    auto c = NewCtl(deps, std::make_shared<FakeOpener>(), base::Logger(std::make_shared<RecordingHandler>()), nullptr);
    c->Bind(ch_);
    ctl_ = c;
  }
  A Call(R req) {
    req.set_req_id(++lastId_);
    const uint64_t id = lastId_;
    ch_->Deliver(req.SerializeAsString());
    A found;
    EXPECT_TRUE(WaitUntil(
        [&] {
          for (const auto& m : ch_->Sent()) {
            A r;
            if (r.ParseFromString(m) && r.req_id() == id) {
              found = r;
              return true;
            }
          }
          return false;
        },
        std::chrono::seconds(30)))
        << "no answer to " << req.ShortDebugString();
    return found;
  }
  static R Kind(void (*set)(R&)) {
    R r;
    set(r);
    return r;
  }
  static R Token(const std::string& token) {
    R r;
    r.mutable_github_auth_token()->set_token(token);
    return r;
  }
  static R Create(const std::string& path, const std::string& name, bool priv) {
    R r;
    r.mutable_github_repo_create()->set_path(path);
    r.mutable_github_repo_create()->set_name(name);
    r.mutable_github_repo_create()->set_private_(priv);
    return r;
  }
  void ExpectError(const A& a, int code, const std::string& message) {
    ASSERT_EQ(a.body_case(), A::kError) << a.ShortDebugString();
    EXPECT_EQ(static_cast<int>(a.error().code()), code);
    EXPECT_EQ(a.error().message(), message);
  }

  StandIn host_;
  std::atomic<bool> approved_{false};
  std::string config_;
  std::shared_ptr<files::Service> files_;
  std::shared_ptr<git::AuthStore> store_;
  std::shared_ptr<FakeChannel> ch_;
  std::shared_ptr<Ctl> ctl_;
  uint64_t lastId_ = 0;
};

const auto kStatus = [](R& r) { r.mutable_github_auth_status(); };
const auto kStart = [](R& r) { r.mutable_git_auth_device_start(); };
const auto kFinish = [](R& r) { r.mutable_git_auth_device_finish(); };
const auto kLogout = [](R& r) { r.mutable_git_auth_logout(); };

TEST_F(CtlSignIn, ADeviceSignInFromStartToSignOut) {
  A a = Call(Kind(kFinish));
  ASSERT_EQ(a.body_case(), A::kGitAuthDeviceFinishResult);
  EXPECT_EQ(a.git_auth_device_finish_result().error(), "no device flow in progress");

  host_.Script("POST", "/login/device/code",
               {StandIn::Reply(200, "device_code=d1&user_code=WDJB-MJHT&verification_uri=https%3A%2F%2Fgithub.com%"
                                    "2Flogin%2Fdevice&expires_in=900&interval=1")});
  a = Call(Kind(kStart));
  ASSERT_EQ(a.body_case(), A::kGitAuthDeviceStartResult) << a.ShortDebugString();
  EXPECT_EQ(a.git_auth_device_start_result().user_code(), "WDJB-MJHT");
  EXPECT_EQ(a.git_auth_device_start_result().verification_uri(), "https://github.com/login/device");
  EXPECT_EQ(a.git_auth_device_start_result().expires_in(), 900);

  a = Call(Kind(kFinish));
  ASSERT_EQ(a.body_case(), A::kGitAuthDeviceFinishResult);
  EXPECT_FALSE(a.git_auth_device_finish_result().complete());
  EXPECT_EQ(a.git_auth_device_finish_result().error(), "");

  approved_ = true;
  ASSERT_TRUE(WaitUntil(
      [&] {
        a = Call(Kind(kFinish));
        return a.git_auth_device_finish_result().complete();
      },
      std::chrono::seconds(30)));
  EXPECT_EQ(a.git_auth_device_finish_result().username(), "octocat");
  a = Call(Kind(kStatus));
  ASSERT_EQ(a.body_case(), A::kGithubAuthStatusResult);
  EXPECT_TRUE(a.github_auth_status_result().installed());
  EXPECT_TRUE(a.github_auth_status_result().authenticated());
  EXPECT_EQ(a.github_auth_status_result().username(), "octocat");
  // No answer carries the token.
  for (const auto& m : ch_->Sent()) EXPECT_EQ(m.find("gho_good"), std::string::npos);

  EXPECT_EQ(Call(Kind(kLogout)).body_case(), A::kOk);
  EXPECT_FALSE(Call(Kind(kStatus)).github_auth_status_result().authenticated());
  EXPECT_EQ(Call(Kind(kFinish)).git_auth_device_finish_result().error(), "no device flow in progress");
  EXPECT_FALSE(fs::exists(config_ + "/git-credentials.json"));
}

TEST_F(CtlSignIn, TokensAndRefusedStarts) {
  ExpectError(Call(Token("gho_wrong")), 4, "invalid token: github API returned 401");
  EXPECT_EQ(Call(Token("gho_good")).body_case(), A::kOk);
  EXPECT_EQ(Call(Kind(kStatus)).github_auth_status_result().username(), "octocat");
  EXPECT_TRUE(store_->IsAuthenticated());
  EXPECT_EQ(Call(Token("")).body_case(), A::kOk);
  EXPECT_FALSE(store_->IsAuthenticated());

  host_.Script("POST", "/login/device/code",
               {StandIn::Reply(400, "error=unauthorized_client&error_description=Bad+client")});
  ExpectError(Call(Kind(kStart)), 4, "github: unauthorized_client — Bad client");
}

TEST_F(CtlSignIn, RepositoryCreationThroughGh) {
  // The search path holds git and, later, the stand-in gh: never a real gh.
  const std::string bin = tmp_.Join("bin");
  fs::create_directories(bin);
  for (const std::string& dir : base::Split(base::Getenv("PATH"), ':')) {
    if (::access((dir + "/git").c_str(), X_OK) == 0) {
      fs::create_symlink(dir + "/git", bin + "/git");
      break;
    }
  }
  testsupport::ScopedEnv path("PATH", bin);
  const std::string app = Folder("app", true);

  ExpectError(Call(Create("/app", "app", false)), 3, git::ErrNoGHCLI.message());

  WriteFile(bin + "/gh",
            "#!/bin/sh\n"
            "printf '%s\\n' \"$@\" > \"$GH_ARGS\"\n"
            "if [ -n \"$GH_ERR\" ]; then echo \"$GH_ERR\" >&2; exit 1; fi\n"
            "echo https://github.com/octocat/app\n");
  ::chmod((bin + "/gh").c_str(), 0755);
  testsupport::ScopedEnv args("GH_ARGS", tmp_.Join("gh-args"));
  A a = Call(Create("/app", "app", true));
  ASSERT_EQ(a.body_case(), A::kGithubRepoCreateResult) << a.ShortDebugString();
  EXPECT_EQ(a.github_repo_create_result().url(), "https://github.com/octocat/app");
  EXPECT_EQ(a.github_repo_create_result().clone_url(), "https://github.com/octocat/app.git");
  EXPECT_EQ(ReadFile(tmp_.Join("gh-args")),
            "repo\ncreate\napp\n--source\n" + app + "\n--remote\norigin\n--private\n--push\n");

  {
    testsupport::ScopedEnv err("GH_ERR", "You are not logged into any GitHub hosts. Run gh auth login");
    ExpectError(Call(Create("/app", "app", false)), 3, git::ErrGHNoAuth.message());
  }
  {
    testsupport::ScopedEnv err("GH_ERR", "HTTP 422: Repository creation failed.");
    ExpectError(Call(Create("/app", "app", false)), 4, "gh repo create: HTTP 422: Repository creation failed.");
  }
  // A path out of the files root keeps the files service's code, and gh
  // is not started.
  const std::string outside = Folder("../outside-repo", true);
  fs::create_directory_symlink(outside, root_ + "/up");
  fs::remove(tmp_.Join("gh-args"));
  ExpectError(Call(Create("/up", "app", false)), 2, "files: path escapes root");
  EXPECT_FALSE(fs::exists(tmp_.Join("gh-args")));
}

TEST_F(CtlSignIn, AServiceWithoutAStore) {
  Bind(NewFilesGit(files_, nullptr));
  A a = Call(Kind(kStatus));
  ASSERT_EQ(a.body_case(), A::kGithubAuthStatusResult);
  EXPECT_TRUE(a.github_auth_status_result().installed());
  EXPECT_FALSE(a.github_auth_status_result().authenticated());
  ExpectError(Call(Token("gho_good")), 4, "auth not initialized");
  ExpectError(Call(Kind(kStart)), 4, "auth not initialized");
  ExpectError(Call(Kind(kLogout)), 4, "auth not initialized");
  a = Call(Kind(kFinish));
  ASSERT_EQ(a.body_case(), A::kGitAuthDeviceFinishResult);
  EXPECT_EQ(a.git_auth_device_finish_result().error(), "auth not initialized");
}

}  // namespace
}  // namespace quenlor::ctl
