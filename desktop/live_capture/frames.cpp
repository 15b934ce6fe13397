#include "desktop/live_capture/frames.h"

#include <cmath>

#include "pkg/base/file.h"

namespace quenlor::desktop::live_capture {

base::Status frames_screenshot(const base::Result<std::string>& app_data_dir, double x, double y, double w, double h) {
  // "not below 1" is written so that a NaN fails it too.
  if (!std::isfinite(x) || !std::isfinite(y) || !(w >= 1) || !(h >= 1)) return base::Fail("Nothing to capture.");
  if (!app_data_dir) return base::Fail(app_data_dir.error().message());
  if (auto made = base::MkdirAll(base::JoinPath(*app_data_dir, "screenshots")); !made) {
    return base::Fail(made.error().message());
  }
  return base::Fail("Frame screenshots work on macOS for now.");
}

}  // namespace quenlor::desktop::live_capture
