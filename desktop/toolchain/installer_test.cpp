#include "desktop/toolchain/installer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "desktop/store/store.h"
#include "desktop/toolchain/components.h"
#include "pkg/base/file.h"
#include "pkg/base/strings.h"
#include "testsupport/android_sdk_standin.h"
#include "testsupport/npm_registry.h"
#include "testsupport/scoped_env.h"
#include "testsupport/tempdir.h"
#include "testsupport/toolchain_hosts.h"

namespace quenlor::desktop::toolchain {
namespace {

namespace fs = std::filesystem;
using testsupport::ScopedEnv;
using testsupport::TempDir;
using testsupport::WaitUntil;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteScript(const std::string& path, const std::string& body) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << body;
  ::chmod(path.c_str(), 0755);
}

// The page's events of the installs, one text per event: "tool phase
// message", and for a final event "tool done" or "tool error: <text>".
class Events {
 public:
  EmitFn Fn() {
    return [this](const std::string& event, const nlohmann::ordered_json& p) {
      std::lock_guard lock(mu_);
      EXPECT_EQ(event, "deps://progress");
      std::string text = p["tool"].get<std::string>() + " ";
      if (p["done"].get<bool>()) {
        text += p["error"].is_null() ? "done" : "error: " + p["error"].get<std::string>();
        EXPECT_EQ(p["pct"], 1.0);
      } else {
        text += p["phase"].get<std::string>() + " " + p["message"].get<std::string>();
      }
      list_.push_back(text);
    };
  }
  std::vector<std::string> List() const {
    std::lock_guard lock(mu_);
    return list_;
  }
  bool Has(const std::string& text) const {
    auto l = List();
    return std::find(l.begin(), l.end(), text) != l.end();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> list_;
};

// Every test gets a toolchain folder of its own (through XDG_CONFIG_HOME).
class InstallerTest : public ::testing::Test {
 protected:
  InstallerTest() : xdg_("XDG_CONFIG_HOME", config_.path()) {}

  Installer::Deps BaseDeps() {
    Installer::Deps d;
    d.emit = events_.Fn();
    // Nothing of a recipe under test reaches the outside: a host that
    // refuses connections.
    d.hosts.node = d.hosts.source = d.hosts.jdk_api = d.hosts.android_repo = "https://127.0.0.1:1";
    d.agent_program = [] { return base::Result<std::string>(base::Fail("no agent here")); };
    d.find_python3 = [] { return std::optional<std::string>(); };
    return d;
  }
  std::string Toolchain() const { return store::ToolchainDir(); }

  // A Node folder of Debian's node, with npm's CLI either Debian's or a
  // script of the test's.
  void DebianNode(const std::string& npm_cli_script = "") {
    const std::string node = Toolchain() + "/node";
    fs::create_directories(node + "/bin");
    fs::create_directories(node + "/lib/node_modules");
    fs::create_symlink("/usr/bin/node", node + "/bin/node");
    if (npm_cli_script.empty()) {
      fs::create_directory_symlink("/usr/lib/node_modules/npm", node + "/lib/node_modules/npm");
    } else {
      WriteScript(node + "/lib/node_modules/npm/bin/npm-cli.js", npm_cli_script);
    }
  }

