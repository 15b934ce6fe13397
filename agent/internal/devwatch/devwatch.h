// Package devwatch runs beside a project's dev server that a task script
// started and reports, in lines beginning "[quenlor] ", when the server is
// ready: a phone app's packager answering "packager-status:running" (then,
// for a phone platform, its app bundle built once so that the phone's first
// launch doesn't wait for it), or a website answering any page. For a
// website with live reload it then watches the site's files and, on a
// change, announces that the page should reload or asks the start script
// to restart the dev command through the restart flag file. It talks to
// the dev server over HTTP on the loopback address only, and depends on
// base and procalive only.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "pkg/base/error.h"
#include "pkg/base/stop.h"

namespace quenlor::devwatch {

/// Filled by the dev-watch command from its flags of the same names.
struct Options {
  int port = 19001;      ///< the dev server's port
  std::string platform;  ///< "ios" or "android": also build the phone's app bundle
  bool website = false;  ///< ready when the port answers any page
  int64_t parent = 0;    ///< the start script's shell: stop when it ends (0: no parent)
  bool live_reload = false;  ///< a website: reload or restart it when its files change
  std::string dir = ".";     ///< the folder watched for live reload ("" means ".")
  bool is_static = false;    ///< a plain file server: changes only reload the page
  std::string restart_flag;  ///< the file the start script watches to restart (empty: no restarts)
};

/// Receives each output line without its line feed.
using Printer = std::function<void(std::string_view line)>;

/// The waits of Watch. The defaults are the product's; tests shorten them.
struct Timing {
  std::chrono::milliseconds poll_every{200};     ///< between readiness probes and restart waits
  std::chrono::milliseconds max_wait{15 * 60 * 1000};  ///< for the server to become ready
  std::chrono::milliseconds max_build{10 * 60 * 1000};  ///< for the phone bundle build
  std::chrono::milliseconds scan_every{1000};    ///< between two snapshots of the watched folder
  std::chrono::milliseconds settle{300};         ///< between snapshots while files still change
  std::chrono::milliseconds flag_wait{15000};    ///< for the start script to take the restart flag
  std::chrono::milliseconds restart_wait{300000};  ///< for the restarted server to answer
  std::chrono::milliseconds restart_window{60000};  ///< at most 6 restart requests within it
  /// While the kernel reports no change in the watched folder, the scans
  /// skip their walk (it would find the same files), but walk at least
  /// this often all the same.
  std::chrono::milliseconds quiet_walk_every{10000};
};

/// The kinds of Watch's errors besides a failed build (test with Error::Is).
inline constexpr std::string_view kParentEnded = "devwatch.parent_ended";  ///< "the start script ended"
inline constexpr std::string_view kNotReady = "devwatch.not_ready";  ///< not ready within max_wait
inline constexpr std::string_view kStopped = "devwatch.stopped";     ///< stop raised before ready

/// Runs until the server is ready and, for a website with live reload,
/// until stop is raised or the parent process is gone (a parent whose id
/// now names a process started later counts as gone). Fails when the
/// parent ends before the server is ready, when the server isn't ready in
/// time or stop comes first, and with the build error's message when the
/// phone bundle doesn't build. Runs on the calling thread.
base::Status Watch(const base::Stop& stop, const Printer& print, const Options& o, const Timing& t = {});

/// The readable first line of a dev server's build error answer: the
/// "message" of a JSON object, else the body; colour sequences removed;
/// at most 300 bytes, cut at a character boundary, then "…".
std::string BuildError(std::string_view body);

/// Whether the site on the port reloads its pages by itself: its page
/// (from 127.0.0.1, else [::1]) carries a sign of a hot-reloading dev server.
bool SelfReloads(const base::Stop& stop, int port);

/// The address of the phone's app bundle from the dev server's manifest
/// (the body of "/" asked with the expo-platform header): its launch asset
/// on 127.0.0.1 at the port with platform and lazy=false in a query sorted
/// by name; "" when the manifest names none; an error when it doesn't decode.
base::Result<std::string> PhoneBundleURL(std::string_view manifest, int port, const std::string& platform);

}  // namespace quenlor::devwatch
