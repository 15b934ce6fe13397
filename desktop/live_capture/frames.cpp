#include "desktop/live_capture/frames.h"

namespace quenlor::desktop::live_capture {

base::Status frames_screenshot(const base::Result<std::string>&, double, double, double, double) {
  return base::Fail("not available yet");
}

}  // namespace quenlor::desktop::live_capture
