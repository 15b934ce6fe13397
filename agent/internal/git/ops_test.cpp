#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "agent/internal/git/git_test_support.h"
#include "agent/internal/git/ops.h"
#include "pkg/base/strings.h"
#include "testsupport/scoped_env.h"

namespace quenlor::git::testing {
namespace {
namespace fs = std::filesystem;

/// path -> the two status letters of `git status --porcelain -z` ("M ", "??", "R ").
std::map<std::string, std::string> StatusOf(const std::string& dir) {
  std::map<std::string, std::string> out;
  const std::string z = Git(dir, {"status", "--porcelain", "-z", "-uall"});
  std::vector<std::string> recs = base::Split(z, '\0');
  for (size_t i = 0; i < recs.size(); ++i) {
    if (recs[i].size() < 4) continue;
    const std::string xy = recs[i].substr(0, 2);
    out[recs[i].substr(3)] = xy;
    if (xy[0] == 'R' || xy[0] == 'C') ++i;  // the old name follows
  }
  return out;
}

/// Every ref with its commit, to see that a refusal moved nothing.
std::string Refs(const std::string& dir) { return Git(dir, {"for-each-ref", "--format=%(refname) %(objectname)"}); }

using GitOps = GitTest;

const std::string kNewline = "line\nbreak.txt";
const std::string kJapanese = "日本語のファイル.txt";

/// A repository with one change of every kind: modified, new, deleted,
/// renamed, binary, and new files with a newline and with Japanese in the name.
std::string Changed(const std::string& repo) {
  WriteFile(repo + "/mod.txt", "one\n");
  WriteFile(repo + "/del.txt", "gone\n");
  WriteFile(repo + "/old.txt", "moving along, a line long enough to be found again\n");
  WriteFile(repo + "/bin.dat", std::string("\0\1\2\3binary", 10));
  Git(repo, {"add", "-A"});
  Git(repo, {"commit", "-q", "-m", "files"});
  WriteFile(repo + "/mod.txt", "two\n");
  fs::remove(repo + "/del.txt");
  fs::rename(repo + "/old.txt", repo + "/ren.txt");
  WriteFile(repo + "/bin.dat", std::string("\0\x09\x08\x07changed", 11));
  WriteFile(repo + "/new.txt", "new\n");
  WriteFile(repo + "/" + kNewline, "nl\n");
  WriteFile(repo + "/" + kJapanese, "jp\n");
  return repo;
}

TEST_F(GitOps, StagesUnstagesAndDiscardsEveryKindOfChange) {
  const std::string repo = Changed(Folder("p", true));
  const std::vector<std::string> all = {"mod.txt", "del.txt", "old.txt", "ren.txt", "bin.dat",
                                        "new.txt", kNewline,  kJapanese};
  ASSERT_TRUE(svc_->Add("p", all));
  const std::map<std::string, std::string> staged = {
      {"mod.txt", "M "}, {"del.txt", "D "}, {"ren.txt", "R "},  {"bin.dat", "M "},
      {"new.txt", "A "}, {kNewline, "A "},  {kJapanese, "A "},
  };
  EXPECT_EQ(StatusOf(repo), staged);

  ASSERT_TRUE(svc_->Unstage("p", all));
  const std::map<std::string, std::string> unstaged = {
      {"mod.txt", " M"}, {"del.txt", " D"}, {"old.txt", " D"}, {"ren.txt", "??"},
      {"bin.dat", " M"}, {"new.txt", "??"}, {kNewline, "??"},  {kJapanese, "??"},
  };
  EXPECT_EQ(StatusOf(repo), unstaged);

  // Staged again, then discarded: tracked files come back from the commit,
  // new ones are deleted.
  ASSERT_TRUE(svc_->Add("p", {}));
  EXPECT_EQ(StatusOf(repo), staged);
  auto d = svc_->Discard("p", all);
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(StatusOf(repo), (std::map<std::string, std::string>{}));
  EXPECT_EQ(ReadFile(repo + "/mod.txt"), "one\n");
  EXPECT_EQ(ReadFile(repo + "/bin.dat"), std::string("\0\1\2\3binary", 10));
  EXPECT_TRUE(fs::exists(repo + "/del.txt"));
  EXPECT_FALSE(fs::exists(repo + "/ren.txt"));
  EXPECT_FALSE(fs::exists(repo + "/" + kNewline));
  EXPECT_FALSE(fs::exists(repo + "/" + kJapanese));
}

TEST_F(GitOps, DiscardRestoresTrackedFilesWithOddNames) {
  // Tracked, so they must come back from the index rather than be cleaned
  // (which would leave the edits in place).
  const std::string repo = Folder("p", true);
  const std::string dir = "日本語/";
  for (const auto& name : {kNewline, dir + kJapanese}) WriteFile(repo + "/" + name, "kept\n");
  Git(repo, {"add", "-A"});
  Git(repo, {"commit", "-q", "-m", "odd names"});
  for (const auto& name : {kNewline, dir + kJapanese}) WriteFile(repo + "/" + name, "edited\n");
  ASSERT_TRUE(svc_->Discard("p", {kNewline, dir + kJapanese}));
  for (const auto& name : {kNewline, dir + kJapanese}) EXPECT_EQ(ReadFile(repo + "/" + name), "kept\n") << name;
  EXPECT_EQ(StatusOf(repo), (std::map<std::string, std::string>{}));
  // From the subfolder, names are relative to it.
  WriteFile(repo + "/" + dir + kJapanese, "edited\n");
  ASSERT_TRUE(svc_->Discard("p/日本語", {kJapanese}));
  EXPECT_EQ(ReadFile(repo + "/" + dir + kJapanese), "kept\n");
}

TEST_F(GitOps, EmptyListsCoverTheFolder) {
  const std::string repo = Changed(Folder("p", true));
  WriteFile(repo + "/sub/deep.txt", "deep\n");
  ASSERT_TRUE(svc_->Add("p", {}));
  auto st = StatusOf(repo);
  EXPECT_EQ(st["sub/deep.txt"], "A ");
  EXPECT_EQ(st["del.txt"], "D ");
  ASSERT_TRUE(svc_->Unstage("p", {}));
  for (const auto& [path, xy] : StatusOf(repo)) EXPECT_EQ(xy[0], xy == "??" ? '?' : ' ') << path;

  // From a subfolder, only what lies under it.
  ASSERT_TRUE(svc_->Add("p/sub", {}));
  st = StatusOf(repo);
  EXPECT_EQ(st["sub/deep.txt"], "A ");
  EXPECT_EQ(st["mod.txt"], " M");
}

TEST_F(GitOps, DiscardEdges) {
  const std::string repo = Folder("p", true);
  WriteFile(repo + "/dir/kept.txt", "kept\n");
  Git(repo, {"add", "dir/kept.txt"});
  Git(repo, {"commit", "-q", "-m", "dir"});
  WriteFile(repo + "/dir/kept.txt", "changed\n");
  WriteFile(repo + "/dir/extra.txt", "extra\n");
  WriteFile(repo + "/a.txt", "a\n");
  WriteFile(repo + "/*.txt", "star\n");

  auto empty = svc_->Discard("p", {});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "discard requires explicit files");

