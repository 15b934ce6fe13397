// The Android driver: an app on an emulator driven through the SDK's adb and
// emulator programs ($ANDROID_ADB and $ANDROID_EMULATOR, else "adb" and
// "emulator" on the search path, read again at every call). Labels are
// found in uiautomator's XML dump; coordinates are screen pixels. The device
// operations (rotation, location, grants, logs, crashes, system dialogs)
// live in android_device.cpp.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/process.h"
#include "pkg/base/stop.h"
#include "tools/brindlecast/driver.h"
#include "tools/brindlecast/match.h"
#include "tools/brindlecast/media.h"
#include "tools/brindlecast/run_context.h"

namespace quenlor::brindlecast {

namespace android {

/// The fixed paths on the device.
inline constexpr const char* kRemoteRecording = "/sdcard/brindlecast-rec.mp4";
inline constexpr const char* kRemoteDump = "/sdcard/brindlecast-ui.xml";

/// $ANDROID_ADB when set and non-empty, else "adb"; the same for the emulator.
std::string AdbProgram();
std::string EmulatorProgram();

/// The value as one single-quoted word of the device's shell.
std::string DeviceQuote(std::string_view value);
/// The words that `input text` gets for the text, in order: blanks written
/// "%s", and the text cut after the "%" of each "%s" of its own, so that
/// the device, which reads "%s" as a blank, types it as written. Empty
/// pieces are left out.
std::vector<std::string> TextChunks(std::string_view text);
/// The key code of a button name (any case), or -1.
int KeyCode(std::string_view name);
/// The device path of a recording's segment (1 is the first).
std::string SegmentPath(int index);
/// The time limit of each recorder: the device's own ends at three minutes.
inline constexpr std::chrono::seconds kSegmentLimit{170};
/// How long a recorder has to finish its file once asked to stop.
inline constexpr std::chrono::seconds kRecorderStopLimit{10};

/// The nodes of a dump: the text after each "<node" up to its first ">".
std::vector<std::string_view> SplitNodes(std::string_view xml);
/// The raw value of name="..." in a node.
std::optional<std::string_view> AttrValue(std::string_view node, std::string_view name);
struct Bounds {
  int x1 = 0, y1 = 0, x2 = 0, y2 = 0;
};
/// "[x1,y1][x2,y2]".
std::optional<Bounds> ParseBounds(std::string_view bounds);
/// The centre of the first node in document order whose text or
/// content-desc matches the label and whose bounds parse.
Hit FindInDump(std::string_view xml, const std::string& label);
/// The override size when printed, else the last physical size.
base::Result<Size> ParseWMSize(std::string_view output);

/// A permission name of the flow spec and the Android permissions it stands for.
struct Permission {
  std::string name;
  std::vector<std::string> android;
};
/// The permission names a grant step may use, in the order of its message.
const std::vector<Permission>& AndroidPerms();
/// A coordinate for the emulator console: the shortest text that reads back
/// to the same double, in exponent form only below 0.0001 in magnitude.
std::string GeoNumber(double v);
/// The adb words of the n-th fix of a point (counted from 0): the odd ones
/// 0.00001 degrees off in both coordinates, so that the position keeps
/// changing; longitude first.
std::vector<std::string> GeoFix(double latitude, double longitude, int n);
/// The crash of the app in a crash log: its first four exception lines
/// joined with " | ", or "" when the log holds no crash of the app.
std::string CrashText(std::string_view crash_log, const std::string& app);

}  // namespace android

class AndroidDriver : public Driver,
                      public Sizer,
                      public Scroller,
                      public Inspector,
                      public LabelFinder,
                      public Rotator,
                      public Locator,
                      public Granter,
                      public LogSearcher,
                      public CrashChecker,
                      public PromptAnswerer,
                      public AnrDismisser {
 public:
  /// A driver of the AVD in the run's context, which outlives it.
  AndroidDriver(RunContext& ctx, std::string avd);
  ~AndroidDriver() override;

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

  // Device operations (android_device.cpp)
  base::Status Rotate(const std::string& orientation) override;
  base::Status SetLocation(double latitude, double longitude) override;
  base::Status Grant(const std::string& app, const std::vector<std::string>& permissions) override;
  base::Result<bool> LogContains(const std::string& text) override;
  void MarkLogs() override;
  std::string CrashSince(const std::string& app) override;
  std::pair<std::string, bool> AnswerPrompt() override;
  std::pair<std::string, bool> DismissANR() override;

  const std::string& avd() const { return avd_; }
  const std::string& serial() const { return serial_; }
  const std::string& log_mark() const { return log_mark_; }
  /// The time limit of each recording segment (kSegmentLimit unless set).
  void SetSegmentLimit(std::chrono::seconds limit);
  /// How long RecordStop waits for the recorder before it kills it
  /// (kRecorderStopLimit unless set).
  void SetRecorderStopLimit(std::chrono::milliseconds limit);

 private:
  /// adb with "-s", the serial and the arguments.
  Args Adb(Args args) const;
  base::Status RunAdb(const Args& args);
  base::Result<std::string> OutputAdb(const Args& args);
  /// The device shell with the words (already quoted where they must be).
  base::Status Shell(const Args& words);
  void InvalidateUI();
  /// The UI dump, from the cache when it is younger than 400 ms; nullopt when
  /// it could not be taken.
  std::optional<std::string> DumpUI();
  Hit Find(const std::string& label);
  KnownSize SizeOK();
  /// Stops the location task when one runs.
  void StopLocationTask();
  /// Starts the recorder of the next segment and lists its device path.
  base::Result<base::Process> StartSegment();
  /// The recording task: waits for each recorder and starts the next one
  /// until the recording is stopped.
  void WatchSegments();
  /// Ends the local recorder, stops the device's and removes the segments
  /// from the device, without joining them.
  void AbandonRecording();
  /// Takes the recording away from its clean-up.
  void ReleaseRecSlot();
  /// What the current recorder printed on its standard error, trimmed.
  std::string RecorderWords();
  /// Pulls the segments into rec_local_, joining several with ffmpeg; those
  /// that cannot be pulled are left out, an error only when none could be.
  /// The segments that made it into the file are added to copied.
  base::Status JoinSegments(const std::vector<std::string>& remotes, std::vector<std::string>& copied);
  /// The device log since the mark, of the buffer when one is named; what
  /// was read also when adb failed.
  std::string LogsSince(const std::string& buffer);

  RunContext& ctx_;
  std::string avd_;
  std::string serial_;
  std::optional<base::Process> rec_cmd_;
  std::string rec_remote_;
  std::string rec_local_;
  std::chrono::seconds segment_limit_ = android::kSegmentLimit;
  std::chrono::milliseconds stop_limit_ = android::kRecorderStopLimit;
  // The recording: its segments' device paths, and the task that starts
  // the next segment (rec_mu_ guards rec_cmd_ and the flags while it runs).
  std::vector<std::string> rec_segments_;
  // Whether each segment's recorder ended cleanly (only those are joined).
  std::vector<bool> rec_good_;
  // The current recorder's arguments and the file its standard error goes to.
  Args rec_args_;
  int rec_err_fd_ = -1;
  std::thread rec_task_;
  std::mutex rec_mu_;
  std::condition_variable rec_cv_;
  bool rec_stopping_ = false;
  bool rec_ended_ = false;
  std::optional<base::Error> rec_error_;
  std::string ui_cache_;
  std::chrono::steady_clock::time_point ui_cache_at_{};
  std::string log_mark_;
  // The location task: its stop and its thread (joined when it is replaced,
  // by the clean-up, and when the driver goes).
  std::optional<base::Stop> geo_stop_;
  std::thread geo_task_;
  // What the clean-up reaches of the running task, without the driver, which
  // may be gone by the time the clean-ups run.
  struct GeoSlot;
  // What the recording's clean-up reaches of the driver, guarded the same way.
  struct RecSlot;
  std::shared_ptr<RecSlot> rec_slot_;
  std::shared_ptr<GeoSlot> geo_slot_;
};

/// A driver for the AVD, or, with no name, for the first AVD the emulator
/// program lists. Nothing is started yet.
base::Result<std::unique_ptr<AndroidDriver>> NewAndroidDriver(RunContext& ctx, const std::string& device);

}  // namespace quenlor::brindlecast
