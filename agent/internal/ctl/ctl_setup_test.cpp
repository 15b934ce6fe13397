// The set-up requests over a "ctl" channel: the emulator set-up ops with the
// computer's checks replaced, keep-awake, the computer set-up steps, the
// remote install requests and the Xcode licence requests.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "agent/internal/core/config.h"
#include "agent/internal/ctl/ctl.h"
#include "agent/internal/ctl/setup.h"
#include "agent/internal/headless/awake.h"
#include "agent/internal/headless/headless.h"
#include "agent/internal/machine/machine.h"
#include "agent/internal/peer/fake_channel_test.h"
#include "agent/internal/remote/jobs.h"
#include "pkg/base/file.h"
#include "pkg/base/json.h"
#include "quenlor/v1/control.pb.h"
#include "testsupport/closed_port.h"
#include "testsupport/log_records.h"
#include "testsupport/scoped_env.h"
#include "testsupport/tempdir.h"

namespace quenlor::ctl {
namespace {

using peer::testing::FakeChannel;
using peer::testing::FakeOpener;
using testsupport::ScopedEnv;
using testsupport::WaitUntil;

constexpr uint64_t kGiB = uint64_t{1} << 30;
constexpr const char* kNoInstaller = "this computer has no Quenlor installer to add the emulator with";

struct Outcome {
  std::string json, error;
};

/// A control object over a configuration folder in a temporary folder, its
/// "ctl" channel, and what it and the default logger logged.
class CtlSetup : public ::testing::Test {
 protected:
  void SetUp() override {
    oldDefault_ = base::DefaultLogger();
    base::SetDefaultLogger(base::Logger(defaultLog_));
    Bind(true);
  }
  void TearDown() override {
    (void)ch_->Close();
    base::SetDefaultLogger(oldDefault_);
  }
  void Bind(bool withConfig, const std::function<void(Ctl&)>& before = {}) {
    if (ch_) (void)ch_->Close();
    Deps deps;
    if (withConfig) {
      deps.NotifySocket = cfg_.Join("agent.sock");
      deps.ConfigPath = cfg_.Join("config.toml");
    }
    deps.SetupSteps = steps_;
    deps.RemoteJobs = jobs_;
    deps.KeepAwake = awake_;
    ch_ = std::make_shared<FakeChannel>("ctl");
    ctl_ = NewCtl(deps, std::make_shared<FakeOpener>(), base::Logger(log_), nullptr);
    // The checks of a computer that can run the emulator, with room to spare.
    ctl_->Probes.home_disk = [this]() -> base::Result<sysinfo::Disk> { return disk_; };
    ctl_->Probes.accel = [] { return std::optional<emulator::AccelFix>(); };
    ctl_->Probes.no_emulator = [] { return false; };
    ctl_->Probes.native_arm64 = [] { return false; };
    if (before) before(*ctl_);
    ctl_->Bind(ch_);
  }
  v1::CtlResponse Request(v1::CtlRequest req) {
    req.set_req_id(++lastId_);
    const uint64_t id = lastId_;
    ch_->Deliver(req.SerializeAsString());
    v1::CtlResponse found;
    EXPECT_TRUE(WaitUntil(
        [&] {
          for (const auto& m : ch_->Sent())
            if (found.ParseFromString(m) && found.req_id() == id) return true;
          return false;
        },
        std::chrono::seconds(60)))
        << "no answer to request " << id;
    return found;
  }
  Outcome Call(const std::string& op, const std::string& body = "") {
    v1::CtlRequest r;
    r.mutable_workspaces_call()->set_op(op);
    r.mutable_workspaces_call()->set_json(body);
    v1::CtlResponse a = Request(std::move(r));
    EXPECT_EQ(a.body_case(), v1::CtlResponse::kWorkspacesResult) << a.ShortDebugString();
    return {a.workspaces_result().json(), a.workspaces_result().error()};
  }
  /// Whether the text shows in any record of either logger.
  bool Logged(std::string_view text) const {
    for (const auto* recs : {log_.get(), defaultLog_.get()})
      for (const auto& e : recs->Entries())
        if (e.line.find(text) != std::string::npos) return true;
    return false;
  }
  std::string ProgressFile(const std::string& part) const { return cfg_.Join(part + "-setup.json"); }

