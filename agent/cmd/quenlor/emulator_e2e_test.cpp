// The running agent serves the emulator and device requests of a local
// client: the configured emulators are listed, started (one at a time: the
// running one is stopped first) and stopped through their scripts; the
// virtual devices and system images come from the SDK that ANDROID_HOME
// names; a download answers at once and its progress is read back; touches
// and keys reach the running Android emulator through adb; the phones come
// from "adb devices -l". A start that takes its time holds up no other
// request on the same channel. With the features off every such request is
// answered with its feature's code 5.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <map>
#include <optional>
#include <string>

#include "agent/cmd/quenlor/agent_process_test.h"
#include "agent/internal/peer/local/localsock.h"
#include "agent/internal/peer/local/localwire.h"
#include "pkg/base/file.h"
#include "pkg/base/strings.h"
#include "quenlor/v1/control.pb.h"
#include "testsupport/closed_port.h"
#include "testsupport/tempdir.h"

namespace quenlor::cmd {
namespace {

using namespace std::chrono_literals;
using testsupport::TempDir;
using testsupport::WaitUntil;
using R = v1::CtlRequest;
using A = v1::CtlResponse;

// A local client of the agent's socket that may have several requests out
// on its "ctl" channel at once.
class CtlClient {
 public:
  explicit CtlClient(const std::string& dir) {
    auto token = base::ReadFile(base::JoinPath(dir, "client-token"));
    if (!token) return;
    int err = 0;
    fd_ = peer::DialLocal(base::JoinPath(dir, "client.sock"), 10s, &err);
    if (fd_ < 0) return;
    peer::SetLocalReadTimeout(fd_, 60s);
    reader_ = std::make_unique<peer::LocalFrameReader>(fd_, peer::kLocalMaxLength);
    std::string hello = "{\"client\":\"emulator test\",\"token\":\"" + std::string(base::TrimSpace(*token)) + "\"}";
    peer::LocalFrame f;
    if (peer::WriteLocalFrame(fd_, peer::kLocalHello, 0, hello) != 0 || !next(&f) || f.kind != peer::kLocalWelcome)
      return;
    if (peer::WriteLocalFrame(fd_, peer::kLocalOpen, kCtl, "ctl") != 0) return;
    while (next(&f))
      if (f.kind == peer::kLocalOpen && f.id == kCtl) {
        ready_ = true;
        return;
      }
  }
  ~CtlClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ready() const { return ready_; }

  /// Sends the request without waiting; its id.
  uint64_t Send(R req) {
    req.set_req_id(++lastId_);
    EXPECT_EQ(peer::WriteLocalFrame(fd_, peer::kLocalData, kCtl, req.SerializeAsString()), 0);
    return lastId_;
  }
  /// The answer to the request with the id; nullopt when the connection
  /// ended or went quiet for 60 s.
  std::optional<A> Await(uint64_t id) {
    for (;;) {
      if (auto it = answers_.find(id); it != answers_.end()) return it->second;
      peer::LocalFrame f;
      if (!next(&f)) return std::nullopt;
      if (f.kind == peer::kLocalOpen) (void)peer::WriteLocalFrame(fd_, peer::kLocalOpen, f.id, {});
      if (f.kind != peer::kLocalData || f.id != kCtl) continue;
      A a;
      if (a.ParseFromString(f.payload)) answers_[a.req_id()] = a;
    }
  }
  /// Whether the request with the id has been answered among what was read.
  bool Answered(uint64_t id) const { return answers_.contains(id); }
  A Call(const R& req) { return Await(Send(req)).value_or(A()); }

