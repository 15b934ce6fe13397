// Package trash moves files and folders to the system's trash instead of
// deleting them, and lists, restores and deletes for good what is there. It
// works on the freedesktop Trash layout: the home trash under
// $XDG_DATA_HOME/Trash for items on the home trash's disk, and a trash of
// the item's own volume ($topdir/.Trash/$uid or $topdir/.Trash-$uid) for
// items on another disk. It depends on nothing but the base.
//
/// Thread-safety: every operation may be called from any thread; a Bin holds
/// nothing but its settings.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"

namespace quenlor::trash {

/// One entry of the trash.
struct Item {
  /// Its name in the trash's files folder: what Restore and Remove take.
  std::string Name;
  /// Its full path there.
  std::string Path;
  /// The absolute path it was deleted from.
  std::string Orig;
  /// The deletion time; the zero time_point when its info file has none.
  std::chrono::system_clock::time_point Deleted{};
};

/// Error kinds, tested with base::Error::Is.
inline constexpr std::string_view kCrossDevice = "cross_device";
inline constexpr std::string_view kNoSuchItem = "no_such_item";
/// Something already exists where an item is to be restored; the error also
/// carries the code EEXIST.
inline constexpr std::string_view kExists = "exists";

/// "trash: the item is on a different disk than the trash", of kind
/// kCrossDevice: Move gives it when no trash on the item's disk can be used,
/// so that the caller can offer to delete instead.
base::Error ErrCrossDevice();

/// The home trash folder: "Trash" under $XDG_DATA_HOME (an absolute one),
/// else under ~/.local/share; empty when no home folder can be found.
std::string FreedesktopDir();

/// A step that Remove runs on the item's full path before it deletes it.
using RemoveStep = std::function<base::Status(const std::string& path)>;

/// The trash as the agent uses it. Cheap to copy.
class Bin {
 public:
  /// index_dir is the folder in which Move records the items it puts into
  /// a trash of another volume than the home trash: one file per item,
  /// named after the item, holding the path of that volume's trash folder.
  /// List, Restore and Remove find those items through it. Empty (the
  /// default) records nothing, and such items are then reached only
  /// through the volume's own trash.
  explicit Bin(std::string index_dir);
  Bin() = default;

  const std::string& IndexDir() const { return index_dir_; }

  /// Moves the file or folder at the absolute path (a final symbolic link is
  /// moved as the link) into the trash and returns its name there: the item's
  /// own name, or that name with ".2", ".3", ... when it is taken (backslashes,
  /// which trash names cannot hold, become "_"). The former path is recorded
  /// with the links of its folder resolved. The item is renamed, never copied:
  /// an item on a disk without a usable trash gives ErrCrossDevice.
  base::Result<std::string> Move(const std::string& path) const;

  /// The items of the home trash, then the ones recorded in IndexDir. Info
  /// files without their item, unreadable or malformed ones, and ones without
  /// an absolute former path are left out.
  base::Result<std::vector<Item>> List() const;

  /// Moves the trashed item back to destination (its own former path when
  /// destination is empty), then deletes its info file. The destination must
  /// be absolute without ".." elements, lie on the trash's disk (for a volume
  /// trash, under that volume's top folder) and outside the trash, reached
  /// without symbolic links; missing parent folders are created 0755. An
  /// existing destination is never replaced: that gives an error of kind
  /// kExists. An unknown or invalid name gives "trash: no such item".
  base::Status Restore(const std::string& name, const std::string& destination = {}) const;

  /// Deletes the trashed item for good, with everything in it (symbolic links
  /// are deleted, never followed), then its info file. When first is given it
  /// runs first, and its failure is returned with nothing deleted.
  base::Status Remove(const std::string& name, const RemoveStep& first = {}) const;

 private:
  std::string index_dir_;
};

}  // namespace quenlor::trash
