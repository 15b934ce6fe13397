// A stand-in iOS simulator for tests: the program ios_sim_standin, which
// acts as "xcrun" (simctl) and as "idb" by the name it was started under,
// and the test-side object that lays out its bin folder (links named xcrun
// and idb, to go first on PATH) and its state folder, sets the canned
// answers and reads back every call the programs received.
//
// The state folder (named by kStateEnv in the programs' environment) holds:
//   devices.json   what "simctl list devices available -j" prints
//   screens/NAME.json  the accessibility tree (a JSON array) that
//                  "idb ui describe-all" prints while NAME is the screen;
//                  a missing file prints "[]"; the screen "broken" fails
//   screen         the name of the current screen ("home" when missing)
//   transitions.json  [{"op","arg","from","to"}]: an operation ("tap" with
//                  arg the AXLabel of the element hit, "openurl", "button",
//                  "launch", "swipe", "text"; an empty arg or from matches
//                  any) that moves the screen to "to"
//   booted, running  one UDID (bundle id) a line
//   log.txt        compact log lines ("YYYY-MM-DD HH:MM:SS.mmm ..."): "log
//                  show" prints those at or after --start whose text holds
//                  the predicate's quoted words
//   refuse-privacy one service a line that "privacy grant" refuses
//   recording      the paths of the running recorders, one a line
//   recorders/PID  a running recorder's process id, holding its path
//   recorder-ignores-interrupt  when present, a recorder ignores SIGINT
//                  (only a kill ends it, leaving its empty file)
//   calls.log      one JSON line a call: {"program": "xcrun", "args": [...]}
//   typed          one JSON text a line: what "idb ui text" typed, as its
//                  option parser read the words (options anywhere before
//                  "--"; "-h"/"--help" prints the usage and types nothing;
//                  another word starting with "-" before "--" is refused)
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "testsupport/tempdir.h"

namespace quenlor::testsupport {

/// The environment variable that names the programs' state folder.
inline constexpr const char* kIosSimStateEnv = "QUENLOR_IOS_SIM_STATE";

/// The simulators of the default listing.
inline constexpr const char* kIPhone15Udid = "5C1B5E7A-3D2F-4B8E-9A61-0F3E2D1C4B01";
inline constexpr const char* kIPhoneSEUdid = "7A2C6F8B-4E3A-4C9F-8B72-1A4F3E2D5C02";
inline constexpr const char* kIPadAirUdid = "9B3D7A9C-5F4B-4DA0-9C83-2B5A4F3E6D03";
inline constexpr const char* kOldIPhoneUdid = "1E4F8BAD-6A5C-4EB1-8D94-3C6B5A4F7E04";

/// One call a program received.
struct IosSimCall {
  std::string program;  ///< "xcrun" or "idb"
  std::vector<std::string> args;
};

class IosSimStandin {
 public:
  /// Lays out both folders with the default listing: an unavailable iPhone 14
  /// (runtime iOS-16-4), an iPad Air (iOS-17-0), then an iPhone 15 and an
  /// iPhone SE (iOS-17-2); in runtime order, the iPhone 15 is the first
  /// available iPhone.
  IosSimStandin();
  /// Kills the recorders still running, so that a failed test leaves none.
  ~IosSimStandin();

  /// The folder with xcrun and idb, and PATH with it first.
  const std::string& bin() const { return bin_; }
  const std::string& state() const { return state_.path(); }
  std::string PathWithBin() const;
  /// PATH and the state variable, for a child's environment.
  std::vector<std::pair<std::string, std::string>> Env() const;

  void SetDevices(const std::string& json);
  /// The tree of a screen (a JSON array text, or anything else to test parsing).
  void SetScreen(const std::string& name, const std::string& json);
  void Show(const std::string& name);
  std::string CurrentScreen() const;
  void AddTransition(const std::string& op, const std::string& arg, const std::string& from, const std::string& to);
  void SetLog(const std::string& lines);
  void SetRunning(const std::vector<std::string>& bundles);
  void RefusePrivacy(const std::string& service);
  /// Recorders started from now on ignore SIGINT.
  void RecorderIgnoresInterrupt();
  /// Whether a recorder writing to path is running and ready for its stop.
  bool Recording(const std::string& path) const;

  /// The texts "idb ui text" typed, in order.
  std::vector<std::string> Typed() const;

  /// Every call so far, in order; with a program name, only its calls.
  std::vector<IosSimCall> Calls(const std::string& program = "") const;
  /// The calls whose arguments begin with the words given.
  std::vector<IosSimCall> CallsStarting(const std::string& program, const std::vector<std::string>& words) const;

 private:
  TempDir state_, bin_dir_;
  std::string bin_;
};

/// A tree element for screens: {"type", "AXLabel", "AXValue", "frame"}.
std::string AxElement(const std::string& type, const std::string& label, double x, double y, double w, double h,
                      const std::string& value = "");
/// A JSON array of elements.
std::string AxTree(const std::vector<std::string>& elements);

}  // namespace quenlor::testsupport
