#include <filesystem>
#include <fstream>
#include <sstream>

#include "agent/internal/git/git_test_support.h"
#include "pkg/base/strings.h"

namespace quenlor::git::testing {
namespace {
namespace fs = std::filesystem;

/// Everything a refusal must leave as it was: the refs, HEAD, the index
/// against HEAD and the work tree (untracked and ignored files included).
struct Snapshot {
  std::string refs, head, status;
  bool operator==(const Snapshot&) const = default;
};

class GitVersions : public GitTest {
 protected:
  /// A project "p" with three commits: v1 (README.md, a.txt), v2 (a.txt
  /// changed, b.txt added) and v3 (c.txt added). Answers their ids.
  std::vector<std::string> ThreeVersions() {
    repo_ = Folder("p", true);
    std::vector<std::string> ids;
    WriteFile(repo_ + "/a.txt", "one\n");
    Git(repo_, {"add", "-A"});
    Git(repo_, {"commit", "-q", "-m", "v1"});
    ids.push_back(Head());
    WriteFile(repo_ + "/a.txt", "two\n");
    WriteFile(repo_ + "/b.txt", "bee\n");
    Git(repo_, {"add", "-A"});
    Git(repo_, {"commit", "-q", "-m", "v2"});
    ids.push_back(Head());
    WriteFile(repo_ + "/c.txt", "sea\n");
    Git(repo_, {"add", "-A"});
    Git(repo_, {"commit", "-q", "-m", "v3"});
    ids.push_back(Head());
    return ids;
  }
  std::string Head() { return Trim(Git(repo_, {"rev-parse", "HEAD"})); }
  int Count() { return std::stoi(Trim(Git(repo_, {"rev-list", "--count", "HEAD"}))); }
  Snapshot Snap() {
    return {Git(repo_, {"for-each-ref"}), svc_->run(repo_, {"rev-parse", "--verify", "--quiet", "HEAD"}).value_or(""),
            Git(repo_, {"status", "--porcelain=v1", "-z", "-uall", "--ignored"})};
  }
  void ExpectCleanAt(const std::string& head) {
    EXPECT_EQ(Head(), head);
    EXPECT_EQ(Git(repo_, {"status", "--porcelain", "--untracked-files=no"}), "");
  }
  std::string repo_;
};

TEST_F(GitVersions, RestoreBringsBackAnEarlierVersionAsANewCommit) {
  auto ids = ThreeVersions();
  WriteFile(repo_ + "/notes.txt", "mine\n");  // untracked, not in the version's way
  WriteFile(repo_ + "/.gitignore", "build/\n");
  WriteFile(repo_ + "/build/out.o", "obj");

  auto r = svc_->RestoreVersion("p", "  " + ids[0] + "\n", "  ");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->hash(), Head());
  EXPECT_EQ(r->short_hash(), Trim(Git(repo_, {"rev-parse", "--short", "HEAD"})));
  EXPECT_EQ(Count(), 5);  // the first commit of the fixture, v1..v3, the restore
  EXPECT_EQ(Trim(Git(repo_, {"rev-parse", "HEAD~1"})), ids[2]);  // history is kept
  EXPECT_EQ(Trim(Git(repo_, {"log", "-1", "--format=%s"})),
            "Restore version " + Trim(Git(repo_, {"rev-parse", "--short", ids[0]})));
  EXPECT_EQ(Git(repo_, {"diff", ids[0], "HEAD"}), "");
  EXPECT_EQ(Trim(Git(repo_, {"symbolic-ref", "--short", "HEAD"})), "main");

  // Work tree and index are the version's: later files are gone.
  EXPECT_EQ(ReadFile(repo_ + "/a.txt"), "one\n");
  EXPECT_FALSE(fs::exists(repo_ + "/b.txt"));
  EXPECT_FALSE(fs::exists(repo_ + "/c.txt"));
  EXPECT_EQ(Git(repo_, {"status", "--porcelain", "--untracked-files=no"}), "");
  // Untracked and ignored files are kept.
  EXPECT_EQ(ReadFile(repo_ + "/notes.txt"), "mine\n");
  EXPECT_EQ(ReadFile(repo_ + "/build/out.o"), "obj");

  // The history lists the restore first and every earlier version after it.
  auto log = svc_->Log("p", 0);
  ASSERT_TRUE(log) << log.error().message();
  ASSERT_EQ(log->commits_size(), 5);
  EXPECT_EQ(log->commits(0).hash(), r->hash());
  EXPECT_EQ(log->commits(1).hash(), ids[2]);
  EXPECT_EQ(log->commits(3).hash(), ids[0]);

