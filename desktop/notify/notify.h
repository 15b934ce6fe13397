// Desktop notifications: shows the page's notifications through the
// desktop's notification server (org.freedesktop.Notifications on the
// session bus, by libnotify). libnotify needs no application id, no .desktop
// file and no running GApplication, which GNotification would. Depends on
// pkg/base only; GLib stays in the .cpp.
#pragma once

#include <mutex>
#include <string>

#include "pkg/base/error.h"

namespace quenlor::desktop::notify {

/// The answers of RequestPermission, as the page's Notification API names them.
inline constexpr const char* kGranted = "granted";
inline constexpr const char* kDenied = "denied";

struct Options {
  /// The application name the server shows beside each notification.
  std::string app_name = "Quenlor";
};

/// One per process (libnotify keeps process-wide state). Every call is a
/// blocking D-Bus call: use it from a worker, never the GTK main thread.
/// Thread-safe (calls are serialised).
class Notifier {
 public:
  explicit Notifier(Options options = {});
  ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  /// Shows a notification. Title and body are shown as text: where the
  /// server reads markup in the body, the body's markup characters are
  /// escaped. An error when no server takes it.
  base::Status Notify(const std::string& title, const std::string& body);
  /// True when a notification server answers on the session bus.
  bool IsPermissionGranted();
  /// The desktop asks no permission: kGranted when a server answers, kDenied otherwise.
  std::string RequestPermission();

 private:
  bool InitLocked();
  Options options_;
  std::mutex mu_;
  bool initted_ = false;
};

}  // namespace quenlor::desktop::notify