  TempDir config_;
  ScopedEnv xdg_;
  Events events_;
};

TEST_F(InstallerTest, PiFromTheRegistryWithTheToolchainsNode) {
  DebianNode();
  testsupport::NpmRegistryStandIn registry({.name = std::string(kPiPackage),
                                            .version = std::string(kPinnedPiVersion),
                                            .files = {{"dist/bundle/cli.js", "console.log('pi')\n"}},
                                            .bin = {{"pi", "dist/bundle/cli.js"}}});
  ScopedEnv reg("NPM_CONFIG_REGISTRY", registry.URL());
  Installer inst(BaseDeps());
  inst.InstallTool(ToolId::kPi);

  EXPECT_EQ(events_.List(), (std::vector<std::string>{"pi install Installing Pi…", "pi done"}));
  EXPECT_EQ(PiPackageVersion(store::PiDir(), store::HostOs::kLinux), kPinnedPiVersion);
  EXPECT_TRUE(fs::exists(store::PiEntryScript(store::PiDir(), store::HostOs::kLinux)));
  auto paths = registry.RequestedPaths();
  ASSERT_FALSE(paths.empty());
  EXPECT_EQ(paths.front(), "/@earendil-works%2fpi-coding-agent");
  EXPECT_TRUE(DetectTool(ToolId::kPi, store::DefaultToolchainBinDirs()).installed);
}

// npm's outcome as the final event reads it: only an exit 0 that leaves a
// readable package version counts; otherwise the last non-blank line of its
// error output (invalid bytes replaced), or "no output".
TEST_F(InstallerTest, PiNpmOutcomes) {
  struct Case {
    std::string name, script, want;
  };
  const std::string write_pkg =
      "const fs = require('fs'), path = require('path');\n"
      "const dir = path.join(process.argv[5], 'lib/node_modules/@earendil-works/pi-coding-agent');\n"
      "fs.mkdirSync(dir, {recursive: true});\n";
  const std::vector<Case> cases = {
      {"exit 0 without a package",
       "process.stdout.write('added 0 packages\\n');\n"
       "process.stderr.write('npm warn first\\n  npm warn last  \\r\\n\\n   \\n');\n",
       "pi error: npm couldn't install Pi (exit code: 0):   npm warn last  "},
      {"exit 0 with a version-less package.json",
       write_pkg + "fs.writeFileSync(path.join(dir, 'package.json'), '{\"name\": \"x\"}');\n",
       "pi error: npm couldn't install Pi (exit code: 0): no output"},
      {"exit 1 with invalid bytes",
       "process.stderr.write(Buffer.from([0x62, 0x61, 0x64, 0xff, 0x0a]));\nprocess.exit(1);\n",
       "pi error: npm couldn't install Pi (exit code: 1): bad\xEF\xBF\xBD"},
      {"killed", "process.kill(process.pid, 'SIGKILL');\n",
       "pi error: npm couldn't install Pi (signal: killed): no output"},
      {"exit 0 with a version",
       write_pkg + "fs.writeFileSync(path.join(dir, 'package.json'), '{\"version\": \"1.5.2\"}');\n", "pi done"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir cfg;
    ScopedEnv xdg("XDG_CONFIG_HOME", cfg.path());
    const std::string argv_log = cfg.Join("argv.json");
    DebianNode("require('fs').writeFileSync(" + nlohmann::json(argv_log).dump() +
               ", JSON.stringify(process.argv.slice(2)));\n" + c.script);
    Events events;
    Installer::Deps d = BaseDeps();
    d.emit = events.Fn();
    Installer inst(std::move(d));
    inst.InstallTool(ToolId::kPi);
    EXPECT_EQ(events.List(), (std::vector<std::string>{"pi install Installing Pi…", c.want}));
    EXPECT_EQ(nlohmann::json::parse(ReadAll(argv_log)).get<std::vector<std::string>>(), PiInstallArgs(store::PiDir()));
  }
}

TEST_F(InstallerTest, PiWhenNpmCannotStart) {
  // A Node folder whose npm script is there but whose node program is not.
  WriteScript(Toolchain() + "/node/lib/node_modules/npm/bin/npm-cli.js", "");
  Installer inst(BaseDeps());
  inst.InstallTool(ToolId::kPi);
  auto events = events_.List();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], "pi install Installing Pi…");
  EXPECT_TRUE(base::HasPrefix(events[1], "pi error: run npm: ")) << events[1];
}

TEST_F(InstallerTest, AndroidSdkNeedsJavaFirst) {
  Installer inst(BaseDeps());
  inst.InstallTool(ToolId::kAndroidSdk);
  EXPECT_EQ(events_.List(), (std::vector<std::string>{
                                "android-sdk error: Java (JDK 17) is required to install the Android SDK — install "
                                "“Java (JDK 17)” from Dependencies first, then retry."}));
  EXPECT_FALSE(fs::exists(store::AndroidSdkDir()));
}

// The Android SDK with its command-line tools already there: no download,
// the SDK manager's two runs with the answers on their input, then the
// agent's warm-up, whose printed lines (trimmed, blank ones dropped) reach
// the page and whose failure only adds a note.
TEST_F(InstallerTest, AndroidSdkWithToolsPresent) {
  struct Case {
    std::string name, agent;
    std::vector<std::string> warm;
  };
  const std::vector<Case> cases = {
      {"warm-up fails",
       "printf '  Fetching Gradle  \\n\\n   \\nsdk %s\\n' \"$ANDROID_HOME\"\necho 'on stderr' >&2\nexit 1\n",
       {"android-sdk warm Fetching Gradle", "android-sdk warm sdk @SDK@",
        "android-sdk warm The first Android build will download the rest."}},
      {"warm-up succeeds", "[ \"$1\" = android-warm ] || exit 3\nprintf 'ready\\n'\n", {"android-sdk warm ready"}},
      {"no agent", "", {}},
      // It sleeps as long as the install may take: an install that waited
      // for it would end too late.
      {"a program left running holds the output",
       "sleep @DEADLINE@ &\necho $! > @DIR@/left.pid\necho started\n",
       {"android-sdk warm started"}},
  };
  constexpr auto kDeadline = std::chrono::seconds(30);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir cfg;
    ScopedEnv xdg("XDG_CONFIG_HOME", cfg.path());
    const std::string sdk = store::AndroidSdkDir();
    testsupport::AndroidSdkStandIn::Options so;
    so.java = Toolchain() + "/jdk-17/bin/java";
    testsupport::AndroidSdkStandIn standin(sdk, so);
    Events events;
    Installer::Deps d = BaseDeps();
    d.emit = events.Fn();
    if (!c.agent.empty()) {
      const std::string agent = cfg.Join("quenlor-agent");
      std::string script = c.agent;
      if (auto at = script.find("@DIR@"); at != std::string::npos) script.replace(at, 5, cfg.path());
      if (auto at = script.find("@DEADLINE@"); at != std::string::npos) {
        script.replace(at, 10, std::to_string(kDeadline.count()));
      }
      WriteScript(agent, "#!/bin/sh\n" + script);
      d.agent_program = [agent] { return base::Result<std::string>(agent); };
    }
    Installer inst(std::move(d));
    const auto start = std::chrono::steady_clock::now();
    inst.InstallTool(ToolId::kAndroidSdk);
    EXPECT_LT(std::chrono::steady_clock::now() - start, kDeadline);
    if (auto left = base::ParseInt(base::TrimSpace(ReadAll(cfg.Join("left.pid"))))) {
      ::kill(static_cast<pid_t>(*left), SIGKILL);
    }

    std::vector<std::string> want{"android-sdk licenses Accepting licenses…",
                                  "android-sdk packages Installing packages…"};
    for (auto w : c.warm) {
      if (auto at = w.find("@SDK@"); at != std::string::npos) w.replace(at, 5, sdk);
      want.push_back(w);
    }
    want.push_back("android-sdk done");
    EXPECT_EQ(events.List(), want);

    std::string packages;
    for (const auto& p : AndroidSdkPackages(store::ThisHostArm64())) packages += " " + p;
    EXPECT_EQ(standin.Calls(), (std::vector<std::string>{"sdkmanager --sdk_root=" + sdk + " --licenses",
                                                         "sdkmanager --sdk_root=" + sdk + packages}));
    auto answers = standin.Answers();
    ASSERT_FALSE(answers.empty());
    EXPECT_EQ(answers.front(), "y");
    EXPECT_TRUE(AndroidSdkInstalled());
  }
}

