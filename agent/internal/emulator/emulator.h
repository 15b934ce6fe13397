// Package emulator: the configured Android emulators and iOS simulators of
// this computer. The Manager lists them, starts one at a time through the
// start and stop scripts of their configuration entries, lists virtual
// devices and system images, downloads images and creates virtual devices,
// passes touches, keys and rotation to the running emulator, and streams the
// Android emulator's screen as H.264 samples. The free functions find the
// Android SDK and its tools, build the environment of the SDK's processes,
// check for hardware acceleration and bring old configuration entries up to
// date.
//
// Every process started here runs under a time limit, except SDK downloads;
// when a run fails, the last 500 bytes of its output go into the warning's
// "out" attribute.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agent/internal/core/config.h"
#include "pkg/base/error.h"
#include "pkg/base/log.h"
#include "pkg/base/process.h"
#include "pkg/base/stop.h"
#include "pkg/base/threads.h"

namespace quenlor::emulator {

/// The kind of ErrNotFound; callers test it with Error::Is.
inline constexpr std::string_view kNotFoundKind = "emulator.not_found";
/// "emulator not found": no configured entry has the requested name.
base::Error ErrNotFound();

/// One configured emulator as callers see it.
struct Status {
  std::string Name;
  std::string Platform;
  int64_t StreamPort = 0;
  std::string StreamKind;
  bool Running = false;
};

/// One Android virtual device.
struct Avd {
  std::string Name;      ///< shown to the user
  std::string Platform;  ///< "android"
  std::string ID;        ///< the AVD's own name; the device to pass to Start
  std::string Os;        ///< the API level ("36", "36.1"); empty when unknown
};

/// One offer of the OS list: a system image or a phone profile.
struct OsVersion {
  std::string ID;
  std::string Label;
  std::string Platform;  ///< "android" (system image) or "android-device" (phone profile)
  bool Installed = false;
};

/// The state of the latest image download or device creation.
struct OsProgress {
  bool active = false;  ///< a job was started since the agent started
  std::string id;
  std::string message;
  double pct = 0;  ///< 0 to 1; -1 when it cannot be measured
  bool done = false;
  std::string err;
};

/// Advice for the user when the Android emulator lacks hardware acceleration.
struct AccelFix {
  std::string Title;
  std::string Intro;
  std::vector<std::string> Steps;
  std::string Note;
  /// "Title. Intro\n1. step\n2. step\nNote".
  std::string Text() const;
  bool operator==(const AccelFix&) const = default;
};
/// The fixes the design words for a Windows computer, kept as they are for
/// the peers that show them.
extern const AccelFix AccelFixFeature;
extern const AccelFix AccelFixFirmware;

/// The fix this computer needs before the Android emulator can run, or none
/// (also when it cannot be told). An answer is reused for 30 seconds;
/// QUENLOR_DEV_FAKE_ACCEL ("feature", "firmware") forces an answer.
std::optional<AccelFix> AndroidAccelProblem();
/// Forgets the cached answer, so that the next call probes again.
void ClearAccelCache();

/// Brings old ws-scrcpy entries' start and stop scripts up to date in place;
/// true when any changed.
bool UpgradeEntries(std::vector<core::EmulatorEntry>& entries);

/// The Android SDK roots, in order of preference, without repeats.
std::vector<std::string> AndroidSdks();
/// The program path of an SDK tool ("adb", "emulator", ...), or the name
/// itself when no SDK has it.
std::string AndroidTool(std::string_view name);
/// The complete environment of an SDK or emulator process.
std::vector<std::string> AndroidEnv();
/// The SDK manager or AVD manager ("sdkmanager", "avdmanager") with its
/// arguments, run on the JDK from its class-path file when the SDK has one,
/// else through AndroidTool; the environment is AndroidEnv.
base::Command SdkJavaCmd(std::string_view tool, const std::vector<std::string>& args);

/// One H.264 sample: the 4-byte start code and one NAL unit, and how long it
/// lasts (1/30 s for a coded slice, else 0).
using SampleSink = std::function<void(std::string sample, std::chrono::nanoseconds duration)>;

/// Settings of a Manager; the defaults are the product's.
struct Options {
  /// Runs one Android touch command (the words after "adb shell input");
  /// empty means adb.
  std::function<base::Status(const std::vector<std::string>& words)> inject;
  /// The longest a start script may run together with the port wait.
  std::chrono::milliseconds start_limit{240000};
  /// How long a start waits for the stream port after its script.
  std::chrono::milliseconds port_wait{90000};
  /// How long an SDK manager download may go without printing anything
  /// (its progress) before it is ended; a slow download that keeps
  /// printing runs as long as it takes.
  std::chrono::milliseconds sdk_stall{std::chrono::minutes(10)};
};

/// The agent's one emulator service. Made once by the daemon with the
/// (upgraded) entries of the configuration, which it never reads again.
/// Thread-safe.
class Manager {
 public:
  Manager(std::vector<core::EmulatorEntry> entries, base::Logger log, Options options = {});
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Configured emulators.
  /// One status per entry, in configuration order; Running when the stream
  /// port accepts a connection. Takes no lock, runs no script.
  std::vector<Status> List() const;
  /// Starts the entry (stopping any other that runs) and waits until its
  /// stream port answers. The device is the AVD name or simulator udid
  /// handed to the script in QUENLOR_AVD; it may be empty.
  base::Result<Status> Start(std::string_view name, std::string_view device);
  base::Status Stop(std::string_view name);
  /// The non-empty device ids of the entries this manager started.
  std::set<std::string> StartedIDs();

