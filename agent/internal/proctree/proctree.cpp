#include "agent/internal/proctree/proctree.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "pkg/base/format.h"
#include "pkg/base/platform.h"
#include "pkg/base/waiter.h"

namespace quenlor::proctree {
namespace {

using Clock = std::chrono::steady_clock;
using base::Process;

}  // namespace

struct Tree::State {
  explicit State(Process p) : proc(std::move(p)) {}

  Process proc;
  std::string program;
  std::function<void(std::string_view)> sinks[2];
  base::Stop cancel;               // raised by Cancel, so that the waiting thread wakes
  const base::Waiter wake{cancel};  // a wait that a cancel ends

  // The job: open while the command's own process runs. Guards the choice
  // between signalling the group and signalling the process alone.
  std::mutex job_mu;
  bool job_open = true;
  std::atomic<bool> canceled{false};

  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  base::Result<base::ExitStatus> result;

  std::thread waiter;
  base::Stop::Subscription sub;

  void Cancel() {
    bool reached = false;
    {
      std::lock_guard lock(job_mu);
      canceled = true;
      if (job_open) {
        if (proc.TryWait()) {
          job_open = false;  // it has just ended: the job is closed
        } else {
          reached = proc.Signal(SIGKILL).has_value();
        }
      }
    }
    // No job (any more): the process itself. Refused harmlessly once reaped.
    if (!reached) (void)proc.SignalProcess(SIGKILL);
    cancel.Raise();
  }

  void CloseJob() {
    std::lock_guard lock(job_mu);
    job_open = false;
  }

  void Loop() {
    const Process::Stream streams[2] = {Process::Stream::kOut, Process::Stream::kErr};
    int fds[2] = {proc.fd(streams[0]), proc.fd(streams[1])};
    std::optional<base::ExitStatus> status;
    auto deadline = Clock::time_point::max();
    bool cut = false;  // streams closed at the wait delay
    char chunk[65536];

    auto ended = [&](base::ExitStatus st) {
      status = st;
      CloseJob();
      deadline = std::min(deadline, Clock::now() + kWaitDelay);
    };
    for (;;) {
      if (!status) {
        if (auto st = proc.TryWait()) ended(*st);
      }
      if (canceled && deadline == Clock::time_point::max()) deadline = Clock::now() + kWaitDelay;
      bool open = fds[0] >= 0 || fds[1] >= 0;
      if (status && !open) break;
      if (Clock::now() >= deadline) {
        if (!status) {
          (void)proc.SignalProcess(SIGKILL);
          auto st = proc.Wait();
          ended(st ? *st : base::ExitStatus{});
        }
        for (int i = 0; i < 2; ++i) {
          if (fds[i] >= 0) {
            proc.CloseFd(streams[i]);
            fds[i] = -1;
            cut = true;
          }
        }
        break;
      }

      pollfd pf[3];
      int n = 0, idx[2] = {-1, -1};
      for (int i = 0; i < 2; ++i) {
        if (fds[i] >= 0) {
          idx[i] = n;
          pf[n++] = {fds[i], POLLIN, 0};
        }
      }
      base::Waiter::Deadline until;
      if (deadline != Clock::time_point::max()) until = deadline;
      if (!status) {
        if (proc.pidfd() >= 0) {
          pf[n++] = {proc.pidfd(), POLLIN, 0};
        } else {
          // No pidfd: look at the process again shortly.
          until = std::min(deadline, Clock::now() + std::chrono::milliseconds(20));
        }
      }
      // Once canceled, the wait runs to the wait delay's deadline.
      const base::Waiter plain;
      const base::Wake r = (canceled ? plain : wake).Wait(std::span<pollfd>(pf, static_cast<size_t>(n)), until);
      if (r == base::Wake::kFailed) {
        // Cannot watch the streams: give them up and wait for the process.
        for (int i = 0; i < 2; ++i) {
          if (fds[i] >= 0) proc.CloseFd(streams[i]);
          fds[i] = -1;
        }
        continue;
      }
      for (int i = 0; r == base::Wake::kReady && i < 2; ++i) {
        if (idx[i] < 0 || pf[idx[i]].revents == 0) continue;
        ssize_t got = read(fds[i], chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
          proc.CloseFd(streams[i]);
          fds[i] = -1;
        } else if (sinks[i]) {
          sinks[i](std::string_view(chunk, static_cast<size_t>(got)));
        }
      }
    }

    base::Result<base::ExitStatus> res = *status;
    if (cut && status->ok() && !canceled) {
      res = base::Fail(base::Errorf("%q: output still open %v after the process ended", program, kWaitDelay)
                           .WithKind("wait_delay"));
    }
    std::lock_guard lock(mu);
    result = std::move(res);
    done = true;
    cv.notify_all();
  }
};

Tree::Tree(std::shared_ptr<State> s) : s_(std::move(s)) {}
Tree::Tree(Tree&&) noexcept = default;
Tree& Tree::operator=(Tree&& o) noexcept {
  if (this != &o) {
    Release();
    s_ = std::move(o.s_);
  }
  return *this;
}
Tree::~Tree() { Release(); }

void Tree::Release() {
  if (!s_) return;
  s_->sub.Reset();
  bool done;
  {
    std::lock_guard lock(s_->mu);
    done = s_->done;
  }
  if (!done) s_->Cancel();
  if (s_->waiter.joinable()) s_->waiter.join();
  s_.reset();
}

base::Result<Tree> Tree::Start(Command cmd) {
  if (cmd.stop.Raised()) return base::Fail(base::Errorf("start %q: canceled", cmd.process.program).WithKind("canceled"));
  cmd.process.new_group = true;
  auto proc = Process::Start(cmd.process);
  if (!proc) return base::Fail(proc.error());
  auto s = std::make_shared<State>(std::move(*proc));
  s->program = cmd.process.program;
  s->sinks[0] = std::move(cmd.on_stdout);
  s->sinks[1] = std::move(cmd.on_stderr);
  try {
    s->waiter = std::thread([st = s.get()] {
      base::SetThreadName("proctree.wait");
      st->Loop();
    });
  } catch (const std::system_error& e) {
    (void)s->proc.Signal(SIGKILL);
    (void)s->proc.Wait();
    return base::Fail(base::Errorf("start %q: %s", s->program, e.what()));
  }
  // The callback may run on another thread after the Tree is gone: it holds
  // the state only while it runs.
  s->sub = cmd.stop.OnRaise([weak = std::weak_ptr<State>(s)] {
    if (auto st = weak.lock()) st->Cancel();
  });
  return Tree(std::move(s));
}

pid_t Tree::pid() const { return s_->proc.pid(); }
int Tree::stdin_fd() const { return s_->proc.fd(Process::Stream::kIn); }
void Tree::CloseStdin() { s_->proc.CloseFd(Process::Stream::kIn); }
bool Tree::canceled() const { return s_->canceled; }

base::Result<base::ExitStatus> Tree::Wait() {
  std::unique_lock lock(s_->mu);
  s_->cv.wait(lock, [&] { return s_->done; });
  return s_->result;
}

base::Result<base::ExitStatus> Run(Command cmd) {
  auto tree = Tree::Start(std::move(cmd));
  if (!tree) return base::Fail(tree.error());
  return tree->Wait();
}

}  // namespace quenlor::proctree
