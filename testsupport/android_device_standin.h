// A stand-in Android emulator for the app driver's tests: one program of our
// own (android_device_standin) that acts as adb or emulator by the name it
// was started under (or, started as itself, by its first argument), and the
// test class that lays out its bin folder (adb and emulator links to it),
// points ANDROID_ADB and ANDROID_EMULATOR at them, and sets the canned
// answers in the program's state folder (named by kAndroidStandinStateEnv).
//
// Every call is logged as one JSON line {"prog", "args"} with the arguments
// kept apart exactly; "adb shell" calls add "shell", the words after the
// stand-in's own device-shell parsing of the joined command line (single
// and double quotes, backslashes). Unquoted shell operators (; & | $ `
// < > ( )) are refused with status 127, as a sign that text from a flow
// reached the shell as code. adb refuses calls without "-s SERIAL" (but
// "devices") and serials that are not listed as "device".
//
// What the device answers:
//  - devices: "List of devices attached" and the listing set by SetDevices;
//    emulator -avd NAME ... adds the serial of SetEmulatorSerial as
//    "device" and runs until it is ended (the destructor ends it).
//  - emulator -list-avds: the names of SetAvds, one a line.
//  - wait-for-device: at once. emu geo fix ...: "OK".
//  - shell getprop sys.boot_completed: "" for the first SetBootAfter asks
//    (after the emulator's start, or from the beginning), then "1".
//  - shell wm size: the text of SetWMSize.
//  - shell uiautomator dump PATH: the current screen's XML into the device
//    file; exec-out cat PATH prints a device file.
//  - shell input ...: logged; the screen moves by the transitions set with
//    OnShell/OnTapIn; input text adds its word, "%s" read as a blank, to
//    Typed().
//  - shell cmd package resolve-activity ... APP: the component of
//    SetActivity, else "No activity found". shell am start -n COMPONENT:
//    brings its app to the front when it is a component set with
//    SetActivity, else fails. shell monkey -p APP ...: brings the app of
//    SetMonkeyLaunch to the front after the given number of dumpsys asks.
//    shell dumpsys window windows: mCurrentFocus with the front app.
//    shell am start -a ... -d URL: logged. shell am force-stop APP: the
//    app leaves the front.
//  - exec-out screencap -p: a real PNG (its colour follows the screen).
//  - shell screenrecord [--bit-rate N] [--time-limit S] PATH: runs until
//    SIGINT (shell pkill -INT screenrecord) or its time limit (180 s when
//    none), then writes a real H.264 mp4 of SetRecordingFrames frames at
//    30 fps into the device file (an unfinished file while it runs);
//    SetRecorderMissesStops makes it pass over the first interrupts.
//  - pull REMOTE LOCAL, shell rm -f PATH...: device files.
//  - shell settings put ...: logged. shell pm grant APP PERM: refused for
//    the permissions of RefuseGrants. shell date ...: the text of SetDate.
//  - logcat -d [-b crash] [-T MARK] (also through the shell): the canned log of the buffer
//    (SetLog: "main" or "crash"), with -T only the lines whose first 18
//    characters ("MM-DD HH:MM:SS.mmm") are not before MARK.
//  - install -r PATH: "Success" when the local file exists.
//  - Fail: any call whose words (after "-s SERIAL"; for shell calls
//    "shell" and the parsed words) begin with the given ones prints the
//    text on standard error and ends with the status.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "testsupport/scoped_env.h"
#include "testsupport/tempdir.h"

