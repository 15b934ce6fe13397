#include "agent/internal/exec/toolchain.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "agent/internal/gradleinit/gradleinit.h"
#include "pkg/base/file.h"
#include "pkg/base/platform.h"
#include "testsupport/scoped_env.h"
#include "testsupport/tempdir.h"

namespace quenlor::exec {
namespace {

using testsupport::ScopedEnv;
using testsupport::TempDir;
using Entries = std::vector<std::string>;

void Mkdirs(const TempDir& t, std::initializer_list<const char*> rels) {
  for (const char* rel : rels) ASSERT_TRUE(base::MkdirAll(t.Join(rel)));
}

std::string AgentEntry() { return "QUENLOR_AGENT=" + *base::ExecutablePath(); }

TEST(ToolchainEnvForBase, GivesEntriesForWhatTheToolchainHolds) {
  ScopedEnv path("PATH", "/usr/bin:/bin");
  ScopedEnv lang("LANG", "C");
  TempDir t;
  EXPECT_TRUE(ToolchainEnvForBase(t.path()).empty()) << "an empty toolchain gives nothing";

  t.Write("node", "a file, not a folder");
  Mkdirs(t, {"git/cmd"});
  EXPECT_EQ(ToolchainEnvForBase(t.path()), (Entries{"PATH=" + t.Join("git/cmd") + ":/usr/bin:/bin", "LANG=en_US.UTF-8",
                                                    "LC_ALL=en_US.UTF-8", "QUENLOR_ANDROID_CMAKE=3.31.6"}));

  // Every piece, created in an order unlike the PATH order.
  Mkdirs(t, {"aider/bin", "ollama/bin", "git/bin", "git/usr/bin", "git/mingw64/bin", "gh/bin",
             "android-sdk/cmdline-tools/latest/bin", "android-sdk/emulator", "android-sdk/platform-tools",
             "jdk-17/Contents/Home/bin", "jdk-17/bin", "node-x/bin"});
  ASSERT_TRUE(base::MkdirAll(t.Join("nodebin")));
  ScopedEnv utf("LANG", "en_US.utf8");
  std::string want_path = "PATH=";
  for (const char* rel : {"jdk-17/bin", "jdk-17/Contents/Home/bin", "android-sdk/platform-tools",
                          "android-sdk/emulator", "android-sdk/cmdline-tools/latest/bin", "gh/bin", "git/cmd",
                          "git/mingw64/bin", "git/usr/bin", "git/bin", "ollama/bin", "ollama", "aider/bin"}) {
    want_path += t.Join(rel) + ":";
  }
  want_path += "/usr/bin:/bin";
  EXPECT_EQ(ToolchainEnvForBase(t.path()),
            (Entries{want_path, "OLLAMA_MODELS=" + t.Join("ollama-models"), "OLLAMA_HOST=127.0.0.1:11434",
                     "OLLAMA_API_BASE=http://127.0.0.1:11434", "JAVA_HOME=" + t.Join("jdk-17/Contents/Home"),
                     "ANDROID_HOME=" + t.Join("android-sdk"), "ANDROID_SDK_ROOT=" + t.Join("android-sdk"),
                     "QUENLOR_ANDROID_CMAKE=3.31.6"}));
}

TEST(ToolchainEnvForBase, JavaHomeLocaleAndAnEmptyPath) {
  ScopedEnv path("PATH", "");
  TempDir t;
  Mkdirs(t, {"jdk-17/bin", "jdk-17/Contents/Home"});  // Contents/Home without bin does not count
  struct Case {
    const char* lang;
    bool adds_locale;
  } cases[] = {{"en_US.UTF-8", false}, {"de_DE.Utf8", false}, {"C", true}, {"", true}, {"en_US.ISO-8859-1", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lang);
    ScopedEnv lang("LANG", c.lang);
    Entries want{"PATH=" + t.Join("jdk-17/bin"), "JAVA_HOME=" + t.Join("jdk-17")};
    if (c.adds_locale) {
      want.push_back("LANG=en_US.UTF-8");
      want.push_back("LC_ALL=en_US.UTF-8");
    }
    want.push_back("QUENLOR_ANDROID_CMAKE=3.31.6");
    EXPECT_EQ(ToolchainEnvForBase(t.path()), want);
  }
}

class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    scope_ = dir_.Join("res/claude-bridge/node_modules/@anthropic-ai");
    ASSERT_TRUE(base::MkdirAll(scope_ + "/claude-agent-sdk-a-nothing"));
    ASSERT_TRUE(base::MkdirAll(scope_ + "/claude-agent-sdk-b-folder/claude"));  // a folder is not a program
    dir_.Write("res/claude-bridge/node_modules/@anthropic-ai/claude-agent-sdk-d/claude", "#!/bin/sh\n");
    dir_.Write("res/claude-bridge/node_modules/@anthropic-ai/claude-agent-sdk-c/claude", "#!/bin/sh\n");
    dir_.Write("res/claude-bridge/node_modules/@anthropic-ai/other/claude", "#!/bin/sh\n");
  }
  TempDir dir_;
  std::string scope_;
};

TEST_F(BridgeTest, FindsTheFirstSdkFolderWithClaude) {
  {
    ScopedEnv bridge("QUENLOR_CLAUDE_BRIDGE", nullptr);
    ScopedEnv res("QUENLOR_RESOURCES", nullptr);
    EXPECT_EQ(BridgeClaudeDir(), "");
  }
  {
    ScopedEnv bridge("QUENLOR_CLAUDE_BRIDGE", nullptr);
    ScopedEnv res("QUENLOR_RESOURCES", dir_.Join("res"));
    EXPECT_EQ(BridgeClaudeDir(), scope_ + "/claude-agent-sdk-c");
  }
  {
    // The bridge script's own folder wins over the resources folder.
    ScopedEnv bridge("QUENLOR_CLAUDE_BRIDGE", dir_.Join("res/x/../claude-bridge/./bridge.mjs"));
    ScopedEnv res("QUENLOR_RESOURCES", dir_.Join("elsewhere"));
    EXPECT_EQ(BridgeClaudeDir(), scope_ + "/claude-agent-sdk-c");
  }
}

