// The pieces of touch, key and rotation input that need no Manager: the
// readings of adb's and idb's answers, the Android text notation, the iOS
// input requests, the adb serial lookup and the iOS touch relay script.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "pkg/base/error.h"
#include "pkg/base/stop.h"

namespace quenlor::emulator::internal {

/// The nearest whole pixel or point to fraction × size, halves away from zero.
int ScalePosition(double fraction, int size);

/// The serial that `adb devices` lists for the running emulator: among the
/// lines whose second field is "device" and whose first begins with
/// "emulator-", "emulator-5554" when present, else the first; "" when none.
std::string ChooseEmulatorSerial(std::string_view devices_out);
/// Runs `adb devices` (3 s) and chooses the emulator's serial; "" when adb
/// fails or lists none. Not cached.
std::string AndroidSerial(const base::Stop* stop = nullptr);

/// The screen size from `adb shell wm size`: the override size when both of
/// its numbers are above 0, else the physical size; "could not parse screen
/// size from %q" when that has a 0.
base::Result<std::pair<int, int>> ParseWmSize(std::string_view out);

/// Text for `adb shell input text` as one shell word: spaces as "%s", single
/// quotes as '\'' and the whole between single quotes.
std::string EscapeAndroidText(std::string_view text);
/// The Android key code of a button name (any case), or "" when it has none.
std::string_view AndroidKeyCode(std::string_view button);
/// The shell script that toggles the Android emulator between portrait and
/// landscape.
extern const char kAndroidRotateScript[];

/// The body of an iOS "/input" request for the button or text, members in
/// alphabetical order, with the action it names; nullopt when the button is
/// not one the simulator stream server takes (nothing is sent then).
struct IosInput {
  std::string action;
  std::string body;
};
std::optional<IosInput> IosInputFor(std::string_view button, std::string_view text);

/// The simulator's screen size in points from `idb describe --json`;
/// 0, 0 when the answer has no usable size.
std::pair<int, int> ParseIosPoints(std::string_view describe_json);

/// The iOS touch relay script (Python), as built into the program.
std::string_view IdbHidScript();
/// Writes the relay script as folder/quenlor-idb-hid.py, replacing an older
/// file (or a link) by renaming a freshly created private file over it, so
/// no link is ever followed; answers the path.
base::Result<std::string> WriteIdbHidScript(const std::string& folder);

}  // namespace quenlor::emulator::internal
