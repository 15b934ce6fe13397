#include "desktop/emulators/first_launch.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "desktop/config/config.h"
#include "desktop/store/store.h"
#include "desktop/toolchain/releases.h"
#include "desktop/toolchain/toolchain.h"
#include "pkg/base/digest.h"
#include "pkg/base/file.h"
#include "pkg/base/hex.h"
#include "pkg/base/process.h"
#include "testsupport/android_sdk_standin.h"
#include "testsupport/scoped_env.h"
#include "testsupport/standin.h"
#include "testsupport/tempdir.h"

namespace quenlor::desktop::emulators {
namespace {

using testsupport::AndroidSdkStandIn;
using testsupport::StandIn;
using testsupport::TempDir;

void WriteFile(const std::string& path, const std::string& text, mode_t mode = 0644) {
  ASSERT_TRUE(base::MkdirAll(base::DirName(path), 0755));
  ASSERT_TRUE(base::WriteFileAtomic(path, text, mode)) << path;
}

// A program that prints the text (on standard error with to_stderr, as java does).
void WriteVersionScript(const std::string& path, const std::string& text, bool to_stderr = false) {
  WriteFile(path, "#!/bin/sh\necho '" + text + "'" + (to_stderr ? " >&2" : "") + "\n", 0755);
}

// A loopback HTTPS release host serving Node's pinned archive (whose node
// prints the pinned version) with its SHASUMS256.txt, and with gh the GitHub
// CLI's pinned archive with its checksums; every other path 404.
class NodeHost {
 public:
  explicit NodeHost(bool gh = false) : gh_(gh), host_(StandIn::Options{.tls = true}) {
    const bool arm64 = store::ThisHostArm64();
    const std::string v(toolchain::kPinnedNodeVersion);
    const std::string top = "node-v" + v + "-linux-" + (arm64 ? "arm64" : "x64");
    Serve(top, "node", "v" + v, "/dist/v" + v + "/", "SHASUMS256.txt");
    if (gh) {
      const std::string g(toolchain::kPinnedGhVersion);
      const std::string gh_top = "gh_" + g + "_linux_" + (arm64 ? "arm64" : "amd64");
      Serve(gh_top, "gh", "gh version " + g + " (2024-12-05)", "/cli/cli/releases/download/v" + g + "/",
            "gh_" + g + "_checksums.txt");
    }
  }
  toolchain::ReleaseHosts Hosts() const {
    toolchain::ReleaseHosts h;
    h.node = host_.URL();
    h.source = gh_ ? host_.URL() : host_.URL() + "/none";
    h.jdk_api = h.android_repo = host_.URL() + "/none";
    h.ws_scrcpy_url = host_.URL() + "/none/ws.zip";
    h.ca_file = host_.CAFile();
    return h;
  }
  size_t ArchiveFetches() const { return host_.RequestsTo("GET", ArchivePath()).size(); }
  std::string ArchivePath() const {
    const std::string v(toolchain::kPinnedNodeVersion);
    return "/dist/v" + v + "/node-v" + v + "-linux-" + (store::ThisHostArm64() ? "arm64" : "x64") + ".tar.gz";
  }

 private:
  // The tar.gz of top/bin/<program> printing the line, at folder/top.tar.gz,
  // with its digest listed in folder/sums.
  void Serve(const std::string& top, const std::string& program, const std::string& line, const std::string& folder,
             const std::string& sums_name) {
    WriteVersionScript(dir_.Join(top + "/bin/" + program), line);
    base::Command tar;
    tar.program = "bsdtar";
    tar.args = {"-czf", dir_.Join(top + ".tgz"), "-C", dir_.path(), top};
    auto r = base::RunCapture(std::move(tar), std::chrono::seconds(60));
    EXPECT_TRUE(r && r->status.ok());
    auto bytes = base::ReadFile(dir_.Join(top + ".tgz"));
    EXPECT_TRUE(bytes);
    const std::string archive = bytes ? *bytes : "";
    const std::string sums = base::HexEncode(base::Sha256(archive)) + "  " + top + ".tar.gz\n";
    host_.Route("GET", folder + top + ".tar.gz",
                [archive](const StandIn::Request&) { return StandIn::Reply(200, archive); });
    host_.Route("GET", folder + sums_name, [sums](const StandIn::Request&) { return StandIn::Reply(200, sums); });
  }

