#include "desktop/emulators/scripts.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "desktop/textutil/textutil.h"
#include "pkg/base/base64.h"
#include "pkg/base/file.h"
#include "pkg/base/process.h"
#include "pkg/base/strings.h"
#include "testsupport/android_sdk_standin.h"
#include "testsupport/tempdir.h"

namespace quenlor::desktop::emulators {
namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;
using testsupport::WaitUntil;

TEST(PowershellForm, Encodes) {
  // "aé" is 61 00 e9 00 in UTF-16LE.
  EXPECT_EQ(EncodePowershellCommand("a\xC3\xA9"),
            "powershell -NoProfile -NonInteractive -ExecutionPolicy Bypass -EncodedCommand YQDpAA==");
}

TEST(AvdFromStartCommand, ReadsTheShellFormAndTheEncodedForm) {
  std::string script =
      "$dev = if ($env:QUENLOR_AVD) { $env:QUENLOR_AVD } else { " + textutil::PowershellQuote("it's mine") + " }";
  while (!EncodePowershellCommand(script).ends_with("=")) script += "\n";
  const std::string encoded = EncodePowershellCommand(script);
  std::string unpadded = encoded;
  while (unpadded.back() == '=') unpadded.pop_back();
  ASSERT_NE(unpadded, encoded) << "the example needs padding to show it is optional";
  std::string bad_char = encoded;
  bad_char.insert(bad_char.size() - 8, "*");

  struct Case {
    std::string command;
    std::optional<std::string> want;
  } cases[] = {
      {"emulator -avd \"${QUENLOR_AVD:-my-avd}\" -no-boot-anim", "my-avd"},
      {"x=${QUENLOR_AVD:-}", std::nullopt},
      {"x=${QUENLOR_AVD:-no-end", std::nullopt},
      {encoded, "it's mine"},
      {unpadded, "it's mine"},
      {bad_char, std::nullopt},
      {EncodePowershellCommand("Write-Output 'no device here'"), std::nullopt},
      {EncodePowershellCommand("{ $env:QUENLOR_AVD } else { 'unclosed"), std::nullopt},
      {EncodePowershellCommand("{ $env:QUENLOR_AVD } else { '' }"), std::nullopt},
      // A lone low surrogate is no UTF-16 text.
      {"powershell -EncodedCommand " + base::Base64Encode(std::string("\x00\xdc", 2)), std::nullopt},
      {"adb start-server", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(AvdFromStartCommand(c.command), c.want) << c.command;
}

TEST(EmulatorScripts, TheEntryNamesItsDeviceForALaterRefresh) {
  ScriptPlaces places{"/sdk/emulator/emulator", "/it's/adb", "/ws", "/node", "/cfg", "/logs"};
  for (std::string avd : {"quenlor-avd", "it's a device", "with \"double\" $(quotes)"}) {
    EmulatorEntry e = EmulatorScripts(places, avd, 8123);
    EXPECT_EQ(e.name, "Android Emulator");
    EXPECT_EQ(e.platform, "android");
    EXPECT_EQ(e.stream_kind, "ws-scrcpy");
    EXPECT_EQ(e.stream_port, 8123);
    EXPECT_EQ(AvdFromStartCommand(e.start), avd);
  }
  // A name that would end the line is not shown; the refresh then keeps the entry.
  EXPECT_EQ(AvdFromStartCommand(EmulatorScripts(places, "two\nlines", 8000).start), std::nullopt);
}

TEST(AvdCreateArgs, NamesTheDeviceImageAndProfile) {
  EXPECT_EQ(AvdCreateArgs("quenlor-avd", "system-images;android-36;google_apis;x86_64"),
            (std::vector<std::string>{"create", "avd", "-n", "quenlor-avd", "-k",
                                      "system-images;android-36;google_apis;x86_64", "--device", "pixel", "--force"}));
}

TEST(EmulatorDeclutter, TheMarkerTurnsItOff) {
  TempDir dir;
  const std::string config = dir.Join("not/yet/there");
  const std::string marker = config + "/emulator-declutter-off";
  EXPECT_TRUE(EmulatorDeclutterOn(config));
  ASSERT_TRUE(SetEmulatorDeclutter(config, false));
  EXPECT_FALSE(EmulatorDeclutterOn(config));
  EXPECT_EQ(*base::ReadFile(marker), "");
  ASSERT_TRUE(SetEmulatorDeclutter(config, false));
  ASSERT_TRUE(SetEmulatorDeclutter(config, true));
  EXPECT_TRUE(EmulatorDeclutterOn(config));
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_TRUE(SetEmulatorDeclutter(config, true)) << "a missing marker is no error";

  // A configuration folder that is a file, and a marker that can't be deleted.
  const std::string file = dir.Write("plain-file", "x");
  auto st = SetEmulatorDeclutter(file, false);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("plain-file"), std::string::npos) << st.error().message();
  fs::create_directories(dir.Join("cfg2/emulator-declutter-off/inside"));
  EXPECT_FALSE(EmulatorDeclutterOn(dir.Join("cfg2")));
  EXPECT_FALSE(SetEmulatorDeclutter(dir.Join("cfg2"), true));
}

TEST(EmulatorDeclutter, ADanglingLinkIsNoMarkerHereNorInTheStartScript) {
  TempDir dir;
  const std::string config = dir.Join("cfg");
  const std::string marker = config + "/emulator-declutter-off";
  fs::create_directories(config);
  fs::create_symlink(dir.Join("gone"), marker);
  // The start script disables the apps when `[ ! -e marker ]` holds; the
  // switch must show the same.
  auto script_sees = [&] {
    base::Command cmd;
    cmd.program = "/bin/sh";
    cmd.args = {"-c", "[ ! -e \"$1\" ] && echo on || echo off", "sh", marker};
    auto out = base::RunCapture(cmd, std::chrono::seconds(30));
    return out ? out->out : "";
  };
  EXPECT_EQ(script_sees(), "on\n");
  EXPECT_TRUE(EmulatorDeclutterOn(config));
  dir.Write("gone", "");
  EXPECT_EQ(script_sees(), "off\n");
  EXPECT_FALSE(EmulatorDeclutterOn(config));
}

// A listening socket on 127.0.0.1 at a port the system picks.
struct Listener {
  int fd = -1;
  uint16_t port = 0;
  Listener() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd, 16) != 0) return;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Listener() { Close(); }
  void Close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

bool Alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  size_t close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

// The start and stop commands run for real through /bin/sh -c, as the
// agent runs them, against the stand-in SDK and a mirror that records how
// it was started. Every path holds a single quote.
class StartStop : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.Join("it's here");
    testsupport::AndroidSdkStandIn::Options options;
    options.platform_tools = true;
    options.emulator = true;
    sdk_ = std::make_unique<testsupport::AndroidSdkStandIn>(root_ + "/sdk", options);
    places_.emulator = sdk_->emulator();
    places_.adb = sdk_->adb();
    places_.ws_scrcpy = root_ + "/ws-scrcpy.d";
    places_.node = root_ + "/node/bin/node";
    places_.config_dir = root_ + "/config";
    places_.log_dir = root_ + "/logs";
    fs::create_directories(root_ + "/node/bin");
    fs::create_symlink(base::LookPath("node", getenv("PATH")).value_or("/usr/bin/node"), places_.node);
    // The mirror writes its pid, folder and arguments, then stays.
    dir_.Write("it's here/ws-scrcpy.d/dist/index.js", R"(const fs = require('fs');
fs.writeFileSync(__dirname + '/../started.json', JSON.stringify({pid: process.pid, cwd: process.cwd(), argv: process.argv}));
setInterval(() => {}, 1000);
)");
  }
  void TearDown() override {
    for (pid_t pid : {mirror_pid_}) {
      if (pid > 0) ::kill(pid, SIGKILL);
    }
  }

  base::Output Run(const std::string& command, const std::vector<std::pair<std::string, std::string>>& env) {
    base::Command cmd;
    cmd.program = "/bin/sh";
    cmd.args = {"-c", command};
    std::vector<std::pair<std::string, std::string>> set = env;
    cmd.env = base::EnvironWith(set);
    auto out = base::RunCapture(cmd, std::chrono::seconds(150));
    EXPECT_TRUE(out) << (out ? "" : out.error().message());
    return out ? *out : base::Output{};
  }

  // The calls after the given count without the get-state polls, whose
  // first may come before the detached emulator has logged its start.
  std::vector<std::string> CallsFrom(size_t from) {
    auto all = sdk_->Calls();
    std::vector<std::string> out;
    for (size_t i = from; i < all.size(); ++i) {
      if (all[i] != "adb -e get-state") out.push_back(all[i]);
    }
    return out;
  }

  std::string MirrorStarted() {
    auto text = base::ReadFile(places_.ws_scrcpy + "/started.json");
    return text ? *text : "";
  }

  TempDir dir_;
  std::string root_;
  std::unique_ptr<testsupport::AndroidSdkStandIn> sdk_;
  ScriptPlaces places_;
  pid_t mirror_pid_ = 0;
};