// The warm-up's output without line feeds reaches the page in steps of at
// most 64 KiB, cut between characters; it is never held whole.
TEST_F(InstallerTest, AndroidWarmCutsLongLines) {
  testsupport::AndroidSdkStandIn::Options so;
  so.java = Toolchain() + "/jdk-17/bin/java";
  testsupport::AndroidSdkStandIn standin(store::AndroidSdkDir(), so);
  // 200 KiB of "a", then "x" and 70 000 two-byte characters on one line:
  // the first cut of that line would fall inside a character.
  std::string accents;
  for (int i = 0; i < 70000; ++i) accents += "\xC3\xA9";
  const std::string output = std::string(204800, 'a') + "\nx" + accents + "\nend\n";
  const std::string data = config_.Join("warm-output");
  std::ofstream(data, std::ios::binary) << output;
  const std::string agent = config_.Join("quenlor-agent");
  WriteScript(agent, "#!/bin/sh\nexec cat '" + data + "'\n");
  Installer::Deps d = BaseDeps();
  d.agent_program = [agent] { return base::Result<std::string>(agent); };
  Installer inst(std::move(d));
  inst.InstallTool(ToolId::kAndroidSdk);

  const std::string prefix = "android-sdk warm ";
  std::vector<size_t> sizes;
  std::string joined;
  for (const auto& e : events_.List()) {
    if (!base::HasPrefix(e, prefix)) continue;
    sizes.push_back(e.size() - prefix.size());
    joined += e.substr(prefix.size());
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{65536, 65536, 65536, 8192, 65535, 65536, 8930, 3}));
  EXPECT_TRUE(joined == std::string(204800, 'a') + "x" + accents + "end") << "the steps differ from the output";
  EXPECT_TRUE(events_.Has("android-sdk done"));
}

TEST_F(InstallerTest, AndroidSdkManagerFailureStopsTheRecipe) {
  const std::string sdk = store::AndroidSdkDir();
  const std::string image = AndroidSystemImageId(store::ThisHostArm64());
  testsupport::AndroidSdkStandIn::Options so;
  so.java = Toolchain() + "/jdk-17/bin/java";
  so.refused = {image};
  testsupport::AndroidSdkStandIn standin(sdk, so);
  const std::string ran = config_.Join("agent-ran");
  const std::string agent = config_.Join("quenlor-agent");
  WriteScript(agent, "#!/bin/sh\n: > '" + ran + "'\necho warm\n");
  Installer::Deps d = BaseDeps();
  d.agent_program = [agent] { return base::Result<std::string>(agent); };
  Installer inst(std::move(d));
  inst.InstallTool(ToolId::kAndroidSdk);

  auto events = events_.List();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[1], "android-sdk packages Installing packages…");
  const std::string prefix =
      "android-sdk error: sdkmanager install: " + store::JavaExe() + " exited with exit code: 1:\n";
  EXPECT_TRUE(base::HasPrefix(events[2], prefix)) << events[2];
  EXPECT_NE(events[2].find("Failed to find package '" + image + "'"), std::string::npos) << events[2];
  EXPECT_EQ(events[2].find("\n["), std::string::npos) << events[2];
  EXPECT_FALSE(fs::exists(ran));
  // What the earlier steps placed stays.
  EXPECT_TRUE(fs::exists(sdk + "/platform-tools/adb"));
}

// On Linux the system's Git serves; only without one does the package
// manager install it.
TEST_F(InstallerTest, GitPresentIsSuccessAlone) {
  ASSERT_TRUE(store::FindGit().has_value()) << "this test needs the system's git";
  Installer inst(BaseDeps());
  inst.InstallTool(ToolId::kGit);
  EXPECT_EQ(events_.List(), (std::vector<std::string>{"git done"}));
}

