// Starting the real agent program (QUENLOR_AGENT_BIN, defined by the
// benchmark's build) for a benchmark. Header-only.
#pragma once

#include <fcntl.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/process.h"
#include "pkg/base/strings.h"
#include "testsupport/tempdir.h"

namespace quenlor::benchsupport {

/// `quenlor-agent --config <config> run` with its home and XDG folders in
/// dir and its standard error written to agent.log there. *log_fd gets that
/// file's descriptor (or -1), which the caller closes once the agent has
/// stopped. QUENLOR_BENCH_AGENT_UNDER, when set, is a command line (words
/// split at spaces) the agent runs under, such as a profiler's
/// (scripts/idle-order uses it).
inline base::Result<base::Process> StartAgentProgram(const testsupport::TempDir& dir, const std::string& config,
                                                     int* log_fd) {
  *log_fd = ::open(dir.Join("agent.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  base::Command cmd;
  cmd.program = QUENLOR_AGENT_BIN;
  cmd.args = {"--config", config, "run"};
  if (const char* under = std::getenv("QUENLOR_BENCH_AGENT_UNDER"); under && *under) {
    std::vector<std::string> words;
    for (std::string_view w : base::Fields(under)) words.emplace_back(w);
    words.push_back(cmd.program);
    words.insert(words.end(), cmd.args.begin(), cmd.args.end());
    cmd.program = words.front();
    cmd.args.assign(words.begin() + 1, words.end());
  }
  cmd.env = std::vector<std::string>{"HOME=" + dir.path(), "XDG_CONFIG_HOME=" + dir.Join("config"),
                                     "XDG_DATA_HOME=" + dir.Join("data"), "PATH=/usr/bin:/bin"};
  cmd.err = base::Stdio::Fd(*log_fd);
  cmd.die_with_parent = true;
  return base::Process::Start(cmd);
}

}  // namespace quenlor::benchsupport
