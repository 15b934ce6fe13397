// The engine's environment on this computer: folders, programs, the process
// list and what programs hold open.
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "agent/internal/cleanup/internal.h"
#include "agent/internal/exec/lookpath.h"
#include "agent/internal/inuse/inuse.h"
#include "pkg/base/file.h"
#include "pkg/base/platform.h"
#include "pkg/base/process.h"
#include "pkg/base/strings.h"
#include "pkg/safepath/safepath.h"

extern char** environ;

namespace quenlor::cleanup {

namespace {

std::vector<std::string> ownEnviron() {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

/// Adds a process name and the names derived from it.
void addName(std::set<std::string>& out, std::string name) {
  name = base::ToLower(name);
  if (base::HasSuffix(name, ".exe")) name.resize(name.size() - 4);
  if (name.empty()) return;
  if (name == "studio64" || name == "studio" || name == "studio.sh") out.insert("androidstudio");
  if (name == "java" || name == "javaw") out.insert("gradledaemon");
  out.insert(std::move(name));
}

/// The lower-case names of this system's processes: the kernel's short name
/// and the base name of the program each was started as.
std::set<std::string> runningProcesses() {
  std::set<std::string> out;
  auto pids = ListDir("/proc");
  if (!pids) return out;
  for (const std::string& pid : *pids) {
    if (pid.empty() || pid[0] < '0' || pid[0] > '9') continue;
    const std::string dir = "/proc/" + pid;
    if (auto comm = base::ReadFile(dir + "/comm", 4096)) addName(out, std::string(base::TrimSpace(*comm)));
    if (auto cmd = base::ReadFile(dir + "/cmdline", 1 << 16); cmd && !cmd->empty()) {
      std::string argv0 = cmd->substr(0, cmd->find('\0'));
      addName(out, base::PathBase(argv0));
    }
  }
  return out;
}

/// Every path below the folders that a program of this user holds open,
/// plus the bound Unix sockets below them (a server listening there is
/// using the folder even when it holds nothing else open in it).
std::pair<std::set<std::string>, bool> openUnder(const std::vector<std::string>& folders) {
  std::vector<std::string> real;
  for (const std::string& f : folders)
    if (auto r = RealPath(f)) real.push_back(*r);
  inuse::Holders h = inuse::Find(real);
  std::pair<std::set<std::string>, bool> out{{}, h.ok};
  for (const inuse::Holder& x : h.holders) out.first.insert(x.path);
  std::ifstream unix("/proc/net/unix");
  std::string line;
  std::getline(unix, line);  // the heading
  while (std::getline(unix, line)) {
    const size_t slash = line.find(" /");
    if (slash == std::string::npos) continue;
    const std::string path = line.substr(slash + 1);
    for (const std::string& f : real)
      if (safepath::RelInside(f, path)) out.first.insert(path);
  }
  return out;
}

}  // namespace

std::vector<std::string> TempDirs(const std::string& os) {
  std::vector<std::string> out{base::TempDir()};
  if (os == "linux") {
    out.push_back("/tmp");
    out.push_back("/var/tmp");
  } else if (os == "darwin") {
    out.push_back("/private/tmp");
  }
  return out;
}

std::string ToolchainDir(const Env& env) {
  if (env.OS == "windows") {
    const std::string app = EnvVar(env, "APPDATA");
    return app.empty() ? "" : Join(app, {"quenlor", "toolchain"});
  }
  if (env.Home.empty()) return "";
  if (env.OS == "darwin") return Join(env.Home, {"Library", "Application Support", "quenlor", "toolchain"});
  return Join(env.Home, {".config", "quenlor", "toolchain"});
}

Env New(const std::string& filesRoot, const std::string& configDir) {
  Env env;
  env.Home = base::HomeDir().value_or("");
  env.OS = "linux";
  env.TempDirs = TempDirs(env.OS);
  env.Protected = {env.Home, filesRoot, configDir};
  env.LookPath = [](const std::string& name) { return exec::LookPath(name, ownEnviron()); };
  env.Output = [](const base::Stop& ctx, std::chrono::milliseconds limit, const std::string& program,
                  const std::vector<std::string>& args) -> base::Result<std::string> {
    base::Command c;
    c.program = program;
    c.args = args;
    auto out = base::RunCapture(c, limit, &ctx);
    if (!out) return base::Fail(out.error());
    if (!out->status.ok())
      return base::Fail(base::Error(program + ": " + out->status.ToString() +
                                    (out->err.empty() ? "" : ": " + std::string(base::TrimSpace(out->err)))));
    return std::string(base::TrimSpace(out->out));
  };
  env.Run = [](const base::Stop& ctx, const std::string& program,
               const std::vector<std::string>& args) -> base::Status {
    base::Command c;
    c.program = program;
    c.args = args;
    auto out = base::RunCapture(c, std::chrono::nanoseconds(0), &ctx);
    if (!out) return base::Fail(out.error());
    if (!out->status.ok())
      return base::Fail(base::Error(program + ": " + out->status.ToString() +
                                    (out->err.empty() ? "" : ": " + std::string(base::TrimSpace(out->err)))));
    return base::Ok();
  };
  env.Running = runningProcesses;
  env.OpenUnder = openUnder;
  env.Now = [] { return Clock::now(); };
  return env;
}

std::string ToolPath(const base::Stop& ctx, const Env& env, const std::string& tool,
                     const std::vector<std::string>& args) {
  if (!env.LookPath || !env.Output) return "";
  auto path = env.LookPath(tool);
  if (!path) return "";
  auto out = env.Output(ctx, std::chrono::seconds(10), *path, args);
  if (!out) return "";
  std::string first = out->substr(0, out->find('\n'));
  first = std::string(base::TrimSpace(first));
  if (first.empty() || first[0] != '/') return "";
  return first;
}

std::string MacOrXDGCache(const Env& env, const std::string& macName, const std::string& xdgName) {
  if (env.OS == "darwin") {
    if (env.Home.empty()) return "";
    if (xdgName == "uv") return Join(env.Home, {".cache", "uv"});
    return Join(env.Home, {"Library", "Caches", macName});
  }
  if (env.OS == "windows") return "";
  const std::string xdg = EnvVar(env, "XDG_CACHE_HOME");
  if (!xdg.empty()) return Join(xdg, {xdgName});
  if (env.Home.empty()) return "";
  return Join(env.Home, {".cache", xdgName});
}

std::vector<std::string> OldSimulatorLogs(const std::string& dir) {
  std::vector<std::string> out;
  for (const std::string& n : ListDir(dir).value_or(std::vector<std::string>{}))
    if (base::HasSuffix(n, ".prev.log")) out.push_back(Join(dir, {n}));
  return out;
}

}  // namespace quenlor::cleanup
