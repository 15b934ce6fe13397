#include "desktop/store/store.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "pkg/base/file.h"
#include "testsupport/scoped_env.h"
#include "testsupport/tempdir.h"

namespace quenlor::desktop::store {
namespace {

using testsupport::ScopedEnv;
using testsupport::TempDir;

TEST(ToolchainDir, LivesInTheConfigurationFolderAndIgnoresQuenlorConfigDir) {
  TempDir tmp;
  ScopedEnv qcd("QUENLOR_CONFIG_DIR", tmp.Join("elsewhere"));
  {
    ScopedEnv xdg("XDG_CONFIG_HOME", tmp.Join("cfg"));
    EXPECT_EQ(ToolchainDir(), tmp.Join("cfg/quenlor/toolchain"));
    EXPECT_EQ(OllamaDir(), tmp.Join("cfg/quenlor/toolchain/ollama"));
    EXPECT_EQ(OllamaModelsDir(), tmp.Join("cfg/quenlor/toolchain/ollama-models"));
  }
  ScopedEnv xdg(("XDG_CONFIG_HOME"), nullptr);
  ScopedEnv home("HOME", tmp.Join("home"));
  EXPECT_EQ(ToolchainDir(), tmp.Join("home/.config/quenlor/toolchain"));
  EXPECT_FALSE(base::ExistsNoFollow(ToolchainDir()));  // named, not made
}

TEST(OllamaExeIn, PrefersBinAndFollowsLinks) {
  TempDir tmp;
  const std::string dir = tmp.Join("ollama");
  EXPECT_EQ(OllamaExeIn(dir), std::nullopt);
  tmp.Write("ollama/ollama", "top");
  EXPECT_EQ(OllamaExeIn(dir), dir + "/ollama");
  tmp.Write("ollama/bin/ollama", "bin");
  EXPECT_EQ(OllamaExeIn(dir), dir + "/bin/ollama");
  // A dangling link is nothing; the top program is taken instead.
  ASSERT_EQ(::unlink((dir + "/bin/ollama").c_str()), 0);
  ASSERT_EQ(::symlink("missing", (dir + "/bin/ollama").c_str()), 0);
  EXPECT_EQ(OllamaExeIn(dir), dir + "/ollama");
}

TEST(ToolchainOllamaExe, FindsTheInstalledServer) {
  TempDir tmp;
  ScopedEnv xdg("XDG_CONFIG_HOME", tmp.path());
  EXPECT_EQ(ToolchainOllamaExe(), std::nullopt);
  tmp.Write("quenlor/toolchain/ollama/bin/ollama", "x");
  EXPECT_EQ(ToolchainOllamaExe(), tmp.Join("quenlor/toolchain/ollama/bin/ollama"));
}

}  // namespace
}  // namespace quenlor::desktop::store
