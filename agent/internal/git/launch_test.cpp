// The programs that a repository's own configuration names, as whoever may
// write into the files root could set them: the service's git runs none
// of them (the views never, the others unless the agent may run programs),
// while the operation itself still does its work. Each case also runs the
// same command through a plain git, which does start the program, so that
// the set-up is known to name a program git would run.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "agent/internal/git/git_test_support.h"
#include "pkg/base/file.h"
#include "pkg/base/platform.h"
#include "pkg/base/process.h"
#include "pkg/base/strings.h"
#include "testsupport/scoped_env.h"

namespace quenlor::git::testing {
namespace {
namespace fs = std::filesystem;

/// A case name as a file name.
std::string Slug(std::string s) {
  std::replace(s.begin(), s.end(), ' ', '-');
  return s;
}

class GitPrograms : public GitTest {
 protected:
  /// A script that notes each run in the marker file and exits with code.
  /// As a filter (no arguments) it passes its input through; as a text
  /// converter (a file argument) it gives the file.
  std::string Program(const std::string& name, const std::string& marker, int code = 0) {
    const std::string path = tmp_.Join("bin/" + name);
    WriteFile(path, "#!/bin/sh\necho \"$0 $*\" >> " + base::ShellQuote(marker) +
                        "\nif [ -f \"$1\" ]; then cat \"$1\"; elif [ $# -eq 0 ]; then cat; fi\nexit " +
                        std::to_string(code) + "\n");
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }
  /// git run as a user would run it, whatever its exit status.
  void PlainGit(const std::string& dir, const std::vector<std::string>& args) {
    base::Command cmd;
    cmd.program = "git";
    cmd.args = args;
    cmd.dir = dir;
    ASSERT_TRUE(base::RunCapture(cmd, std::chrono::seconds(60)));
  }
  /// A bare repository in the files root that holds the repository's main.
  std::string Remote(const std::string& repo, const std::string& name) {
    const std::string bare = Folder("remotes/" + name);
    Git(bare, {"init", "-q", "--bare"});
    Git(repo, {"remote", "add", "origin", "file://" + bare});
    Git(repo, {"push", "-q", "-u", "origin", "main"});
    return bare;
  }
};

TEST_F(GitPrograms, ARepositorysOwnProgramsDoNotRun) {
  struct Case {
    std::string name;
    bool exec;  // whether the agent may run programs
    std::function<void(const std::string& repo, const std::string& program)> arrange;
    std::function<void(const Service& svc, const std::string& repo)> act;
    std::vector<std::vector<std::string>> plain;  // the same through a plain git
  };
  const Case cases[] = {
      {"fsmonitor", true,
       [&](const std::string& repo, const std::string& program) {
         Git(repo, {"config", "core.fsmonitor", program});
         WriteFile(repo + "/README.md", "changed\n");
       },
       [&](const Service& svc, const std::string& repo) {
         auto st = svc.Status(fs::path(repo).filename().string());
         ASSERT_TRUE(st) << st.error().message();
         ASSERT_EQ(st->files_size(), 1);
         EXPECT_EQ(st->files(0).path(), "README.md");
       },
       {{"status"}}},
      {"external diff", true,
       [&](const std::string& repo, const std::string& program) {
         Git(repo, {"config", "diff.external", program});
         WriteFile(repo + "/README.md", "changed\n");
       },
       [&](const Service& svc, const std::string& repo) {
         auto d = svc.Diff(fs::path(repo).filename().string(), "README.md", false, "");
         ASSERT_TRUE(d) << d.error().message();
         EXPECT_NE(d->diff().find("+changed"), std::string::npos) << d->diff();
       },
       {{"diff"}}},
      {"text converter", true,
       [&](const std::string& repo, const std::string& program) {
         WriteFile(repo + "/.git/info/attributes", "*.md diff=conv\n");
         Git(repo, {"config", "diff.conv.textconv", program});
         Commit(repo, "README.md", "changed\n", "change");
       },
       [&](const Service& svc, const std::string& repo) {
         auto d = svc.Diff(fs::path(repo).filename().string(), "", false, Head(repo));
         ASSERT_TRUE(d) << d.error().message();
         EXPECT_NE(d->diff().find("+changed"), std::string::npos) << d->diff();
         auto files = svc.CommitFiles(fs::path(repo).filename().string(), Head(repo));
         ASSERT_TRUE(files) << files.error().message();
         ASSERT_EQ(files->files_size(), 1);
         EXPECT_EQ(files->files(0).additions(), 1);
       },
       {{"show", "HEAD"}}},
      {"pack program", true,
       [&](const std::string& repo, const std::string& program) {
         Remote(repo, "packs.git");
         Git(repo, {"config", "remote.origin.uploadpack", program});
         Git(repo, {"config", "remote.origin.receivepack", program});
         Commit(repo, "README.md", "changed\n", "change");
       },
       [&](const Service& svc, const std::string& repo) {
         const std::string name = fs::path(repo).filename().string();
         ASSERT_TRUE(svc.Push(name, "origin", "main", false, false));
         ASSERT_TRUE(svc.Fetch(name, "origin"));
         EXPECT_EQ(Trim(Git(root_ + "/remotes/packs.git", {"rev-parse", "main"})), Head(repo));
       },
       {{"fetch", "origin"}}},
      {"clean filter", false,
       [&](const std::string& repo, const std::string& program) {
         WriteFile(repo + "/.git/info/attributes", "*.md filter=f\n");
         Git(repo, {"config", "filter.f.clean", program});
         WriteFile(repo + "/README.md", "changed\n");
       },
       [&](const Service& svc, const std::string& repo) {
         ASSERT_TRUE(svc.Add(fs::path(repo).filename().string(), {"README.md"}));
         EXPECT_EQ(Git(repo, {"cat-file", "-p", ":README.md"}), "changed\n");
       },
       {{"add", "--renormalize", "README.md"}}},
      {"required filter", false,
       [&](const std::string& repo, const std::string& program) {
         WriteFile(repo + "/.git/info/attributes", "*.md filter=f\n");
         Git(repo, {"config", "filter.f.clean", program});
         Git(repo, {"config", "filter.f.required", "true"});
         WriteFile(repo + "/README.md", "changed\n");
       },
       [&](const Service& svc, const std::string& repo) {
         auto a = svc.Add(fs::path(repo).filename().string(), {"README.md"});
         ASSERT_FALSE(a);
         EXPECT_EQ(a.error().message(),
                   "git add: README.md needs the filter \"f\", which runs a program, and running programs is "
                   "switched off on this agent");
         EXPECT_EQ(Git(repo, {"cat-file", "-p", ":README.md"}), "hello\n");
       },
       {{"add", "README.md"}}},
      {"commit hooks", false,
       [&](const std::string& repo, const std::string& program) {
         for (const char* hook : {"pre-commit", "commit-msg", "post-commit", "reference-transaction"}) {
           fs::copy_file(program, repo + "/.git/hooks/" + hook);
         }
         WriteFile(repo + "/README.md", "changed\n");
         Git(repo, {"add", "README.md"});
       },
       [&](const Service& svc, const std::string& repo) {
         const std::string before = Head(repo);
         auto c = svc.CommitCreate(fs::path(repo).filename().string(), "change");
         ASSERT_TRUE(c) << c.error().message();
         EXPECT_NE(c->hash(), before);
         EXPECT_EQ(c->hash(), Head(repo));
       },
       {{"commit", "-q", "--allow-empty", "-m", "again"}}},
      {"checkout hook and smudge filter", false,
       [&](const std::string& repo, const std::string& program) {
         Git(repo, {"checkout", "-q", "-b", "other"});
         Commit(repo, "README.md", "other\n", "other");
         Git(repo, {"checkout", "-q", "main"});
         WriteFile(repo + "/.git/info/attributes", "*.md filter=f\n");
         Git(repo, {"config", "filter.f.smudge", program});
         fs::copy_file(program, repo + "/.git/hooks/post-checkout");
       },
       [&](const Service& svc, const std::string& repo) {
         ASSERT_TRUE(svc.Checkout(fs::path(repo).filename().string(), "other", false));
         EXPECT_EQ(ReadFile(repo + "/README.md"), "other\n");
       },
       {{"checkout", "-q", "main"}}},
      {"merge driver", false,
       [&](const std::string& repo, const std::string& program) {
         Commit(repo, "README.md", "one\ntwo\nthree\nfour\n", "lines");
         const std::string bare = Remote(repo, "merges.git");
         const std::string other = tmp_.Join("merges-other");
         Git(tmp_.path(), {"clone", "-q", bare, other});
         Commit(other, "README.md", "ONE\ntwo\nthree\nfour\n", "theirs");
         Git(other, {"push", "-q", "origin", "main"});
         Commit(repo, "README.md", "one\ntwo\nthree\nFOUR\n", "ours");
         WriteFile(repo + "/.git/info/attributes", "*.md merge=m\n");
         Git(repo, {"config", "merge.m.driver", program + " %O %A %B"});
       },
       [&](const Service& svc, const std::string& repo) {
         auto p = svc.Pull(fs::path(repo).filename().string(), "", "");
         ASSERT_TRUE(p) << p.error().message();
         EXPECT_FALSE(p->has_conflicts());
         EXPECT_EQ(ReadFile(repo + "/README.md"), "ONE\ntwo\nthree\nFOUR\n");
       },
       {{"reset", "-q", "--hard", "HEAD^1"}, {"merge", "-q", "--no-edit", "origin/main"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string repo = Folder(Slug(c.name), true);
    const std::string marker = tmp_.Join("ran-" + Slug(c.name));
    c.arrange(repo, Program(Slug(c.name), marker));
    Service svc(resolver_, nullptr);
    svc.exec_allowed = c.exec;
    c.act(svc, repo);
    EXPECT_FALSE(fs::exists(marker)) << ReadFile(marker);
    for (const auto& args : c.plain) PlainGit(repo, args);
    EXPECT_TRUE(fs::exists(marker)) << "a plain git never ran the program either";
  }
}

TEST_F(GitPrograms, HooksAndFiltersRunWhereTheAgentMayRunPrograms) {
  const std::string repo = Folder("p", true);
  const std::string hook_ran = tmp_.Join("hook-ran"), filter_ran = tmp_.Join("filter-ran");
  fs::copy_file(Program("hook", hook_ran), repo + "/.git/hooks/pre-commit");
  WriteFile(repo + "/.git/info/attributes", "*.md filter=f\n");
  Git(repo, {"config", "filter.f.clean", Program("filter", filter_ran)});
  WriteFile(repo + "/README.md", "changed\n");
  ASSERT_TRUE(svc_->Add("p", {"README.md"}));
  ASSERT_TRUE(svc_->CommitCreate("p", "change"));
  EXPECT_TRUE(fs::exists(hook_ran));
  EXPECT_TRUE(fs::exists(filter_ran));
}

TEST_F(GitPrograms, TheUsersSigningProgramSignsCommitsWithProgramsOnAndOff) {
  // The temporary folder, where programs keep scratch files, is not where
  // the signing program keeps its own.
  const std::string scratch = tmp_.Join("scratch"), gnupg = tmp_.Join("gnupg");
  fs::create_directories(scratch);
  fs::create_directories(gnupg);
  fs::permissions(gnupg, fs::perms::owner_all);
  testsupport::ScopedEnv tmpdir("TMPDIR", scratch);
  testsupport::ScopedEnv gnupghome("GNUPGHOME", gnupg);
  auto gpg = [](std::string program, std::vector<std::string> args) {
    base::Command cmd;
    cmd.program = std::move(program);
    cmd.args = std::move(args);
    return base::RunCapture(cmd, std::chrono::seconds(60));
  };
  auto made = gpg("gpg", {"--batch", "--passphrase", "", "--quick-gen-key", "Test User <test@example.com>", "ed25519",
                   "sign", "never"});
  ASSERT_TRUE(made && made->status.code == 0) << (made ? made->err : made.error().message());
  const std::string repo = Folder("p", true);
  Git(repo, {"config", "commit.gpgsign", "true"});
  Git(repo, {"config", "user.signingkey", "test@example.com"});
  for (const bool exec : {false, true}) {
    SCOPED_TRACE(exec ? "programs on" : "programs off");
    svc_->exec_allowed = exec;
    WriteFile(repo + "/a.txt", exec ? "on\n" : "off\n");
    ASSERT_TRUE(svc_->Add("p", {"a.txt"}));
    auto c = svc_->CommitCreate("p", "signed");
    ASSERT_TRUE(c) << c.error().message();
    EXPECT_EQ(Trim(Git(repo, {"log", "-1", "--format=%G?"})), "G");
  }
  (void)gpg("gpgconf", {"--kill", "gpg-agent"});
}

// With programs on, a hook keeps its tools' caches and settings where they
// keep them: in the home folder's hidden folders and files (a package
// manager's cache, a history file).
TEST_F(GitPrograms, AHookMayWriteTheHomeFoldersHiddenFoldersAndFiles) {
  // The temporary folder, where programs keep scratch files, is elsewhere.
  const std::string scratch = tmp_.Join("scratch");
  fs::create_directories(scratch);
  testsupport::ScopedEnv tmpdir("TMPDIR", scratch);
  auto home = base::HomeDir();
  ASSERT_TRUE(home);
  const std::string cache = base::JoinPath(*home, ".npm"), history = base::JoinPath(*home, ".hook_history");
  fs::create_directories(cache);
  WriteFile(history, "");
  const std::string repo = Folder("p", true);
  const std::string hook = repo + "/.git/hooks/pre-commit";
  WriteFile(hook, "#!/bin/sh\nset -e\nmkdir -p " + base::ShellQuote(cache + "/_cacache") + "\necho cached > " +
                      base::ShellQuote(cache + "/_cacache/entry") + "\necho ran >> " + base::ShellQuote(history) + "\n");
  fs::permissions(hook, fs::perms::owner_all);
  svc_->exec_allowed = true;
  WriteFile(repo + "/a.txt", "a\n");
  ASSERT_TRUE(svc_->Add("p", {"a.txt"}));
  auto c = svc_->CommitCreate("p", "with a hook");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(ReadFile(cache + "/_cacache/entry"), "cached\n");
  EXPECT_EQ(ReadFile(history), "ran\n");
}

TEST_F(GitPrograms, TransfersUseTheUsersSshCommandNotTheRepositorys) {
  const std::string repo = Folder("p", true);
  const std::string marker = tmp_.Join("repo-ssh"), user_marker = tmp_.Join("user-ssh");
  // Neither reaches anything: the stand-ins only note that they ran.
  Git(repo, {"config", "--global", "core.sshCommand", Program("user-ssh", user_marker, 1)});
  Git(repo, {"config", "core.sshCommand", Program("repo-ssh", marker, 1)});
  Git(repo, {"remote", "add", "origin", "ssh://git@127.0.0.1/nowhere.git"});

  Service svc(resolver_, nullptr);
  for (const bool exec : {true, false}) {
    SCOPED_TRACE(exec);
    svc.exec_allowed = exec;
    fs::remove(user_marker);
    EXPECT_FALSE(svc.Fetch("p", "origin"));
    EXPECT_TRUE(fs::exists(user_marker));
    fs::remove(user_marker);
    EXPECT_FALSE(svc.Push("p", "origin", "main", false, false));
    EXPECT_TRUE(fs::exists(user_marker));
    EXPECT_FALSE(fs::exists(marker)) << ReadFile(marker);
  }
  PlainGit(repo, {"fetch", "origin"});
  EXPECT_TRUE(fs::exists(marker));
}

}  // namespace
}  // namespace quenlor::git::testing
