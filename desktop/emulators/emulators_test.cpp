#include "desktop/emulators/emulators.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <toml++/toml.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "desktop/config/config.h"
#include "desktop/store/store.h"
#include "desktop/toolchain/releases.h"
#include "desktop/toolchain/toolchain.h"
#include "pkg/base/digest.h"
#include "pkg/base/file.h"
#include "pkg/base/hex.h"
#include "pkg/base/platform.h"
#include "testsupport/android_sdk_standin.h"
#include "testsupport/scoped_env.h"
#include "testsupport/standin.h"
#include "testsupport/tempdir.h"

namespace quenlor::desktop::emulators {
namespace {

using testsupport::AndroidSdkStandIn;
using testsupport::StandIn;
using testsupport::TempDir;
using testsupport::WaitUntil;

void WriteFile(const std::string& path, const std::string& text, mode_t mode = 0644) {
  ASSERT_TRUE(base::MkdirAll(base::DirName(path), 0755));
  ASSERT_TRUE(base::WriteFileAtomic(path, text, mode)) << path;
}

std::string ReadText(const std::string& path) {
  auto t = base::ReadFile(path);
  return t ? *t : "<" + path + " unreadable>";
}

// The events the set-ups send, kept in order.
class Events {
 public:
  toolchain::EmitFn Fn() {
    return [this](const std::string& event, const nlohmann::ordered_json& payload) {
      std::lock_guard l(mu_);
      all_.emplace_back(event, payload);
    };
  }
  // The messages of the emulator steps, in order.
  std::vector<std::string> Steps() const {
    std::lock_guard l(mu_);
    std::vector<std::string> out;
    for (const auto& [e, p] : all_) {
      if (e == "emu://progress" && !p["done"].get<bool>()) out.push_back(p["message"].get<std::string>());
    }
    return out;
  }
  std::vector<nlohmann::ordered_json> Done() const {
    std::lock_guard l(mu_);
    std::vector<nlohmann::ordered_json> out;
    for (const auto& [e, p] : all_) {
      if (e == "emu://progress" && p["done"].get<bool>()) out.push_back(p);
    }
    return out;
  }
  void Clear() {
    std::lock_guard l(mu_);
    all_.clear();
  }
  bool HasStep(const std::string& message) const {
    for (const auto& s : Steps()) {
      if (s == message) return true;
    }
    return false;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, nlohmann::ordered_json>> all_;
};

// Each test starts from an empty toolchain and configuration folder (the
// test program's own HOME holds both).
class EmulatorsTest : public ::testing::Test {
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

  // node/bin/node, npm's package and node/bin/npm as in Node's archive,
  // made of Debian's node and npm.
  void LayOutNode() {
    ASSERT_TRUE(base::MkdirAll(Toolchain("node/bin"), 0755));
    ASSERT_TRUE(base::MkdirAll(Toolchain("node/lib/node_modules"), 0755));
    ASSERT_EQ(symlink("/usr/bin/node", Toolchain("node/bin/node").c_str()), 0);
    ASSERT_EQ(symlink("/usr/lib/node_modules/npm", Toolchain("node/lib/node_modules/npm").c_str()), 0);
    ASSERT_EQ(symlink("../lib/node_modules/npm/bin/npm-cli.js", Toolchain("node/bin/npm").c_str()), 0);
  }

  // A stand-in SDK with its manager jars, platform-tools and the JDK's java;
  // with packages, the emulator and the system image too.
  AndroidSdkStandIn::Options SdkOptions(bool packages = false) const {
    AndroidSdkStandIn::Options o;
    o.java = Toolchain("jdk-17/bin/java");
    o.platform_tools = true;
    if (packages) {
      o.emulator = true;
      o.packages = {toolchain::AndroidSystemImageId(store::ThisHostArm64())};
    }
    return o;
  }

  std::unique_ptr<toolchain::Installer> MakeInstaller(toolchain::ReleaseHosts hosts = {},
                                                      const base::Stop* stop = nullptr) {
    toolchain::Installer::Deps d;
    d.emit = events_.Fn();
    d.hosts = std::move(hosts);
    d.stop = stop;
    return std::make_unique<toolchain::Installer>(std::move(d));
  }
  Emulators::Deps EmuDeps(toolchain::Installer* inst) {
    return Emulators::Deps{
        .installer = inst,
        .restart_agent = [this] { restarts_++; },
        .config_dir = config::ConfigDir,
        .pause = [this](std::chrono::milliseconds d) { pauses_.push_back(d); },
        .log = {},
    };
  }