 private:
  static constexpr uint32_t kCtl = 1;
  bool next(peer::LocalFrame* f) {
    int err = 0;
    return reader_ && reader_->Next(f, &err) == peer::LocalFrameReader::Status::kFrame;
  }
  int fd_ = -1;
  bool ready_ = false;
  uint64_t lastId_ = 0;
  std::unique_ptr<peer::LocalFrameReader> reader_;
  std::map<uint64_t, A> answers_;
};

// A stream server stand-in: listens on the port (which the test holds with
// SO_REUSEADDR) and writes its process id to the file once it listens.
constexpr std::string_view kListener =
    "import os, socket, sys\n"
    "s = socket.socket()\n"
    "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
    "s.bind(('127.0.0.1', int(sys.argv[1])))\n"
    "s.listen(64)\n"
    "open(sys.argv[2] + '.tmp', 'w').write(str(os.getpid()))\n"
    "os.rename(sys.argv[2] + '.tmp', sys.argv[2])\n"
    "while True:\n"
    "    s.accept()[0].close()\n";

std::string Exe(const TempDir& dir, const std::string& rel, const std::string& body) {
  std::string path = dir.Write(rel, "#!/bin/sh\n" + body);
  EXPECT_EQ(::chmod(path.c_str(), 0755), 0);
  return path;
}

// The fake SDK: every tool records its arguments (one line per call, the
// tool's name first) and answers canned output.
struct FakeSdk {
  explicit FakeSdk(const TempDir& dir) : root(dir.Join("sdk")), calls(dir.Join("sdk-calls.log")) {
    const std::string log = "echo \"$(basename \"$0\") $*\" >> " + base::ShellQuote(calls) + "\n";
    Exe(dir, "sdk/platform-tools/adb",
        log +
            "case \"$*\" in\n"
            "  'devices -l') printf 'List of devices attached\\n"
            "emulator-5554\\tdevice product:sdk model:sdk_gphone\\n"
            "R5CT\\tdevice product:p model:Pixel_8 device:shiba transport_id:1\\n"
            "ABC123\\tunauthorized usb:1-1 transport_id:2\\n\\n' ;;\n"
            "  devices) printf 'List of devices attached\\nemulator-5554\\tdevice\\n' ;;\n"
            "  *'wm size'*) echo 'Physical size: 1080x2400' ;;\n"
            "esac\n");
    Exe(dir, "sdk/emulator/emulator", log + "[ \"$1\" = -list-avds ] && echo Pixel_8_API_35\nexit 0\n");
    Exe(dir, "sdk/cmdline-tools/latest/bin/avdmanager",
        log + "case \"$*\" in *'list device -c'*) printf 'pixel_8\\npixel_9\\n' ;; esac\nexit 0\n");
    Exe(dir, "sdk/cmdline-tools/latest/bin/sdkmanager",
        log +
            "echo '[=====                ] 25% Downloading x86_64-35_r09.zip...'\n"
            "echo '[=======================================] 100% Unzipping... x86_64/system.img'\nexit 0\n");
    dir.Write("home/.android/avd/Pixel_8_API_35.avd/config.ini",
              "image.sysdir.1=system-images/android-35/google_apis/x86_64/\n");
  }
  /// The recorded calls of the tool so far.
  std::vector<std::string> CallsOf(const std::string& tool) const {
    std::vector<std::string> out;
    auto text = base::ReadFile(calls);
    if (!text) return out;
    for (const std::string& line : base::Split(*text, '\n'))
      if (base::HasPrefix(line, tool + " ")) out.push_back(line);
    return out;
  }
  std::string root, calls;
};

bool Alive(const std::string& pidFile) {
  auto pid = base::ReadFile(pidFile);
  if (!pid) return false;
  auto n = base::ParseInt(base::TrimSpace(*pid));
  return n && ::kill(static_cast<pid_t>(*n), 0) == 0;
}

void Kill(const std::string& pidFile) {
  auto pid = base::ReadFile(pidFile);
  if (!pid) return;
  if (auto n = base::ParseInt(base::TrimSpace(*pid))) ::kill(static_cast<pid_t>(*n), SIGKILL);
}

void ExpectError(const A& a, int code, const std::string& msg) {
  ASSERT_EQ(a.body_case(), A::kError) << a.ShortDebugString();
  EXPECT_EQ(static_cast<int>(a.error().code()), code);
  EXPECT_EQ(a.error().message(), msg);
}

R Start(const std::string& name, const std::string& avd = "") {
  R r;
  r.mutable_emulator_start()->set_name(name);
  r.mutable_emulator_start()->set_avd(avd);
  return r;
}

template <typename F>
R Req(F set) {
  R r;
  set(r);
  return r;
}

TEST(EmulatorE2E, EveryEmulatorAndDeviceRequestThroughTheRunningAgent) {
  testsupport::ClosedPort api;
  testsupport::HeldPort droidPort, simPort;
  TempDir dir;
  FakeSdk sdk(dir);
  const std::string listener = dir.Write("listener.py", std::string(kListener));
  const std::string droidPid = dir.Join("droid.pid"), simPid = dir.Join("sim.pid"), gate = dir.Join("gate");
  const std::string simAvd = dir.Join("sim.avd");
  // The simulator's start script waits for the test's word before its
  // server comes up, and records the device it was given.
  const std::string simStart = "echo \"$QUENLOR_AVD\" > " + base::ShellQuote(simAvd) + "; while [ ! -e " +
                               base::ShellQuote(gate) + " ]; do sleep 0.05; done; python3 " +
                               base::ShellQuote(listener) + " " + std::to_string(simPort.Port()) + " " +
                               base::ShellQuote(simPid) + " </dev/null >/dev/null 2>&1 &";
  const std::string simStop = "kill $(cat " + base::ShellQuote(simPid) + ") && rm " + base::ShellQuote(simPid);
  const std::string droidStop = "kill $(cat " + base::ShellQuote(droidPid) + ") && rm " + base::ShellQuote(droidPid);
  auto toml = [](const std::string& s) { return "'''" + s + "'''"; };
  std::string cfg = dir.Write(
      "config.toml",
      "log_level = \"debug\"\ndevice_id = \"dev-emu\"\ndevice_token = \"tok\"\napi_url = \"" + api.URL() +
          "\"\n[files]\nroot = \"" + dir.Join("projects") +
          "\"\n[[emulators]]\nname = \"droid\"\nplatform = \"android\"\nstream_port = " +
          std::to_string(droidPort.Port()) + "\nstream_kind = \"ws-scrcpy\"\nstart = \"\"\nstop = " + toml(droidStop) +
          "\n[[emulators]]\nname = \"sim\"\nplatform = \"ios\"\nstream_port = " + std::to_string(simPort.Port()) +
          "\nstream_kind = \"sim\"\nstart = " + toml(simStart) + "\nstop = " + toml(simStop) + "\n");
  ASSERT_TRUE(base::MkdirAll(dir.Join("projects")));

  // The Android emulator runs already: its stream server listens.
  base::Command server;
  server.program = "python3";
  server.args = {listener, std::to_string(droidPort.Port()), droidPid};
  auto droid = base::Process::Start(server);
  ASSERT_TRUE(droid) << droid.error().message();
  ASSERT_TRUE(WaitUntil([&] { return base::FileExists(droidPid); }, 20s));

  AgentProcess agent({"--config", cfg, "run"}, {"ANDROID_HOME=" + sdk.root, "HOME=" + dir.Join("home"),
                                                "ANDROID_SDK_ROOT=", "XDG_CONFIG_HOME=" + dir.Join("home/.config")});
  ASSERT_TRUE(agent.Saw("msg=\"local client socket listening\"")) << agent.err();
  CtlClient c(dir.path());
  ASSERT_TRUE(c.ready()) << agent.err();

  // The list: the Android emulator runs, the simulator does not.
  A a = c.Call(Req([](R& r) { r.mutable_emulator_list(); }));
  ASSERT_EQ(a.body_case(), A::kEmulatorListResult) << a.ShortDebugString() << agent.err();
  ASSERT_EQ(a.emulator_list_result().emulators_size(), 2);
  EXPECT_EQ(a.emulator_list_result().emulators(0).name(), "droid");
  EXPECT_EQ(a.emulator_list_result().emulators(0).stream_port(), droidPort.Port());
  EXPECT_TRUE(a.emulator_list_result().emulators(0).running());
  EXPECT_EQ(a.emulator_list_result().emulators(1).name(), "sim");
  EXPECT_EQ(a.emulator_list_result().emulators(1).platform(), "ios");
  EXPECT_FALSE(a.emulator_list_result().emulators(1).running());

  // A touch and a key reach the running Android emulator through adb, and
  // neither is answered: the ping after them is.
  c.Send(Req([](R& r) {
    r.mutable_emulator_input()->set_action(v1::EmulatorInput::DOWN);
    r.mutable_emulator_input()->set_x(0.5);
    r.mutable_emulator_input()->set_y(0.5);
  }));
  c.Send(Req([](R& r) { r.mutable_emulator_input()->set_action(v1::EmulatorInput::UP); }));
  c.Send(Req([](R& r) { r.mutable_emulator_key()->set_button("home"); }));
  const uint64_t ping = c.Send(Req([](R& r) { r.mutable_ping(); }));
  ASSERT_TRUE(c.Await(ping).has_value()) << agent.err();
  EXPECT_FALSE(c.Answered(ping - 1) || c.Answered(ping - 2) || c.Answered(ping - 3));
  auto inputs = [&] {
    size_t n = 0;
    for (const auto& call : sdk.CallsOf("adb")) n += call.find(" input ") != std::string::npos;
    return n;
  };
  EXPECT_TRUE(WaitUntil([&] { return inputs() >= 2; }, 30s)) << base::Join(sdk.CallsOf("adb"), '\n') << agent.err();

  // The phones: the emulator's own line is not one.
  a = c.Call(Req([](R& r) { r.mutable_physical_device_list(); }));
  ASSERT_EQ(a.body_case(), A::kPhysicalDeviceListResult) << a.ShortDebugString();
  EXPECT_EQ(a.physical_device_list_result().ShortDebugString(),
            "devices { id: \"R5CT\" name: \"Pixel 8\" platform: \"android\" model: \"Pixel 8\" state: \"device\" } "
            "devices { id: \"ABC123\" name: \"ABC123\" platform: \"android\" state: \"unauthorized\" }");

  // The virtual devices and the images and phone profiles on offer.
  a = c.Call(Req([](R& r) { r.mutable_emulator_list_avds(); }));
  ASSERT_EQ(a.body_case(), A::kEmulatorAvdsResult) << a.ShortDebugString();
  ASSERT_EQ(a.emulator_avds_result().avds_size(), 1) << a.ShortDebugString();
  EXPECT_EQ(a.emulator_avds_result().avds(0).id(), "Pixel_8_API_35");
  EXPECT_EQ(a.emulator_avds_result().avds(0).name(), "Pixel 8 \u00b7 Android 15");
  EXPECT_EQ(a.emulator_avds_result().avds(0).os(), "35");
  a = c.Call(Req([](R& r) { r.mutable_emulator_os_list(); }));
  ASSERT_EQ(a.body_case(), A::kEmulatorOsListResult) << a.ShortDebugString();
  const auto& versions = a.emulator_os_list_result().versions();
  ASSERT_EQ(versions.size(), 10) << a.ShortDebugString();
  EXPECT_EQ(versions[0].id(), "system-images;android-36;google_apis;x86_64");
  // The phone profiles that the SDK knows, in the table's order.
  EXPECT_EQ(versions[8].id(), "device:pixel_9");
  EXPECT_EQ(versions[9].id(), "device:pixel_8");

  // A download answers at once; its progress ends done.
  const std::string image = "system-images;android-35;google_apis;x86_64";
  a = c.Call(Req([&](R& r) {
    r.mutable_emulator_os_download()->set_platform("android");
    r.mutable_emulator_os_download()->set_id(image);
  }));
  EXPECT_EQ(a.body_case(), A::kOk) << a.ShortDebugString();
  v1::EmulatorOsProgressResult progress;
  EXPECT_TRUE(WaitUntil(
      [&] {
        progress = c.Call(Req([](R& r) { r.mutable_emulator_os_progress(); })).emulator_os_progress_result();
        return progress.done();
      },
      60s))
      << progress.ShortDebugString() << agent.err();
  EXPECT_TRUE(progress.active());
  EXPECT_EQ(progress.id(), image);
  bool asked = false;
  for (const auto& call : sdk.CallsOf("sdkmanager")) asked = asked || call.find(image) != std::string::npos;
  EXPECT_TRUE(asked) << base::Join(sdk.CallsOf("sdkmanager"), '\n');

  // Starting the simulator stops the Android emulator first, then runs its
  // script, which waits; meanwhile the channel answers other requests.
  const uint64_t start = c.Send(Start("sim", "UDID-1"));
  ASSERT_TRUE(WaitUntil([&] { return base::FileExists(simAvd); }, 30s)) << agent.err();
  EXPECT_FALSE(Alive(droidPid));
  a = c.Call(Req([](R& r) { r.mutable_emulator_list(); }));
  ASSERT_EQ(a.body_case(), A::kEmulatorListResult) << a.ShortDebugString();
  EXPECT_FALSE(a.emulator_list_result().emulators(0).running());
  a = c.Call(Req([](R& r) { r.mutable_physical_device_list(); }));
  EXPECT_EQ(a.body_case(), A::kPhysicalDeviceListResult);
  EXPECT_FALSE(c.Answered(start));
  ASSERT_TRUE(base::WriteFileAtomic(gate, "go"));
  auto started = c.Await(start);
  ASSERT_TRUE(started.has_value()) << agent.err();
  ASSERT_EQ(started->body_case(), A::kEmulatorStarted) << started->ShortDebugString() << agent.err();
  EXPECT_EQ(started->emulator_started().emulator().ShortDebugString(),
            "name: \"sim\" platform: \"ios\" stream_port: " + std::to_string(simPort.Port()) +
                " stream_kind: \"sim\" running: true");
  EXPECT_EQ(base::ReadFile(simAvd).value_or(""), "UDID-1\n");
  EXPECT_TRUE(Alive(simPid));

  // Stopping it runs its stop script; unknown names are code 1 for a start
  // and code 4 for a stop.
  a = c.Call(Req([](R& r) { r.mutable_emulator_stop()->set_name("sim"); }));
  EXPECT_EQ(a.body_case(), A::kOk) << a.ShortDebugString() << agent.err();
  EXPECT_FALSE(base::FileExists(simPid));
  ExpectError(c.Call(Start("nope")), 1, "emulator not found");
  ExpectError(c.Call(Req([](R& r) { r.mutable_emulator_stop()->set_name("nope"); })), 4, "emulator not found");

  Kill(droidPid);
  Kill(simPid);
}

TEST(EmulatorE2E, WithTheFeaturesOffEveryRequestIsCode5) {
  testsupport::ClosedPort api;
  TempDir dir;
  FakeSdk sdk(dir);
  std::string cfg = dir.Write("config.toml", "device_id = \"dev-emu-off\"\ndevice_token = \"tok\"\napi_url = \"" +
                                                 api.URL() + "\"\n[files]\nroot = \"" + dir.Join("projects") +
                                                 "\"\n[features]\nemulator = false\ndevices = false\n"
                                                 "[[emulators]]\nname = \"droid\"\nplatform = \"android\"\n"
                                                 "stream_port = 1\nstart = \"true\"\n");
  ASSERT_TRUE(base::MkdirAll(dir.Join("projects")));
  AgentProcess agent({"--config", cfg, "run"}, {"ANDROID_HOME=" + sdk.root, "HOME=" + dir.Join("home")});
  ASSERT_TRUE(agent.Saw("msg=\"local client socket listening\"")) << agent.err();
  CtlClient c(dir.path());
  ASSERT_TRUE(c.ready()) << agent.err();
  const std::string off = "emulator feature is disabled on this agent";
  ExpectError(c.Call(Req([](R& r) { r.mutable_emulator_list(); })), 5, off);
  ExpectError(c.Call(Start("droid")), 5, off);
  ExpectError(c.Call(Req([](R& r) { r.mutable_emulator_input(); })), 5, off);
  ExpectError(c.Call(Req([](R& r) { r.mutable_emulator_key(); })), 5, off);
  ExpectError(c.Call(Req([](R& r) { r.mutable_emulator_os_progress(); })), 5, off);
  ExpectError(c.Call(Req([](R& r) { r.mutable_physical_device_list(); })), 5,
              "physical devices feature is disabled on this agent");
  EXPECT_TRUE(sdk.CallsOf("adb").empty());
}

}  // namespace
}  // namespace quenlor::cmd
