// A tool's release archive fetched over HTTPS into a private temporary
// folder (progress to the page as "deps://progress"), checked against the
// digest its host publishes, unpacked with libarchive's secure flags, and
// put in its place in the toolchain only once it is whole.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/toolchain/toolchain.h"
#include "desktop/toolchain/tools.h"
#include "pkg/base/digest.h"
#include "pkg/base/error.h"
#include "pkg/base/stop.h"

namespace quenlor::desktop::toolchain {

using unpack::ArchiveKind;

/// What every download needs.
struct DownloadDeps {
  EmitFn emit;
  /// The desktop setting downloadProxy, read afresh for every download; ""
  /// (or an empty function) is no proxy. A text without a scheme is an HTTP
  /// proxy.
  std::function<std::string()> download_proxy;
  /// A PEM file trusted in addition to the system's (tests over TLS); optional.
  std::string ca_file;
  /// Ends a download early (the application's exit); optional.
  const base::Stop* stop = nullptr;
  /// Every hop over HTTPS: an address, or a redirect, to anything else
  /// fails the download ("request <url>"). For sources that no published
  /// digest vouches for.
  bool https_only = false;
};

/// How an archive is checked once it has arrived.
struct ArchiveCheck {
  /// A list of "<hex>  <name>" lines the host publishes (SHA-256 unless
  /// sha1), and the archive's name in it.
  std::string sums_url;
  std::string file;
  bool sha1 = false;
  /// Or a digest known beforehand (lower-case hex SHA-256), used when sums_url is empty.
  std::string sha256;
  /// Or a SHA-1 known beforehand (lower-case hex), used when both are empty.
  std::string sha1_digest;
};

/// The proxy setting as the HTTP client takes it: a text without a scheme
/// is an HTTP proxy ("http://" put in front); an error for a text the client
/// can't use (a blank or control character, no host, another scheme than
/// http, https and the SOCKS ones). A setting that holds user info (an "@")
/// fails with fixed sentences that quote none of it; callers show the
/// setting itself through RedactProxySetting.
base::Result<std::string> ProxyFromSetting(std::string_view setting);
/// The proxy setting as errors show it: everything from its scheme's "://"
/// (or the start) to the last "@" of the whole text removed, so a password
/// typed with "/", "?" or "#" in it never shows in part; the query dropped.
std::string RedactProxySetting(std::string_view setting);

/// The digest that a "<hex>  <name>" list (SHA256SUMS and the like) gives
/// file, in lower case: hex_len hex digits, the name possibly with "*"
/// (binary mode) or "./" in front; none when the list names no such file.
std::optional<std::string> ListedDigest(std::string_view sums, std::string_view file, size_t hex_len);

/// Streams url's body to the file at path (0600, created at the first byte
/// or at the end, so an answer that fails creates none), feeding digest
/// (optional) and telling on_chunk (optional) the bytes so far and the
/// announced length after every chunk. Errors carry the contexts "proxy
/// <p>", "request <url>", "bad status from <url>", "create <path>" and
/// "download chunk". *opened (optional) says whether path was opened for
/// writing. Blocking.
base::Status FetchToFile(const DownloadDeps& deps, const std::string& url, const std::string& path,
                         base::Digester* digest, const std::function<void(uint64_t, std::optional<uint64_t>)>& on_chunk,
                         bool* opened = nullptr);

/// The file name of the archive in the temporary folder: "archive.zip",
/// "archive.tgz", "archive.tar.bz2" (and "archive.tar.zst").
std::string ArchiveFileName(ArchiveKind kind);

/// The progress phases' words.
inline constexpr std::string_view kDownloading = "Downloading…";
inline constexpr std::string_view kExtracting = "Extracting…";

/// Fetches url into "quenlor-dl-<tool>-<pid>-<ns>" in the temporary folder
/// (made 0700), checks it (when check is given), unpacks it into "x" there
/// and puts that in place at dest (PlaceExtractedDir), then removes the
/// temporary folder. Sends "download" (0, then after every chunk the
/// fraction of the announced length, 0 for a length of 0, none without one)
/// and "extract" for the tool; no final event. Errors carry the contexts
/// "download", "proxy <p>", "http client", "request <url>", "bad status
/// from <url>", "create <path>", "download chunk", "extract join", "place
/// join". dest is not touched before the archive is whole and checked.
/// Blocking.
base::Status DownloadAndExtract(const DownloadDeps& deps, ToolId tool, const std::string& url, const std::string& dest,
                                ArchiveKind kind, const std::optional<ArchiveCheck>& check);

/// Fetches url to the file at path (created or truncated, 0600), with the
/// same proxy and error contexts as DownloadAndExtract but no progress
/// events; checked when check is given. Blocking.
base::Status DownloadFile(const DownloadDeps& deps, const std::string& url, const std::string& path,
                          const std::optional<ArchiveCheck>& check);

/// The body of a small text answer (a digest list, a release index) of at
/// most max_bytes, through the same proxy; a status of 400 or above fails
/// with "bad status from <url>". Blocking.
base::Result<std::string> FetchText(const DownloadDeps& deps, const std::string& url, size_t max_bytes = 1 << 20);

/// What a copy does with an entry that is not a folder, a link or a
/// regular file (a pipe, a device, a socket).
enum class OtherEntries { kFail, kSkip };

/// Copies a folder's tree into dest (created with its parents): folders by
/// recursion, links as links, regular files with their mode; other entries
/// as others says. The first error stops it. Blocking.
base::Status CopyDirRecursive(const std::string& source, const std::string& dest,
                              OtherEntries others = OtherEntries::kFail);

}  // namespace quenlor::desktop::toolchain