  bool gh_;
  TempDir dir_;
  StandIn host_;
};

class FirstLaunchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)toolchain::RemoveTree(store::ToolchainDir());
    (void)toolchain::RemoveTree(config::ConfigDir());
  }
  void TearDown() override {
    (void)toolchain::RemoveTree(store::ToolchainDir());
    (void)toolchain::RemoveTree(config::ConfigDir());
  }
  std::string Toolchain(const std::string& rel) const { return base::JoinPath(store::ToolchainDir(), rel); }

  // Node, Pi and the GitHub CLI at their pinned versions: the base tools
  // are all there and nothing needs raising.
  void LayOutPinnedBaseTools() {
    WriteVersionScript(Toolchain("node/bin/node"), "v22.21.1");
    WriteVersionScript(Toolchain("gh/bin/gh"), "gh version 2.63.2 (2024-12-05)");
    WriteFile(store::PiPackageDir(store::PiDir(), store::HostOs::kLinux) + "/package.json", R"({"version":"1.5.2"})");
  }

  void MakeInstaller(toolchain::ReleaseHosts hosts) {
    toolchain::Installer::Deps d;
    d.emit = [this](const std::string& event, const nlohmann::ordered_json& payload) {
      std::lock_guard l(mu_);
      events_.emplace_back(event, payload);
    };
    d.hosts = std::move(hosts);
    d.start_job = [this]() -> std::shared_ptr<void> {
      jobs_++;
      return std::shared_ptr<void>(nullptr, [this](void*) { jobs_--; });
    };
    installer_ = std::make_unique<toolchain::Installer>(std::move(d));
    emulators_ = std::make_unique<Emulators>(Emulators::Deps{.installer = installer_.get(),
                                                             .restart_agent = [this] { restarts_++; },
                                                             .config_dir = config::ConfigDir,
                                                             .pause = {}, .log = {}});
  }
  FirstLaunchDeps Deps() {
    FirstLaunchDeps d;
    d.installer = installer_.get();
    d.emulators = emulators_.get();
    d.agent_active = [this] { return agent_active_; };
    d.restart_agent = [this] { restarts_++; };
    d.install_ollama = [this]() -> base::Status {
      ollama_installs_++;
      if (!ollama_failure_.empty()) return base::Fail(ollama_failure_);
      return base::Ok();
    };
    d.start_ollama = [this]() -> base::Status {
      ollama_starts_++;
      return base::Ok();
    };
    return d;
  }

  // The tools of the installs' final events, in order.
  std::vector<std::string> Installed() const {
    std::lock_guard l(mu_);
    std::vector<std::string> out;
    for (const auto& [e, p] : events_) {
      if (e == "deps://progress" && p["done"].get<bool>()) out.push_back(p["tool"].get<std::string>());
    }
    return out;
  }
  std::vector<nlohmann::ordered_json> EventsNamed(const std::string& name) const {
    std::lock_guard l(mu_);
    std::vector<nlohmann::ordered_json> out;
    for (const auto& [e, p] : events_) {
      if (e == name) out.push_back(p);
    }
    return out;
  }

  mutable std::mutex mu_;
  std::vector<std::pair<std::string, nlohmann::ordered_json>> events_;
  std::unique_ptr<toolchain::Installer> installer_;
  std::unique_ptr<Emulators> emulators_;
  std::atomic<int> jobs_{0}, restarts_{0}, ollama_installs_{0}, ollama_starts_{0};
  bool agent_active_ = false;
  std::string ollama_failure_;
};

