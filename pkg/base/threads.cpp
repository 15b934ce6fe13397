#include "pkg/base/threads.h"

#include <algorithm>

namespace quenlor::base {

void ThreadSet::Go(std::function<void()> fn) {
  std::vector<Entry> ended;
  std::lock_guard lock(mu_);
  std::erase_if(threads_, [&](Entry& e) {
    if (!*e.done) return false;
    ended.push_back(std::move(e));
    return true;
  });
  for (auto& e : ended) e.thread.join();
  auto done = std::make_shared<std::atomic<bool>>(false);
  threads_.push_back({std::thread([fn = std::move(fn), done] {
                        fn();
                        *done = true;
                      }),
                      done});
}

void ThreadSet::JoinAll() {
  for (;;) {
    std::vector<Entry> all;
    {
      std::lock_guard lock(mu_);
      all.swap(threads_);
    }
    if (all.empty()) return;
    for (auto& e : all) {
      // A thread of the set that let go of the set's last owner runs this
      // from the destructor; it ends right after and cannot wait for itself.
      if (e.thread.get_id() == std::this_thread::get_id()) e.thread.detach();
      else e.thread.join();
    }
  }
}

void TicketMutex::lock() {
  std::unique_lock l(mu_);
  const uint64_t ticket = next_++;
  cv_.wait(l, [&] { return serving_ == ticket; });
}

void TicketMutex::unlock() {
  {
    std::lock_guard l(mu_);
    serving_++;
  }
  cv_.notify_all();
}

}  // namespace quenlor::base
