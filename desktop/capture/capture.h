// Module capture: live pictures of another program's window on the X11
// display. Lists the capturable top-level windows (the window manager's
// client list, else the root's mapped children), finds the window of a named
// app within a short time, and runs one capture thread per capture that
// paces the window's frames, reads its pixels (XComposite keeps an obscured
// window's contents; MIT-SHM carries them), encodes them to JPEG and hands
// each to the caller's callback. Also the few process operations that the
// live drive needs. Every operation here may block: callers run them on the
// blocking pool.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/settings/capture.h"
#include "pkg/base/error.h"

namespace quenlor::desktop::capture {

/// What a capture is started with; the live capture always uses these values.
struct CaptureSettings {
  std::chrono::milliseconds search_time{1500};
  uint32_t frames_per_second = 15;
  uint32_t largest_side = 1920;
  uint8_t quality = 60;
};

/// One capturable top-level window. Its JSON form is settings::ToJSON's
/// (exe_name is not written).
struct WindowInfo : settings::CaptureWindow {
  /// The executable's file name; used only for matching.
  std::string exe_name;
};

/// The comparison form of an app name: trimmed, the part after the last
/// slash or backslash, lower-cased, a trailing ".exe" dropped when something
/// is left before it.
std::string normalize_app_name(std::string_view name);

/// Whether the window belongs to the named app: its app, bundle id or
/// executable name (non-blank) compares equal to the name's comparison form.
/// The title is never compared; a blank name matches nothing.
bool window_matches(const WindowInfo& w, std::string_view app);

/// The capturable top-level windows of the display (empty: $DISPLAY), in the
/// order of the window manager's client list (without one, the root's
/// stacking order). Error "listing windows: ...".
base::Result<std::vector<WindowInfo>> list_windows(const std::string& display = "");

/// The first window of at least 40 x 40 that matches app, looking again every
/// 100 ms until search_time has passed; the first look is at once.
std::optional<WindowInfo> find_app_window(std::chrono::milliseconds search_time, std::string_view app,
                                          const std::string& display = "");

/// Called on the capture thread with each encoded frame; false ends the
/// capture.
using FrameCallback = std::function<bool(std::string jpeg)>;

/// One running capture, owned by whoever started it. stop() consumes it:
/// it raises the stop flag, tells the capture thread to end and joins it.
/// A session dropped without stop() is stopped as it goes.
class CaptureSession {
 public:
  struct State;
  explicit CaptureSession(std::unique_ptr<State> state);
  CaptureSession(CaptureSession&&) noexcept;
  CaptureSession& operator=(CaptureSession&&) noexcept;
  ~CaptureSession();

  void stop() &&;
  /// True once the capture thread has ended (window gone, callback said
  /// false, a frame failed, or stopped).
  bool ended() const;

 private:
  std::unique_ptr<State> state_;
};

/// Finds the app's window (search_time) and starts its capture on a thread
/// of its own; returns once the thread runs. A frame comes when the window
/// changed and the pacer admits it; a change the pacer held back is shown
/// once the next frame is due, so the last picture is never lost. Errors: "No app to capture."
/// (blank name, no search), "No on-screen window for app \"<name>\"", "Windows
/// capture failed: <why>" (the text the page knows, whatever the system). On
/// failure the callback has been dropped.
base::Result<CaptureSession> start_capture(std::string_view app, const CaptureSettings& settings,
                                           FrameCallback on_frame, const std::string& display = "");

/// The place of the one running live capture. Every take moves the
/// generation on, so a start that began before a take can tell.
class CaptureSlot {
 public:
  /// Takes the session out (if any) and adds one to the generation; the
  /// generation this take set goes to *generation (a start installs with it,
  /// so of two starts the last to take is the one that stays).
  std::optional<CaptureSession> take_capture(uint64_t* generation = nullptr);
  uint64_t capture_generation();
  /// Stores the session when the generation is still expected and the slot
  /// is empty; otherwise hands it back unchanged.
  std::optional<CaptureSession> install_capture(uint64_t expected, CaptureSession session);

 private:
  std::mutex mu_;
  uint64_t generation_ = 0;
  std::optional<CaptureSession> session_;
};

/// The full path of the process's executable; none when it cannot be read.
std::optional<std::string> process_image_name(pid_t pid);
/// The file name part of that path.
std::optional<std::string> process_file_name(pid_t pid);
/// Whether the process is the app driver: its file name begins with
/// "brindlecast" (byte for byte).
bool is_driver_process(pid_t pid);
/// Ends the process (SIGKILL through a pidfd, so a reused pid is never
/// signalled). Errors "couldn't open pid N: <why>", "couldn't stop pid N: <why>".
base::Status kill_process(pid_t pid);
/// kill_process that first asks still_wanted, with the pidfd already open
/// (so the check and the signal concern the same process); false gives the
/// error "gone" (of kind "gone") and nothing is signalled. A process that
/// ended by the time of the check (or of the signal) is "gone" too.
base::Status kill_process(pid_t pid, const std::function<bool(pid_t)>& still_wanted);

}  // namespace quenlor::desktop::capture
