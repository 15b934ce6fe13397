// Repository creation through a stand-in gh first on the search path (it
// records its arguments, its environment and the commit it found, and
// answers as the test tells it), and the service's sign-in operations with
// and without a store.
#include <sys/stat.h>

#include <filesystem>

#include "agent/internal/git/git_test_support.h"
#include "agent/internal/git/signin.h"
#include "pkg/base/strings.h"
#include "testsupport/scoped_env.h"
#include "testsupport/standin.h"

namespace quenlor::git::testing {
namespace {
namespace fs = std::filesystem;
using testsupport::ScopedEnv;
using testsupport::StandIn;

/// Records one argument per line in $GH_RECORD/args, GH_TOKEN and GH_HOST
/// in $GH_RECORD/env, and the folder's commit in $GH_RECORD/head; with
/// $GH_COMMIT, runs a git of its own (a commit, as its push stands for);
/// then prints $GH_OUT, or fails with $GH_ERR.
constexpr const char* kFakeGH = R"(#!/bin/sh
for a in "$@"; do printf '%s\n' "$a"; done > "$GH_RECORD/args"
printf 'token=%s\nhost=%s\n' "${GH_TOKEN-unset}" "${GH_HOST-unset}" > "$GH_RECORD/env"
git rev-parse HEAD > "$GH_RECORD/head" 2>/dev/null
if [ -n "$GH_COMMIT" ]; then git commit -q --allow-empty -m "$GH_COMMIT"; fi
if [ -n "$GH_ERR" ]; then printf '%s\n' "$GH_ERR" >&2; exit 1; fi
printf '%s\n' "$GH_OUT"
)";

class RepoCreate : public GitTest {
 protected:
  void SetUp() override {
    GitTest::SetUp();
    bin_ = tmp_.Join("bin");
    record_ = tmp_.Join("record");
    fs::create_directories(bin_);
    fs::create_directories(record_);
    fs::create_symlink(Trim(RunWhich("git")), bin_ + "/git");
    fs::create_symlink("/bin/sh", bin_ + "/sh");
    path_ = std::make_unique<ScopedEnv>("PATH", bin_);
    recordEnv_ = std::make_unique<ScopedEnv>("GH_RECORD", record_);
    out_ = std::make_unique<ScopedEnv>("GH_OUT", "https://github.com/octocat/app");
  }
  static std::string RunWhich(const std::string& name) {
    for (const std::string& dir : base::Split(base::Getenv("PATH"), ':')) {
      if (::access((dir + "/" + name).c_str(), X_OK) == 0) return dir + "/" + name;
    }
    return name;
  }
  void InstallGH() {
    WriteFile(bin_ + "/gh", kFakeGH);
    ::chmod((bin_ + "/gh").c_str(), 0755);
  }
  std::vector<std::string> Args() { return base::Split(Trim(ReadFile(record_ + "/args")), '\n'); }

  std::string bin_, record_;
  std::unique_ptr<ScopedEnv> path_, recordEnv_, out_;
};

TEST_F(RepoCreate, AFolderWithoutCommitsIsCommittedWholeThenCreatedAndPushed) {
  InstallGH();
  const std::string app = Folder("app");
  Git(app, {"init", "-q"});
  WriteFile(app + "/a.txt", "a\n");
  WriteFile(app + "/sub/b.txt", "b\n");

  auto r = svc_->GitHubRepoCreate("app", "my-app", true, "An app");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->url(), "https://github.com/octocat/app");
  EXPECT_EQ(r->clone_url(), "https://github.com/octocat/app.git");
  const std::vector<std::string> want = {"repo",   "create",  "my-app",      "--source", app,
                                         "--remote", "origin", "--private", "--description",
                                         "An app", "--push"};
  EXPECT_EQ(Args(), want);
  // Without a store gh gets no token.
  EXPECT_EQ(ReadFile(record_ + "/env"), "token=unset\nhost=unset\n");
  // gh found the first commit, with everything in it.
  EXPECT_EQ(Trim(ReadFile(record_ + "/head")), Head(app));
  EXPECT_EQ(Trim(Git(app, {"log", "--format=%s"})), "Initial commit");
  EXPECT_EQ(Git(app, {"ls-tree", "-r", "--name-only", "HEAD"}), "a.txt\nsub/b.txt\n");
  EXPECT_EQ(Git(app, {"status", "--porcelain"}), "");
}

