// Module kv: the page's key-value store. One file per key in the folder "kv"
// of the application's data folder; the folder is the whole store, read and
// written afresh by every call. A key's file name is its UTF-8 bytes in
// lower-case hexadecimal, or "L" and the SHA-256 of the key for keys of 126
// bytes or more (whose file then starts with the key and a line feed). Keys
// never become paths. Depends on base only.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/base/error.h"

namespace quenlor::desktop::kv {

/// The store folder: <user data dir>/dev.quenlor.desktop/kv, or "unknown path"
/// when there is no user data folder.
base::Result<std::string> DefaultDir();

/// The file name of a key's entry, and whether it is a hashed entry. The
/// empty key has the empty name: it stands for no file.
struct EntryName {
  std::string name;
  bool hashed = false;
};
EntryName EntryNameOf(std::string_view key);

/// The key that the file `name` in the store folder `dir` stands for, or
/// nullopt when it stands for none (a temporary file, a name that is not
/// hexadecimal UTF-8, a hashed file without a first line).
std::optional<std::string> FileKey(const std::string& dir, const std::string& name);

/// The store. Writes and removals are serialised under one lock; each write
/// goes through a temporary file of its own and replaces the entry whole, so
/// readers (which take no lock) see the old or the new value, never a partly written one.
/// Thread-safe.
class Store {
 public:
  struct Deps {
    /// The store folder; DefaultDir when unset. Created (0700) by every call.
    std::function<base::Result<std::string>()> dir;
  };

  explicit Store(Deps deps = {});

  /// `kv_keys`: the keys of the entries, in the folder's listing order.
  base::Result<std::vector<std::string>> Keys();
  /// `kv_get`: one value per key, in order; nullopt where a key has no
  /// readable value (also where its entry's name is a link).
  base::Result<std::vector<std::optional<std::string>>> Get(const std::vector<std::string>& keys);
  /// `kv_set`: writes the entries in order; stops at the first failure, whose
  /// text (the operating system's) is the error. Entries before it stay. An
  /// entry whose file would be larger than Get reads (64 MiB) fails before
  /// anything of it is written.
  base::Status Set(const std::vector<std::pair<std::string, std::string>>& entries);
  /// `kv_remove`: deletes the entries; a deletion that fails is ignored.
  base::Status Remove(const std::vector<std::string>& keys);

 private:
  base::Result<std::string> Dir() const;

  Deps deps_;
  std::mutex write_mu_;
};

}  // namespace quenlor::desktop::kv