  // A given message is used as it stands.
  auto again = svc_->RestoreVersion("p", ids[1], "back to two ");
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(Git(repo_, {"log", "-1", "--format=%B"}), "back to two\n\n");
  EXPECT_EQ(ReadFile(repo_ + "/b.txt"), "bee\n");
}

TEST_F(GitVersions, RestoreOfTheCurrentVersionAddsNoCommit) {
  auto ids = ThreeVersions();
  auto r = svc_->RestoreVersion("p", "HEAD", "");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->hash(), ids[2]);
  EXPECT_EQ(Count(), 4);
}

TEST_F(GitVersions, RestoreRefusesUntrackedFilesInTheWayAndNamesThem) {
  auto ids = ThreeVersions();
  Git(repo_, {"rm", "-q", "-r", "b.txt", "a.txt"});
  WriteFile(repo_ + "/a", "file where a folder was\n");
  Git(repo_, {"add", "a"});
  Git(repo_, {"commit", "-q", "-m", "v4"});
  WriteFile(repo_ + "/dir/x.txt", "tracked\n");
  Git(repo_, {"add", "dir"});
  Git(repo_, {"commit", "-q", "-m", "v5 with dir"});
  const std::string v5 = Head();
  // A version where "a" is a folder, "dir" is a file, b.txt a file.
  Git(repo_, {"rm", "-q", "-r", "a", "dir"});
  WriteFile(repo_ + "/a/inner.txt", "in\n");
  WriteFile(repo_ + "/dir", "now a file\n");
  WriteFile(repo_ + "/b.txt", "bee\n");
  Git(repo_, {"add", "-A"});
  Git(repo_, {"commit", "-q", "-m", "shapes"});
  const std::string shapes = Head();
  Git(repo_, {"rm", "-q", "-r", "a", "dir", "b.txt"});
  Git(repo_, {"commit", "-q", "-m", "empty again"});
  const std::string last = Head();
  WriteFile(repo_ + "/.gitignore", "*.log\n");

  struct Case {
    const char* name;
    std::string commit;
    std::vector<std::pair<std::string, std::string>> files;  // untracked files made first
    std::vector<std::string> named;
  };
  const std::vector<Case> cases = {
      {"an untracked file where a file goes", ids[1], {{"b.txt", "my own b\n"}}, {"\"b.txt\""}},
      {"an untracked file where a folder goes", shapes, {{"a", "my a\n"}}, {"\"a\""}},
      {"untracked files inside a folder where a file goes",
       shapes,
       {{"dir/mine.txt", "m\n"}, {"dir/deep/more.txt", "d\n"}},
       {"\"dir/deep/more.txt\"", "\"dir/mine.txt\""}},
      {"an untracked file in a folder of the version", v5, {{"dir/x.txt", "mine\n"}}, {"\"dir/x.txt\""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [rel, content] : c.files) WriteFile(repo_ + "/" + rel, content);
    const Snapshot before = Snap();
    auto r = svc_->RestoreVersion("p", c.commit, "");
    ASSERT_FALSE(r);
    const std::string msg = r.error().message();
    EXPECT_TRUE(base::HasPrefix(msg, "restore refused: untracked files are in the way: ")) << msg;
    for (const auto& n : c.named) EXPECT_NE(msg.find(n), std::string::npos) << msg;
    EXPECT_EQ(Snap(), before);
    for (const auto& [rel, content] : c.files) EXPECT_EQ(ReadFile(repo_ + "/" + rel), content);
    for (const auto& [rel, content] : c.files) fs::remove_all(repo_ + "/" + rel.substr(0, rel.find('/')));
    EXPECT_EQ(Head(), last);
  }

  // Ignored files count too, and a name with a newline is quoted.
  Git(repo_, {"checkout", "-q", "-b", "odd", ids[0]});
  WriteFile(repo_ + "/new\nline.txt", "n\n");
  WriteFile(repo_ + "/trace.log", "t\n");
  Git(repo_, {"add", "-f", "new\nline.txt", "trace.log"});
  Git(repo_, {"commit", "-q", "-m", "odd names"});
  const std::string odd = Head();
  Git(repo_, {"checkout", "-q", "main"});
  WriteFile(repo_ + "/new\nline.txt", "mine\n");
  WriteFile(repo_ + "/trace.log", "my log\n");
  const Snapshot before = Snap();
  auto r = svc_->RestoreVersion("p", odd, "");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("\"new\\nline.txt\""), std::string::npos) << r.error().message();
  EXPECT_NE(r.error().message().find("\"trace.log\""), std::string::npos) << r.error().message();
  EXPECT_EQ(Snap(), before);
  EXPECT_EQ(ReadFile(repo_ + "/trace.log"), "my log\n");

  // Out of the way, the same restore goes ahead.
  fs::remove(repo_ + "/new\nline.txt");
  fs::remove(repo_ + "/trace.log");
  auto ok = svc_->RestoreVersion("p", odd, "");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ReadFile(repo_ + "/trace.log"), "t\n");
}

