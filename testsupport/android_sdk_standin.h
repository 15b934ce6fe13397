// A stand-in Android SDK for tests: the command-line tools' class path jars,
// a `java` script that acts as the SDK manager or the AVD manager by the
// main class it is given, and `adb` and `emulator` scripts that play a
// device well enough for the emulator's start and stop commands. Every
// program appends what it was asked to a log the test reads back.
//
// The SDK manager installs a package by making its folder (its id's fields
// as path components; "platform-tools" and "emulator" get the adb and
// emulator scripts), prints progress lines starting with "[", and asks for
// the licence on its input ("Accept? (y/N): ") until one was accepted. The
// AVD manager creates <avd home>/<name>.avd/config.ini and <name>.ini for an
// installed image and refuses others on its error output with exit 1. The
// avd home is $ANDROID_AVD_HOME, else $ANDROID_USER_HOME/avd, else the
// folder android-user/avd beside the SDK.
//
// adb: "start-server" starts a listener on 127.0.0.1 at
// $ANDROID_ADB_SERVER_PORT (else 5037); "-e get-state" prints "device" once
// the emulator runs; "-e shell getprop sys.boot_completed" prints 1; "-e emu
// kill" ends the emulator. The emulator records its arguments and runs until
// it is killed. Processes the scripts leave running are ended when the
// stand-in is destroyed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "testsupport/tempdir.h"

namespace quenlor::testsupport {

class AndroidSdkStandIn {
 public:
  struct Options {
    /// Where to write the stand-in java program ("" writes none).
    std::string java;
    /// What `java -version` reports.
    std::string java_version = "17.0.13";
    /// cmdline-tools/latest/lib/{sdkmanager,avdmanager}-classpath.jar.
    bool cmdline_tools = true;
    /// platform-tools/adb and emulator/emulator laid out at once.
    bool platform_tools = false;
    bool emulator = false;
    /// Further packages laid out at once (e.g. a system image id).
    std::vector<std::string> packages;
    /// Package ids the SDK manager refuses ("Failed to find package", exit 1).
    std::vector<std::string> refused;
    /// The licence counts as accepted from the start.
    bool licenses_accepted = false;
  };

  AndroidSdkStandIn(std::string sdk, Options options);
  ~AndroidSdkStandIn();
  AndroidSdkStandIn(const AndroidSdkStandIn&) = delete;
  AndroidSdkStandIn& operator=(const AndroidSdkStandIn&) = delete;

  const std::string& sdk() const { return sdk_; }
  /// The stand-in java program (Options::java).
  const std::string& java() const { return java_; }
  /// sdk/platform-tools/adb and sdk/emulator/emulator (they may not exist yet).
  std::string adb() const;
  std::string emulator() const;
  /// The scripts' own state: logs, the emulator's pid, pids to end.
  const std::string& state_dir() const { return state_.path(); }

  /// One line per call, in order: "sdkmanager <args after the main class>",
  /// "avdmanager <args>", "adb <args>", "emulator <args>".
  std::vector<std::string> Calls() const;
  /// The whole argument list of every java run, in order.
  std::vector<std::vector<std::string>> JavaRuns() const;
  /// What the programs read on their input, one line per answer read.
  std::vector<std::string> Answers() const;
  /// Whether the stand-in emulator is running now.
  bool EmulatorRunning() const;
  /// Ends every process the scripts started and left running.
  void EndStarted() const;

 private:
  std::string sdk_, java_;
  TempDir state_;
};

/// Writes a zip of a stand-in ws-scrcpy source with one top folder
/// ("ws-scrcpy-master"): package.json whose dependencies are only node-pty,
/// a package-lock.json, and a "dist" script (node build.js) that checks the
/// build settings file and the node-pty stub are in place and writes
/// dist/index.js, an HTTP server on 127.0.0.1:port answering
/// "ws-scrcpy stand-in". Returns "" or what went wrong.
std::string MakeWsScrcpyZip(const std::string& zip_path, uint16_t port);

}  // namespace quenlor::testsupport
