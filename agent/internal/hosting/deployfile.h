// One file of a hosting package, and the packed package itself.
//
// A package can hold up to 512 MiB of build output, so a file's content is
// not read into memory when the folder is read: a DeployFile names the file
// on disk and its size, and the content is read when it is needed (the
// secret scan, the reference rewrite, the tar writer), one file at a time.
// Files made by the agent (metadata.json, a rewritten page, the shared copy
// of quenlor.json) carry their content in memory instead.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/fd.h"

namespace quenlor::hosting {

struct DeployFile {
  /// Path relative to the package root, "/" between parts, never starting with "/".
  std::string name;
  /// The content when held in memory (diskPath empty).
  std::string data;
  /// When not empty, the content is this file's, read when needed.
  std::string diskPath;
  /// The content's length: data.size(), or the file's size when it was read.
  uint64_t size = 0;

  static DeployFile InMemory(std::string name, std::string data);
  static DeployFile OnDisk(std::string name, std::string diskPath, uint64_t size);
};

/// The content of the file: data, or the file read whole (at most max
/// bytes). A file on disk whose length is no longer size is an error
/// ("%s changed while it was being published").
base::Result<std::string> ReadContent(const DeployFile& f, uint64_t max = UINT64_MAX);

/// Opens a file on disk for reading and checks it still has the size it
/// was listed with (else the error of ReadContent).
base::Result<base::Fd> OpenListed(const DeployFile& f);

/// Hands the content of an opened file on disk (OpenListed) to write in
/// pieces of at most buf.size() bytes; fewer or more than f.size bytes in
/// the file is the error of ReadContent.
base::Status CopyListed(const DeployFile& f, int fd, std::vector<char>& buf,
                        const std::function<base::Status(std::string_view)>& write);

/// Sorts by name in byte order.
void SortDeployFiles(std::vector<DeployFile>& files);

/// The total of the files' sizes.
uint64_t TotalSize(const std::vector<DeployFile>& files);

/// A packed gzip tar stream kept in a private temporary file, removed when
/// the object goes.
class TarGz {
 public:
  TarGz() = default;
  TarGz(std::string path, uint64_t size) : path_(std::move(path)), size_(size) {}
  ~TarGz();
  TarGz(TarGz&& o) noexcept;
  TarGz& operator=(TarGz&& o) noexcept;
  TarGz(const TarGz&) = delete;
  TarGz& operator=(const TarGz&) = delete;

  const std::string& path() const { return path_; }
  uint64_t size() const { return size_; }

 private:
  std::string path_;
  uint64_t size_ = 0;
};

/// Writes the files in list order as a gzip tar stream onto the open
/// descriptor: each a regular-file entry of mode 0644, its size,
/// modification time zero and no owner names; no folder entries; long
/// names in extended headers; gzip at the default level with no time or
/// name in its header, so the same list always gives the same bytes.
/// Content is streamed from disk through a small buffer. The packer that
/// does this is WriteTarGz (deploypack.h), which the daemon hands the
/// Deployer.
using TarPacker = std::function<base::Status(int fd, const std::vector<DeployFile>& files)>;

/// Packs the files with pack into a private temporary file.
base::Result<TarGz> MakeTarGz(const std::vector<DeployFile>& files, const TarPacker& pack);

}  // namespace quenlor::hosting