TEST_F(RepoCreate, OnlyTheStagedFilesWhenSomeAreAndTheAgentsIdentityWhenThereIsNone) {
  InstallGH();
  // No identity anywhere, and git may not guess one.
  WriteFile(base::Getenv("HOME") + "/.gitconfig", "[user]\n\tuseConfigOnly = true\n[init]\n\tdefaultBranch = main\n");
  ScopedEnv noName("GIT_AUTHOR_NAME", nullptr), noMail("GIT_AUTHOR_EMAIL", nullptr), noEmail("EMAIL", nullptr),
      noCName("GIT_COMMITTER_NAME", nullptr), noCMail("GIT_COMMITTER_EMAIL", nullptr);
  const std::string app = Folder("app");
  Git(app, {"init", "-q"});
  WriteFile(app + "/staged.txt", "s\n");
  WriteFile(app + "/loose.txt", "l\n");
  Git(app, {"add", "staged.txt"});

  ScopedEnv url("GH_OUT", "https://github.com/octocat/app.git\n");
  auto r = svc_->GitHubRepoCreate("app", "app", false, "");
  ASSERT_TRUE(r) << r.error().message();
  // An address ending in ".git" is both.
  EXPECT_EQ(r->url(), "https://github.com/octocat/app.git");
  EXPECT_EQ(r->clone_url(), r->url());
  const std::vector<std::string> want = {"repo", "create", "app", "--source", app, "--remote", "origin", "--public",
                                         "--push"};
  EXPECT_EQ(Args(), want);
  EXPECT_EQ(Git(app, {"ls-tree", "-r", "--name-only", "HEAD"}), "staged.txt\n");
  EXPECT_EQ(Trim(Git(app, {"log", "--format=%an <%ae>"})), "Quenlor <agent@quenlor.local>");
  EXPECT_EQ(Git(app, {"status", "--porcelain"}), "?? loose.txt\n");
}

TEST_F(RepoCreate, AnExistingHistoryIsLeftAsItIs) {
  InstallGH();
  const std::string app = Folder("app", true);
  const std::string before = Head(app);
  WriteFile(app + "/dirty.txt", "d\n");
  ASSERT_TRUE(svc_->GitHubRepoCreate("app", "app", false, ""));
  EXPECT_EQ(Head(app), before);
  EXPECT_EQ(Git(app, {"status", "--porcelain"}), "?? dirty.txt\n");
}

TEST_F(RepoCreate, TheGitThatGhStartsRunsNoHookWithExecOff) {
  InstallGH();
  const std::string app = Folder("app", true);
  const std::string marker = tmp_.Join("hook-ran");
  WriteFile(app + "/.git/hooks/pre-commit", "#!/bin/sh\n: > '" + marker + "'\n");
  ::chmod((app + "/.git/hooks/pre-commit").c_str(), 0755);
  ScopedEnv commit("GH_COMMIT", "from gh");
  svc_->exec_allowed = false;
  ASSERT_TRUE(svc_->GitHubRepoCreate("app", "app", false, ""));
  EXPECT_EQ(Trim(Git(app, {"log", "-1", "--format=%s"})), "from gh");
  EXPECT_FALSE(fs::exists(marker));
  // Where the agent may run programs, the hook runs as ever.
  svc_->exec_allowed = true;
  ASSERT_TRUE(svc_->GitHubRepoCreate("app", "app", false, ""));
  EXPECT_TRUE(fs::exists(marker));
}