  testsupport::TempDir cfg_;
  sysinfo::Disk disk_{.TotalBytes = 500 * kGiB, .FreeBytes = 100 * kGiB};
  std::shared_ptr<testsupport::LogRecords> log_ = std::make_shared<testsupport::LogRecords>();
  std::shared_ptr<testsupport::LogRecords> defaultLog_ = std::make_shared<testsupport::LogRecords>();
  // The agent's step runner and install jobs, one each for the fixture's
  // control objects as the daemon has.
  std::shared_ptr<machine::Manager> steps_ =
      std::make_shared<machine::Manager>(cfg_.Join("config.toml"), base::Logger(log_));
  std::shared_ptr<remote::Jobs> jobs_ = std::make_shared<remote::Jobs>(base::Logger(log_));
  base::Logger oldDefault_;
  /// The keep-awake object the daemon would hand over; no mode until a test stores one.
  std::shared_ptr<headless::KeepAwake> awake_ = std::make_shared<headless::KeepAwake>();
  std::shared_ptr<FakeChannel> ch_;
  std::shared_ptr<Ctl> ctl_;
  uint64_t lastId_ = 0;
};

TEST_F(CtlSetup, EmulatorSetupRefusesWhatItCannotDo) {
  ScopedEnv noDesktop("QUENLOR_DESKTOP_IPC", nullptr);
  struct Case {
    std::string op, error;
  } cases[] = {
      {"android_setup_cancel", "unknown setup op android_setup_cancel"},
      {"android_setup_", "unknown setup op android_setup_"},
      {"ios_setup_statusx", "unknown setup op ios_setup_statusx"},
      {"ios_setup_start", "The iOS Simulator needs a Mac."},
      // This test program has no install.sh beside it: no headless install.
      {"android_setup_start", kNoInstaller},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op);
    EXPECT_EQ(Call(c.op, "{not json").error, c.error);
  }
  EXPECT_FALSE(base::FileExists(ProgressFile("android")));

