// The private toolchain and the emulator set-ups as the running application
// serves them: the page's commands and events through the bridge over a
// toolchain the test lays out, an install from a loopback release host, the
// set-up task of every start, the start-up steps that run before the agent,
// the agent's environment and its request for an Android set-up.
#include <gtest/gtest.h>
#include <toml++/toml.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "desktop/cmd/quenlor/app.h"
#include "desktop/cmd/quenlor/app_folders_test.h"
#include "desktop/cmd/quenlor/page_script_test.h"
#include "desktop/cmd/quenlor/toolchain_programs_test.h"
#include "desktop/emulators/scripts.h"
#include "desktop/shell/shell.h"
#include "desktop/store/store.h"
#include "desktop/testing/session.h"
#include "desktop/toolchain/git.h"
#include "desktop/toolchain/ollama.h"
#include "desktop/toolchain/releases.h"
#include "pkg/base/file.h"
#include "pkg/base/json.h"
#include "pkg/base/on_exit.h"
#include "pkg/base/strings.h"
#include "testsupport/child_processes.h"
#include "testsupport/closed_port.h"
#include "testsupport/ollama_standin.h"
#include "testsupport/scoped_env.h"
#include "testsupport/tempdir.h"
#include "testsupport/toolchain_hosts.h"

namespace quenlor::desktop::app {
namespace {

using namespace std::chrono_literals;
using testing::GuiSession;
using Json = nlohmann::json;

// The environment a program wrote with `env`, as name -> value.
std::map<std::string, std::string> ReadEnvFile(const std::string& path) {
  std::map<std::string, std::string> out;
  for (const std::string& line : base::Split(base::ReadFile(path).value_or(""), '\n')) {
    const auto eq = line.find('=');
    if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

// A TOML text as a table; none when it doesn't parse.
std::optional<toml::table> ParseToml(const std::string& text) {
  try {
    return toml::parse(text);
  } catch (const toml::parse_error&) {
    return std::nullopt;
  }
}

// Hosts that nothing answers: no test reaches the public release services.
toolchain::ReleaseHosts UnreachableReleases(const testsupport::ClosedPort& closed) {
  toolchain::ReleaseHosts h;
  h.node = h.source = h.jdk_api = h.android_repo = closed.URL();
  h.ws_scrcpy_url = closed.URL() + "/ws-scrcpy.zip";
  h.ws_scrcpy_sha256 = std::string(64, '0');
  return h;
}
toolchain::OllamaHosts UnreachableModelServer(const testsupport::ClosedPort& closed) {
  toolchain::OllamaHosts h;
  h.source = h.api = h.compat = h.library = closed.URL();
  return h;
}

// The toolchain page: the page's driver with the toolchain's events.
class ToolchainPage : public PageDriver {
 public:
  using PageDriver::PageDriver;

  // Waits until the page has loaded, then listens to the set-up events.
  bool Listen() {
    return testsupport::WaitUntil(
        [&] {
          return Run(R"JS(
            const Q = window.__QUENLOR__;
            if (!Q || document.readyState !== "complete") return false;
            if (!window.__tc) {
              window.__tc = {deps: [], emu: []};
              await Q.listen("deps://progress", (e) => window.__tc.deps.push(e.payload));
              await Q.listen("emu://progress", (e) => window.__tc.emu.push(e.payload));
            }
            return true;)JS") == Json(true);
        },
        60s);
  }

  // The events of one kind ("deps" or "emu") the page heard so far.
  Json Events(const std::string& kind) { return Run("return window.__tc." + kind + ";"); }

  // The events of the kind once the last one satisfies done.
  bool EventsUntil(const std::string& kind, const std::function<bool(const Json&)>& done, Json* events,
                   std::chrono::seconds wait = 60s) {
    return testsupport::WaitUntil(
        [&] {
          *events = Events(kind);
          return events->is_array() && !events->empty() && done(events->back());
        },
        wait);
  }
};

// The row of a list of objects with the id.
Json RowOf(const Json& rows, const std::string& id) {
  if (rows.is_array()) {
    for (const auto& r : rows) {
      if (r.is_object() && r.value("id", "") == id) return r;
    }
  }
  return nullptr;
}

std::vector<std::string> IdsOf(const Json& rows) {
  std::vector<std::string> out;
  if (rows.is_array()) {
    for (const auto& r : rows) out.push_back(r.is_object() ? r.value("id", "") : "?");
  }
  return out;
}

// The page's toolchain commands over a toolchain laid out by the test, with
// stand-ins for the Xcode tools and Homebrew on the search path; the agent
// starts with the toolchain's environment.
void PageCommandsOverALaidOutToolchain() {
  auto gui = GuiSession::Start();
  ASSERT_TRUE(gui) << gui.error().message();
  AppFolders home;
  NoOpener no_opener(home.dir);
  ASSERT_TRUE(no_opener.ok());
  const std::string tmp = home.dir.Join("tmp");
  ASSERT_TRUE(base::MkdirAll(tmp));
  testsupport::ScopedEnv tmpdir("TMPDIR", tmp);
  testsupport::ScopedEnv no_android_home("ANDROID_HOME", nullptr);
  testsupport::ScopedEnv no_android_root("ANDROID_SDK_ROOT", nullptr);

  // The Xcode tools and Homebrew as a Mac with Xcode selected would answer:
  // the licence not accepted, an iOS runtime, only a distribution
  // certificate, two paired iPhones of which the second has Developer Mode.
  // They lead the search path the application takes at its start.
  const std::string probes = home.dir.Join("probes");
  WriteProgram(probes + "/xcode-select", "echo /Applications/Xcode.app/Contents/Developer\n");
  WriteProgram(probes + "/xcodebuild", "case \"$1\" in -license) echo 'not agreed'; exit 1;; esac\necho ok\n");
  WriteProgram(probes + "/security", "echo '  1) AB12 \"Apple Distribution: Jo Doe (T1)\"'\n");
  WriteProgram(probes + "/brew", "exit 0\n");
  WriteProgram(probes + "/xcrun",
               "if [ \"$1\" = simctl ]; then\n"
               "  echo '{\"runtimes\": [{\"identifier\": \"com.apple.CoreSimulator.SimRuntime.iOS-18-2\", "
               "\"isAvailable\": true}]}'\n"
               "  exit 0\n"
               "fi\n"
               "out=\n"
               "while [ $# -gt 0 ]; do [ \"$1\" = --json-output ] && out=$2; shift; done\n"
               "[ -n \"$out\" ] || exit 2\n"
               "cat > \"$out\" <<'EOF'\n"
               "{\"result\": {\"devices\": [\n"
               " {\"deviceProperties\": {\"name\": \"Jo's iPhone\"}, \"hardwareProperties\": {\"platform\": \"iOS\"},\n"
               "  \"connectionProperties\": {\"pairingState\": \"paired\"}},\n"
               " {\"deviceProperties\": {\"name\": \"Test iPhone\", \"developerModeStatus\": \"enabled\"},\n"
               "  \"hardwareProperties\": {\"platform\": \"iOS\"}, \"connectionProperties\": {\"pairingState\": "
               "\"paired\"}}]}}\n"
               "EOF\n");
  testsupport::ScopedEnv path("PATH", probes + ":" + base::Getenv("PATH"));

  // The toolchain: Node 22, JDK 17, an Android SDK with a system image, the
  // GitHub CLI and a built web mirror; no Pi.
  const std::string tc = store::ToolchainDir();
  WriteProgram(tc + "/node/bin/node", "echo v22.21.1\n");
  WriteProgram(tc + "/jdk-17/bin/java", "echo 'openjdk version \"17.0.12\" 2024-07-16' >&2\n");
  WriteProgram(tc + "/android-sdk/platform-tools/adb", "exit 0\n");
  WriteData(tc + "/android-sdk/cmdline-tools/latest/lib/sdkmanager-classpath.jar", "jar");
  WriteData(tc + "/android-sdk/system-images/android-34/google_apis/x86_64/system.img", "img");
  WriteData(tc + "/android-user/avd/quenlor-avd.avd/config.ini", "image.sysdir.1=x\n");
  WriteProgram(tc + "/gh/bin/gh", "echo 'gh version 2.63.2 (2024-12-05)'\n");
  WriteData(tc + "/ws-scrcpy/dist/index.js", std::string(1234, 'x'));

  // A paired computer whose agent writes its environment and stays; the
  // configuration has entries for two platforms.
  testsupport::ClosedPort closed;
  ASSERT_TRUE(base::MkdirAll(home.config_dir));
  ASSERT_TRUE(
      base::WriteFileAtomic(home.config_dir + "/config.toml",
                            "api_url = \"" + closed.URL() +
                                "\"\ndevice_token = \"t0k\"\n\n"
                                "[[emulators]]\nname = \"Pixel\"\nplatform = \"android\"\n"
                                "stream_kind = \"vnc\"\nstream_port = 5900\nstart = \"true\"\nstop = \"true\"\n\n"
                                "[[emulators]]\nname = \"Sim\"\nplatform = \"ios\"\n\n"
                                "[[emulators]]\nname = \"Tablet\"\nplatform = \"android\"\n"));
  const std::string agent_env = home.dir.Join("agent-env");
  const std::string agent = home.dir.Join("fake-agent");
  WriteProgram(agent, "env > '" + agent_env + ".tmp' && mv '" + agent_env + ".tmp' '" + agent_env +
                          "'\necho 'level=INFO msg=\"quenlor agent starting\"'\nexec cat > /dev/null\n");
  testsupport::ScopedEnv agent_path("QUENLOR_AGENT_PATH", agent);

  // The release host serves the pinned GitHub CLI, and nothing else.
  testsupport::ToolchainReleaseHost releases;
  releases.ServeGh(std::string(toolchain::kPinnedGhVersion),
                   testsupport::ServedArchive::Bytes(
                       ProgramArchive(home.dir, "gh", "gh version 2.63.2 (from the host)", "gh_2.63.2_linux_amd64")));

  // Node.js, which the Pi install fetches first, answers only once the
  // test lets it, and then not at all.
  std::mutex mu;
  std::condition_variable cv;
  bool let_node_answer = false;
  const std::string node_dist = "/dist/v" + std::string(toolchain::kPinnedNodeVersion) + "/";
  const std::string node_file = testsupport::ToolchainReleaseHost::NodeFile(std::string(toolchain::kPinnedNodeVersion));
  for (const std::string& file : {std::string("SHASUMS256.txt"), node_file}) {
    releases.server().Route("GET", node_dist + file, [&](const testsupport::StandIn::Request&) {
      std::unique_lock lk(mu);
      cv.wait(lk, [&] { return let_node_answer; });
      return testsupport::StandIn::Reply(404, "gone");
    });
  }
  auto let_node_answer_now = [&] {
    {
      std::lock_guard lk(mu);
      let_node_answer = true;
    }
    cv.notify_all();
  };
  struct AnswerAtEnd {
    std::function<void()> fn;
    ~AnswerAtEnd() { fn(); }
  } answer_at_end{let_node_answer_now};

  Options opts;
  opts.release_hosts = releases.Hosts();
  opts.model_server_hosts = UnreachableModelServer(closed);
  std::thread driver;
  opts.after_setup = [&](shell::Shell& sh) {
    driver = std::thread([&, page = std::make_shared<ToolchainPage>(sh, 90s)] {
      base::OnExit exit_at_end([&] { page->Exit(); });
      ASSERT_TRUE(page->Listen());

      // The status list: six tools on this system, node alone required.
      Json status = Ok(*page, "deps_status");
      EXPECT_EQ(IdsOf(status), (std::vector<std::string>{"node", "pi", "jdk", "android-sdk", "git", "gh"}))
          << status.dump();
      EXPECT_EQ(
          RowOf(status, "node"),
          Json({{"id", "node"}, {"label", "Node.js"}, {"installed", true}, {"detail", "Node 22"}, {"required", true}}));
      EXPECT_EQ(RowOf(status, "pi")["installed"], false);
      EXPECT_EQ(RowOf(status, "jdk")["detail"], "JDK 17");
      for (const char* id : {"jdk", "android-sdk", "git", "gh"}) {
        EXPECT_EQ(RowOf(status, id)["installed"], true) << id << " " << status.dump();
        EXPECT_EQ(RowOf(status, id)["required"], false) << id;
      }

      // Component sizes in their fixed order, only of folders present.
      Json usage = Ok(*page, "toolchain_usage");
      EXPECT_EQ(IdsOf(usage), (std::vector<std::string>{"node", "jdk", "android-sdk", "gh", "ws-scrcpy"}))
          << usage.dump();
      EXPECT_EQ(RowOf(usage, "ws-scrcpy"), Json({{"id", "ws-scrcpy"}, {"bytes", 1234}}));
      EXPECT_GT(RowOf(usage, "node").value("bytes", 0u), 0u);

      // Removing the SDK keeps the virtual devices; an unknown id does
      // nothing; a request without its argument is refused.
      EXPECT_EQ(Ok(*page, "toolchain_remove", {{"id", "android-sdk"}}), nullptr);
      EXPECT_FALSE(base::ExistsNoFollow(tc + "/android-sdk"));
      EXPECT_TRUE(base::FileExists(tc + "/android-user/avd/quenlor-avd.avd/config.ini"));
      EXPECT_EQ(Ok(*page, "toolchain_remove", {{"id", "ollama"}}), nullptr);
      Json bad = page->Invoke("toolchain_remove");
      EXPECT_TRUE(bad.contains("err")) << bad.dump();
      EXPECT_EQ(RowOf(Ok(*page, "deps_status"), "android-sdk")["installed"], false);

      // The declutter switch is the marker file in the configuration folder.
      const std::string marker = home.config_dir + "/emulator-declutter-off";
      EXPECT_EQ(Ok(*page, "emulator_declutter_get"), true);
      EXPECT_EQ(Ok(*page, "emulator_declutter_set", {{"enabled", false}}), nullptr);
      EXPECT_TRUE(base::FileExists(marker));
      EXPECT_EQ(Ok(*page, "emulator_declutter_get"), false);
      EXPECT_EQ(Ok(*page, "emulator_declutter_set", {{"enabled", true}}), nullptr);
      EXPECT_FALSE(base::ExistsNoFollow(marker));
      EXPECT_EQ(Ok(*page, "emulator_declutter_get"), true);

      // The platforms of the configuration's entries, each once.
      EXPECT_EQ(Ok(*page, "emu_configured"), Json({"android", "ios"}));

      // The offered Android versions; the SDK is gone, so none is installed
      // now. Other platforms have none.
      Json versions = Ok(*page, "emu_os_versions", {{"platform", "android"}});
      ASSERT_TRUE(versions.is_array() && versions.size() == 8) << versions.dump();
      EXPECT_EQ(versions[0]["label"], "Android 16 (API 36)");
      for (const auto& v : versions) EXPECT_EQ(v["installed"], false) << v.dump();
      EXPECT_EQ(Ok(*page, "emu_os_versions", {{"platform", "ios"}}), Json::array());

      // An iOS set-up here ends at once with its one final event; an empty
      // platform is unknown. Nothing else is sent in between.
      EXPECT_EQ(Ok(*page, "emu_setup", {{"platform", "ios"}}), nullptr);
      Json emu;
      ASSERT_TRUE(page->EventsUntil(
          "emu", [](const Json& e) { return e.value("platform", "") == "ios"; }, &emu))
          << emu.dump();
      EXPECT_EQ(Ok(*page, "emu_setup", {{"platform", ""}}), nullptr);
      ASSERT_TRUE(page->EventsUntil(
          "emu", [](const Json& e) { return e.value("platform", "?") == ""; }, &emu))
          << emu.dump();
      EXPECT_EQ(emu, Json::parse(R"([
        {"platform": "ios", "message": "", "done": true, "error": "iOS simulator is only available on macOS"},
        {"platform": "", "message": "", "done": true, "error": "unknown platform "}])"));

      // The iOS checklist from the stand-ins on the search path.
      Json checks = Ok(*page, "ios_setup_checks");
      EXPECT_EQ(IdsOf(checks), (std::vector<std::string>{"xcode", "xcode-setup", "simulator", "signing", "homebrew",
                                                         "ios-tools", "iphone"}))
          << checks.dump();
      std::vector<std::string> states;
      for (const auto& c : checks) states.push_back(c.value("state", ""));
      EXPECT_EQ(states, (std::vector<std::string>{"ready", "needed", "ready", "needed", "ready", "needed", "ready"}))
          << checks.dump();
      EXPECT_EQ(RowOf(checks, "ios-tools")["detail"],
                "Install CocoaPods, XcodeGen, idb (iOS input) under Dependencies above.");
      EXPECT_EQ(RowOf(checks, "iphone")["detail"], "Test iPhone is paired with Developer Mode on.");
      EXPECT_EQ(RowOf(checks, "xcode-setup")["action"], Json({{"kind", "open_xcode"}}));

      // Installs waiting for the install lock don't hold the workers of the
      // page's other commands: with one install stalled in its download and
      // more requests behind it than the runtime has workers, a command that
      // runs on the runtime still answers. Then they all end.
      constexpr int kInstalls = 12;
      for (int i = 0; i < kInstalls; i++) EXPECT_EQ(Ok(*page, "deps_install", {{"tools", {"pi"}}}), nullptr);
      ASSERT_TRUE(testsupport::WaitUntil(
          [&] {
            return !releases.server().RequestsTo("GET", node_dist + "SHASUMS256.txt").empty() ||
                   !releases.server().RequestsTo("GET", node_dist + node_file).empty();
          },
          30s));
      Json answer = page->Invoke("speech_status");
      EXPECT_TRUE(answer.contains("ok")) << answer.dump();
      let_node_answer_now();
      auto pi_ends = [&] {
        int n = 0;
        const Json events = page->Events("deps");
        for (const auto& e : events) n += e.value("tool", "") == "pi" && e.value("done", false) ? 1 : 0;
        return n;
      };
      ASSERT_TRUE(testsupport::WaitUntil([&] { return pi_ends() == kInstalls; }, 60s)) << page->Events("deps").dump();
      const size_t before_gh = page->Events("deps").size();

      // The GitHub CLI removed, then installed from the release host: the
      // page hears its steps and one final event, unknown names are
      // dropped, and the status list finds it again.
      EXPECT_EQ(Ok(*page, "toolchain_remove", {{"id", "gh"}}), nullptr);
      EXPECT_EQ(RowOf(Ok(*page, "deps_status"), "gh")["installed"], false);
      EXPECT_EQ(Ok(*page, "deps_install", {{"tools", {"nothing-such", "gh"}}}), nullptr);
      Json deps_events;
      ASSERT_TRUE(page->EventsUntil(
          "deps", [](const Json& e) { return e.value("tool", "") == "gh" && e.value("done", false); }, &deps_events))
          << deps_events.dump();
      deps_events.erase(deps_events.begin(), deps_events.begin() + static_cast<std::ptrdiff_t>(before_gh));
      EXPECT_EQ(
          deps_events.back(),
          Json({{"tool", "gh"}, {"phase", "done"}, {"pct", 1.0}, {"message", ""}, {"done", true}, {"error", nullptr}}))
          << deps_events.dump();
      EXPECT_GE(deps_events.size(), 2u) << deps_events.dump();
      for (const auto& e : deps_events) EXPECT_EQ(e["tool"], "gh") << deps_events.dump();
      EXPECT_EQ(RowOf(Ok(*page, "deps_status"), "gh")["installed"], true);
      EXPECT_NE(base::ReadFile(tc + "/gh/bin/gh").value_or("").find("from the host"), std::string::npos);

      // The agent started with the toolchain first on its search path and
      // the toolchain's variables.
      ASSERT_TRUE(testsupport::WaitUntil([&] { return base::FileExists(agent_env); }, 30s));
      auto env = ReadEnvFile(agent_env);
      const auto dirs = base::Split(env["PATH"], ':');
      ASSERT_GE(dirs.size(), 2u) << env["PATH"];
      EXPECT_EQ(dirs[0], tc + "/node/bin") << env["PATH"];
      const auto at = [&](const std::string& d) { return std::find(dirs.begin(), dirs.end(), d) - dirs.begin(); };
      EXPECT_LT(at(tc + "/jdk-17/bin"), at(tc + "/gh/bin")) << env["PATH"];
      EXPECT_LT(at(tc + "/gh/bin"), at(probes)) << env["PATH"];
      EXPECT_LT(at(probes), static_cast<long>(dirs.size())) << env["PATH"];
      EXPECT_EQ(env["JAVA_HOME"], tc + "/jdk-17");
      EXPECT_EQ(env["ANDROID_HOME"], tc + "/android-sdk");
      EXPECT_EQ(env["ANDROID_USER_HOME"], tc + "/android-user");
    });
  };
  EXPECT_EQ(RunApp(std::move(opts)), 0);
  if (driver.joinable()) driver.join();
}

TEST(DesktopToolchain, PageCommandsOverALaidOutToolchain) { InOwnProcess(PageCommandsOverALaidOutToolchain); }

// The set-up task of every start: an outdated Node.js in the toolchain is
// replaced by the pinned one from the release host, the missing GitHub CLI
// is installed, and the model server is installed once, leaving its marker.
void FirstLaunchSetUpAtStart() {
  auto gui = GuiSession::Start();
  ASSERT_TRUE(gui) << gui.error().message();
  AppFolders home;
  NoOpener no_opener(home.dir);
  ASSERT_TRUE(no_opener.ok());
  const std::string tmp = home.dir.Join("tmp");
  ASSERT_TRUE(base::MkdirAll(tmp));
  testsupport::ScopedEnv tmpdir("TMPDIR", tmp);
  testsupport::ScopedEnv no_agent("QUENLOR_AGENT_PATH", home.dir.Join("no-agent"));  // never paired: never started

  const std::string tc = store::ToolchainDir();
  WriteProgram(tc + "/node/bin/node", "echo v22.20.0\n");
  testsupport::ToolchainReleaseHost releases;
  const std::string node_top = "node-v22.21.1-linux-" + std::string(store::ThisHostArm64() ? "arm64" : "x64");
  releases.ServeNode(std::string(toolchain::kPinnedNodeVersion),
                     testsupport::ServedArchive::Bytes(ProgramArchive(home.dir, "node", "v22.21.1", node_top)));
  releases.ServeGh(
      std::string(toolchain::kPinnedGhVersion),
      testsupport::ServedArchive::Bytes(ProgramArchive(home.dir, "gh", "gh version 2.63.2", "gh_2.63.2_linux_amd64")));
  testsupport::OllamaReleaseHost model_releases;
  model_releases.AddRelease("0.40.11", {});
  toolchain::OllamaHosts model_hosts;
  model_hosts.source = model_hosts.api = model_hosts.compat = model_hosts.library = model_releases.base_url();
  testsupport::HeldPort port;

  const std::string marker = tc + "/.ollama-auto-installed";
  auto node_version = [&] { return store::FindNode() ? base::ReadFile(*store::FindNode()).value_or("") : ""; };
  Options opts;
  opts.first_launch_setup = true;
  opts.release_hosts = releases.Hosts();
  opts.model_server_hosts = model_hosts;
  opts.model_server_port = port.Port();
  std::thread watcher;
  bool done = false;
  opts.after_setup = [&](shell::Shell& sh) {
    watcher = std::thread([&, sh = &sh] {
      done = testsupport::WaitUntil([&] { return base::FileExists(marker); }, 120s);
      sh->RunOnMain([sh] { sh->Exit(0); });
    });
  };
  EXPECT_EQ(RunApp(std::move(opts)), 0);
  if (watcher.joinable()) watcher.join();
  EXPECT_TRUE(done) << "no " << marker;
  // The marker comes last: the tools were in place before it.
  EXPECT_NE(node_version().find("v22.21.1"), std::string::npos) << node_version();
  EXPECT_TRUE(store::FindGh());
  EXPECT_TRUE(store::ToolchainOllamaExe());
  EXPECT_TRUE(testsupport::ChildrenWithWord("serve").empty());
}

TEST(DesktopToolchain, FirstLaunchSetUpAtStart) { InOwnProcess(FirstLaunchSetUpAtStart); }

// What every start does before the agent starts: a stale Android entry is
// rewritten and a staged Git is swapped in; the agent's request for an
// Android set-up, with Java and the SDK failing to arrive, ends in the
// progress file the agent reads, and so does its iOS request with the
// package manager refusing the tools.
void StartUpStepsAndTheAgentsAndroidRequest() {
  auto gui = GuiSession::Start();
  ASSERT_TRUE(gui) << gui.error().message();
  AppFolders home;
  NoOpener no_opener(home.dir);
  ASSERT_TRUE(no_opener.ok());
  const std::string tmp = home.dir.Join("tmp");
  ASSERT_TRUE(base::MkdirAll(tmp));
  testsupport::ScopedEnv tmpdir("TMPDIR", tmp);

  // A complete Git update staged beside no live one.
  const std::string git = store::GitDir();
  const std::string staged = toolchain::SiblingPath(git, ".next");
  WriteProgram(staged + "/bin/bash", "exit 0\n");
  WriteProgram(staged + "/usr/bin/sleep", "exit 0\n");
  WriteData(staged + "/staged-file", "new");
  WriteData(staged + "/" + std::string(toolchain::kGitVersionMarker), std::string(toolchain::kPinnedGitVersion) + "\n");
  EXPECT_TRUE(toolchain::PortableGitCurrent(staged));

  // A paired computer with an Android entry written by an older release
  // for the device "my-avd" on port 8123, and another entry before it.
  testsupport::ClosedPort closed;
  ASSERT_TRUE(base::MkdirAll(home.config_dir));
  const std::string config_file = home.config_dir + "/config.toml";
  ASSERT_TRUE(base::WriteFileAtomic(config_file, "api_url = \"" + closed.URL() +
                                                     "\"\ndevice_token = \"t0k\"\n\n"
                                                     "[[emulators]]\nname = \"Sim\"\nplatform = \"ios\"\n\n"
                                                     "[[emulators]]\nname = \"Android Emulator\"\n"
                                                     "platform = \"android\"\nstream_kind = \"ws-scrcpy\"\n"
                                                     "stream_port = 8123\n"
                                                     "start = \"old-start ${QUENLOR_AVD:-my-avd}\"\n"
                                                     "stop = \"old-stop\"\n"));
  // The agent keeps a copy of the configuration it started with, then asks
  // for an Android set-up.
  const std::string seen = home.dir.Join("agent-config");
  const std::string agent = home.dir.Join("fake-agent");
  WriteProgram(agent, "cp \"$3\" '" + seen + ".tmp' && mv '" + seen + ".tmp' '" + seen +
                          "'\n"
                          "echo 'level=INFO msg=\"quenlor agent starting\"'\n"
                          "echo 'level=INFO msg=android_setup_requested'\n"
                          "echo 'level=INFO msg=ios_setup_requested'\n"
                          "exec cat > /dev/null\n");
  testsupport::ScopedEnv agent_path("QUENLOR_AGENT_PATH", agent);
  // The package manager the iOS tools would come from refuses every package
  // (found in the toolchain's program folders before the system's).
  WriteProgram(store::ToolchainDir() + "/node/bin/apt-get", "exit 100\n");

  Options opts;
  opts.release_hosts = UnreachableReleases(closed);
  opts.model_server_hosts = UnreachableModelServer(closed);
  std::thread watcher;
  Json progress, ios_progress;
  bool ended = false;
  const std::string progress_file = home.config_dir + "/android-setup.json";
  const std::string ios_file = home.config_dir + "/ios-setup.json";
  // A progress file once its set-up has ended.
  auto finished = [](const std::string& path, Json& out) {
    auto p = base::ParseJSON(base::ReadFile(path).value_or(""));
    if (!p || !p->is_object() || p->value("running", true)) return false;
    out = *p;
    return true;
  };
  opts.after_setup = [&](shell::Shell& sh) {
    watcher = std::thread([&, sh = &sh] {
      ended = testsupport::WaitUntil(
          [&] { return finished(progress_file, progress) && finished(ios_file, ios_progress); }, 90s);
      sh->RunOnMain([sh] { sh->Exit(0); });
    });
  };
  EXPECT_EQ(RunApp(std::move(opts)), 0);
  if (watcher.joinable()) watcher.join();

  // The staged Git is the live one.
  EXPECT_EQ(base::ReadFile(git + "/staged-file").value_or(""), "new");
  EXPECT_FALSE(base::ExistsNoFollow(staged));

  // The agent started with the entry rewritten for the same device and
  // port, after the other entry.
  ASSERT_TRUE(base::FileExists(seen));
  auto parsed = ParseToml(base::ReadFile(seen).value_or(""));
  ASSERT_TRUE(parsed);
  const toml::array* entries = (*parsed)["emulators"].as_array();
  ASSERT_TRUE(entries && entries->size() == 2) << base::ReadFile(seen).value_or("");
  EXPECT_EQ((*entries)[0].as_table()->at("name").value_or(std::string()), "Sim");
  const toml::table& android = *(*entries)[1].as_table();
  const emulators::EmulatorEntry fresh = emulators::EmulatorScripts(emulators::DefaultScriptPlaces(), "my-avd", 8123);
  EXPECT_EQ(android["start"].value_or(std::string()), fresh.start);
  EXPECT_EQ(android["stop"].value_or(std::string()), fresh.stop);
  EXPECT_EQ(android["stream_port"].value_or(int64_t{0}), 8123);
  EXPECT_EQ(android["name"].value_or(std::string()), "Android Emulator");

  // The request ended with Java and the SDK missing.
  ASSERT_TRUE(ended) << base::ReadFile(progress_file).value_or("(no progress file)") << "\n"
                     << base::ReadFile(ios_file).value_or("(no iOS progress file)");
  EXPECT_EQ(progress, Json({{"running", false},
                            {"message", ""},
                            {"error",
                             "Java or the Android SDK didn't install. Open Quenlor on the computer and "
                             "check Dependencies."}}));
  // And the iOS request with the package manager refusing its tools.
  EXPECT_EQ(ios_progress, Json({{"running", false},
                                {"message", ""},
                                {"error",
                                 "CocoaPods, XcodeGen, idb (iOS input) didn't install. Check Homebrew in Computer "
                                 "setup, then try again."}}));
}

TEST(DesktopToolchain, StartUpStepsAndTheAgentsAndroidRequest) { InOwnProcess(StartUpStepsAndTheAgentsAndroidRequest); }

}  // namespace
}  // namespace quenlor::desktop::app