// The system-package recipes against stand-in package managers on a search
// path of the test's: each program records its arguments and PATH.
class PackageManagerTest : public InstallerTest {
 protected:
  Installer::Deps Deps() {
    Installer::Deps d = BaseDeps();
    d.search_path = [this] { return bin_.path() + ":" + bin2_.path(); };
    return d;
  }
  // A stand-in that logs "<name> <args>" and exits with the status.
  void StandIn(const std::string& name, int status, const std::string& more = "") {
    WriteScript(bin_.Join(name), "#!/bin/sh\necho \"" + name + " $*\" >> '" + log_ + "'\necho \"PATH=$PATH\" >> '" +
                                     log_ + "'\n" + more + "exit " + std::to_string(status) + "\n");
  }
  std::vector<std::string> Calls() const {
    std::vector<std::string> out;
    for (auto& l : base::Split(ReadAll(log_), '\n')) {
      if (l.empty()) continue;
      if (base::HasPrefix(l, "PATH=")) {
        EXPECT_EQ(l, "PATH=" + bin_.path() + ":" + bin2_.path());
        continue;
      }
      out.push_back(l);
    }
    return out;
  }
  TempDir bin_, bin2_;
  std::string log_ = config_.Join("calls.log");
};

TEST_F(PackageManagerTest, Recipes) {
  struct Case {
    std::string name;
    ToolId tool;
    std::vector<std::pair<std::string, int>> programs;
    std::vector<std::string> events, calls;
  };
  const std::string none = "a package manager (apt or dnf). Install ";
  const std::vector<Case> cases = {
      {"git through apt-get",
       ToolId::kGit,
       {{"apt-get", 0}, {"dnf", 0}},
       {"git install Installing git via apt-get…", "git done"},
       {"apt-get install -y git"}},
      {"cocoapods through dnf",
       ToolId::kCocoapods,
       {{"dnf", 0}},
       {"cocoapods install Installing cocoapods via dnf…", "cocoapods done"},
       {"dnf install -y cocoapods"}},
      {"xcodegen failing",
       ToolId::kXcodegen,
       {{"apt-get", 100}},
       {"xcodegen install Installing xcodegen via apt-get…", "xcodegen error: apt-get exited with exit code: 100"},
       {"apt-get install -y xcodegen"}},
      {"no package manager",
       ToolId::kGit,
       {},
       {"git error: Installing git needs a package manager (apt or dnf). Install git yourself, then try again."},
       {}},
      {"idb without one",
       ToolId::kIdb,
       {{"pipx", 0}},
       {"idb error: Installing idb needs a package manager (apt or dnf). Install idb yourself, then try again."},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(bin_.path());
    fs::create_directories(bin_.path());
    fs::remove(log_);
    for (const auto& [name, status] : c.programs) StandIn(name, status);
    Events events;
    Installer::Deps d = Deps();
    d.emit = events.Fn();
    Installer inst(std::move(d));
    inst.InstallTool(c.tool);
    EXPECT_EQ(events.List(), c.events);
    EXPECT_EQ(Calls(), c.calls);
  }
}

// Relative folders of the search path name whatever folder we are in: a
// package manager there is never run.
TEST_F(PackageManagerTest, RelativeFoldersOfTheSearchPathAreNotLookedIn) {
  StandIn("apt-get", 0);
  fs::copy_file(bin_.Join("apt-get"), bin2_.Join("dnf"));
  char old_cwd[PATH_MAX];
  ASSERT_NE(::getcwd(old_cwd, sizeof old_cwd), nullptr);
  ASSERT_EQ(::chdir(bin_.path().c_str()), 0);
  fs::create_directories("rel");
  fs::copy_file("apt-get", "rel/apt-get");
  Installer::Deps d = BaseDeps();
  d.search_path = [this] { return ".:rel:./rel:" + fs::relative(bin2_.path()).string(); };
  Installer inst(std::move(d));
  inst.InstallTool(ToolId::kCocoapods);
  ASSERT_EQ(::chdir(old_cwd), 0);
  EXPECT_EQ(events_.List(), (std::vector<std::string>{"cocoapods error: Installing cocoapods needs a package manager "
                                                      "(apt or dnf). Install cocoapods yourself, then try again."}));
  EXPECT_EQ(Calls(), std::vector<std::string>{});
}

TEST_F(PackageManagerTest, PackageManagerThatCannotStart) {
  // Executable for the lookup, but no program the system can run.
  WriteScript(bin_.Join("apt-get"), "#!/nonexistent/interpreter\n");
  Installer inst(Deps());
  inst.InstallTool(ToolId::kCocoapods);
  auto events = events_.List();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_TRUE(base::HasPrefix(events[1], "cocoapods error: run apt-get: ")) << events[1];
}

// idb: idb-companion from the package manager, then fb-idb through the
// first attempt that works: pipx (brew installs it when missing), then pip3
// without a Python, or the Python's pip twice with one.
TEST_F(PackageManagerTest, IdbAttempts) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, int>> programs;
    bool python;
    int python_status;  // the Python's status, 0 only with --break-system-packages
    std::vector<std::string> calls;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"pipx works", {{"pipx", 0}, {"brew", 0}}, false, 0, {"pipx install fb-idb"}, true},
      {"brew brings pipx, pip3 after it fails",
       {{"brew", 0}, {"pip3", 0}},
       false,
       0,
       {"brew install pipx", "pipx install fb-idb", "pip3 install --user --upgrade fb-idb"},
       true},
      {"the Python's pip, the second time",
       {{"pipx", 1}, {"pip3", 0}},
       true,
       0,
       {"pipx install fb-idb --python @PY@", "python -m pip install --user --upgrade fb-idb",
        "python -m pip install --user --upgrade --break-system-packages fb-idb"},
       true},
      {"nothing works",
       {{"pipx", 1}},
       true,
       2,
       {"pipx install fb-idb --python @PY@", "python -m pip install --user --upgrade fb-idb",
        "python -m pip install --user --upgrade --break-system-packages fb-idb"},
       false},
      {"no pipx, no brew, no pip3", {}, false, 0, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(bin_.path());
    fs::create_directories(bin_.path());
    fs::remove(log_);
    StandIn("apt-get", 0);
    for (const auto& [name, status] : c.programs) {
      // brew's install of pipx leaves a pipx that fails.
      StandIn(name, status,
              name == "brew" ? "printf '#!/bin/sh\\necho \"pipx $*\" >> %s\\nexit 1\\n' '" + log_ + "' > '" +
                                   bin_.Join("pipx") + "'\n/bin/chmod 755 '" + bin_.Join("pipx") + "'\n"
                             : "");
    }
    const std::string python = bin2_.Join("python3.12");
    WriteScript(python, "#!/bin/sh\necho \"python $*\" >> '" + log_ + "'\nexit " +
                            "$(case \"$*\" in *--break-system-packages*) echo " + std::to_string(c.python_status) +
                            ";; *) echo 1;; esac)\n");
    Events events;
    Installer::Deps d = Deps();
    d.emit = events.Fn();
    if (c.python) d.find_python3 = [python] { return std::optional<std::string>(python); };
    Installer inst(std::move(d));
    inst.InstallTool(ToolId::kIdb);

    std::vector<std::string> want_calls{"apt-get install -y idb-companion"};
    for (auto call : c.calls) {
      if (auto at = call.find("@PY@"); at != std::string::npos) call.replace(at, 4, python);
      want_calls.push_back(call);
    }
    auto calls = Calls();
    EXPECT_EQ(calls, want_calls);
    std::vector<std::string> want{"idb install Installing idb via apt-get…",
                                  "idb install Installing the idb CLI (fb-idb)…"};
    want.push_back(c.ok ? "idb done"
                        : "idb error: installed idb-companion but could not install a working fb-idb CLI — install "
                          "Python ≤3.12 (e.g. `brew install python@3.12`) + pipx, then retry");
    EXPECT_EQ(events.List(), want);
  }
}

