#include <filesystem>
#include <map>

#include "agent/internal/git/git_test_support.h"
#include "agent/internal/git/internal.h"
#include "pkg/base/utf8.h"

namespace quenlor::git::testing {
namespace {
namespace fs = std::filesystem;

struct Want {
  std::string staging, worktree;
  int additions = 0, deletions = 0;
  bool unmerged = false;
};

std::map<std::string, Want> FilesOf(const v1::GitStatusResult& st) {
  std::map<std::string, Want> got;
  for (const auto& f : st.files()) got[f.path()] = {f.staging(), f.worktree(), f.additions(), f.deletions(), f.unmerged()};
  return got;
}

void ExpectFiles(const v1::GitStatusResult& st, const std::map<std::string, Want>& want) {
  auto got = FilesOf(st);
  EXPECT_EQ(got.size(), want.size());
  for (const auto& [path, w] : want) {
    SCOPED_TRACE(path);
    auto it = got.find(path);
    ASSERT_NE(it, got.end());
    EXPECT_EQ(it->second.staging, w.staging);
    EXPECT_EQ(it->second.worktree, w.worktree);
    EXPECT_EQ(it->second.additions, w.additions);
    EXPECT_EQ(it->second.deletions, w.deletions);
    EXPECT_EQ(it->second.unmerged, w.unmerged);
  }
}

using GitStatus = GitTest;

TEST_F(GitStatus, ListsEveryKindOfChangeWithItsLines) {
  const std::string repo = Folder("p", true);
  const std::string newline = "new\nline.txt", japanese = "日本語のファイル.txt", quoted = "say \"hi\" 'there'.txt";
  WriteFile(repo + "/staged.txt", "1\n2\n");
  WriteFile(repo + "/work.txt", "a\nb\nc\n");
  WriteFile(repo + "/gone.txt", "x\ny\n");
  WriteFile(repo + "/src/a.txt", "one\ntwo\nthree\nfour\nfive\n");
  WriteFile(repo + "/img.bin", std::string("\0\1\2\3", 4));
  WriteFile(repo + "/" + newline, "n\n");
  Git(repo, {"add", "-A"});
  Git(repo, {"commit", "-q", "-m", "second"});

  WriteFile(repo + "/staged.txt", "1\n2\n3\n");
  Git(repo, {"add", "staged.txt"});
  WriteFile(repo + "/staged.txt", "1\n2\n3\n4\n5\n");  // changed again in the work tree
  WriteFile(repo + "/work.txt", "a\nB\nc\nd\n");
  WriteFile(repo + "/added.txt", "new\n");
  WriteFile(repo + "/" + quoted, "q1\nq2\n");
  Git(repo, {"add", "added.txt", quoted});
  fs::remove(repo + "/gone.txt");
  Git(repo, {"mv", "src/a.txt", "src/b.txt"});
  WriteFile(repo + "/src/b.txt", "one\ntwo\nthree\nfour\nfive\nsix\n");
  Git(repo, {"add", "src/b.txt"});
  WriteFile(repo + "/img.bin", std::string("\0\1\2\3\4", 5));
  WriteFile(repo + "/" + newline, "n\nn2\n");
  WriteFile(repo + "/three.txt", "a\nb\nc");  // no final newline: two lines
  WriteFile(repo + "/" + japanese, "こんにちは\n世界\n");
  WriteFile(repo + "/deep/er/x.txt", "1\n");  // -uall lists files inside new folders

  auto st = svc_->Status("p");
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_TRUE(st->is_repo());
  EXPECT_EQ(st->branch(), "main");
  EXPECT_FALSE(st->is_merging());
  ExpectFiles(*st, {
                       {"staged.txt", {"M", "M", 1, 0}},
                       {"work.txt", {".", "M", 2, 1}},
                       {"added.txt", {"A", ".", 1, 0}},
                       {quoted, {"A", ".", 2, 0}},
                       {"gone.txt", {".", "D", 0, 2}},
                       {"src/b.txt", {"R", ".", 1, 0}},
                       {"img.bin", {".", "M", 0, 0}},
                       {newline, {".", "M", 1, 0}},
                       {"three.txt", {"?", "?", 2, 0}},
                       {japanese, {"?", "?", 2, 0}},
                       {"deep/er/x.txt", {"?", "?", 1, 0}},
                   });
}

TEST_F(GitStatus, RepairsNamesThatAreNotUtf8) {
  const std::string repo = Folder("p", true);
  const std::string bad = "caf\xe9.txt";  // Latin-1
  WriteFile(repo + "/" + bad, "1\n2\n");
  auto st = svc_->Status("p");
  ASSERT_TRUE(st) << st.error().message();
  ASSERT_EQ(st->files_size(), 1);
  EXPECT_EQ(st->files(0).path(), "caf\xEF\xBF\xBD.txt");
  EXPECT_EQ(st->files(0).additions(), 2);  // counted from the file under its real name
  std::string wire;
  EXPECT_TRUE(st->SerializeToString(&wire));
}

TEST_F(GitStatus, ConflictsAndTheMergeInProgress) {
  const std::string repo = Folder("p", true);
  WriteFile(repo + "/c.txt", "base\n");
  WriteFile(repo + "/pic.bin", std::string("\0base", 5));
  Git(repo, {"add", "-A"});
  Git(repo, {"commit", "-q", "-m", "base"});
  Git(repo, {"checkout", "-q", "-b", "other"});
  WriteFile(repo + "/c.txt", "theirs\n");
  WriteFile(repo + "/pic.bin", std::string("\0theirs", 7));
  Git(repo, {"commit", "-q", "-am", "theirs"});
  Git(repo, {"checkout", "-q", "main"});
  WriteFile(repo + "/c.txt", "ours\n");
  WriteFile(repo + "/pic.bin", std::string("\0ours", 5));
  Git(repo, {"commit", "-q", "-am", "ours"});
  auto merge = svc_->run(repo, {"merge", "other"});
  ASSERT_FALSE(merge);

  auto st = svc_->Status("p");
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_TRUE(st->is_merging());
  auto files = FilesOf(*st);
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files["c.txt"].staging, "U");
  EXPECT_EQ(files["c.txt"].worktree, "U");
  EXPECT_TRUE(files["c.txt"].unmerged);
  EXPECT_TRUE(files["pic.bin"].unmerged);
  EXPECT_EQ(files["pic.bin"].additions, 0);
}

TEST_F(GitStatus, UpstreamAheadAndBehind) {
  const std::string origin = Folder("origin", true);
  Git(root_, {"clone", "-q", origin, "clone"});
  const std::string clone = root_ + "/clone";
  for (int i = 0; i < 2; ++i) Git(origin, {"commit", "-q", "--allow-empty", "-m", "up"});
  for (int i = 0; i < 3; ++i) Git(clone, {"commit", "-q", "--allow-empty", "-m", "local"});
  Git(clone, {"fetch", "-q"});
  auto st = svc_->Status("clone");
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(st->upstream(), "origin/main");
  EXPECT_EQ(st->ahead(), 3);
  EXPECT_EQ(st->behind(), 2);
}

TEST_F(GitStatus, EmptyRepositoryDetachedHeadAndPlainFolder) {
  const std::string empty = Folder("empty");
  Git(empty, {"init", "-q"});
  WriteFile(empty + "/a.txt", "1\n");
  auto st = svc_->Status("empty");
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_TRUE(st->is_repo());
  EXPECT_EQ(st->branch(), "main");
  ExpectFiles(*st, {{"a.txt", {"?", "?", 1, 0}}});

  const std::string repo = Folder("p", true);
  Git(repo, {"checkout", "-q", "--detach"});
  auto detached = svc_->Status("p");
  ASSERT_TRUE(detached);
  EXPECT_EQ(detached->branch(), "(detached)");

  Folder("plain");
  auto plain = svc_->Status("plain");
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_FALSE(plain->is_repo());
}

TEST_F(GitStatus, CorruptIndexIsAClearError) {
  const std::string repo = Folder("p", true);
  WriteFile(repo + "/.git/index", "DIRC garbage that is not an index");
  auto st = svc_->Status("p");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message().rfind("git status: ", 0), 0u) << st.error().message();
  EXPECT_NE(st.error().message().find("index"), std::string::npos) << st.error().message();
}

