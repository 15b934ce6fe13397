#include "desktop/toolchain/components.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "desktop/store/store.h"
#include "pkg/base/file.h"
#include "testsupport/scoped_env.h"
#include "testsupport/tempdir.h"

namespace quenlor::desktop::toolchain {
namespace {

using testsupport::ScopedEnv;
using testsupport::TempDir;

uint64_t LinkSize(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return static_cast<uint64_t>(st.st_size);
}

TEST(DirSize, CountsFilesAndLinksAsThemselves) {
  TempDir tmp;
  tmp.Write("big/blob", std::string(100000, 'x'));
  tmp.Write("tree/ten", std::string(10, 'a'));
  tmp.Write("tree/sub/deeper/five", std::string(5, 'b'));
  ASSERT_TRUE(base::MkdirAll(tmp.Join("tree/empty")));
  const std::string to_dir = tmp.Join("tree/to-big");
  const std::string to_file = tmp.Join("tree/sub/to-blob");
  ASSERT_EQ(::symlink(tmp.Join("big").c_str(), to_dir.c_str()), 0);
  ASSERT_EQ(::symlink(tmp.Join("big/blob").c_str(), to_file.c_str()), 0);
  EXPECT_EQ(DirSize(tmp.Join("tree")), 10 + 5 + LinkSize(to_dir) + LinkSize(to_file));
  EXPECT_LT(DirSize(tmp.Join("tree")), 1000u);  // the linked folder and file were never followed
  EXPECT_EQ(DirSize(tmp.Join("missing")), 0u);
  EXPECT_EQ(DirSize(tmp.Join("tree/ten")), 0u);  // a file is not a folder to list
}

TEST(ToolchainUsage, MeasuresTheComponentsThatExistInTableOrder) {
  TempDir tmp;
  ScopedEnv xdg("XDG_CONFIG_HOME", tmp.path());
  EXPECT_TRUE(ToolchainUsage().empty());
  tmp.Write("quenlor/toolchain/git/cmd/git", std::string(7, 'g'));
  tmp.Write("quenlor/toolchain/node/bin/node", std::string(3, 'n'));
  tmp.Write("quenlor/toolchain/ollama/bin/ollama", std::string(50, 'o'));      // not a component here
  tmp.Write("quenlor/toolchain/android-user/avd/x.ini", std::string(9, 'a'));  // nor this
  nlohmann::ordered_json got = nlohmann::ordered_json::array();
  for (const auto& u : ToolchainUsage()) got.push_back(ToJSON(u));
  EXPECT_EQ(got.dump(), R"([{"id":"node","bytes":3},{"id":"git","bytes":7}])");
}

TEST(RemoveToolchainComponent, DeletesOnlyTheNamedComponentsFolder) {
  struct Case {
    std::string id;
    std::vector<std::string> gone;  // folders under the toolchain that go
  };
  const std::vector<std::string> folders = {"node", "pi",  "jdk-17",    "android-sdk", "android-user",
                                            "gh",   "git", "ws-scrcpy", "ollama",      "ollama-models"};
  const std::vector<Case> cases = {
      {"jdk", {"jdk-17"}},
      {"android-sdk", {"android-sdk"}},  // android-user and its virtual devices stay
      {"ws-scrcpy", {"ws-scrcpy"}},
      {"pi", {"pi"}},
      {"ollama", {}},
      {"android-user", {}},
      {"JDK", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    TempDir tmp;
    ScopedEnv xdg("XDG_CONFIG_HOME", tmp.path());
    const std::string tc = store::ToolchainDir();
    for (const auto& f : folders) tmp.Write("quenlor/toolchain/" + f + "/sub/file", "x");
    ASSERT_TRUE(RemoveToolchainComponent(c.id));
    for (const auto& f : folders) {
      const bool gone = std::find(c.gone.begin(), c.gone.end(), f) != c.gone.end();
      EXPECT_EQ(base::ExistsNoFollow(tc + "/" + f), !gone) << f;
    }
    // Removing it again, now that it is missing, succeeds too.
    EXPECT_TRUE(RemoveToolchainComponent(c.id));
  }
}

TEST(RemoveToolchainComponent, RemovesALinkNotWhatItPointsAt) {
  TempDir tmp;
  ScopedEnv xdg("XDG_CONFIG_HOME", tmp.path());
  tmp.Write("elsewhere/keep", "x");
  ASSERT_TRUE(base::MkdirAll(store::ToolchainDir()));
  ASSERT_EQ(::symlink(tmp.Join("elsewhere").c_str(), (store::ToolchainDir() + "/gh").c_str()), 0);
  ASSERT_TRUE(RemoveToolchainComponent("gh"));
  EXPECT_FALSE(base::ExistsNoFollow(store::ToolchainDir() + "/gh"));
  EXPECT_TRUE(base::FileExists(tmp.Join("elsewhere/keep")));
}

TEST(PiInstallArgs, InstallsThePinnedPackageUnderThePrefix) {
  EXPECT_EQ(PiInstallArgs("/t c/pi"), (std::vector<std::string>{"install", "-g", "--prefix", "/t c/pi", "--no-audit",
                                                                "--no-fund", "--no-update-notifier", "--loglevel=error",
                                                                "@earendil-works/pi-coding-agent@1.5.2"}));
}

}  // namespace
}  // namespace quenlor::desktop::toolchain
