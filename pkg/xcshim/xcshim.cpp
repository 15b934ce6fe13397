// The Xcode developer folder of this program's child processes.
#include "pkg/xcshim/xcshim.h"

#include <chrono>

#include "pkg/base/process.h"
#include "pkg/base/strings.h"
#include "pkg/xcshim/xcshim_internal.h"

extern char **environ;

namespace quenlor::xcshim {
namespace {

// pgrep and ps answer at once; idb kill waits for its companions to end.
constexpr std::chrono::seconds kProbeLimit{10};
constexpr std::chrono::seconds kKillLimit{30};

std::vector<std::string> OwnEnv() {
  std::vector<std::string> env;
  for (char **e = environ; e && *e; ++e) env.emplace_back(*e);
  return env;
}

// The words of a program's standard output, or none when it cannot run or
// fails.
base::Command Cmd(std::string program, std::vector<std::string> args) {
  base::Command cmd;
  cmd.program = std::move(program);
  cmd.args = std::move(args);
  return cmd;
}

std::vector<std::string> OutputWords(base::Command cmd) {
  auto out = base::RunCapture(std::move(cmd), kProbeLimit);
  if (!out || !out->status.ok()) return {};
  std::vector<std::string> words;
  std::string_view rest = out->out;
  while (!rest.empty()) {
    size_t start = rest.find_first_not_of(" \t\r\n");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    size_t end = rest.find_first_of(" \t\r\n");
    words.emplace_back(rest.substr(0, end));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
  }
  return words;
}

}  // namespace

const std::string &DeveloperDir() {
  // Xcode exists only on macOS; this build has no developer folder to choose.
  static const std::string dir;
  return dir;
}

std::vector<std::string> Env(const std::optional<std::vector<std::string>> &env) {
  return internal::EnvWith(DeveloperDir(), env ? *env : OwnEnv());
}

void RestartStaleCompanions(const std::string &idb_path) {
  static std::once_flag once;
  internal::RestartStaleCompanions(once, DeveloperDir(), idb_path);
}

namespace internal {

std::vector<std::string> EnvWith(std::string_view dir, std::vector<std::string> env) {
  if (dir.empty()) return env;
  std::vector<std::string> out;
  out.reserve(env.size() + 1);
  for (auto &e : env)
    if (!base::HasPrefix(e, "DEVELOPER_DIR=")) out.push_back(std::move(e));
  out.push_back("DEVELOPER_DIR=" + std::string(dir));
  return out;
}

void RestartStaleCompanions(std::once_flag &once, std::string_view dir, const std::string &idb_path) {
  std::call_once(once, [&] {
    if (dir.empty() || idb_path.empty()) return;
    const std::string want = "DEVELOPER_DIR=" + std::string(dir);
    bool stale = false;
    for (const auto &pid : OutputWords(Cmd("pgrep", {"-x", "idb_companion"}))) {
      auto ps = base::RunCapture(Cmd("ps", {"-Eww", "-o", "command=", "-p", pid}), kProbeLimit);
      if (ps && ps->status.ok() && ps->out.find(want) == std::string::npos) {
        stale = true;
        break;
      }
    }
    if (!stale) return;
    base::Command kill = Cmd(idb_path, {"kill"});
    kill.env = EnvWith(dir, OwnEnv());
    (void)base::RunCapture(std::move(kill), kKillLimit);
  });
}

}  // namespace internal
}  // namespace quenlor::xcshim