  Events events_;
  std::atomic<int> restarts_{0};
  std::vector<std::chrono::milliseconds> pauses_;
};

TEST_F(EmulatorsTest, AvdImageMismatchReadsTheImageLine) {
  struct Case {
    const char* name;
    std::optional<std::string> config;  // none: no config.ini
    bool arm64;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"blanks around = and a trailing slash match",
       "avd.ini.encoding=UTF-8\nimage.sysdir.1 = system-images/android-36/google_apis/x86_64/\n", false, std::nullopt},
      {"the other processor's image is a mismatch", "image.sysdir.1=system-images/android-36/google_apis/x86_64/\n",
       true, "system-images;android-36;google_apis;x86_64"},
      {"backslashes and carriage returns", "image.sysdir.1=system-images\\android-35\\google_apis\\x86_64\\\r\n", false,
       "system-images;android-35;google_apis;x86_64"},
      {"an empty value gives way to the next line",
       "image.sysdir.1 = //\nimage.sysdir.1=system-images/android-34/default/arm64-v8a\n", true,
       "system-images;android-34;default;arm64-v8a"},
      {"only the first qualifying line counts",
       "image.sysdir.1=system-images/android-36/google_apis/arm64-v8a\nimage.sysdir.1=system-images/android-30/x/x86\n",
       true, std::nullopt},
      {"lines without = and other keys are skipped", "hw.device.name pixel\nimage.sysdir.2=system-images/a/b/c\n",
       false, std::nullopt},
      {"no configuration", std::nullopt, false, std::nullopt},
  };
  const std::string path = AvdConfigPath(std::string(kAvdName));
  EXPECT_EQ(path, Toolchain("android-user/avd/quenlor-avd.avd/config.ini"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (void)unlink(path.c_str());
    if (c.config) WriteFile(path, *c.config);
    EXPECT_EQ(AvdImageMismatch(c.arm64), c.want);
  }
}

TEST_F(EmulatorsTest, SdkPackageInstalledLooksForThePackageFolder) {
  const std::string sdk = Toolchain("android-sdk");
  EXPECT_FALSE(SdkPackageInstalled(sdk, "emulator"));
  EXPECT_FALSE(SdkPackageInstalled(sdk, "system-images;android-36;google_apis;x86_64"));
  ASSERT_TRUE(base::MkdirAll(sdk + "/emulator", 0755));
  ASSERT_TRUE(base::MkdirAll(sdk + "/system-images/android-36/google_apis/x86_64", 0755));
  WriteFile(sdk + "/platforms/android-37.0", "a file counts too");
  EXPECT_TRUE(SdkPackageInstalled(sdk, "emulator"));
  EXPECT_TRUE(SdkPackageInstalled(sdk, "system-images;android-36;google_apis;x86_64"));
  EXPECT_FALSE(SdkPackageInstalled(sdk, "system-images;android-36;google_apis;arm64-v8a"));
  EXPECT_TRUE(SdkPackageInstalled(sdk, "platforms;android-37.0"));
  EXPECT_EQ(NpmCmdPath(), Toolchain("node/bin/npm"));
}

TEST_F(EmulatorsTest, PrepareWsScrcpyRewritesPackageJson) {
  struct Case {
    const char* name;
    std::string package;
    std::string want;
  };
  const Case cases[] = {
      {"node-pty dropped, keys sorted at every level",
       R"({"name":"ws-scrcpy","dependencies":{"node-pty":"^1.0.0","ws":"^8","express":"^4"},"a":{"z":1,"b":[{"y":2,"x":1}]}})",
       "{\n  \"a\": {\n    \"b\": [\n      {\n        \"x\": 1,\n        \"y\": 2\n      }\n    ],\n    \"z\": 1\n  "
       "},\n"
       "  \"dependencies\": {\n    \"express\": \"^4\",\n    \"ws\": \"^8\"\n  },\n  \"name\": \"ws-scrcpy\"\n}"},
      {"no dependencies", R"({"version":"1","name":"m"})", "{\n  \"name\": \"m\",\n  \"version\": \"1\"\n}"},
      {"dependencies without node-pty", R"({"dependencies":{"ws":"1"}})",
       "{\n  \"dependencies\": {\n    \"ws\": \"1\"\n  }\n}"},
      {"dependencies that are no object", R"({"dependencies":["node-pty"]})",
       "{\n  \"dependencies\": [\n    \"node-pty\"\n  ]\n}"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(dir.Join("package.json"), c.package);
    WriteFile(dir.Join("package-lock.json"), "{}");
    ASSERT_TRUE(PrepareWsScrcpy(dir.path()));
    EXPECT_EQ(ReadText(dir.Join("package.json")), c.want);
    EXPECT_FALSE(base::ExistsNoFollow(dir.Join("package-lock.json")));
    EXPECT_EQ(ReadText(dir.Join("build.config.override.json")), R"({ "INCLUDE_ADB_SHELL": false })");
  }
  // Without a lock file it still succeeds; unreadable or broken JSON fails.
  WriteFile(dir.Join("package.json"), "{}");
  EXPECT_TRUE(PrepareWsScrcpy(dir.path()));
  WriteFile(dir.Join("package.json"), "{not json");
  EXPECT_FALSE(PrepareWsScrcpy(dir.path()));
  ASSERT_EQ(unlink(dir.Join("package.json").c_str()), 0);
  EXPECT_FALSE(PrepareWsScrcpy(dir.path()));
}

// Files of an unpacked source archive may be links: the rewrite replaces
// the link and never writes through it.
TEST_F(EmulatorsTest, PrepareWsScrcpyDoesNotWriteThroughLinks) {
  TempDir dir, outside;
  WriteFile(outside.Join("package.json"), R"({"dependencies":{"node-pty":"1"}})");
  WriteFile(outside.Join("victim"), "keep me");
  ASSERT_EQ(symlink(outside.Join("package.json").c_str(), dir.Join("package.json").c_str()), 0);
  ASSERT_EQ(symlink(outside.Join("victim").c_str(), dir.Join("build.config.override.json").c_str()), 0);
  ASSERT_TRUE(PrepareWsScrcpy(dir.path()));
  EXPECT_EQ(ReadText(outside.Join("victim")), "keep me");
  EXPECT_EQ(ReadText(outside.Join("package.json")), R"({"dependencies":{"node-pty":"1"}})");
  EXPECT_EQ(ReadText(dir.Join("package.json")), "{\n  \"dependencies\": {}\n}");
  EXPECT_FALSE(base::IsDir(dir.Join("package.json")));
  struct stat st {};
  ASSERT_EQ(lstat(dir.Join("build.config.override.json").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
}

TEST_F(EmulatorsTest, EmuSetupTaskOtherPlatformsFailAtOnce) {
  auto inst = MakeInstaller();
  Emulators emus(EmuDeps(inst.get()));
  emus.EmuSetupTask("ios");
  emus.EmuSetupTask("");
  emus.EmuSetupTask("Android");
  EXPECT_TRUE(events_.Steps().empty());
  auto done = events_.Done();
  ASSERT_EQ(done.size(), 3u);
  EXPECT_EQ(done[0].dump(),
            R"({"platform":"ios","message":"","done":true,"error":"iOS simulator is only available on macOS"})");
  EXPECT_EQ(done[1]["platform"], "");
  EXPECT_EQ(done[1]["error"], "unknown platform ");
  EXPECT_EQ(done[2]["error"], "unknown platform Android");
}

TEST_F(EmulatorsTest, SetupNeedsTheSdkAndNode) {
  auto inst = MakeInstaller();
  Emulators emus(EmuDeps(inst.get()));
  auto st = emus.SetupAndroidEmulator();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "The Android SDK isn’t fully installed — install “Java (JDK 17)” and “Android SDK” from Dependencies "
            "first, then retry.");

  AndroidSdkStandIn sdk(store::AndroidSdkDir(), SdkOptions());
  st = emus.SetupAndroidEmulator();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "Node.js isn't installed yet. Install it from Dependencies, then try again.");
  EXPECT_TRUE(events_.Steps().empty());
  EXPECT_TRUE(sdk.Calls().empty());
  EXPECT_EQ(restarts_.load(), 0);
}

// A loopback HTTPS host serving the stand-in mirror source with its digest.
struct MirrorHost {
  MirrorHost() : host(StandIn::Options{.tls = true}) {
    const std::string zip = dir.Join("ws.zip");
    std::string err = testsupport::MakeWsScrcpyZip(zip, 0);
    EXPECT_EQ(err, "");
    auto bytes = base::ReadFile(zip);
    EXPECT_TRUE(bytes);
    if (bytes) body = *bytes;
    host.Route("GET", "/ws-scrcpy.zip", [this](const StandIn::Request&) { return StandIn::Reply(200, body); });
  }
  toolchain::ReleaseHosts Hosts() const {
    toolchain::ReleaseHosts h;
    h.node = h.source = h.jdk_api = h.android_repo = host.URL() + "/none";
    h.ws_scrcpy_url = host.URL() + "/ws-scrcpy.zip";
    h.ws_scrcpy_sha256 = base::HexEncode(base::Sha256(body));
    h.ca_file = host.CAFile();
    return h;
  }
  TempDir dir;
  StandIn host;
  std::string body;
};

// The ids SDK manager runs were asked for and the AVD manager runs, in order.
std::vector<std::string> SdkCalls(const AndroidSdkStandIn& sdk) {
  std::vector<std::string> out;
  for (const auto& c : sdk.Calls()) {
    if (c.rfind("sdkmanager", 0) == 0 || c.rfind("avdmanager", 0) == 0) out.push_back(c);
  }
  return out;
}

TEST_F(EmulatorsTest, FullSetupFromEmptyThenAgainAfterWaitingForTheLock) {
  testsupport::ScopedEnv registry("NPM_CONFIG_REGISTRY", "http://127.0.0.1:9/");
  testsupport::ScopedEnv audit("NPM_CONFIG_AUDIT", "false");
  testsupport::ScopedEnv fund("NPM_CONFIG_FUND", "false");
  testsupport::ScopedEnv offline("NPM_CONFIG_OFFLINE", "true");
  TempDir tmp;  // the download folder goes here, and must be gone at the end
  testsupport::ScopedEnv tmpdir("TMPDIR", tmp.path());
  MirrorHost mirror;
  LayOutNode();
  AndroidSdkStandIn sdk(store::AndroidSdkDir(), SdkOptions());
  auto inst = MakeInstaller(mirror.Hosts());
  Emulators emus(EmuDeps(inst.get()));

  auto st = emus.SetupAndroidEmulator();
  ASSERT_TRUE(st) << st.error().message();

  const std::string image = toolchain::AndroidSystemImageId(store::ThisHostArm64());
  const std::vector<std::string> first_steps = {
      "Downloading ws-scrcpy…",           "Extracting ws-scrcpy…",
      "Installing ws-scrcpy deps (npm)…", "Building ws-scrcpy…",
      "Installing the Android emulator…", "Downloading the emulator system image (large)…",
      "Creating emulator (AVD)…",         "Writing config + restarting agent…"};
  std::vector<std::string> fixed;
  for (const auto& s : events_.Steps()) {
    if (std::find(first_steps.begin(), first_steps.end(), s) != first_steps.end()) fixed.push_back(s);
  }
  EXPECT_EQ(fixed, first_steps);
  EXPECT_TRUE(events_.Done().empty());  // the caller sends the final event

  // The mirror: built, with its stub and marker; the download folder is gone.
  const std::string ws = Toolchain("ws-scrcpy");
  EXPECT_TRUE(base::FileExists(ws + "/.quenlor-installed"));
  EXPECT_TRUE(base::FileExists(ws + "/dist/index.js"));
  EXPECT_EQ(ReadText(ws + "/node_modules/node-pty/package.json"),
            R"({ "name": "node-pty", "version": "0.0.0-quenlor-stub", "types": "index.d.ts" })");
  EXPECT_EQ(ReadText(ws + "/node_modules/node-pty/index.d.ts").size(), 135u);
  auto names = base::ListNames(tmp.path());
  ASSERT_TRUE(names);
  for (const auto& n : *names) EXPECT_NE(n.rfind("quenlor-wsscrcpy", 0), 0u) << n;

  // The packages, then the device.
  auto calls = SdkCalls(sdk);
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_NE(calls[0].find("emulator"), std::string::npos) << calls[0];
  EXPECT_NE(calls[1].find(image), std::string::npos) << calls[1];
  EXPECT_NE(calls[2].find("create avd -n quenlor-avd -k " + image + " --device pixel --force"), std::string::npos)
      << calls[2];
  EXPECT_EQ(AvdImageMismatch(store::ThisHostArm64()), std::nullopt);

  // The entry in config.toml and one restart.
  auto config = config::ReadConfig();
  auto* list = config["emulators"].as_array();
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->size(), 1u);
  auto* entry = (*list)[0].as_table();
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ((*entry)["platform"].value_or(std::string()), "android");
  EXPECT_EQ((*entry)["stream_port"].value_or(0), 8000);
  EXPECT_EQ(AvdFromStartCommand((*entry)["start"].value_or(std::string())), std::optional<std::string>("quenlor-avd"));
  EXPECT_EQ(restarts_.load(), 1);

  // A second set-up waits for the install lock, then skips the mirror and
  // both packages, creates the device again and rewrites the entry.
  auto lock = inst->LockInstalls();
  const size_t before = events_.Steps().size();
  base::Status second;
  std::thread t([&] { second = emus.SetupAndroidEmulator(); });
  EXPECT_TRUE(WaitUntil([&] { return events_.Steps().size() > before; }, std::chrono::seconds(60)));
  EXPECT_EQ(events_.Steps().back(), "Waiting for another install to finish…");
  lock.unlock();
  t.join();
  ASSERT_TRUE(second) << second.error().message();
  auto steps = events_.Steps();
  EXPECT_EQ(std::vector<std::string>(steps.begin() + before, steps.end()),
            (std::vector<std::string>{"Waiting for another install to finish…", "Creating emulator (AVD)…",
                                      "Writing config + restarting agent…"}));
  calls = SdkCalls(sdk);
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[3].rfind("avdmanager", 0), 0u);
  EXPECT_EQ(config::ReadConfig()["emulators"].as_array()->size(), 1u);
  EXPECT_EQ(restarts_.load(), 2);
  EXPECT_EQ(mirror.host.Requests().size(), 1u);  // the mirror was fetched once

