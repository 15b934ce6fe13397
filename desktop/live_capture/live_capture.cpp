#include "desktop/live_capture/live_capture.h"

#include <cstdint>
#include <utility>

#include "pkg/base/driver_process.h"
#include "pkg/base/file.h"
#include "pkg/base/json.h"
#include "pkg/base/strings.h"

namespace quenlor::desktop::live_capture {

std::optional<DriveFile> read_live_drive_pid(const std::string& config_dir) {
  auto f = base::ReadLiveDriveFile(base::JoinPath(base::JoinPath(config_dir, "live"), "desktop-drive.json"));
  if (!f) return std::nullopt;
  return DriveFile{.text = std::move(f->text), .pid = static_cast<pid_t>(f->pid)};
}

LiveCapture::LiveCapture(Deps deps) : deps_(std::move(deps)) {}
LiveCapture::~LiveCapture() { stop_current_capture(); }

uint64_t LiveCapture::stop_current_capture() {
  // The slot's lock is held only for the take; the stop (a thread join)
  // happens outside it.
  uint64_t generation = 0;
  if (auto s = slot_.take_capture(&generation)) std::move(*s).stop();
  return generation;
}

base::Result<nlohmann::ordered_json> LiveCapture::ListWindows() {
  auto windows = capture::list_windows(deps_.display);
  if (!windows) return base::Fail(windows.error().message());
  auto out = nlohmann::ordered_json::array();
  for (const auto& w : *windows) out.push_back(settings::ToJSON(w));
  return out;
}

base::Status LiveCapture::Start(const std::string& app, dispatch::Channel on_frame) {
  const std::string name(base::TrimSpace(app));
  // A running capture ends before this one looks for its window.
  // Its own take's generation: a take by any later command refuses this
  // capture's install.
  const uint64_t generation = stop_current_capture();
  // The callback holds the page's channel and nothing else; a failed send
  // (the page or its channel is gone) ends the capture. Every frame the
  // pacer admits reaches the page: while the page is behind, the send waits
  // for it, and the capture admits no new frame meanwhile.
  capture::FrameCallback send = [on_frame = std::move(on_frame)](std::string jpeg) {
    return on_frame(std::move(jpeg));
  };
  auto session = capture::start_capture(name, deps_.settings, std::move(send), deps_.display);
  if (!session) return base::Fail(session.error().message());
  if (auto back = slot_.install_capture(generation, std::move(*session))) {
    // Another command took the slot meanwhile: this capture must not stay.
    std::move(*back).stop();
    return base::Fail("Capture was stopped.");
  }
  return base::Ok();
}

void LiveCapture::Stop() { stop_current_capture(); }

std::optional<std::string> LiveCapture::DriveState() {
  auto drive = read_live_drive_pid(deps_.config_dir());
  if (!drive || !capture::is_driver_process(drive->pid)) return std::nullopt;
  return std::move(drive->text);
}

base::Status LiveCapture::DriveStop(uint32_t pid) {
  // The live view of the drive ends first, whatever follows.
  stop_current_capture();
  auto drive = read_live_drive_pid(deps_.config_dir());
  if (!drive) return base::Fail("No drive is running.");
  if (static_cast<uint32_t>(drive->pid) != pid) return base::Fail("That isn't the running drive.");
  if (!capture::is_driver_process(drive->pid)) return base::Fail("The drive already ended.");
  // The test is made again once the process is held by a pidfd, so that the
  // process tested is the process ended even when its pid is reused between.
  auto killed = capture::kill_process(drive->pid, capture::is_driver_process);
  if (!killed) {
    if (killed.error().Is("gone")) return base::Fail("The drive already ended.");
    return base::Fail(killed.error().message());
  }
  return base::Ok();
}

}  // namespace quenlor::desktop::live_capture
