#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "agent/internal/git/git_test_support.h"
#include "pkg/base/process.h"
#include "pkg/base/strings.h"
#include "testsupport/scoped_env.h"

namespace quenlor::git::testing {
namespace {
namespace fs = std::filesystem;

class GitGuard : public GitTest {
 protected:
  /// What a repository holds that an operation could change: its refs, its
  /// index and work tree as status shows them, and its configuration.
  std::string Snapshot(const std::string& repo) {
    return Git(repo, {"for-each-ref"}) + Git(repo, {"status", "--porcelain", "-uall"}) +
           Git(repo, {"config", "--local", "--list"});
  }
  /// Runs the requests that change or read a repository on the request
  /// path, which lies in a repository that is not the project's: none of
  /// them may succeed in changing anything, the reads answer nothing.
  void ExpectNothingReaches(const std::string& path, const std::string& foreign) {
    const std::string dir = root_ + "/" + path;
    WriteFile(dir + "/notes.txt", "notes\n");
    const std::string before = Snapshot(foreign);
    const base::Status changes[] = {
        svc_->Add(path, {}),
        svc_->Add(path, {"notes.txt"}),
        svc_->CommitCreate(path, "sneaked in").has_value() ? base::Ok() : base::Fail("no commit"),
        svc_->Checkout(path, "sneaked", true),
        svc_->BranchDelete(path, "main", true),
        svc_->RemoteAdd(path, "sneaked", "https://example.invalid/x.git"),
        svc_->Unstage(path, {}),
        svc_->Discard(path, {"notes.txt"}),
    };
    for (size_t i = 0; i < std::size(changes); ++i) {
      SCOPED_TRACE(i);
      EXPECT_FALSE(changes[i]);
    }
    auto st = svc_->Status(path);
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_FALSE(st->is_repo());
    auto log = svc_->Log(path, 0);
    ASSERT_TRUE(log) << log.error().message();
    EXPECT_EQ(log->commits_size(), 0);
    auto branches = svc_->Branches(path);
    ASSERT_TRUE(branches) << branches.error().message();
    EXPECT_EQ(branches->branches_size(), 0);
    EXPECT_EQ(Snapshot(foreign), before);
    EXPECT_EQ(ReadFile(dir + "/notes.txt"), "notes\n");
  }
};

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

TEST_F(GitGuard, NoRequestReachesARepositoryThatEnclosesTheRoot) {
  const std::string home = tmp_.path();
  Git(home, {"init", "-q"});
  WriteFile(home + "/.bashrc", "alias x=y\n");
  Git(home, {"add", ".bashrc"});
  Git(home, {"commit", "-q", "-m", "dotfiles"});
  WriteFile(home + "/.bashrc", "alias x=z\n");
  Folder("plain");
  ExpectNothingReaches("plain", home);

  // The project's own repository beside it is served as ever.
  const std::string project = Folder("p", true);
  WriteFile(project + "/a.txt", "a\n");
  ASSERT_TRUE(svc_->Add("p", {}));
  auto c = svc_->CommitCreate("p", "add a");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->hash(), Head(project));
}

TEST_F(GitGuard, NoRequestReachesARepositoryWhoseDataLiesOutsideTheRoot) {
  // A ".git" file, as anyone who may write into the root can make, that
  // points at a repository elsewhere on the computer.
  const std::string outside = tmp_.Join("outside");
  fs::create_directories(outside);
  Git(outside, {"init", "-q"});
  WriteFile(outside + "/secret.txt", "secret\n");
  Git(outside, {"add", "secret.txt"});
  Git(outside, {"commit", "-q", "-m", "secret"});
  WriteFile(Folder("linked") + "/.git", "gitdir: " + outside + "/.git\n");
  ExpectNothingReaches("linked", outside);
  // Nor is such a folder made a project in the other repository's place.
  const std::string before = Snapshot(outside);
  EXPECT_TRUE(Is(svc_->EnsureReady("linked").error(), ErrNotRepo));
  EXPECT_TRUE(Is(svc_->EnsureRepo("linked").error(), ErrNotRepo));
  EXPECT_EQ(Snapshot(outside), before);
}

TEST_F(GitGuard, NoRequestReachesTheRootsRepositoryFromAPlainFolder) {
  Folder("", true);
  Folder("docs");
  ExpectNothingReaches("docs", root_);
  // The root itself is its repository's.
  EXPECT_TRUE(svc_->Status("/")->is_repo());
}

TEST_F(GitGuard, TheFolderCheckedIsTheFolderGitRunsIn) {
  // Another repository, outside the root, with a change staged: a commit
  // that went there would succeed.
  const std::string outside = tmp_.Join("outside");
  fs::create_directories(outside);
  Git(outside, {"init", "-q"});
  Commit(outside, "o.txt", "o\n", "outside");
  WriteFile(outside + "/o.txt", "changed\n");
  Git(outside, {"add", "o.txt"});
  const std::string outside_head = Head(outside);

  const std::string project = Folder("p", true);
  WriteFile(project + "/a.txt", "a\n");
  Git(project, {"add", "a.txt"});
  // Once the checks are done (at the first git after them, the identity
  // query), the project folder is moved away and a link to the other
  // repository put in its place.
  const std::string real = Trim(Git(project, {"--exec-path"})) + "/git";
  const std::string flag = tmp_.Join("swapped");
  const std::string bin = tmp_.Join("swapbin");
  WriteFile(bin + "/git", "#!/bin/sh\n" + base::ShellQuote(real) + " \"$@\"\nrc=$?\n" +
                              "case \" $* \" in *\" config user.email \")\n  if [ ! -e " + base::ShellQuote(flag) +
                              " ]; then : > " + base::ShellQuote(flag) + "; mv " + base::ShellQuote(project) + " " +
                              base::ShellQuote(project + ".moved") + " && ln -s " + base::ShellQuote(outside) + " " +
                              base::ShellQuote(project) + "; fi;;\nesac\nexit $rc\n");
  fs::permissions(bin + "/git", fs::perms::owner_all);
  testsupport::ScopedEnv path("PATH", bin + ":" + base::Getenv("PATH"));

  auto c = svc_->CommitCreate("p", "the project's commit");
  ASSERT_TRUE(fs::exists(flag));
  ASSERT_TRUE(fs::is_symlink(project));
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->hash(), Head(project + ".moved"));
  EXPECT_EQ(Trim(Git(project + ".moved", {"log", "-1", "--format=%s"})), "the project's commit");
  EXPECT_EQ(Head(outside), outside_head);