  // A folder is cleaned: its untracked files go, its tracked ones stay as they are.
  ASSERT_TRUE(svc_->Discard("p", {"dir"}));
  EXPECT_FALSE(fs::exists(repo + "/dir/extra.txt"));
  EXPECT_EQ(ReadFile(repo + "/dir/kept.txt"), "changed\n");

  // Names are literal: "*.txt" is the file of that name, not every text file.
  ASSERT_TRUE(svc_->Discard("p", {"*.txt"}));
  EXPECT_FALSE(fs::exists(repo + "/*.txt"));
  EXPECT_TRUE(fs::exists(repo + "/a.txt"));

  // A name that needs cleaning still finds its tracked file.
  ASSERT_TRUE(svc_->Discard("p", {"./dir//kept.txt"}));
  EXPECT_EQ(ReadFile(repo + "/dir/kept.txt"), "kept\n");

  // A checkout that fails leaves the untracked files alone.
  WriteFile(repo + "/README.md", "edited\n");
  WriteFile(repo + "/.git/index.lock", "");
  auto locked = svc_->Discard("p", {"README.md", "a.txt"});
  ASSERT_FALSE(locked);
  EXPECT_NE(locked.error().message().find("index.lock"), std::string::npos) << locked.error().message();
  EXPECT_TRUE(fs::exists(repo + "/a.txt"));
  EXPECT_EQ(ReadFile(repo + "/README.md"), "edited\n");
  fs::remove(repo + "/.git/index.lock");
}

TEST_F(GitOps, FilesCannotReachAnEnclosingRepository) {
  // A dotfiles repository around the files root, with a change of its own.
  const std::string home = tmp_.path();
  Git(home, {"init", "-q"});
  WriteFile(home + "/.bashrc", "alias ll='ls -l'\n");
  Git(home, {"add", ".bashrc"});
  Git(home, {"commit", "-q", "-m", "dotfiles"});
  WriteFile(home + "/.bashrc", "alias ll='ls -la'\n");
  const std::string plain = Folder("plain");  // lies in the dotfiles repository
  WriteFile(plain + "/notes.txt", "notes\n");
  const std::string project = Folder("p", true);
  const std::string before = Refs(home);

  const std::vector<std::vector<std::string>> bad = {
      {"../../.bashrc"}, {"notes.txt", "../../.bashrc"}, {home + "/.bashrc"}, {""}, {"sub/../../x"},
  };
  for (const std::string& where : {std::string("plain"), std::string("p")}) {
    for (const auto& files : bad) {
      SCOPED_TRACE(where + " " + files.back());
      auto a = svc_->Add(where, files);
      ASSERT_FALSE(a);
      EXPECT_TRUE(base::HasPrefix(a.error().message(), "git: ")) << a.error().message();
      EXPECT_FALSE(svc_->Unstage(where, files));
      EXPECT_FALSE(svc_->Discard(where, files));
    }
  }
  // Pathspec magic for the repository's top is a plain (missing) name.
  EXPECT_FALSE(svc_->Add("plain", {":/.bashrc"}));
  (void)svc_->Discard("plain", {":(top).bashrc"});

  // Staging everything in the plain folder stages nothing anywhere: the
  // enclosing repository is not the folder's.
  auto all = svc_->Add("plain", {});
  ASSERT_FALSE(all);
  EXPECT_TRUE(Is(all.error(), ErrNotRepo)) << all.error().message();
  auto st = StatusOf(home);
  EXPECT_EQ(st[".bashrc"], " M");
  EXPECT_EQ(st["root/plain/notes.txt"], "??");
  EXPECT_EQ(ReadFile(home + "/.bashrc"), "alias ll='ls -la'\n");
  EXPECT_EQ(Refs(home), before);
  EXPECT_EQ(StatusOf(project), (std::map<std::string, std::string>{}));
}

TEST_F(GitOps, Commits) {
  const std::string root = Folder("fresh");
  ASSERT_TRUE(svc_->Init("fresh", "trunk"));
  EXPECT_EQ(base::TrimSpace(Git(root, {"symbolic-ref", "--short", "HEAD"})), "trunk");
  EXPECT_FALSE(svc_->Init("missing/folder", ""));

  // Nothing staged in an empty repository.
  auto nothing = svc_->CommitCreate("fresh", "first");
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error().message(), "git commit: nothing to commit");

