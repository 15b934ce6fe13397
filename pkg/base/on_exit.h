// A step that runs once when its holder goes: the undoing or the stop of what
// another step made, kept beside it in a record whose members end in the
// reverse order of their making.
#pragma once

#include <functional>
#include <utility>

namespace quenlor::base {

/// Runs its step once when it goes or is given another one (the old step
/// runs first). Empty when made without one. Not thread-safe.
class OnExit {
 public:
  OnExit() = default;
  explicit OnExit(std::function<void()> fn) : fn_(std::move(fn)) {}
  OnExit(OnExit&& o) noexcept : fn_(std::exchange(o.fn_, nullptr)) {}
  OnExit& operator=(OnExit&& o) noexcept {
    if (this != &o) {
      Run();
      fn_ = std::exchange(o.fn_, nullptr);
    }
    return *this;
  }
  ~OnExit() { Run(); }

 private:
  void Run() {
    if (auto fn = std::exchange(fn_, nullptr)) fn();
  }
  std::function<void()> fn_;
};

}  // namespace quenlor::base
