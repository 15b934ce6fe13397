#include "agent/internal/headless/headless.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <mutex>
#include <thread>

#include "agent/internal/headless/awake.h"
#include "agent/internal/headless/internal.h"
#include "pkg/base/file.h"
#include "pkg/base/format.h"
#include "pkg/base/json.h"
#include "pkg/base/platform.h"
#include "pkg/base/process.h"
#include "pkg/base/strings.h"

namespace quenlor::headless {

using base::JoinPath;

namespace {

constexpr std::string_view kAndroidApps =
    "com.google.android.apps.maps com.google.android.youtube com.google.android.gm com.google.android.apps.photos "
    "com.google.android.apps.docs com.google.android.videos com.google.android.apps.youtube.music "
    "com.google.android.apps.tachyon com.google.android.keep com.google.android.calendar "
    "com.google.android.apps.magazines";

constexpr size_t kTailBytes = 1500;
constexpr auto kProgressStale = std::chrono::seconds(7200);

/// A name that may stand inside double quotes of a command line: letters,
/// digits, blanks and ._- only (the names are ours, this keeps them so).
std::string SafeName(std::string_view s) {
  std::string out;
  for (char c : s)
    if (std::isalnum(static_cast<unsigned char>(c)) || c == ' ' || c == '.' || c == '_' || c == '-') out += c;
  return out;
}

std::string Q(std::string_view s) { return base::ShellQuote(s); }

}  // namespace

void TailBuffer::Write(std::string_view data) {
  buf_.append(data);
  if (buf_.size() > max_) buf_.erase(0, buf_.size() - max_);
}

bool HasEntry(const std::vector<core::EmulatorEntry>& list, const core::EmulatorEntry& e) {
  for (const auto& x : list)
    if (x.Name == e.Name && x.Platform == e.Platform && x.StreamPort == e.StreamPort && x.StreamKind == e.StreamKind &&
        x.Start == e.Start && x.Stop == e.Stop)
      return true;
  return false;
}

std::vector<core::EmulatorEntry> UpsertEntry(const std::vector<core::EmulatorEntry>& list,
                                             const core::EmulatorEntry& e) {
  std::vector<core::EmulatorEntry> out;
  for (const auto& x : list)
    if (x.Name != e.Name) out.push_back(x);
  out.push_back(e);
  return out;
}

bool FileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

std::string LogDir() {
  auto state = base::UserStateDir();
  if (!state || state->empty()) return JoinPath(base::TempDir(), "quenlor-" + std::to_string(::getuid()));
  return JoinPath(*state, "quenlor");
}

base::Status SpawnDetached(const std::string& log_path, const std::string& program,
                           const std::vector<std::string>& args) {
  int fd = ::open(log_path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail(base::PathError("open", log_path, errno));
  ::fchmod(fd, 0600);
  base::Command cmd;
  cmd.program = program;
  cmd.args = args;
  cmd.in = base::Stdio::Null();
  cmd.out = base::Stdio::Fd(fd);
  cmd.err = base::Stdio::Fd(fd);
  auto p = base::Process::Start(cmd);
  ::close(fd);
  if (!p) return base::Fail(p.error());
  // The exit status is not looked at; the wait only reaps the child.
  std::thread([proc = std::move(*p)]() mutable {
    base::SetThreadName("setup.wait");
    (void)proc.Wait();
  }).detach();
  return base::Ok();
}

std::string Dir() {
  auto exe = base::ExecutablePath();
  if (!exe) return "";
  std::string dir = base::DirName(*exe);
  return FileExists(JoinPath(dir, "install.sh")) ? dir : "";
}

std::string ToolchainDir() {
  auto data = base::UserDataDir();
  if (!data) return "";
  return JoinPath(JoinPath(*data, "quenlor"), "toolchain");
}

void ApplyAndroidEnv() {
  const std::string tc = ToolchainDir();
  if (tc.empty() || !base::IsDir(JoinPath(tc, "android-sdk"))) return;
  const std::string user = JoinPath(tc, "android-user");
  if (base::Getenv("ANDROID_USER_HOME").empty()) ::setenv("ANDROID_USER_HOME", user.c_str(), 1);
  if (base::Getenv("ANDROID_AVD_HOME").empty()) ::setenv("ANDROID_AVD_HOME", JoinPath(user, "avd").c_str(), 1);
}

std::string ProgressPath(std::string_view cfg_dir, std::string_view part) {
  return JoinPath(cfg_dir, std::string(part) + "-setup.json");
}

void WriteProgress(const std::string& path, bool running, std::string_view message, std::string_view error) {
  nlohmann::ordered_json j;
  j["running"] = running;
  j["message"] = std::string(message);
  if (!error.empty()) j["error"] = std::string(error);
  (void)base::WriteFileAtomic(path, base::EncodeJSON(j), 0600);
}

Progress ReadProgress(const std::string& path) {
  Progress p;
  auto text = base::ReadFile(path, 1 << 20);
  if (!text) return p;
  auto j = base::ParseJSON(*text);
  if (!j || !j->is_object()) return p;
  p.running = base::GetBool(*j, "running").value_or(false);
  p.message = base::GetString(*j, "message").value_or("");
  p.error = base::GetString(*j, "error").value_or("");
  return p;
}

bool ComponentRunning(std::string_view cfg_dir, std::string_view part) {
  const std::string path = ProgressPath(cfg_dir, part);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  if (std::time(nullptr) - st.st_mtime > kProgressStale.count()) return false;
  auto text = base::ReadFile(path, 1 << 20);
  if (!text) return false;
  auto j = base::ParseJSON(*text);
  if (!j || !j->is_object()) return false;
  return base::GetBool(*j, "running").value_or(false);
}

bool SetupRunning(std::string_view cfg_dir) {
  return ComponentRunning(cfg_dir, "android") || ComponentRunning(cfg_dir, "ios");
}

base::Status StartSetup(const std::string& cfg_path, std::string_view part) {
  if (Dir().empty()) return base::Fail("this computer has no Quenlor installer to add tools with");
  auto exe = base::ExecutablePath();
  if (!exe) return base::Fail(exe.error());
  const std::string cfg_dir = base::DirName(cfg_path);
  const std::string progress = ProgressPath(cfg_dir, part);
  WriteProgress(progress, true, "Starting…", "");
  auto st = SpawnDetached(JoinPath(cfg_dir, "setup-" + std::string(part) + ".log"), *exe,
                          {"--config", cfg_path, "setup", std::string(part), "--progress", progress});
  if (!st) {
    WriteProgress(progress, false, "", st.error().message());
    return st;
  }
  return base::Ok();
}

namespace {

/// Runs the installer script, its output to out and tail; the stop kills it.
base::Status RunScript(const base::Stop& stop, const std::vector<std::string>& args, std::ostream& out,
                       TailBuffer& tail) {
  base::Command cmd;
  cmd.program = "bash";
  cmd.args = args;
  cmd.in = base::Stdio::Null();
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return base::Fail(base::ErrnoError(errno).Wrap("pipe"));
  cmd.out = base::Stdio::Fd(fds[1]);
  cmd.err = base::Stdio::Fd(fds[1]);
  auto p = base::Process::Start(cmd);
  ::close(fds[1]);
  if (!p) {
    ::close(fds[0]);
    return base::Fail(p.error());
  }
  auto sub = stop.OnRaise([&p] { (void)p->Signal(SIGKILL); });
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::string_view chunk(buf, static_cast<size_t>(n));
    out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    out.flush();
    tail.Write(chunk);
  }
  ::close(fds[0]);
  auto status = p->Wait();
  sub.Reset();
  if (!status) return base::Fail(status.error());
  if (stop.Raised()) return base::Fail(base::Error("canceled").WithKind("canceled"));
  if (!status->ok()) return base::Fail(status->ToString());
  return base::Ok();
}

}  // namespace

base::Result<bool> Setup(const base::Stop& stop, std::string_view part, const std::string& cfg_path,
                         const std::string& progress_path, std::ostream& out) {
  if (part != "android" && part != "ios") return base::Fail(base::Errorf("unknown part %q (android or ios)", part));
  const std::string dir = Dir();
  if (dir.empty())
    return base::Fail(
        "this isn't a headless install (no install.sh beside quenlor); the desktop app installs these tools from its "
        "Dependencies screen");
  std::vector<std::string> args{JoinPath(dir, "install.sh"), "--add", std::string(part)};
  if (!progress_path.empty()) {
    args.push_back("--progress");
    args.push_back(progress_path);
  }
  TailBuffer tail(kTailBytes);
  if (auto st = RunScript(stop, args, out, tail); !st)
    return base::Fail(base::Error(st.error().message() + "\n" + std::string(base::TrimSpace(tail.text())), st.error()));

  auto cfg = core::Load(cfg_path);
  if (!cfg) return base::Fail(cfg.error());
  core::EmulatorEntry entry;
  if (part == "ios") {
    const std::string iossim = JoinPath(dir, "iossim");
    if (!base::IsRegularFile(iossim)) return false;
    entry = IOSEntry(iossim, "iPhone 15", 8100);
  } else {
    const std::string tc = ToolchainDir();
    const std::string emu = JoinPath(tc, "android-sdk/emulator/emulator");
    const std::string mirror = JoinPath(tc, "ws-scrcpy");
    if (!base::IsRegularFile(emu) || !base::IsRegularFile(JoinPath(mirror, ".quenlor-installed"))) return false;
    entry = AndroidEntry(emu, JoinPath(tc, "android-sdk/platform-tools/adb"), mirror, "quenlor-avd", 8000,
                         base::DirName(cfg_path));
  }
  if (HasEntry(cfg->Emulators, entry)) return false;
  cfg->Emulators = UpsertEntry(cfg->Emulators, entry);
  if (auto st = cfg->Save(); !st) return base::Fail(base::Errorf("save config: %w", st.error()));
  return true;
}

core::EmulatorEntry AndroidEntry(std::string_view emulator, std::string_view adb, std::string_view mirror_dir,
                                 std::string_view avd, int port, std::string_view cfg_dir) {
  // Logs go to the per-user state folder, never to fixed names in /tmp,
  // and every path stands in the command quoted.
  const std::string logs = LogDir();
  const std::string a = Q(adb);
  const std::string p = std::to_string(port);
  const std::string declutter = JoinPath(cfg_dir, "emulator-declutter-off");
  std::string start = "mkdir -p " + Q(logs) + " 2>/dev/null; " + Q(emulator) + " -avd \"${QUENLOR_AVD:-" +
                      SafeName(avd) + "}\" -no-boot-anim -gpu swiftshader_indirect >" +
                      Q(JoinPath(logs, "emulator.log")) + " 2>&1 & " + a +
                      " -e wait-for-device && { for i in $(seq 1 180); do [ \"$(" + a +
                      " -e shell getprop sys.boot_completed 2>/dev/null | tr -d '\\r')\" = 1 ] && break; sleep 1; "
                      "done ; " +
                      a +
                      " -e shell 'rm -f /data/local/tmp/ws_scrcpy.pid; pkill -f com.genymobile.scrcp[y]' >/dev/null "
                      "2>&1 ; [ ! -f " +
                      Q(declutter) + " ] && ( for p in " + std::string(kAndroidApps) + "; do " + a +
                      " -e shell pm disable-user --user 0 $p >/dev/null 2>&1; done & ) ; cd " + Q(mirror_dir) +
                      " && { ABI=$(node -p process.versions.modules 2>/dev/null); [ \"$(cat .quenlor-node-abi "
                      "2>/dev/null)\" = \"$ABI\" ] || { npm rebuild node-pty >" +
                      Q(JoinPath(logs, "wsscrcpy-rebuild.log")) +
                      " 2>&1 && echo \"$ABI\" > .quenlor-node-abi; } ; ( WS_SCRCPY_PORT=" + p +
                      " nohup npm start >" + Q(JoinPath(logs, "wsscrcpy.log")) + " 2>&1 & ) ; } ; }";
  std::string stop = a + " -e emu kill 2>/dev/null; { lsof -ti tcp:" + p +
                     " -sTCP:LISTEN 2>/dev/null || fuser -n tcp " + p +
                     " 2>/dev/null; } | xargs kill 2>/dev/null; pkill -f '[w]s-scrcpy' 2>/dev/null; true";
  return core::EmulatorEntry{.Name = "Android Emulator",
                             .Platform = "android",
                             .StreamPort = port,
                             .StreamKind = "ws-scrcpy",
                             .Start = std::move(start),
                             .Stop = std::move(stop)};
}

core::EmulatorEntry IOSEntry(std::string_view iossim, std::string_view device, int port) {
  const std::string logs = LogDir();
  const std::string p = std::to_string(port);
  const std::string dev = SafeName(device);
  std::string start = "mkdir -p " + Q(logs) + " 2>/dev/null; DEV=\"${QUENLOR_AVD:-" + dev +
                      "}\"; /usr/bin/xcrun simctl boot \"$DEV\" 2>/dev/null; nohup " + Q(iossim) + " --listen :" + p +
                      " --udid \"$DEV\" >" + Q(JoinPath(logs, "iossim.log")) + " 2>&1 &";
  std::string stop = "lsof -ti tcp:" + p +
                     " -sTCP:LISTEN 2>/dev/null | xargs kill 2>/dev/null; /usr/bin/xcrun simctl shutdown "
                     "\"${QUENLOR_AVD:-" +
                     dev + "}\" 2>/dev/null; true";
  return core::EmulatorEntry{.Name = "iOS Simulator",
                             .Platform = "ios",
                             .StreamPort = port,
                             .StreamKind = "simple",
                             .Start = std::move(start),
                             .Stop = std::move(stop)};
}

std::string RestoreSleepScript() {
  const std::string dir = Dir();
  if (dir.empty()) return "";
  const std::string path = JoinPath(dir, "restore-sleep-settings.sh");
  return FileExists(path) ? path : "";
}

base::Status RestartService() { return SystemPlatform()->RestartService(); }

bool Supervised() { return base::Getenv("QUENLOR_HEADLESS") == "1"; }

bool ValidAwakeMode(std::string_view mode) { return mode == "always" || mode == "working" || mode == "off"; }

}  // namespace quenlor::headless
