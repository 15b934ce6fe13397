#include "agent/internal/exec/watcher.h"

#include <utility>

namespace quenlor::exec {

void Watcher::Out(std::string_view p) {
  std::lock_guard l(mu);
  if (!ended && on_out) on_out(p);
}

void Watcher::Exit() {
  std::function<void()> fn;
  {
    std::lock_guard l(mu);
    if (ended) return;
    ended = true;
    fn = std::move(on_exit);
  }
  if (fn) fn();
}

void Watcher::Stop() {
  std::lock_guard l(mu);
  ended = true;
}

}  // namespace quenlor::exec