TEST(AddClaudeDir, AnInstalledClaudeWinsOverTheBundledOne) {
  TempDir installed;
  installed.Write("claude", "#!/bin/sh\n");
  TempDir folder_only;
  ASSERT_TRUE(base::MkdirAll(folder_only.Join("claude")));
  const std::string dir = "/bundle/sdk";
  struct Case {
    const char* name;
    std::string own_path;
    Entries entries, want;
  } cases[] = {
      {"appended last", "/usr/bin", {"PATH=/t/bin:/usr/bin", "X=1"}, {"PATH=/t/bin:/usr/bin:" + dir, "X=1"}},
      {"installed on the entries' PATH", "/usr/bin", {"PATH=/t:" + installed.path()}, {"PATH=/t:" + installed.path()}},
      {"installed on our PATH", installed.path(), {"X=1"}, {"X=1"}},
      {"a claude folder is not installed",
       folder_only.path(),
       {"X=1"},
       {"X=1", "PATH=" + folder_only.path() + ":" + dir}},
      {"the first PATH entry counts",
       "",
       {"PATH=/a", "PATH=" + installed.path()},
       {"PATH=/a:" + dir, "PATH=" + installed.path()}},
      {"no PATH at all", "", {}, {"PATH=" + dir}},
      {"path case matters", "", {"Path=/a"}, {"Path=/a", "PATH=" + dir}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv path("PATH", c.own_path);
    EXPECT_EQ(AddClaudeDir(c.entries, dir), c.want);
  }
  EXPECT_EQ(AddClaudeDir({"PATH=/a"}, ""), (Entries{"PATH=/a"}));
}

class ToolchainEnvTest : public ::testing::Test {
 protected:
  ToolchainEnvTest()
      : config_("XDG_CONFIG_HOME", config_dir_.path()),
        home_("HOME", home_dir_.path()),
        gradle_("GRADLE_USER_HOME", nullptr),
        path_("PATH", "/usr/bin:/bin"),
        lang_("LANG", "C.UTF-8"),
        bridge_("QUENLOR_CLAUDE_BRIDGE", nullptr),
        res_("QUENLOR_RESOURCES", nullptr) {}
  std::string Toolchain() const { return config_dir_.Join("quenlor/toolchain"); }
  std::string Script() const { return gradleinit::ScriptPath(home_dir_.Join(".gradle")); }

  TempDir config_dir_, home_dir_;
  ScopedEnv config_, home_, gradle_, path_, lang_, bridge_, res_;
};

TEST_F(ToolchainEnvTest, WithoutAToolchainOnlyTheAgentPath) {
  std::once_flag once;
  config_dir_.Write("quenlor/toolchain", "a file, not a folder");
  EXPECT_EQ(ToolchainEnvWith(once), (Entries{AgentEntry()}));
  EXPECT_FALSE(base::FileExists(Script())) << "no toolchain, no Gradle step";
}

TEST_F(ToolchainEnvTest, WithAToolchainTheGradleScriptIsPlacedOnce) {
  ASSERT_TRUE(base::MkdirAll(Toolchain() + "/node/bin"));
  const std::string sdk = config_dir_.Join("res/claude-bridge/node_modules/@anthropic-ai/claude-agent-sdk-x");
  config_dir_.Write("res/claude-bridge/node_modules/@anthropic-ai/claude-agent-sdk-x/claude", "");
  ScopedEnv res("QUENLOR_RESOURCES", config_dir_.Join("res"));

  std::once_flag once;
  const Entries want{"PATH=" + Toolchain() + "/node/bin:" + Toolchain() + "/node:/usr/bin:/bin:" + sdk,
                     "QUENLOR_ANDROID_CMAKE=3.31.6", AgentEntry()};
  EXPECT_EQ(ToolchainEnvWith(once), want);
  auto script = base::ReadFile(Script());
  ASSERT_TRUE(script) << script.error().message();
  EXPECT_EQ(*script, gradleinit::kScript);

  // Later calls look at the disk again but leave Gradle alone.
  ASSERT_EQ(unlink(Script().c_str()), 0);
  ASSERT_TRUE(base::MkdirAll(Toolchain() + "/android-sdk"));
  Entries again = ToolchainEnvWith(once);
  EXPECT_NE(std::find(again.begin(), again.end(), "ANDROID_HOME=" + Toolchain() + "/android-sdk"), again.end());
  EXPECT_FALSE(base::FileExists(Script()));
}

TEST_F(ToolchainEnvTest, ConcurrentFirstCallsWaitForTheGradleStep) {
  ASSERT_TRUE(base::MkdirAll(Toolchain() + "/git/cmd"));
  ScopedEnv gradle("GRADLE_USER_HOME", home_dir_.Join("g"));
  std::once_flag once;
  constexpr int kThreads = 8;
  std::vector<Entries> results(kThreads);
  std::vector<char> saw_script(kThreads, 0);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      results[i] = ToolchainEnvWith(once);
      saw_script[i] = base::FileExists(gradleinit::ScriptPath(home_dir_.Join("g")));
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(results[i], results[0]);
    EXPECT_TRUE(saw_script[i]) << "call " << i << " returned before the script was in place";
  }
}

}  // namespace
}  // namespace quenlor::exec
