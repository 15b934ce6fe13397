#include <filesystem>

#include "agent/internal/git/git_test_support.h"
#include "agent/internal/git/internal.h"
#include "pkg/base/format.h"

namespace quenlor::git::testing {
namespace {
namespace fs = std::filesystem;

/// A fast-import stream of n commits on main, each adding one line to f.txt.
std::string Commits(int n) {
  std::string s;
  std::string content;
  for (int i = 1; i <= n; ++i) {
    content += base::Format("line %d\n", i);
    s += "commit refs/heads/main\n";
    s += base::Format("committer C <c@example.com> %d +0000\n", 1700000000 + i);
    const std::string msg = base::Format("commit %d", i);
    s += base::Format("data %d\n%s\n", msg.size(), msg);
    s += base::Format("M 100644 inline f.txt\ndata %d\n%s\n", content.size(), content);
  }
  return s;
}

using GitLog = GitTest;

TEST_F(GitLog, HistoryWithNumstat) {
  const std::string repo = Folder("p", true);
  WriteFile(repo + "/a.txt", "1\n2\n3\n");
  WriteFile(repo + "/pic.bin", std::string("\0\1", 2));
  WriteFile(repo + "/名前 \"q\".txt", "x\n");
  Git(repo, {"add", "-A"});
  Git(repo, {"-c", "user.name=Ann Author", "-c", "user.email=ann@example.com", "commit", "-q", "-m",
             "add three files\n\nbody"});
  Git(repo, {"mv", "a.txt", "b.txt"});
  WriteFile(repo + "/b.txt", "1\n3\n4\n5\n");
  Git(repo, {"add", "-A"});
  Git(repo, {"commit", "-q", "-m", "rename"});

  auto log = svc_->Log("p", 0);
  ASSERT_TRUE(log) << log.error().message();
  EXPECT_EQ(log->total(), 3);
  ASSERT_EQ(log->commits_size(), 3);
  const auto& rename = log->commits(0);
  EXPECT_EQ(rename.message(), "rename");
  EXPECT_EQ(rename.files_changed(), 1);
  EXPECT_EQ(rename.additions(), 2);
  EXPECT_EQ(rename.deletions(), 1);
  const auto& add = log->commits(1);
  EXPECT_EQ(add.message(), "add three files");
  EXPECT_EQ(add.author_name(), "Ann Author");
  EXPECT_EQ(add.author_email(), "ann@example.com");
  EXPECT_EQ(add.files_changed(), 3);  // the binary file counts, its lines do not
  EXPECT_EQ(add.additions(), 4);
  EXPECT_EQ(add.hash().size(), 40u);
  EXPECT_EQ(add.hash().rfind(add.short_hash(), 0), 0u);
  EXPECT_GT(add.author_time_unix(), 1600000000);
  EXPECT_EQ(log->commits(2).message(), "first");
}

TEST_F(GitLog, Limits) {
  const std::string repo = Folder("p");
  Git(repo, {"init", "-q"});
  Git(repo, {"fast-import", "--quiet"}, Commits(60));
  Git(repo, {"reset", "-q", "--hard"});
  struct Case {
    int32_t max;
    int want;
  };
  for (const auto& c : {Case{0, 50}, Case{-3, 50}, Case{7, 7}, Case{100, 60}}) {
    SCOPED_TRACE(c.max);
    auto log = svc_->Log("p", c.max);
    ASSERT_TRUE(log) << log.error().message();
    EXPECT_EQ(log->commits_size(), c.want);
    EXPECT_EQ(log->total(), 60);
    EXPECT_EQ(log->commits(0).message(), "commit 60");
    EXPECT_EQ(log->commits(0).additions(), 1);
  }
}

TEST_F(GitLog, EmptyRepositoryAndPlainFolder) {
  Git(Folder("empty"), {"init", "-q"});
  auto log = svc_->Log("empty", 0);
  ASSERT_TRUE(log) << log.error().message();
  EXPECT_EQ(log->commits_size(), 0);
  EXPECT_EQ(log->total(), 0);
  Folder("plain");
  auto plain = svc_->Log("plain", 0);
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_EQ(plain->commits_size(), 0);
}

TEST_F(GitLog, IncomingAndBranches) {
  const std::string origin = Folder("origin", true);
  Git(root_, {"clone", "-q", origin, "clone"});
  const std::string clone = root_ + "/clone";
  auto none = svc_->Incoming("clone");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->commits_size(), 0);

  WriteFile(origin + "/up.txt", "1\n2\n");
  Git(origin, {"add", "up.txt"});
  Git(origin, {"commit", "-q", "-m", "upstream\tcommit"});
  Git(clone, {"fetch", "-q"});
  Git(clone, {"commit", "-q", "--allow-empty", "-m", "local one"});
  auto in = svc_->Incoming("clone");
  ASSERT_TRUE(in) << in.error().message();
  ASSERT_EQ(in->commits_size(), 1);
  EXPECT_EQ(in->commits(0).message(), "upstream\tcommit");
  EXPECT_EQ(in->commits(0).additions(), 2);
  EXPECT_EQ(in->total(), 0);

