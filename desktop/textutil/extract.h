// Unpacking a downloaded archive into a folder, the unpacker chosen by the
// archive's kind alone (not its name, not its first bytes).
#pragma once

#include <string>

#include "pkg/base/error.h"

namespace quenlor::desktop::textutil {

/// kTarBz2 skips symbolic links: only the other entries are written.
enum class ArchiveKind { kTarGz, kTarZst, kZip, kTarBz2 };

/// Creates dest with its missing parents and writes every entry of the
/// archive under it, through libarchive. Entries are refused whose name is
/// absolute or holds "..", and any write through a symbolic link; owners and
/// the set-id and sticky bits are not restored, and the process's umask
/// applies. The error, the first that stops the unpacking, is the
/// unpacker's own text, with nothing added. A refused entry stops it, and
/// what was written before stays. Blocks: run it off the event loop.
base::Status ExtractByKind(const std::string& archive, const std::string& dest, ArchiveKind kind);

}  // namespace quenlor::desktop::textutil
