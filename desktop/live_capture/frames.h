// `frames_screenshot`: a picture of a rectangle of the calling window. Made
// only on a Mac; here the rectangle is checked and the folder prepared, and
// the answer says so.
#pragma once

#include <string>

#include "pkg/base/error.h"

namespace quenlor::desktop::live_capture {

/// "Nothing to capture." for a non-finite x or y or a w or h below 1; the
/// folder's error when <app_data_dir>/screenshots can't be made (or the data
/// folder's own error); otherwise "Frame screenshots work on macOS for now.".
base::Status frames_screenshot(const base::Result<std::string>& app_data_dir, double x, double y, double w, double h);

}  // namespace quenlor::desktop::live_capture
