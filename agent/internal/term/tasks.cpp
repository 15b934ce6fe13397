#include "agent/internal/term/tasks.h"
#include "pkg/base/platform.h"

#include <thread>

namespace quenlor::term {

void Tasks::Go(std::function<void()> fn) {
  {
    std::lock_guard lk(s_->mu);
    ++s_->running;
  }
  // The thread holds the shared state, so finishing touches nothing that
  // the owner may already have destroyed.
  std::thread([s = s_, fn = std::move(fn)]() mutable {
    base::SetThreadName("term.task");
    fn();
    fn = nullptr;
    std::lock_guard lk(s->mu);
    if (--s->running == 0) s->cv.notify_all();
  }).detach();
}

void Tasks::Wait() const {
  std::unique_lock lk(s_->mu);
  s_->cv.wait(lk, [&] { return s_->running == 0; });
}

}  // namespace quenlor::term
