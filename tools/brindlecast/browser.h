// Finding a Chromium-based browser for the web driver: $QUENLOR_CHROME, one
// installed on the computer, or a headless shell fetched once into the cache.
#pragma once

#include <functional>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/httpc/httpc.h"

namespace quenlor::brindlecast {

struct ResolvedBrowser {
  std::string path;
  bool downloaded = false;  ///< a fetched headless shell, which always runs headless
};

/// The public Chrome for Testing endpoint, without a trailing slash.
inline constexpr std::string_view kChromeForTestingHost = "https://googlechromelabs.github.io";
/// The manifest's path on that endpoint.
inline constexpr std::string_view kChromeForTestingManifest =
    "/chrome-for-testing/last-known-good-versions-with-downloads.json";
/// The platform key of this build's headless shell and the program's name.
inline constexpr std::string_view kHeadlessShellPlatform = "linux64";
inline constexpr std::string_view kHeadlessShellProgram = "chrome-headless-shell";

/// Where a browser is looked for and fetched from. The defaults are the real
/// ones; tests point them at their own folders and a loopback stand-in.
struct BrowserSources {
  /// The Chrome for Testing endpoint: "https://host[:port]", no trailing slash.
  std::string manifest_host = std::string(kChromeForTestingHost);
  /// A PEM file trusted beside the system's certificates; optional.
  std::string ca_file;
  /// The folder the well-known install paths are under ("/" on a real system).
  std::string system_root = "/";
  /// Receives each progress line (without its newline); standard error when unset.
  std::function<void(std::string_view)> print;
};

/// $QUENLOR_CHROME, else an installed browser, else the headless shell
/// (downloaded when the cache has none of the current stable version).
base::Result<ResolvedBrowser> ResolveBrowser();
base::Result<ResolvedBrowser> ResolveBrowser(const BrowserSources& sources);

/// The well-known install paths of Chrome, Edge and Brave on this system,
/// in that order, under root.
std::vector<std::string> BrowserCandidates(const std::string& root = "/");
/// The first existing candidate, else the first of the browsers' program
/// names found on $PATH; "" when there is none.
std::string FindInstalledBrowser(const std::string& root = "/");

/// $XDG_CACHE_HOME (else ~/.cache) + "/quenlor/brindlecast".
base::Result<std::string> CacheRoot();
/// The headless shell's program inside the install folder of a version.
std::string HeadlessShellPath(const std::string& cache_root, const std::string& version);
/// The path of the current stable headless shell, downloaded and unpacked
/// into the cache when that version is missing there.
base::Result<std::string> DownloadHeadlessShell(const BrowserSources& sources);

/// GETs an HTTPS address (redirects followed only to HTTPS addresses) into
/// the file at path, which is replaced only by a complete answer.
base::Status DownloadFile(const httpc::Client& client, const std::string& url, const std::string& path);
/// Unpacks a zip into dest; an entry whose name would lead out of dest
/// stops the unpack with "zip entry escapes dest: <name>".
base::Status Unzip(const std::string& archive_path, const std::string& dest);

/// True when path exists and is not a folder.
bool FileExists(const std::string& path);

namespace internal {
/// Unzip with its cap on the bytes written given (tests set a small one).
base::Status UnzipWithin(const std::string& archive_path, const std::string& dest, uint64_t max_bytes);
}  // namespace internal

}  // namespace quenlor::brindlecast
