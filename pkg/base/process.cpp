#include "pkg/base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <map>
#include <mutex>
#include <thread>

#include "pkg/base/format.h"
#include "pkg/base/strings.h"
#include "pkg/base/waiter.h"

extern char** environ;

namespace quenlor::base {
namespace {

using Clock = std::chrono::steady_clock;

#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

void CloseOwned(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

/// Fds made for a start, closed on every way out unless released.
struct FdList {
  std::vector<int> fds;
  int Add(int fd) {
    fds.push_back(fd);
    return fd;
  }
  void CloseAll() {
    for (int fd : fds) close(fd);
    fds.clear();
  }
  FdList() = default;
  FdList(const FdList&) = delete;
  FdList& operator=(const FdList&) = delete;
  ~FdList() { CloseAll(); }
};

// What the child reports through the error pipe when it cannot exec.
enum ChildStage : int { kStageSetup = 1, kStageChdir = 2, kStageExec = 3 };

/// Everything the child needs, prepared before fork so that the child only
/// makes async-signal-safe calls.
struct ChildPlan {
  const char* path;
  char* const* argv;
  char* const* envp;
  const char* dir;  // nullptr keeps ours
  int dir_fd;       // -1 uses dir
  int confinement;  // a Landlock ruleset, or -1
  int src[3];       // what becomes fd 0..2; -1 leaves the fd as it is
  int pass;         // what becomes fd kPassedFd, or -1
  int errfd;
  bool new_group;
  bool die_with_parent;
  pid_t parent;
};

[[noreturn]] void ChildFail(int errfd, int stage) {
  int msg[2] = {stage, errno};
  ssize_t n;
  do n = write(errfd, msg, sizeof msg);
  while (n < 0 && errno == EINTR);
  _exit(127);
}

[[noreturn]] void RunChild(const ChildPlan& c) {
  // Past the standard streams and the passed fd's number, which the dup2s
  // below overwrite.
  const int low = c.pass >= 0 ? kPassedFd + 1 : 3;
  int errfd = c.errfd;
  if (errfd < low) {
    errfd = fcntl(errfd, F_DUPFD_CLOEXEC, low);
    if (errfd < 0) _exit(127);
  }
  int pass = c.pass;
  if (pass >= 0 && pass < low) {
    pass = fcntl(pass, F_DUPFD_CLOEXEC, low);
    if (pass < 0) ChildFail(errfd, kStageSetup);
  }
  // Every signal is blocked here (the parent blocked them around fork), so no
  // handler of ours runs in the child; ignored signals would stay ignored
  // across exec, so everything goes back to its default.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) sigaction(sig, &dfl, nullptr);
  }
  if (c.new_group && setpgid(0, 0) != 0) ChildFail(errfd, kStageSetup);
  if (c.die_with_parent) {
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) ChildFail(errfd, kStageSetup);
    if (getppid() != c.parent) _exit(127);  // the parent is already gone
  }
  // Before the standard fds are set up, which could take the folder's fd.
  if (c.dir_fd >= 0 && fchdir(c.dir_fd) != 0) ChildFail(errfd, kStageChdir);
  int src[3] = {c.src[0], c.src[1], c.src[2]};
  // A source sitting on another standard fd would be overwritten by an
  // earlier dup2: move it out of the way first.
  for (int i = 0; i < 3; ++i) {
    if (src[i] >= 0 && src[i] < 3 && src[i] != i) {
      src[i] = fcntl(src[i], F_DUPFD_CLOEXEC, 3);
      if (src[i] < 0) ChildFail(errfd, kStageSetup);
    }
  }
  for (int i = 0; i < 3; ++i) {
    if (src[i] < 0) continue;
    if (src[i] == i) {
      if (fcntl(i, F_SETFD, 0) != 0) ChildFail(errfd, kStageSetup);
    } else if (dup2(src[i], i) < 0) {
      ChildFail(errfd, kStageSetup);
    }
  }
  if (pass >= 0 && dup2(pass, kPassedFd) < 0) ChildFail(errfd, kStageSetup);
  if (c.dir_fd < 0 && c.dir && chdir(c.dir) != 0) ChildFail(errfd, kStageChdir);
  // Fds that other code of this process opened without close-on-exec must not
  // leak into the child either (a leaked pipe end keeps someone's reader from
  // ever seeing end-of-file). Kernels without close_range keep them.
  syscall(SYS_close_range, static_cast<unsigned>(pass >= 0 ? kPassedFd + 1 : 3), ~0u, CLOSE_RANGE_CLOEXEC);
  if (c.confinement >= 0) {
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) ChildFail(errfd, kStageSetup);
    if (syscall(SYS_landlock_restrict_self, c.confinement, 0) != 0) ChildFail(errfd, kStageSetup);
  }
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  execve(c.path, c.argv, c.envp);
  ChildFail(errfd, kStageExec);
}