TEST_F(PackageManagerTest, XcodeOutsideMacOS) {
  StandIn("xcode-select", 0);
  Installer inst(Deps());
  inst.InstallTool(ToolId::kXcode);
  EXPECT_EQ(events_.List(),
            (std::vector<std::string>{"xcode install Opening the Command Line Tools installer…",
                                      "xcode error: Install Xcode from Computers → Computer setup in the Quenlor "
                                      "window (it downloads Xcode with your Apple ID), then check again."}));
  EXPECT_EQ(Calls(), (std::vector<std::string>{"xcode-select --install"}));
}

// A request's names: unknown ones dropped, the rest in order with
// duplicates, a tool found installed answered at once. (Its desktop job is
// taken by whoever queues it.)
TEST_F(InstallerTest, DepsInstallRequests) {
  ASSERT_TRUE(store::FindGit().has_value()) << "this test needs the system's git";
  Installer inst(BaseDeps());
  inst.DepsInstall({"git", "no-such-tool", "Git", "git"});
  EXPECT_EQ(events_.List(), (std::vector<std::string>{"git done", "git done"}));

  inst.DepsInstall({});
  EXPECT_EQ(events_.List().size(), 2u);
}

// Installs hold the one lock for their whole recipe: a second install waits
// until the first has sent its final event.
TEST_F(InstallerTest, InstallsRunOneAfterTheOther) {
  const std::string fifo = config_.Join("gate");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string started = config_.Join("started");
  DebianNode("require('fs').writeFileSync(" + nlohmann::json(started).dump() + ", '');\n" +
             "require('fs').readFileSync(" + nlohmann::json(fifo).dump() + ");\n");
  // The second install's first step: a stand-in xcode-select that records
  // that it ran.
  TempDir bin;
  const std::string ran = config_.Join("xcode-select-ran");
  WriteScript(bin.Join("xcode-select"), "#!/bin/sh\n: > '" + ran + "'\n");
  Installer::Deps d = BaseDeps();
  d.search_path = [&bin] { return bin.path(); };
  Installer inst(std::move(d));

  bool gate_open = false;
  auto open_gate = [&] {
    if (gate_open) return;
    gate_open = true;
    std::ofstream open(fifo);  // the stand-in's read ends when this closes
  };
  std::atomic<pid_t> second_tid{0};
  std::atomic<bool> second_done{false};
  std::thread first([&] { inst.InstallTool(ToolId::kPi); });
  std::thread second;
  struct Join {
    std::function<void()> fn;
    ~Join() { fn(); }
  } join{[&] {
    // On a failed assertion: the gate opens only if the stand-in reads it.
    if (!gate_open) {
      if (int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK); fd >= 0) ::close(fd);
    }
    if (first.joinable()) first.join();
    if (second.joinable()) second.join();
  }};
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(started); }, std::chrono::seconds(60)));
  EXPECT_FALSE(inst.TryLockInstalls().owns_lock());
  second = std::thread([&] {
    second_tid = static_cast<pid_t>(::syscall(SYS_gettid));
    inst.InstallTool(ToolId::kXcode);
    second_done = true;
  });
  // Until the second install is blocked on the lock (its thread sleeps in a
  // futex wait: taking the lock is the first thing InstallTool does), or
  // has gone ahead.
  ASSERT_TRUE(WaitUntil(
      [&] {
        if (second_done || fs::exists(ran)) return true;
        const pid_t tid = second_tid.load();
        if (tid == 0) return false;
        auto text = base::ReadFile("/proc/self/task/" + std::to_string(tid) + "/syscall");
        return text && base::HasPrefix(*text, std::to_string(SYS_futex) + " ");
      },
      std::chrono::seconds(60)));
  EXPECT_FALSE(fs::exists(ran)) << "the second install ran while the first held the lock";
  EXPECT_EQ(events_.List(), (std::vector<std::string>{"pi install Installing Pi…"}));
  open_gate();
  first.join();
  second.join();
  EXPECT_TRUE(fs::exists(ran));
  auto events = events_.List();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0], "pi install Installing Pi…");
  EXPECT_TRUE(base::HasPrefix(events[1], "pi error: ")) << events[1];
  EXPECT_EQ(events[2], "xcode install Opening the Command Line Tools installer…");
  EXPECT_TRUE(base::HasPrefix(events[3], "xcode error: ")) << events[3];
  EXPECT_TRUE(inst.TryLockInstalls().owns_lock());
}

