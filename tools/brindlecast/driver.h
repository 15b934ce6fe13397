// The one interface through which the runner drives every platform, and the
// optional capabilities a driver may have besides it. The runner asks for a
// capability (As<T>) before each use; a step that needs one the driver lacks
// fails with a sentence ending in "is not supported for this platform".
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "pkg/base/error.h"

namespace quenlor::brindlecast {

using Millis = std::chrono::milliseconds;

/// One review finding of a reporter (the web driver), in the findings report.
struct Finding {
  std::string flow;     ///< "flow", left out when empty
  std::string kind;     ///< "console", "exception", "network" or "a11y"
  std::string level;    ///< "error" or "warning"
  std::string message;  ///< one line
  std::string url;      ///< "url", left out when empty
  int64_t status = 0;   ///< "status", left out when 0
  int64_t count = 1;    ///< "count": how many times it was seen; left out when 1
};

/// Every platform driver. Coordinates are whole screen units of the platform.
class Driver {
 public:
  virtual ~Driver() = default;
  virtual base::Status Background() = 0;
  virtual base::Status Boot() = 0;
  virtual base::Status Button(const std::string& name) = 0;
  virtual base::Status Foreground(const std::string& app) = 0;
  virtual base::Status Install(const std::string& package_path) = 0;
  virtual base::Status Launch(const std::string& app, const std::vector<std::string>& args) = 0;
  virtual base::Status OpenURL(const std::string& url) = 0;
  virtual base::Status RecordStart(const std::string& video_path) = 0;
  virtual base::Status RecordStop() = 0;
  virtual base::Status Screenshot(const std::string& png_path) = 0;
  virtual base::Status Swipe(int x1, int y1, int x2, int y2) = 0;
  virtual base::Status Tap(int x, int y) = 0;
  virtual base::Status TapText(const std::string& label) = 0;
  virtual base::Status Terminate(const std::string& app) = 0;
  virtual base::Status Text(const std::string& text) = 0;
  /// Returns once the label is visible; "timed out waiting for %q" after the limit.
  virtual base::Status WaitFor(const std::string& label, Millis limit) = 0;

  /// The capability T when this driver has it, else null.
  template <typename T>
  T* As() {
    return dynamic_cast<T*>(this);
  }
};

struct Size {
  int width = 0, height = 0;
};

class Sizer {
 public:
  virtual ~Sizer() = default;
  virtual base::Result<Size> ScreenSize() = 0;
};

class Scroller {
 public:
  virtual ~Scroller() = default;
  virtual base::Status ScrollTo(const std::string& label) = 0;
};

/// The raw accessibility or view tree and its file extension ("xml", "json").
struct Tree {
  std::string bytes;
  std::string extension;
};

class Inspector {
 public:
  virtual ~Inspector() = default;
  virtual base::Result<Tree> DumpTree() = 0;
  virtual base::Result<std::vector<std::string>> VisibleLabels() = 0;
};

class LabelFinder {
 public:
  virtual ~LabelFinder() = default;
  virtual bool HasLabel(const std::string& label) = 0;
};

class Rotator {
 public:
  virtual ~Rotator() = default;
  virtual base::Status Rotate(const std::string& orientation) = 0;
};

class Locator {
 public:
  virtual ~Locator() = default;
  virtual base::Status SetLocation(double latitude, double longitude) = 0;
};

class Granter {
 public:
  virtual ~Granter() = default;
  virtual base::Status Grant(const std::string& app, const std::vector<std::string>& permissions) = 0;
};

class LogSearcher {
 public:
  virtual ~LogSearcher() = default;
  virtual base::Result<bool> LogContains(const std::string& text) = 0;
  virtual void MarkLogs() = 0;
};

class CrashChecker {
 public:
  virtual ~CrashChecker() = default;
  /// A description of a crash of the app since the flow's mark, or "".
  virtual std::string CrashSince(const std::string& app) = 0;
};

class PromptAnswerer {
 public:
  virtual ~PromptAnswerer() = default;
  /// The label of the button pressed when a permission prompt showed and was allowed.
  virtual std::pair<std::string, bool> AnswerPrompt() = 0;
};

class AnrDismisser {
 public:
  virtual ~AnrDismisser() = default;
  /// The dialog's title when a not-responding dialog showed and "wait" was pressed.
  virtual std::pair<std::string, bool> DismissANR() = 0;
};

class FlowAware {
 public:
  virtual ~FlowAware() = default;
  virtual void SetFlow(const std::string& flow) = 0;
};

class Reporter {
 public:
  virtual ~Reporter() = default;
  virtual std::vector<Finding> Findings() = 0;
};

}  // namespace quenlor::brindlecast
