#include "agent/internal/term/shell.h"

#include <unistd.h>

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

std::string DefaultShell() {
  std::string sh = base::Getenv("SHELL");
  if (!sh.empty() && sh[0] == '/' && access(sh.c_str(), X_OK) == 0) return sh;
  return POSIXShell();
}

std::string POSIXShell() { return "/bin/sh"; }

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
  c.env = MergeEnv(ChildEnvironment(), {"TERM=xterm-256color"});
  return c;
}

}  // namespace quenlor::term
