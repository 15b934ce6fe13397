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
  std::vector<Entry> all;
  {
    std::lock_guard lock(mu_);
    all.swap(threads_);
  }
  for (auto& e : all) e.thread.join();
}

}  // namespace quenlor::base