/// The program's file: itself when it has a '/', else the first executable
/// regular file of that name on the PATH of env, or ours when env is not
/// given or has none.
Result<std::string> ProgramFile(const std::string& program, const std::optional<std::vector<std::string>>& env) {
  if (program.find('/') != std::string::npos) return program;
  std::optional<std::string> path = env ? EnvPath(*env) : std::nullopt;
  int why = ENOENT;
  if (auto found = LookPath(program, path ? *path : Getenv("PATH"), RelativeDirs::kFromHere, &why)) return *found;
  return Fail(ErrnoError(why).Wrap(Format("exec %q", program)).WithKind("exec"));
}

ExitStatus FromWaitStatus(int st) {
  ExitStatus s;
  if (WIFEXITED(st)) {
    s.code = WEXITSTATUS(st);
  } else if (WIFSIGNALED(st)) {
    s.signal = WTERMSIG(st);
    s.core_dumped = WCOREDUMP(st);
  }
  return s;
}

Clock::time_point DeadlineAfter(std::chrono::nanoseconds d) {
  if (d >= std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::time_point::max() - Clock::now())) {
    return Clock::time_point::max();
  }
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(d);
}

}  // namespace

std::optional<std::string> EnvPath(const std::vector<std::string>& env) {
  for (const auto& kv : env) {
    if (HasPrefix(kv, "PATH=")) return kv.substr(5);
  }
  return std::nullopt;
}

