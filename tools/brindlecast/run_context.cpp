// The run's printer, clock, clean-ups and stop.
#include "tools/brindlecast/run_context.h"

#include <signal.h>

#include <cstdio>
#include <cstdlib>

#include "pkg/base/process.h"
#include "pkg/base/strings.h"
#include "pkg/xcshim/xcshim.h"

namespace quenlor::brindlecast {

RunContext::RunContext() : RunContext(Options{}) {}

RunContext::RunContext(Options options)
    : sayer_(std::move(options.sayer)),
      pacer_(options.pacer ? options.pacer : &real_pacer_),
      developer_dir_(std::move(options.developer_dir)) {}

void RunContext::Say(const std::string& line) const {
  std::lock_guard lock(say_mu_);
  if (sayer_) {
    sayer_(line);
    return;
  }
  std::string out = line + "\n";
  std::fwrite(out.data(), 1, out.size(), stderr);
  std::fflush(stderr);
}

std::string RunContext::DeveloperDir() const {
  if (developer_dir_) return *developer_dir_;
  return xcshim::DeveloperDir();
}

bool RunContext::MustYield() const { return stopping_ && stopper_ != std::this_thread::get_id(); }

// Waits, with mu_ held through l, until the stopping task ends the process.
// A task that was running the clean-ups hands that over first, so that the
// stopping task can run what is left of the list.
void RunContext::Park(std::unique_lock<std::mutex>& l) {
  if (running_ && runner_ == std::this_thread::get_id()) {
    running_ = false;
    runner_ = {};
    idle_.notify_all();
  }
  for (;;) never_.wait(l);
}

void RunContext::AddCleanup(std::function<void()> op) {
  if (!op) return;
  std::lock_guard l(mu_);
  ops_.push_back(std::move(op));
}

void RunContext::RunCleanups() {
  std::unique_lock l(mu_);
  // A clean-up that ends in Fatal runs the rest of the list itself.
  const bool nested = running_ && runner_ == std::this_thread::get_id();
  if (!nested) {
    idle_.wait(l, [&] { return !running_ || MustYield(); });
    if (MustYield()) Park(l);
    running_ = true;
    runner_ = std::this_thread::get_id();
  }
  while (!ops_.empty()) {
    std::function<void()> op = std::move(ops_.back());
    ops_.pop_back();
    l.unlock();
    try {
      op();
    } catch (...) {
      std::fprintf(stderr, "  note: clean-up failed: %s\n", base::CurrentExceptionText("unknown error").c_str());
    }
    // What the operation holds goes before the lock is taken again: a
    // destructor may add a clean-up or wait for another task that does.
    op = nullptr;
    l.lock();
  }
  if (nested) return;
  running_ = false;
  runner_ = {};
  idle_.notify_all();
}

// Marks the run as stopping by a signal, for good: from now on only the
// calling task ends it (its ExitNow ends it with status 130), and any other
// task that reaches RunCleanups, Fatal or ExitNow waits there, silently,
// for that end.
void RunContext::BeginStop() {
  std::unique_lock l(mu_);
  if (MustYield()) Park(l);
  stopping_ = true;
  stopper_ = std::this_thread::get_id();
  // A task waiting for its turn at the list now waits for the end instead.
  idle_.notify_all();
}

void RunContext::WaitIfStopping() {
  std::unique_lock l(mu_);
  if (MustYield()) Park(l);
}

void RunContext::Fatal(const std::string& message) {
  {
    // Once a signal stops the run, its task alone speaks and ends it.
    std::unique_lock l(mu_);
    if (MustYield()) Park(l);
    std::fprintf(stderr, "brindlecast: %s\n", message.c_str());
  }
  RunCleanups();
  ExitNow(1);
}

void RunContext::ExitNow(int status) {
  {
    std::unique_lock l(mu_);
    if (MustYield()) Park(l);
    if (stopping_) status = 130;
  }
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

void RunContext::CatchStopSignals() {
  base::CatchFirstStopSignal(stop_, [this](int sig) {
    if (!StopsInOrder()) ::raise(sig);
    EndByStop(sig);
  });
}

void RunContext::StopInOrder() {
  std::lock_guard l(mu_);
  in_order_ = true;
}

bool RunContext::StopsInOrder() const {
  std::lock_guard l(mu_);
  return in_order_;
}

void RunContext::OnStopSignal(std::function<void()> op) {
  if (!op) return;
  std::lock_guard l(mu_);
  stop_ops_.push_back(std::move(op));
}

void RunContext::EndByStop(int sig) {
  // From here on this task alone ends the process: a main task that reaches
  // its own end meanwhile waits for this one's 130. What must go before any
  // clean-up that might hang (the live file) goes first.
  BeginStop();
  std::vector<std::function<void()>> first;
  {
    std::lock_guard l(mu_);
    first.swap(stop_ops_);
  }
  for (auto& op : first) op();
  std::fputs(base::Format("brindlecast: stopped by %v\n", base::SignalName(sig)).c_str(), stderr);
  RunCleanups();
  ExitNow(130);
}

}  // namespace quenlor::brindlecast
