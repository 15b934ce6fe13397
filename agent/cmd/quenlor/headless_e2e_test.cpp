// A computer without the desktop application, through the real program run
// from a throwaway install: `setup android`/`ios` with the stand-in
// installer (progress records, the emulator entry, the service restart the
// stand-in platform layer records), `keep-awake`, the daemon's keep-awake
// inhibitor, and the updaters taking a package from a loopback TLS server.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "agent/cmd/quenlor/agent_process_test.h"
#include "agent/internal/headless/headless.h"
#include "agent/internal/headless/update.h"
#include "pkg/base/digest.h"
#include "pkg/base/file.h"
#include "pkg/base/hex.h"
#include "pkg/base/json.h"
#include "pkg/base/strings.h"
#include "testsupport/closed_port.h"
#include "testsupport/headless_install.h"
#include "testsupport/standin.h"

namespace quenlor::cmd {
namespace {

using namespace std::chrono_literals;
using testsupport::StandIn;

std::string Read(const std::string& path) {
  auto t = base::ReadFile(path);
  return t ? *t : std::string();
}

std::vector<std::string> Lines(const std::string& path) {
  std::vector<std::string> out;
  for (auto& l : base::Split(Read(path), '\n'))
    if (!l.empty()) out.push_back(l);
  return out;
}

testsupport::InstallScriptOptions Script(bool emulator, bool iossim, int fail, std::string text) {
  testsupport::InstallScriptOptions o;
  o.android_emulator = emulator;
  o.iossim = iossim;
  o.fail_status = fail;
  o.fail_text = std::move(text);
  return o;
}

class HeadlessE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    auto in = testsupport::MakeHeadlessInstall(tmp_.path(), QUENLOR_AGENT_BIN);
    ASSERT_TRUE(in) << in.error().message();
    install_ = *in;
    cfgDir_ = tmp_.Join("cfg");
    ASSERT_TRUE(base::MkdirAll(cfgDir_));
    cfg_ = cfgDir_ + "/config.toml";
    tmp_.Write("loadavg", "0.00 0.00 0.00 1/100 1\n");
    ASSERT_TRUE(base::MkdirAll(tmp_.Join("tmp")));
  }
  /// The environment of the throwaway home.
  std::vector<std::string> Env(std::vector<std::string> extra = {}) const {
    std::vector<std::string> env{"HOME=" + tmp_.Join("home"), "XDG_DATA_HOME=" + tmp_.Join("data"),
                                 "XDG_STATE_HOME=" + tmp_.Join("state"), "XDG_CONFIG_HOME=" + tmp_.Join("config"),
                                 "QUENLOR_PLATFORM_RECORD=" + record(), "QUENLOR_LOADAVG_FILE=" + tmp_.Join("loadavg"),
                                 // The download folders that an update leaves go with the test's folder.
                                 "TMPDIR=" + tmp_.Join("tmp")};
    bool base_given = false;
    for (const auto& e : extra) base_given = base_given || base::HasPrefix(e, "QUENLOR_UPDATE_BASE=");
    // No run reaches the maker's service: without a server of the test's
    // own, the updates come from a closed port.
    if (!base_given) env.push_back("QUENLOR_UPDATE_BASE=" + api_.URL());
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
  }
  /// Runs a command of the installed program with the configuration.
  base::Output Run(std::vector<std::string> args, const std::string& program = "") const {
    args.insert(args.begin(), {"--config", cfg_});
    base::Command cmd;
    cmd.program = program.empty() ? install_.program : program;
    cmd.args = std::move(args);
    cmd.env = AgentEnv(Env());
    auto out = base::RunCapture(cmd, 120s);
    EXPECT_TRUE(out) << out.error().message();
    return out ? *out : base::Output{};
  }
  /// Starts the daemon from the install.
  std::unique_ptr<AgentProcess> Daemon(std::vector<std::string> extra, std::vector<std::string> args = {}) {
    std::vector<std::string> all{"--config", cfg_, "run"};
    all.insert(all.end(), args.begin(), args.end());
    return std::make_unique<AgentProcess>(
        all, Env(std::move(extra)), false,
        std::vector<std::string>{"/bin/sh", "-c", "shift; exec " + base::ShellQuote(install_.program) + " \"$@\"",
                                 "sh"});
  }
  void WriteConfig(const std::string& extra = "") {
    tmp_.Write("cfg/config.toml", "log_level = \"debug\"\ndevice_id = \"dev-headless\"\ndevice_token = \"tok\"\n"
                                  "api_url = \"" + api_.URL() + "\"\n" + extra + "[files]\nroot = \"" +
                                      tmp_.Join("root") + "\"\n");
  }
  std::string record() const { return tmp_.Join("platform.log"); }
  std::string progress(const std::string& part) const { return cfgDir_ + "/" + part + "-setup.json"; }