std::optional<std::string> LookPath(std::string_view name, std::string_view path, RelativeDirs relative, int* why) {
  int err = ENOENT;
  if (!name.empty() && name.find('/') == std::string_view::npos && !path.empty()) {
    for (const std::string& entry : Split(path, ':')) {
      std::string cand = entry;
      if (cand.empty() || cand[0] != '/') {
        if (relative == RelativeDirs::kSkip) continue;
        if (cand.empty()) cand = ".";
      }
      if (cand.back() != '/') cand += '/';
      cand += name;
      struct stat st;
      if (stat(cand.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      if (access(cand.c_str(), X_OK) != 0) {
        err = EACCES;
        continue;
      }
      if (cand[0] != '/') {
        char cwd[PATH_MAX];
        if (getcwd(cwd, sizeof cwd)) cand = std::string(cwd) + "/" + cand;
      }
      return cand;
    }
  }
  if (why) *why = err;
  return std::nullopt;
}

std::string SignalName(int sig) {
  static constexpr const char* kNames[] = {
      nullptr,
      "hangup",
      "interrupt",
      "quit",
      "illegal instruction",
      "trace/breakpoint trap",
      "aborted",
      "bus error",
      "floating point exception",
      "killed",
      "user defined signal 1",
      "segmentation fault",
      "user defined signal 2",
      "broken pipe",
      "alarm clock",
      "terminated",
      "stack fault",
      "child exited",
      "continued",
      "stopped (signal)",
      "stopped",
      "stopped (tty input)",
      "stopped (tty output)",
      "urgent I/O condition",
      "CPU time limit exceeded",
      "file size limit exceeded",
      "virtual timer expired",
      "profiling timer expired",
      "window changed",
      "I/O possible",
      "power failure",
      "bad system call",
  };
  if (sig > 0 && sig < static_cast<int>(std::size(kNames))) return kNames[sig];
  return Format("signal %d", sig);
}

std::string ExitStatus::ToString() const {
  if (signal != 0) return "signal: " + SignalName(signal) + (core_dumped ? " (core dumped)" : "");
  return Format("exit status %d", code);
}

struct Process::State {
  pid_t pid = -1;
  bool group = false;
  int pidfd = -1;
  int fds[3] = {-1, -1, -1};
  std::mutex mu;
  std::optional<ExitStatus> status;  // set once reaped
  bool lost = false;                 // reaped by someone else: status unknown

  ~State() {
    for (int& fd : fds) CloseOwned(fd);
    CloseOwned(pidfd);
  }
};

Process::Process(std::unique_ptr<State> s) : s_(std::move(s)) {}
Process::Process(Process&&) noexcept = default;
Process& Process::operator=(Process&& o) noexcept {
  if (this != &o) {
    if (s_) TryWait();
    s_ = std::move(o.s_);
  }
  return *this;
}
Process::~Process() {
  if (s_) TryWait();
}

Result<Process> Process::Start(const Command& cmd) {
  if (cmd.program.empty()) return Fail("exec: no command");
  auto path = ProgramFile(cmd.program, cmd.env);
  if (!path) return Fail(path.error());

  std::vector<std::string> env_copy;
  if (cmd.env) {
    env_copy = *cmd.env;
  } else {
    for (char** e = environ; e && *e; ++e) env_copy.emplace_back(*e);
  }
  std::vector<char*> argv, envp;
  argv.push_back(const_cast<char*>(cmd.program.c_str()));
  for (const auto& a : cmd.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (auto& e : env_copy) envp.push_back(e.data());
  envp.push_back(nullptr);

  auto state = std::make_unique<State>();
  state->group = cmd.new_group;
  FdList child_side;  // closed in the parent once the child has them
  ChildPlan plan{};
  const Stdio* stdio[3] = {&cmd.in, &cmd.out, &cmd.err};
  for (int i = 0; i < 3; ++i) {
    switch (stdio[i]->kind) {
      case Stdio::Kind::kInherit:
        plan.src[i] = -1;
        break;
      case Stdio::Kind::kNull: {
        int fd = open("/dev/null", (i == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
        if (fd < 0) return Fail(PathError("open", "/dev/null", errno));
        plan.src[i] = child_side.Add(fd);
        break;
      }
      case Stdio::Kind::kPipe: {
        int p[2];
        if (pipe2(p, O_CLOEXEC) != 0) return Fail(ErrnoError(errno).Wrap("create pipe"));
        plan.src[i] = child_side.Add(i == 0 ? p[0] : p[1]);
        state->fds[i] = i == 0 ? p[1] : p[0];
        break;
      }
      case Stdio::Kind::kFd:
        if (stdio[i]->fd < 0) return Fail(Errorf("start %q: bad file descriptor %d", cmd.program, stdio[i]->fd));
        plan.src[i] = stdio[i]->fd;
        break;
    }
  }
  int errpipe[2];
  if (pipe2(errpipe, O_CLOEXEC) != 0) return Fail(ErrnoError(errno).Wrap("create pipe"));
  int err_read = errpipe[0];
  child_side.Add(errpipe[1]);

  plan.path = path->c_str();
  plan.argv = argv.data();
  plan.envp = envp.data();
  plan.dir = cmd.dir.empty() ? nullptr : cmd.dir.c_str();
  plan.dir_fd = cmd.dir_fd;
  plan.confinement = cmd.write_confinement;
  plan.errfd = errpipe[1];
  plan.pass = cmd.pass_fd;
  plan.new_group = cmd.new_group;
  plan.die_with_parent = cmd.die_with_parent;
  plan.parent = getpid();

  // No handler of ours may run in the child before it resets them.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t pid = fork();
  if (pid == 0) RunChild(plan);
  int fork_err = errno;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) {
    close(err_read);
    return Fail(ErrnoError(fork_err).Wrap(Format("start %q: fork", cmd.program)));
  }
  // Also set here, so that a Signal right after Start reaches the group even
  // before the child ran that far. Fails harmlessly once it has exec'd.
  if (cmd.new_group) setpgid(pid, pid);
  child_side.CloseAll();

  int msg[2] = {0, 0};
  size_t got = 0;
  while (got < sizeof msg) {
    ssize_t n = read(err_read, reinterpret_cast<char*>(msg) + got, sizeof msg - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(err_read);
  if (got > 0) {
    // The child wrote why it could not exec and has ended: reap it.
    int st;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    int e = got == sizeof msg ? msg[1] : EIO;
    switch (got == sizeof msg ? msg[0] : kStageSetup) {
      case kStageChdir:
        return Fail(PathError("chdir", cmd.dir, e));
      case kStageExec:
        return Fail(ErrnoError(e).Wrap(Format("exec %q", cmd.program)).WithKind("exec"));
      default:
        return Fail(ErrnoError(e).Wrap(Format("start %q", cmd.program)));
    }
  }

  state->pid = pid;
  state->pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (state->pidfd >= 0) fcntl(state->pidfd, F_SETFD, FD_CLOEXEC);
  else state->pidfd = -1;
  return Process(std::move(state));
}

pid_t Process::pid() const { return s_->pid; }
pid_t Process::pgid() const { return s_->group ? s_->pid : 0; }
int Process::pidfd() const { return s_->pidfd; }

int Process::fd(Stream s) const { return s_->fds[static_cast<int>(s)]; }

int Process::TakeFd(Stream s) {
  int fd = s_->fds[static_cast<int>(s)];
  s_->fds[static_cast<int>(s)] = -1;
  return fd;
}

void Process::CloseFd(Stream s) { CloseOwned(s_->fds[static_cast<int>(s)]); }

Status Process::Signal(int sig) {
  std::lock_guard lock(s_->mu);
  if (s_->status) return Fail(Error("process already finished").WithKind("done"));
  if (kill(s_->group ? -s_->pid : s_->pid, sig) != 0) {
    return Fail(ErrnoError(errno).Wrap(Format("signal process %d", static_cast<int>(s_->pid))));
  }
  return Ok();
}

Status Process::SignalProcess(int sig) {
  std::lock_guard lock(s_->mu);
  if (s_->status) return Fail(Error("process already finished").WithKind("done"));
  if (kill(s_->pid, sig) != 0) {
    return Fail(ErrnoError(errno).Wrap(Format("signal process %d", static_cast<int>(s_->pid))));
  }
  return Ok();
}

std::optional<ExitStatus> Process::TryWait() {
  std::lock_guard lock(s_->mu);
  if (s_->status) return s_->status;
  int st = 0;
  pid_t r;
  do r = waitpid(s_->pid, &st, WNOHANG);
  while (r < 0 && errno == EINTR);
  if (r == 0) return std::nullopt;
  if (r < 0) {
    s_->lost = true;
    s_->status = ExitStatus{};
  } else {
    s_->status = FromWaitStatus(st);
  }
  return s_->status;
}

bool Process::WaitEnded(std::chrono::nanoseconds d) {
  {
    std::lock_guard lock(s_->mu);
    if (s_->status) return true;
  }
  auto deadline = DeadlineAfter(d);
  if (s_->pidfd >= 0) {
    Waiter::Deadline until;
    if (deadline != Clock::time_point::max()) until = deadline;
    switch (Waiter().Wait(s_->pidfd, POLLIN, until)) {
      case Wake::kReady: return true;
      case Wake::kTimedOut: return false;
      default: break;  // fall back below
    }
  }
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    siginfo_t si{};
    int flags = WEXITED | WNOWAIT | (deadline == Clock::time_point::max() ? 0 : WNOHANG);
    int r = waitid(P_PID, static_cast<id_t>(s_->pid), &si, flags);
    if (r == 0 && si.si_pid == s_->pid) return true;
    if (r < 0 && errno != EINTR) return true;  // already reaped: TryWait settles it
    auto now = Clock::now();
    if (now >= deadline) return false;
    std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

Result<ExitStatus> Process::Wait() {
  for (;;) {
    if (auto st = TryWait()) {
      if (s_->lost) return Fail(ErrnoError(ECHILD).Wrap(Format("wait for process %d", static_cast<int>(s_->pid))));
      return *st;
    }
    WaitEnded(std::chrono::nanoseconds::max());
  }
}

std::optional<ExitStatus> Process::WaitFor(std::chrono::nanoseconds d) {
  if (auto st = TryWait()) return st;
  if (!WaitEnded(d)) return std::nullopt;
  return TryWait();
}

ExitStatus Process::Terminate(std::chrono::nanoseconds grace) {
  if (auto st = TryWait()) return *st;
  (void)Signal(SIGTERM);
  WaitEnded(grace);
  // Still unreaped, so the group id is still ours: end what is left of it.
  (void)Signal(SIGKILL);
  auto st = Wait();
  return st ? *st : ExitStatus{};
}

Result<Output> RunCapture(Command cmd, std::chrono::nanoseconds timeout, const Stop* stop, size_t max_output) {
  CaptureOptions opts;
  opts.timeout = timeout;
  opts.stop = stop;
  opts.max_output = max_output;
  return RunCapture(std::move(cmd), opts);
}

Result<Output> RunCapture(Command cmd, const CaptureOptions& opts) {
  const Stop* stop = opts.stop;
  const auto timeout = opts.timeout;
  const size_t max_output = opts.max_output;
  // With merge_stderr both streams share one pipe of ours.
  struct MergedPipe {
    int read = -1, write = -1;
    ~MergedPipe() {
      CloseOwned(read);
      CloseOwned(write);
    }
  } merged;
  if (opts.merge_stderr) {
    int pp[2];
    if (pipe2(pp, O_CLOEXEC) != 0) return Fail(ErrnoError(errno).Wrap("create pipe"));
    merged.read = pp[0];
    merged.write = pp[1];
    cmd.out = Stdio::Fd(merged.write);
    cmd.err = Stdio::Fd(merged.write);
  } else {
    if (!opts.keep_out) cmd.out = Stdio::Pipe();
    cmd.err = Stdio::Pipe();
  }
  const Waiter waiter = stop ? Waiter(*stop) : Waiter();

  // The input goes through a socket, so that a child that stops reading
  // early gives us EPIPE from send (MSG_NOSIGNAL), never a SIGPIPE.
  struct InputSocket {
    int ours = -1, child = -1;
    ~InputSocket() {
      CloseOwned(ours);
      CloseOwned(child);
    }
  } in;
  if (!opts.input.empty()) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
      return Fail(ErrnoError(errno).Wrap("create input socket"));
    }
    in.child = sv[0];
    in.ours = sv[1];
    shutdown(in.child, SHUT_WR);
    fcntl(in.ours, F_SETFL, fcntl(in.ours, F_GETFL) | O_NONBLOCK);
    cmd.in = Stdio::Fd(in.child);
  }
  auto proc = Process::Start(cmd);
  CloseOwned(in.child);
  CloseOwned(merged.write);
  if (!proc) return Fail(proc.error());
  Process& p = *proc;
  p.CloseFd(Process::Stream::kIn);

  auto deadline = timeout > std::chrono::nanoseconds::zero() ? DeadlineAfter(timeout) : Clock::time_point::max();

  Output res;
  std::string* bufs[2] = {&res.out, &res.err};
  int fds[2] = {p.fd(Process::Stream::kOut), p.fd(Process::Stream::kErr)};
  if (opts.merge_stderr) {
    fds[0] = merged.read;
    fds[1] = -1;
  }
  for (int fd : fds) {
    if (fd >= 0) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
  bool full[2] = {false, false};
  char chunk[65536];
  size_t written = 0;
  auto kill_with = [&](Error e) -> Result<Output> {
    (void)p.Signal(SIGKILL);
    auto st = p.Wait();
    if (opts.partial) {
      if (st) res.status = *st;
      *opts.partial = std::move(res);
    }
    return Fail(std::move(e));
  };
  auto close_stream = [&](int i) {
    if (opts.merge_stderr && i == 0) {
      CloseOwned(merged.read);
    } else {
      p.CloseFd(i == 0 ? Process::Stream::kOut : Process::Stream::kErr);
    }
    fds[i] = -1;
  };
  // Reads once from stream i: false when nothing more is there for now.
  auto read_some = [&](int i) {
    ssize_t got = read(fds[i], chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) return true;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
    if (got <= 0) {
      close_stream(i);
      return false;
    }
    if (full[i]) return true;  // read on so the child never blocks, but keep nothing
    std::string& b = *bufs[i];
    size_t room = max_output - b.size();
    if (static_cast<size_t>(got) <= room) {
      b.append(chunk, static_cast<size_t>(got));
    } else {
      // Keep a few bytes past the limit to see whether the cut splits a
      // character; if so, cut before it.
      b.append(chunk, std::min(static_cast<size_t>(got), room + 3));
      size_t cut = max_output;
      while (cut > 0 && max_output - cut < 3 && (static_cast<unsigned char>(b[cut]) & 0xC0) == 0x80) --cut;
      b.resize(cut);
      full[i] = true;
      res.truncated = true;
    }
    return true;
  };
  for (;;) {
    bool streams_open = fds[0] >= 0 || fds[1] >= 0;
    if (!streams_open) {
      if (auto st = p.TryWait()) {
        res.status = *st;
        return res;
      }
    }
    if (stop && stop->Raised()) return kill_with(Errorf("%q canceled", cmd.program).WithKind("canceled"));
    if (Clock::now() >= deadline) {
      return kill_with(Errorf("%q timed out after %v", cmd.program, timeout).WithKind("timeout"));
    }
    pollfd pf[5];
    int n = 0;
    int idx[2] = {-1, -1}, in_idx = -1, pid_idx = -1;
    for (int i = 0; i < 2; ++i) {
      if (fds[i] >= 0) {
        idx[i] = n;
        pf[n++] = {fds[i], POLLIN, 0};
      }
    }
    if (in.ours >= 0) {
      in_idx = n;
      pf[n++] = {in.ours, POLLOUT, 0};
    }
    Waiter::Deadline until;
    if (deadline != Clock::time_point::max()) until = deadline;
    if (!streams_open || opts.until_exit) {
      if (p.pidfd() >= 0) {
        pid_idx = n;
        pf[n++] = {p.pidfd(), POLLIN, 0};
      } else if (!streams_open) {
        until = std::min(deadline, Clock::now() + std::chrono::milliseconds(20));  // no pidfd: look again shortly
      }
    }
    const Wake r = waiter.Wait(std::span<pollfd>(pf, static_cast<size_t>(n)), until);
    if (r == Wake::kFailed) return kill_with(ErrnoError(errno).Wrap("poll"));
    if (r != Wake::kReady) continue;  // the stop or the time: the loop's start says which
    for (int i = 0; i < 2; ++i) {
      if (idx[i] >= 0 && pf[idx[i]].revents != 0) read_some(i);
    }
    if (in_idx >= 0 && pf[in_idx].revents != 0) {
      if (pf[in_idx].revents & (POLLERR | POLLHUP)) {
        CloseOwned(in.ours);
      } else {
        ssize_t w = send(in.ours, opts.input.data() + written, opts.input.size() - written, MSG_NOSIGNAL);
        if (w > 0) written += static_cast<size_t>(w);
        if ((w < 0 && errno != EAGAIN && errno != EINTR) || written == opts.input.size()) CloseOwned(in.ours);
      }
    }
    if (opts.until_exit && pid_idx >= 0 && pf[pid_idx].revents != 0) {
      // The program has ended, so what it wrote is in the pipes now; whatever
      // it left running that still holds them is not waited for.
      for (int i = 0; i < 2; ++i) {
        while (fds[i] >= 0 && read_some(i)) {
        }
        if (fds[i] >= 0) close_stream(i);
      }
    }
  }
}

std::vector<std::string> EnvironWith(const std::vector<std::pair<std::string, std::string>>& set) {
  std::map<std::string, std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    size_t eq = kv.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    env.emplace(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
  }
  for (const auto& [k, v] : set) env[k] = v;
  std::vector<std::string> out;
  out.reserve(env.size());
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

}  // namespace quenlor::base