TEST_F(StartStop, StartsTheDeviceAndMirrorAndStopsThem) {
  const std::string avd = "it's the avd";
  EmulatorEntry entry = EmulatorScripts(places_, avd, kStreamPort);

  // First start: the adb server already listens, QUENLOR_AVD names another
  // device, and the declutter is off.
  ASSERT_TRUE(SetEmulatorDeclutter(places_.config_dir, false));
  {
    Listener adb_server;
    ASSERT_NE(adb_server.port, 0);
    auto out =
        Run(entry.start, {{"QUENLOR_AVD", "picked"}, {"ANDROID_ADB_SERVER_PORT", std::to_string(adb_server.port)}});
    EXPECT_TRUE(out.status.ok()) << out.status.ToString() << "\n" << out.out << out.err;
  }
  const std::string stale = "adb -e shell rm -f /data/local/tmp/ws_scrcpy.pid; pkill -f com.genymobile.scrcp[y]";
  EXPECT_EQ(CallsFrom(0), (std::vector<std::string>{"emulator -avd picked -no-boot-anim -gpu swiftshader_indirect",
                                                    "adb -e shell getprop sys.boot_completed", stale}));
  ASSERT_TRUE(WaitUntil([&] { return !MirrorStarted().empty(); }, std::chrono::seconds(30)));
  auto started = nlohmann::json::parse(MirrorStarted());
  mirror_pid_ = started["pid"].get<pid_t>();
  EXPECT_EQ(started["cwd"], places_.ws_scrcpy + "/dist");
  EXPECT_EQ(started["argv"][1], places_.ws_scrcpy + "/dist/index.js");
  EXPECT_TRUE(fs::exists(places_.log_dir + "/emulator.log"));

  // A Node process whose command line matches the mirror's folder only as a
  // pattern ("." for any character) is not the mirror and stays.
  base::Command decoy;
  decoy.program = places_.node;
  decoy.args = {"-e", "setInterval(() => {}, 1000)", root_ + "/ws-scrcpyXd"};
  auto decoy_proc = base::Process::Start(decoy);
  ASSERT_TRUE(decoy_proc);

  auto calls_before_stop = sdk_->Calls().size();
  auto stopped = Run(entry.stop, {});
  EXPECT_TRUE(stopped.status.ok()) << stopped.out << stopped.err;
  EXPECT_EQ(CallsFrom(calls_before_stop), std::vector<std::string>{"adb -e emu kill"});
  EXPECT_FALSE(sdk_->EmulatorRunning());
  EXPECT_TRUE(WaitUntil([&] { return !Alive(mirror_pid_); }, std::chrono::seconds(20)));
  EXPECT_TRUE(Alive(decoy_proc->pid()));
  decoy_proc->Terminate(std::chrono::seconds(1));

  // Second start: nothing listens on the adb port, so the server is started;
  // the entry's own device starts; the declutter is on again.
  ASSERT_TRUE(SetEmulatorDeclutter(places_.config_dir, true));
  uint16_t free_port;
  {
    Listener probe;
    free_port = probe.port;
  }
  fs::remove(places_.ws_scrcpy + "/started.json");
  auto calls_before = sdk_->Calls().size();
  auto out = Run(entry.start, {{"QUENLOR_AVD", ""}, {"ANDROID_ADB_SERVER_PORT", std::to_string(free_port)}});
  EXPECT_TRUE(out.status.ok()) << out.status.ToString() << "\n" << out.out << out.err;
  std::vector<std::string> want = {"adb start-server",
                                   "emulator -avd " + avd + " -no-boot-anim -gpu swiftshader_indirect",
                                   "adb -e shell getprop sys.boot_completed", stale};
  for (auto p : base::Fields(kDeclutterPackages))
    want.push_back("adb -e shell pm disable-user --user 0 " + std::string(p));
  EXPECT_EQ(CallsFrom(calls_before), want);
  ASSERT_TRUE(WaitUntil([&] { return !MirrorStarted().empty(); }, std::chrono::seconds(30)));
  mirror_pid_ = nlohmann::json::parse(MirrorStarted())["pid"].get<pid_t>();
  EXPECT_TRUE(Run(entry.stop, {}).status.ok());
  EXPECT_TRUE(WaitUntil([&] { return !Alive(mirror_pid_); }, std::chrono::seconds(20)));
}