TEST_F(GitVersions, RefusalsLeaveTheProjectAsItWas) {
  auto ids = ThreeVersions();
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::string commit;
    std::string want;  // the error text, or its start when ending with "*"
  };
  const std::vector<Case> cases = {
      {"an empty commit", [] {}, "  ", "invalid commit \"\""},
      {"an option", [] {}, "-n", "invalid commit \"-n\""},
      {"an option after spaces", [] {}, " --all", "invalid commit \"--all\""},
      {"an unknown commit", [] {}, "nosuchthing", "unknown commit nosuchthing"},
      {"a tree, not a commit", [] {}, "HEAD^{tree}", "unknown commit HEAD^{tree}"},
      {"a changed tracked file", [&] { WriteFile(repo_ + "/a.txt", "edited\n"); }, ids[0],
       std::string(ErrUncommitted.message())},
      {"a staged change", [&] { Git(repo_, {"rm", "-q", "--cached", "c.txt"}); }, ids[0],
       std::string(ErrUncommitted.message())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Git(repo_, {"reset", "-q", "--hard", ids[2]});
    c.setup();
    const Snapshot before = Snap();
    const std::string a = ReadFile(repo_ + "/a.txt");
    for (int op = 0; op < 2; ++op) {
      auto r = op == 0 ? svc_->RestoreVersion("p", c.commit, "") : svc_->RevertCommit("p", c.commit);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.want);
      EXPECT_EQ(Snap(), before);
      EXPECT_EQ(ReadFile(repo_ + "/a.txt"), a);
    }
  }
  Git(repo_, {"reset", "-q", "--hard", ids[2]});
  // The uncommitted case is the package's error value.
  WriteFile(repo_ + "/a.txt", "edited\n");
  auto r = svc_->RestoreVersion("p", ids[0], "");
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrUncommitted));
  Git(repo_, {"checkout", "--", "a.txt"});

  // A merge in progress.
  Git(repo_, {"checkout", "-q", "-b", "side", ids[1]});
  WriteFile(repo_ + "/a.txt", "side\n");
  Git(repo_, {"commit", "-q", "-am", "side"});
  Git(repo_, {"checkout", "-q", "main"});
  WriteFile(repo_ + "/a.txt", "main\n");
  Git(repo_, {"commit", "-q", "-am", "main"});
  ASSERT_FALSE(svc_->run(repo_, {"merge", "side"}));
  const Snapshot merging = Snap();
  auto m = svc_->RestoreVersion("p", ids[0], "");
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message(), "a merge is in progress; finish or abort it first");
  EXPECT_EQ(Snap(), merging);

  // Paths leaving the files root and folders that are no repository.
  EXPECT_FALSE(svc_->RestoreVersion("../p", ids[0], ""));
  Folder("plain");
  auto plain = svc_->RestoreVersion("plain", "HEAD", "");
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().message(), "unknown commit HEAD");
}