namespace quenlor::testsupport {

/// The environment variable that names the stand-in program's state folder.
inline constexpr const char* kAndroidStandinStateEnv = "QUENLOR_ANDROID_STANDIN_STATE";

/// The stand-in program's main (android_device_standin_main.cpp).
int AndroidDeviceProgram(int argc, char** argv);

/// One logged call.
struct AndroidCall {
  std::string prog;                ///< "adb" or "emulator"
  std::vector<std::string> args;   ///< as received
  std::vector<std::string> shell;  ///< adb shell: the device shell's words
  bool shell_call = false;         ///< whether it was an adb shell call
};

class AndroidDeviceStandin {
 public:
  /// Lays out the bin and state folders and sets ANDROID_ADB,
  /// ANDROID_EMULATOR and the state variable for this process and its
  /// children. No emulator runs; no AVD is listed.
  AndroidDeviceStandin();
  /// Ends the emulators and recorders the programs left running and puts
  /// the environment back.
  ~AndroidDeviceStandin();
  AndroidDeviceStandin(const AndroidDeviceStandin&) = delete;
  AndroidDeviceStandin& operator=(const AndroidDeviceStandin&) = delete;

  const std::string& bin() const { return bin_; }
  const std::string& state() const { return state_; }
  std::string adb() const { return bin_ + "/adb"; }
  std::string emulator() const { return bin_ + "/emulator"; }
  /// The variables a child program needs: {"ANDROID_ADB", ...} pairs.
  std::vector<std::pair<std::string, std::string>> Env() const;

  // Devices and boot.
  /// The device listing's lines after its header, e.g.
  /// {"emulator-5554\toffline", "emulator-5556\tdevice"}.
  void SetDevices(const std::vector<std::string>& lines);
  void SetAvds(const std::vector<std::string>& names);
  /// The serial a started emulator gets (default "emulator-5554").
  void SetEmulatorSerial(const std::string& serial);
  /// getprop sys.boot_completed answers "" this many times before "1".
  void SetBootAfter(int asks);
  void SetWMSize(const std::string& output);
  void SetDate(const std::string& output);

  // Screens. The first screen added is the current one.
  void AddScreen(const std::string& name, const std::string& xml);
  void SetScreen(const std::string& name);
  std::string CurrentScreen() const;
  /// When the screen is from ("*": any) and a shell call's words joined by
  /// blanks are exactly command ("input keyevent 4"), the screen becomes to.
  void OnShell(const std::string& from, const std::string& command, const std::string& to);
  /// A tap inside [x1,y1][x2,y2] on from moves to to.
  void OnTapIn(const std::string& from, int x1, int y1, int x2, int y2, const std::string& to);

  // Apps.
  void SetActivity(const std::string& app, const std::string& component);
  /// monkey -p app brings app to the front once dumpsys was asked this
  /// many more times.
  void SetMonkeyLaunch(const std::string& app, int after_asks = 0);
  /// The app in front (empty: none).
  std::string Foreground() const;
  void RefuseGrants(const std::vector<std::string>& permissions);
  /// The canned log of a buffer ("main" or "crash").
  void SetLog(const std::string& buffer, const std::string& text);
  /// Frames of each recording (30 a second; default 30).
  void SetRecordingFrames(int frames);

  /// Each recorder passes over this many interrupts before one stops it, as
  /// one that had not yet started when they came (default 0).
  void SetRecorderMissesStops(int interrupts);

  /// Calls whose words begin with prefix fail with the text and status.
  void Fail(const std::vector<std::string>& prefix, const std::string& text, int status = 1);

  // What was asked.
  std::vector<AndroidCall> Calls() const;
  /// The words of the adb shell calls whose first word is first (all when empty).
  std::vector<std::vector<std::string>> ShellCalls(const std::string& first = "") const;
  /// Everything typed with input text, "%s" read as a blank.
  std::string Typed() const;
  /// Waits (up to the limit) for a call the predicate accepts.
  bool WaitCall(const std::function<bool(const AndroidCall&)>& pred,
                std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
  /// The device file's path in the state folder ("/sdcard/x.mp4" → ...).
  std::string DeviceFile(const std::string& remote) const;
  /// The device files below the folder, by their device paths.
  std::vector<std::string> DeviceFiles(const std::string& folder = "/sdcard") const;
  /// Recorders running now.
  int RunningRecorders() const;

 private:
  TempDir dir_;
  std::string bin_, state_;
  std::unique_ptr<ScopedEnv> adb_env_, emulator_env_, state_env_;
};

}  // namespace quenlor::testsupport