  // The first commit: git's line carries a note before the hash.
  WriteFile(root + "/a.txt", "a\n");
  ASSERT_TRUE(svc_->Add("fresh", {"a.txt"}));
  auto first = svc_->CommitCreate("fresh", "first");
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->hash(), base::TrimSpace(Git(root, {"rev-parse", "HEAD"})));
  EXPECT_EQ(first->short_hash(), base::TrimSpace(Git(root, {"rev-parse", "--short", "HEAD"})));

  // An empty message is refused and nothing moves.
  WriteFile(root + "/a.txt", "b\n");
  ASSERT_TRUE(svc_->Add("fresh", {}));
  auto empty = svc_->CommitCreate("fresh", "");
  ASSERT_FALSE(empty);
  EXPECT_NE(empty.error().message().find("empty commit message"), std::string::npos) << empty.error().message();
  EXPECT_EQ(base::TrimSpace(Git(root, {"rev-parse", "HEAD"})), first->hash());

  // A message that looks like an option is the message.
  auto dashed = svc_->CommitCreate("fresh", "--amend");
  ASSERT_TRUE(dashed) << dashed.error().message();
  EXPECT_EQ(base::TrimSpace(Git(root, {"log", "-1", "--format=%s"})), "--amend");
  EXPECT_EQ(base::TrimSpace(Git(root, {"rev-parse", "HEAD~1"})), first->hash());

  auto clean = svc_->CommitCreate("fresh", "again");
  ASSERT_FALSE(clean);
  EXPECT_EQ(clean.error().message(), "git commit: nothing to commit");
}

