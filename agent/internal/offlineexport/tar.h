// Writing the offline bundle's tar archive. Apart from the rest of the
// package because it links libarchive: the agent's full program takes it
// from its store module, so an idle agent does not map the library.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pkg/base/error.h"

namespace quenlor::offlineexport {

/// Writes the files of the export folder named in names (relative, "/"
/// between parts, in the order given) as regular-file entries of mode 0644
/// with their sizes and modification times, no folder entries, to
/// archive + ".part" through a 1 MiB buffer, then moves that over archive.
/// Gives the archive's size; on failure the ".part" file is removed.
base::Result<uint64_t> WriteTar(const std::string& archive, const std::string& exportDir,
                                const std::vector<std::string>& names);

}  // namespace quenlor::offlineexport