  Bind(false);
  for (const char* op : {"android_setup_status", "ios_setup_start", "android_setup_x"}) {
    SCOPED_TRACE(op);
    EXPECT_EQ(Call(op).error, "this computer's settings folder isn't available");
  }
}

TEST_F(CtlSetup, AndroidStartNeedsEightGiBFree) {
  ScopedEnv desktop("QUENLOR_DESKTOP_IPC", "1");
  const std::string low =
      "The Android emulator needs about 8 GB free while it installs; this computer has 7.9 GB. Free up space "
      "(\"Free up space\" on Home), then Check again.";
  struct Case {
    const char* name;
    uint64_t total, free;
    std::string error;
  } cases[] = {
      {"7.9 GiB free", 500 * kGiB, 79 * kGiB / 10, low},
      {"one byte short", 500 * kGiB, 8 * kGiB - 1,
       "The Android emulator needs about 8 GB free while it installs; this computer has 8.0 GB. Free up space "
       "(\"Free up space\" on Home), then Check again."},
      {"exactly 8 GiB free", 500 * kGiB, 8 * kGiB, ""},
      {"a volume of unknown size", 0, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(ProgressFile("android"));
    disk_ = {.TotalBytes = c.total, .FreeBytes = c.free};
    Outcome o = Call("android_setup_start");
    EXPECT_EQ(o.error, c.error);
    EXPECT_EQ(base::FileExists(ProgressFile("android")), c.error.empty());
    if (c.error.empty()) {
      EXPECT_EQ(o.json, "{}");
    }
  }
}

TEST_F(CtlSetup, DesktopStartWritesARunningRecordAndAsksTheDesktopApp) {
  ScopedEnv desktop("QUENLOR_DESKTOP_IPC", "1");
  for (const char* part : {"android", "ios"}) {
    SCOPED_TRACE(part);
    const std::string op = std::string(part) + "_setup_start";
    if (std::string(part) == "ios") {
      // The simulator needs a Mac even when the desktop application could install it.
      EXPECT_EQ(Call(op).error, "The iOS Simulator needs a Mac.");
      EXPECT_FALSE(base::FileExists(ProgressFile(part)));
      continue;
    }
    EXPECT_EQ(Call(op).json, "{}");
    auto text = base::ReadFile(ProgressFile(part));
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, R"({"running":true,"message":"Starting…","canInstall":false,"supported":false})");
    struct stat st {};
    ASSERT_EQ(::stat(ProgressFile(part).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600);
    EXPECT_EQ(defaultLog_->Count(base::Level::Warn, "android_setup_requested"), 1);
    EXPECT_TRUE(defaultLog_->Attrs("android_setup_requested")[0].empty());
    // The status reads the record at once as running.
    EXPECT_EQ(Call("android_setup_status").json,
              R"({"running":true,"message":"Starting…","canInstall":true,"supported":true})");
  }
}

TEST_F(CtlSetup, AndroidStatusShowsWhatMustBeFixedFirst) {
  const emulator::AccelFix fix{.Title = "Turn on KVM", .Intro = "The emulator needs it.", .Steps = {"a", "b"},
                               .Note = "Then restart."};
  struct Case {
    const char* name;
    const char* desktop;  // QUENLOR_DESKTOP_IPC, or unset
    std::string progress;  // the progress file, or none
    uint64_t free;
    bool accel_problem, no_emulator, arm64;
    std::string want;  // the whole answer
  } cases[] = {
      {"ready", "1", "", 100 * kGiB, false, false, false,
       R"({"running":false,"message":"","canInstall":true,"supported":true})"},
      {"low disk", "1", "", 2 * kGiB, false, false, false,
       R"({"running":false,"message":"","canInstall":true,"supported":true,"blocker":"The Android emulator needs )"
       R"(about 8 GB free while it installs; this computer has 2.0 GB. Free up space (\"Free up space\" on Home), )"
       R"(then Check again.","fixOnComputer":true})"},
      {"low disk but nothing could install", nullptr, "", 2 * kGiB, false, false, false,
       R"({"running":false,"message":"","canInstall":false,"supported":true})"},
      {"low disk while the set-up runs", "1", R"({"running":true,"message":"Downloading 40%"})", 2 * kGiB, true,
       false, false, R"({"running":true,"message":"Downloading 40%","canInstall":true,"supported":true})"},
      {"no acceleration", "1", R"({"running":false,"message":"Failed","error":"boom"})", 2 * kGiB, true, false, false,
       R"({"running":false,"message":"Failed","error":"boom","canInstall":true,"supported":true,)"
       R"("blocker":"Turn on KVM. The emulator needs it.\n1. a\n2. b\nThen restart.","fixOnComputer":true,)"
       R"("fix":{"title":"Turn on KVM","intro":"The emulator needs it.","steps":["a","b"],"note":"Then restart."}})"},
      {"an ARM computer", "1", "", 2 * kGiB, true, true, true,
       R"({"running":false,"message":"","canInstall":true,"supported":false,"reason":"Google's Android emulator )"
       R"(doesn't run on ARM computers like this one. Use a real Android phone instead (More tools → Install)."})"},
      {"another computer without the emulator", "1", "not json", 100 * kGiB, false, true, false,
       R"({"running":false,"message":"","canInstall":true,"supported":false,"reason":"The Android emulator can't )"
       R"(run on this computer. Use a real Android phone instead (More tools → Install)."})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv desktop("QUENLOR_DESKTOP_IPC", c.desktop);
    std::filesystem::remove(ProgressFile("android"));
    if (!c.progress.empty()) {
      ASSERT_TRUE(base::WriteFileAtomic(ProgressFile("android"), c.progress));
    }
    disk_ = {.TotalBytes = 500 * kGiB, .FreeBytes = c.free};
    Bind(true, [&](Ctl& ctl) {
      ctl.Probes.accel = [&] { return c.accel_problem ? std::optional(fix) : std::nullopt; };
      ctl.Probes.no_emulator = [&] { return c.no_emulator; };
      ctl.Probes.native_arm64 = [&] { return c.arm64; };
    });
    Outcome o = Call("android_setup_status");
    EXPECT_EQ(o.error, "");
    EXPECT_EQ(o.json, c.want);
  }
}

TEST_F(CtlSetup, IOSStatusIsNeverSupportedHere) {
  ScopedEnv desktop("QUENLOR_DESKTOP_IPC", "1");
  ASSERT_TRUE(base::WriteFileAtomic(ProgressFile("ios"), R"({"running":false,"message":"x","error":null})"));
  EXPECT_EQ(Call("ios_setup_status").json, R"({"running":false,"message":"x","canInstall":true,"supported":false})");
}

