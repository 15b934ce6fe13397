// Writing the cloud build's project archive, a gzip'd tar stream. Apart from
// the rest of the package because it links libarchive: the agent's full
// program takes openPackWriter from its store module (storestack.h), so an
// idle agent does not map the library.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/base/error.h"

namespace quenlor::publish {

/// One archive being written. Entries carry no owner or group (ids 0, no
/// names). Not thread-safe.
class PackWriter {
 public:
  virtual ~PackWriter() = default;
  /// A regular-file entry named name holding data, with the permission bits
  /// and modification time of st.
  virtual base::Status AddData(const std::string& name, const struct stat& st, std::string_view data) = 0;
  /// An entry made from st, the file's own information (lstat of path): a
  /// regular file's st_size bytes are read from path, which must still hold
  /// that many (else the error: the archive can't be used); a link keeps
  /// target.
  virtual base::Status AddFile(const std::string& name, const std::string& path, const struct stat& st,
                               const std::string& target) = 0;
  /// Ends the tar and gzip streams (default compression level). The
  /// descriptor stays open.
  virtual base::Status Close() = 0;
};

/// A writer onto the open descriptor, which the caller closes after Close.
base::Result<std::unique_ptr<PackWriter>> openPackWriter(int fd);

}  // namespace quenlor::publish
