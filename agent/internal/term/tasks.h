// Background tasks of the terminal manager: threads that the manager joins
// when it goes away.
#pragma once

#include <functional>
#include <memory>

#include "pkg/base/threads.h"

namespace quenlor::term {

/// Starts functions on threads of their own. Copies share the threads.
/// Thread-safe.
class Tasks {
 public:
  Tasks() : s_(std::make_shared<base::ThreadSet>()) {}
  void Go(std::function<void()> fn);
  /// Waits until no task is running (those started meanwhile included),
  /// joining each.
  void Wait() const;

 private:
  std::shared_ptr<base::ThreadSet> s_;
};

}  // namespace quenlor::term
