// Unpacking a downloaded archive into a folder, the unpacker chosen by the
// archive's kind alone (not its name, not its first bytes).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/base/error.h"

namespace quenlor::unpack {

/// kTarBz2 skips symbolic links: only the other entries are written.
enum class ArchiveKind { kTarGz, kTarZst, kZip, kTarBz2 };

/// How much one archive may put on disk. The bytes counted are each file's
/// extent (a sparse file's holes included), so a small archive cannot fill
/// the disk however it is made.
struct ExtractLimits {
  uint64_t max_total = uint64_t{16} << 30;  ///< all entries together
  uint64_t max_entry = uint64_t{4} << 30;   ///< any one entry
  uint64_t max_entries = 500000;            ///< entries of any kind
  /// The total is also held to this many times the archive file's size,
  /// with ratio_floor as the least it allows; 0 turns the ratio off.
  uint64_t max_ratio = 1000;
  uint64_t ratio_floor = uint64_t{64} << 20;
};

/// How names are read and entries written. The defaults are the checks
/// ExtractByKind describes; each other choice says what it lets through.
struct ExtractRules {
  /// Every entry is written as a folder (0755, whatever mode it carries) or
  /// as a regular file: a symbolic link's holds its target's text, a hard
  /// link's and any other kind's hold their own data, and a file keeps its
  /// mode bits (0644 when it carries none). So no link is ever made, and no
  /// entry is refused for its kind. For archives whose links nothing needs.
  bool plain_files = false;
  /// Each name is joined to dest and cleaned: an absolute name, or one whose
  /// ".." steps stay inside, is written inside dest. A name that ends outside
  /// dest or on dest itself (the empty one too) stops the unpacking with
  /// "<format> entry escapes dest: <name>" ("zip" or "tar"), of kind
  /// kEscapesDest.
  bool join_names = false;
  /// Entries get their modification times back.
  bool keep_times = true;
};

/// The kind (base::Error::Is) of the error when the limits' total is passed.
inline constexpr std::string_view kTooLarge = "unpack.too-large";
/// The kind of the error for a joined name that leaves dest.
inline constexpr std::string_view kEscapesDest = "unpack.escapes-dest";

/// Creates dest with its missing parents and writes every entry of the
/// archive under it, through libarchive. Only regular files, folders and
/// links are written: a device, a pipe or a socket is refused, and so is an
/// entry whose name is absolute or holds "..", any write through a symbolic
/// link, a symbolic link whose target is absolute or climbs out of dest
/// (its ".." steps come first, and no more of them than the link's depth),
/// and a hard link to anything but a regular file or such a link. Owners
/// and the set-id and sticky bits are not restored, and the process's umask
/// applies. Beyond the limits the unpacking stops with an error that says
/// which was passed. Otherwise the error, the first that stops the
/// unpacking, is the unpacker's own text, with nothing added. A refused
/// entry stops it, and what was written before stays. Blocks: run it off
/// the event loop.
base::Status ExtractByKind(const std::string& archive, const std::string& dest, ArchiveKind kind,
                           const ExtractLimits& limits = {}, const ExtractRules& rules = {});

}  // namespace quenlor::unpack
