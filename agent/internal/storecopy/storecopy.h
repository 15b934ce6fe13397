// Package storecopy: the user's own copy of an app from the maker's web
// store. The service hands out a one-time download link; Import checks that
// the link (and every redirect it takes) is safe, downloads the gzip'd tar
// archive into memory, unpacks it into a hidden staging folder under the
// projects folder with strict guards (names, links, entry count, sizes),
// moves the finished tree to a fresh project folder and saves it as the
// project's first git version. A failed copy leaves no project folder.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "pkg/base/error.h"
#include "pkg/base/stop.h"
#include "pkg/httpc/httpc.h"

namespace quenlor::storecopy {

/// The path every copy link's path begins with (and goes on beyond).
inline constexpr std::string_view kLinkPath = "/v1/store/copy-download/";
/// The committer e-mail of the first version when git has no identity.
inline constexpr std::string_view kNoReplyEmail = "no-reply@quenlor.app";

/// What the archive may hold.
struct Limits {
  uint64_t maxDownload = 30ull << 20;   ///< the compressed archive as downloaded
  uint64_t maxFiles = 20000;            ///< regular files
  uint64_t maxEntries = 40000;          ///< every entry: files, folders and headers
  uint64_t maxBytes = 200ull << 20;     ///< the files' contents together
  uint64_t maxTarStream = 320ull << 20; ///< the unpacked tar stream (contents, headers, padding)
};

/// A copy link taken apart (only what the checks need).
struct Link {
  std::string scheme;  ///< lower case
  std::string host;    ///< without port
  std::string hostPort;
  std::string path;    ///< as written (escaped form)
  bool local = false;  ///< plain http to 127.0.0.1 or localhost
};

/// The link, or "this copy link isn't from Quenlor" / "this computer isn't
/// signed in to Quenlor".
base::Result<Link> ValidateURL(std::string_view link, std::string_view apiURL);

/// The folder name for a copy named `name`: lower case, runs of other
/// characters than a-z and 0-9 as one "-", at most 40 bytes, "web-app" when
/// nothing is left.
std::string FolderName(std::string_view name);

/// Unpacks the gzip'd tar archive into dest (an existing folder) and gives
/// the number of files written. Regular files and folders only; names are
/// checked (no "..", no absolute or drive paths, no backslashes, nothing
/// under .git), existing links are never followed, and the limits hold.
/// Files written before an error stay: the caller removes dest.
base::Result<uint64_t> Extract(std::string_view archive, const std::string& dest, const Limits& limits = {});

struct Options {
  std::string DownloadURL;
  std::string Name;
  std::string Root;    ///< the projects folder
  std::string APIURL;  ///< the service's API base address
  /// The HTTP client's settings (a CA file in tests). Redirects are always
  /// followed by Import itself, each one checked; the whole call is limited
  /// to 300 seconds unless a shorter timeout is given.
  httpc::Client::Options Client{};
  std::function<void(std::string_view)> Log;  ///< progress lines; may be empty
  Limits limits{};
};

struct Result {
  std::string Path;    ///< the new project folder
  std::string Folder;  ///< its last element
  uint64_t Files = 0;
  bool Saved = false;  ///< the first version was committed
};

base::Result<Result> Import(const base::Stop* stop, const Options& o);

}  // namespace quenlor::storecopy