  // Without the marker the mirror is fetched and built again, replacing the folder.
  ASSERT_EQ(unlink((ws + "/.quenlor-installed").c_str()), 0);
  WriteFile(ws + "/left-over", "old");
  st = emus.SetupAndroidEmulator();
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(mirror.host.Requests().size(), 2u);
  EXPECT_TRUE(base::FileExists(ws + "/.quenlor-installed"));
  EXPECT_FALSE(base::ExistsNoFollow(ws + "/left-over"));
  EXPECT_EQ(restarts_.load(), 3);
}

// A stand-in npm in the toolchain's place: each run appends its arguments to
// a log; "install" fails the first time with the text given.
void WriteStandInNpm(const std::string& path, const std::string& log, const std::string& first_failure) {
  WriteFile(path,
            "#!/bin/sh\n"
            "echo \"$*\" >> '" +
                log +
                "'\n"
                "if [ \"$1\" = install ]; then\n"
                "  if [ ! -e '" +
                log + ".failed' ]; then : > '" + log + ".failed'; echo 'npm ERR! " + first_failure +
                "' >&2; exit 1; fi\n"
                "  mkdir -p node_modules; exit 0\n"
                "fi\n"
                "mkdir -p dist && echo built > dist/index.js\n",
            0755);
}

TEST_F(EmulatorsTest, NpmInstallIsRetriedOnceForFileLocks) {
  struct Case {
    const char* failure;
    bool retried;
  };
  const Case cases[] = {{"code EBUSY: resource busy or locked", true},
                        {"code EPERM: operation not permitted", true},
                        {"code EACCES: permission denied", true},
                        {"code E404: not found", false}};
  MirrorHost mirror;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failure);
    (void)toolchain::RemoveTree(store::ToolchainDir());
    pauses_.clear();
    TempDir logs;
    const std::string log = logs.Join("npm.log");
    WriteStandInNpm(Toolchain("node/bin/npm"), log, c.failure);
    AndroidSdkStandIn sdk(store::AndroidSdkDir(), SdkOptions());
    auto inst = MakeInstaller(mirror.Hosts());
    Emulators emus(EmuDeps(inst.get()));
    auto st = emus.SetupAndroidEmulator();
    if (c.retried) {
      ASSERT_TRUE(st) << st.error().message();
      EXPECT_EQ(ReadText(log), "install --omit=optional\ninstall --omit=optional\nrun dist\n");
      EXPECT_EQ(pauses_, std::vector<std::chrono::milliseconds>{std::chrono::seconds(3)});
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message().rfind("ws-scrcpy npm install: ", 0), 0u) << st.error().message();
      EXPECT_NE(st.error().message().find("E404"), std::string::npos) << st.error().message();
      EXPECT_EQ(ReadText(log), "install --omit=optional\n");
      EXPECT_TRUE(pauses_.empty());
      EXPECT_FALSE(base::FileExists(Toolchain("ws-scrcpy/.quenlor-installed")));
      EXPECT_TRUE(SdkCalls(sdk).empty());
    }
  }
}

