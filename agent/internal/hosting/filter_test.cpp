#include "agent/internal/hosting/filter.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "pkg/base/process.h"
#include "testsupport/tempdir.h"

namespace quenlor::hosting {
namespace {

constexpr const char* kGitignore =
    "# build output\n"
    "build/\n"
    "!build/keep.js\n"
    "/dist\n"
    "*.log\n"
    "!keep.log\n"
    "docs/**/draft.md\n"
    "[!a]*.txt\n"
    "v[1\n"
    "na\xC3\xAFve*.html\n"
    "caf?.css\n"
    "\\#hash   \n"
    "notes.md\r\n";

struct FileCase {
  const char* rel;
  bool root;
  bool skipped;
};

// Files as the walk and the packaging ask about them: SkipPath, so that a
// file below an excluded folder is excluded too.
TEST(HostingFilter, FilesByRule) {
  const FileCase cases[] = {
      {".well-known/assetlinks.json", false, false},
      {"a/.well-known/assetlinks.json", false, true},
      {".env", false, true},
      {"css/.hidden", false, true},
      {"credentials.json", false, true},
      {"a/b/credentials.json", false, true},
      {"certs/server.PEM", false, true},
      {"data/app.sqlite-wal", false, true},
      {"js/main.js.map", false, true},
      {"js/main.js", false, false},
      {"keys/id_ed25519_sk", false, true},
      {"keys/id_ed25519.pub", false, false},
      {"client_secret.json", false, true},
      {"x/my-project-firebase-adminsdk-1a2b.json", false, true},
      {"config/Secrets.YML", false, true},
      {"node_modules/react/index.js", false, true},
      {"assets/node_modules/x.js", false, true},
      {"quenlor.json", false, true},
      {"sub/quenlor.json", false, true},
      {"_worker.js", false, true},
      {"_worker.js/index.js", false, true},
      {"sub/_worker.js", false, false},
      {"_routes.json", false, true},
      {"package.json", false, false},
      {"package.json", true, true},
      {"sub/package.json", true, false},
      {"Package.json", true, false},
      {"CLAUDE.md", true, true},
      {"index.html", true, false},
      // The project's .gitignore, only for a root publish.
      {"build/app.js", false, false},
      {"build/app.js", true, true},
      {"build/keep.js", true, true},
      {"src/build/app.js", true, true},
      {"build", true, false},
      {"dist/app.js", true, true},
      {"web/dist/app.js", true, false},
      {"error.log", true, true},
      {"logs/today.log", true, true},
      {"keep.log", true, false},
      {"docs/draft.md", true, true},
      {"docs/a/b/draft.md", true, true},
      {"docs/final.md", true, false},
      {"b.txt", true, true},
      {"a.txt", true, false},
      {"v[1", true, true},
      {"v1", true, false},
      {"na\xC3\xAFve-page.html", true, true},
      {"naive-page.html", true, false},
      {"caf\xC3\xA9.css", true, true},
      {"cafe2.css", true, false},
      {"#hash", true, true},
      {"notes.md", true, true},
      {"caf\xFF.css", true, true},
  };
  const PublishFilter plain = NewPublishFilter(false, kGitignore);
  const PublishFilter root = NewPublishFilter(true, kGitignore);
  EXPECT_TRUE(plain.ignore.empty());
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.rel) + (c.root ? " (root)" : ""));
    EXPECT_EQ((c.root ? root : plain).SkipPath(c.rel), c.skipped);
  }
}

struct DirCase {
  const char* rel;
  bool skipped;
};

// Folders as the walk asks about them before entering (root publish).
TEST(HostingFilter, FoldersByRule) {
  const DirCase cases[] = {
      {".well-known", false},
      {"a/.well-known", true},
      {".git", true},
      {"node_modules", true},
      {"_worker.js", true},
      {"build", true},
      {"src/build", true},
      {"dist", true},
      {"web/dist", false},
      {"docs", false},
      {"credentials.json", false},
      {"app.js.map", false},
      {"package.json", false},
      {"", false},
      {".", false},
  };
  const PublishFilter root = NewPublishFilter(true, kGitignore);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    EXPECT_EQ(root.Skip(c.rel, true), c.skipped);
  }
}

TEST(HostingFilter, FilterFilesKeepsOrder) {
  const PublishFilter f = NewPublishFilter(true, "*.log\n");
  std::vector<DeployFile> files = {DeployFile::InMemory("z.html", "z"), DeployFile::InMemory("a.log", ""),
                                   DeployFile::InMemory("node_modules/x.js", ""), DeployFile::InMemory("b/c.css", "c"),
                                   DeployFile::InMemory("package.json", "{}")};
  auto kept = f.FilterFiles(std::move(files));
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].name, "z.html");
  EXPECT_EQ(kept[1].name, "b/c.css");
  EXPECT_EQ(kept[1].data, "c");
}

TEST(HostingFilter, ParseGitignoreLines) {
  std::string text = "!/a/b/\n\\!bang\n  \n#c\n*.tmp\n///\n[z-a]\n";
  text += std::string(64 * 1024 + 1, 'x') + "\nafter\n";
  auto rules = ParseGitignore(text);
  // "///" leaves nothing and the reversed range does not compile; the long
  // line ends the reading.
  ASSERT_EQ(rules.size(), 3u);
  EXPECT_TRUE(rules[0].neg);
  EXPECT_TRUE(rules[0].dirOnly);
  EXPECT_TRUE(rules[0].anchored);
  EXPECT_FALSE(Gitignored({rules[0]}, "a/b", true));  // a negation alone ignores nothing
  EXPECT_FALSE(rules[1].neg);
  EXPECT_TRUE(Gitignored({rules[1]}, "x/!bang", false));
  EXPECT_FALSE(rules[2].anchored);
  EXPECT_TRUE(Gitignored(rules, "deep/er/f.tmp", false));
  EXPECT_FALSE(Gitignored(rules, "after", false));

  EXPECT_EQ(ParseGitignore(std::string(64 * 1024, 'y') + "\n").size(), 1u);
}

