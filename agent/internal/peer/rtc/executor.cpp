#include "agent/internal/peer/rtc/executor.h"

#include <condition_variable>
#include <system_error>
#include <thread>

namespace quenlor::rtc {

namespace {
// A serial executor runs at most this many tasks before it gives its thread
// back to the pool's queue, so that a busy channel does not keep others
// waiting when the pool is at its limit.
constexpr int kSerialBatch = 64;
}  // namespace

struct Pool::State {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> tasks;
  size_t threads = 0;
  size_t idle = 0;
  size_t max_threads;
  std::chrono::milliseconds linger;
  bool stopped = false;  // the pool is gone: idle threads end at once

  State(size_t max, std::chrono::milliseconds l) : max_threads(max), linger(l) {}

  static void Run(std::shared_ptr<State> st) {
    std::unique_lock lk(st->mu);
    for (;;) {
      while (st->tasks.empty()) {
        if (st->stopped) {
          --st->threads;
          return;
        }
        ++st->idle;
        bool woke = st->cv.wait_for(lk, st->linger, [&] { return !st->tasks.empty() || st->stopped; });
        --st->idle;
        if (!woke) {
          --st->threads;
          return;
        }
      }
      auto task = std::move(st->tasks.front());
      st->tasks.pop_front();
      lk.unlock();
      task();
      task = nullptr;  // what the task holds goes before the thread waits again
      lk.lock();
    }
  }
};

Pool::Pool(size_t max_threads, std::chrono::milliseconds linger)
    : st_(std::make_shared<State>(max_threads ? max_threads : 1, linger)) {}

Pool::~Pool() {
  std::lock_guard lk(st_->mu);
  st_->stopped = true;
  st_->cv.notify_all();
}

void Pool::Submit(std::function<void()> task) {
  std::unique_lock lk(st_->mu);
  st_->tasks.push_back(std::move(task));
  // Queued tasks beyond the idle threads each want a thread of their own.
  if (st_->idle >= st_->tasks.size() || st_->threads >= st_->max_threads) {
    lk.unlock();
    st_->cv.notify_one();
    return;
  }
  ++st_->threads;
  lk.unlock();
  try {
    std::thread(State::Run, st_).detach();
  } catch (const std::system_error&) {
    // Out of threads: the task waits for one that is running, or for the
    // next Submit to try again.
    std::lock_guard relk(st_->mu);
    --st_->threads;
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