  // Once swapped, the link is refused by the folder it leads to.
  auto st = svc_->Status("p");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "git: the folder \"p\" lies outside the files root");
  EXPECT_EQ(Head(outside), outside_head);
}

TEST_F(GitGuard, AFolderSwappedForALinkWhileGitRunsNeverReachesTheOtherRepository) {
  // The programs of a repository keep their scratch files in the temporary
  // folder, which here is not where the other repository lies.
  const std::string scratch = tmp_.Join("scratch");
  fs::create_directories(scratch);
  testsupport::ScopedEnv tmpdir("TMPDIR", scratch);
  // Another repository outside the root, with files that "add" would stage
  // there: the project's own name and one of its own.
  const std::string outside = tmp_.Join("outside");
  fs::create_directories(outside);
  Git(outside, {"init", "-q"});
  Commit(outside, "o.txt", "o\n", "outside");
  WriteFile(outside + "/a.txt", "outside a\n");
  WriteFile(outside + "/secret.txt", "secret\n");
  const std::string outside_index = Git(outside, {"ls-files", "--stage"});

  const std::string project = Folder("p", true);
  WriteFile(project + "/a.txt", "a\n");
  const std::string link = root_ + "/p.swap";
  fs::create_directory_symlink(outside, link);
  // With programs off and on alike: git goes back to the folder by name
  // whoever may start programs.
  for (const bool exec : {false, true}) {
    SCOPED_TRACE(exec ? "programs on" : "programs off");
    svc_->exec_allowed = exec;
    NameSwapper swapper(project, link);
    for (int i = 0; i < 60; ++i) {
      (void)(i % 2 == 1 ? svc_->Add("p", {}) : svc_->Add("p", {"a.txt", "secret.txt"}));
      if (Git(outside, {"ls-files", "--stage"}) != outside_index) break;
    }
    ASSERT_GT(swapper.Stop(), 0u);
    EXPECT_EQ(Git(outside, {"ls-files", "--stage"}), outside_index) << "staged in the other repository";
    EXPECT_EQ(Git(outside, {"status", "--porcelain"}), "?? a.txt\n?? secret.txt\n");
    // The project itself is served as ever, once the lock file that a git
    // made there and then went to remove by name, while the name led to the
    // link, is gone.
    fs::remove(project + "/.git/index.lock");
    auto added = svc_->Add("p", {"a.txt"});
    ASSERT_TRUE(added) << added.error().message();
    EXPECT_EQ(Git(project, {"diff", "--cached", "--name-only"}), "a.txt\n");
    Git(project, {"reset", "-q"});
  }
}

/// The files root, and one project folder served from elsewhere as "/tool".
class ServedElsewhere : public PathResolver {
 public:
  ServedElsewhere(std::string root, std::string tool) : root_(std::move(root)), tool_(std::move(tool)) {}
  base::Result<std::string> Abs(std::string_view path) const override {
    const fs::path rel = fs::path(std::string(path)).relative_path().lexically_normal();
    if (!rel.empty() && *rel.begin() == "tool") {
      return (fs::path(tool_) / fs::path(rel).lexically_relative("tool")).lexically_normal().string();
    }
    return root_.Abs(path);
  }
  std::optional<std::string> Rel(std::string_view abs) const override {
    const fs::path rel = fs::path(std::string(abs)).lexically_relative(tool_);
    if (!rel.empty() && *rel.begin() != "..") return rel == "." ? std::string("/tool") : "/tool/" + rel.string();
    return root_.Rel(abs);
  }

 private:
  TestResolver root_;
  std::string tool_;
};

TEST_F(GitGuard, AFolderOfAProjectServedFromElsewhereChangesItsRepository) {
  const std::string tool = tmp_.Join("elsewhere/tool");
  fs::create_directories(tool);
  Git(tool, {"init", "-q"});
  Commit(tool, "t.txt", "t\n", "tool");
  Service svc(std::make_shared<ServedElsewhere>(root_, tool), nullptr);
  for (const bool exec : {false, true}) {
    SCOPED_TRACE(exec ? "programs on" : "programs off");
    svc.exec_allowed = exec;
    const std::string file = std::string("sub/") + (exec ? "on.txt" : "off.txt");
    WriteFile(tool + "/" + file, "x\n");
    auto added = svc.Add("tool/sub", {exec ? "on.txt" : "off.txt"});
    ASSERT_TRUE(added) << added.error().message();
    EXPECT_NE(Git(tool, {"diff", "--cached", "--name-only"}).find(file), std::string::npos);
  }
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
