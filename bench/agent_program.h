// Starting the real agent program (QUENLOR_AGENT_BIN, defined by the
// benchmark's build) for a benchmark. Header-only.
#pragma once

#include <fcntl.h>

#include <string>
#include <vector>

#include "pkg/base/process.h"
#include "testsupport/tempdir.h"

namespace quenlor::benchsupport {

/// `quenlor-agent --config <config> run` with its home and XDG folders in
/// dir and its standard error written to agent.log there. *log_fd gets that
/// file's descriptor (or -1), which the caller closes once the agent has
/// stopped.
inline base::Result<base::Process> StartAgentProgram(const testsupport::TempDir& dir, const std::string& config,
                                                     int* log_fd) {
  *log_fd = ::open(dir.Join("agent.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  base::Command cmd;
  cmd.program = QUENLOR_AGENT_BIN;
  cmd.args = {"--config", config, "run"};
  cmd.env = std::vector<std::string>{"HOME=" + dir.path(), "XDG_CONFIG_HOME=" + dir.Join("config"),
                                     "XDG_DATA_HOME=" + dir.Join("data"), "PATH=/usr/bin:/bin"};
  cmd.err = base::Stdio::Fd(*log_fd);
  cmd.die_with_parent = true;
  return base::Process::Start(cmd);
}

}  // namespace quenlor::benchsupport
