// Module live_capture: the page's live view of another app's window and the
// live drive of the app driver `brindlecast` on this desktop. At most one
// live capture runs in the whole application; its session lives in the
// module's capture slot, and races between commands are settled by the
// slot's generation alone. Every operation blocks (window search, thread
// start and join): the commands run them on the blocking pool.
#pragma once

#include <sys/types.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "desktop/capture/capture.h"
#include "desktop/dispatch/args.h"
#include "pkg/base/error.h"

namespace quenlor::desktop::live_capture {

/// The live drive state file's text and its pid (2..2147483647), from
/// <config_dir>/live/desktop-drive.json; none when missing, unreadable, not
/// JSON or without a valid pid.
struct DriveFile {
  std::string text;
  pid_t pid = 0;
};
std::optional<DriveFile> read_live_drive_pid(const std::string& config_dir);

class LiveCapture {
 public:
  struct Deps {
    /// The desktop configuration folder.
    std::function<std::string()> config_dir;
    /// The X display to capture from (empty: $DISPLAY).
    std::string display;
    /// The settings of every live capture.
    capture::CaptureSettings settings;
  };
  explicit LiveCapture(Deps deps);
  /// Stops a running capture.
  ~LiveCapture();

  /// `capture_list_windows`: the windows as a JSON array.
  base::Result<nlohmann::ordered_json> ListWindows();
  /// `capture_start`: ends any running capture first, then captures the
  /// app's window and sends each frame as one binary message on on_frame
  /// (none is dropped: while the page is behind, the capture waits for it);
  /// a failed send ends the capture. "Capture was stopped." when another
  /// command took the slot meanwhile.
  base::Status Start(const std::string& app, dispatch::Channel on_frame);
  /// `capture_stop`.
  void Stop();
  /// `live_drive_state`: the state file's text when its pid is the driver
  /// (capture::is_driver_process).
  std::optional<std::string> DriveState();
  /// `live_drive_stop`: stops the live capture, then ends the drive.
  base::Status DriveStop(uint32_t pid);

 private:
  /// Takes and stops the running capture; the generation of the take.
  uint64_t stop_current_capture();

  Deps deps_;
  capture::CaptureSlot slot_;
};

}  // namespace quenlor::desktop::live_capture
