#include "agent/internal/deskterm/deskterm.h"

#include <thread>

#include "agent/internal/exec/env.h"
#include "agent/internal/exec/lookpath.h"
#include "pkg/base/platform.h"
#include "pkg/base/process.h"
#include "pkg/base/strings.h"

namespace quenlor::deskterm {

base::Status Open(const std::vector<std::string>& command, std::string_view title) {
  if (command.empty()) return base::Fail("nothing to run");
  const std::vector<std::string> env = exec::Environ();
  base::Result<std::string> terminal = base::Fail("no $TERMINAL");
  if (auto chosen = base::Getenv("TERMINAL"); !chosen.empty()) terminal = exec::LookPath(chosen, env);
  if (!terminal) terminal = exec::LookPath("x-terminal-emulator", env);
  if (!terminal) {
    return base::Fail("no terminal program found on this computer: install one or set TERMINAL");
  }

  base::Command cmd;
  cmd.program = *terminal;
  cmd.args = {"-T", std::string(title), "-e"};
  cmd.args.insert(cmd.args.end(), command.begin(), command.end());
  cmd.in = cmd.out = cmd.err = base::Stdio::Null();
  // Its own group, so that signals meant for the agent leave the window alone.
  cmd.new_group = true;
  auto proc = base::Process::Start(cmd);
  if (!proc) return base::Fail(proc.error());
  // Not watched, only reaped, so that a closed window leaves no zombie.
  std::thread([p = std::move(*proc)]() mutable {
    base::SetThreadName("deskterm.wait");
    (void)p.Wait();
  }).detach();
  return base::Ok();
}

Launch WindowsLaunch(bool have_wt, const std::vector<std::string>& command, std::string_view title) {
  Launch l;
  if (have_wt) {
    l.program = "wt.exe";
    l.args = {"new-tab", "--title", std::string(title), "--"};
  } else {
    l.program = "cmd.exe";
    l.args = {"/c", "start", std::string(title)};
  }
  l.args.insert(l.args.end(), command.begin(), command.end());
  return l;
}

}  // namespace quenlor::deskterm
