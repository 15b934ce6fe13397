#include "agent/internal/exec/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace quenlor::exec {
namespace {

struct Fds {
  int fd[2] = {-1, -1};
  ~Fds() {
    for (int f : fd)
      if (f >= 0) ::close(f);
  }
  int take(int i) { return std::exchange(fd[i], -1); }
};

base::Status MakePipe(Fds& p, const char* what) {
  if (::pipe2(p.fd, O_CLOEXEC) != 0) return base::Fail(base::ErrnoError(errno).Wrap(what));
  return base::Ok();
}

std::vector<char*> CStrings(const std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (const auto& s : v) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

}  // namespace

base::Result<std::shared_ptr<Child>> Child::Start(const Cmd& cmd, bool stdin_pipe, Output out) {
  if (!cmd.dir.empty()) {
    // posix_spawn reports a bad folder as a bare errno; name it as chdir would.
    struct stat st;
    if (::stat(cmd.dir.c_str(), &st) != 0) return base::Fail(base::PathError("chdir", cmd.dir, errno));
    if (!S_ISDIR(st.st_mode)) return base::Fail(base::PathError("chdir", cmd.dir, ENOTDIR));
  }
  Fds in, o, e;
  if (stdin_pipe) {
    if (auto s = MakePipe(in, "stdin pipe"); !s) return base::Fail(s.error());
  }
  if (out != Output::kNull) {
    if (auto s = MakePipe(o, "stdout pipe"); !s) return base::Fail(s.error());
  }
  if (out == Output::kPipes) {
    if (auto s = MakePipe(e, "stderr pipe"); !s) return base::Fail(s.error());
  }

  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  if (stdin_pipe) {
    posix_spawn_file_actions_adddup2(&fa, in.fd[0], 0);
  } else {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  }
  if (out == Output::kNull) {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  } else {
    posix_spawn_file_actions_adddup2(&fa, o.fd[1], 1);
    posix_spawn_file_actions_adddup2(&fa, out == Output::kPipes ? e.fd[1] : o.fd[1], 2);
  }
  // Descriptors that someone in the daemon opened without O_CLOEXEC stay ours.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  if (!cmd.dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, cmd.dir.c_str());

  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  auto argv = CStrings(cmd.argv);
  auto envp = CStrings(cmd.env);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, cmd.path.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return base::Fail(base::ErrnoError(rc).Wrap("fork/exec " + cmd.path));

  auto child = std::shared_ptr<Child>(new Child);
  child->pid_ = pid;
  child->in_ = in.take(1);
  child->out_ = o.take(0);
  child->err_ = e.take(0);
  return child;
}

Child::~Child() {
  for (int f : {in_, out_, err_})
    if (f >= 0) ::close(f);
  // A child nobody waited for is reaped when it has ended; a running one is
  // left alone (its group was killed by whoever gave up on it).
  std::lock_guard l(mu_);
  if (!reaped_ && pid_ > 0) (void)::waitpid(pid_, nullptr, WNOHANG);
}

int Child::TakeStdin() { return std::exchange(in_, -1); }
int Child::TakeStdout() { return std::exchange(out_, -1); }
int Child::TakeStderr() { return std::exchange(err_, -1); }

void Child::Kill() {
  std::lock_guard l(mu_);
  // Until it is reaped the leader's pid is taken, so its group id is ours.
  if (!reaped_ && pid_ > 0) (void)::kill(-pid_, SIGKILL);
}

int Child::Wait() {
  {
    std::lock_guard l(mu_);
    if (reaped_) return code_;
  }
  // Wait without reaping, so a Kill meanwhile still finds the ids ours.
  siginfo_t info{};
  int r;
  do {
    r = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
  } while (r != 0 && errno == EINTR);
  std::lock_guard l(mu_);
  if (reaped_) return code_;
  int status = 0;
  pid_t got;
  do {
    got = ::waitpid(pid_, &status, 0);
  } while (got < 0 && errno == EINTR);
  reaped_ = true;
  code_ = (got == pid_ && WIFEXITED(status)) ? WEXITSTATUS(status) : -1;
  sig_ = (got == pid_ && WIFSIGNALED(status)) ? WTERMSIG(status) : 0;
  return code_;
}

int Child::signal() {
  std::lock_guard l(mu_);
  return sig_;
}

}  // namespace quenlor::exec
