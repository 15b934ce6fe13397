// The resident pages of the code and constants that the program and its
// libraries were loaded with, let go of once start-up is done.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>

namespace quenlor::cmd {

/// Lets go of the resident pages of every loaded object's read-only
/// segments (code and constants; never a segment that is or was writable,
/// nor an object whose code was patched at load): they are pages of the
/// files, unchanged, and come back from the page cache when next touched.
/// Run once start-up is done, so that the agent keeps resident only the code
/// it runs while idle instead of every page start-up touched (the kernel
/// maps file pages in blocks of 64 KiB around each page touched). Returns
/// the bytes of the resident pages let go of; nothing is let go of where
/// /proc/self/pagemap cannot be read.
size_t ReleaseLoadedPages();

/// Calls ReleaseLoadedPages once each of a number of start-up jobs has
/// said it is done, then hands the bytes to released. Thread-safe.
class StartupRelease {
 public:
  StartupRelease(int jobs, std::function<void(size_t)> released)
      : left_(jobs), released_(std::move(released)) {}
  /// One job is done; the last one releases, on its own thread.
  void Done() {
    if (left_.fetch_sub(1) != 1) return;
    const size_t n = ReleaseLoadedPages();
    if (released_) released_(n);
  }

 private:
  std::atomic<int> left_;
  std::function<void(size_t)> released_;
};

}  // namespace quenlor::cmd
