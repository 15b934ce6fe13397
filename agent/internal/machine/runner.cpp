// The real computer's Env and the environment of step scripts.
#include "agent/internal/machine/runner.h"

#include <fcntl.h>
#include <glob.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include "agent/internal/exec/env.h"
#include "agent/internal/exec/lookpath.h"
#include "agent/internal/exec/toolchain.h"
#include "agent/internal/xcode/xcode.h"
#include "pkg/base/file.h"
#include "pkg/base/format.h"
#include "pkg/base/process.h"
#include "pkg/base/strings.h"

namespace quenlor::machine {
namespace {

std::string GOOS() {
  struct utsname u {};
  if (::uname(&u) != 0) return "";
  std::string s = base::ToLower(u.sysname);
  return s;
}

std::string Out(const std::string& program, const std::vector<std::string>& args,
                std::chrono::seconds limit = std::chrono::seconds(20)) {
  base::Command cmd;
  cmd.program = program;
  cmd.args = args;
  auto r = base::RunCapture(cmd, limit);
  if (!r || !r->status.ok()) return "";
  return std::string(base::TrimSpace(r->out));
}

bool Look(const std::string& name) {
  if (base::HasPrefix(name, "/")) return base::FileExists(name);
  return exec::LookPath(name, {"PATH=" + base::Getenv("PATH")}).has_value();
}

bool OpensRW(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

bool GlobAny(const std::string& pattern) {
  glob_t g{};
  int rc = ::glob(pattern.c_str(), GLOB_NOSORT, nullptr, &g);
  bool any = rc == 0 && g.gl_pathc > 0;
  ::globfree(&g);
  return any;
}

bool IOSRuntimeReady(const std::string& goos) {
  if (goos != "darwin") return false;
  base::Command cmd;
  cmd.program = "/usr/bin/xcrun";
  cmd.args = {"simctl", "list", "runtimes", "-j"};
  auto r = base::RunCapture(cmd, std::chrono::seconds(20));
  if (!r || !r->status.ok()) return false;
  return xcode::HasIOSRuntime(r->out);
}

}  // namespace

Env RealEnv(const std::string& cfg_path, const Host& host) {
  Env e;
  e.goos = GOOS();
  e.headless = host.install_dir && !host.install_dir().empty();
  e.desktop = !base::Getenv("QUENLOR_DESKTOP_IPC").empty();
  e.cfg_path = cfg_path;
  e.toolchain = host.toolchain_dir ? host.toolchain_dir() : "";
  e.restore_sleep_script = host.restore_sleep_script ? host.restore_sleep_script() : "";
  e.look = Look;
  e.exists = base::FileExists;
  e.out = [](const std::string& p, const std::vector<std::string>& a) { return Out(p, a); };
  e.opens_rw = OpensRW;
  e.glob_any = GlobAny;
  e.getenv = [](const std::string& k) { return base::Getenv(k.c_str()); };
  e.has_emulator = [cfg_path](const std::string& platform) { return HasEmulator(cfg_path, platform); };
  std::string goos = e.goos;
  e.xcode_setup_needed = [] {
    xcode::Status st = xcode::Check();
    return st.LicenseNeeded || st.FirstLaunchNeeded;
  };
  e.ios_runtime_ready = [goos] { return IOSRuntimeReady(goos); };
  return e;
}

std::vector<std::string> ScriptEnv(const Host& host) {
  // The toolchain's entries win over ours (its PATH puts the toolchain first).
  std::vector<std::string> env = exec::MergeEnv(exec::Environ(), exec::ToolchainEnv());
  const std::string path = base::EnvPath(env).value_or(base::Getenv("PATH"));
  return exec::MergeEnv(std::move(env),
                        {
                            "PATH=" + path + ":/opt/homebrew/bin:/usr/local/bin:/usr/sbin:/sbin",
                            "QUENLOR_TOOLCHAIN=" + (host.toolchain_dir ? host.toolchain_dir() : std::string()),
                            "QUENLOR_HEADLESS_DIR=" + (host.install_dir ? host.install_dir() : std::string()),
                            "HOMEBREW_NO_ENV_HINTS=1",
                        });
}

std::vector<std::string> StepExtraEnv(const Def& def, const std::string& sudo, const base::Stop& stop) {
  std::vector<std::string> extra = {"SUDO=" + sudo};
  if (def.id == "xcode") {
    std::string version = xcode::LatestXcodeFor(stop, xcode::MacOSVersion());
    if (!version.empty()) extra.push_back("QUENLOR_XCODE_VERSION=" + version);
  }
  return extra;
}

base::Result<Ready> CheckRunnable(const Def& def, const Env& env, bool done_ok) {
  CheckResult r = def.check(env);
  if (r.state.empty()) return base::Fail("this step doesn't apply to this computer");
  if (r.state == "blocked") return base::Fail(r.message);
  if (r.state == "done") {
    if (done_ok) return Ready{true};
    return base::Fail(def.title + " is already set up.");
  }
  return Ready{false};
}

}  // namespace quenlor::machine

namespace quenlor::machine {

std::string IOSSimBlocker() {
  if (GOOS() != "darwin") return "The iOS Simulator needs a Mac.";
  Env e = RealEnv("", Host{});
  std::vector<std::string> missing;
  if (!XcodeInstalled(e)) {
    missing.push_back("Xcode");
  } else {
    if (e.xcode_setup_needed()) missing.push_back("the Xcode license");
    if (!e.ios_runtime_ready()) missing.push_back("the iOS Simulator download");
  }
  if (BrewPath(e).empty()) missing.push_back("Homebrew");
  if (missing.empty()) return "";
  std::string list;
  for (size_t i = 0; i < missing.size(); i++) {
    list += (i == 0 ? "" : (i + 1 == missing.size() ? " and " : ", ")) + missing[i];
  }
  return "The iOS Simulator needs " + list + " first (Computer setup).";
}

}  // namespace quenlor::machine