// The wait for the device running out, with an adb that never answers
// "device" and the wait cut to nothing; the log folder given, none given
// (a private one is made under the temporary folder), and none possible.
TEST(StartCommand, ADeviceThatNeverComesUpEndsTheStartWithItsLog) {
  TempDir dir;
  const std::string calls = dir.Join("calls");
  ScriptPlaces places;
  places.adb = dir.Write("bin/adb", "#!/bin/sh\necho \"adb $*\" >>" + base::ShellQuote(calls) +
                                        "\n[ \"$*\" = \"-e get-state\" ] && echo offline\nexit 1\n");
  places.emulator = dir.Write("bin/emulator", "#!/bin/sh\necho \"emulator $*\" >>" + base::ShellQuote(calls) +
                                                  "\necho 'emulator: no acceleration'\n");
  for (const auto& p : {places.adb, places.emulator}) fs::permissions(p, fs::perms::owner_all);
  places.ws_scrcpy = dir.Join("ws-scrcpy");
  places.node = base::LookPath("node", getenv("PATH")).value_or("/usr/bin/node");
  places.config_dir = dir.Join("config");
  const std::string given = dir.Join("given logs");
  const std::string tmp = dir.Join("tmp");
  fs::create_directories(tmp);
  Listener adb_server;
  ASSERT_NE(adb_server.port, 0);

  struct Case {
    std::string log_dir, tmpdir;
  } cases[] = {{given, tmp}, {"", tmp}, {"", dir.Join("no such tmp")}};
  for (const auto& c : cases) {
    SCOPED_TRACE("log_dir '" + c.log_dir + "', TMPDIR " + c.tmpdir);
    fs::remove(calls);
    places.log_dir = c.log_dir;
    base::Command cmd;
    cmd.program = "/bin/sh";
    cmd.args = {"-c", EmulatorScripts(places, "dev", kStreamPort).start};
    cmd.env = base::EnvironWith({{"QUENLOR_EMULATOR_START_WAIT", "0"},
                                 {"ANDROID_ADB_SERVER_PORT", std::to_string(adb_server.port)},
                                 {"TMPDIR", c.tmpdir}});
    auto out = base::RunCapture(cmd, std::chrono::seconds(120));
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(out->status.code, 1) << out->status.ToString() << out->err;
    const std::string prefix = "The emulator did not start; see ";
    ASSERT_TRUE(out->out.starts_with(prefix) && out->out.ends_with("\n")) << out->out;
    const std::string log = out->out.substr(prefix.size(), out->out.size() - prefix.size() - 1);
    ASSERT_TRUE(
        WaitUntil([&] { return base::ReadFile(calls).value_or("").find("emulator -avd dev") != std::string::npos; },
                  std::chrono::seconds(30)));
    EXPECT_NE(base::ReadFile(calls).value_or("").find("adb -e get-state\n"), std::string::npos);
    if (c.tmpdir != tmp) {
      EXPECT_EQ(log, "/dev/null");
      continue;
    }
    if (c.log_dir.empty()) {
      EXPECT_TRUE(log.starts_with(tmp + "/quenlor-emulator-logs.")) << log;
    } else {
      EXPECT_EQ(log, given + "/emulator.log");
    }
    const std::string folder = base::DirName(log);
    struct stat st;
    ASSERT_EQ(::stat(folder.c_str(), &st), 0) << folder;
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_TRUE(WaitUntil([&] { return base::ReadFile(log).value_or("") == "emulator: no acceleration\n"; },
                          std::chrono::seconds(30)));
  }
  // Without a folder of its own the script never falls back to files at the root.
  for (const char* name : {"/adb.log", "/emulator.log", "/ws-scrcpy.log"}) EXPECT_FALSE(fs::exists(name)) << name;
}

}  // namespace
}  // namespace quenlor::desktop::emulators
