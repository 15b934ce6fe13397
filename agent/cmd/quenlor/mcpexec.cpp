#include "agent/cmd/quenlor/mcpexec.h"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "agent/internal/exec/env.h"
#include "agent/internal/exec/lookpath.h"
#include "agent/internal/integrations/servers.h"
#include "pkg/base/format.h"

#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

namespace quenlor::cmd {

namespace {

/// Runs the program in place of this process, with our standard streams:
/// the server's output and exit status are the command's own. Returns only
/// when the program could not be started.
base::Status execReplace(const std::string& path, const std::vector<std::string>& args,
                         const std::vector<std::string>& env) {
  std::vector<char*> argv, envp;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  std::fflush(stdout);
  std::fflush(stderr);
  // The server starts as a fresh program would: the signals this process
  // ignores (SIGPIPE) or keeps blocked for its watcher thread go back to
  // their defaults, and no descriptor of ours but the standard streams
  // reaches it.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) sigaction(sig, &dfl, nullptr);
  }
  syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC);
  sigset_t none;
  sigemptyset(&none);
  pthread_sigmask(SIG_SETMASK, &none, nullptr);
  execve(path.c_str(), argv.data(), envp.data());
  return base::Fail(base::PathError("exec", path, errno));
}

void addMcpExecCmd(CLI::App& root) {
  struct Flags {
    std::string project, server, dir;
  };
  auto f = std::make_shared<Flags>();
  CLI::App* cmd = root.add_subcommand("mcp-exec", "Start an approved MCP server with its saved keys");
  cmd->group("");
  cmd->add_option("--project", f->project, "the project folder");
  cmd->add_option("--server", f->server, "the server's name");
  cmd->add_option("--dir", f->dir, "the agent's config folder (default: this computer's)");
  SetRun(cmd, [f]() -> base::Status {
    if (f->project.empty() || f->server.empty()) return base::Fail("--project and --server are required");
    std::string dir = f->dir;
    if (dir.empty()) {
      auto cfg = loadConfig();
      if (!cfg) return base::Fail(cfg.error());
      dir = cfg->Dir();
    }
    auto def = integrations::ResolveUserServer(dir, f->project, f->server);
    if (!def) return base::Fail(def.error());
    auto launch = integrations::StdioCommand(dir, *def, [](const std::string& name) {
      const char* v = std::getenv(name.c_str());
      return std::string(v ? v : "");
    });
    if (!launch) return base::Fail(launch.error());
    std::vector<std::string> own = exec::Environ();
    auto program = exec::LookPath(launch->argv.front(), own);
    if (!program) {
      return base::Fail(base::Errorf("can't start the MCP server %q: %s isn't installed on this computer", f->server,
                                     launch->argv.front()));
    }
    // Ours, then the server's entries: merged one by one into an empty list,
    // each name appears once and the later entry wins.
    own.insert(own.end(), launch->env.begin(), launch->env.end());
    return execReplace(*program, launch->argv, exec::MergeEnv({}, own));
  });
}

}  // namespace

void addMcpExecCommand(CLI::App& root) { addMcpExecCmd(root); }

}  // namespace quenlor::cmd
