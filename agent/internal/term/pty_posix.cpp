// The PTY over the system's pseudo-terminals. The program runs as the leader
// of a new session whose controlling terminal is the pseudo-terminal, so the
// session's members are the terminal's process tree and tcgetpgrp names its
// foreground job.
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include "agent/internal/exec/env.h"
#include "agent/internal/term/proc.h"
#include "agent/internal/term/pty.h"
#include "agent/internal/term/shell.h"
#include "pkg/base/format.h"
#include "pkg/base/platform.h"
#include "pkg/base/process.h"
#include "pkg/base/waiter.h"

#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

namespace quenlor::term {

void DoneSignal::Fire() {
  {
    std::lock_guard lk(mu_);
    fired_ = true;
  }
  cv_.notify_all();
}

bool DoneSignal::Fired() const {
  std::lock_guard lk(mu_);
  return fired_;
}

void DoneSignal::Wait() const {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return fired_; });
}

bool DoneSignal::WaitFor(std::chrono::nanoseconds d) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, d, [&] { return fired_; });
}

namespace {

using base::Errorf;
using base::ErrnoError;
using base::Fail;
using base::Result;
using base::Status;

/// A first read of less than this is a program's small write (an echo, a
/// prompt), returned without reading on for more.
constexpr size_t kCoalesceFrom = 64;

enum : char { kStageChdir = 'c', kStageExec = 'e', kStageSetup = 's' };

std::string LookPath(const std::string& program, const std::vector<std::string>& env) {
  if (program.find('/') != std::string::npos) return program;
  return base::LookPath(program, base::EnvPath(env).value_or("/usr/local/bin:/usr/bin:/bin")).value_or("");
}

winsize WinSize(uint32_t cols, uint32_t rows) {
  TermSize t = TerminalSize(cols, rows);
  winsize ws{};
  ws.ws_col = static_cast<unsigned short>(t.cols);
  ws.ws_row = static_cast<unsigned short>(t.rows);
  return ws;
}

[[noreturn]] void ChildFail(int fd, char stage) {
  int err = errno;
  char msg[1 + sizeof err];
  msg[0] = stage;
  std::memcpy(msg + 1, &err, sizeof err);
  (void)!write(fd, msg, sizeof msg);
  _exit(127);
}

class PosixPty final : public PTY {
 public:
  PosixPty(int master, pid_t pid, const PTYOptions& opts) : master_(master), pid_(pid), opts_(opts) {
    waiter_ = std::thread([this] {
      base::SetThreadName("term.wait");
      int st = 0;
      while (waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
      }
      // What the program left running in its session goes with it, so that
      // the terminal's other side closes and its reader sees the end.
      KillTree();
      done_.Fire();
    });
  }

  ~PosixPty() override {
    (void)Close();
    waiter_.join();
  }

  Status Close() override {
    std::call_once(close_once_, [&] { close_result_ = DoClose(); });
    return close_result_;
  }

  const DoneSignal& Done() const override { return done_; }

  Result<size_t> Read(std::span<char> buf) override {
    Use use(this);
    if (!use) return Fail("read pty: closed");
    for (;;) {
      switch (wake_.Wait(master_, POLLIN)) {
        case base::Wake::kFailed: return Fail(ErrnoError(errno).Wrap("read pty"));
        case base::Wake::kStopped: return Fail("read pty: closed");
        default: break;
      }
      ssize_t n = read(master_, buf.data(), buf.size());
      if (n > 0) {
        // The terminal hands out a few KiB per read: what more is there
        // already comes along, so that a fast program's output reaches the
        // screens in a few large pieces rather than many small ones. A
        // few bytes (an echo) go at once: asking for more would cost a read
        // that first waits for the terminal to hand over pending input.
        size_t got = static_cast<size_t>(n);
        while (got >= kCoalesceFrom && got < buf.size()) {
          ssize_t more = read(master_, buf.data() + got, buf.size() - got);
          if (more <= 0) break;  // nothing more yet, or the end: the next call sees it
          got += static_cast<size_t>(more);
        }
        return got;
      }
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      // EIO: every holder of the terminal's other end has gone.
      if (n == 0 || errno == EIO) return Fail("read pty: end of output");
      return Fail(ErrnoError(errno).Wrap("read pty"));
    }
  }

