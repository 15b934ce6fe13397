#include "agent/internal/posixsh/posixsh.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "agent/internal/posixsh/internal.h"
#include "pkg/base/process.h"
#include "pkg/base/strings.h"
#include "pkg/safepath/safepath.h"

namespace quenlor::posixsh {
namespace {

bool IsExecutableFile(const std::string& path) {
  struct stat st;
  return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}


}  // namespace

std::optional<std::string> Install::Tool(std::string_view name) const {
  if (name == "sh") return Sh;
  if (name == "bash") return Bash;
  if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
  for (const auto& dir : BinDirs) {
    std::string cand = dir + "/" + std::string(name);
    if (IsExecutableFile(cand)) return cand;
  }
  return std::nullopt;
}

std::optional<Install> Find() {
  Install inst;
  inst.Root = "/";
  inst.Sh = "/bin/sh";
  if (!IsExecutableFile(inst.Sh)) return std::nullopt;
  std::string shell = base::Getenv("SHELL");
  if (shell.empty() || shell[0] != '/' || base::PathBase(shell) != "bash" || !IsExecutableFile(shell)) {
    shell = base::LookPath("bash", base::Getenv("PATH")).value_or("");
  }
  if (shell.empty() && IsExecutableFile("/bin/bash")) shell = "/bin/bash";
  inst.Full = !shell.empty();
  inst.Bash = inst.Full ? shell : inst.Sh;
  return inst;
}

std::optional<Mapped> Command(std::string_view program, const std::vector<std::string>& args,
                              const std::vector<std::string>& env) {
  auto tool = ToolName(program);
  if (!tool) return std::nullopt;
  auto inst = Find();
  if (!inst) return std::nullopt;
  auto path = inst->Tool(*tool);
  if (!path) return std::nullopt;
  return internal::Finish(*tool, std::move(*path), args, PrependPath(env, inst->BinDirs));
}

base::Command ShellCommand(std::string_view script, const std::vector<std::string>& env) {
  base::Command cmd;
  std::vector<std::string> args{"-c", std::string(script)};
  if (auto m = Command("sh", args, env)) {
    cmd.program = std::move(m->program);
    cmd.args = std::move(m->args);
    cmd.env = std::move(m->env);
  } else {
    cmd.program = "sh";
    cmd.args = std::move(args);
    cmd.env = env;
  }
  return cmd;
}

std::vector<std::string> PrependPath(std::vector<std::string> env, const std::vector<std::string>& folders) {
  if (folders.empty()) return env;
  auto join = [](const std::vector<std::string>& parts) {
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) {
      if (i > 0) out += ':';
      out += parts[i];
    }
    return out;
  };
  for (auto& kv : env) {
    if (!base::HasPrefix(kv, "PATH=")) continue;
    std::vector<std::string> cleaned;
    for (const auto& f : folders) cleaned.push_back(safepath::Clean(f));
    std::vector<std::string> parts = folders;
    for (auto& old : base::Split(std::string_view(kv).substr(5), ':')) {
      if (old.empty() || std::find(cleaned.begin(), cleaned.end(), safepath::Clean(old)) != cleaned.end()) continue;
      parts.push_back(std::move(old));
    }
    kv = "PATH=" + join(parts);
    return env;
  }
  env.push_back("PATH=" + join(folders));
  return env;
}

}  // namespace quenlor::posixsh
