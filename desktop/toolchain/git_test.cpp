#include "desktop/toolchain/git.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "desktop/toolchain/immutable_testutil.h"
#include "pkg/base/file.h"
#include "pkg/base/strings.h"
#include "testsupport/tempdir.h"

namespace quenlor::desktop::toolchain {
namespace {

using testsupport::TempDir;

// A complete Git folder marked with the version; the content tells copies apart.
void MakeGit(const std::string& folder, const std::string& marker, const std::string& content = "git") {
  base::MkdirAll(folder + "/bin");
  base::MkdirAll(folder + "/usr/bin");
  base::WriteFileAtomic(folder + "/bin/bash", content, 0755);
  base::WriteFileAtomic(folder + "/usr/bin/sleep", "sleep", 0755);
  if (!marker.empty()) base::WriteFileAtomic(folder + "/" + std::string(kGitVersionMarker), marker, 0644);
}

std::string Read(const std::string& path) { return base::ReadFile(path).value_or("<missing>"); }

std::vector<std::string> Siblings(const TempDir& tmp) {
  auto names = base::ListNames(tmp.path()).value_or(std::vector<std::string>{});
  std::sort(names.begin(), names.end());
  return names;
}

TEST(PortableGitCurrent, NeedsBothProbesAndThePinnedMarker) {
  TempDir tmp;
  const std::pair<std::string, bool> markers[] = {
      {"2.56.1", true},
      {"2.56.1\n", true},
      {" 2.56.1\r\n", true},
      {"2.56.10", false},
      {"2.56", false},
      {"", false},
      {"\xff"
       "2.56.1",
       false},
      {"v2.56.1", false},
  };
  int n = 0;
  for (const auto& [marker, current] : markers) {
    const std::string dir = tmp.Join("g" + std::to_string(n++));
    MakeGit(dir, "");
    ASSERT_TRUE(WriteGitVersionMarker(dir, marker));
    EXPECT_EQ(PortableGitCurrent(dir), current) << "marker \"" << marker << "\"";
  }
  // Written as given, with no line end.
  EXPECT_EQ(Read(tmp.Join("g0/.quenlor-version")), "2.56.1");

  const std::string no_sleep = tmp.Join("no-sleep");
  MakeGit(no_sleep, "2.56.1");
  ::unlink((no_sleep + "/usr/bin/sleep").c_str());
  EXPECT_FALSE(PortableGitCurrent(no_sleep));
  const std::string bash_dir = tmp.Join("bash-dir");
  MakeGit(bash_dir, "2.56.1");
  ::unlink((bash_dir + "/bin/bash").c_str());
  base::MkdirAll(bash_dir + "/bin/bash");
  EXPECT_FALSE(PortableGitCurrent(bash_dir));
  EXPECT_FALSE(PortableGitCurrent(tmp.Join("absent")));
}

TEST(SiblingPath, ReplacesTheLastComponent) {
  const std::pair<std::string, std::string> cases[] = {
      {"/tc/git", "/tc/git.next"},
      {"/tc/git/", "/tc/git.next"},
      {"git", "git.next"},
      {"/", "/git.next"},
      {"", "git.next"},
      {"/tc/..", "/tc/../git.next"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(SiblingPath(in, ".next"), want) << in;
}

TEST(GitReleaseUrl, NamesTheProcessorWord) {
  EXPECT_EQ(GitReleaseUrl("https://h", "2.56.1", false),
            "https://h/git-for-windows/git/releases/download/v2.56.1.windows.1/Git-2.56.1-64-bit.tar.bz2");
  EXPECT_EQ(GitReleaseUrl("https://h", "2.56.1", true),
            "https://h/git-for-windows/git/releases/download/v2.56.1.windows.1/Git-2.56.1-arm64.tar.bz2");
}

TEST(ApplyStagedGit, SwapsInACurrentStagedFolder) {
  TempDir tmp;
  const std::string live = tmp.Join("git");
  // No live folder: the staged one moves into place, no old folder is made.
  MakeGit(tmp.Join("git.next"), "2.56.1", "first");
  auto r = ApplyStagedGit(live);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(*r);
  EXPECT_EQ(Read(live + "/bin/bash"), "first");
  EXPECT_EQ(Siblings(tmp), std::vector<std::string>{"git"});

  // Live and staged: the new one replaces it and the old one goes.
  MakeGit(tmp.Join("git.next"), "2.56.1", "second");
  r = ApplyStagedGit(live);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(*r);
  EXPECT_EQ(Read(live + "/bin/bash"), "second");
  EXPECT_EQ(Siblings(tmp), std::vector<std::string>{"git"});
}

TEST(ApplyStagedGit, DeletesAnIncompleteStagedFolderAndOldLeftovers) {
  TempDir tmp;
  const std::string live = tmp.Join("git");
  MakeGit(live, "2.56.0", "live");
  MakeGit(tmp.Join("git.next"), "");  // an interrupted unpack: no marker
  MakeGit(tmp.Join("git.old-1767225600000000000"), "2.55.0");
  tmp.Write("git.old-12", "a file");
  MakeGit(tmp.Join("git.older"), "2.54.0");
  auto r = ApplyStagedGit(live);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(*r);
  EXPECT_EQ(Read(live + "/bin/bash"), "live");
  EXPECT_EQ(Siblings(tmp), (std::vector<std::string>{"git", "git.older"}));

  // Nothing staged at all: still not swapped, and leftovers still go.
  MakeGit(tmp.Join("git.old-5"), "2.55.0");
  r = ApplyStagedGit(live);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_EQ(Siblings(tmp), (std::vector<std::string>{"git", "git.older"}));
}

TEST(ApplyStagedGit, ALiveFolderThatCannotMoveKeepsEverythingForTheNextStart) {
  TempDir tmp;
  const std::string live = tmp.Join("git");
  MakeGit(live, "2.56.0", "live");
  MakeGit(tmp.Join("git.next"), "2.56.1", "new");
  {
    Immutable held(live);
    if (!held.set) GTEST_SKIP() << NoImmutable("a failed move of the live Git folder");
    auto r = ApplyStagedGit(live);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "rename " + live + ": operation not permitted");
    EXPECT_EQ(Read(live + "/bin/bash"), "live");
    EXPECT_EQ(Siblings(tmp), (std::vector<std::string>{"git", "git.next"}));
  }
  // The next start completes the swap.
  auto r = ApplyStagedGit(live);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(*r);
  EXPECT_EQ(Read(live + "/bin/bash"), "new");
  EXPECT_EQ(Siblings(tmp), std::vector<std::string>{"git"});
}

// The live folder has moved aside, but the staged one refuses to take its
// place: the live folder comes back under its name, the staged one waits.
TEST(ApplyStagedGit, AStagedFolderThatCannotMovePutsTheLiveOneBack) {
  TempDir tmp;
  const std::string live = tmp.Join("git");
  const std::string staged = tmp.Join("git.next");
  MakeGit(live, "2.56.0", "live");
  MakeGit(staged, "2.56.1", "new");
  ASSERT_TRUE(PortableGitCurrent(staged));
  Immutable held(staged);
  if (!held.set) GTEST_SKIP() << NoImmutable("putting the live Git folder back after a failed swap");
  auto r = ApplyStagedGit(live);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "rename " + staged + ": operation not permitted");
  EXPECT_EQ(Read(live + "/bin/bash"), "live");
  EXPECT_EQ(Read(staged + "/bin/bash"), "new");
  EXPECT_EQ(Siblings(tmp), (std::vector<std::string>{"git", "git.next"}));
}

TEST(RepairGitShell, MakesBashFromShOnlyWhenBashIsMissing) {
  TempDir tmp;
  const std::string live = tmp.Join("git");
  base::MkdirAll(live + "/usr/bin");
  // Neither: nothing to do.
  auto r = RepairGitShell(live);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_FALSE(base::ExistsNoFollow(live + "/usr/bin/bash"));

  base::WriteFileAtomic(live + "/usr/bin/sh", "#!shell\n", 0755);
  r = RepairGitShell(live);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(*r);
  EXPECT_EQ(Read(live + "/usr/bin/bash"), "#!shell\n");
  struct stat st {};
  ASSERT_EQ(::stat((live + "/usr/bin/bash").c_str(), &st), 0);
  EXPECT_NE(st.st_mode & 0100, 0u);
  EXPECT_FALSE(base::ExistsNoFollow(live + "/usr/bin/bash.tmp"));

  // Both: bash is left as it is.
  base::WriteFileAtomic(live + "/usr/bin/bash", "real bash", 0755);
  r = RepairGitShell(live);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_EQ(Read(live + "/usr/bin/bash"), "real bash");
}

}  // namespace
}  // namespace quenlor::desktop::toolchain