  Status Resize(uint32_t cols, uint32_t rows) override {
    Use use(this);
    if (!use) return Fail("resize pty: closed");
    winsize ws = WinSize(cols, rows);
    if (ioctl(master_, TIOCSWINSZ, &ws) != 0) return Fail(ErrnoError(errno).Wrap("resize pty"));
    return base::Ok();
  }

  Result<size_t> Write(std::string_view p) override {
    Use use(this);
    if (!use) return Fail("write pty: closed");
    using Clock = std::chrono::steady_clock;
    size_t done = 0;
    auto deadline = Clock::now() + opts_.write_timeout;
    while (done < p.size()) {
      ssize_t n = write(master_, p.data() + done, p.size() - done);
      if (n > 0) {
        done += static_cast<size_t>(n);
        deadline = Clock::now() + opts_.write_timeout;
        stalled_ = false;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) {
        // The program has not read what it was given: wait for room, but
        // not for ever, and not again while it still has not read.
        auto left = deadline - Clock::now();
        if (stalled_ || left <= Clock::duration::zero()) {
          stalled_ = true;
          return Fail(std::string(kNotReading));
        }
        switch (wake_.Wait(master_, POLLOUT, deadline)) {
          case base::Wake::kFailed: return Fail(ErrnoError(errno).Wrap("write pty"));
          case base::Wake::kStopped: return Fail("write pty: closed");
          default: continue;
        }
      }
      return Fail(ErrnoError(errno).Wrap("write pty"));
    }
    return done;
  }

  Result<size_t> TryWrite(std::string_view p) override {
    Use use(this);
    if (!use) return Fail("write pty: closed");
    size_t done = 0;
    while (done < p.size()) {
      ssize_t n = write(master_, p.data() + done, p.size() - done);
      if (n > 0) {
        done += static_cast<size_t>(n);
        stalled_ = false;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) break;
      if (done > 0) break;  // the error comes again on the next write
      return Fail(ErrnoError(errno).Wrap("write pty"));
    }
    return done;
  }

  Foreground ForegroundProgram() override {
    Use use(this);
    if (!use || done_.Fired()) return {};
    pid_t fg = tcgetpgrp(master_);
    if (fg <= 0) return {};
    return ForegroundOf(pid_, fg);
  }

 private:
  // Keeps the descriptors open while an operation uses them; Close releases
  // them when the last user leaves.
  class Use {
   public:
    explicit Use(PosixPty* p) : p_(p) {
      std::lock_guard lk(p_->mu_);
      ok_ = !p_->closed_;
      if (ok_) ++p_->users_;
    }
    ~Use() {
      if (!ok_) return;
      std::lock_guard lk(p_->mu_);
      if (--p_->users_ == 0 && p_->closed_) p_->ReleaseFds();
    }
    explicit operator bool() const { return ok_; }

   private:
    PosixPty* p_;
    bool ok_ = false;
  };

  void ReleaseFds() {
    if (master_ >= 0) close(master_);
    master_ = -1;
  }

  void KillTree() {
    for (pid_t p : SessionMembers(pid_)) kill(p, SIGKILL);
    kill(-pid_, SIGKILL);
  }

  Status DoClose() {
    if (!done_.Fired()) {
      // A terminal going away is a hang-up; shells end on it (they ignore
      // SIGTERM) and pass it on to their jobs.
      kill(-pid_, SIGHUP);
      kill(-pid_, SIGTERM);
      kill(-pid_, SIGCONT);
      if (!done_.WaitFor(opts_.close_grace)) kill(pid_, SIGKILL);
    }
    KillTree();
    std::lock_guard lk(mu_);
    closed_ = true;
    closing_.Raise();
    if (users_ == 0) ReleaseFds();
    return base::Ok();
  }

  std::mutex mu_;
  bool closed_ = false;
  int users_ = 0;
  int master_;
  base::Stop closing_;               // raised at the close: a read or write waiting ends
  const base::Waiter wake_{closing_};
  const pid_t pid_;
  const PTYOptions opts_;
  std::atomic<bool> stalled_{false};  // the last write ran out of time
  DoneSignal done_;
  std::thread waiter_;
  std::once_flag close_once_;
  Status close_result_;
};

}  // namespace