TEST_F(CtlSetup, TheInstallToolsFunctionRunsTheSameOps) {
  ScopedEnv noDesktop("QUENLOR_DESKTOP_IPC", nullptr);
  EXPECT_EQ(EmulatorSetup("", cfg_.Join("config.toml"))("android_setup_status").error().message(),
            "this computer's settings folder isn't available");
  // The fixture's computer: room on the disk, an emulator that can run.
  auto setup = EmulatorSetup(cfg_.Join("agent.sock"), cfg_.Join("config.toml"), ctl_->Probes);
  EXPECT_EQ(setup("android_setup_stop").error().message(), "unknown setup op android_setup_stop");
  EXPECT_EQ(setup("android_setup_start").error().message(), kNoInstaller);
  ASSERT_TRUE(base::WriteFileAtomic(ProgressFile("ios"), R"({"running":true,"message":"Installing"})"));
  auto st = setup("ios_setup_status");
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(*st, R"({"running":true,"message":"Installing","canInstall":false,"supported":false})");
}

TEST_F(CtlSetup, KeepAwakeIsSetOnlyWhereThisAgentKeepsTheComputerAwake) {
  const std::string own = "this computer's Quenlor app has its own keep-awake setting";
  // No stored mode: the desktop application (or the managed service) owns keep-awake.
  EXPECT_EQ(Call("keep_awake_get").json, R"({"available":false,"mode":"","systemSettings":false})");
  EXPECT_EQ(Call("keep_awake_set", R"({"mode":"always"})").error, own);
  EXPECT_FALSE(base::FileExists(cfg_.Join("config.toml")));
  // The daemon stores the mode it keeps the computer awake with.
  awake_->SetMode("working");
  // No restore script lies beside this program.
  EXPECT_EQ(Call("keep_awake_get").json, R"({"available":true,"mode":"working","systemSettings":false})");

  EXPECT_EQ(Call("keep_awake_set", R"({"mode":"sometimes"})").error, "keep-awake mode must be always, working or off");
  EXPECT_EQ(Call("keep_awake_set", R"({"mode":1})").error, "bad request");
  EXPECT_EQ(Call("keep_awake_snooze").error, "unknown keep-awake op keep_awake_snooze");
  EXPECT_EQ(awake_->Mode(), "working");

  ASSERT_TRUE(base::WriteFileAtomic(cfg_.Join("config.toml"), "device_id = \"d1\"\n"));
  EXPECT_EQ(Call("keep_awake_set", R"({"mode":"off"})").json, R"({"available":true,"mode":"off","systemSettings":false})");
  EXPECT_EQ(awake_->Mode(), "off");
  auto cfg = core::Load(cfg_.Join("config.toml"));
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->KeepAwake, "off");
  EXPECT_EQ(cfg->DeviceID, "d1");

  Bind(false);
  EXPECT_EQ(Call("keep_awake_set", R"({"mode":"always"})").error, "this computer's settings file isn't available");
  EXPECT_EQ(awake_->Mode(), "off");
}

TEST_F(CtlSetup, ComputerSetupAnswersTheStepsAndNeverLogsAnAnswer) {
  Outcome list = Call("setup_list");
  ASSERT_EQ(list.error, "");
  auto j = base::ParseOrderedJSON(list.json);
  ASSERT_TRUE(j && j->size() == 1 && (*j)["steps"].is_array()) << list.json;
  for (const auto& s : (*j)["steps"]) {
    EXPECT_TRUE(s.contains("id")) << s.dump();
    EXPECT_TRUE(s.contains("title")) << s.dump();
  }
  EXPECT_EQ(Call("setup_run", "{not json").error, "bad request");
  EXPECT_EQ(Call("setup_input", R"({"id":"x","value":7})").error, "bad request");
  EXPECT_NE(Call("setup_run", R"({"id":"no-such-step"})").error, "");
  const std::string secret = "s3cret-sudo-answer";
  Outcome in = Call("setup_input", R"({"id":"no-such-step","value":")" + secret + "\"}");
  EXPECT_EQ(in.json.find(secret), std::string::npos);
  EXPECT_EQ(in.error.find(secret), std::string::npos);
  EXPECT_FALSE(Logged(secret));

  Bind(false);
  for (const char* op : {"setup_list", "setup_run", "setup_input", "setup_cancel"}) {
    SCOPED_TRACE(op);
    EXPECT_EQ(Call(op).error, "this computer's settings file isn't available");
  }
}

