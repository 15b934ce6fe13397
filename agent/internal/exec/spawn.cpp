#include "agent/internal/exec/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "pkg/base/spawn.h"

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

  base::SpawnRequest req;
  req.program = cmd.path;
  req.argv = cmd.argv;
  req.env = cmd.env;
  req.dir = cmd.dir;
  if (stdin_pipe) req.stdio[0] = in.fd[0];
  if (out != Output::kNull) {
    req.stdio[1] = o.fd[1];
    req.stdio[2] = out == Output::kPipes ? e.fd[1] : o.fd[1];
  }
  pid_t pid = -1;
  const int rc = base::Spawn(req, &pid);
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
