// Finding the SDK, its tools and the environment of its processes.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "agent/internal/emulator/fake_sdk_test.h"
#include "agent/internal/emulator/internal.h"
#include "pkg/base/file.h"
#include "testsupport/scoped_env.h"
#include "testsupport/tempdir.h"

namespace quenlor::emulator {
namespace {

using Env = std::map<std::string, std::string>;

Env AsMap(const std::vector<std::string>& entries) {
  Env m;
  for (const auto& e : entries) {
    auto eq = e.find('=');
    EXPECT_NE(eq, std::string::npos) << e;
    EXPECT_FALSE(m.contains(e.substr(0, eq))) << "twice: " << e;
    m[e.substr(0, eq)] = e.substr(eq + 1);
  }
  return m;
}

TEST(SdkRoots, KeepsTheOrderAndDropsRepeatsAndEmpties) {
  struct Case {
    std::string name;
    std::vector<std::string> toolchain;
    std::string home_var, root_var, home;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"same folder in toolchain and agent",
       {"PATH=/x", "ANDROID_HOME=/sdk", "ANDROID_SDK_ROOT=/sdk"},
       "/sdk",
       "/sdk",
       "",
       {"/sdk"}},
      {"toolchain first, then agent, then home",
       {"ANDROID_SDK_ROOT=/tc2", "ANDROID_HOME=/tc1"},
       "/own",
       "/own2",
       "/h",
       {"/tc2", "/tc1", "/own", "/own2", "/h/Library/Android/sdk", "/h/Android/Sdk"}},
      {"nothing known", {"ANDROID_HOME="}, "", "", "", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(internal::SdkRoots(c.toolchain, c.home_var, c.root_var, c.home), c.want) << c.name;
  }
}

TEST(EmuEnv, PutsToolchainAndSdkFoldersInFrontOfTheAgentsPath) {
  testsupport::TempDir dir;
  const std::string sdk = dir.Join("sdk"), other = dir.Join("home/Android/Sdk");
  for (auto p :
       {sdk + "/emulator", sdk + "/platform-tools", sdk + "/cmdline-tools/latest/bin", other + "/platform-tools"})
    ASSERT_TRUE(base::MkdirAll(p));

  struct Case {
    std::string name;
    std::vector<std::string> own, toolchain;
    Env want;  // the variables checked; others must match own overlaid by
               // toolchain
  };
  const std::string home = "HOME=" + dir.Join("home");
  const std::vector<Case> cases = {
      {"no toolchain, no SDK: own environment, PATH unchanged",
       {"PATH=/usr/bin", "HOME=/nowhere", "=bad", "junk", "LANG=C"},
       {"QUENLOR_AGENT=/bin/agent", "LANG=C.UTF-8"},
       {{"PATH", "/usr/bin"}, {"HOME", "/nowhere"}, {"LANG", "C.UTF-8"}, {"QUENLOR_AGENT", "/bin/agent"}}},
      {"toolchain SDK sets the variables; its PATH goes first, then the SDK "
       "folders",
       {"PATH=/usr/bin:/bin", "HOME=/nowhere"},
       {"PATH=/tc/bin:/tc/jdk/bin:/usr/bin:/bin", "JAVA_HOME=/tc/jdk", "ANDROID_HOME=" + sdk,
        "ANDROID_SDK_ROOT=" + sdk},
       {{"PATH", "/tc/bin:/tc/jdk/bin:" + sdk + "/emulator:" + sdk + "/platform-tools:" + sdk +
                     "/cmdline-tools/latest/bin:/usr/bin:/bin"},
        {"JAVA_HOME", "/tc/jdk"},
        {"ANDROID_HOME", sdk},
        {"ANDROID_SDK_ROOT", sdk}}},
      {"the agent's ANDROID_HOME is kept while every existing root adds its "
       "tools",
       {"PATH=/usr/bin", home, "ANDROID_HOME=" + dir.Join("missing"), "ANDROID_SDK_ROOT=" + sdk},
       {},
       {{"PATH", sdk + "/emulator:" + sdk + "/platform-tools:" + sdk + "/cmdline-tools/latest/bin:" + other +
                     "/platform-tools:/usr/bin"},
        {"ANDROID_HOME", dir.Join("missing")},
        {"ANDROID_SDK_ROOT", sdk}}},
      {"a missing root is skipped; the first existing one sets both variables",
       {"PATH=/usr/bin", home},
       {"ANDROID_HOME=" + dir.Join("missing")},
       {{"PATH", other + "/platform-tools:/usr/bin"}, {"ANDROID_HOME", dir.Join("missing")}}},
      {"without ANDROID_HOME anywhere the first existing root gives both",
       {"PATH=/usr/bin", home},
       {},
       {{"PATH", other + "/platform-tools:/usr/bin"}, {"ANDROID_HOME", other}, {"ANDROID_SDK_ROOT", other}}},
      {"no inherited PATH: only the front folders, and no empty pieces",
       {home},
       {"PATH=/tc/bin::"},
       {{"PATH", "/tc/bin:" + other + "/platform-tools"}}},
  };
  for (const auto& c : cases) {
    Env got = AsMap(internal::EmuEnv(c.own, c.toolchain));
    for (const auto& [k, v] : c.want) EXPECT_EQ(got[k], v) << c.name << ": " << k;
    EXPECT_FALSE(got.contains("")) << c.name;
    EXPECT_FALSE(got.contains("junk")) << c.name;
  }
}

// The agent's own environment may give a key twice; its processes get the
// value the agent itself reads (the first), as every other child does.
TEST(AndroidEnv, TheAgentsPathIsTheOneItReadsWhenItsEnvironmentHasTwo) {
  testsupport::TempDir dir;
  testsupport::ScopedEnviron own(
      {"PATH=/first/bin:/usr/bin:/bin", "HOME=" + dir.path(), "LANG=C", "PATH=/second/bin", "LANG=C.UTF-8"});
  std::vector<std::string> paths, langs;
  for (const auto& e : AndroidEnv()) {
    if (e.starts_with("PATH=")) paths.push_back(e.substr(5));
    if (e.starts_with("LANG=")) langs.push_back(e.substr(5));
  }
  ASSERT_EQ(paths.size(), 1u);
  EXPECT_TRUE(paths[0].ends_with(":/first/bin:/usr/bin:/bin") || paths[0] == "/first/bin:/usr/bin:/bin") << paths[0];
  EXPECT_EQ(paths[0].find("/second"), std::string::npos) << paths[0];
  EXPECT_EQ(langs, std::vector<std::string>{"C"});
}

TEST(AndroidTool, SkipsFoldersAndFallsBackToTheName) {
  testing::FakeSdk sdk;
  ASSERT_TRUE(base::MkdirAll(sdk.root() + "/emulator/adb"));  // a folder where a tool could be
  const std::string adb = sdk.Adb({});
  EXPECT_EQ(AndroidTool("adb"), adb);
  const std::string avd = sdk.Add("tools/bin/avdmanager", {});
  EXPECT_EQ(AndroidTool("avdmanager"), avd);
  EXPECT_EQ(AndroidTool("nosuchtool"), "nosuchtool");
  EXPECT_EQ(AndroidSdks().front(), sdk.root());

  auto env = AsMap(AndroidEnv());
  EXPECT_EQ(env["ANDROID_HOME"], sdk.root());
  EXPECT_TRUE(base::HasPrefix(env["PATH"], sdk.root() + "/emulator:" + sdk.root() + "/platform-tools:")) << env["PATH"];
}

TEST(SdkJavaCmd, RunsOnTheJdkWhenTheClassPathFileIsThereElseTheWrapper) {
  testing::FakeSdk sdk;
  const std::string wrapper = sdk.SdkManager({});
  auto plain = SdkJavaCmd("sdkmanager", {"--list"});
  EXPECT_EQ(plain.program, wrapper);
  EXPECT_EQ(plain.args, std::vector<std::string>{"--list"});
  ASSERT_TRUE(plain.env);
  EXPECT_EQ(AsMap(*plain.env)["ANDROID_HOME"], sdk.root());

  // A JDK without the class-path file still uses the wrapper.
  const std::string jdk = sdk.dir().Join("jdk");
  sdk.dir().Write("jdk/bin/java", "");
  testsupport::ScopedEnv java_home("JAVA_HOME", jdk);
  EXPECT_EQ(SdkJavaCmd("sdkmanager", {}).program, wrapper);

  const std::string tools = sdk.root() + "/cmdline-tools/latest";
  sdk.dir().Write("sdk/cmdline-tools/latest/lib/avdmanager-classpath.jar", "");
  sdk.dir().Write("sdk/cmdline-tools/latest/lib/sdkmanager-classpath.jar", "");
  struct Case {
    std::string tool, prop, jar, main;
  };
  for (const auto& c : std::vector<Case>{
           {"avdmanager", "com.android.sdkmanager.toolsdir", "avdmanager-classpath.jar",
            "com.android.sdklib.tool.AvdManagerCli"},
           {"sdkmanager", "com.android.sdklib.toolsdir", "sdkmanager-classpath.jar",
            "com.android.sdklib.tool.sdkmanager.SdkManagerCli"},
       }) {
    auto cmd = SdkJavaCmd(c.tool, {"list", "device", "-c"});
    EXPECT_EQ(cmd.program, jdk + "/bin/java") << c.tool;
    EXPECT_EQ(cmd.args, (std::vector<std::string>{"-D" + c.prop + "=" + tools, "-classpath", tools + "/lib/" + c.jar,
                                                  c.main, "list", "device", "-c"}))
        << c.tool;
  }
}

}  // namespace
}  // namespace quenlor::emulator