TEST_F(RepoCreate, FailuresAndRefusals) {
  const std::string app = Folder("app", true);
  const std::string before = Head(app);

  // No gh on the search path.
  auto r = svc_->GitHubRepoCreate("app", "app", false, "");
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrNoGHCLI)) << r.error().message();

  InstallGH();
  struct Case {
    std::string err;
    bool notSignedIn;
    std::string message;
  } cases[] = {
      {"You are not logged into any GitHub hosts. To log in, run: gh auth login", true, ""},
      {"To get started with GitHub CLI, please run:  gh auth login", true, ""},
      {"GraphQL: Name already exists on this account (createRepository)", false,
       "gh repo create: GraphQL: Name already exists on this account (createRepository)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    ScopedEnv err("GH_ERR", c.err);
    r = svc_->GitHubRepoCreate("app", "app", false, "");
    ASSERT_FALSE(r);
    EXPECT_EQ(Is(r.error(), ErrGHNoAuth), c.notSignedIn) << r.error().message();
    if (!c.notSignedIn) {
      EXPECT_EQ(r.error().message(), c.message);
    }
  }

  // A name gh would read as an option, and a path out of the root: gh is
  // never started.
  fs::remove(record_ + "/args");
  r = svc_->GitHubRepoCreate("app", "--public", true, "");
  ASSERT_FALSE(r);
  r = svc_->GitHubRepoCreate("../outside", "app", true, "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "path leaves the files root");
  EXPECT_FALSE(fs::exists(record_ + "/args"));
  EXPECT_EQ(Head(app), before);
}

TEST_F(RepoCreate, TheStoresTokenGoesToGhAndTheServiceReachesTheStore) {
  InstallGH();
  StandIn host;
  host.Route("GET", "/user", [](const StandIn::Request& req) {
    if (req.Header("Authorization") == "Bearer gho_pasted") return StandIn::Reply::JSON(200, R"({"login":"octocat"})");
    return StandIn::Reply::JSON(401, "{}");
  });
  HostOptions o;
  o.webURL = host.URL();
  o.apiURL = host.URL();
  o.ghHost = "github.example";
  o.clientID = "Iv1.0123456789abcdef";
  auto made = NewAuth(tmp_.Join("config"), o);
  ASSERT_TRUE(made) << made.error().message();
  Service svc(resolver_, *made);
  const std::string app = Folder("app", true);

  auto status = svc.GitHubAuthStatus();
  EXPECT_TRUE(status.installed());
  EXPECT_FALSE(status.authenticated());
  auto st = svc.GitHubAuthToken("gho_wrong");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "invalid token: github API returned 401");
  ASSERT_TRUE(svc.GitHubAuthToken("gho_pasted"));
  status = svc.GitHubAuthStatus();
  EXPECT_TRUE(status.authenticated());
  EXPECT_EQ(status.username(), "octocat");

  ASSERT_TRUE(svc.GitHubRepoCreate("app", "app", false, ""));
  EXPECT_EQ(ReadFile(record_ + "/env"), "token=gho_pasted\nhost=github.example\n");

  // An empty token signs out, also a second time.
  ASSERT_TRUE(svc.GitHubAuthToken(""));
  ASSERT_TRUE(svc.GitHubAuthToken(""));
  EXPECT_FALSE(svc.GitHubAuthStatus().authenticated());
  EXPECT_FALSE(fs::exists(tmp_.Join("config/git-credentials.json")));
  EXPECT_EQ(svc.AuthDeviceFinish().error(), "no device flow in progress");
  ASSERT_TRUE(svc.AuthLogout());

  // Without a store.
  EXPECT_TRUE(svc_->GitHubAuthStatus().installed());
  EXPECT_FALSE(svc_->GitHubAuthStatus().authenticated());
  EXPECT_EQ(svc_->GitHubAuthToken("x").error().message(), "auth not initialized");
  EXPECT_EQ(svc_->AuthDeviceStart().error().message(), "auth not initialized");
  EXPECT_EQ(svc_->AuthDeviceFinish().error(), "auth not initialized");
  EXPECT_EQ(svc_->AuthLogout().error().message(), "auth not initialized");
}

}  // namespace
}  // namespace quenlor::git::testing
