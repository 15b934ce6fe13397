// Launch at login: the desktop application registers itself to start when
// the user logs in through an XDG autostart entry,
// $XDG_CONFIG_HOME/autostart/quenlor.desktop, that runs the program from
// where it is now with no arguments. The entry is the only state: there is
// nothing cached here. Depends on pkg/base only.
#pragma once

#include <string>

#include "pkg/base/error.h"

namespace quenlor::desktop::autostart {

/// File name of the entry in the autostart folder.
inline constexpr const char* kEntryName = "quenlor.desktop";

struct Options {
  /// The XDG configuration folder; empty: base::UserConfigDir().
  std::string config_home;
  /// The program the entry starts; empty: the running program
  /// (the AppImage file when it runs from one, else /proc/self/exe).
  std::string program;
};

/// The launch-at-login registration. Every call reads or writes the entry
/// afresh; safe to use from any thread (calls do not lock each other, the
/// entry is replaced atomically).
class LaunchAtLogin {
 public:
  explicit LaunchAtLogin(Options options = {}) : options_(std::move(options)) {}

  /// Path of the entry, or why it cannot be known (no configuration folder).
  base::Result<std::string> EntryPath() const;
  /// True when the entry exists and is not switched off (Hidden=true or
  /// X-GNOME-Autostart-enabled=false); a missing entry is false, an entry
  /// that cannot be read is an error.
  base::Result<bool> IsEnabled() const;
  /// Writes the entry (temporary file + rename) naming the program's
  /// current path; an existing entry is replaced.
  base::Status Enable() const;
  /// Removes the entry; a missing entry is success.
  base::Status Disable() const;

 private:
  base::Result<std::string> Program() const;
  Options options_;
};

/// The body of launch_at_login_get: whether the program is registered,
/// false on any error.
bool LaunchAtLoginGet(const LaunchAtLogin& facility);
/// The body of launch_at_login_set: registers when enabled, removes the
/// registration otherwise; the error carries the facility's text.
base::Status LaunchAtLoginSet(const LaunchAtLogin& facility, bool enabled);
/// The start-up renewal: when the program is registered, registers it again
/// so that the entry names its current location; otherwise nothing.
base::Status RenewIfEnabled(const LaunchAtLogin& facility);

/// The Exec value of a desktop entry that runs program with no arguments:
/// quoted by the desktop entry rules when needed, with '%' doubled and the
/// value's backslashes escaped. An error for a path that no entry can hold
/// (empty, not absolute, or with a control character).
base::Result<std::string> ExecValue(const std::string& program);

}  // namespace quenlor::desktop::autostart