TEST_F(GitOps, CommitWithoutAnIdentityUsesTheLocalOne) {
  const std::string repo = Folder("p", true);
  testsupport::ScopedEnv global("GIT_CONFIG_GLOBAL", tmp_.Join("no-such-config"));
  testsupport::ScopedEnv email("EMAIL", nullptr);
  WriteFile(repo + "/x.txt", "x\n");
  ASSERT_TRUE(svc_->Add("p", {}));
  auto c = svc_->CommitCreate("p", "no identity");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(base::TrimSpace(Git(repo, {"log", "-1", "--format=%an <%ae>"})),
            std::string(kLocalCommitterName) + " <" + std::string(kLocalCommitterEmail) + ">");
}

TEST_F(GitOps, ShortHashFromTheCommitLine) {
  struct Case {
    const char* out;
    const char* want;
  };
  const Case cases[] = {
      {"[main 1a2b3c4] subject\n 1 file changed\n", "1a2b3c4"},
      {"[main (root-commit) 9f8e7d6] first\n", "9f8e7d6"},
      {"hook said hi\n  [detached HEAD abc1234] x\n[main 0000000] later", "abc1234"},
      {"[abc1234]\n", "abc1234"},
      {"no bracket line\n", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(shortHashOf(c.out), c.want) << c.out;
}

TEST_F(GitOps, BranchesWithUncommittedChanges) {
  const std::string repo = Folder("p", true);
  WriteFile(repo + "/README.md", "work in progress\n");
  ASSERT_TRUE(svc_->Checkout("p", "feature", true));
  EXPECT_EQ(base::TrimSpace(Git(repo, {"symbolic-ref", "--short", "HEAD"})), "feature");
  EXPECT_EQ(ReadFile(repo + "/README.md"), "work in progress\n");

  auto exists = svc_->Checkout("p", "feature", true);
  ASSERT_FALSE(exists);
  EXPECT_TRUE(base::HasPrefix(exists.error().message(), "git checkout: ")) << exists.error().message();
  EXPECT_NE(exists.error().message().find("already exists"), std::string::npos);

  // A commit on feature that main lacks, then a change that a switch would lose.
  Git(repo, {"commit", "-q", "-am", "feature work"});
  WriteFile(repo + "/README.md", "more\n");
  auto blocked = svc_->Checkout("p", "main", false);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(ReadFile(repo + "/README.md"), "more\n");
  EXPECT_EQ(base::TrimSpace(Git(repo, {"symbolic-ref", "--short", "HEAD"})), "feature");
  Git(repo, {"checkout", "-q", "--", "README.md"});

  // A branch name is never taken for a file to check out over its changes.
  WriteFile(repo + "/README.md", "edited\n");
  EXPECT_FALSE(svc_->Checkout("p", "README.md", false));
  EXPECT_EQ(ReadFile(repo + "/README.md"), "edited\n");
  Git(repo, {"checkout", "-q", "--", "README.md"});

  ASSERT_TRUE(svc_->Checkout("p", "main", false));
  auto unmerged = svc_->BranchDelete("p", "feature", false);
  ASSERT_FALSE(unmerged);
  EXPECT_NE(unmerged.error().message().find("not fully merged"), std::string::npos) << unmerged.error().message();
  ASSERT_TRUE(svc_->BranchDelete("p", "feature", true));
  EXPECT_EQ(Git(repo, {"branch", "--list", "feature"}), "");
  EXPECT_FALSE(svc_->BranchDelete("p", "", true));
  EXPECT_FALSE(svc_->Checkout("p", "", false));
}

TEST_F(GitOps, OptionShapedNamesAreRefused) {
  const std::string repo = Folder("p", true);
  Git(repo, {"branch", "keep"});
  WriteFile(repo + "/README.md", "pending\n");
  const std::string refs = Refs(repo);
  const auto status = StatusOf(repo);
  for (const std::string name : {"-D", "--upload-pack=touch x", "-", "--force"}) {
    SCOPED_TRACE(name);
    for (bool flag : {false, true}) {
      auto co = svc_->Checkout("p", name, flag);
      ASSERT_FALSE(co);
      EXPECT_TRUE(base::HasPrefix(co.error().message(), "git: not a valid branch name")) << co.error().message();
      EXPECT_FALSE(svc_->BranchDelete("p", name, flag));
    }
    EXPECT_FALSE(svc_->Init("p", name));
    EXPECT_EQ(Refs(repo), refs);
    EXPECT_EQ(StatusOf(repo), status);
    EXPECT_EQ(base::TrimSpace(Git(repo, {"symbolic-ref", "--short", "HEAD"})), "main");
  }
  EXPECT_FALSE(fs::exists(repo + "/x"));
  // Files that look like options are files.
  WriteFile(repo + "/-D", "dash\n");
  ASSERT_TRUE(svc_->Add("p", {"-D"}));
  EXPECT_EQ(StatusOf(repo)["-D"], "A ");
  ASSERT_TRUE(svc_->Discard("p", {"-D"}));
  EXPECT_FALSE(fs::exists(repo + "/-D"));
}

TEST_F(GitOps, RequestPathsOutsideTheRootRunNothing) {
  Folder("p", true);
  EXPECT_FALSE(svc_->Add("../elsewhere", {}));
  EXPECT_FALSE(svc_->Init("../elsewhere", ""));
  EXPECT_FALSE(fs::exists(tmp_.Join("elsewhere")));
  EXPECT_FALSE(svc_->CommitCreate("../x", "m"));
  EXPECT_FALSE(svc_->Checkout("../x", "main", false));
}

TEST_F(GitOps, CorruptIndexAndEmptyRepository) {
  const std::string repo = Folder("p", true);
  WriteFile(repo + "/.git/index", "garbage");
  auto a = svc_->Add("p", {});
  ASSERT_FALSE(a);
  EXPECT_TRUE(base::HasPrefix(a.error().message(), "git add: ")) << a.error().message();
  EXPECT_FALSE(svc_->CommitCreate("p", "m"));

  const std::string empty = Folder("e");
  Git(empty, {"init", "-q"});
  WriteFile(empty + "/n.txt", "n\n");
  ASSERT_TRUE(svc_->Add("e", {"n.txt"}));
  WriteFile(empty + "/m.txt", "m\n");
  ASSERT_TRUE(svc_->Add("e", {}));
  // Before the first commit there is no HEAD to restore from.
  ASSERT_TRUE(svc_->Unstage("e", {"n.txt"}));
  EXPECT_EQ(StatusOf(empty), (std::map<std::string, std::string>{{"n.txt", "??"}, {"m.txt", "A "}}));
  ASSERT_TRUE(svc_->Unstage("e", {}));
  EXPECT_EQ(StatusOf(empty), (std::map<std::string, std::string>{{"n.txt", "??"}, {"m.txt", "??"}}));
  EXPECT_FALSE(svc_->BranchDelete("e", "main", true));
}

}  // namespace
}  // namespace quenlor::git::testing