TEST_F(GitVersions, AFailedRestoreCommitPutsTheTrackedFilesBack) {
  auto ids = ThreeVersions();
  // A hook that --no-verify does not skip makes the commit fail.
  const std::string hook = repo_ + "/.git/hooks/prepare-commit-msg";
  WriteFile(hook, "#!/bin/sh\necho refusing >&2\nexit 1\n");
  fs::permissions(hook, fs::perms::owner_all);
  WriteFile(repo_ + "/notes.txt", "mine\n");
  const Snapshot before = Snap();
  auto r = svc_->RestoreVersion("p", ids[0], "");
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::HasPrefix(r.error().message(), "restore failed: ")) << r.error().message();
  EXPECT_EQ(Snap(), before);
  EXPECT_EQ(ReadFile(repo_ + "/c.txt"), "sea\n");

  // On a branch without a commit yet, the restored files go again.
  Git(repo_, {"checkout", "-q", "--orphan", "fresh"});
  Git(repo_, {"rm", "-q", "-r", "-f", "."});
  const Snapshot orphan = Snap();
  r = svc_->RestoreVersion("p", ids[1], "");
  ASSERT_FALSE(r);
  EXPECT_EQ(Snap(), orphan);
  EXPECT_FALSE(fs::exists(repo_ + "/a.txt"));
  EXPECT_EQ(ReadFile(repo_ + "/notes.txt"), "mine\n");

  // Without the hook the same restore makes the branch's first commit.
  fs::remove(hook);
  r = svc_->RestoreVersion("p", ids[1], "");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(Trim(Git(repo_, {"rev-list", "--count", "fresh"})), "1");
  EXPECT_EQ(Git(repo_, {"diff", ids[1], "fresh"}), "");
}

TEST_F(GitVersions, AnEnclosingRepositoryIsNotTheProjects) {
  // The files root lies inside a repository of its own (a dotfiles
  // repository in the home folder, say); a plain project folder must not
  // reach it.
  repo_ = tmp_.path();
  Git(repo_, {"init", "-q"});
  WriteFile(repo_ + "/dotfile", "v1\n");
  Git(repo_, {"add", "dotfile"});
  Git(repo_, {"commit", "-q", "-m", "v1"});
  const std::string v1 = Head();
  WriteFile(repo_ + "/dotfile", "v2\n");
  Git(repo_, {"commit", "-q", "-am", "v2"});
  const std::string v2 = Head();
  Folder("plain");
  for (int op = 0; op < 2; ++op) {
    auto r = op == 0 ? svc_->RestoreVersion("plain", v1, "") : svc_->RevertCommit("plain", v2);
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), ErrNotRepo)) << r.error().message();
  }
  EXPECT_EQ(Head(), v2);
  EXPECT_EQ(ReadFile(repo_ + "/dotfile"), "v2\n");
}

TEST_F(GitVersions, CorruptIndexIsRefusedBeforeAnythingIsTouched) {
  auto ids = ThreeVersions();
  WriteFile(repo_ + "/a.txt", "unsaved work\n");
  const std::string index = Trim(Git(repo_, {"rev-parse", "--path-format=absolute", "--git-path", "index"}));
  WriteFile(index, "DIRC garbage that is not an index");
  for (int op = 0; op < 2; ++op) {
    auto r = op == 0 ? svc_->RestoreVersion("p", ids[0], "") : svc_->RevertCommit("p", ids[2]);
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::HasPrefix(r.error().message(), "couldn't check the project for unsaved changes: "))
        << r.error().message();
    EXPECT_EQ(ReadFile(repo_ + "/a.txt"), "unsaved work\n");
    EXPECT_EQ(ReadFile(index), "DIRC garbage that is not an index");
    EXPECT_EQ(Head(), ids[2]);
  }
}

TEST_F(GitVersions, EmptyRepositoryAndDetachedHead) {
  repo_ = Folder("empty");
  Git(repo_, {"init", "-q"});
  WriteFile(repo_ + "/draft.txt", "d\n");
  for (int op = 0; op < 2; ++op) {
    auto r = op == 0 ? svc_->RestoreVersion("empty", "HEAD", "") : svc_->RevertCommit("empty", "HEAD");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "unknown commit HEAD");
  }
  EXPECT_EQ(ReadFile(repo_ + "/draft.txt"), "d\n");
  EXPECT_EQ(Git(repo_, {"for-each-ref"}), "");

  // Detached: the new commit goes on the detached HEAD; no branch moves.
  auto ids = ThreeVersions();
  Git(repo_, {"checkout", "-q", "--detach", ids[2]});
  const std::string refs = Git(repo_, {"for-each-ref"});
  auto r = svc_->RestoreVersion("p", ids[0], "");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->hash(), Head());
  EXPECT_EQ(Trim(Git(repo_, {"rev-parse", "HEAD~1"})), ids[2]);
  EXPECT_EQ(Git(repo_, {"for-each-ref"}), refs);
  EXPECT_FALSE(fs::exists(repo_ + "/c.txt"));
  auto rv = svc_->RevertCommit("p", "HEAD");
  ASSERT_TRUE(rv) << rv.error().message();
  EXPECT_EQ(Git(repo_, {"diff", ids[2], "HEAD"}), "");
  EXPECT_EQ(Git(repo_, {"for-each-ref"}), refs);
}

