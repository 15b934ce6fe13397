// A phone prepares the computer through the running agent: it walks a
// set-up step whose sudo question it answers, reads and sets keep-awake,
// accepts the Xcode licence (nothing to do off a Mac), adds the Android
// emulator on a headless install (the installer runs in the background,
// its progress file and the emulator entry are left behind), and checks
// and installs on another computer over SSH against a real sshd. No secret
// the phone sends shows in the agent's log.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "agent/cmd/quenlor/peer_e2e_test.h"
#include "agent/internal/core/config.h"
#include "pkg/base/file.h"
#include "pkg/base/json.h"
#include "testsupport/closed_port.h"
#include "testsupport/headless_install.h"
#include "testsupport/sshd.h"

namespace quenlor::cmd {
namespace {

using testsupport::WaitUntil;
using A = v1::CtlResponse;

constexpr auto kLong = std::chrono::seconds(90);

/// A phone's "ctl" channel to the agent of the world.
struct Phone {
  std::unique_ptr<testsupport::TestPhone> phone;
  std::shared_ptr<testsupport::TestPhone::Session> session;
  std::unique_ptr<CtlClient> ctl;

  explicit Phone(AgentWorld& w) {
    phone = w.Phone("dev-phone");
    if (!phone) return;
    auto s = phone->Connect("ctl");
    EXPECT_TRUE(s) << s.error().message() << "\n" << w.Log();
    if (!s) return;
    session = *s;
    ctl = std::make_unique<CtlClient>(session->First());
  }
  bool ready() const { return ctl != nullptr; }

  WorkspacesAnswer Call(const std::string& op, const std::string& body = "") {
    v1::CtlRequest r;
    r.mutable_workspaces_call()->set_op(op);
    r.mutable_workspaces_call()->set_json(body);
    auto a = ctl->Call(r, std::chrono::seconds(60));
    EXPECT_TRUE(a) << op << ": " << (a ? "" : a.error().message());
    if (!a) return {};
    EXPECT_EQ(a->body_case(), A::kWorkspacesResult) << a->ShortDebugString();
    return {a->workspaces_result().json(), a->workspaces_result().error()};
  }
  nlohmann::json JSON(const std::string& op, const std::string& body = "") {
    WorkspacesAnswer a = Call(op, body);
    EXPECT_EQ(a.error, "") << op;
    auto j = base::ParseJSON(a.json);
    EXPECT_TRUE(j) << op << ": " << a.json;
    return j ? *j : nlohmann::json();
  }
  /// The step with the id in the answer of "setup_list", or null.
  nlohmann::json Step(const std::string& id) {
    const nlohmann::json list = JSON("setup_list");
    for (const auto& s : list.value("steps", nlohmann::json::array()))
      if (s.value("id", "") == id) return s;
    return nullptr;
  }
};

/// A sudo stand-in: asks its question on standard error, reads the answer
/// from standard input, appends it to $SUDO_LOG and runs the command when
/// it is the right password.
constexpr const char* kSudo = R"SH(#!/bin/bash
[ "$1" = -S ] && [ "$2" = -p ] || exit 90
printf '%s' "$3" >&2
shift 3
IFS= read -r answer || exit 91
printf '%s\n' "$answer" >> "$SUDO_LOG"
[ "$answer" = "pw-7Qx9-for-sudo" ] || { echo "Sorry, try again." >&2; exit 1; }
exec "$@"
)SH";

TEST(SetupE2E, StepsKeepAwakeAndXcodeFromThePhone) {
  testsupport::TempDir tmp;
  const std::string sudo = tmp.Write("bin/sudo", kSudo);
  ASSERT_EQ(::chmod(sudo.c_str(), 0755), 0);
  const std::string done = tmp.Join("step-done");
  AgentWorld w({"PATH=" + tmp.Join("bin") + ":" + base::Getenv("PATH"), "SUDO_LOG=" + tmp.Join("sudo.log"),
                "QUENLOR_E2E_STEP_DONE=" + done,
                "QUENLOR_E2E_STEP_SCRIPT=set -e\necho 'Getting ready'\n$SUDO touch \"$QUENLOR_E2E_STEP_DONE\"\n"
                "echo 'All set'\n"});
  Phone p(w);
  ASSERT_TRUE(p.ready());

  // The step runs, asks sudo's question as a secret prompt and takes the answer.
  EXPECT_EQ(p.Step("e2e").value("state", ""), "needed");
  auto run = p.JSON("setup_run", R"({"id":"e2e"})");
  ASSERT_TRUE(run["steps"].is_array()) << run.dump();
  nlohmann::json asking;
  ASSERT_TRUE(WaitUntil([&] { return (asking = p.Step("e2e")).is_object() && asking.contains("prompt"); }, kLong))
      << w.Log();
  EXPECT_EQ(asking["state"], "running");
  EXPECT_EQ(asking["prompt"].value("secret", false), true) << asking.dump();
  EXPECT_EQ(p.Call("setup_run", R"({"id":"e2e"})").error, "E2E step is already running.");
  EXPECT_EQ(p.Call("setup_input", R"({"id":"e2e","value":"pw-7Qx9-for-sudo"})").error, "");
  nlohmann::json after;
  ASSERT_TRUE(WaitUntil([&] { return (after = p.Step("e2e")).value("state", "") == "done"; }, kLong)) << after.dump();
  EXPECT_EQ(after.value("message", ""), "All set");
  EXPECT_TRUE(base::FileExists(done));
  EXPECT_EQ(base::ReadFile(tmp.Join("sudo.log")).value_or(""), "pw-7Qx9-for-sudo\n");

  // This agent keeps the computer awake itself (no desktop application):
  // the phone may switch the mode, which is saved in config.toml.
  EXPECT_EQ(p.Call("keep_awake_get").json, R"({"available":true,"mode":"off","systemSettings":false})") << w.Log();
  EXPECT_EQ(p.Call("keep_awake_set", R"({"mode":"sometimes"})").error,
            "keep-awake mode must be always, working or off");
  EXPECT_EQ(p.Call("keep_awake_set", R"({"mode":"working"})").json,
            R"({"available":true,"mode":"working","systemSettings":false})");
  auto cfg = core::Load(w.dir.Join("config.toml"));
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->KeepAwake, "working");
  EXPECT_EQ(cfg->DeviceID, "dev-agent");

