// The iOS simulator driver: simulator control through "xcrun simctl", touches,
// typing, buttons and the accessibility tree through idb. Coordinates are the
// simulator's points. The device operations live in ios_device.cpp.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/process.h"
#include "tools/brindlecast/driver.h"
#include "tools/brindlecast/match.h"
#include "tools/brindlecast/media.h"
#include "tools/brindlecast/run_context.h"

namespace quenlor::brindlecast {

/// A driver for the simulator named (or with that UDID), or for the first
/// available iPhone.
base::Result<std::unique_ptr<Driver>> NewIOSDriver(RunContext& ctx, const std::string& device);

namespace ios {

/// One element of idb's accessibility description (other keys are ignored;
/// a missing or null text is empty).
struct AxElement {
  std::string type;                            ///< "type", such as "Button"
  std::string ax_label;                        ///< "AXLabel"
  std::string ax_value;                        ///< "AXValue"
  double x = 0, y = 0, width = 0, height = 0;  ///< "frame"
};

/// The tree idb printed: a JSON array of elements.
base::Result<std::vector<AxElement>> ParseTree(std::string_view json);
/// Whether a device argument is written as a UDID (36 characters, four "-").
bool IsUDID(std::string_view device);
/// The UDID of the simulator the device argument names, from the listing
/// of available simulators (an argument written as a UDID is taken as is).
base::Result<std::string> ResolveSimulator(const RunContext& ctx, const std::string& device);
/// The centre of the element, cut to whole points.
Hit Centre(const AxElement& e);
/// The centre of the smallest element whose label (or non-empty value)
/// matches; positive sizes only, the earlier one on equal areas.
Hit FindIn(const std::vector<AxElement>& tree, const std::string& label);
/// The extent of the elements, cut to whole points.
base::Result<Size> SizeOf(const std::vector<AxElement>& tree);
/// Each element's label and then its value, trimmed; empty and repeated
/// texts left out.
std::vector<std::string> LabelsOf(const std::vector<AxElement>& tree);
/// The permission names of a flow and the simulator's privacy services.
const std::vector<std::pair<std::string, std::string>>& Perms();
/// A point in time as the log's --start takes it: local "YYYY-MM-DD HH:MM:SS".
std::string LogTime(std::chrono::system_clock::time_point t);
/// Where the simulator's crash reports are written: the user's
/// Library/Logs/DiagnosticReports; an error when the home folder is unknown.
base::Result<std::string> CrashReportDir();

}  // namespace ios

class IOSDriver : public Driver,
                  public Sizer,
                  public Scroller,
                  public Inspector,
                  public LabelFinder,
                  public Locator,
                  public Granter,
                  public LogSearcher,
                  public CrashChecker,
                  public PromptAnswerer {
 public:
  /// A driver of the simulator in the run's context, which outlives it.
  IOSDriver(RunContext& ctx, std::string udid);
  /// Stops a recorder still running.
  ~IOSDriver() override;

  // Driver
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

  // Capabilities
  base::Result<Size> ScreenSize() override;
  base::Status ScrollTo(const std::string& label) override;
  base::Result<Tree> DumpTree() override;
  base::Result<std::vector<std::string>> VisibleLabels() override;
  bool HasLabel(const std::string& label) override;

  // Device operations (ios_device.cpp)
  base::Status SetLocation(double latitude, double longitude) override;
  base::Status Grant(const std::string& app, const std::vector<std::string>& permissions) override;
  base::Result<bool> LogContains(const std::string& text) override;
  void MarkLogs() override;
  std::string CrashSince(const std::string& app) override;
  std::pair<std::string, bool> AnswerPrompt() override;

  const std::string& udid() const { return udid_; }
  /// The running recorder's process id; 0 when none runs.
  int recorder_pid() const;
  std::chrono::system_clock::time_point log_mark() const { return log_mark_; }

  /// How long RecordStop lets the recorder finish its file before killing it.
  static constexpr std::chrono::seconds kRecorderGrace{12};
  /// Another grace than kRecorderGrace (for tests of a recorder that hangs).
  void set_recorder_grace(std::chrono::nanoseconds grace);

 private:
  /// "simctl" and the arguments, for xcrun.
  static Args Simctl(Args args);
  /// idb "ui" with the words and "--udid" udid.
  Args Ui(Args words) const;
  void InvalidateAX();
  /// The tree, from the cache when younger than 400 ms; nullptr when it
  /// cannot be read.
  const std::vector<ios::AxElement>* DescribeAll();
  Hit Find(const std::string& label);
  KnownSize SizeOK();
  bool AppRunning(const std::string& app);
  std::string CrashReport(const std::string& app);

  // The recorder, shared with the clean-up that an interrupt runs: the
  // recorder leads its own process group, so Ctrl-C does not reach it.
  struct Recorder;

  RunContext& ctx_;
  std::string udid_;
  std::shared_ptr<Recorder> rec_;
  std::vector<ios::AxElement> ax_cache_;
  std::string ax_cache_bytes_;
  std::optional<std::chrono::steady_clock::time_point> ax_cache_at_;
  std::chrono::system_clock::time_point log_mark_{};  // the zero time until MarkLogs
};

}  // namespace quenlor::brindlecast
