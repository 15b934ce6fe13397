#include "agent/internal/git/spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "pkg/base/process.h"
#include "pkg/base/spawn.h"

namespace quenlor::git {
namespace {

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Close(); }
  void Close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

int PidfdOpen(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  errno = ENOSYS;
  return -1;
#endif
}

void SetNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

/// Reads what is there; false at end of file or on an error.
bool Drain(int fd, std::string& into) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      into.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    return false;
  }
}

}  // namespace

std::string RunOutcome::FailureText() const {
  if (!started) return start_error;
  base::ExitStatus st;
  st.code = code;
  st.signal = signal;
  return st.ToString();
}

void SetEnv(std::vector<std::string>& env, std::string entry) {
  const size_t eq = entry.find('=');
  const std::string_view key = std::string_view(entry).substr(0, eq == std::string::npos ? entry.size() : eq + 1);
  for (auto& e : env) {
    if (std::string_view(e).substr(0, key.size()) == key) {
      e = std::move(entry);
      return;
    }
  }
  env.push_back(std::move(entry));
}

RunOutcome SpawnCapture(const std::string& program, const std::vector<std::string>& args, const std::string& dir,
                        const std::vector<std::string>& env, std::string_view input,
                        std::chrono::nanoseconds limit, int dir_fd) {
  RunOutcome r;
  int p_out[2], p_err[2];
  if (::pipe2(p_out, O_CLOEXEC) != 0) {
    r.start_error = base::ErrnoError(errno).Wrap("stdout pipe").message();
    return r;
  }
  Fd out_r(p_out[0]), out_w(p_out[1]);
  if (::pipe2(p_err, O_CLOEXEC) != 0) {
    r.start_error = base::ErrnoError(errno).Wrap("stderr pipe").message();
    return r;
  }
  Fd err_r(p_err[0]), err_w(p_err[1]);
  // The input goes through a socket so that a child that stops reading
  // early gives us EPIPE from send (MSG_NOSIGNAL), never a SIGPIPE.
  Fd in_r, in_w;
  if (!input.empty()) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
      r.start_error = base::ErrnoError(errno).Wrap("stdin socket").message();
      return r;
    }
    in_r.fd = sv[0];
    in_w.fd = sv[1];
    ::shutdown(in_r.fd, SHUT_WR);
  }

  base::SpawnRequest req;
  req.program = program;
  req.search = true;
  req.argv.reserve(args.size() + 1);
  req.argv.push_back(program);
  req.argv.insert(req.argv.end(), args.begin(), args.end());
  req.env = env;
  req.dir = dir;
  req.dir_fd = dir_fd;
  req.stdio[0] = in_r.fd >= 0 ? in_r.fd : base::kSpawnNull;
  req.stdio[1] = out_w.fd;
  req.stdio[2] = err_w.fd;
  pid_t pid = -1;
  const int rc = base::Spawn(req, &pid);
  if (rc != 0) {
    if (dir_fd < 0 && !dir.empty() && ::access(dir.c_str(), X_OK) != 0) {
      r.start_error = base::PathError("chdir", dir, errno).message();
    } else {
      r.start_error = "exec: \"" + program + "\": " + base::ErrnoError(rc).message();
    }
    return r;
  }
  r.started = true;
  out_w.Close();
  err_w.Close();
  in_r.Close();
  SetNonBlocking(out_r.fd);
  SetNonBlocking(err_r.fd);
  if (in_w.fd >= 0) SetNonBlocking(in_w.fd);
  Fd pidfd(PidfdOpen(pid));

  using Clock = std::chrono::steady_clock;
  const bool limited = limit > std::chrono::nanoseconds::zero();
  const auto deadline = limited ? Clock::now() + limit : Clock::time_point::max();
  // How long output is still read after the kill.
  constexpr std::chrono::seconds kAfterKill{5};
  Clock::time_point killed_at{};
  size_t written = 0;
  bool exited = false;
  while (out_r.fd >= 0 || err_r.fd >= 0) {
    pollfd fds[4];
    int n = 0, i_out = -1, i_err = -1, i_in = -1, i_pid = -1;
    if (out_r.fd >= 0) fds[i_out = n++] = {out_r.fd, POLLIN, 0};
    if (err_r.fd >= 0) fds[i_err = n++] = {err_r.fd, POLLIN, 0};
    if (in_w.fd >= 0) fds[i_in = n++] = {in_w.fd, POLLOUT, 0};
    if (pidfd.fd >= 0 && !exited) fds[i_pid = n++] = {pidfd.fd, POLLIN, 0};
    int wait_ms = -1;
    if (limited) {
      const auto until = r.timed_out ? killed_at + kAfterKill : deadline;
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
      wait_ms = left > 0 ? static_cast<int>(std::min<long long>(left, 1 << 30)) : 0;
    }
    const int got = ::poll(fds, static_cast<nfds_t>(n), wait_ms);
    if (got < 0 && errno != EINTR) break;
    if (limited && !r.timed_out && Clock::now() >= deadline) {
      // The whole group: remote helpers, ssh and upload-pack included.
      r.timed_out = true;
      killed_at = Clock::now();
      ::kill(-pid, SIGKILL);
    }
    // Something that left the group may still hold the pipes; the run is over.
    if (r.timed_out && Clock::now() >= killed_at + kAfterKill) break;
    if (got <= 0) continue;
    if (i_out >= 0 && fds[i_out].revents && !Drain(out_r.fd, r.out)) out_r.Close();
    if (i_err >= 0 && fds[i_err].revents && !Drain(err_r.fd, r.err)) err_r.Close();
    if (i_in >= 0 && fds[i_in].revents) {
      if (fds[i_in].revents & (POLLERR | POLLHUP)) {
        in_w.Close();
      } else {
        ssize_t w = ::send(in_w.fd, input.data() + written, input.size() - written, MSG_NOSIGNAL);
        if (w > 0) written += static_cast<size_t>(w);
        if ((w < 0 && errno != EAGAIN && errno != EINTR) || written == input.size()) in_w.Close();
      }
    }
    if (i_pid >= 0 && fds[i_pid].revents) {
      // Git has ended: what it wrote is in the pipes now. Anything it left
      // running that still holds them is not waited for.
      exited = true;
      if (out_r.fd >= 0) Drain(out_r.fd, r.out);
      if (err_r.fd >= 0) Drain(err_r.fd, r.err);
      break;
    }
  }
  in_w.Close();
  int status = 0;
  pid_t w;
  do {
    w = ::waitpid(pid, &status, 0);
  } while (w < 0 && errno == EINTR);
  if (w == pid) {
    if (WIFEXITED(status)) {
      r.code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
      r.signal = WTERMSIG(status);
    }
  }
  return r;
}

}  // namespace quenlor::git