  // Virtual devices and system images.
  std::vector<Avd> ListAvds();
  std::vector<OsVersion> ListOs();
  /// Starts downloading an image or adding a phone profile in the
  /// background, unless a job runs; never waits.
  void DownloadOs(std::string_view platform, std::string_view id);
  OsProgress GetOsProgress();

  // Input.
  /// One touch: action "DOWN", "MOVE", "UP" (or "ACTION_UNSPECIFIED"), x and
  /// y as fractions of the screen from the top-left corner. Android touches
  /// are queued and sent in order by one task.
  base::Status InjectTouch(std::string_view action, double x, double y, int32_t pointer);
  /// Types text when it is not empty, else presses the button ("back",
  /// "home", ..., or "rotate").
  base::Status InjectKey(std::string_view button, std::string_view text);

  /// Streams the running Android emulator's screen to the sink until stop
  /// is raised; then answers an error of kind "canceled". Never earlier.
  base::Status StreamVideo(const base::Stop& stop, const SampleSink& sink);

 private:
  struct AndroidTouch {
    std::string action;
    double x = 0, y = 0;
  };

  // The manager (manager.cpp).
  const core::EmulatorEntry* find(std::string_view name) const;
  base::Status stopEntry(const core::EmulatorEntry& e);  // mu_ held
  /// The first entry whose stream port answers within 300 ms, or null.
  const core::EmulatorEntry* running() const;

  // Downloads (download.cpp), and the lists' profile check (avds.cpp).
  void runJob(std::string platform, std::string id);
  void updateProgress(const std::function<void(OsProgress&)>& change);
  base::Status downloadAndroid(const std::string& id);
  base::Status addPhone(const std::string& profile);
  base::Status createAvd(const std::string& name, const std::string& image, const std::string& profile);
  base::Status runSdk(const std::vector<std::string>& args);
  /// Runs the tool to its end (or until stop_, or until it has printed
  /// nothing for `stall`), turning every line it prints into the progress
  /// message (and percentage); each line also goes to on_line when given.
  base::Status runProgressCmd(base::Command cmd, std::string_view name, std::chrono::milliseconds stall,
                              const std::function<void(std::string_view)>& on_line);
  /// The SDK's phone profile ids, asked once per manager; none when the AVD
  /// manager could not tell.
  const std::optional<std::set<std::string>>& knownProfiles();
  std::vector<OsVersion> addablePhones(const std::set<std::string>& existing);

  // Input (input.cpp, ioshid.cpp).
  void drainAndroid();
  base::Status injectAndroid(std::string_view action, double x, double y);
  base::Status injectIOS(std::string_view action, double x, double y, const core::EmulatorEntry& e);
  base::Status adbInput(const std::vector<std::string>& words);
  base::Result<std::pair<int, int>> androidScreen();
  std::string androidSerialCached();
  std::pair<int, int> iosScreen(const std::string& udid);
  base::Result<int> ensureIosHid(const std::string& udid);  // the relay's input fd
  void stopIosHid();
  void stopIosHidLocked();
  base::Result<int> ensureIosHidLocked(const std::string& udid);  // injMu_ held
  void sendAndroidTouch(const AndroidTouch& t);
  base::Status rotateAndroid();
  base::Status injectIOSKey(const core::EmulatorEntry& e, std::string_view button, std::string_view text);
  void traceTouch(std::string_view action, double x, double y);

  // Video (video.cpp).
  base::Status streamOnce(const base::Stop& stop, const SampleSink& sink);
  std::string videoSize();

  const std::vector<core::EmulatorEntry> entries_;
  const base::Logger log_;
  const Options opts_;

  std::mutex mu_;  // serialises Start and Stop; guards startedAvd_
  std::map<std::string, std::string> startedAvd_;

  // The download job's record, guarded by progMu_.
  std::mutex progMu_;
  OsProgress prog_;
  // The SDK's phone profiles, filled by the first knownProfiles.
  std::once_flag profilesOnce_;
  std::optional<std::set<std::string>> profilesHave_;

  // Input state.
  std::mutex injMu_;  // guards the size caches and the iOS relay
  int androidW_ = 0, androidH_ = 0;
  int iosW_ = 0, iosH_ = 0;
  std::unique_ptr<base::Process> iosHid_;
  int iosHidIn_ = -1;
  std::string iosHidUdid_;

  std::mutex andMu_;  // guards andQueue_ and andRun_
  std::vector<AndroidTouch> andQueue_;
  bool andRun_ = false;

  std::mutex serialMu_;  // guards serial_ and serialAt_
  std::string serial_;
  std::chrono::steady_clock::time_point serialAt_{};

  // The drain task waits on andCv_ for touches between bursts, so one thread
  // serves the manager's whole life; andWorker_ (under andMu_) once started.
  std::condition_variable andCv_;
  bool andWorker_ = false;
  // The folder of the touch trace, looked up at the first touch.
  std::once_flag traceOnce_;
  std::string traceDir_;
  // Ends the iOS relay when the manager goes; declared after the relay's
  // fields so that it runs while they are still there.
  struct RelayReaper {
    Manager* m;
    ~RelayReaper();
  } relayReaper_{this};

  // Raised when the manager is destroyed: ends the processes of background
  // tasks, which are then joined.
  base::Stop stop_;
  std::unique_ptr<base::ThreadSet> tasks_;
};

}  // namespace quenlor::emulator
