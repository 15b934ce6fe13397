#include "agent/internal/peer/local/localtasks.h"

namespace quenlor::peer {

void LocalTasks::Add() {
  std::lock_guard lk(mu_);
  ++n_;
}

void LocalTasks::Done() {
  std::lock_guard lk(mu_);
  if (--n_ == 0) cv_.notify_all();
}

bool LocalTasks::WaitIdle(std::chrono::milliseconds d) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, d, [&] { return n_ == 0; });
}

}  // namespace quenlor::peer