// The application closing during the pause before npm's second try ends
// the set-up there: npm does not run again and nothing after it begins.
TEST_F(EmulatorsTest, AStopDuringTheNpmRetryPauseEndsTheSetUp) {
  MirrorHost mirror;
  TempDir logs;
  const std::string log = logs.Join("npm.log");
  WriteStandInNpm(Toolchain("node/bin/npm"), log, "code EBUSY: resource busy or locked");
  AndroidSdkStandIn sdk(store::AndroidSdkDir(), SdkOptions());
  base::Stop stop;
  auto inst = MakeInstaller(mirror.Hosts(), &stop);
  Emulators::Deps d = EmuDeps(inst.get());
  d.pause = [&stop](std::chrono::milliseconds) { stop.Raise(); };
  Emulators emus(std::move(d));
  auto st = emus.SetupAndroidEmulator();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "the application is closing");
  EXPECT_EQ(ReadText(log), "install --omit=optional\n");
  EXPECT_TRUE(SdkCalls(sdk).empty());
  EXPECT_FALSE(base::FileExists(Toolchain("ws-scrcpy/.quenlor-installed")));
  EXPECT_EQ(restarts_.load(), 0);
}

// The application closing while a set-up waits for the install lock: once
// it has the lock it begins nothing.
TEST_F(EmulatorsTest, AStopWhileWaitingForTheLockEndsTheSetUp) {
  WriteFile(Toolchain("ws-scrcpy/.quenlor-installed"), "");
  AndroidSdkStandIn sdk(store::AndroidSdkDir(), SdkOptions(/*packages=*/true));
  base::Stop stop;
  auto inst = MakeInstaller({}, &stop);
  Emulators emus(EmuDeps(inst.get()));
  auto lock = inst->LockInstalls();
  base::Status st;
  std::thread t([&] { st = emus.SetupAndroidEmulator(); });
  EXPECT_TRUE(WaitUntil([&] { return !events_.Steps().empty(); }, std::chrono::seconds(60)));
  stop.Raise();
  lock.unlock();
  t.join();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "the application is closing");
  EXPECT_EQ(events_.Steps(), std::vector<std::string>{"Waiting for another install to finish…"});
  EXPECT_TRUE(SdkCalls(sdk).empty());
  EXPECT_FALSE(base::FileExists(config::ConfigDir() + "/config.toml"));
  EXPECT_EQ(restarts_.load(), 0);
}