  testsupport::TempDir tmp_;
  testsupport::ClosedPort api_;
  testsupport::HeadlessInstall install_;
  std::string cfgDir_, cfg_;
};

TEST_F(HeadlessE2E, SetupAndroidAddsTheEmulatorOnceAndRestartsTheService) {
  WriteConfig();
  auto out = Run({"setup", "android", "--progress", progress("android")});
  ASSERT_EQ(out.status.code, 0) << out.out << out.err;
  EXPECT_NE(out.out.find("Adding android"), std::string::npos) << "the installer's output is shown";
  EXPECT_TRUE(base::HasSuffix(out.out, "Android emulator ready.\n")) << out.out;
  EXPECT_EQ(Lines(install_.calls), std::vector<std::string>{"--add android --progress " + progress("android")});
  auto p = headless::ReadProgress(progress("android"));
  EXPECT_FALSE(p.running);
  EXPECT_EQ(p.message, "Android emulator ready");
  EXPECT_EQ(p.error, "");
  const std::string cfgText = Read(cfg_);
  EXPECT_NE(cfgText.find("name = 'Android Emulator'"), std::string::npos) << cfgText;
  EXPECT_NE(cfgText.find("device_token = 'tok'"), std::string::npos) << "other settings stay";
  EXPECT_EQ(Lines(record()), std::vector<std::string>{"systemctl --user restart quenlor.service"});

  // Again: the entry is there, nothing changes and nothing restarts.
  out = Run({"setup", "android", "--progress", progress("android")});
  ASSERT_EQ(out.status.code, 0) << out.out << out.err;
  EXPECT_EQ(Read(cfg_), cfgText);
  EXPECT_EQ(Lines(record()).size(), 1u);
  EXPECT_EQ(headless::ReadProgress(progress("android")).message, "Android emulator ready");
}

