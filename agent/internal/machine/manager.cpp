// The runner of set-up steps for the phone: one job per step, its script's
// output read into progress text and questions, answers written back.
#include <fcntl.h>
#include <poll.h>
#include <re2/re2.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <mutex>

#include "agent/internal/exec/env.h"
#include "agent/internal/machine/job.h"
#include "agent/internal/machine/machine.h"
#include "agent/internal/machine/runner.h"
#include "pkg/base/format.h"
#include "pkg/base/json.h"
#include "pkg/base/process.h"
#include "pkg/base/random.h"
#include "pkg/base/strings.h"
#include "pkg/base/threads.h"

namespace quenlor::machine {
namespace {

constexpr auto kCancelGrace = std::chrono::seconds(5);

}  // namespace

struct Manager::Impl {
  std::string cfg_path;
  base::Logger log;
  Host host;
  std::mutex mu;
  std::map<std::string, std::shared_ptr<Job>, std::less<>> jobs;
  base::ThreadSet threads;

  std::shared_ptr<Job> FindJob(std::string_view id) {
    std::lock_guard l(mu);
    auto it = jobs.find(id);
    return it == jobs.end() ? nullptr : it->second;
  }

  // Starts the script (the child ends of its streams are closed here once
  // it runs), then reads its output until it ends or is canceled.
  void RunJob(const std::shared_ptr<Job>& job, const std::string& id, const base::Command& cmd, int out_r,
              int out_w, int in_child, std::promise<base::Status>& started) {
    auto proc = base::Process::Start(cmd);
    ::close(out_w);
    ::close(in_child);
    if (!proc) {
      ::close(out_r);
      started.set_value(base::Fail(proc.error()));
      return;
    }
    log.Info("setup step started", {{"step", id}, {"pid", proc->pid()}});
    started.set_value(base::Ok());

    // The job ends with the script, even when something it started in the
    // background still holds its output open.
    bool canceled = false;
    char buf[8192];
    auto drain = [&](bool to_end) {
      for (;;) {
        ssize_t r = ::read(out_r, buf, sizeof buf);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        std::lock_guard l(job->mu);
        job->Feed(std::string_view(buf, static_cast<size_t>(r)));
        if (!to_end) return true;
      }
    };
    for (;;) {
      pollfd fds[2] = {{out_r, POLLIN, 0}, {proc->pidfd(), POLLIN, 0}};
      const base::Wake w = job->wake.Wait(std::span<pollfd>(fds, proc->pidfd() >= 0 ? 2 : 1));
      if (w == base::Wake::kStopped) {
        canceled = true;
        break;
      }
      if (w != base::Wake::kReady) break;
      if (fds[0].revents && !drain(false)) break;
      if (proc->pidfd() >= 0 && fds[1].revents) {
        ::fcntl(out_r, F_SETFL, ::fcntl(out_r, F_GETFL) | O_NONBLOCK);
        drain(true);
        break;
      }
    }
    ::close(out_r);
    base::ExitStatus status;
    if (canceled) {
      status = proc->Terminate(kCancelGrace);
    } else {
      auto w = proc->Wait();
      if (w) status = *w;
    }
    {
      std::lock_guard l(job->mu);
      job->End(status, canceled);
    }
    log.Info("setup step ended",
             {{"step", id}, {"status", status.ToString()}, {"canceled", canceled}});
  }
};

Manager::Manager(std::string cfg_path, base::Logger log, Host host) : impl_(std::make_unique<Impl>()) {
  impl_->cfg_path = std::move(cfg_path);
  impl_->log = log.Component("machine");
  impl_->host = std::move(host);
}

Manager::~Manager() {
  {
    std::lock_guard l(impl_->mu);
    for (auto& [id, job] : impl_->jobs) {
      std::lock_guard jl(job->mu);
      if (job->running && !job->canceled) {
        job->canceled = true;
        job->cancel.Raise();
      }
    }
  }
  impl_->threads.JoinAll();
}

std::vector<Step> Manager::List() {
  Env env = RealEnv(impl_->cfg_path, impl_->host);
  std::vector<Step> steps;
  for (const Def& d : Defs()) {
    // The desktop application sets up its own computer; steps of headless
    // installs show only on one.
    if (d.headless_only && (!env.headless || env.desktop)) continue;
    Step s;
    s.id = d.id;
    s.title = d.title;
    s.detail = d.detail;
    s.needs = d.needs;
    s.optional = d.optional;
    s.restarts = d.restarts;
    auto job = impl_->FindJob(d.id);
    if (job) {
      std::lock_guard l(job->mu);
      if (job->running) {
        s.state = "running";
        s.message = job->message;
        s.prompt = job->prompt;
        steps.push_back(std::move(s));
        continue;
      }
      s.message = job->message;
      s.error = job->error;
    }
    if (!d.progress_part.empty() && impl_->host.progress) {
      PartProgress p = impl_->host.progress(impl_->cfg_path, d.progress_part);
      if (p.running) {
        s.state = "running";
        s.message = p.message;
        steps.push_back(std::move(s));
        continue;
      }
      s.message = p.message;
      s.error = p.error;
    }
    CheckResult r = d.check(env);
    if (r.state.empty()) continue;
    s.state = r.state;
    if (r.state == "blocked") s.blocker = r.message;
    if (r.state == "done") s.error.clear();
    steps.push_back(std::move(s));
  }
  return steps;
}

base::Status Manager::Run(std::string_view id) {
  auto defs = Defs();
  const Def* def = FindDef(defs, id);
  if (!def) return base::Fail(base::Format("unknown setup step %q", id));
  if (auto job = impl_->FindJob(id)) {
    std::lock_guard l(job->mu);
    if (job->running) return base::Fail(def->title + " is already running.");
  }
  Env env = RealEnv(impl_->cfg_path, impl_->host);
  if (def->headless_only && (!env.headless || env.desktop)) {
    return base::Fail("this step doesn't apply to this computer");
  }
  auto ready = CheckRunnable(*def, env, false);
  if (!ready) return base::Fail(ready.error());

  if (!def->script) {
    if (impl_->host.progress && impl_->host.progress(impl_->cfg_path, def->progress_part).running) {
      return base::Fail(def->title + " is already running.");
    }
    if (!impl_->host.start_setup) return base::Fail("this step doesn't apply to this computer");
    return impl_->host.start_setup(impl_->cfg_path, def->progress_part);
  }

  auto hex = base::RandomHex(12);
  if (!hex) return base::Fail(hex.error());
  auto job = std::make_shared<Job>();
  job->title = def->title;
  // No blanks or glob characters: scripts expand $SUDO unquoted.
  job->marker = "QUENLOR_SUDO_ASKS_" + *hex + ":";
  // The answers go through a socket, so a script that stopped reading costs
  // no SIGPIPE.
  int in[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0) return base::Fail(base::ErrnoError(errno));
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return base::Fail(base::ErrnoError(errno));
  }
  job->in_fd = in[0];