// The archive tools against the loopback release host: the archive
// fetched, checked against its host's digest and unpacked into the
// toolchain, its one top folder dropped.
class ArchiveRecipeTest : public InstallerTest {
 protected:
  Installer::Deps HostDeps() {
    Installer::Deps d = BaseDeps();
    d.hosts = host_.Hosts();
    return d;
  }
  // The events with runs of equal ones folded (downloads send one event per
  // chunk).
  std::vector<std::string> Folded(const Events& events) const {
    std::vector<std::string> out;
    for (auto& e : events.List()) {
      if (out.empty() || out.back() != e) out.push_back(e);
    }
    return out;
  }
  // A packed archive of a folder with the files (scripts when they start
  // with "#!") and links.
  std::string Pack(const std::map<std::string, std::string>& files, testsupport::PackFormat format,
                   const std::string& prefix, const std::map<std::string, std::string>& links = {}) {
    TempDir src;
    for (const auto& [name, content] : files) {
      src.Write(name, content);
      if (base::HasPrefix(content, "#!")) ::chmod(src.Join(name).c_str(), 0755);
    }
    for (const auto& [name, target] : links) {
      fs::create_directories(fs::path(src.Join(name)).parent_path());
      fs::create_symlink(target, src.Join(name));
    }
    const std::string out = archives_.Join("a" + std::to_string(++packed_));
    EXPECT_NE(testsupport::PackFolder(src.path(), out, format, prefix), "");
    return ReadAll(out);
  }

  testsupport::ToolchainReleaseHost host_;
  TempDir archives_;
  int packed_ = 0;
};

TEST_F(ArchiveRecipeTest, PinnedArchives) {
  using testsupport::PackFormat;
  const std::string node_v(kPinnedNodeVersion), gh_v(kPinnedGhVersion);
  host_.ServeNode(node_v, testsupport::ServedArchive::Bytes(
                              Pack({{"bin/node", "#!/bin/sh\necho v" + node_v + "\n"}, {"include/node.h", ""}},
                                   PackFormat::kTarGz, "node-v" + node_v + "-linux-x64")));
  host_.ServeGh(gh_v, testsupport::ServedArchive::Bytes(Pack({{"bin/gh", "#!/bin/sh\necho gh\n"}}, PackFormat::kTarGz,
                                                             "gh_" + gh_v + "_linux_amd64")));
  host_.ServeJdk(kJdkFeatureVersion,
                 testsupport::ServedArchive::Bytes(Pack(
                     {{"bin/java", "#!/bin/sh\necho 'openjdk version \"17.0.13\" 2024-10-15' >&2\n"}, {"release", ""}},
                     PackFormat::kTarGz, "jdk-17.0.13+11")));
  struct Case {
    ToolId tool;
    std::string program, detail;
  };
  for (const auto& c : std::vector<Case>{{ToolId::kNode, "node/bin/node", "Node 22"},
                                         {ToolId::kGh, "gh/bin/gh", "installed"},
                                         {ToolId::kJdk, "jdk-17/bin/java", "JDK 17"}}) {
    const std::string name(ToolName(c.tool));
    SCOPED_TRACE(name);
    Events events;
    Installer::Deps d = HostDeps();
    d.emit = events.Fn();
    Installer inst(std::move(d));
    inst.InstallTool(c.tool);
    EXPECT_EQ(Folded(events), (std::vector<std::string>{name + " download Downloading…", name + " extract Extracting…",
                                                        name + " done"}));
    EXPECT_TRUE(fs::exists(Toolchain() + "/" + c.program));
    auto found = DetectTool(c.tool, store::DefaultToolchainBinDirs());
    EXPECT_TRUE(found.installed);
    EXPECT_EQ(found.detail, c.detail);
  }
}

