#include "desktop/store/store.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "pkg/base/file.h"
#include "pkg/base/strings.h"
#include "testsupport/scoped_env.h"
#include "testsupport/tempdir.h"

namespace quenlor::desktop::store {
namespace {

using testsupport::ScopedEnv;
using testsupport::TempDir;

// Changes the current folder for the scope.
class ScopedCwd {
 public:
  explicit ScopedCwd(const std::string& dir) {
    char cwd[PATH_MAX];
    EXPECT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    old_ = cwd;
    EXPECT_EQ(::chdir(dir.c_str()), 0) << dir;
    EXPECT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    now_ = cwd;
  }
  // The current folder as the system names it.
  const std::string& path() const { return now_; }
  ~ScopedCwd() { EXPECT_EQ(::chdir(old_.c_str()), 0) << old_; }
  ScopedCwd(const ScopedCwd&) = delete;
  ScopedCwd& operator=(const ScopedCwd&) = delete;

 private:
  std::string old_, now_;
};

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

TEST(ToolchainDir, IsAbsoluteWhenTheConfigurationFolderIsRelative) {
  TempDir tmp;
  ScopedCwd cwd(tmp.path());
  ScopedEnv xdg("XDG_CONFIG_HOME", nullptr);
  ScopedEnv home("HOME", "rel");
  EXPECT_EQ(ToolchainDir(), cwd.path() + "/rel/.config/quenlor/toolchain");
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

// Lays out files (and folders, names ending in "/") under a temporary
// toolchain root.
class Layout {
 public:
  const std::string& root() const { return tmp_.path(); }
  std::string At(const std::string& rel) const { return tmp_.Join(rel); }
  void Add(const std::vector<std::string>& rels) const {
    for (const auto& rel : rels) {
      if (!rel.empty() && rel.back() == '/') {
        ASSERT_TRUE(base::MkdirAll(tmp_.Join(rel.substr(0, rel.size() - 1)))) << rel;
      } else {
        tmp_.Write(rel, "#!/bin/sh\n");
      }
    }
  }

 private:
  TempDir tmp_;
};

std::string WithBase(std::string dirs) {
  const std::string base_path = BasePath();
  return base_path.empty() ? dirs : dirs + ":" + base_path;
}

TEST(ToolchainEnvFor, GivesEachVariableOnlyUnderItsCondition) {
  struct Case {
    const char* name;
    std::vector<std::string> files;
    // Values with "%" standing for the toolchain root; "PATH" values get the
    // base search path appended.
    std::vector<std::pair<std::string, std::string>> want;
  };
  const std::vector<Case> cases = {
      {"empty toolchain", {}, {}},
      {"only node's program", {"node/bin/node"}, {{"PATH", "%/node/bin:%/node"}, {"NPM_CONFIG_CACHE", "%/npm-cache"}}},
      {"pi entry without node",
       {"pi/lib/node_modules/@earendil-works/pi-coding-agent/dist/bundle/cli.js"},
       {{"PATH", "%/pi"},
        {"QUENLOR_PI_BIN", "%/pi/lib/node_modules/@earendil-works/pi-coding-agent/dist/bundle/cli.js"},
        {"QUENLOR_PI_PACKAGE_DIR", "%/pi/lib/node_modules/@earendil-works/pi-coding-agent"}}},
      {"pi package without its entry script",
       {"pi/lib/node_modules/@earendil-works/pi-coding-agent/package.json"},
       {{"PATH", "%/pi"}}},
      {"pi with node",
       {"node/bin/node", "pi/bin/pi", "pi/lib/node_modules/@earendil-works/pi-coding-agent/dist/bundle/cli.js"},
       {{"PATH", "%/node/bin:%/node:%/pi/bin:%/pi"},
        {"NPM_CONFIG_CACHE", "%/npm-cache"},
        {"QUENLOR_PI_BIN", "%/pi/lib/node_modules/@earendil-works/pi-coding-agent/dist/bundle/cli.js"},
        {"QUENLOR_PI_PACKAGE_DIR", "%/pi/lib/node_modules/@earendil-works/pi-coding-agent"},
        {"QUENLOR_PI_NODE", "%/node/bin/node"}}},
      {"jdk with the macOS layout",
       {"jdk-17/Contents/Home/bin/java"},
       {{"PATH", "%/jdk-17/Contents/Home/bin"},
        {"JAVA_HOME", "%/jdk-17/Contents/Home"},
        {"GRADLE_USER_HOME", "%/gradle"}}},
      {"jdk folder without bin", {"jdk-17/release"}, {}},
      {"android folder alone",
       {"android-sdk/"},
       {{"ANDROID_HOME", "%/android-sdk"},
        {"ANDROID_SDK_ROOT", "%/android-sdk"},
        {"ANDROID_USER_HOME", "%/android-user"},
        {"ANDROID_AVD_HOME", "%/android-user/avd"}}},
      {"ollama",
       {"ollama/bin/ollama"},
       {{"PATH", "%/ollama/bin:%/ollama"},
        {"OLLAMA_MODELS", "%/ollama-models"},
        {"OLLAMA_HOST", "127.0.0.1:11434"},
        {"OLLAMA_API_BASE", "http://127.0.0.1:11434"}}},
      {"full layout",
       {"node/bin/node", "node/lib/node_modules/npm/bin/npm-cli.js", "jdk-17/bin/java", "jdk-17/Contents/Home/bin/java",
        "android-sdk/platform-tools/adb", "android-sdk/emulator/emulator",
        "android-sdk/cmdline-tools/latest/bin/sdkmanager", "gh/bin/gh", "git/cmd/git", "git/mingw64/bin/x",
        "git/usr/bin/sleep", "git/bin/bash", "ollama/bin/ollama", "pi/bin/pi",
        "pi/lib/node_modules/@earendil-works/pi-coding-agent/dist/bundle/cli.js", "aider/bin/aider"},
       {{"PATH",
         "%/node/bin:%/node:%/jdk-17/bin:%/jdk-17/Contents/Home/bin:%/android-sdk/platform-tools:"
         "%/android-sdk/emulator:%/android-sdk/cmdline-tools/latest/bin:%/gh/bin:%/git/cmd:%/git/mingw64/bin:"
         "%/git/usr/bin:%/git/bin:%/ollama/bin:%/ollama:%/pi/bin:%/pi:%/aider/bin"},
        {"NPM_CONFIG_CACHE", "%/npm-cache"},
        {"QUENLOR_PI_BIN", "%/pi/lib/node_modules/@earendil-works/pi-coding-agent/dist/bundle/cli.js"},
        {"QUENLOR_PI_PACKAGE_DIR", "%/pi/lib/node_modules/@earendil-works/pi-coding-agent"},
        {"QUENLOR_PI_NODE", "%/node/bin/node"},
        {"JAVA_HOME", "%/jdk-17"},
        {"GRADLE_USER_HOME", "%/gradle"},
        {"ANDROID_HOME", "%/android-sdk"},
        {"ANDROID_SDK_ROOT", "%/android-sdk"},
        {"ANDROID_USER_HOME", "%/android-user"},
        {"ANDROID_AVD_HOME", "%/android-user/avd"},
        {"OLLAMA_MODELS", "%/ollama-models"},
        {"OLLAMA_HOST", "127.0.0.1:11434"},
        {"OLLAMA_API_BASE", "http://127.0.0.1:11434"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Layout lay;
    lay.Add(c.files);
    EnvList want;
    for (auto [k, v] : c.want) {
      for (size_t at; (at = v.find('%')) != std::string::npos;) v.replace(at, 1, lay.root());
      if (k == "PATH") v = WithBase(v);
      want.emplace_back(k, v);
    }
    EXPECT_EQ(ToolchainEnvFor(lay.root()), want);
  }
}

TEST(ToolchainEnvFor, FollowsLinksAndIgnoresDanglingOnes) {
  TempDir elsewhere;
  elsewhere.Write("node/bin/node", "x");
  Layout lay;
  ASSERT_EQ(::symlink(elsewhere.Join("node").c_str(), lay.At("node").c_str()), 0);
  ASSERT_EQ(::symlink(elsewhere.Join("missing").c_str(), lay.At("android-sdk").c_str()), 0);
  EXPECT_EQ(ToolchainEnvFor(lay.root()), (EnvList{{"PATH", WithBase(lay.At("node/bin") + ":" + lay.At("node"))},
                                                  {"NPM_CONFIG_CACHE", lay.At("npm-cache")}}));
}

// A relative root's program folders would be looked up from whatever
// folder a child runs in: they stay off PATH.
TEST(ToolchainEnvFor, LeavesARelativeRootsFoldersOffPath) {
  Layout lay;
  lay.Add({"tc/node/bin/node", "tc/gh/bin/gh"});
  ScopedCwd cwd(lay.root());
  for (const char* root : {"tc", "./tc"}) {
    SCOPED_TRACE(root);
    const EnvList env = ToolchainEnvFor(root);
    EXPECT_FALSE(env.empty());  // the other variables are still given
    for (const auto& [k, v] : env) {
      if (k != "PATH") continue;
      for (const auto& entry : base::Split(v, ':')) EXPECT_TRUE(base::HasPrefix(entry, "/")) << v;
    }
  }
}

TEST(ToolchainEnv, ReadsTheToolchainAfreshOnEveryCall) {
  TempDir tmp;
  ScopedEnv xdg("XDG_CONFIG_HOME", tmp.path());
  EXPECT_TRUE(ToolchainEnv().empty());
  tmp.Write("quenlor/toolchain/gh/bin/gh", "x");
  EXPECT_EQ(ToolchainEnv(), (EnvList{{"PATH", WithBase(tmp.Join("quenlor/toolchain/gh/bin"))}}));
  EXPECT_EQ(DefaultToolchainBinDirs(), std::vector<std::string>{tmp.Join("quenlor/toolchain/gh/bin")});
}

TEST(CleanSearchPath, DropsEmptyEntriesAndRepeatsKeepingOrder) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/a::/b:/a", "/a:/b"},
      {"", ""},
      {":::", ""},
      {"/b:/a:/b:/a:/c", "/b:/a:/c"},
      {"/a/:/a", "/a/:/a"},  // exact text: not the same entry
      {"/A:/a", "/A:/a"},    // case counts
      {":/only:", "/only"},
      {std::string("/ok:/bad\xff"), ""},  // not UTF-8
      // Relative entries would name whatever folder we are in.
      {".:/a:bin:./x:../y:/b:.", "/a:/b"},
      {"bin", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanSearchPath(in), want) << in;
}

TEST(BasePath, IsTakenOnceFromTheProcessPath) {
  const char* path = std::getenv("PATH");
  const std::string first = BasePath();
  EXPECT_EQ(first, CleanSearchPath(path ? path : ""));
  ScopedEnv changed("PATH", "/somewhere/else");
  EXPECT_EQ(BasePath(), first);
}

void MakeExecutable(const std::string& path, bool exec = true) {
  ASSERT_EQ(::chmod(path.c_str(), exec ? 0755 : 0644), 0) << path;
}

TEST(IsRegularFile, FollowsLinksAndRefusesFolders) {
  TempDir tmp;
  const std::string file = tmp.Write("file", "x");
  ASSERT_TRUE(base::MkdirAll(tmp.Join("folder")));
  ASSERT_EQ(::symlink(file.c_str(), tmp.Join("link").c_str()), 0);
  ASSERT_EQ(::symlink("nowhere", tmp.Join("dangling").c_str()), 0);
  EXPECT_TRUE(base::IsRegularFile(file));
  EXPECT_TRUE(base::IsRegularFile(tmp.Join("link")));
  EXPECT_FALSE(base::IsRegularFile(tmp.Join("folder")));
  EXPECT_FALSE(base::IsRegularFile(tmp.Join("dangling")));
  EXPECT_FALSE(base::IsRegularFile(tmp.Join("missing")));
}

TEST(FindInDirs, TakesTheFirstExecutableRegularFileInFolderOrder) {
  TempDir tmp;
  MakeExecutable(tmp.Write("plain/tool", "x"), false);   // no execute bit
  ASSERT_TRUE(base::MkdirAll(tmp.Join("folder/tool")));  // a folder named like the program
  MakeExecutable(tmp.Write("real/tool", "x"));
  MakeExecutable(tmp.Write("later/tool", "x"));
  ASSERT_TRUE(base::MkdirAll(tmp.Join("dangling")));
  ASSERT_EQ(::symlink("nowhere", tmp.Join("dangling/tool").c_str()), 0);
  ASSERT_TRUE(base::MkdirAll(tmp.Join("linked")));
  ASSERT_EQ(::symlink(tmp.Join("real/tool").c_str(), tmp.Join("linked/tool").c_str()), 0);

  const std::vector<std::string> skipped = {tmp.Join("missing"), "", tmp.Join("plain"), tmp.Join("folder"),
                                            tmp.Join("dangling")};
  auto with = [&](std::vector<std::string> tail) {
    auto dirs = skipped;
    dirs.insert(dirs.end(), tail.begin(), tail.end());
    return dirs;
  };
  EXPECT_EQ(FindInDirs(skipped, "tool"), std::nullopt);
  EXPECT_EQ(FindInDirs(with({tmp.Join("real"), tmp.Join("later")}), "tool"), tmp.Join("real/tool"));
  EXPECT_EQ(FindInDirs(with({tmp.Join("later"), tmp.Join("real")}), "tool"), tmp.Join("later/tool"));
  EXPECT_EQ(FindInDirs(with({tmp.Join("linked")}), "tool"), tmp.Join("linked/tool"));
  // No suffixes are tried, and a name is a name, never a path.
  EXPECT_EQ(FindInDirs({tmp.Join("real")}, "tool.exe"), std::nullopt);
  EXPECT_EQ(FindInDirs({tmp.path()}, "real/tool"), std::nullopt);
  EXPECT_EQ(FindInDirs({tmp.Join("real")}, ""), std::nullopt);
}

TEST(FindProgram, PrefersTheGivenFoldersThenTheBaseSearchPath) {
  auto system_sh = FindInDirs({"/bin", "/usr/bin"}, "sh");
  ASSERT_TRUE(system_sh) << "this machine has a /bin/sh";
  auto from_base = FindProgram("sh", {});
  ASSERT_TRUE(from_base);
  EXPECT_NE(from_base->find("/sh"), std::string::npos);
  TempDir tmp;
  MakeExecutable(tmp.Write("tc/sh", "x"));
  EXPECT_EQ(FindProgram("sh", {tmp.Join("tc")}), tmp.Join("tc/sh"));
  EXPECT_EQ(FindProgram("no-such-program-anywhere", {tmp.Join("tc")}), std::nullopt);
}

TEST(FindProgram, NeverLooksInRelativeFoldersOfTheSearchPath) {
  TempDir tmp;
  MakeExecutable(tmp.Write("tool", "x"));
  MakeExecutable(tmp.Write("bin/tool", "x"));
  ScopedCwd cwd(tmp.path());
  for (const char* path : {".", "bin", "./bin", ":bin:", "/nonexistent:."}) {
    EXPECT_EQ(FindProgram("tool", {}, path), std::nullopt) << path;
  }
  EXPECT_EQ(FindProgram("tool", {}, "bin:" + cwd.path() + "/bin"), cwd.path() + "/bin/tool");
  EXPECT_EQ(FindProgram("tool", {tmp.path()}, ""), tmp.Join("tool"));
}

TEST(FindExeIn, PrefersBinAndAsksOnlyForExistence) {
  TempDir tmp;
  const std::string dir = tmp.Join("gh");
  EXPECT_EQ(FindExeIn(dir, "gh"), std::nullopt);
  ASSERT_TRUE(base::MkdirAll(tmp.Join("gh/gh")));  // a folder named like the program counts
  EXPECT_EQ(FindExeIn(dir, "gh"), dir + "/gh");
  MakeExecutable(tmp.Write("gh/bin/gh", "x"), false);  // so does a file without an execute bit
  EXPECT_EQ(FindExeIn(dir, "gh"), dir + "/bin/gh");
  EXPECT_EQ(FindExeIn(tmp.path(), "gh/gh"), std::nullopt);
}

TEST(ToolchainLookups, FindTheToolchainsOwnPrograms) {
  TempDir tmp;
  ScopedEnv xdg("XDG_CONFIG_HOME", tmp.path());
  const std::string tc = tmp.Join("quenlor/toolchain");
  EXPECT_EQ(FindNode(), std::nullopt);
  EXPECT_EQ(FindGh(), std::nullopt);
  EXPECT_EQ(FindJava(), std::nullopt);
  EXPECT_EQ(JavaExe(), "java");

  // Without a toolchain Git the system's git on the base search path is used.
  auto system_git = FindGit();
  ASSERT_TRUE(system_git) << "git is installed on this machine";
  EXPECT_FALSE(base::HasPrefix(*system_git, tc));

  tmp.Write("quenlor/toolchain/node/bin/node", "x");
  tmp.Write("quenlor/toolchain/gh/gh", "x");
  tmp.Write("quenlor/toolchain/git/cmd/git", "x");
  tmp.Write("quenlor/toolchain/jdk-17/Contents/Home/bin/java", "x");
  EXPECT_EQ(FindNode(), tc + "/node/bin/node");
  EXPECT_EQ(FindGh(), tc + "/gh/gh");
  EXPECT_EQ(FindGit(), tc + "/git/cmd/git");
  EXPECT_EQ(FindJava(), tc + "/jdk-17/Contents/Home/bin/java");
  EXPECT_EQ(JavaExe(), tc + "/jdk-17/Contents/Home/bin/java");

  // A folder where java is expected: FindJava takes it (existence), JavaExe
  // wants a regular file and goes on to the next candidate.
  ASSERT_TRUE(base::MkdirAll(tc + "/jdk-17/bin/java"));
  EXPECT_EQ(FindJava(), tc + "/jdk-17/bin/java");
  EXPECT_EQ(JavaExe(), tc + "/jdk-17/Contents/Home/bin/java");
  tmp.Write("quenlor/toolchain/jdk-17/java", "x");
  EXPECT_EQ(FindJava(), tc + "/jdk-17/bin/java");
}

TEST(Layout, FollowsTheHostsPackageShape) {
  EXPECT_EQ(NodeExeIn("/t/node", HostOs::kLinux), "/t/node/bin/node");
  EXPECT_EQ(NodeExeIn("/t/node", HostOs::kWindows), "/t/node/node.exe");
  EXPECT_EQ(NpmCliScript("/t/node", HostOs::kMacOS), "/t/node/lib/node_modules/npm/bin/npm-cli.js");
  EXPECT_EQ(NpmCliScript("/t/node", HostOs::kWindows), "/t/node/node_modules/npm/bin/npm-cli.js");
  EXPECT_EQ(PiEntryScript("/t/pi", HostOs::kLinux),
            "/t/pi/lib/node_modules/@earendil-works/pi-coding-agent/dist/bundle/cli.js");
  EXPECT_EQ(PiPackageDir("/t/pi", HostOs::kWindows), "/t/pi/node_modules/@earendil-works/pi-coding-agent");
}

TEST(WithoutVerbatimPrefix, DropsOnlyTheVerbatimForms) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"(\\?\C:\Program Files\App\resources)", R"(C:\Program Files\App\resources)"},
      {R"(\\?\UNC\server\share\app)", R"(\\server\share\app)"},
      {R"(\\?\Volume{x}\a)", R"(\\?\Volume{x}\a)"},
      {R"(\\?\C)", R"(\\?\C)"},
      {"/usr/share/quenlor", "/usr/share/quenlor"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(WithoutVerbatimPrefix(in), want) << in;
}

}  // namespace
}  // namespace quenlor::desktop::store
