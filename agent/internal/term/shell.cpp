#include "agent/internal/term/shell.h"

#include <unistd.h>

#include <atomic>

#include "agent/internal/exec/env.h"
#include "agent/internal/exec/toolchain.h"
#include "agent/internal/posixsh/posixsh.h"
#include "pkg/base/log.h"
#include "pkg/base/strings.h"

extern char** environ;

namespace quenlor::term {

// Without a POSIX shell install (no executable /bin/sh) terminals fall back
// to the user's own shell, and POSIX commands will fail.
static std::string NoInstallShell() {
  static std::atomic<bool> warned{false};
  if (!warned.exchange(true))
    base::DefaultLogger().Warn(
        "no POSIX shell found; terminals fall back to the login shell and POSIX commands will fail",
        {{"component", "term"}});
  std::string sh = base::Getenv("SHELL");
  if (!sh.empty() && sh[0] == '/' && access(sh.c_str(), X_OK) == 0) return sh;
  return "/bin/sh";
}

std::string DefaultShell() {
  if (auto in = posixsh::Find()) return in->Bash;
  return NoInstallShell();
}

std::string POSIXShell() {
  if (auto in = posixsh::Find()) return in->Sh;
  return NoInstallShell();
}

std::string ResolveShell(std::string_view command) {
  if (command.empty()) return DefaultShell();
  if (command == "sh") return POSIXShell();
  return std::string(command);
}

std::vector<std::string> ChildEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  return env;
}

ShellCommand BuildShellCommand(std::string_view command, const std::vector<std::string>& args) {
  ShellCommand c;
  c.program = ResolveShell(command);
  c.args = args;
  c.env = exec::MergeEnv(exec::MergeEnv(ChildEnvironment(), {"TERM=xterm-256color"}), exec::toolchainEnv());
  // A POSIX program (the shells, /usr/bin/env and the like) starts the way
  // the shell locator maps it.
  std::string posix = command.empty() ? "bash" : std::string(command);
  if (auto in = posixsh::Find()) {
    if (posix == in->Sh) posix = "sh";
    else if (posix == in->Bash) posix = "bash";
  }
  if (auto m = posixsh::Command(posix, c.args, c.env)) {
    c.program = std::move(m->program);
    c.args = std::move(m->args);
    c.env = std::move(m->env);
  }
  return c;
}

}  // namespace quenlor::term
