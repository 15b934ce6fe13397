// The runners bound to the headless set-up: the real Host and the `setup
// <step>` runner in this terminal.
#include <csignal>
#include <iostream>

#include "agent/internal/exec/env.h"
#include "agent/internal/headless/headless.h"
#include "agent/internal/machine/machine.h"
#include "agent/internal/machine/runner.h"
#include "pkg/base/file.h"
#include "pkg/base/format.h"
#include "pkg/base/process.h"

namespace quenlor::machine {

Host RealHost() {
  Host h;
  h.install_dir = [] { return headless::Dir(); };
  h.toolchain_dir = [] { return headless::ToolchainDir(); };
  h.restore_sleep_script = [] { return headless::RestoreSleepScript(); };
  h.start_setup = [](const std::string& cfg_path, std::string_view part) {
    return headless::StartSetup(cfg_path, part);
  };
  h.progress = [](const std::string& cfg_path, std::string_view part) {
    std::string dir = base::DirName(cfg_path);
    headless::Progress p = headless::ReadProgress(headless::ProgressPath(dir, part));
    PartProgress out;
    out.running = headless::ComponentRunning(dir, part);
    out.message = p.message;
    out.error = p.error;
    return out;
  };
  return h;
}

Manager::Manager(std::string cfg_path, base::Logger log) : Manager(std::move(cfg_path), std::move(log), RealHost()) {}

base::Status RunTerminal(const base::Stop& stop, const std::string& cfg_path, std::string_view step) {
  auto defs = Defs();
  const Def* def = FindDef(defs, step);
  if (!def || !def->script)
    return base::Fail(base::Error(base::Format("unknown setup step %q", step)).WithKind(std::string(kUnknownStep)));
  Host host = RealHost();
  Env env = RealEnv(cfg_path, host);
  auto ready = CheckRunnable(*def, env, true);
  if (!ready) return base::Fail(ready.error());
  if (ready->done) {
    std::cout << def->title << " is already set up." << std::endl;
    return base::Ok();
  }
  base::Command cmd;
  cmd.program = "/bin/bash";
  cmd.args = {"-c", def->script(env)};
  cmd.env = exec::MergeEnv(ScriptEnv(host), StepExtraEnv(*def, "sudo", stop));
  cmd.in = base::Stdio::Inherit();
  cmd.out = base::Stdio::Inherit();
  cmd.err = base::Stdio::Inherit();
  // The script stays in the terminal's foreground group, so that sudo and the
  // tools can read their answers from it.
  cmd.new_group = false;
  std::cout.flush();
  auto proc = base::Process::Start(cmd);
  if (!proc) return base::Fail(proc.error());
  auto sub = stop.OnRaise([p = &*proc] { (void)p->SignalProcess(SIGTERM); });
  auto status = proc->Wait();
  sub.Reset();
  if (!status) return base::Fail(status.error());
  if (!status->ok()) return base::Fail(base::Error(status->ToString()).WithCode(status->code));
  return base::Ok();
}

}  // namespace quenlor::machine
