// The user's idle time from the X server's screen-saver extension.
// clang-format off
// Xlib's macros (Status, None, Bool) must come after the project's headers.
#include "desktop/updates/updates.h"
#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>
// clang-format on

namespace quenlor::desktop::updates {

std::optional<std::chrono::milliseconds> UserIdleTime() {
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) return std::nullopt;
  std::optional<std::chrono::milliseconds> idle;
  int event_base = 0;
  int error_base = 0;
  if (XScreenSaverQueryExtension(dpy, &event_base, &error_base)) {
    if (XScreenSaverInfo* info = XScreenSaverAllocInfo()) {
      if (XScreenSaverQueryInfo(dpy, DefaultRootWindow(dpy), info)) {
        idle = std::chrono::milliseconds(info->idle);
      }
      XFree(info);
    }
  }
  XCloseDisplay(dpy);
  return idle;
}

}  // namespace quenlor::desktop::updates
