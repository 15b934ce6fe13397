// The desktop driver: a flow against the computer's real mouse, keyboard and
// screen, through a backend of the operating system's, each input action
// reported to the live drive state file. Off unless QUENLOR_DESKTOP_DRIVE
// is exactly "1".
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/base/error.h"
#include "tools/brindlecast/driver.h"
#include "tools/brindlecast/livestate.h"
#include "tools/brindlecast/run_context.h"

namespace quenlor::brindlecast {

/// What does the clicking, typing and capturing on one operating system.
/// Coordinates are screen pixels, key names as the flow spec gives them,
/// screenshots PNG files. A screenshot may be asked for while another
/// operation runs (the recording's frame task).
class DesktopBackend {
 public:
  virtual ~DesktopBackend() = default;
  /// Brings the application of that name to the front, starting it if need be.
  virtual base::Status Activate(const std::string& target) = 0;
  virtual base::Status ClickAt(int x, int y) = 0;
  virtual base::Status ClickText(const std::string& text) = 0;
  virtual base::Status Drag(int x1, int y1, int x2, int y2) = 0;
  /// Whether the text is visible on the screen.
  virtual bool HasText(const std::string& text) = 0;
  virtual base::Status Hide(const std::string& target) = 0;
  virtual base::Status Key(const std::string& name) = 0;
  /// The backend's name, for messages.
  virtual std::string Name() = 0;
  virtual base::Status OpenURL(const std::string& url) = 0;
  virtual base::Status Quit(const std::string& target) = 0;
  virtual base::Status Screenshot(const std::string& png_path) = 0;
  virtual base::Status TypeText(const std::string& text) = 0;
};

/// The front window, as a backend may tell it.
struct FrontWindowInfo {
  std::string app;    ///< the front application's name
  std::string other;  ///< a further text of the backend's, not used
  std::string title;  ///< the front window's title
};

/// An optional extra of a backend: what is in front now.
class FrontWindower {
 public:
  virtual ~FrontWindower() = default;
  virtual base::Result<FrontWindowInfo> FrontWindow() = 0;
};

/// The operating system's name as the messages give it ("linux", "darwin",
/// "windows", ...).
std::string OperatingSystemName();

/// The backend of this operating system; this build has none.
base::Result<std::unique_ptr<DesktopBackend>> NewDesktopBackend();

/// The driver over a backend. Every input action goes to the live drive
/// state file (opened by Boot) before the backend is called.
class DesktopDriver : public Driver {
 public:
  /// A driver over the backend in the run's context, which outlives it.
  DesktopDriver(RunContext& ctx, std::unique_ptr<DesktopBackend> be);
  ~DesktopDriver() override;
  DesktopDriver(const DesktopDriver&) = delete;
  DesktopDriver& operator=(const DesktopDriver&) = delete;

  base::Status Background() override;
  base::Status Boot() override;
  base::Status Button(const std::string& name) override;
  base::Status Foreground(const std::string& app) override;
  base::Status Install(const std::string& package_path) override;
  base::Status Launch(const std::string& app, const std::vector<std::string>& args) override;
  base::Status OpenURL(const std::string& url) override;
  base::Status RecordStart(const std::string& video_path) override;
  base::Status RecordStop() override;
  base::Status Screenshot(const std::string& png_path) override;
  base::Status Swipe(int x1, int y1, int x2, int y2) override;
  base::Status Tap(int x, int y) override;
  base::Status TapText(const std::string& label) override;
  base::Status Terminate(const std::string& app) override;
  base::Status Text(const std::string& text) override;
  base::Status WaitFor(const std::string& label, Millis limit) override;

  /// The live state writer; null before Boot or when the file could not be written.
  const std::shared_ptr<LiveStateWriter>& live() const { return live_; }

 private:
  // One recording: the frame task, its stop word and its frame folder. The
  // clean-up list holds it weakly, so that an interrupt's end stops the task
  // and removes the folder of real-screen captures too.
  struct Recording;

  void NoteAction(const std::string& op, std::optional<int> x, std::optional<int> y, std::optional<int> x2,
                  std::optional<int> y2, const std::string& text);
  void SetLiveApp(const std::string& app);

  RunContext& ctx_;
  std::unique_ptr<DesktopBackend> be_;
  std::shared_ptr<Recording> rec_;
  std::string rec_path_;
  std::shared_ptr<LiveStateWriter> live_;
};

/// The driver, or the reason there is none: QUENLOR_DESKTOP_DRIVE must be
/// exactly "1", and the operating system must have a backend. The device
/// is not used.
base::Result<std::unique_ptr<Driver>> NewDesktopDriver(RunContext& ctx, const std::string& device);

}  // namespace quenlor::brindlecast