TEST_F(FirstLaunchTest, RaisesToolsToTheirPinnedVersions) {
  struct Case {
    const char* name;
    std::string node;  // what node --version prints ("" prints nothing)
    std::string java;  // what java -version prints ("" no JDK)
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"pinned versions stay", "v22.21.1", "openjdk version \"17.0.12\" 2024-07-16", {}},
      {"an older Node is replaced", "v22.20.0", "", {"node"}},
      {"a Node printing nothing is replaced", "", "", {"node"}},
      {"JDK 8 is replaced", "v22.21.1", "openjdk version \"1.8.0_402\"", {"jdk"}},
      {"JDK 21 is replaced", "v22.21.1", "openjdk version \"21.0.1\"", {"jdk"}},
  };
  NodeHost node_host;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    LayOutPinnedBaseTools();
    WriteFile(Toolchain("node/bin/node"), c.node.empty() ? "#!/bin/sh\n" : "#!/bin/sh\necho '" + c.node + "'\n", 0755);
    if (!c.java.empty()) WriteVersionScript(Toolchain("jdk-17/bin/java"), c.java, /*to_stderr=*/true);
    // The marker: the model server is not installed again.
    WriteFile(Toolchain(std::string(kOllamaAutoInstalledMarker)), "");
    const size_t fetches = node_host.ArchiveFetches();
    MakeInstaller(node_host.Hosts());
    events_.clear();
    FirstLaunchSetup(Deps());
    EXPECT_EQ(Installed(), c.want);
    if (c.want == std::vector<std::string>{"node"}) {
      EXPECT_EQ(node_host.ArchiveFetches(), fetches + 1);
      auto out = toolchain::RunCaptureOutput(Toolchain("node/bin/node"), "--version");
      EXPECT_EQ(out, std::optional<std::string>("v22.21.1\n"));
    }
    EXPECT_EQ(jobs_.load(), 0);
    EXPECT_EQ(ollama_installs_.load(), 0);
  }
}

