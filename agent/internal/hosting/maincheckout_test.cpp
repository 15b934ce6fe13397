#include "agent/internal/hosting/maincheckout.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "agent/internal/hosting/hosting.h"
#include "agent/internal/hosting/worktree_fixture.h"
#include "pkg/base/file.h"

namespace quenlor::hosting {
namespace {

mode_t ModeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(HostingMainCheckoutTest, FindsTheSameFolderInTheMainCheckout) {
  WorktreeFixture f(WorktreeFixture::Files{{"web/app/index.html", "x"}, {"web/only-main/.keep", ""}});
  mkdir((f.wt() + "/web/only-wt").c_str(), 0755);
  // Tracked in git, gone from the main checkout.
  ASSERT_EQ(unlink((f.main() + "/web/only-main/.keep").c_str()), 0);
  ASSERT_EQ(rmdir((f.main() + "/web/only-main").c_str()), 0);
  f.tmp().Write("main/lib/sub/.keep", "");      // a submodule-like checkout with its own git folder
  f.tmp().Write("main/.git/modules/sub/HEAD", "ref: refs/heads/trunk\n");
  f.tmp().Write("main/lib/sub/.git", "gitdir: ../../.git/modules/sub\n");
  f.tmp().Write("plain/x", "");

  struct Case {
    std::string dir;
    std::string want;
  };
  const Case cases[] = {
      {f.wt(), f.main()},
      {f.wt() + "/web/app", f.main() + "/web/app"},
      {f.wt() + "/web/./app/", f.main() + "/web/app"},
      {f.wt() + "/web/only-wt", ""},    // missing in the main checkout
      {f.wt() + "/web/only-main", ""},  // the worktree has it, the main checkout not
      {f.main(), ""},                   // the main checkout itself
      {f.main() + "/web/app", ""},
      {f.main() + "/lib/sub", ""},      // no commondir: a submodule
      {f.tmp().Join("plain"), ""},       // no repository at all
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    EXPECT_EQ(MainCheckoutDir(c.dir), c.want);
  }

  // A relative folder is taken from the working folder.
  char old[4096];
  ASSERT_TRUE(getcwd(old, sizeof old));
  ASSERT_EQ(chdir(f.wt().c_str()), 0);
  std::string rel = MainCheckoutDir("web/app");
  ASSERT_EQ(chdir(old), 0);
  EXPECT_EQ(rel, f.main() + "/web/app");
}

TEST(HostingMainCheckoutTest, BorrowsMissingEnvFilesAsPrivateCopies) {
  WorktreeFixture f(WorktreeFixture::Files{{".gitignore", ".env*\n"}});
  f.tmp().Write("main/.env", "A=main\n");
  f.tmp().Write("main/.env.local", "B=local\n");
  f.tmp().Write("main/.env.production.local", "C=prod\n");
  ASSERT_EQ(chmod((f.main() + "/.env.local").c_str(), 0644), 0);
  ASSERT_EQ(chmod((f.main() + "/.env.production.local").c_str(), 0666), 0);
  f.tmp().Write("wt/.env", "A=worktree\n");

  auto got = BorrowMainDotenv(f.wt());
  EXPECT_EQ(got, (std::vector<std::string>{f.wt() + "/.env.local", f.wt() + "/.env.production.local"}));
  EXPECT_EQ(*base::ReadFile(f.wt() + "/.env"), "A=worktree\n");
  EXPECT_EQ(*base::ReadFile(f.wt() + "/.env.local"), "B=local\n");
  EXPECT_EQ(*base::ReadFile(f.wt() + "/.env.production.local"), "C=prod\n");
  EXPECT_FALSE(base::FileExists(f.wt() + "/.env.production"));
  for (const auto& p : got) EXPECT_EQ(ModeOf(p), 0600u) << p;

  // What is there now, even a dangling link, is never written through or over.
  for (const auto& p : got) ASSERT_EQ(unlink(p.c_str()), 0);
  ASSERT_EQ(symlink((f.tmp().Join("elsewhere")).c_str(), (f.wt() + "/.env.local").c_str()), 0);
  got = BorrowMainDotenv(f.wt());
  EXPECT_EQ(got, std::vector<std::string>{f.wt() + "/.env.production.local"});
  EXPECT_FALSE(base::FileExists(f.tmp().Join("elsewhere")));

  // The main checkout itself borrows nothing.
  EXPECT_TRUE(BorrowMainDotenv(f.main()).empty());
  EXPECT_EQ(DotenvFiles, (std::vector<std::string>{".env", ".env.local", ".env.production", ".env.production.local"}));
}

}  // namespace
}  // namespace quenlor::hosting