  // Off a Mac there is nothing to accept.
  v1::CtlRequest status;
  status.mutable_xcode_setup_status();
  auto st = p.ctl->Call(status);
  ASSERT_TRUE(st);
  ASSERT_EQ(st->body_case(), A::kXcodeSetupStatusResult) << st->ShortDebugString();
  v1::CtlRequest accept;
  accept.mutable_xcode_setup_accept()->set_password("mac-pw-Zk31");
  auto acc = p.ctl->Call(accept);
  ASSERT_TRUE(acc);
  ASSERT_EQ(acc->body_case(), A::kXcodeSetupStatusResult) << acc->ShortDebugString();
  EXPECT_FALSE(acc->xcode_setup_status_result().license_needed());
  EXPECT_TRUE(w.agent->Saw("xcode setup accepted"));

  const std::string log = w.Log();
  EXPECT_EQ(log.find("pw-7Qx9-for-sudo"), std::string::npos) << log;
  EXPECT_EQ(log.find("mac-pw-Zk31"), std::string::npos) << log;
}

// The desktop application hears "setup" among the busy reasons while a step
// runs (its reports come every fifth of a second here).
TEST(SetupE2E, ARunningStepKeepsTheComputerBusy) {
  testsupport::TempDir tmp;
  const std::string release = tmp.Join("release");
  // The desktop application's side of the agent's input: held open, never written.
  const std::string in = tmp.Join("desktop-in");
  ASSERT_EQ(::mkfifo(in.c_str(), 0600), 0);
  const int held = ::open(in.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(held, 0);
  AgentWorld w({"QUENLOR_DESKTOP_IPC=1", "QUENLOR_BUSY_REPORT_EVERY=200ms", "QUENLOR_E2E_STEP_DONE=" + tmp.Join("done"), "STEP_RELEASE=" + release,
                "QUENLOR_E2E_STEP_SCRIPT=echo waiting\nwhile [ ! -e \"$STEP_RELEASE\" ]; do sleep 0.05; done\n"},
               {"/bin/sh", "-c", "exec \"$@\" < " + in, "sh"});
  Phone p(w);
  ASSERT_TRUE(p.ready());
  p.JSON("setup_run", R"({"id":"e2e"})");
  ASSERT_TRUE(WaitUntil([&] { return p.Step("e2e").value("message", "") == "waiting"; }, kLong)) << w.Log();
  EXPECT_TRUE(w.agent->Saw(R"("t":"busy","reasons":["peer","setup")", std::chrono::seconds(75))) << w.Log();
  ASSERT_TRUE(base::WriteFileAtomic(release, ""));
  EXPECT_TRUE(WaitUntil([&] { return p.Step("e2e").value("state", "") != "running"; }, kLong));
  ::close(held);
}

TEST(SetupE2E, AndroidEmulatorOnAHeadlessInstall) {
  testsupport::TempDir tmp;
  const std::string hold = tmp.Join("let-it-finish");
  testsupport::InstallScriptOptions opt;
  opt.hold_until = hold;
  auto install = testsupport::MakeHeadlessInstall(tmp.path(), QUENLOR_AGENT_BIN, opt);
  ASSERT_TRUE(install) << install.error().message();
  // The agent runs as the install's program, so that it finds its install folder. Its home folder is a
  // tmpfs of its own mount namespace with room for the emulator, so the check of free space passes
  // whatever the disk under the test holds.
  const std::string home = tmp.Join("home");
  ASSERT_TRUE(base::MkdirAll(home));
  AgentWorld w({"HOME=" + home},
               {"unshare", "-m", "--", "/bin/sh", "-c",
                "mount -t tmpfs -o size=64g tmpfs \"$HOME\" && shift && exec \"$0\" \"$@\"", install->program});
  Phone p(w);
  ASSERT_TRUE(p.ready());
  const std::string progress = w.dir.Join("android-setup.json");

  auto before = p.JSON("android_setup_status");
  EXPECT_EQ(before.value("canInstall", false), true) << before.dump();
  EXPECT_EQ(before.value("supported", false), true) << before.dump();
  EXPECT_EQ(before.value("running", true), false) << before.dump();
  EXPECT_EQ(p.Call("ios_setup_start").error, "The iOS Simulator needs a Mac.");
  EXPECT_EQ(p.Call("android_setup_cancel").error, "unknown setup op android_setup_cancel");

  EXPECT_EQ(p.Call("android_setup_start").json, "{}");
  nlohmann::json running;
  ASSERT_TRUE(WaitUntil([&] { return (running = p.JSON("android_setup_status")).value("running", false); }, kLong))
      << w.Log();
  // While it runs no blocker shows, and a second start starts nothing.
  EXPECT_FALSE(running.contains("blocker")) << running.dump();
  EXPECT_EQ(p.Call("android_setup_start").json, "{}");

  ASSERT_TRUE(base::WriteFileAtomic(hold, ""));
  nlohmann::json ended;
  ASSERT_TRUE(WaitUntil([&] { return !(ended = p.JSON("android_setup_status")).value("running", true); }, kLong))
      << w.Log();
  EXPECT_FALSE(ended.contains("error")) << ended.dump();
  EXPECT_NE(ended.value("message", ""), "") << ended.dump();
  EXPECT_EQ(base::ReadFile(install->calls).value_or(""), "--add android --progress " + progress + "\n");
  auto cfg = core::Load(w.dir.Join("config.toml"));
  ASSERT_TRUE(cfg) << cfg.error().message();
  ASSERT_EQ(cfg->Emulators.size(), 1u);
  EXPECT_EQ(cfg->Emulators[0].Name, "Android Emulator");
  EXPECT_EQ(cfg->Emulators[0].Platform, "android");
}

TEST(SetupE2E, AnotherComputerOverSSH) {
  if (auto why = testsupport::Sshd::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  auto sshd = testsupport::Sshd::Start({});
  ASSERT_TRUE(sshd) << sshd.error().message();
  auto& s = **sshd;
  // The installer's address answers nothing: the job signs in, checks the
  // computer and fails at the download.
  testsupport::ClosedPort nowhere;
  AgentWorld w({"QUENLOR_REMOTE_INSTALL_URL=" + nowhere.URL() + "/install.sh"});
  Phone p(w);
  ASSERT_TRUE(p.ready());
  const std::string port = std::to_string(s.Port());

  auto key = p.JSON("remote_probe", R"({"host":"127.0.0.1","port":)" + port + "}");
  EXPECT_EQ(key.value("fingerprint", ""), s.Fingerprint()) << key.dump();
  EXPECT_EQ(key.value("type", ""), "ssh-ed25519") << key.dump();
  EXPECT_EQ(key.value("banner", "").rfind("SSH-2.0-OpenSSH", 0), 0u) << key.dump();
  EXPECT_EQ(p.Call("remote_probe", R"({"host":"127.0.0.1","port":"22"})").error, "bad request");

  const std::string signin = R"("host":"127.0.0.1","port":)" + port + R"(,"user":")" + s.User() +
                             R"(","password":")" + s.Password() + R"(","token":"acct-tok-55Xq")";
  EXPECT_EQ(p.Call("remote_start", "{" + signin + "}").error, "confirm the computer's fingerprint first");
  auto started = p.JSON("remote_start", "{" + signin + R"(,"fingerprint":")" + s.Fingerprint() + "\"}");
  const std::string id = started.value("id", "");
  ASSERT_NE(id, "") << started.dump();
  nlohmann::json st;
  ASSERT_TRUE(WaitUntil(
      [&] {
        st = p.JSON("remote_status", R"({"id":")" + id + "\"}");
        return st.value("phase", "") == "failed" || st.value("phase", "") == "done";
      },
      kLong))
      << st.dump() << "\n" << w.Log();
  EXPECT_EQ(st.value("id", ""), id);
  EXPECT_EQ(st.value("host", ""), "127.0.0.1");
  EXPECT_EQ(st.value("phase", ""), "failed") << st.dump();
  EXPECT_EQ(st.value("os", ""), "linux") << st.dump();
  EXPECT_NE(st.value("error", ""), "") << st.dump();
  EXPECT_TRUE(s.WaitLog("Accepted password for " + s.User())) << s.Log();
  EXPECT_EQ(p.Call("remote_cancel", R"({"id":")" + id + "\"}").json, "{}");
  EXPECT_EQ(p.Call("remote_status", R"({"id":"r-none"})").error,
            "that install isn't running on this computer (it may have restarted)");

  const std::string log = w.Log();
  EXPECT_EQ(log.find(s.Password()), std::string::npos) << log;
  EXPECT_EQ(log.find("acct-tok-55Xq"), std::string::npos) << log;
  EXPECT_EQ(st.dump().find(s.Password()), std::string::npos);
}

}  // namespace
}  // namespace quenlor::cmd