// With the marker in place the mirror is not built again, and npm need not exist.
TEST_F(EmulatorsTest, MirrorMarkerSkipsTheBuild) {
  WriteFile(Toolchain("ws-scrcpy/.quenlor-installed"), "");
  AndroidSdkStandIn sdk(store::AndroidSdkDir(), SdkOptions(/*packages=*/true));
  toolchain::ReleaseHosts hosts;
  hosts.ws_scrcpy_url = "https://127.0.0.1:9/never.zip";
  auto inst = MakeInstaller(hosts);
  Emulators emus(EmuDeps(inst.get()));
  auto st = emus.SetupAndroidEmulator();
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(events_.Steps(),
            (std::vector<std::string>{"Creating emulator (AVD)…", "Writing config + restarting agent…"}));
  EXPECT_EQ(restarts_.load(), 1);
}

// The mirror's source comes over HTTPS only, at every hop. A configured
// digest must match; without one the verified download vouches for it. The
// log says which of the two did.
TEST_F(EmulatorsTest, MirrorSourceComesOverHttpsAndAConfiguredDigestMustMatch) {
  testsupport::ScopedEnv registry("NPM_CONFIG_REGISTRY", "http://127.0.0.1:9/");
  testsupport::ScopedEnv audit("NPM_CONFIG_AUDIT", "false");
  testsupport::ScopedEnv fund("NPM_CONFIG_FUND", "false");
  testsupport::ScopedEnv offline("NPM_CONFIG_OFFLINE", "true");
  MirrorHost mirror;
  StandIn plain;  // the same archive without TLS
  plain.Route("GET", "/ws-scrcpy.zip", [&](const StandIn::Request&) { return StandIn::Reply(200, mirror.body); });
  mirror.host.Route("GET", "/moved", [&](const StandIn::Request&) {
    return StandIn::Reply(302, "", {{"Location", mirror.host.URL() + "/ws-scrcpy.zip"}});
  });
  mirror.host.Route("GET", "/to-plain", [&](const StandIn::Request&) {
    return StandIn::Reply(302, "", {{"Location", plain.URL() + "/ws-scrcpy.zip"}});
  });
  LayOutNode();
  AndroidSdkStandIn sdk(store::AndroidSdkDir(), SdkOptions(/*packages=*/true));
  struct Case {
    const char* what;
    std::string path;  // on the HTTPS host; "plain" for the plain one
    std::string pin;   // "right" for the archive's digest
    std::string error;  // a part of the error; "" for a set-up that succeeds
    std::string log;
  } cases[] = {
      {"no digest configured, through an HTTPS redirect", "/moved", "", "",
       "the ws-scrcpy source has no configured SHA-256; its HTTPS download vouches for it"},
      {"the configured digest matches", "/ws-scrcpy.zip", "right", "",
       "the ws-scrcpy source matches its configured SHA-256"},
      {"another digest configured", "/ws-scrcpy.zip", std::string(64, '0'), "failed its verification", ""},
      {"a plain HTTP address", "plain", "", "the address is not HTTPS", ""},
      {"a redirect to plain HTTP", "/to-plain", "right", "redirected to an address that is not HTTPS", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    (void)toolchain::RemoveTree(Toolchain("ws-scrcpy"));
    events_.Clear();
    plain.ClearRequests();
    auto hosts = mirror.Hosts();
    hosts.ws_scrcpy_url = c.path == "plain" ? plain.URL() + "/ws-scrcpy.zip" : mirror.host.URL() + c.path;
    hosts.ws_scrcpy_sha256 = c.pin == "right" ? mirror.Hosts().ws_scrcpy_sha256 : c.pin;
    auto inst = MakeInstaller(hosts);
    std::vector<std::string> logged;
    Emulators::Deps d = EmuDeps(inst.get());
    d.log = [&](const std::string& line) { logged.push_back(line); };
    Emulators emus(std::move(d));

    auto st = emus.SetupAndroidEmulator();

    if (c.error.empty()) {
      ASSERT_TRUE(st) << st.error().message();
      EXPECT_TRUE(base::FileExists(Toolchain("ws-scrcpy/.quenlor-installed")));
      EXPECT_EQ(logged, std::vector<std::string>{c.log});
    } else {
      ASSERT_FALSE(st);
      EXPECT_NE(st.error().message().find(c.error), std::string::npos) << st.error().message();
      EXPECT_FALSE(base::ExistsNoFollow(Toolchain("ws-scrcpy")));
      EXPECT_EQ(events_.Steps(), std::vector<std::string>{"Downloading ws-scrcpy…"});
      EXPECT_TRUE(logged.empty());
    }
    EXPECT_TRUE(plain.Requests().empty()) << "nothing is fetched over plain HTTP";
  }
}

}  // namespace
}  // namespace quenlor::desktop::emulators