TEST_F(HeadlessE2E, SetupOutcomes) {
  WriteConfig();
  // Without the emulator program, or without iossim: no entry, no restart.
  ASSERT_TRUE(testsupport::WriteInstallScript(install_, Script(false, false, 0, "")));
  auto out = Run({"setup", "android"});
  EXPECT_EQ(out.status.code, 0) << out.err;
  EXPECT_TRUE(base::HasSuffix(out.out, "Android SDK ready (this machine can't run the emulator).\n")) << out.out;
  EXPECT_FALSE(base::FileExists(progress("android"))) << "a set-up in a terminal writes no progress file";
  out = Run({"setup", "ios", "--progress", progress("ios")});
  EXPECT_EQ(out.status.code, 0) << out.err;
  EXPECT_TRUE(base::HasSuffix(out.out, "iPhone tools ready.\n")) << out.out;
  EXPECT_EQ(headless::ReadProgress(progress("ios")).message, "iPhone tools ready");
  EXPECT_TRUE(Lines(record()).empty());
  EXPECT_EQ(Read(cfg_).find("[[emulators]]"), std::string::npos);

  // A failing installer: the error with the end of its output; the progress
  // file holds the last 600 bytes and where the log is.
  const std::string noise = std::string(700, 'n') + " the end";
  ASSERT_TRUE(testsupport::WriteInstallScript(install_, Script(true, true, 3, noise)));
  out = Run({"setup", "android", "--progress", progress("android")});
  EXPECT_EQ(out.status.code, 1);
  EXPECT_NE(out.err.find("quenlor: exit status 3\n"), std::string::npos) << out.err;
  auto p = headless::ReadProgress(progress("android"));
  EXPECT_FALSE(p.running);
  EXPECT_EQ(p.message, "");
  EXPECT_TRUE(base::HasPrefix(p.error, "…")) << p.error;
  EXPECT_TRUE(base::HasSuffix(p.error, " the end\n(Full log on the computer: " + cfgDir_ + "/setup-android.log)"))
      << p.error;
  EXPECT_EQ(p.error.size(), std::string("…").size() + 600 + std::string("\n(Full log on the computer: ").size() +
                                cfgDir_.size() + std::string("/setup-android.log)").size());

  struct {
    std::vector<std::string> args;
    std::string program, error;
  } refused[] = {
      // Parts are exact: any other word is a computer set-up step.
      {{"setup", "Android"}, "", "quenlor: unknown setup step \"Android\": use clt, homebrew, xcode, xcode_license, ios, android, packages, kvm, linger or sleep\n"},
      {{"setup", "bogus"}, "", "quenlor: unknown setup step \"bogus\": use clt, homebrew, xcode, xcode_license, ios, android, packages, kvm, linger or sleep\n"},
      {{"setup", "android"}, QUENLOR_AGENT_BIN,
       "quenlor: this isn't a headless install (no install.sh beside quenlor); the desktop app installs these tools "
       "from its Dependencies screen\n"},
  };
  for (const auto& c : refused) {
    auto r = Run(c.args, c.program);
    EXPECT_EQ(r.status.code, 1);
    EXPECT_EQ(r.err, c.error);
  }
}

TEST_F(HeadlessE2E, KeepAwakeCommand) {
  WriteConfig();
  auto out = Run({"keep-awake"});
  EXPECT_EQ(out.out, "keep-awake: always (default)\n");
  out = Run({"keep-awake", "working"});
  EXPECT_EQ(out.status.code, 0) << out.err;
  EXPECT_EQ(out.out, "keep-awake: working\n");
  const std::string cfgText = Read(cfg_);
  EXPECT_NE(cfgText.find("keep_awake = 'working'"), std::string::npos) << cfgText;
  EXPECT_NE(cfgText.find("device_token = 'tok'"), std::string::npos);
  out = Run({"keep-awake", "sometimes"});
  EXPECT_EQ(out.status.code, 1);
  EXPECT_EQ(out.err, "quenlor: unknown mode \"sometimes\": use always, working or off\n");
  EXPECT_EQ(Read(cfg_), cfgText);

  // Off with the installer's restore script and no terminal: only the hint.
  const std::string script = install_.dir + "/restore-sleep-settings.sh";
  tmp_.Write("install/restore-sleep-settings.sh", "touch " + base::ShellQuote(tmp_.Join("restored")) + "\n");
  out = Run({"keep-awake"});
  EXPECT_EQ(out.out,
            "keep-awake: working\nsystem sleep settings: changed by the installer (`quenlor-agent keep-awake off` puts "
            "them back)\n");
  out = Run({"keep-awake", "off"});
  EXPECT_EQ(out.status.code, 0) << out.err;
  EXPECT_EQ(out.out, "keep-awake: off\nTo put back the system sleep settings too, run: sudo sh \"" + script + "\"\n");
  EXPECT_TRUE(base::FileExists(script));
  EXPECT_FALSE(base::FileExists(tmp_.Join("restored")));
}

