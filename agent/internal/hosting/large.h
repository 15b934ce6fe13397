// Large-file offload: files over 25 MiB of a static site are uploaded on
// their own, addressed by their SHA-256, served from the service's CDN host,
// and every reference to them in the site's text files is rewritten.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "agent/internal/hosting/deployfile.h"
#include "agent/internal/hosting/filter.h"
#include "agent/internal/hosting/hosting.h"
#include "pkg/base/error.h"
#include "pkg/base/stop.h"

namespace quenlor::hosting {

struct HostingConfig {
  std::string CDNHost;
  int64_t LargeFileMaxBytes = 0;
  int64_t AssetMaxBytes = 0;
};

struct LargeFile {
  std::string name;      ///< relative path, "/" separators
  std::string diskPath;  ///< full path on disk
  uint64_t size = 0;
  std::string sha256;  ///< 64 lower-case hex digits
  std::string contentType;
  std::string cdnURL;  ///< "https://" + CDN host + "/lg/" + sha256
};

/// The limits of the split (fixed; tests may lower them).
struct PartitionLimits {
  uint64_t maxPackaged = 26214400;
  size_t maxFiles = 20000;
  uint64_t maxTotal = 536870912;
  uint64_t maxLarge = 5368709120ULL;
};

/// An empty configuration when the request fails.
HostingConfig FetchHostingConfig(const base::Stop& stop, const Options& opts);

struct Partition {
  std::vector<DeployFile> assets;  ///< sorted by name; content left on disk
  std::vector<LargeFile> large;    ///< in walk order
};
base::Result<Partition> PartitionStatic(const std::string& base, bool largeEnabled, const PublishFilter& filter,
                                        const PartitionLimits& limits = {});

/// Streams the file through SHA-256.
base::Result<std::string> HashFile(const std::string& path);
std::string LargeFileContentType(std::string_view name);
/// Rewrites references to the large files in the text files of the
/// package; a changed file's content moves into memory.
base::Status RewriteLargeFileURLs(std::vector<DeployFile>& files, const std::vector<LargeFile>& large);

base::Status UploadLargeObject(const base::Stop& stop, const Options& opts, const std::string& depID,
                               const LargeFile& lf);

}  // namespace quenlor::hosting
