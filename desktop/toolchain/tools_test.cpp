#include "desktop/toolchain/tools.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "pkg/base/file.h"
#include "pkg/base/strings.h"
#include "testsupport/scoped_env.h"
#include "testsupport/tempdir.h"

namespace quenlor::desktop::toolchain {
namespace {

using testsupport::ScopedEnv;
using testsupport::TempDir;

// A fresh toolchain folder in a configuration folder of the test's own.
class Toolchain {
 public:
  Toolchain() : xdg_("XDG_CONFIG_HOME", tmp_.path()) {}
  std::string root() const { return tmp_.Join("quenlor/toolchain"); }
  std::string At(const std::string& rel) const { return root() + "/" + rel; }
  // Writes a file; one that starts with "#!" becomes executable.
  std::string Put(const std::string& rel, const std::string& content) const {
    std::string p = tmp_.Write("quenlor/toolchain/" + rel, content);
    ::chmod(p.c_str(), content.starts_with("#!") ? 0755 : 0644);
    return p;
  }

 private:
  TempDir tmp_;
  ScopedEnv xdg_;
};

std::string Script(const std::string& body) { return "#!/bin/sh\n" + body + "\n"; }

// Whether the machine's base search path holds a git (the system's git is
// what Git detection finds when the toolchain has none).
bool SystemGit() { return store::FindInDirs(base::Split(store::BasePath(), ':'), "git").has_value(); }

TEST(DetectTool, ReadsTheToolchainAndItsProbes) {
  const std::string pi_pkg = "pi/lib/node_modules/@earendil-works/pi-coding-agent/";
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
    ToolId tool;
    Detection want;
  };
  const std::vector<Case> cases = {
      {"no node", {}, ToolId::kNode, {false, "not installed"}},
      {"node 22", {{"node/bin/node", Script("echo v22.21.1")}}, ToolId::kNode, {true, "Node 22"}},
      {"node printing nothing", {{"node/bin/node", Script("exit 0")}}, ToolId::kNode, {true, "installed"}},
      {"node that can't start", {{"node/bin/node", "not a program"}}, ToolId::kNode, {true, "installed"}},
      {"node at the folder's top", {{"node/node", Script("echo v20.1.0")}}, ToolId::kNode, {true, "Node 20"}},
      {"node reading its input gets none",
       {{"node/bin/node", Script("cat >/dev/null; echo v18.0.0")}},
       ToolId::kNode,
       {true, "Node 18"}},
      {"no java", {}, ToolId::kJdk, {false, "not installed"}},
      {"java 8 on stderr",
       {{"jdk-17/bin/java", Script("echo 'openjdk version \"1.8.0_402\"' >&2")}},
       ToolId::kJdk,
       {true, "JDK 8"}},
      {"java 17",
       {{"jdk-17/bin/java", Script("echo 'openjdk version \"17.0.12\" 2024-07-16' >&2; exit 1")}},
       ToolId::kJdk,
       {true, "JDK 17"}},
      {"java in Contents/Home",
       {{"jdk-17/Contents/Home/bin/java", Script("echo 'openjdk 21.0.1'")}},
       ToolId::kJdk,
       {true, "JDK 21"}},
      {"java without a number", {{"jdk-17/bin/java", Script("echo broken")}}, ToolId::kJdk, {true, "installed"}},
      {"pi without package.json",
       {{pi_pkg + "dist/bundle/cli.js", "x"}, {"pi/bin/pi", "x"}},
       ToolId::kPi,
       {false, "not installed"}},
      {"pi version a number",
       {{pi_pkg + "package.json", R"js({"version": 152})js"}},
       ToolId::kPi,
       {false, "not installed"}},
      {"pi package.json broken", {{pi_pkg + "package.json", R"({"version": )"}}, ToolId::kPi, {false, "not installed"}},
      {"pi package.json an array", {{pi_pkg + "package.json", "[1]"}}, ToolId::kPi, {false, "not installed"}},
      {"pi in the flat layout",
       {{"pi/node_modules/@earendil-works/pi-coding-agent/package.json", R"js({"version": "1.5.2"})js"}},
       ToolId::kPi,
       {false, "not installed"}},
      {"pi 1.5.2",
       {{pi_pkg + "package.json", R"js({"name": "x", "version": "1.5.2"})js"}},
       ToolId::kPi,
       {true, "Pi 1.5.2"}},
      {"android without the jar",
       {{"android-sdk/platform-tools/adb", "x"}},
       ToolId::kAndroidSdk,
       {false, "not installed"}},
      {"android jar without platform-tools",
       {{"android-sdk/cmdline-tools/latest/lib/sdkmanager-classpath.jar", "x"}},
       ToolId::kAndroidSdk,
       {false, "not installed"}},
      {"android",
       {{"android-sdk/platform-tools/adb", "x"},
        {"android-sdk/cmdline-tools/latest/lib/sdkmanager-classpath.jar", "x"}},
       ToolId::kAndroidSdk,
       {true, "installed"}},
      {"no gh", {{"gh/README", "x"}}, ToolId::kGh, {false, "not installed"}},
      {"gh", {{"gh/bin/gh", "x"}}, ToolId::kGh, {true, "installed"}},
      {"git of the toolchain, any version", {{"git/cmd/git", "x"}}, ToolId::kGit, {true, "installed"}},
      {"git of the toolchain in cmd/bin", {{"git/cmd/bin/git", "x"}}, ToolId::kGit, {true, "installed"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Toolchain tc;
    for (const auto& [rel, content] : c.files) tc.Put(rel, content);
    const Detection got = DetectTool(c.tool, store::DefaultToolchainBinDirs());
    EXPECT_EQ(got.installed, c.want.installed);
    EXPECT_EQ(got.detail, c.want.detail);
    EXPECT_EQ(ToolInstalled(c.tool), c.want.installed);
  }
}

TEST(DetectTool, FindsGitOnTheSystemWithoutAToolchainGit) {
  if (!SystemGit()) GTEST_SKIP() << "this machine has no git on its search path";
  Toolchain tc;
  EXPECT_TRUE(DetectTool(ToolId::kGit, {}).installed);
}

// idb installed by pip for the user: ~/.local/bin/idb.
TEST(DetectTool, FindsIdbInTheUsersLocalBin) {
  for (const char* p : {"/opt/homebrew/bin/idb", "/usr/local/bin/idb"}) {
    if (base::FileExists(p)) GTEST_SKIP() << "this machine has " << p;
  }
  if (store::FindProgram("idb", {})) GTEST_SKIP() << "this machine has an idb on its search path";
  TempDir home;
  ScopedEnv env("HOME", home.path());
  Toolchain tc;
  const std::string idb = home.Write(".local/bin/idb", Script("exit 0"));
  ASSERT_EQ(::chmod(idb.c_str(), 0755), 0);
  EXPECT_TRUE(DetectTool(ToolId::kIdb, {}).installed);
  ASSERT_EQ(::unlink(idb.c_str()), 0);
  EXPECT_FALSE(DetectTool(ToolId::kIdb, {}).installed);
}

TEST(DetectTool, LooksForTheAppleHelpersInTheGivenFolders) {
  Toolchain tc;
  tc.Put("pi/bin/pod", Script("exit 0"));
  tc.Put("pi/bin/xcodegen", "no execute bit");
  const auto dirs = store::DefaultToolchainBinDirs();
  EXPECT_TRUE(DetectTool(ToolId::kCocoapods, dirs).installed);
  EXPECT_EQ(DetectTool(ToolId::kCocoapods, {}).installed, store::FindProgram("pod", {}).has_value());
  EXPECT_EQ(DetectTool(ToolId::kXcodegen, dirs).installed, store::FindProgram("xcodegen", {}).has_value());
  tc.Put("pi/bin/idb", Script("exit 0"));
  EXPECT_TRUE(DetectTool(ToolId::kIdb, store::DefaultToolchainBinDirs()).installed);
}

TEST(RunCaptureOutput, GivesStdoutThenStderrWithInvalidBytesReplaced) {
  TempDir tmp;
  const std::string prog = tmp.Write("probe", Script("printf 'err\\377' >&2; printf 'out:%s' \"$1\"; exit 3"));
  ASSERT_EQ(::chmod(prog.c_str(), 0755), 0);
  EXPECT_EQ(RunCaptureOutput(prog, "--version"), "out:--versionerr\xEF\xBF\xBD");
  EXPECT_EQ(RunCaptureOutput(tmp.Join("missing"), "--version"), std::nullopt);
}

TEST(RunCaptureOutput, KillsAProbeThatOutrunsItsLimit) {
  TempDir tmp;
  const std::string pid_file = tmp.Join("pid");
  const std::string prog = tmp.Write("hang", Script("echo $$ > " + base::ShellQuote(pid_file) + "; exec sleep 30"));
  ASSERT_EQ(::chmod(prog.c_str(), 0755), 0);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(RunCaptureOutput(prog, "-version", std::chrono::seconds(3)), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  auto pid = base::ReadFile(pid_file);
  ASSERT_TRUE(pid) << "the probe was ended before it wrote its pid file " << pid_file;
  auto n = base::ParseInt(base::TrimSpace(*pid));
  ASSERT_TRUE(n) << *pid;
  EXPECT_NE(::kill(static_cast<pid_t>(*n), 0), 0) << "the probe still runs";
  EXPECT_EQ(errno, ESRCH);
}

TEST(ToolStatuses, ListsTheSixToolsWithNodeAloneRequired) {
  Toolchain tc;
  tc.Put("node/bin/node", Script("echo v22.21.1"));
  tc.Put("gh/bin/gh", "x");
  const auto rows = ToolStatuses();
  std::vector<std::string> ids;
  for (const auto& r : rows) ids.push_back(r.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"node", "pi", "jdk", "android-sdk", "git", "gh"}));
  ASSERT_EQ(rows.size(), 6u);
  EXPECT_EQ(records::ToJSON(rows[0]).dump(),
            R"js({"id":"node","label":"Node.js","installed":true,"detail":"Node 22","required":true})js");
  EXPECT_EQ(
      records::ToJSON(rows[1]).dump(),
      R"js({"id":"pi","label":"Pi (AI sign-in + chat)","installed":false,"detail":"not installed","required":false})js");
  for (size_t i = 1; i < rows.size(); ++i) EXPECT_FALSE(rows[i].required) << rows[i].id;
  EXPECT_TRUE(rows[5].installed);

  // With the Apple tools asked for, they follow in order.
  const auto all = CollectToolStatuses({kAllTools.begin(), kAllTools.end()}, true, {});
  ASSERT_EQ(all.size(), 10u);
  EXPECT_EQ(all[6].label, "Xcode");
  EXPECT_EQ(all[9].label, "idb (iOS input)");
  EXPECT_EQ(all[9].id, "idb");
}

TEST(MissingToolNames, GivesTheLabelsOfUndetectedToolsInListOrder) {
  Toolchain tc;
  tc.Put("jdk-17/bin/java", Script("echo 17"));
  std::vector<std::string> want = {"Node.js", "Pi (AI sign-in + chat)", "Android SDK"};
  if (!SystemGit()) want.push_back("Git");
  want.push_back("GitHub CLI");
  EXPECT_EQ(MissingToolNames({ToolId::kNode, ToolId::kPi, ToolId::kJdk, ToolId::kAndroidSdk, ToolId::kGit, ToolId::kGh},
                             store::DefaultToolchainBinDirs()),
            want);
}

TEST(XcodeInstalled, WantsAFullXcodeSelected) {
  (void)store::BasePath();  // taken before this test's own PATH
  struct Case {
    const char* body;
    bool want;
  };
  const std::vector<Case> cases = {
      {"echo /Applications/Xcode.app/Contents/Developer", true},
      {"echo /Library/Developer/CommandLineTools", false},
      {"echo /Applications/Xcode.app/Contents/Developer; exit 1", false},
      {"echo /Applications/Xcode.app/Contents/Developer >&2", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    TempDir tmp;
    const std::string p = tmp.Write("bin/xcode-select", Script(c.body));
    ASSERT_EQ(::chmod(p.c_str(), 0755), 0);
    ScopedEnv path("PATH", tmp.Join("bin"));
    EXPECT_EQ(XcodeInstalled(), c.want);
  }
  TempDir empty;
  ScopedEnv path("PATH", empty.path());
  EXPECT_FALSE(XcodeInstalled());
}

TEST(ParseVersion, ReadsTheFirstRunOfDigitsAndTwoMore) {
  using V = VersionTriple;
  const std::vector<std::pair<std::string, std::optional<V>>> cases = {
      {"v22.21.1", V{22, 21, 1}},
      {"openjdk version \"17.0.12\" 2024-07-16", V{17, 0, 12}},
      {"git version 2.56.1.windows.1", V{2, 56, 1}},
      {"java version \"1.8.0_402\"", V{1, 8, 0}},
      {"7", V{7, 0, 0}},
      {"7.", V{7, 0, 0}},
      {"7.x.1", V{7, 0, 0}},
      {"1..2", V{1, 0, 0}},
      {"3.4.", V{3, 4, 0}},
      {"99999999999.5.6", V{4294967295u, 5, 6}},
      {"4294967295.4294967296", V{4294967295u, 4294967295u, 0}},
      {"x10.20 and 30", V{10, 20, 0}},
      {"no digits here", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(ParseVersion(text), want) << text;
}

TEST(ExitText, NamesTheCodeOrTheSignal) {
  auto run = [](const char* script) {
    base::Command cmd;
    cmd.program = "/bin/sh";
    cmd.args = {"-c", script};
    auto out = base::RunCapture(cmd, std::chrono::seconds(30));
    EXPECT_TRUE(out) << (out ? "" : out.error().message());
    return out ? ExitText(out->status) : std::string();
  };
  EXPECT_EQ(run("exit 0"), "exit code: 0");
  EXPECT_EQ(run("exit 3"), "exit code: 3");
  EXPECT_EQ(run("kill -KILL $$"), "signal: killed");
  EXPECT_EQ(run("kill -TERM $$"), "signal: terminated");
}

TEST(DepsProgress, EventsCarryTheirFieldsInOrder) {
  std::vector<std::pair<std::string, std::string>> seen;
  EmitFn emit = [&](const std::string& event, const nlohmann::ordered_json& payload) {
    seen.emplace_back(event, payload.dump());
  };
  EmitDepsProgress(emit, ToolId::kAndroidSdk, "download", std::nullopt, "Downloading…");
  EmitDepsProgress(emit, ToolId::kNode, "extract", 0.5, "");
  EmitDepsDone(emit, ToolId::kGh, base::Ok());
  EmitDepsDone(emit, ToolId::kJdk, base::Status(base::Fail(base::Error("boom").Wrap("download"))));
  EmitDepsProgress(EmitFn(), ToolId::kNode, "x", 1.0, "nobody listens");  // dropped, no crash
  const std::vector<std::pair<std::string, std::string>> want = {
      {"deps://progress",
       R"js({"tool":"android-sdk","phase":"download","pct":null,"message":"Downloading…","done":false,"error":null})js"},
      {"deps://progress", R"js({"tool":"node","phase":"extract","pct":0.5,"message":"","done":false,"error":null})js"},
      {"deps://progress", R"js({"tool":"gh","phase":"done","pct":1.0,"message":"","done":true,"error":null})js"},
      {"deps://progress",
       R"js({"tool":"jdk","phase":"error","pct":1.0,"message":"","done":true,"error":"download: boom"})js"},
  };
  EXPECT_EQ(seen, want);
}

TEST(PackageManagers, BuildTheInstallCommandsAndPackageIds) {
  struct Cmd {
    PackageManager m;
    std::string program;
    std::vector<std::string> args;
  };
  const std::vector<Cmd> cmds = {
      {PackageManager::kHomebrew, "brew", {"install", "gh"}},
      {PackageManager::kWinget,
       "winget",
       {"install", "-e", "--id", "gh", "--accept-package-agreements", "--accept-source-agreements"}},
      {PackageManager::kApt, "apt-get", {"install", "-y", "gh"}},
      {PackageManager::kDnf, "dnf", {"install", "-y", "gh"}},
  };
  for (const auto& c : cmds) {
    const auto got = PackageInstallCommand(c.m, "gh");
    EXPECT_EQ(got.program, c.program);
    EXPECT_EQ(PackageProgram(c.m), c.program);
    EXPECT_EQ(got.args, c.args) << c.program;
  }
  EXPECT_EQ(PackageInstallCommand(PackageManager::kWinget, "Git.Git").args,
            (std::vector<std::string>{"install", "-e", "--id", "Git.Git", "--accept-package-agreements",
                                      "--accept-source-agreements"}));

  struct Id {
    std::string tool, winget, other;
  };
  const std::vector<Id> ids = {
      {"git", "Git.Git", "git"},
      {"gh", "GitHub.cli", "gh"},
      {"idb", "idb-companion", "idb-companion"},
      {"xcodegen", "xcodegen", "xcodegen"},
      {"cocoapods", "cocoapods", "cocoapods"},
      {"node", "", ""},
      {"pi", "", ""},
      {"jdk", "", ""},
      {"android-sdk", "", ""},
      {"xcode", "", ""},
      {"Git", "", ""},
      {"gh ", "", ""},
  };
  for (const auto& i : ids) {
    EXPECT_EQ(PackageId(true, i.tool), i.winget) << i.tool;
    EXPECT_EQ(PackageId(false, i.tool), i.other) << i.tool;
  }
}

}  // namespace
}  // namespace quenlor::desktop::toolchain