  Git(clone, {"checkout", "-q", "-b", "topic"});
  auto no_upstream = svc_->Incoming("clone");
  ASSERT_TRUE(no_upstream);
  EXPECT_EQ(no_upstream->commits_size(), 0);

  auto br = svc_->Branches("clone");
  ASSERT_TRUE(br) << br.error().message();
  std::map<std::string, v1::GitBranch> by_name;
  for (const auto& b : br->branches()) by_name[b.name()] = b;
  EXPECT_EQ(by_name.count("origin/HEAD"), 0u);
  EXPECT_EQ(by_name.count("origin"), 0u);
  ASSERT_EQ(by_name.size(), 3u);
  EXPECT_TRUE(by_name["topic"].is_current());
  EXPECT_FALSE(by_name["main"].is_current());
  EXPECT_EQ(by_name["main"].upstream(), "origin/main");
  EXPECT_EQ(by_name["main"].ahead(), 1);
  EXPECT_EQ(by_name["main"].behind(), 1);
  EXPECT_EQ(by_name["main"].subject(), "local one");
  EXPECT_TRUE(by_name["origin/main"].is_remote());
  EXPECT_EQ(by_name["origin/main"].subject(), "upstream\tcommit");
  EXPECT_GT(by_name["origin/main"].commit_time_unix(), 1600000000);
  EXPECT_FALSE(by_name["origin/main"].last_commit().empty());

  Git(clone, {"checkout", "-q", "--detach"});
  auto detached = svc_->Branches("clone");
  ASSERT_TRUE(detached);
  ASSERT_GT(detached->branches_size(), 0);
  EXPECT_TRUE(detached->branches(0).is_current());
  EXPECT_NE(detached->branches(0).name().find("detached"), std::string::npos) << detached->branches(0).name();
}

TEST_F(GitLog, LineStatsByType) {
  const std::string repo = Folder("p", true);
  WriteFile(repo + "/Makefile", "all:\n\ttrue\n");
  WriteFile(repo + "/src/App.TSX", "a\nb\nc\n");
  WriteFile(repo + "/src/x.tsx", "1\n");
  WriteFile(repo + "/.env", "A=1\n");
  WriteFile(repo + "/logo.png", std::string("\x89PNG\0\0", 6));
  Git(repo, {"add", "-A"});
  Git(repo, {"commit", "-q", "-m", "files"});
  auto ls = svc_->LineStats("p");
  ASSERT_TRUE(ls) << ls.error().message();
  EXPECT_EQ(ls->files(), 6);
  EXPECT_EQ(ls->lines(), 8);
  EXPECT_FALSE(ls->commit().empty());
  ASSERT_EQ(ls->types_size(), 5);
  EXPECT_EQ(ls->types(0).type(), ".tsx");
  EXPECT_EQ(ls->types(0).files(), 2);
  EXPECT_EQ(ls->types(0).lines(), 4);
  EXPECT_EQ(ls->types(1).type(), "Makefile");
  // One line each: ".env" before ".md", then the binary file.
  EXPECT_EQ(ls->types(2).type(), ".env");
  EXPECT_EQ(ls->types(3).type(), ".md");
  EXPECT_EQ(ls->types(4).type(), ".png");
  EXPECT_EQ(ls->types(4).lines(), 0);

  Git(Folder("empty"), {"init", "-q"});
  auto empty = svc_->LineStats("empty");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->files(), 0);
  EXPECT_TRUE(empty->commit().empty());
}

TEST(GitFileType, Names) {
  const std::pair<const char*, const char*> cases[] = {
      {"Makefile", "Makefile"}, {"src/App.TSX", ".tsx"}, {".env", ".env"},       {"notes.", "notes."},
      {"a/b.go", ".go"},        {"", "."},               {"dir/.gitignore", ".gitignore"}, {"x.tar.GZ", ".gz"},
  };
  for (const auto& [path, type] : cases) EXPECT_EQ(fileType(path), type) << path;
}

TEST(GitParse, TrackLeadingIntAndGrepCounts) {
  EXPECT_EQ(parseTrack("[ahead 2, behind 1]"), std::make_pair(2, 1));
  EXPECT_EQ(parseTrack("[behind 7]"), std::make_pair(0, 7));
  EXPECT_EQ(parseTrack("[gone]"), std::make_pair(0, 0));
  EXPECT_EQ(parseLeadingInt("12abc"), 12);
  EXPECT_EQ(parseLeadingInt("x1"), 0);
  using namespace std::string_literals;
  auto counts = parseGrepCounts("HEAD:a.txt\0" "3\nHEAD:b c\0" "x\nHEAD:d\0" "10\ntrailing"s);
  EXPECT_EQ(counts.size(), 2u);
  EXPECT_EQ(counts["a.txt"], 3);
  EXPECT_EQ(counts["d"], 10);
}

}  // namespace
}  // namespace quenlor::git::testing
