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
namespace {

bool KeyMatches(std::string_view entry, std::string_view key_eq, bool fold_case) {
  if (entry.size() < key_eq.size()) return false;
  std::string_view head = entry.substr(0, key_eq.size());
  if (head == key_eq) return true;
  if (!fold_case) return false;
  return base::ToLower(head) == base::ToLower(key_eq);
}

}  // namespace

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

std::vector<std::string> MergeEnv(std::vector<std::string> env, const std::vector<std::string>& extra,
                                  bool fold_case) {
  for (const std::string& kv : extra) {
    size_t eq = kv.find('=');
    if (eq == std::string::npos) continue;
    std::string_view key_eq(kv.data(), eq + 1);
    bool replaced = false;
    for (int pass = 0; pass < (fold_case ? 2 : 1) && !replaced; ++pass) {
      for (std::string& e : env) {
        if (KeyMatches(e, key_eq, pass == 1)) {
          e = kv;
          replaced = true;
          break;
        }
      }
    }
    if (!replaced) env.push_back(kv);
  }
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
