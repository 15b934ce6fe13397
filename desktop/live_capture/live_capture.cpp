#include "desktop/live_capture/live_capture.h"

namespace quenlor::desktop::live_capture {

std::optional<DriveFile> read_live_drive_pid(const std::string&) { return std::nullopt; }

LiveCapture::LiveCapture(Deps deps) : deps_(std::move(deps)) {}
LiveCapture::~LiveCapture() { stop_current_capture(); }

void LiveCapture::stop_current_capture() {
  if (auto s = slot_.take_capture()) std::move(*s).stop();
}

base::Result<nlohmann::ordered_json> LiveCapture::ListWindows() { return base::Fail("not available yet"); }
base::Status LiveCapture::Start(const std::string&, dispatch::Channel) { return base::Fail("not available yet"); }
void LiveCapture::Stop() { stop_current_capture(); }
std::optional<std::string> LiveCapture::DriveState() { return std::nullopt; }
base::Status LiveCapture::DriveStop(uint32_t) { return base::Fail("not available yet"); }

}  // namespace quenlor::desktop::live_capture
