#include "agent/internal/git/spawn.h"

#include <limits>
#include <utility>

#include "pkg/base/process.h"
#include "pkg/base/strings.h"

namespace quenlor::git {

std::string RunOutcome::FailureText() const {
  if (!started) return start_error;
  base::ExitStatus st;
  st.code = code;
  st.signal = signal;
  return st.ToString();
}

void SetEnv(std::vector<std::string>& env, std::string entry) {
  const size_t eq = entry.find('=');
  const std::string_view key = std::string_view(entry).substr(0, eq == std::string::npos ? entry.size() : eq + 1);
  for (auto& e : env) {
    if (std::string_view(e).substr(0, key.size()) == key) {
      e = std::move(entry);
      return;
    }
  }
  env.push_back(std::move(entry));
}

RunOutcome SpawnCapture(const std::string& program, const std::vector<std::string>& args, const std::string& dir,
                        const std::vector<std::string>& env, std::string_view input,
                        std::chrono::nanoseconds limit, int dir_fd, int confinement) {
  base::Command cmd;
  cmd.program = program;
  cmd.args = args;
  cmd.env = env;
  cmd.dir = dir;
  cmd.dir_fd = dir_fd;
  cmd.write_confinement = confinement;
  base::CaptureOptions opts;
  opts.timeout = limit;
  opts.max_output = std::numeric_limits<size_t>::max();
  opts.input = input;
  // Git's helpers (ssh, credential helpers) may outlive it holding the pipes.
  opts.until_exit = true;
  auto got = base::RunCapture(std::move(cmd), opts);
  RunOutcome r;
  if (!got) {
    const base::Error& e = got.error();
    if (e.Is("timeout")) {
      r.started = true;
      r.timed_out = true;
    } else if (const base::Error* exec = e.Find("exec"); exec && exec->cause()) {
      r.start_error = "exec: \"" + program + "\": " + exec->cause()->message();
    } else {
      r.start_error = e.message();
    }
    return r;
  }
  r.started = true;
  r.code = got->status.code;
  r.signal = got->status.signal;
  r.out = std::move(got->out);
  r.err = std::move(got->err);
  return r;
}

}  // namespace quenlor::git
