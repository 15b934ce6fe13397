// Snapshots of a website's folder for live reload: every regular file's
// relative path with its modification time and size, and what kind of
// change separates two snapshots. Internal to devwatch (and its tests).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quenlor::devwatch {

/// Ordered so that the larger kind wins.
enum class Change { kNone = 0, kPage = 1, kCode = 2 };

/// The most files a snapshot records; with more, live reload is off.
inline constexpr size_t kMaxFiles = 8000;

struct Stamp {
  int64_t mod = 0;   ///< modification time, nanoseconds since the Unix epoch
  int64_t size = 0;  ///< bytes
  bool operator==(const Stamp&) const = default;
};

/// The files of a folder tree. Paths are "/"-separated and relative to the
/// watched folder. Paths are kept in one buffer so that taking a snapshot
/// of a large tree every second allocates next to nothing.
class Snapshot {
 public:
  size_t size() const { return entries_.size(); }
  std::string_view path(size_t i) const;
  Stamp stamp(size_t i) const { return entries_[i].stamp; }
  /// False when the walk stopped at kMaxFiles with more files to come.
  bool complete() const { return complete_; }

  void Add(std::string_view path, Stamp stamp);
  void Clear();
  void MarkIncomplete() { complete_ = false; }
  /// Same files in the same order with the same stamps.
  bool SameAs(const Snapshot& other) const;

 private:
  struct Entry {
    uint32_t offset;
    uint32_t length;
    Stamp stamp;
  };
  std::string names_;
  std::vector<Entry> entries_;
  bool complete_ = true;
};

/// Walks dir: subfolders named in the skip list or beginning with "." are
/// left out with everything in them, as are links, special files and
/// entries that can't be read. Reuses out's storage. When folders is given
/// it receives the folders read, relative ("" for dir itself).
void TakeSnapshot(const std::string& dir, Snapshot& out, std::vector<std::string>* folders = nullptr);

/// The kind of a change to one file, from its relative path.
Change KindOf(std::string_view path, bool is_static);

/// The largest kind among the files that are new in b, differ in b, or
/// are missing from b; kNone when there are none.
Change Diff(const Snapshot& a, const Snapshot& b, bool is_static);

}  // namespace quenlor::devwatch