TEST_F(FirstLaunchTest, AndroidSdkIsCompletedOnlyWhenPlatformToolsExist) {
  NodeHost node_host;
  struct Case {
    const char* name;
    std::vector<std::string> folders;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"no platform-tools: untouched", {"emulator", "platforms/android-37.0"}, {}},
      {"all packages: untouched", {"platform-tools", "platforms/android-37.0", "build-tools/37.0.0", "emulator"}, {}},
      {"build-tools missing", {"platform-tools", "platforms/android-37.0", "emulator"}, {"android-sdk"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    LayOutPinnedBaseTools();
    WriteFile(Toolchain(std::string(kOllamaAutoInstalledMarker)), "");
    for (const auto& f : c.folders) ASSERT_TRUE(base::MkdirAll(Toolchain("android-sdk/" + f), 0755));
    MakeInstaller(node_host.Hosts());
    events_.clear();
    FirstLaunchSetup(Deps());
    EXPECT_EQ(Installed(), c.want);
    EXPECT_TRUE(base::IsDir(Toolchain("android-sdk/" + c.folders[0])));
  }
}

TEST_F(FirstLaunchTest, EmptyToolchainGetsTheBaseToolsInOrderAndOneAgentRestart) {
  testsupport::ScopedEnv registry("NPM_CONFIG_REGISTRY", "http://127.0.0.1:9/");
  testsupport::ScopedEnv offline("NPM_CONFIG_OFFLINE", "true");
  NodeHost node_host;
  for (bool active : {true, false}) {
    SCOPED_TRACE(active ? "agent running" : "agent stopped");
    SetUp();
    WriteFile(Toolchain(std::string(kOllamaAutoInstalledMarker)), "");
    MakeInstaller(node_host.Hosts());
    events_.clear();
    restarts_ = 0;
    agent_active_ = active;
    FirstLaunchSetup(Deps());
    // The system's git counts on Linux; Node arrives from the host, Pi and
    // the GitHub CLI fail (no registry, no archive) but are tried in order.
    EXPECT_EQ(Installed(), (std::vector<std::string>{"node", "pi", "gh"}));
    EXPECT_TRUE(store::FindNode().has_value());
    EXPECT_FALSE(store::FindGh().has_value());
    EXPECT_EQ(restarts_.load(), active ? 1 : 0);
    EXPECT_EQ(jobs_.load(), 0);
  }
}

// Two base tools appearing still restart a running agent once.
TEST_F(FirstLaunchTest, TwoToolsAppearingRestartTheAgentOnce) {
  testsupport::ScopedEnv registry("NPM_CONFIG_REGISTRY", "http://127.0.0.1:9/");
  testsupport::ScopedEnv offline("NPM_CONFIG_OFFLINE", "true");
  NodeHost host(/*gh=*/true);
  WriteFile(Toolchain(std::string(kOllamaAutoInstalledMarker)), "");
  MakeInstaller(host.Hosts());
  agent_active_ = true;
  FirstLaunchSetup(Deps());
  EXPECT_EQ(Installed(), (std::vector<std::string>{"node", "pi", "gh"}));
  EXPECT_TRUE(store::FindNode().has_value());
  EXPECT_TRUE(store::FindGh().has_value());
  EXPECT_EQ(restarts_.load(), 1);
}

// Once the application is closing, the set-up does nothing: no install, no
// event, no line.
TEST_F(FirstLaunchTest, AStopRaisedDoesNothing) {
  NodeHost node_host;
  base::Stop stop;
  stop.Raise();
  toolchain::Installer::Deps d;
  d.emit = [this](const std::string& event, const nlohmann::ordered_json& payload) {
    std::lock_guard l(mu_);
    events_.emplace_back(event, payload);
  };
  d.hosts = node_host.Hosts();
  d.stop = &stop;
  installer_ = std::make_unique<toolchain::Installer>(std::move(d));
  emulators_ = std::make_unique<Emulators>(Emulators::Deps{.installer = installer_.get(),
                                                           .restart_agent = [this] { restarts_++; },
                                                           .config_dir = config::ConfigDir,
                                                           .pause = {}, .log = {}});
  // An old Node, a virtual device on another image, an empty rest and no
  // model server: every stage would have work.
  WriteVersionScript(Toolchain("node/bin/node"), "v22.20.0");
  WriteFile(AvdConfigPath(std::string(kAvdName)), "image.sysdir.1=system-images/android-34/google_apis/x86_64/\n");
  agent_active_ = true;
  ::testing::internal::CaptureStderr();
  FirstLaunchSetup(Deps());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(events_.empty());
  EXPECT_EQ(node_host.ArchiveFetches(), 0u);
  EXPECT_EQ(ollama_installs_.load(), 0);
  EXPECT_EQ(restarts_.load(), 0);
  EXPECT_FALSE(base::FileExists(Toolchain(std::string(kOllamaAutoInstalledMarker))));
}

TEST_F(FirstLaunchTest, ModelServerIsInstalledAutomaticallyOnce) {
  NodeHost node_host;
  const std::string marker = Toolchain(std::string(kOllamaAutoInstalledMarker));
  LayOutPinnedBaseTools();
  MakeInstaller(node_host.Hosts());

  // A failure: no marker, tried again at the next start.
  const std::string failure = "download: bad status from https://example/ollama.tar.zst: 404 Not Found";
  ollama_failure_ = failure;
  FirstLaunchSetup(Deps());
  EXPECT_FALSE(base::FileExists(marker));
  ollama_failure_.clear();
  FirstLaunchSetup(Deps());
  EXPECT_TRUE(base::FileExists(marker));
  auto llm = EventsNamed("llm://progress");
  ASSERT_EQ(llm.size(), 2u);
  EXPECT_EQ(llm[0].dump(), R"({"phase":"done","pct":1.0,"message":"","done":true,"error":")" + failure + "\"}");
  EXPECT_EQ(llm[1].dump(), R"({"phase":"done","pct":1.0,"message":"","done":true,"error":null})");
  EXPECT_EQ(ollama_installs_.load(), 2);
  EXPECT_EQ(ollama_starts_.load(), 1);

  // With the marker it never runs again, even without the server.
  FirstLaunchSetup(Deps());
  EXPECT_EQ(ollama_installs_.load(), 2);

  // A toolchain that holds the server never gets the marker nor the install.
  ASSERT_EQ(unlink(marker.c_str()), 0);
  WriteVersionScript(Toolchain("ollama/bin/ollama"), "ollama version is 0.40.11");
  FirstLaunchSetup(Deps());
  EXPECT_EQ(ollama_installs_.load(), 2);
  EXPECT_FALSE(base::FileExists(marker));
  EXPECT_TRUE(Installed().empty());
}

