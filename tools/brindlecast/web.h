// The web driver: a web app in a Chromium-based browser, driven over the
// DevTools protocol. The "app" of a web flow is a URL. Besides the driver
// operations it records the page as frames turned into a video, and collects
// review findings: console errors and warnings, uncaught exceptions, failed
// loads and the accessibility problems of every page a screenshot is taken of.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tools/brindlecast/browser.h"
#include "tools/brindlecast/driver.h"
#include "tools/brindlecast/run_context.h"

namespace quenlor::brindlecast {

class WebDriver : public Driver, public FlowAware, public Reporter {
 public:
  /// A driver for the browser given; nothing is started until Boot. The
  /// browser runs headless unless QUENLOR_DRIVE_AND_RECORD_HEADFUL is "1"; a
  /// downloaded headless shell always runs headless. The run's context
  /// outlives the driver.
  WebDriver(RunContext& ctx, ResolvedBrowser browser);
  ~WebDriver() override;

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

  void SetFlow(const std::string& flow) override;
  std::vector<Finding> Findings() override;

  /// Ends the page and the browser and removes the profile; again: nothing.
  void Close();

  bool headless() const;
  /// The temporary profile folder; "" before Boot and after Close.
  std::string profile() const;
  /// The folder of the frames of the recording that runs; "" when none runs.
  std::string recording_dir() const;
  /// The browser's process id; 0 before Boot and after Close (for tests).
  int browser_pid() const;

  struct State;

 private:
  RunContext& ctx_;
  std::shared_ptr<State> st_;
};

/// The web driver with the browser that ResolveBrowser finds (the device is not used).
base::Result<std::unique_ptr<WebDriver>> NewWebDriver(RunContext& ctx, const std::string& device);

/// A double-quoted script literal: newline, carriage return, double quote and
/// backslash escaped, every other character unchanged.
std::string JsString(const std::string& s);
/// The digits after the first "status of ", as a number; 0 when none.
int64_t ParseStatus(const std::string& text);

/// One console message of the page, as the console task hears it.
struct ConsoleMessage {
  std::string type;  ///< "error", "warning", "exception", "log", ...
  std::string text;
  std::string url;
  std::string source;  ///< the log entry's source ("network", ...); "" for console calls
};
/// The finding a console message gives (flow left empty), or none.
std::optional<Finding> ConsoleFinding(const ConsoleMessage& m);

/// A path as ffmpeg takes it: a relative one that starts with "-" gets "./"
/// before it, so that it is not read as an option.
inline std::string FFmpegPath(const std::string& path) { return path.starts_with("-") ? "./" + path : path; }

/// The most findings a run keeps, and the most issues one audit gives.
inline constexpr size_t kMaxFindings = 1000;
inline constexpr int kMaxAuditIssues = 60;
/// The most bytes of a finding's message, URL or flow name; a longer text is
/// cut at a character boundary and ends in "…".
inline constexpr size_t kMaxFindingText = 2048;
/// The most bytes that the texts of a run's findings take together; a
/// finding beyond it is dropped like one beyond kMaxFindings.
inline constexpr size_t kMaxFindingsBytes = 1u << 20;

}  // namespace quenlor::brindlecast
