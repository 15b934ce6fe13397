#include "pkg/base/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>

namespace quenlor::base {
namespace {

std::vector<char*> CStrings(const std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (const auto& s : v) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

}  // namespace

int Spawn(const SpawnRequest& req, pid_t* pid) {
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  // First, while the descriptor is still there: the closing below takes it.
  if (req.dir_fd >= 0) posix_spawn_file_actions_addfchdir_np(&fa, req.dir_fd);
  for (int i = 0; i < 3; ++i) {
    if (req.stdio[i] == kSpawnNull) {
      posix_spawn_file_actions_addopen(&fa, i, "/dev/null", i == 0 ? O_RDONLY : O_WRONLY, 0);
    } else {
      posix_spawn_file_actions_adddup2(&fa, req.stdio[i], i);
    }
  }
  // Descriptors that someone in the program opened without O_CLOEXEC stay ours.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  if (req.dir_fd < 0 && !req.dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, req.dir.c_str());

  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  auto argv = CStrings(req.argv);
  auto envp = CStrings(req.env);
  const int rc = req.search ? ::posix_spawnp(pid, req.program.c_str(), &fa, &attr, argv.data(), envp.data())
                            : ::posix_spawn(pid, req.program.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  return rc;
}

}  // namespace quenlor::base
