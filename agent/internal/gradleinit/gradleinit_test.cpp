#include "agent/internal/gradleinit/gradleinit.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "pkg/base/file.h"
#include "testsupport/scoped_env.h"
#include "testsupport/tempdir.h"

namespace quenlor::gradleinit {
namespace {

using testsupport::ScopedEnv;
using testsupport::TempDir;

TEST(Home, PicksTheLastNonEmptyEntryThenOursThenTheHomeFolder) {
  TempDir home;
  ScopedEnv h("HOME", home.path());
  ScopedEnv g("GRADLE_USER_HOME", nullptr);
  struct Case {
    const char* name;
    std::vector<std::string> env;
    std::string want;
  } cases[] = {
      {"later wins", {"GRADLE_USER_HOME=/a", "X=1", "GRADLE_USER_HOME=/b"}, "/b"},
      {"empty later is passed over", {"GRADLE_USER_HOME=/a", "GRADLE_USER_HOME="}, "/a"},
      {"key case matters", {"gradle_user_home=/a"}, home.Join(".gradle")},
      {"none", {"PATH=/bin"}, home.Join(".gradle")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Home(c.env), c.want);
  }
  ScopedEnv own("GRADLE_USER_HOME", "/own");
  EXPECT_EQ(Home({"PATH=/bin"}), "/own");
  EXPECT_EQ(Home({"GRADLE_USER_HOME=/given"}), "/given");
}

TEST(Ensure, WritesTheScriptWithItsPermissions) {
  TempDir dir;
  const std::string home = dir.Join("gradle-home");
  mode_t old = umask(022);
  auto st = Ensure(home);
  umask(old);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(ScriptPath(home), home + "/init.d/quenlor-windows-cmake.gradle");
  auto got = base::ReadFile(ScriptPath(home));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, kScript);
  EXPECT_FALSE(base::FileExists(ScriptPath(home) + ".tmp"));
  struct stat info;
  ASSERT_EQ(stat((home + "/init.d").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0755u);
  ASSERT_EQ(stat(ScriptPath(home).c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644u);
}

TEST(Ensure, RewritesAnEditedScriptAndLeavesAnUnchangedOneAlone) {
  TempDir dir;
  const std::string path = ScriptPath(dir.path());
  dir.Write("init.d/quenlor-windows-cmake.gradle", std::string(kScript) + "// edited\n");
  ASSERT_TRUE(Ensure(dir.path()));
  EXPECT_EQ(*base::ReadFile(path), kScript);

  // Put the time stamp in the past; an unchanged file must keep it.
  struct timespec times[2] = {{1000000, 0}, {1000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  ASSERT_TRUE(Ensure(dir.path()));
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1000000);
}

TEST(Ensure, EmptyHomeDoesNothingAndFileSystemErrorsAreReturned) {
  EXPECT_TRUE(Ensure(""));
  TempDir dir;
  dir.Write("blocker", "a file where init.d's parent should be");
  auto st = Ensure(dir.Join("blocker"));
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("not a directory"), std::string::npos) << st.error().message();
}

}  // namespace
}  // namespace quenlor::gradleinit