  base::Command cmd;
  cmd.program = "/bin/bash";
  cmd.args = {"-c", def->script(env)};
  base::Stop no_stop;
  cmd.env = exec::MergeEnv(ScriptEnv(impl_->host), StepExtraEnv(*def, "sudo -S -p " + job->marker, no_stop));
  cmd.in = base::Stdio::Fd(in[1]);
  cmd.out = base::Stdio::Fd(out[1]);
  cmd.err = base::Stdio::Fd(out[1]);
  cmd.new_group = true;
  cmd.die_with_parent = true;

  {
    std::lock_guard l(impl_->mu);
    auto it = impl_->jobs.find(id);
    if (it != impl_->jobs.end()) {
      std::lock_guard jl(it->second->mu);
      if (it->second->running) {
        ::close(in[1]);
        ::close(out[0]);
        ::close(out[1]);
        return base::Fail(def->title + " is already running.");
      }
    }
    job->running = true;
    impl_->jobs[std::string(id)] = job;
  }

  auto started = std::make_shared<std::promise<base::Status>>();
  auto result = started->get_future();
  // The job's thread starts the script and lives as long as it, so that
  // the script dies with the agent.
  impl_->threads.Go([impl = impl_.get(), job, sid = std::string(id), cmd = std::move(cmd), out_r = out[0],
                     out_w = out[1], in_child = in[1], started] {
    impl->RunJob(job, sid, cmd, out_r, out_w, in_child, *started);
  });
  base::Status st = result.get();
  if (!st) {
    std::lock_guard l(job->mu);
    job->running = false;
    job->error = st.error().message();
  }
  return st;
}

base::Status Manager::Input(std::string_view id, std::string_view value) {
  auto job = impl_->FindJob(id);
  if (!job) return base::Fail("that step isn't running");
  std::lock_guard l(job->mu);
  if (!job->running || job->in_fd < 0) return base::Fail("that step isn't running");
  if (!job->prompt) return base::Fail("that step isn't asking anything right now");
  std::string line(value);
  line.push_back('\n');
  bool ok = true;
  for (size_t off = 0; off < line.size();) {
    ssize_t n = ::send(job->in_fd, line.data() + off, line.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    off += static_cast<size_t>(n);
  }
  // The answer is kept no longer than the write.
  ::explicit_bzero(line.data(), line.size());
  if (!ok) return base::Fail("the step stopped reading its answers");
  // The question is answered: its unfinished line must not ask again.
  job->prompt.reset();
  job->partial.clear();
  return base::Ok();
}

base::Status Manager::Cancel(std::string_view id) {
  auto job = impl_->FindJob(id);
  if (!job) return base::Fail("that step isn't running");
  std::lock_guard l(job->mu);
  if (!job->running) return base::Fail("that step isn't running");
  if (!job->canceled) {
    job->canceled = true;
    job->cancel.Raise();
    impl_->log.Info("setup step canceled", {{"step", id}});
  }
  return base::Ok();
}

bool Manager::Busy() {
  std::lock_guard l(impl_->mu);
  for (auto& [id, job] : impl_->jobs) {
    std::lock_guard jl(job->mu);
    if (job->running) return true;
  }
  return false;
}

}  // namespace quenlor::machine
