// The set-up requests of the phone's Emulators, Computers and set-up
// screens: adding the Android emulator or the iOS Simulator, the computer
// set-up steps, keep-awake, adding another computer over SSH, and the Xcode
// licence. The installers, the step runner, the install jobs and the Xcode
// steps are their packages'; this file turns requests into their calls.
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/internal/core/config.h"
#include "agent/internal/ctl/ctl.h"
#include "agent/internal/ctl/setup.h"
#include "agent/internal/ctl/workspaces_req.h"
#include "agent/internal/headless/awake.h"
#include "agent/internal/headless/headless.h"
#include "agent/internal/machine/machine.h"
#include "agent/internal/remote/jobs.h"
#include "agent/internal/remote/remote.h"
#include "agent/internal/xcode/xcode.h"
#include "pkg/base/file.h"
#include "pkg/base/json.h"
#include "pkg/base/jsonargs.h"
#include "pkg/base/platform.h"
#include "pkg/base/stop.h"
#include "quenlor/v1/control.pb.h"

namespace quenlor::ctl {

namespace {

using nlohmann::ordered_json;

constexpr uint64_t kAndroidFreeBytes = uint64_t{8} << 30;
constexpr std::chrono::seconds kScanDeadline{40};
constexpr std::chrono::seconds kProbeDeadline{20};

/// The answer of an emulator set-up status, and the record the desktop
/// application's set-up starts its progress file with.
struct SetupStatus {
  bool running = false;
  std::string message;
  std::string error;
  bool canInstall = false;
  bool supported = false;
  std::string blocker;
  bool fixOnComputer = false;
  std::optional<emulator::AccelFix> fix;
  std::string reason;
};

std::string statusJSON(const SetupStatus& s) {
  ordered_json j = ordered_json::object();
  j["running"] = s.running;
  j["message"] = s.message;
  if (!s.error.empty()) j["error"] = s.error;
  j["canInstall"] = s.canInstall;
  j["supported"] = s.supported;
  if (!s.blocker.empty()) j["blocker"] = s.blocker;
  if (s.fixOnComputer) j["fixOnComputer"] = true;
  if (s.fix) {
    ordered_json f = ordered_json::object();
    f["title"] = s.fix->Title;
    f["intro"] = s.fix->Intro;
    f["steps"] = s.fix->Steps;
    f["note"] = s.fix->Note;
    j["fix"] = std::move(f);
  }
  if (!s.reason.empty()) j["reason"] = s.reason;
  return base::EncodeJSON(j);
}

base::Result<sysinfo::Disk> homeDisk(const SetupProbes& p) { return p.home_disk ? p.home_disk() : sysinfo::HomeDisk(); }
bool noEmulator(const SetupProbes& p) { return p.no_emulator ? p.no_emulator() : sysinfo::Get().NoEmulator; }
bool nativeARM64(const SetupProbes& p) { return p.native_arm64 ? p.native_arm64() : sysinfo::NativeARM64(); }
std::optional<emulator::AccelFix> accelProblem(const SetupProbes& p) {
  return p.accel ? p.accel() : emulator::AndroidAccelProblem();
}

/// The desktop application runs this agent and installs the emulators itself.
bool desktopPresent() { return !base::Getenv("QUENLOR_DESKTOP_IPC").empty(); }

/// The request object of the "remote_" operations: a job id beside the
/// fields of an install request.
struct RemoteBody {
  std::string id;
  remote::Request req;
};

base::Result<RemoteBody> parseRemoteBody(std::string_view body) {
  RemoteBody out;
  if (body.empty()) return out;
  auto obj = base::ParseArgsObject(body);
  if (!obj || !base::ReadArg(*obj, "id", out.id)) return base::Fail("bad request");
  auto req = remote::ParseRequest(body);
  if (!req) return base::Fail("bad request");
  out.req = std::move(*req);
  return out;
}

std::string stepsAnswer(machine::Manager& m) {
  std::string out = "{\"steps\":[";
  bool first = true;
  for (const machine::Step& s : m.List()) {
    if (!first) out += ',';
    first = false;
    out += machine::StepJSON(s);
  }
  out += "]}";
  return out;
}

}  // namespace

std::string androidLowDisk(const base::Result<sysinfo::Disk>& disk) {
  if (!disk || disk->TotalBytes == 0 || disk->FreeBytes >= kAndroidFreeBytes) return "";
  char gb[32];
  std::snprintf(gb, sizeof gb, "%.1f", static_cast<double>(disk->FreeBytes) / static_cast<double>(uint64_t{1} << 30));
  return std::string("The Android emulator needs about 8 GB free while it installs; this computer has ") + gb +
         " GB. Free up space (\"Free up space\" on Home), then Check again.";
}

std::string androidUnsupportedReason(bool native_arm64) {
  if (native_arm64)
    return "Google's Android emulator doesn't run on ARM computers like this one. Use a real Android phone instead "
           "(More tools \u2192 Install).";
  return "The Android emulator can't run on this computer. Use a real Android phone instead (More tools \u2192 "
         "Install).";
}

base::Result<std::string> emulatorSetupOp(const std::string& cfg_dir, const std::string& cfg_path,
                                          const SetupProbes& probes, std::string_view op) {
  if (cfg_dir.empty()) return base::Fail("this computer's settings folder isn't available");
  const size_t at = op.find("_setup_");
  const std::string_view part = at == std::string_view::npos ? op : op.substr(0, at);
  const std::string_view action = at == std::string_view::npos ? std::string_view() : op.substr(at + 7);
  if ((part != "android" && part != "ios") || (action != "start" && action != "status"))
    return base::Fail("unknown setup op " + std::string(op));

  const bool desktop = desktopPresent();
  const bool headless = !cfg_path.empty() && !headless::Dir().empty();
  const bool android = part == "android";
  const std::string progress = headless::ProgressPath(cfg_dir, part);

  if (action == "start") {
    if (android) {
      if (noEmulator(probes)) return base::Fail(androidUnsupportedReason(nativeARM64(probes)));
      if (std::string low = androidLowDisk(homeDisk(probes)); !low.empty()) return base::Fail(std::move(low));
    } else if (std::string blocker = machine::IOSSimBlocker(); !blocker.empty()) {
      return base::Fail(std::move(blocker));
    }
    if (desktop) {
      // The desktop application reads this agent's log lines, sees the
      // request and runs the installer, which goes on writing the same file.
      SetupStatus starting;
      starting.running = true;
      starting.message = "Starting\u2026";
      if (auto s = base::WriteFileAtomic(progress, statusJSON(starting), 0600); !s) return base::Fail(s.error());
      base::DefaultLogger().Warn(android ? "android_setup_requested" : "ios_setup_requested");
      return std::string("{}");
    }
    if (!headless) return base::Fail("this computer has no Quenlor installer to add the emulator with");
    // Two installers of one component at once would work on the same
    // folders: the check and the start are one step within this agent.
    static std::mutex startMu;
    std::lock_guard lock(startMu);
    if (!headless::ComponentRunning(cfg_dir, part)) {
      if (auto s = headless::StartSetup(cfg_path, part); !s) return base::Fail(s.error());
    }
    return std::string("{}");
  }

  SetupStatus st;
  const headless::Progress p = headless::ReadProgress(progress);
  st.running = p.running;
  st.message = p.message;
  st.error = p.error;
  st.canInstall = desktop || headless;
  if (android) {
    st.supported = !noEmulator(probes);
    if (!st.supported) st.reason = androidUnsupportedReason(nativeARM64(probes));
    if (st.supported && !st.running) {
      if (auto fix = accelProblem(probes)) {
        st.blocker = fix->Text();
        st.fixOnComputer = true;
        st.fix = std::move(fix);
      } else if (std::string low = androidLowDisk(homeDisk(probes)); !low.empty() && st.canInstall) {
        st.blocker = std::move(low);
        st.fixOnComputer = true;
      }
    }
  }
  return statusJSON(st);
}

std::function<base::Result<std::string>(std::string_view op)> EmulatorSetup(std::string notify_socket,
                                                                             std::string config_path,
                                                                             SetupProbes probes) {
  std::string dir = notify_socket.empty() ? std::string() : base::DirName(notify_socket);
  return [dir = std::move(dir), path = std::move(config_path), probes = std::move(probes)](std::string_view op) {
    return emulatorSetupOp(dir, path, probes, op);
  };
}

base::Result<std::string> Ctl::emulatorSetup(std::string_view op) {
  return emulatorSetupOp(ConfigDir, ConfigPath, Probes, op);
}

base::Result<std::string> Ctl::computerSetupOp(std::string_view op, std::string_view body) {
  if (ConfigPath.empty()) return base::Fail("this computer's settings file isn't available");
  std::string id, value;
  auto obj = base::ParseArgsObject(body);
  if (!obj || !base::ReadArg(*obj, "id", id) || !base::ReadArg(*obj, "value", value)) return base::Fail("bad request");
  if (!SetupSteps) return base::Fail("computer set-up isn't available on this agent");
  machine::Manager* m = SetupSteps.get();
  base::Status s = base::Ok();
  if (op == "setup_run")
    s = m->Run(id);
  else if (op == "setup_input")
    s = m->Input(id, value);
  else if (op == "setup_cancel")
    s = m->Cancel(id);
  else if (op != "setup_list")
    return base::Fail("unknown setup op " + std::string(op));
  if (!s) return base::Fail(s.error());
  return stepsAnswer(*m);
}

base::Result<std::string> Ctl::keepAwakeOp(std::string_view op, std::string_view body) {
  auto answer = [this] {
    const std::string mode = KeepAwake ? KeepAwake->Mode() : std::string();
    ordered_json j = ordered_json::object();
    j["available"] = !mode.empty();
    j["mode"] = mode;
    j["systemSettings"] = !headless::RestoreSleepScript().empty();
    return base::EncodeJSON(j);
  };
  if (op == "keep_awake_get") return answer();
  if (op != "keep_awake_set") return base::Fail("unknown keep-awake op " + std::string(op));
  // Only an agent that keeps the computer awake itself stored a mode; the
  // desktop application or the managed service owns it otherwise.
  if (!KeepAwake || KeepAwake->Mode().empty())
    return base::Fail("this computer's Quenlor app has its own keep-awake setting");
  std::string mode;
  auto obj = base::ParseArgsObject(body);
  if (!obj || !base::ReadArg(*obj, "mode", mode)) return base::Fail("bad request");
  if (!headless::ValidAwakeMode(mode)) return base::Fail("keep-awake mode must be always, working or off");
  if (ConfigPath.empty()) return base::Fail("this computer's settings file isn't available");
  auto cfg = core::Load(ConfigPath);
  if (!cfg) return base::Fail(cfg.error());
  cfg->SetPath(ConfigPath);
  cfg->KeepAwake = mode;
  if (auto s = cfg->Save(); !s) return base::Fail(s.error());
  KeepAwake->SetMode(mode);
  Log.Info("keep-awake mode set", {{"mode", mode}});
  return answer();
}

base::Result<std::string> Ctl::remoteOp(std::string_view op, std::string_view body) {
  // The body carries passwords, keys and the account token: it is handed on
  // and never logged or echoed.
  auto b = parseRemoteBody(body);
  if (!b) return base::Fail(b.error());
  if (op == "remote_scan") {
    base::DeadlineStop deadline(base::Stop(), kScanDeadline);
    auto r = remote::Scan(deadline.stop());
    if (!r) return base::Fail(r.error());
    if (r->found.empty() && r->err && !deadline.Expired()) return base::Fail(*r->err);
    std::string out = "{\"found\":[";
    for (size_t i = 0; i < r->found.size(); ++i) {
      if (i) out += ',';
      out += remote::FoundJSON(r->found[i]);
    }
    out += "]}";
    return out;
  }
  if (op == "remote_probe") {
    const int port = b->req.Port == 0 ? 22 : b->req.Port;
    base::DeadlineStop deadline(base::Stop(), kProbeDeadline);
    auto k = remote::Probe(deadline.stop(), b->req.Host, port);
    if (!k) return base::Fail(k.error());
    k->OS = remote::GuessOS(k->Banner);
    return remote::HostKeyJSON(*k);
  }
  const bool job = op == "remote_start" || op == "remote_status" || op == "remote_cancel";
  if (job && !RemoteJobs) return base::Fail("adding another computer isn't available on this agent");
  if (op == "remote_start") {
    auto id = RemoteJobs->Start(std::move(b->req));
    if (!id) return base::Fail(id.error());
    ordered_json j = ordered_json::object();
    j["id"] = *id;
    return base::EncodeJSON(j);
  }
  if (op == "remote_status") {
    auto st = RemoteJobs->Get(b->id);
    if (!st) return base::Fail(st.error());
    return remote::StatusJSON(*st);
  }
  if (op == "remote_cancel") {
    RemoteJobs->Cancel(b->id);
    return std::string("{}");
  }
  return base::Fail("unknown remote op " + std::string(op));
}

void Ctl::xcodeSetupStatus(uint64_t id) {
  go([this, id] {
    // Off a Mac both flags are false: there is nothing to accept.
    const xcode::Status st = xcode::Check();
    v1::CtlResponse resp;
    resp.set_req_id(id);
    auto* out = resp.mutable_xcode_setup_status_result();
    out->set_license_needed(st.LicenseNeeded);
    out->set_first_launch_needed(st.FirstLaunchNeeded);
    send(resp);
  });
}

void Ctl::xcodeSetupAccept(uint64_t id, std::string password) {
  go([this, id, password = std::move(password)] {
    // No deadline: the step waits for the installer as long as it takes.
    auto st = XcodeAccept ? XcodeAccept(base::Stop(), password) : xcode::Accept(base::Stop(), password);
    if (!st) {
      const bool denied = st.error().Is(xcode::kWrongPassword) || st.error().Is(xcode::kNotAdmin);
      return sendError(id, denied ? kCodePermissionDenied : kCodeInternal, st.error().message());
    }
    Log.Info("xcode setup accepted",
             {{"license_needed", st->LicenseNeeded}, {"first_launch_needed", st->FirstLaunchNeeded}});
    v1::CtlResponse resp;
    resp.set_req_id(id);
    auto* out = resp.mutable_xcode_setup_status_result();
    out->set_license_needed(st->LicenseNeeded);
    out->set_first_launch_needed(st->FirstLaunchNeeded);
    send(resp);
  });
}

}  // namespace quenlor::ctl
