#include "agent/internal/term/tasks.h"
#include "pkg/base/platform.h"

namespace quenlor::term {

void Tasks::Go(std::function<void()> fn) {
  // The thread holds only its function, so finishing touches nothing that
  // the owner may already have destroyed.
  s_->Go([fn = std::move(fn)] {
    base::SetThreadName("term.task");
    fn();
  });
}

void Tasks::Wait() const { s_->JoinAll(); }

}  // namespace quenlor::term
