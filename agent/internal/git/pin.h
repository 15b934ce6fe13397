// Folders that an operation checked, held open by descriptor while it runs:
// every git that the service starts in such a folder's path enters the very
// folder the check saw, so a folder swapped for a link meanwhile leads
// nowhere else.
#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "pkg/base/error.h"
#include "pkg/base/fd.h"

namespace quenlor::git {

/// An open folder and what it is.
struct HeldFolder {
  base::Fd fd;  ///< an O_PATH descriptor of the folder
  dev_t dev = 0;
  ino_t ino = 0;
};

/// The folders that the operations under way hold, by the absolute path
/// they were asked for. Thread-safe.
class PinTable {
 public:
  /// The folder held for exactly this path, or null.
  std::shared_ptr<const HeldFolder> Find(const std::string& path) const;

 private:
  friend class FolderPin;
  struct Entry {
    std::shared_ptr<const HeldFolder> folder;
    int holders = 0;
  };
  mutable std::mutex mu_;
  std::map<std::string, Entry> held_;
};

/// One operation's hold on one folder; let go when destroyed. Move-only.
class FolderPin {
 public:
  FolderPin() = default;
  ~FolderPin();
  FolderPin(FolderPin&& o) noexcept;
  FolderPin& operator=(FolderPin&& o) noexcept;
  FolderPin(const FolderPin&) = delete;
  FolderPin& operator=(const FolderPin&) = delete;

  /// Opens the folder at path (an absolute path) and holds it in the table.
  /// false, and nothing held, when there is no folder to open there (git
  /// then fails to start as it would). Fails when another operation holds
  /// the same path and it now names a different folder.
  base::Result<bool> Hold(std::shared_ptr<PinTable> table, const std::string& path);
  /// The path of the held folder as the system sees it now; empty when
  /// nothing is held.
  std::string RealPath() const;
  bool held() const { return folder_ != nullptr; }

 private:
  void Release();
  std::shared_ptr<PinTable> table_;
  std::string path_;
  std::shared_ptr<const HeldFolder> folder_;
};

}  // namespace quenlor::git
