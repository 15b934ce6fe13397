// The tests' scripted in-memory driver. Every call is written down in one
// form, "Op" or "Op ARGS" (e.g. "Tap 10,20", "Swipe 1,2 3,4", "WaitFor Home
// 1000", "Launch com.x -a b"); the labels on the screen decide TapText,
// ScrollTo, WaitFor and HasLabel; a failure can be set for any operation that
// returns a status. The capabilities are mixins: Scripted<ScriptedSizer,
// ScriptedInspector> is a driver with exactly those two, so that each test
// drives the set of capabilities its point needs and no other.
#pragma once

#include <algorithm>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "pkg/base/file.h"
#include "pkg/base/format.h"
#include "tools/brindlecast/driver.h"
#include "tools/brindlecast/virtual_pacer_test.h"

namespace quenlor::brindlecast {

/// The bytes of a screenshot when no writer is set.
inline constexpr const char* kScriptedShot = "\x89PNG shot";

class ScriptedDriver : public Driver {
 public:
  /// Writes the n-th screenshot (counted from 0 over every one asked for) to path.
  using ShotWriter = std::function<base::Status(const std::string& path, size_t n)>;

  std::vector<std::string> calls;
  std::set<std::string> visible;
  std::map<std::string, std::string> fail;  // operation -> error message
  std::vector<std::string> shots;           // every screenshot path asked for, failed ones too
  ShotWriter screenshot;                    // unset: every shot is kScriptedShot
  /// Called at RecordStop with RecordStart's path, before a failure set for RecordStop is returned.
  std::function<void(const std::string& video_path)> recorder;
  std::string video_path;
  /// When set, a WaitFor that misses moves this clock on by its limit.
  TestPacer* pacer = nullptr;

  // The capabilities' script; each is used only by the mixin that has the capability.
  Size size{1080, 2400};                        // ScreenSize
  Tree tree{"<hierarchy/>", "xml"};             // DumpTree
  std::deque<std::vector<std::string>> labels;  // VisibleLabels answers, the last one repeated; none: no labels
  std::deque<bool> has_label_answers;           // HasLabel answers while any is left, then the screen decides
  std::deque<bool> log_answers;                 // LogContains answers, false once they run out
  std::deque<std::string> prompts, anrs;        // AnswerPrompt / DismissANR: one answer per call while any is left
  std::string crash;                            // CrashSince
  std::vector<Finding> findings;                // Findings

  /// A writer that shows the frames in turn, the last one again once they run
  /// out; a frame of nullopt fails the screenshot with "screencap failed".
  static ShotWriter Frames(std::vector<std::optional<std::string>> frames) {
    return [frames = std::move(frames)](const std::string& path, size_t n) -> base::Status {
      if (frames.empty()) return base::Fail("no frames scripted");
      const auto& f = frames[std::min(n, frames.size() - 1)];
      if (!f) return base::Fail("screencap failed");
      return base::WriteFileAtomic(path, *f, 0644);
    };
  }

  base::Status Background() override { return Note("Background"); }
  base::Status Boot() override { return Note("Boot"); }
  base::Status Button(const std::string& name) override { return Note("Button", name); }
  base::Status Foreground(const std::string& app) override { return Note("Foreground", app); }
  base::Status Install(const std::string& path) override { return Note("Install", path); }
  base::Status Launch(const std::string& app, const std::vector<std::string>& args) override {
    return Note("Launch", Joined(app, args));
  }
  base::Status OpenURL(const std::string& url) override { return Note("OpenURL", url); }
  base::Status RecordStart(const std::string& path) override {
    video_path = path;
    return Note("RecordStart", path);
  }
  base::Status RecordStop() override {
    Record("RecordStop");
    if (recorder) recorder(video_path);
    return Failure("RecordStop");
  }
  base::Status Screenshot(const std::string& path) override {
    shots.push_back(path);
    if (auto st = Note("Screenshot", path); !st) return st;
    if (screenshot) return screenshot(path, shots.size() - 1);
    return base::WriteFileAtomic(path, kScriptedShot, 0644);
  }
  base::Status Swipe(int x1, int y1, int x2, int y2) override {
    return Note("Swipe", base::Format("%d,%d %d,%d", x1, y1, x2, y2));
  }
  base::Status Tap(int x, int y) override { return Note("Tap", base::Format("%d,%d", x, y)); }
  base::Status TapText(const std::string& label) override {
    if (auto st = Note("TapText", label); !st) return st;
    return Showing(label);
  }
  base::Status Terminate(const std::string& app) override { return Note("Terminate", app); }
  base::Status Text(const std::string& text) override { return Note("Text", text); }
  base::Status WaitFor(const std::string& label, Millis limit) override {
    if (auto st = Note("WaitFor", base::Format("%s %d", label, limit.count())); !st) return st;
    if (visible.contains(label)) return base::Ok();
    if (pacer) pacer->now += limit;
    return base::Fail(base::Format("timed out waiting for %q", label));
  }

