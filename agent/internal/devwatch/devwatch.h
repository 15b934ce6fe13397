// Package devwatch reports when a project's dev server is ready: a phone
// app's Metro answering "packager-status:running" (then, for a phone
// platform, its app bundle built), or a website answering any page. With
// live reload it then watches the website's folder and, when its code
// changed, asks the start script to restart the dev command through the
// restart flag file.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/stop.h"

namespace quenlor::devwatch {

struct Options {
  int port = 19001;
  std::string platform;  ///< "ios" or "android": also build the app bundle
  bool website = false;
  int64_t parent = 0;    ///< stop when this process ends (0: never)
  bool live_reload = false;
  std::string dir = ".";
  bool is_static = false;  ///< a plain file server: changes only reload the page
  std::string restart_flag;
};

/// Writes one line (without its newline) for the user.
using Printer = std::function<void(std::string_view line)>;

/// Waits (polling every 200 ms, at most 15 minutes) until the dev server
/// answers, prints the ready line and, for a phone platform, builds the
/// bundle; with website, live_reload and a restart flag it goes on watching
/// until stop or the parent's end. Fails with "the start script ended" when
/// the parent is gone before the server answers.
base::Status Watch(const base::Stop& stop, const Printer& print, const Options& o);

/// A folder's files: path relative to the folder -> modification time and size.
using Snapshot = std::map<std::string, std::pair<int64_t, int64_t>>;
/// The files below dir, leaving out dependency, build and version-control
/// folders; at most 20000 files.
Snapshot Snap(const std::string& dir);
/// Whether a change of these files needs the dev command restarted (rather
/// than only the page reloaded).
bool NeedsRestart(const std::vector<std::string>& changed);

}  // namespace quenlor::devwatch
