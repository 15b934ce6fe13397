// The small holders the daemon keeps its parts in: a task's thread, a
// service, or an undo step (base::OnExit), each ended as its holder goes. They are members
// of the daemon's record (services.h), so that the parts end in the reverse
// order of their making.
#pragma once

#include <functional>
#include <memory>
#include <thread>
#include <utility>

#include "pkg/base/on_exit.h"

namespace quenlor::cmd {

/// A thread that is joined when its holder goes or is given another one.
/// Raise the stop the thread watches before that. Not thread-safe.
class JoinedThread {
 public:
  JoinedThread() = default;
  explicit JoinedThread(std::thread t) : t_(std::move(t)) {}
  JoinedThread(JoinedThread&&) noexcept = default;
  JoinedThread& operator=(JoinedThread&& o) noexcept {
    if (this != &o) {
      Join();
      t_ = std::move(o.t_);
    }
    return *this;
  }
  /// Holds t, after joining the thread held so far.
  JoinedThread& operator=(std::thread t) { return *this = JoinedThread(std::move(t)); }
  ~JoinedThread() { Join(); }

  /// Waits for the thread (nothing when there is none or it was joined).
  void Join() {
    if (t_.joinable()) t_.join();
  }

 private:
  std::thread t_;
};

/// A service held for the daemon's life: Stop (a member function such as
/// &T::Close, or a function taking T&) runs on it once, when the holder goes
/// or is given another one, whoever else still holds the service. An empty
/// holder (the service's feature is off) stops nothing.
template <class T, auto Stop>
class Handle {
 public:
  Handle() = default;
  explicit Handle(std::shared_ptr<T> p) : p_(std::move(p)) {}
  Handle(Handle&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) {
      End();
      p_ = std::exchange(o.p_, nullptr);
    }
    return *this;
  }
  /// Holds p, after stopping the service held so far.
  Handle& operator=(std::shared_ptr<T> p) { return *this = Handle(std::move(p)); }
  ~Handle() { End(); }

  const std::shared_ptr<T>& get() const { return p_; }
  T* operator->() const { return p_.get(); }
  T& operator*() const { return *p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  void End() {
    if (auto p = std::exchange(p_, nullptr)) std::invoke(Stop, *p);
  }
  std::shared_ptr<T> p_;
};

/// The undo step of what a step installed (see pkg/base/on_exit.h).
using base::OnExit;

}  // namespace quenlor::cmd