  /// Writes the call down.
  void Record(const std::string& op, const std::string& arg = "") {
    calls.push_back(arg.empty() ? op : op + " " + arg);
  }
  /// The failure set for op, else ok.
  base::Status Failure(const std::string& op) const {
    if (auto f = fail.find(op); f != fail.end()) return base::Fail(f->second);
    return base::Ok();
  }
  /// Writes the call down and returns the failure set for it.
  base::Status Note(const std::string& op, const std::string& arg = "") {
    Record(op, arg);
    return Failure(op);
  }
  /// Ok when the label is on the screen, else the label search's miss.
  base::Status Showing(const std::string& label) const {
    if (visible.contains(label)) return base::Ok();
    return base::Fail(base::Format("no visible element matching %q", label));
  }
  /// The next of the answers with true, or "" and false once none is left.
  static std::pair<std::string, bool> Next(std::deque<std::string>& answers) {
    if (answers.empty()) return {"", false};
    std::string v = answers.front();
    answers.pop_front();
    return {v, true};
  }
  static std::string Joined(std::string head, const std::vector<std::string>& rest) {
    for (const auto& r : rest) head += " " + r;
    return head;
  }
};

// ---- the capabilities, one mixin each ----

class ScriptedSizer : public virtual ScriptedDriver, public Sizer {
 public:
  base::Result<Size> ScreenSize() override {
    if (auto st = Note("ScreenSize"); !st) return base::Fail(st.error());
    return size;
  }
};

class ScriptedScroller : public virtual ScriptedDriver, public Scroller {
 public:
  base::Status ScrollTo(const std::string& label) override {
    if (auto st = Note("ScrollTo", label); !st) return st;
    return Showing(label);
  }
};

class ScriptedInspector : public virtual ScriptedDriver, public Inspector {
 public:
  base::Result<Tree> DumpTree() override {
    if (auto st = Note("DumpTree"); !st) return base::Fail(st.error());
    return tree;
  }
  base::Result<std::vector<std::string>> VisibleLabels() override {
    if (auto st = Note("VisibleLabels"); !st) return base::Fail(st.error());
    if (labels.empty()) return std::vector<std::string>{};
    std::vector<std::string> v = labels.front();
    if (labels.size() > 1) labels.pop_front();
    return v;
  }
};

class ScriptedLabelFinder : public virtual ScriptedDriver, public LabelFinder {
 public:
  bool HasLabel(const std::string& label) override {
    Record("HasLabel", label);
    if (!has_label_answers.empty()) {
      bool v = has_label_answers.front();
      has_label_answers.pop_front();
      return v;
    }
    return visible.contains(label);
  }
};

class ScriptedRotator : public virtual ScriptedDriver, public Rotator {
 public:
  base::Status Rotate(const std::string& orientation) override { return Note("Rotate", orientation); }
};

class ScriptedLocator : public virtual ScriptedDriver, public Locator {
 public:
  base::Status SetLocation(double latitude, double longitude) override {
    return Note("SetLocation", base::Format("%v,%v", latitude, longitude));
  }
};

class ScriptedGranter : public virtual ScriptedDriver, public Granter {
 public:
  base::Status Grant(const std::string& app, const std::vector<std::string>& permissions) override {
    return Note("Grant", Joined(app, permissions));
  }
};

class ScriptedLogSearcher : public virtual ScriptedDriver, public LogSearcher {
 public:
  base::Result<bool> LogContains(const std::string& text) override {
    if (auto st = Note("LogContains", text); !st) return base::Fail(st.error());
    if (log_answers.empty()) return false;
    bool v = log_answers.front();
    log_answers.pop_front();
    return v;
  }
  void MarkLogs() override { Record("MarkLogs"); }
};

class ScriptedCrashChecker : public virtual ScriptedDriver, public CrashChecker {
 public:
  std::string CrashSince(const std::string& app) override {
    Record("CrashSince", app);
    return crash;
  }
};

class ScriptedPromptAnswerer : public virtual ScriptedDriver, public PromptAnswerer {
 public:
  std::pair<std::string, bool> AnswerPrompt() override {
    Record("AnswerPrompt");
    return Next(prompts);
  }
};

class ScriptedAnrDismisser : public virtual ScriptedDriver, public AnrDismisser {
 public:
  std::pair<std::string, bool> DismissANR() override {
    Record("DismissANR");
    return Next(anrs);
  }
};

class ScriptedFlowAware : public virtual ScriptedDriver, public FlowAware {
 public:
  void SetFlow(const std::string& flow) override { Record("SetFlow", flow); }
};

class ScriptedReporter : public virtual ScriptedDriver, public Reporter {
 public:
  std::vector<Finding> Findings() override {
    Record("Findings");
    return findings;
  }
};

/// A scripted driver with exactly the capabilities of the mixins given.
template <typename... Capabilities>
class Scripted : public virtual ScriptedDriver, public Capabilities... {};

/// Every capability a phone driver has.
using ScriptedPhone =
    Scripted<ScriptedSizer, ScriptedScroller, ScriptedInspector, ScriptedLabelFinder, ScriptedRotator, ScriptedLocator,
             ScriptedGranter, ScriptedLogSearcher, ScriptedCrashChecker, ScriptedPromptAnswerer, ScriptedAnrDismisser>;

/// The web driver's capabilities.
using ScriptedWeb = Scripted<ScriptedFlowAware, ScriptedReporter>;

}  // namespace quenlor::brindlecast