// An archive whose digest doesn't match what its host publishes, or that
// its host names no digest for, is never unpacked: the old tool stays.
TEST_F(ArchiveRecipeTest, UnverifiedArchivesAreRefused) {
  using testsupport::PackFormat;
  using testsupport::ServedArchive;
  struct Case {
    std::string name;
    ToolId tool;
    ServedArchive::Digest digest;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"node, wrong", ToolId::kNode, ServedArchive::Digest::kWrong, "failed its verification: its SHA-256 differs"},
      {"gh, missing", ToolId::kGh, ServedArchive::Digest::kMissing, "failed its verification: "},
      {"jdk, wrong", ToolId::kJdk, ServedArchive::Digest::kWrong, "failed its verification: its SHA-256 differs"},
      {"jdk, missing", ToolId::kJdk, ServedArchive::Digest::kMissing, "failed its verification: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::ToolchainReleaseHost host;
    auto archive = ServedArchive::Bytes(Pack({{"bin/new", "#!/bin/sh\n"}}, PackFormat::kTarGz, "top"));
    archive.digest = c.digest;
    if (c.tool == ToolId::kNode) host.ServeNode(std::string(kPinnedNodeVersion), archive);
    if (c.tool == ToolId::kGh) host.ServeGh(std::string(kPinnedGhVersion), archive);
    if (c.tool == ToolId::kJdk) host.ServeJdk(kJdkFeatureVersion, archive);
    const std::string dest = Toolchain() + "/" + (c.tool == ToolId::kJdk ? "jdk-17" : std::string(ToolName(c.tool)));
    fs::remove_all(dest);
    const std::string old = dest + "/bin/old";
    WriteScript(old, "#!/bin/sh\n");
    Events events;
    Installer::Deps d = BaseDeps();
    d.hosts = host.Hosts();
    d.emit = events.Fn();
    Installer inst(std::move(d));
    inst.InstallTool(c.tool);
    auto list = events.List();
    ASSERT_FALSE(list.empty());
    const std::string name(ToolName(c.tool));
    EXPECT_TRUE(base::HasPrefix(list.back(), name + " error: ")) << list.back();
    EXPECT_NE(list.back().find(c.want), std::string::npos) << list.back();
    EXPECT_FALSE(events.Has(name + " extract Extracting…"));
    EXPECT_TRUE(fs::exists(old));
    EXPECT_FALSE(fs::exists(dest + "/bin/new"));
  }
}

// A request of node, a name that is no tool and node again: the second
// node finds the first one's install and only succeeds.
TEST_F(ArchiveRecipeTest, RequestInstallsOnceThenFindsIt) {
  const std::string node_v(kPinnedNodeVersion);
  host_.ServeNode(node_v, testsupport::ServedArchive::Bytes(Pack({{"bin/node", "#!/bin/sh\necho v" + node_v + "\n"}},
                                                                 testsupport::PackFormat::kTarGz, "node")));
  Installer inst(HostDeps());
  inst.DepsInstall({"node", "nodejs", "node"});
  EXPECT_EQ(Folded(events_),
            (std::vector<std::string>{"node download Downloading…", "node extract Extracting…", "node done"}));
  auto list = events_.List();
  ASSERT_GE(list.size(), 2u);
  EXPECT_EQ(list[list.size() - 2], "node done");
  EXPECT_EQ(host_.server()
                .RequestsTo("GET", "/dist/v" + node_v + "/" + testsupport::ToolchainReleaseHost::NodeFile(node_v))
                .size(),
            1u);
}

// Pi without Node.js: Node's install runs first inside Pi's, its events
// carry the tool node, and only Pi has a final event.
TEST_F(ArchiveRecipeTest, PiBringsNodeFirst) {
  const std::string node_v(kPinnedNodeVersion);
  // Node's archive as the real one lays it out, its programs Debian's,
  // reached from small files in it (a link out of the folder isn't
  // unpacked).
  host_.ServeNode(node_v, testsupport::ServedArchive::Bytes(
                              Pack({{"README.md", ""},
                                    {"bin/node", "#!/bin/sh\nexec /usr/bin/node \"$@\"\n"},
                                    {"lib/node_modules/npm/bin/npm-cli.js",
                                     "require(\"/usr/lib/node_modules/npm/bin/npm-cli.js\");\n"}},
                                   testsupport::PackFormat::kTarGz, "node-v" + node_v + "-linux-x64")));
  testsupport::NpmRegistryStandIn registry({.name = std::string(kPiPackage),
                                            .version = std::string(kPinnedPiVersion),
                                            .files = {{"dist/bundle/cli.js", "console.log('pi')\n"}},
                                            .bin = {}});
  ScopedEnv reg("NPM_CONFIG_REGISTRY", registry.URL());
  Installer inst(HostDeps());
  inst.InstallTool(ToolId::kPi);
  EXPECT_EQ(Folded(events_), (std::vector<std::string>{"node download Downloading…", "node extract Extracting…",
                                                       "pi install Installing Pi…", "pi done"}));
  EXPECT_EQ(PiPackageVersion(store::PiDir(), store::HostOs::kLinux), kPinnedPiVersion);
}

