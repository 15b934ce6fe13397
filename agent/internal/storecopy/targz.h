// Reading a gzip'd tar archive entry by entry with libarchive, for the
// unpackers that check each entry's name and kind themselves before they
// write anything (store copies, update packages). Only gzip and tar are
// read; the gzip stream is inflated here so that the tar stream it holds
// can be bounded, a small download unpacking to gigabytes otherwise.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/base/error.h"

struct archive;  // libarchive's reader

namespace quenlor::storecopy {

/// One entry as the archive describes it (pax and GNU long names applied).
struct TarEntry {
  enum class Kind { kFile, kDir, kLink, kOther };
  std::string path;  ///< as written in the archive, not checked
  /// kLink: a symbolic or hard link (a hard link's data, if any, is not
  /// its own); kOther: devices, pipes and sockets.
  Kind kind = Kind::kOther;
  uint64_t size = 0;  ///< the data's declared size (0 when the archive gives none)
  mode_t perm = 0;    ///< permission bits
  bool sparse = false;
};

/// Error kinds: the tar stream passed its bound; the bytes are no gzip'd
/// tar archive (or are cut short).
inline constexpr std::string_view kTooBig = "targz.too_big";
inline constexpr std::string_view kInvalid = "targz.invalid";

class TarGzReader {
 public:
  /// Reads the archive in memory, which must outlive the reader. max_tar
  /// bounds the inflated tar stream; 0 sets no bound.
  static base::Result<std::unique_ptr<TarGzReader>> FromMemory(std::string_view gz, uint64_t max_tar);
  /// Reads the archive file at path.
  static base::Result<std::unique_ptr<TarGzReader>> FromFile(const std::string& path, uint64_t max_tar);
  ~TarGzReader();
  TarGzReader(const TarGzReader&) = delete;
  TarGzReader& operator=(const TarGzReader&) = delete;

  /// The next entry; nullopt after the last. Errors have kind kTooBig or
  /// kInvalid.
  base::Result<std::optional<TarEntry>> Next();
  /// Reads up to n bytes of the current entry's data into buf; 0 once it is
  /// all read. Errors as Next's.
  base::Result<size_t> Read(char* buf, size_t n);

  struct Source;

 private:
  explicit TarGzReader(std::unique_ptr<Source> src);
  static base::Result<std::unique_ptr<TarGzReader>> Open(std::unique_ptr<Source> src);
  base::Error Failure(std::string_view what) const;
  std::unique_ptr<Source> src_;
  ::archive* a_ = nullptr;
};

}  // namespace quenlor::storecopy