TEST_F(HeadlessE2E, TheDaemonHoldsTheSleepInhibitorWhileItRuns) {
  WriteConfig();
  auto agent = Daemon({"QUENLOR_HEADLESS=1"});
  ASSERT_TRUE(testsupport::WaitUntil([&] { return !Lines(record()).empty(); }, 60s)) << agent->err();
  EXPECT_TRUE(base::HasPrefix(Lines(record()).front(), "inhibit sleep:idle ")) << Read(record());
  EXPECT_EQ(agent->Stop(), 0) << agent->err();
  EXPECT_EQ(Lines(record()).back(), "release");
  EXPECT_EQ(Lines(record()).size(), 2u);

  // Switched off by the flag: never held.
  std::filesystem::remove(record());
  agent = Daemon({"QUENLOR_HEADLESS=1"}, {"--keep-awake", "off"});
  ASSERT_TRUE(agent->Saw("msg=\"local client socket listening\"", 60s)) << agent->err();
  EXPECT_EQ(agent->Stop(), 0) << agent->err();
  EXPECT_TRUE(Lines(record()).empty()) << Read(record());
}

/// A package: <top>/install.sh (and more files), packed by the system's tar.
std::string Package(const testsupport::TempDir& tmp, const std::string& name,
                    const std::vector<std::pair<std::string, std::string>>& files) {
  for (const auto& [path, content] : files) tmp.Write(name + "-src/" + path, content);
  const std::string out = tmp.Join(name + ".tar.gz");
  base::Command cmd;
  cmd.program = "tar";
  cmd.args = {"czf", out, "-C", tmp.Join(name + "-src"), files.front().first.substr(0, files.front().first.find('/'))};
  auto r = base::RunCapture(cmd, 60s);
  EXPECT_TRUE(r && r->status.ok());
  return out;
}

struct UpdateServer {
  StandIn server{StandIn::Options{.tls = true}};
  std::string body;

  void Serve(const std::string& archive, const std::string& channel, bool corrupt) {
    body = Read(archive);
    server.Route("GET", "/pkg.tar.gz", [this](const StandIn::Request&) { return StandIn::Reply(200, body); });
    const std::string sha = corrupt ? std::string(64, 'f') : base::HexEncode(base::Sha256(body));
    server.Route("GET", "/desktop/latest/" + channel + ".json", [this, sha](const StandIn::Request&) {
      return StandIn::Reply::JSON(200, R"({"version":"99.0.0","packages":{")" + headless::Label() + R"(":{"url":")" +
                                           server.URL() + R"(/pkg.tar.gz","sha256":")" + sha + R"("}}})");
    });
  }
  std::vector<std::string> Env() const {
    return {"QUENLOR_UPDATE_BASE=" + server.URL() + "/desktop", "SSL_CERT_FILE=" + server.CAFile(),
            "QUENLOR_UPDATE_FIRST_WAIT=10ms", "QUENLOR_UPDATE_EVERY=300ms", "QUENLOR_UPDATE_QUIET=100ms"};
  }
};