TEST_F(ArchiveRecipeTest, PiWhenNodeCannotBeFetched) {
  Installer inst(HostDeps());  // the host serves no Node.js
  inst.InstallTool(ToolId::kPi);
  auto list = Folded(events_);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0], "node download Downloading…");
  EXPECT_TRUE(base::HasPrefix(list[1], "pi error: install Node.js for Pi: download: bad status from ")) << list[1];
  EXPECT_FALSE(fs::exists(store::PiDir()));
}

// The Android SDK from nothing but a JDK: the command-line tools' zip,
// checked against the repository's SHA-1, then the SDK manager.
TEST_F(ArchiveRecipeTest, AndroidSdkFetchesTheCommandLineTools) {
  using testsupport::ServedArchive;
  const std::string build(kCmdlineToolsBuild);
  auto zip = Pack({{"lib/sdkmanager-classpath.jar", "jar"},
                   {"lib/avdmanager-classpath.jar", "jar"},
                   {"bin/sdkmanager", "#!/bin/sh\n"}},
                  testsupport::PackFormat::kZip, "cmdline-tools");
  const std::string sdk = store::AndroidSdkDir();
  testsupport::AndroidSdkStandIn::Options so;
  so.java = Toolchain() + "/jdk-17/bin/java";
  so.cmdline_tools = false;
  testsupport::AndroidSdkStandIn standin(sdk, so);

  for (auto digest : {ServedArchive::Digest::kWrong, ServedArchive::Digest::kMissing, ServedArchive::Digest::kRight}) {
    SCOPED_TRACE(static_cast<int>(digest));
    testsupport::ToolchainReleaseHost host;
    auto archive = ServedArchive::Bytes(zip);
    archive.digest = digest;
    host.ServeCmdlineTools(build, archive);
    Events events;
    Installer::Deps d = BaseDeps();
    d.hosts = host.Hosts();
    d.emit = events.Fn();
    Installer inst(std::move(d));
    inst.InstallTool(ToolId::kAndroidSdk);
    auto list = Folded(events);
    if (digest != ServedArchive::Digest::kRight) {
      ASSERT_FALSE(list.empty());
      EXPECT_TRUE(base::HasPrefix(list.back(), "android-sdk error: ")) << list.back();
      EXPECT_NE(list.back().find("failed its verification: "), std::string::npos) << list.back();
      EXPECT_FALSE(events.Has("android-sdk extract Extracting…"));
      EXPECT_FALSE(fs::exists(sdk + "/cmdline-tools/latest"));
      EXPECT_TRUE(standin.Calls().empty());
      continue;
    }
    EXPECT_EQ(list, (std::vector<std::string>{"android-sdk download Downloading…", "android-sdk extract Extracting…",
                                              "android-sdk licenses Accepting licenses…",
                                              "android-sdk packages Installing packages…", "android-sdk done"}));
    EXPECT_TRUE(fs::exists(sdk + "/cmdline-tools/latest/lib/sdkmanager-classpath.jar"));
    EXPECT_TRUE(AndroidSdkInstalled());
  }
}

TEST(RunCheckTest, Outcomes) {
  TempDir dir;
  const std::string pidfile = dir.Join("pid");
  const std::string sleeper = dir.Join("sleeper");
  WriteScript(sleeper, "#!/bin/sh\necho $$ > '" + pidfile + "'\nexec sleep 30\n");
  auto r = RunCheck(sleeper, {}, std::chrono::seconds(5));
  EXPECT_FALSE(r.ok);
  EXPECT_FALSE(r.out.has_value());
  auto pid = base::ParseInt(base::TrimSpace(ReadAll(pidfile)));
  ASSERT_TRUE(pid.has_value()) << "the check was ended before it wrote its pid file " << pidfile;
  EXPECT_EQ(::kill(static_cast<pid_t>(*pid), 0), -1);
  EXPECT_EQ(errno, ESRCH);

  const std::string failing = dir.Join("failing");
  WriteScript(failing, "#!/bin/sh\nprintf 'some text %s\\n' \"$1\"\necho ignored >&2\nexit 1\n");
  r = RunCheck(failing, {"arg"});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.out, "some text arg\n");

  const std::string fine = dir.Join("fine");
  WriteScript(fine, "#!/bin/sh\nprintf 'ok\\377'\n");
  r = RunCheck(fine, {});
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.out, "ok\xEF\xBF\xBD");

  r = RunCheck(dir.Join("missing"), {});
  EXPECT_FALSE(r.ok);
  EXPECT_FALSE(r.out.has_value());
}

}  // namespace
}  // namespace quenlor::desktop::toolchain
