#include "agent/internal/automations/child.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "agent/internal/posixsh/posixsh.h"
#include "pkg/base/fd.h"
#include "pkg/base/strings.h"
#include "pkg/base/waiter.h"

namespace quenlor::automations {

namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// From SIGTERM to SIGKILL: the child's chance to end in order. The wait
// ends as soon as the child does.
constexpr auto kGrace = 2s;
// Once the child has ended and its group is killed, only a process that
// left the group can still hold the output open; it is not waited for
// longer than this.
constexpr auto kDrainDelay = 3s;

// Whether the child has ended, without reaping it: while it is unreaped its
// process group id can't be handed to anybody else.
bool Ended(pid_t pid) {
  siginfo_t info{};
  if (waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) != 0) return errno == ECHILD;
  return info.si_pid == pid;
}

}  // namespace

size_t limitedBuf::Write(std::string_view p) {
  if (b_.size() < max_) b_.append(p.substr(0, max_ - b_.size()));
  return p.size();
}

std::string tailString(std::string_view s, size_t n) {
  s = base::TrimSpace(s);
  if (s.size() <= n) return std::string(s);
  size_t i = s.size() - n;
  while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
  return "\u2026" + std::string(s.substr(i));
}

std::vector<std::string> shellArgv(const std::string& command) { return {"/bin/sh", "-c", command}; }

ChildCmd newCmd(const std::vector<std::string>& argv, std::vector<std::string> env) {
  ChildCmd c;
  std::vector<std::string> rest(argv.begin() + 1, argv.end());
  if (auto m = posixsh::Command(argv[0], rest, env)) {
    c.program = std::move(m->program);
    c.args = std::move(m->args);
    c.env = std::move(m->env);
  } else {
    c.program = argv[0];
    c.args = std::move(rest);
    c.env = std::move(env);
  }
  return c;
}

base::Result<ChildEnd> runChild(const ChildCmd& cmd, const ChildOptions& o) {
  ChildEnd end;
  if (o.stop.Raised()) {
    end.stopped = true;
    return end;
  }
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return base::Fail(base::ErrnoError(errno).Wrap("create pipe"));
  base::Fd outR(p[0]), outW(p[1]), errR, errW;
  if (o.err) {
    if (pipe2(p, O_CLOEXEC) != 0) return base::Fail(base::ErrnoError(errno).Wrap("create pipe"));
    errR = base::Fd(p[0]);
    errW = base::Fd(p[1]);
  }
  base::Command c;
  c.program = cmd.program;
  c.args = cmd.args;
  c.env = cmd.env;
  c.dir = cmd.dir;
  c.in = base::Stdio::Null();
  c.out = base::Stdio::Fd(outW.get());
  c.err = base::Stdio::Fd(o.err ? errW.get() : outW.get());
  c.new_group = true;
  // The run is synchronous on this thread, so tying the child to it only
  // matters when the agent itself dies.
  c.die_with_parent = true;
  auto proc = base::Process::Start(c);
  outW.Close();
  errW.Close();
  if (!proc) return base::Fail(proc.error());
  const pid_t pid = proc->pid();
  if (o.started) o.started(pid);

  const base::Waiter waiter(o.stop);

  struct Stream {
    base::Fd fd;
    const ChildSink* sink;
  };
  Stream streams[2] = {{std::move(outR), &o.out}, {std::move(errR), &o.err}};
  const auto never = SteadyClock::time_point::max();
  const auto limit = o.timeout > 0ns ? SteadyClock::now() + o.timeout : never;
  bool exited = false, terminating = false, killed = false, discard = false;
  auto killAt = never, drainUntil = never;
  auto terminate = [&] {
    if (terminating) return;
    terminating = true;
    (void)proc->Signal(SIGTERM);
    killAt = SteadyClock::now() + kGrace;
  };
  std::vector<char> chunk(65536);

  for (;;) {
    if (!exited && Ended(pid)) {
      exited = true;
      // What the child left behind in its group ends with it.
      (void)proc->Signal(SIGKILL);
      drainUntil = SteadyClock::now() + kDrainDelay;
    }
    const bool open = streams[0].fd.valid() || streams[1].fd.valid();
    const auto now = SteadyClock::now();
    if (exited && (!open || now >= drainUntil || o.stop.Raised())) break;
    if (!exited) {
      if (o.stop.Raised() && !end.stopped) {
        end.stopped = true;
        terminate();
      }
      if (now >= limit && !terminating) {
        end.timedOut = true;
        terminate();
      }
      if (terminating && !killed && now >= killAt) {
        (void)proc->Signal(SIGKILL);
        killed = true;
      }
    }

    auto deadline = drainUntil;
    if (!exited) deadline = terminating ? (killed ? never : killAt) : limit;
    pollfd pf[3];
    int n = 0, idx[2] = {-1, -1};
    for (int i = 0; i < 2; ++i) {
      if (!streams[i].fd.valid()) continue;
      idx[i] = n;
      pf[n++] = {streams[i].fd.get(), POLLIN, 0};
    }
    base::Waiter::Deadline until;
    if (deadline != never) until = deadline;
    if (!exited) {
      if (proc->pidfd() >= 0) pf[n++] = {proc->pidfd(), POLLIN, 0};
      else until = std::min(deadline, SteadyClock::now() + 20ms);  // no pidfd: look at the child again shortly
    }
    // Once stopped, the wait runs to the next step's deadline.
    const base::Waiter plain;
    const base::Wake r = (o.stop.Raised() ? plain : waiter).Wait(std::span<pollfd>(pf, static_cast<size_t>(n)), until);
    if (r == base::Wake::kFailed) {
      // The streams can't be watched: give them up and wait for the child.
      for (auto& s : streams) s.fd.Close();
      continue;
    }
    for (int i = 0; r == base::Wake::kReady && i < 2; ++i) {
      if (idx[i] < 0 || pf[idx[i]].revents == 0) continue;
      ssize_t got = read(streams[i].fd.get(), chunk.data(), chunk.size());
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got <= 0) {
        streams[i].fd.Close();
        continue;
      }
      const ChildSink& sink = *streams[i].sink;
      if (discard || !sink) continue;
      if (!sink(std::string_view(chunk.data(), static_cast<size_t>(got)))) {
        // Whatever it writes from now on is read and dropped.
        discard = true;
        end.refused = true;
        terminate();
      }
    }
  }
  auto st = proc->Wait();
  end.status = st ? *st : base::ExitStatus{};
  return end;
}

}  // namespace quenlor::automations
