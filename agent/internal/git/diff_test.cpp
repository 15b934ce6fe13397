#include <filesystem>

#include "agent/internal/git/git_test_support.h"
#include "agent/internal/git/internal.h"
#include "pkg/base/strings.h"
#include "pkg/base/utf8.h"

namespace quenlor::git::testing {
namespace {
namespace fs = std::filesystem;

using GitDiff = GitTest;

TEST_F(GitDiff, WorkTreeStagedCommitAndUntracked) {
  const std::string repo = Folder("p", true);
  WriteFile(repo + "/README.md", "hello\nworld\n");
  WriteFile(repo + "/staged.txt", "s\n");
  Git(repo, {"add", "staged.txt"});
  WriteFile(repo + "/新しい.txt", "new file\n");

  auto work = svc_->Diff("p", "", false, "");
  ASSERT_TRUE(work) << work.error().message();
  EXPECT_NE(work->diff().find("+world"), std::string::npos);
  EXPECT_EQ(work->diff().find("staged.txt"), std::string::npos);

  auto staged = svc_->Diff("p", "", true, "");
  ASSERT_TRUE(staged);
  EXPECT_NE(staged->diff().find("+s"), std::string::npos);
  EXPECT_EQ(staged->diff().find("+world"), std::string::npos);

  auto untracked = svc_->Diff("p", "新しい.txt", false, "");
  ASSERT_TRUE(untracked) << untracked.error().message();
  EXPECT_NE(untracked->diff().find("new file mode"), std::string::npos);
  EXPECT_NE(untracked->diff().find("+new file"), std::string::npos);

  const std::string head = std::string(base::TrimSpace(Git(repo, {"rev-parse", "HEAD"})));
  auto commit = svc_->Diff("p", "README.md", false, head);
  ASSERT_TRUE(commit) << commit.error().message();
  EXPECT_NE(commit->diff().find("+hello"), std::string::npos);
  EXPECT_EQ(commit->diff().find("Author:"), std::string::npos);  // no header with a file
  auto whole = svc_->Diff("p", "", false, head);
  ASSERT_TRUE(whole);
  EXPECT_NE(whole->diff().find("Author:"), std::string::npos);

  auto bad = svc_->Diff("p", "", false, "no-such-commit");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message().rfind("git show: ", 0), 0u) << bad.error().message();

  // A commit that looks like an option stays a revision.
  const std::string written = tmp_.Join("written");
  EXPECT_FALSE(svc_->Diff("p", "", false, "--output=" + written));
  EXPECT_FALSE(svc_->Diff("p", "README.md", false, "--output=" + written));
  EXPECT_FALSE(svc_->CommitFiles("p", "--output=" + written));
  EXPECT_FALSE(fs::exists(written));

  Folder("plain");
  auto plain = svc_->Diff("plain", "", false, "");
  ASSERT_TRUE(plain);
  EXPECT_TRUE(plain->diff().empty());
}

TEST_F(GitDiff, CutNeverSplitsACharacter) {
  // 3-byte characters: a byte cut at 524,288 falls inside one unless it is aligned.
  std::string s = "a";
  while (s.size() < 600000) s += "日";
  ASSERT_NE(base::TruncateUTF8(s, kDiffCut).size(), kDiffCut);
  const std::string cut = CutDiff(s);
  EXPECT_TRUE(base::ValidUTF8(cut));
  EXPECT_TRUE(base::HasSuffix(cut, kDiffCutMark));
  EXPECT_LE(cut.size(), kDiffCut + kDiffCutMark.size());
  EXPECT_GE(cut.size(), kDiffCut + kDiffCutMark.size() - 2);
  EXPECT_EQ(CutDiff("short"), "short");

  // Through git: a big untracked file of multi-byte text.
  const std::string repo = Folder("p", true);
  std::string text;
  while (text.size() < 700000) text += "日本語のテキスト\n";
  WriteFile(repo + "/big.txt", text);
  auto d = svc_->Diff("p", "big.txt", false, "");
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_TRUE(base::ValidUTF8(d->diff()));
  EXPECT_TRUE(base::HasSuffix(d->diff(), kDiffCutMark));
  EXPECT_LE(d->diff().size(), kDiffCut + kDiffCutMark.size());
}

TEST_F(GitDiff, RepairsBytesThatAreNotUtf8) {
  const std::string repo = Folder("p", true);
  WriteFile(repo + "/latin1.txt", "caf\xe9\n");
  Git(repo, {"add", "latin1.txt"});
  auto d = svc_->Diff("p", "", true, "");
  ASSERT_TRUE(d);
  EXPECT_TRUE(base::ValidUTF8(d->diff()));
  EXPECT_NE(d->diff().find("+caf\xEF\xBF\xBD"), std::string::npos);
  std::string wire;
  EXPECT_TRUE(d->SerializeToString(&wire));
}

TEST_F(GitDiff, CommitFiles) {
  const std::string repo = Folder("p", true);
  WriteFile(repo + "/src/a.txt", "1\n2\n3\n");
  Git(repo, {"add", "-A"});
  Git(repo, {"commit", "-q", "-m", "a"});
  Git(repo, {"mv", "src/a.txt", "src/b.txt"});
  WriteFile(repo + "/src/b.txt", "1\n2\n3\n4\n");
  WriteFile(repo + "/行\n改.txt", "x\n");
  WriteFile(repo + "/bin.dat", std::string("\0\0", 2));
  Git(repo, {"add", "-A"});
  Git(repo, {"commit", "-q", "-m", "move and add\n\nwith a body"});

  auto cf = svc_->CommitFiles("p", "HEAD");
  ASSERT_TRUE(cf) << cf.error().message();
  EXPECT_EQ(cf->message(), "move and add\n\nwith a body");
  std::map<std::string, std::pair<int, int>> files;
  for (const auto& f : cf->files()) files[f.path()] = {f.additions(), f.deletions()};
  const std::map<std::string, std::pair<int, int>> want = {
      {"src/b.txt", {1, 0}}, {"行\n改.txt", {1, 0}}, {"bin.dat", {0, 0}}};
  EXPECT_EQ(files, want);

  auto bad = svc_->CommitFiles("p", "nope");
  ASSERT_FALSE(bad);
  Folder("plain");
  auto plain = svc_->CommitFiles("plain", "HEAD");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->files_size(), 0);
}

TEST(GitNumstat, RenamesAndBinaries) {
  using namespace std::string_literals;
  auto e = parseNumstatZ("3\t1\tplain.txt\0-\t-\tpic.png\0" "2\t0\t\0old/a.txt\0new/b.txt\0" "5\t5\ttail"s);
  ASSERT_EQ(e.size(), 4u);
  EXPECT_EQ(e[0].path, "plain.txt");
  EXPECT_EQ(e[0].additions, 3);
  EXPECT_EQ(e[1].additions, 0);
  EXPECT_EQ(e[2].path, "new/b.txt");
  EXPECT_EQ(e[2].additions, 2);
  EXPECT_EQ(e[3].path, "tail");
}

}  // namespace
}  // namespace quenlor::git::testing
