// Every test process runs in a home folder of its own (test_main.cpp).
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "pkg/base/platform.h"

namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

bool IsFolder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

TEST(TestMain, EachTestProcessHasAHomeOfItsOwn) {
  const std::string home = Env("HOME");
  ASSERT_FALSE(home.empty());
  EXPECT_EQ(home.rfind((std::filesystem::temp_directory_path() / "quenlor-home-").string(), 0), 0u) << home;
  if (const passwd* pw = ::getpwuid(::getuid())) {
    EXPECT_NE(home, pw->pw_dir);
  }
  EXPECT_EQ(Env("XDG_CONFIG_HOME"), home + "/.config");
  EXPECT_EQ(Env("XDG_DATA_HOME"), home + "/.local/share");
  EXPECT_EQ(Env("XDG_CACHE_HOME"), home + "/.cache");
  EXPECT_EQ(Env("XDG_STATE_HOME"), home + "/.local/state");
  EXPECT_EQ(Env("DBUS_SESSION_BUS_ADDRESS"), "");
  for (const char* v :
       {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME", "XDG_RUNTIME_DIR"}) {
    EXPECT_TRUE(IsFolder(Env(v))) << v;
  }
}

TEST(TestMain, TheAgentsPrivateFilesGoToARuntimeFolderOfTheTestsOwn) {
  const std::string runtime = Env("XDG_RUNTIME_DIR");
  EXPECT_EQ(runtime, Env("HOME") + "/run");
  struct stat st {};
  ASSERT_EQ(::stat(runtime.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(st.st_uid, ::getuid());
  // Where the agent keeps its sockets, locks and scripts.
  auto dir = quenlor::base::PrivateRuntimeDir();
  ASSERT_TRUE(dir) << dir.error().message();
  EXPECT_EQ(*dir, runtime + "/quenlor");
}

}  // namespace