TEST_F(CtlSetup, RemoteRequestsCheckTheirBodyAndKeepSecrets) {
  struct Case {
    std::string op, body, error;
  } cases[] = {
      {"remote_scan", "{not json", "bad request"},
      {"remote_probe", R"({"host":"127.0.0.1","port":"22"})", "bad request"},
      {"remote_status", R"({"id":7})", "bad request"},
      {"remote_start", "[]", "bad request"},
      {"remote_status", R"({"id":"nope"})", "that install isn't running on this computer (it may have restarted)"},
      {"remote_start", R"({"password":"hunter2-pw","token":"tok-abc123"})", "enter the computer's address"},
      {"remote_cancel", R"({"id":"nope"})", ""},
      {"remote_reboot", "", "unknown remote op remote_reboot"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op + " " + c.body);
    Outcome o = Call(c.op, c.body);
    EXPECT_EQ(o.error, c.error);
    if (c.error.empty()) {
      EXPECT_EQ(o.json, "{}");
    }
  }
  // A probe of a port where nothing answers fails with the connection's error.
  testsupport::ClosedPort closed;
  Outcome probe = Call("remote_probe", R"({"host":"127.0.0.1","port":)" + std::to_string(closed.Port()) + "}");
  EXPECT_NE(probe.error, "");
  EXPECT_EQ(probe.json, "");
  for (const char* secret : {"hunter2-pw", "tok-abc123"}) EXPECT_FALSE(Logged(secret)) << secret;
}

TEST_F(CtlSetup, XcodeRequestsAnswerTheirFlagsOrCodes) {
  v1::CtlRequest status;
  status.mutable_xcode_setup_status();
  v1::CtlResponse a = Request(status);
  ASSERT_EQ(a.body_case(), v1::CtlResponse::kXcodeSetupStatusResult) << a.ShortDebugString();
  EXPECT_FALSE(a.xcode_setup_status_result().license_needed());
  EXPECT_FALSE(a.xcode_setup_status_result().first_launch_needed());

  struct Case {
    const char* name;
    std::function<base::Result<xcode::Status>()> accept;
    int code;  // 0: answered with the flags
  } cases[] = {
      {"accepted", [] { return xcode::Status{.LicenseNeeded = false, .FirstLaunchNeeded = true}; }, 0},
      {"wrong password", [] { return base::Result<xcode::Status>(base::Fail(xcode::ErrWrongPassword())); },
       kCodePermissionDenied},
      {"not an administrator", [] { return base::Result<xcode::Status>(base::Fail(xcode::ErrNotAdmin())); },
       kCodePermissionDenied},
      {"installer failed", [] { return base::Result<xcode::Status>(base::Fail("xcodebuild failed")); }, kCodeInternal},
  };
  const std::string password = "mac-admin-pw-42";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got;
    Bind(true, [&](Ctl& ctl) {
      ctl.XcodeAccept = [&](const base::Stop&, std::string_view pw) {
        got = pw;
        return c.accept();
      };
    });
    v1::CtlRequest req;
    req.mutable_xcode_setup_accept()->set_password(password);
    a = Request(req);
    EXPECT_EQ(got, password);
    if (c.code == 0) {
      ASSERT_EQ(a.body_case(), v1::CtlResponse::kXcodeSetupStatusResult) << a.ShortDebugString();
      EXPECT_FALSE(a.xcode_setup_status_result().license_needed());
      EXPECT_TRUE(a.xcode_setup_status_result().first_launch_needed());
      auto attrs = log_->Attrs("xcode setup accepted");
      ASSERT_EQ(attrs.size(), 1u);
      EXPECT_EQ(attrs[0], (std::map<std::string, std::string>{{"first_launch_needed", "true"},
                                                               {"license_needed", "false"}}));
    } else {
      ASSERT_EQ(a.body_case(), v1::CtlResponse::kError) << a.ShortDebugString();
      EXPECT_EQ(a.error().code(), c.code);
      EXPECT_EQ(a.error().message(), c.accept().error().message());
    }
  }
  EXPECT_FALSE(Logged(password));

  // Off a Mac the real step does nothing and answers both flags false.
  Bind(true);
  v1::CtlRequest req;
  req.mutable_xcode_setup_accept()->set_password(password);
  a = Request(req);
  ASSERT_EQ(a.body_case(), v1::CtlResponse::kXcodeSetupStatusResult) << a.ShortDebugString();
  EXPECT_FALSE(a.xcode_setup_status_result().first_launch_needed());
}

}  // namespace
}  // namespace quenlor::ctl