TEST_F(GitStatus, CountsTheFirst300UntrackedFilesOnly) {
  const std::string repo = Folder("p", true);
  for (int i = 0; i < 301; ++i) WriteFile(repo + "/u/" + std::to_string(1000 + i) + ".txt", "1\n2\n");
  auto st = svc_->Status("p");
  ASSERT_TRUE(st);
  ASSERT_EQ(st->files_size(), 301);
  int counted = 0;
  for (const auto& f : st->files()) counted += f.additions() == 2;
  EXPECT_EQ(counted, 300);
  EXPECT_EQ(st->files(300).additions(), 0);
}

TEST(GitLineCount, ChunksBinaryAndLimit) {
  testsupport::TempDir tmp;
  struct Case {
    std::string content;
    int64_t lines;
  };
  std::string big;
  for (int i = 0; i < 300000; ++i) big += "0123456789\n";  // 3.3 MB: counting stops past 2 MiB
  const Case cases[] = {
      {"", 0},
      {"a\nb\nc", 2},
      {"a\nb\n", 2},
      {std::string(40000, 'x') + "\n" + std::string("\0", 1) + "\n", 0},  // zero byte in the second chunk
      {big, 196608},  // 65 chunks of 32 KiB read, 2,129,920 bytes, one newline per 11 bytes
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(i);
    const std::string path = tmp.Join(std::to_string(i++));
    WriteFile(path, c.content);
    if (&c == &cases[4]) {
      std::string read = c.content.substr(0, 65 * 32768);
      EXPECT_EQ(countFileLines(path), static_cast<int64_t>(std::count(read.begin(), read.end(), '\n')));
    } else {
      EXPECT_EQ(countFileLines(path), c.lines);
    }
  }
  EXPECT_EQ(countFileLines(tmp.Join("missing")), 0);
}

TEST(GitStatusParse, BranchLinesAndEntries) {
  using namespace std::string_literals;
  const std::string out = "# branch.oid abc\0# branch.head feature/x\0# branch.upstream origin/x\0"s +
                          "# branch.ab +3 -2\0"s + "1 .M N... 100644 100644 100644 a b with  two  blanks\0"s +
                          "2 R. N... 100644 100644 100644 a b R100 new name\0old name\0"s + "1 M\0"s +
                          "! ignored\0"s;
  v1::GitStatusResult st;
  parseStatusZ(out, st);
  EXPECT_EQ(st.branch(), "feature/x");
  EXPECT_EQ(st.upstream(), "origin/x");
  EXPECT_EQ(st.ahead(), 3);
  EXPECT_EQ(st.behind(), 2);
  ASSERT_EQ(st.files_size(), 2);
  EXPECT_EQ(st.files(0).path(), "with  two  blanks");
  EXPECT_EQ(st.files(1).path(), "new name");
  EXPECT_EQ(st.files(1).staging(), "R");
}

}  // namespace
}  // namespace quenlor::git::testing