TEST_F(HeadlessE2E, AHeadlessAgentRefusesACorruptUpdateAndInstallsAGoodOne) {
  WriteConfig();
  const std::string marker = tmp_.Join("installed");
  const std::string archive = Package(
      tmp_, "good", {{"quenlor-99/install.sh", "echo \"$@\" > " + base::ShellQuote(marker + ".tmp") + " && mv " +
                                        base::ShellQuote(marker + ".tmp") + " " + base::ShellQuote(marker) + "\n"},
                     {"quenlor-99/quenlor", "new program"}});
  UpdateServer up;
  up.Serve(archive, "headless", true);
  auto env = up.Env();
  env.push_back("QUENLOR_HEADLESS=1");
  auto agent = Daemon(env);
  ASSERT_TRUE(agent->Saw("auto-update on (auto_update = false in config.toml turns it off)", 60s)) << agent->err();
  ASSERT_TRUE(agent->Saw("download checksum mismatch (got " + base::HexEncode(base::Sha256(up.body)) + ")", 60s))
      << agent->err();
  EXPECT_FALSE(base::FileExists(marker));

  up.Serve(archive, "headless", false);
  ASSERT_TRUE(agent->Saw("msg=\"installing update\"", 60s)) << agent->err();
  ASSERT_TRUE(testsupport::WaitUntil([&] { return base::FileExists(marker); }, 60s)) << agent->err();
  EXPECT_EQ(Read(marker), "--no-power\n");
  EXPECT_TRUE(base::FileExists(cfgDir_ + "/update.log"));
  const auto kept = base::ListNames(tmp_.Join("tmp"));
  ASSERT_TRUE(kept);
  EXPECT_FALSE(kept->empty());
  // A refused download leaves no folder; an applied one keeps the package its installer runs from.
  for (const auto& name : *kept)
    EXPECT_TRUE(base::FileExists(tmp_.Join("tmp/" + name + "/x/quenlor-99/install.sh"))) << name;
  EXPECT_EQ(agent->Stop(), 0) << agent->err();
}

TEST_F(HeadlessE2E, AManagedAgentPreparesTheUpdateAndRestartsOntoIt) {
  WriteConfig();
  tmp_.Write("bin/npm", "#!/bin/sh\necho \"$PWD $*\" > " + base::ShellQuote(tmp_.Join("npm-ran")) + "\n");
  ::chmod(tmp_.Join("bin/npm").c_str(), 0755);
  const std::string archive =
      Package(tmp_, "managed",
              {{"quenlor-99/install.sh", "exit 1\n"}, {"quenlor-99/README.md", "r"},
               {"quenlor-99/claude-bridge/package.json", "{}"}, {"quenlor-99/quenlor", "new program"}});
  UpdateServer up;
  up.Serve(archive, "cloud", false);
  const std::string appDir = tmp_.Join("app");
  // Two earlier versions: the newer one stays to roll back to.
  tmp_.Write("app/1.0.0/.ready", "");
  tmp_.Write("app/0.5.0/.ready", "");
  auto env = up.Env();
  env.insert(env.end(), {"QUENLOR_MANAGED=1", "QUENLOR_APP_DIR=" + appDir,
                         "PATH=" + tmp_.Join("bin") + ":" + base::Getenv("PATH")});
  auto agent = Daemon(env);
  ASSERT_TRUE(agent->Saw("msg=\"auto-update on\"", 60s)) << agent->err();
  ASSERT_TRUE(agent->Saw("restarting onto the update", 120s)) << agent->err();
  auto st = agent->proc().WaitFor(60s);
  ASSERT_TRUE(st) << "the agent did not end for the restart\n" << agent->err();
  EXPECT_EQ(st->code, 0) << agent->err();
  const std::string v = appDir + "/99.0.0";
  EXPECT_TRUE(headless::IsReady(v));
  EXPECT_EQ(Read(v + "/VERSION"), "99.0.0\n");
  EXPECT_EQ(Read(v + "/quenlor"), "new program");
  EXPECT_FALSE(base::FileExists(v + "/install.sh"));
  EXPECT_FALSE(base::FileExists(v + "/README.md"));
  EXPECT_TRUE(
      base::HasSuffix(Read(tmp_.Join("npm-ran")),
                      "claude-bridge ci --omit=dev --no-audit --no-fund --no-update-notifier --loglevel=error\n"))
      << Read(tmp_.Join("npm-ran"));
  EXPECT_TRUE(headless::IsReady(appDir + "/1.0.0"));
  EXPECT_FALSE(std::filesystem::exists(appDir + "/0.5.0"));
  const auto names = base::ListNames(appDir);
  ASSERT_TRUE(names);
  for (const auto& name : *names) EXPECT_FALSE(base::HasPrefix(name, ".incoming-")) << name;
}

}  // namespace
}  // namespace quenlor::cmd
