// A hint from the kernel's file events that lets the once-a-second scan of
// a website's folder skip its walk while nothing happens there. It never
// decides a change itself: every change is still found by comparing
// snapshots. Where the kernel can't be trusted to see every change (remote
// and FUSE file systems, too many folders for the watch limit, a lost
// event), it only ever says "walk". Internal to devwatch.
#pragma once

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "pkg/base/fd.h"

namespace quenlor::devwatch {

class QuietHint {
 public:
  /// Folders the kernel watches for dir. `longest`: the longest run of
  /// skipped walks; a walk then happens anyway.
  QuietHint(const std::string& dir, std::chrono::milliseconds longest);

  /// True when a snapshot taken now can only equal the one of the last
  /// walk: every folder that walk read is watched, no event has come since
  /// it began, and it is less than `longest` ago.
  bool Quiet();
  /// Call right before a walk: the events until now are taken in by it.
  void Walking();
  /// Call right after it with the folders it read (relative, "" for dir)
  /// and whether it read them all. Watches every one of them: adding a
  /// watch that exists is cheap, and a folder that was moved away and back
  /// is watched again.
  void Walked(const std::vector<std::string>& folders, bool complete);

 private:
  bool drain();  // true when an event was pending

  std::string dir_;
  std::chrono::milliseconds longest_;
  base::Fd fd_;
  bool usable_ = false;
  bool dirty_ = true;
  bool complete_ = false;  // the last walk read every folder
  std::set<int> watches_;
  std::chrono::steady_clock::time_point walked_{};
};

}  // namespace quenlor::devwatch