TEST_F(GitVersions, RevertUndoesOneCommit) {
  auto ids = ThreeVersions();
  WriteFile(repo_ + "/notes.txt", "untracked does not block\n");
  auto r = svc_->RevertCommit("p", " " + ids[1] + " ");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->hash(), Head());
  EXPECT_EQ(Trim(Git(repo_, {"rev-parse", "HEAD~1"})), ids[2]);
  EXPECT_EQ(ReadFile(repo_ + "/a.txt"), "one\n");
  EXPECT_FALSE(fs::exists(repo_ + "/b.txt"));
  EXPECT_EQ(ReadFile(repo_ + "/c.txt"), "sea\n");
  EXPECT_EQ(ReadFile(repo_ + "/notes.txt"), "untracked does not block\n");
  ExpectCleanAt(r->hash());
}

TEST_F(GitVersions, RevertOfAMergeUsesTheFirstParent) {
  auto ids = ThreeVersions();
  Git(repo_, {"checkout", "-q", "-b", "feature", ids[0]});
  WriteFile(repo_ + "/feature.txt", "f\n");
  Git(repo_, {"add", "feature.txt"});
  Git(repo_, {"commit", "-q", "-m", "feature"});
  Git(repo_, {"checkout", "-q", "main"});
  Git(repo_, {"merge", "-q", "--no-ff", "-m", "merge feature", "feature"});
  const std::string merge = Head();
  auto r = svc_->RevertCommit("p", merge);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(fs::exists(repo_ + "/feature.txt"));
  EXPECT_EQ(Git(repo_, {"diff", ids[2], "HEAD"}), "");
  ExpectCleanAt(r->hash());
}

TEST_F(GitVersions, ConflictingRevertLeavesNoState) {
  auto ids = ThreeVersions();
  WriteFile(repo_ + "/a.txt", "three\n");
  Git(repo_, {"commit", "-q", "-am", "v4"});
  const std::string v4 = Head();
  auto r = svc_->RevertCommit("p", ids[1]);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::HasPrefix(r.error().message(), "couldn't undo it cleanly: later changes touched the same lines ("))
      << r.error().message();
  ExpectCleanAt(v4);
  EXPECT_EQ(ReadFile(repo_ + "/a.txt"), "three\n");
  EXPECT_FALSE(svc_->run(repo_, {"rev-parse", "--verify", "--quiet", "REVERT_HEAD"}));
  EXPECT_EQ(Git(repo_, {"status", "--porcelain"}), "");
}

TEST_F(GitVersions, RevertKeepsAnUntrackedFileInTheWay) {
  auto ids = ThreeVersions();
  Git(repo_, {"rm", "-q", "c.txt"});
  Git(repo_, {"commit", "-q", "-m", "drop c"});
  const std::string drop = Head();
  WriteFile(repo_ + "/c.txt", "my own c\n");
  auto r = svc_->RevertCommit("p", drop);
  ASSERT_FALSE(r);
  EXPECT_EQ(ReadFile(repo_ + "/c.txt"), "my own c\n");
  EXPECT_EQ(Head(), drop);
  EXPECT_EQ(Git(repo_, {"status", "--porcelain"}), "?? c.txt\n");
}

TEST_F(GitVersions, RevertDoesNotAbortTheUsersOwnRevert) {
  auto ids = ThreeVersions();
  WriteFile(repo_ + "/a.txt", "three\n");
  Git(repo_, {"commit", "-q", "-am", "v4"});
  const std::string v4 = Head();
  // The user's own revert stopped on a conflict; the files were put back
  // by hand, so the tree is clean while the revert is still under way.
  ASSERT_FALSE(svc_->run(repo_, {"revert", "--no-edit", ids[1]}));
  Git(repo_, {"read-tree", "-u", "--reset", "HEAD"});
  ASSERT_EQ(Git(repo_, {"status", "--porcelain", "--untracked-files=no"}), "");
  auto r = svc_->RevertCommit("p", ids[2]);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "a revert is in progress; finish or abort it first");
  EXPECT_EQ(Head(), v4);
  EXPECT_TRUE(svc_->run(repo_, {"rev-parse", "--verify", "--quiet", "REVERT_HEAD"}));
}

}  // namespace
}  // namespace quenlor::git::testing