TEST(HostingFilter, GlobToRegexpForms) {
  const std::pair<const char*, const char*> cases[] = {
      {"**/a", "(?:.*/)?a"}, {"a/**", "a(?:/.*)?"},      {"a**b", "a.*b"},   {"*.js", "[^/]*\\.js"},
      {"?x", "[^/]x"},       {"[!ab]c", "[^ab]c"},       {"[a-c]", "[a-c]"}, {"x[", "x\\["},
      {"[]a]", "[\\]a]"},    {"a+b(c)", "a\\+b\\(c\\)"},
  };
  for (const auto& [glob, re] : cases) {
    SCOPED_TRACE(glob);
    EXPECT_EQ(GlobToRegexp(glob), re);
  }
}

class HostingFilterLinks : public ::testing::Test {
 protected:
  void SetUp() override {
    pub_ = dir_.Join("pub");
    dir_.Write("pub/in.txt", "inside");
    dir_.Write("pub/sub/deep.txt", "deep");
    dir_.Write("outside.txt", "outside");
    ASSERT_EQ(::symlink("in.txt", (pub_ + "/to-in").c_str()), 0);
    ASSERT_EQ(::symlink("../in.txt", (pub_ + "/sub/up-in").c_str()), 0);
    ASSERT_EQ(::symlink("../outside.txt", (pub_ + "/to-out").c_str()), 0);
    ASSERT_EQ(::symlink((dir_.path() + "/outside.txt").c_str(), (pub_ + "/to-out-abs").c_str()), 0);
    ASSERT_EQ(::symlink("sub", (pub_ + "/to-dir").c_str()), 0);
    ASSERT_EQ(::symlink("missing.txt", (pub_ + "/dangling").c_str()), 0);
    ASSERT_EQ(::symlink("to-in", (pub_ + "/chain").c_str()), 0);
    ASSERT_EQ(::mkfifo((pub_ + "/fifo").c_str(), 0600), 0);
    ASSERT_EQ(::symlink("fifo", (pub_ + "/to-fifo").c_str()), 0);
    ASSERT_EQ(::symlink("pub", dir_.Join("pub-link").c_str()), 0);
  }
  testsupport::TempDir dir_;
  std::string pub_;
};

TEST_F(HostingFilterLinks, OnlyRegularFilesInsideTheFolder) {
  const std::pair<const char*, bool> cases[] = {
      {"to-in", true},       {"sub/up-in", true}, {"chain", true},     {"to-out", false},
      {"to-out-abs", false}, {"to-dir", false},   {"dangling", false}, {"to-fifo", false},
  };
  char real[PATH_MAX];
  ASSERT_NE(::realpath((pub_ + "/in.txt").c_str(), real), nullptr);
  for (const auto& [link, allowed] : cases) {
    SCOPED_TRACE(link);
    std::string target = "untouched";
    EXPECT_EQ(LinkAllowed(pub_, pub_ + "/" + link, &target), allowed);
    EXPECT_EQ(target, allowed ? std::string(real) : "untouched");
  }
  // The folder itself reached through a link resolves the same way.
  EXPECT_TRUE(LinkAllowed(dir_.Join("pub-link"), pub_ + "/to-in"));
  EXPECT_FALSE(LinkAllowed(dir_.Join("pub-link"), pub_ + "/to-out"));
  EXPECT_FALSE(LinkAllowed(dir_.Join("no-such-folder"), pub_ + "/to-in"));
}

void Git(const std::string& dir, std::vector<std::string> args) {
  base::Command cmd;
  cmd.program = "git";
  cmd.args = {"-C", dir};
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  auto out = base::RunCapture(std::move(cmd), std::chrono::seconds(30));
  ASSERT_TRUE(out.has_value()) << out.error().message();
  ASSERT_TRUE(out->status.ok()) << out->err;
}

TEST(HostingFilterGit, CheckIgnoreInARealRepository) {
  testsupport::TempDir dir;
  Git(dir.path(), {"init", "-q"});
  dir.Write(".gitignore", "*.log\n!keep.log\nbuild/\n");
  dir.Write("web/.gitignore", "secret.html\n");
  const std::vector<std::string> names = {"index.html",      "a.log",       "keep.log",       "build/app.js",
                                          "web/secret.html", "secret.html", ":(glob)odd.log", "[ab].log",
                                          "b\\c.log",        "sp ace.log",  "web/page.html"};
  auto ignored = GitIgnoredNames(dir.path(), names);
  ASSERT_TRUE(ignored.has_value());
  EXPECT_EQ(*ignored, (std::set<std::string>{"a.log", "build/app.js", "web/secret.html", ":(glob)odd.log", "[ab].log",
                                             "b\\c.log", "sp ace.log"}));

  EXPECT_EQ(GitIgnoredNames(dir.path(), {"index.html", "keep.log"}), std::nullopt);
  EXPECT_EQ(GitIgnoredNames(dir.path(), {}), std::nullopt);
}

TEST(HostingFilterGit, NotARepository) {
  testsupport::TempDir dir;
  dir.Write(".gitignore", "*.log\n");
  EXPECT_EQ(GitIgnoredNames(dir.path(), {"a.log"}), std::nullopt);
  EXPECT_EQ(GitIgnoredNames(dir.Join("missing"), {"a.log"}), std::nullopt);
}

}  // namespace
}  // namespace quenlor::hosting
