// The updater: the release manifest of the update feed, the comparison of
// its version with the running one, the package's download to a file with
// its minisign signature checked, and the install of a checked package into
// the application's own install folder.
//
// A package is a gzip-compressed tar of the install folder's contents,
// unpacked with libarchive's secure flags.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/stop.h"

namespace quenlor::desktop::updates {

/// The bounds of a package download; tests shorten them.
struct DownloadLimits {
  /// The largest package taken; one announced larger is refused before
  /// its first byte, one that grows past it is ended there.
  uint64_t max_bytes = uint64_t{512} << 20;
  /// What a download leaves free on the download folder's file system: the
  /// package may take only the free space beyond it.
  uint64_t keep_free = uint64_t{256} << 20;
  /// A download that receives less than min_rate bytes a second over
  /// rate_window ends.
  uint64_t min_rate = uint64_t{16} << 10;
  std::chrono::milliseconds rate_window{60000};
  /// While another check waits for this one, the rate is judged over what
  /// came so far once the download has run this long, so that a download
  /// that is stuck gives way at once instead of at the window's end.
  std::chrono::milliseconds judge_after{3000};
};

struct FeedConfig {
  /// The manifest's addresses, asked in turn (the built-in endpoint).
  std::vector<std::string> endpoints;
  /// The base64 text of the minisign public key that signs packages.
  std::string pubkey;
  /// The target's operating system and processor ("linux-x86_64"); the key
  /// with "-<bundle type>" after it is looked for first.
  std::string target = "linux-x86_64";
  std::string bundle_type = "unknown";
  /// A PEM file trusted beside the system's (tests over TLS); optional.
  std::string ca_file;
  DownloadLimits download;
};

/// An update the feed offers.
struct FoundUpdate {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  /// The package's download address (HTTPS) and its signature (base64 text
  /// of its .minisig).
  std::string url;
  std::string signature;
};

/// Asks the endpoints in turn for the manifest; the first usable one
/// decides. None when its version is not greater than current (and for an
/// answer with status 204). Errors: "Could not fetch a valid release JSON
/// from the remote" when no endpoint gave a usable release, "the platform
/// <target> was not found on the response `platforms` object" when the
/// manifest has no entry for this target, "the update download URL <url>
/// does not use the `https` protocol" (the address filtered as
/// SanitizeScriptValue does, at most 200 characters). Redirects are
/// followed only to https addresses, at most 5; an endpoint redirected
/// elsewhere is one that gave nothing. The stop (optional) ends a fetch in
/// flight and the check with it. Blocking.
base::Result<std::optional<FoundUpdate>> CheckFeed(const FeedConfig& cfg, const std::string& current_version,
                                                   const base::Stop* stop = nullptr);

/// Downloads the package to the file at path (0600) and checks its
/// signature against the configured key; on any failure the file is
/// removed. Errors: "Download request failed with status: <status>", "The
/// signature verification failed", the key's or signature's reading error,
/// "the update download URL <url> does not use the `https` protocol" (for
/// the address or a redirect's), "the update package is larger than <n>
/// bytes" (the limit, or the free space beyond keep_free when less), "not
/// enough free space for the update package in <folder>", "the update
/// download was too slow (less than <n> bytes a second)", the client's
/// text. Redirects are followed only to https addresses, at most 5. The
/// stop (optional) ends the download. awaited (optional) tells whether
/// another check waits for this one (see DownloadLimits::judge_after).
/// Blocking.
base::Status DownloadPackage(const FeedConfig& cfg, const FoundUpdate& update, const std::string& path,
                             const base::Stop* stop, std::function<bool()> awaited = nullptr);

/// Checks the package's signature again, unpacks it beside the install
/// folder and puts it in the folder's place in one step (the old contents go
/// once the new ones are in place; on a failure the folder is as it was).
/// Top-level entries of the folder that the package does not have (the
/// user's own files) are kept. The folder must be the application's own
/// (CheckOwnInstallFolder). Blocking.
base::Status InstallPackage(const FeedConfig& cfg, const FoundUpdate& update, const std::string& package_path,
                            const std::string& install_dir);

/// Whether the folder may be replaced by an update: an absolute, existing
/// folder of the user's own that the user may write, with a parent the user
/// may write, not the root of a mount (an AppImage's temporary mount) and
/// not a folder that other programs share (/bin, /usr/bin, /usr/local/bin,
/// /opt, /usr and the like, or the home folder itself). The error says why.
base::Status CheckOwnInstallFolder(const std::string& dir);

}  // namespace quenlor::desktop::updates