TermSize TerminalSize(uint32_t cols, uint32_t rows) {
  return TermSize{std::min<uint32_t>(cols ? cols : 80, 0xFFFF), std::min<uint32_t>(rows ? rows : 24, 0xFFFF)};
}

Result<std::shared_ptr<PTY>> Start(const std::string& command, const std::vector<std::string>& args,
                                   const std::string& cwd, uint32_t cols, uint32_t rows) {
  return StartEnv(command, args, cwd, cols, rows, {});
}

Result<std::shared_ptr<PTY>> StartEnv(const std::string& command, const std::vector<std::string>& args,
                                      const std::string& cwd, uint32_t cols, uint32_t rows,
                                      const std::vector<std::string>& extra_env, const PTYOptions& opts) {
  ShellCommand sc = BuildShellCommand(command, args);
  sc.env = exec::MergeEnv(std::move(sc.env), extra_env);

  int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0) return Fail(ErrnoError(errno).Wrap("open pty"));
  char name[128];
  if (grantpt(master) != 0 || unlockpt(master) != 0 || ptsname_r(master, name, sizeof name) != 0) {
    int err = errno;
    close(master);
    return Fail(ErrnoError(err).Wrap("open pty"));
  }
  int slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave < 0) {
    int err = errno;
    close(master);
    return Fail(ErrnoError(err).Wrap("open pty"));
  }
  auto close_both = [&] {
    close(master);
    close(slave);
  };
  winsize ws = WinSize(cols, rows);
  if (ioctl(master, TIOCSWINSZ, &ws) != 0) {
    int err = errno;
    close_both();
    return Fail(ErrnoError(err).Wrap("resize pty"));
  }

  std::string path = LookPath(sc.program, sc.env);
  if (path.empty()) {
    close_both();
    return Fail(Errorf("start %s: executable file not found in $PATH", sc.program));
  }
  // Everything the child needs is built before fork: after it, only
  // async-signal-safe calls.
  std::vector<char*> argv, envp;
  argv.push_back(sc.program.data());
  for (std::string& a : sc.args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (std::string& e : sc.env) envp.push_back(e.data());
  envp.push_back(nullptr);

  int errpipe[2];
  if (pipe2(errpipe, O_CLOEXEC) != 0) {
    int err = errno;
    close_both();
    return Fail(ErrnoError(err).Wrap(base::Format("start %s", sc.program)));
  }

  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t pid = fork();
  if (pid == 0) {
    int efd = errpipe[1];
    if (setsid() < 0) ChildFail(efd, kStageSetup);
    if (ioctl(slave, TIOCSCTTY, 0) != 0) ChildFail(efd, kStageSetup);
    for (int fd = 0; fd < 3; ++fd) {
      if (dup2(slave, fd) < 0) ChildFail(efd, kStageSetup);
    }
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) ChildFail(efd, kStageChdir);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int s = 1; s < NSIG; ++s) sigaction(s, &dfl, nullptr);
    syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execve(path.c_str(), argv.data(), envp.data());
    ChildFail(efd, kStageExec);
  }
  int fork_err = errno;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  close(errpipe[1]);
  close(slave);
  if (pid < 0) {
    close(master);
    close(errpipe[0]);
    return Fail(ErrnoError(fork_err).Wrap(base::Format("start %s", sc.program)));
  }
  char msg[1 + sizeof(int)];
  ssize_t n;
  while ((n = read(errpipe[0], msg, sizeof msg)) < 0 && errno == EINTR) {
  }
  close(errpipe[0]);
  if (n == static_cast<ssize_t>(sizeof msg)) {
    int err = 0;
    std::memcpy(&err, msg + 1, sizeof err);
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    close(master);
    base::Error e = ErrnoError(err);
    if (msg[0] == kStageChdir) e = e.Wrap(base::Format("chdir %s", cwd));
    return Fail(e.Wrap(base::Format("start %s", sc.program)));
  }
  int fl = fcntl(master, F_GETFL);
  fcntl(master, F_SETFL, fl | O_NONBLOCK);
  return std::shared_ptr<PTY>(std::make_shared<PosixPty>(master, pid, opts));
}

}  // namespace quenlor::term
