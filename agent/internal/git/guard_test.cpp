#include <filesystem>

#include "agent/internal/git/git_test_support.h"
#include "pkg/base/strings.h"
#include "testsupport/scoped_env.h"

namespace quenlor::git::testing {
namespace {
namespace fs = std::filesystem;

using GitGuard = GitTest;

TEST_F(GitGuard, OwnsOnlyTheProjectsOwnRepository) {
  // The root is a repository with a plain folder and a project of its own.
  Folder("", true);
  const std::string plain = Folder("docs");
  const std::string project = Folder("app", true);
  const std::string inside = Folder("app/src");
  const std::string loose = tmp_.Join("elsewhere");
  fs::create_directories(loose);
  struct Case {
    std::string dir;
    bool owns;
  };
  const Case cases[] = {{root_, true}, {plain, false}, {project, true}, {inside, true}, {loose, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    EXPECT_EQ(svc_->ownsRepo(c.dir), c.owns);
  }
  EXPECT_TRUE(svc_->isWorkspaceRoot(root_ + "/"));
  EXPECT_FALSE(svc_->isWorkspaceRoot(project));
}

TEST_F(GitGuard, RefusesARepositoryThatEnclosesTheRoot) {
  // A "dotfiles" repository in the folder above the files root.
  Git(tmp_.path(), {"init", "-q"});
  WriteFile(tmp_.Join(".bashrc"), "alias x=y\n");
  Git(tmp_.path(), {"add", ".bashrc"});
  Git(tmp_.path(), {"commit", "-q", "-m", "dotfiles"});
  const std::string project = Folder("project");
  WriteFile(project + "/main.c", "int main;\n");

  EXPECT_FALSE(svc_->ownsRepo(project));
  EXPECT_FALSE(svc_->ownsRepo(root_));
  // Neither the project nor the root itself shows the enclosing
  // repository's files.
  for (const char* path : {"project", "/"}) {
    SCOPED_TRACE(path);
    auto st = svc_->Status(path);
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_FALSE(st->is_repo());
    EXPECT_EQ(st->files_size(), 0);
  }

  // Even with git gone the caller can tell "not ours" from "no git".
  testsupport::ScopedEnv path("PATH", tmp_.Join("no-bin"));
  auto no_git = svc_->Status("project");
  ASSERT_FALSE(no_git);
  EXPECT_TRUE(base::HasPrefix(no_git.error().message(), "git --version: ")) << no_git.error().message();
}

TEST_F(GitGuard, ResolverErrorsComeBackUnchanged) {
  auto st = svc_->Status("../outside");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "path leaves the files root");
  auto log = svc_->Log("../x", 0);
  ASSERT_FALSE(log);
  EXPECT_EQ(log.error().message(), "path leaves the files root");
}

TEST_F(GitGuard, CanonPathResolvesLinksAndCleansTheRest) {
  const std::string real = Folder("real");
  fs::create_directory_symlink(real, root_ + "/link");
  EXPECT_EQ(canonPath(root_ + "/link/"), canonPath(real));
  EXPECT_EQ(canonPath("/no/such//place/../here/"), "/no/such/here");
}

TEST_F(GitGuard, EnsureIdentityFillsOnlyAMissingIdentity) {
  const std::string repo = Folder("p", true);
  // Set globally: nothing is written to the repository.
  svc_->ensureIdentity(repo);
  EXPECT_FALSE(svc_->run(repo, {"config", "--local", "user.email"}));

  testsupport::ScopedEnv no_global("GIT_CONFIG_GLOBAL", "/dev/null");
  svc_->ensureIdentity(repo);
  EXPECT_EQ(Git(repo, {"config", "--local", "user.email"}), std::string(kLocalCommitterEmail) + "\n");
  EXPECT_EQ(Git(repo, {"config", "--local", "user.name"}), "Quenlor\n");
}

TEST_F(GitGuard, UnbornAndUpstream) {
  const std::string empty = Folder("empty");
  Git(empty, {"init", "-q"});
  EXPECT_TRUE(svc_->isUnborn(empty));
  const std::string origin = Folder("origin", true);
  EXPECT_FALSE(svc_->isUnborn(origin));
  EXPECT_FALSE(svc_->hasUpstream(origin));
  Git(root_, {"clone", "-q", origin, "clone"});
  EXPECT_TRUE(svc_->hasUpstream(root_ + "/clone"));
}

}  // namespace
}  // namespace quenlor::git::testing
