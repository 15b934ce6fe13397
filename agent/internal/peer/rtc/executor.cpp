#include "agent/internal/peer/rtc/executor.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace quenlor::rtc {

namespace {
// A serial executor runs at most this many tasks before it gives its thread
// back to the pool's queue, so that a busy channel does not keep others
// waiting when every thread is busy.
constexpr int kSerialBatch = 64;
}  // namespace

struct Pool::State {
  using Clock = std::chrono::steady_clock;
  struct Task {
    std::function<void()> fn;
    Clock::time_point queued;
  };

  PoolOptions opts;
  std::mutex mu;
  std::condition_variable work;   // tasks queued, or the pool stopped
  std::condition_variable watch;  // wakes the starvation watcher
  std::deque<Task> tasks;
  size_t threads = 0;
  size_t idle = 0;
  bool watcher = false;  // the starvation watcher runs
  bool stopped = false;  // the pool is gone: idle threads end at once

  explicit State(PoolOptions o) : opts(o) {
    if (opts.core == 0) opts.core = 1;
    if (opts.max < opts.core) opts.max = opts.core;
  }

  /// Starts a thread running fn; called with mu held, which it keeps.
  static bool Spawn(const std::shared_ptr<State>& st, void (*fn)(std::shared_ptr<State>)) {
    try {
      std::thread(fn, st).detach();
      return true;
    } catch (const std::system_error&) {
      return false;  // out of threads: the tasks wait for one that runs
    }
  }

  static void Work(std::shared_ptr<State> st) {
    std::unique_lock lk(st->mu);
    for (;;) {
      while (st->tasks.empty()) {
        if (st->stopped) {
          --st->threads;
          return;
        }
        ++st->idle;
        bool extra = st->threads > st->opts.core;
        bool woke = true;
        if (extra) {
          woke = st->work.wait_for(lk, st->opts.linger, [&] { return !st->tasks.empty() || st->stopped; });
        } else {
          st->work.wait(lk, [&] { return !st->tasks.empty() || st->stopped; });
        }
        --st->idle;
        if (!woke) {
          --st->threads;
          return;
        }
      }
      auto fn = std::move(st->tasks.front().fn);
      st->tasks.pop_front();
      lk.unlock();
      fn();
      fn = nullptr;  // what the task holds goes before the thread waits again
      lk.lock();
    }
  }

  // Adds a thread when the oldest task has waited `starved` with no thread
  // free; sleeps while nothing waits.
  static void Watch(std::shared_ptr<State> st) {
    std::unique_lock lk(st->mu);
    while (!st->stopped) {
      if (st->tasks.empty()) {
        st->watch.wait(lk, [&] { return !st->tasks.empty() || st->stopped; });
        continue;
      }
      auto due = st->tasks.front().queued + st->opts.starved;
      if (Clock::now() < due) {
        st->watch.wait_until(lk, due);
        continue;
      }
      if (st->idle == 0 && st->threads < st->opts.max) {
        if (Spawn(st, Work)) ++st->threads;
      }
      // Give the new thread (or a busy one) the time to take the task.
      st->watch.wait_for(lk, st->opts.starved);
    }
    st->watcher = false;
  }
};

Pool::Pool(PoolOptions opts) : st_(std::make_shared<State>(opts)) {}

Pool::~Pool() {
  std::lock_guard lk(st_->mu);
  st_->stopped = true;
  st_->work.notify_all();
  st_->watch.notify_all();
}

void Pool::Submit(std::function<void()> task) {
  std::unique_lock lk(st_->mu);
  st_->tasks.push_back({std::move(task), State::Clock::now()});
  if (st_->idle >= st_->tasks.size()) {
    lk.unlock();
    st_->work.notify_one();
    return;
  }
  if (st_->idle > 0) st_->work.notify_one();
  if (st_->threads < st_->opts.core) {
    if (State::Spawn(st_, State::Work)) ++st_->threads;
    return;
  }
  // Every thread is busy: the watcher adds one if the task waits too long.
  if (!st_->watcher) {
    st_->watcher = State::Spawn(st_, State::Watch);
  } else {
    st_->watch.notify_one();
  }
}

size_t Pool::Threads() const {
  std::lock_guard lk(st_->mu);
  return st_->threads;
}

struct Serial::State {
  Pool& pool;
  std::mutex mu;
  std::deque<std::function<void()>> tasks;
  bool scheduled = false;

  explicit State(Pool& p) : pool(p) {}

  static void Drain(std::shared_ptr<State> st) {
    for (int i = 0; i < kSerialBatch; ++i) {
      std::function<void()> task;
      {
        std::lock_guard lk(st->mu);
        if (st->tasks.empty()) {
          st->scheduled = false;
          return;
        }
        task = std::move(st->tasks.front());
        st->tasks.pop_front();
      }
      task();
    }
    st->pool.Submit([st] { Drain(st); });
  }
};

Serial::Serial(Pool& pool) : st_(std::make_shared<State>(pool)) {}

void Serial::Post(std::function<void()> task) {
  {
    std::lock_guard lk(st_->mu);
    st_->tasks.push_back(std::move(task));
    if (st_->scheduled) return;
    st_->scheduled = true;
  }
  st_->pool.Submit([st = st_] { State::Drain(st); });
}

}  // namespace quenlor::rtc