// The virtual device moves to the expected image through the whole set-up;
// the old image's folder goes only after a success and only for a real
// image id.
TEST_F(FirstLaunchTest, VirtualDeviceMovesOffAnOldImage) {
  NodeHost node_host;
  const bool arm64 = store::ThisHostArm64();
  const std::string abi = arm64 ? "arm64-v8a" : "x86_64";
  const std::string old_id = "system-images;android-35;google_apis;" + abi;
  const std::string old_dir = Toolchain("android-sdk/system-images/android-35/google_apis/" + abi);
  struct Case {
    const char* name;
    std::string sysdir;  // the config.ini value
    bool sdk;            // the SDK is in place
    bool deleted;        // the old folder is gone afterwards
    std::string stderr_line;
  };
  const Case cases[] = {
      {"moved off and deleted", "system-images/android-35/google_apis/" + abi + "/", true, true, ""},
      {"a failed set-up keeps the old image", "system-images/android-35/google_apis/" + abi + "/", false, false,
       "[emulators] moving the Android emulator off " + old_id +
           " failed: The Android SDK isn’t fully installed — install “Java (JDK 17)” and “Android SDK” from "
           "Dependencies first, then retry.\n"},
      {"an id that is no image id is not deleted", "system-images/android-35/google_apis/" + abi + "/../../../../../x",
       true, false,
       "[emulators] not a system image id: system-images;android-35;google_apis;" + abi + ";..;..;..;..;..;x\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    LayOutPinnedBaseTools();
    WriteFile(Toolchain(std::string(kOllamaAutoInstalledMarker)), "");
    WriteFile(Toolchain("ws-scrcpy/.quenlor-installed"), "");
    std::optional<AndroidSdkStandIn> sdk;
    if (c.sdk) {
      AndroidSdkStandIn::Options o;
      o.java = Toolchain("jdk-17/bin/java");
      o.platform_tools = o.emulator = true;
      o.packages = {"platforms;android-37.0", "build-tools;37.0.0", old_id};
      sdk.emplace(store::AndroidSdkDir(), o);
    } else {
      ASSERT_TRUE(base::MkdirAll(old_dir, 0755));
    }
    ASSERT_TRUE(base::MkdirAll(Toolchain("x"), 0755));
    WriteFile(AvdConfigPath(std::string(kAvdName)), "image.sysdir.1=" + c.sysdir + "\n");
    MakeInstaller(node_host.Hosts());
    events_.clear();
    restarts_ = 0;
    testing::internal::CaptureStderr();
    FirstLaunchSetup(Deps());
    std::string err = testing::internal::GetCapturedStderr();
    auto done = EventsNamed("emu://progress");
    std::erase_if(done, [](const auto& p) { return !p["done"].template get<bool>(); });
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0]["platform"], "android");
    if (c.sdk) {
      EXPECT_TRUE(done[0]["error"].is_null()) << done[0].dump();
      EXPECT_EQ(AvdImageMismatch(arm64), std::nullopt);
      EXPECT_TRUE(SdkPackageInstalled(store::AndroidSdkDir(), toolchain::AndroidSystemImageId(arm64)));
      EXPECT_EQ(restarts_.load(), 1);
    }
    EXPECT_EQ(base::IsDir(old_dir), !c.deleted);
    EXPECT_TRUE(base::IsDir(Toolchain("x")));
    if (!c.stderr_line.empty()) {
      EXPECT_NE(err.find(c.stderr_line), std::string::npos) << err;
    }
  }
}

// A device whose folder exists while the expected image is missing gets
// the image through the set-up; nothing is deleted.
TEST_F(FirstLaunchTest, MissingExpectedImageIsInstalled) {
  NodeHost node_host;
  LayOutPinnedBaseTools();
  WriteFile(Toolchain(std::string(kOllamaAutoInstalledMarker)), "");
  WriteFile(Toolchain("ws-scrcpy/.quenlor-installed"), "");
  AndroidSdkStandIn::Options o;
  o.java = Toolchain("jdk-17/bin/java");
  o.platform_tools = o.emulator = true;
  o.packages = {"platforms;android-37.0", "build-tools;37.0.0"};
  AndroidSdkStandIn sdk(store::AndroidSdkDir(), o);
  ASSERT_TRUE(base::MkdirAll(Toolchain("android-user/avd/quenlor-avd.avd"), 0755));
  MakeInstaller(node_host.Hosts());
  FirstLaunchSetup(Deps());
  EXPECT_TRUE(SdkPackageInstalled(store::AndroidSdkDir(), toolchain::AndroidSystemImageId(store::ThisHostArm64())));
  EXPECT_TRUE(base::FileExists(AvdConfigPath(std::string(kAvdName))));
  EXPECT_EQ(restarts_.load(), 1);

  // Once in place, a later start leaves the device alone.
  events_.clear();
  FirstLaunchSetup(Deps());
  EXPECT_TRUE(EventsNamed("emu://progress").empty());
  EXPECT_EQ(restarts_.load(), 1);
}

}  // namespace
}  // namespace quenlor::desktop::emulators
