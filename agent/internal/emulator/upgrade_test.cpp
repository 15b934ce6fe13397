// Bringing old emulator entries up to date.
#include <gtest/gtest.h>

#include "agent/internal/emulator/emulator.h"

namespace quenlor::emulator {
namespace {

const std::string kOldStart =
    "\"$ANDROID_HOME/emulator/emulator\" -avd \"$QUENLOR_AVD\" & "
    "\"/sdk/platform-tools/adb\" -e wait-for-device && { "
    "npx ws-scrcpy & }";
const std::string kNewStart =
    "\"$ANDROID_HOME/emulator/emulator\" -avd \"$QUENLOR_AVD\" & "
    "\"/sdk/platform-tools/adb\" -e wait-for-device && { "
    "for i in $(seq 1 180); do [ \"$(\"/sdk/platform-tools/adb\" -e shell "
    "getprop sys.boot_completed 2>/dev/null | "
    "tr -d '\\r')\" = 1 ] && break; sleep 1; done ; npx ws-scrcpy & }";
const std::string kOldStop =
    "pkill -f ws-scrcpy; \"/sdk/platform-tools/adb\" "
    "emu kill; pkill -f ws-scrcpy";
const std::string kNewStop8000 =
    "{ lsof -ti tcp:8000 -sTCP:LISTEN 2>/dev/null || fuser -n tcp 8000 "
    "2>/dev/null; } | xargs kill 2>/dev/null; "
    "pkill -f '[w]s-scrcpy'; \"/sdk/platform-tools/adb\" emu kill; pkill -f "
    "'[w]s-scrcpy'";

core::EmulatorEntry Entry(std::string start, std::string stop, int64_t port = 8000, std::string platform = "android",
                          std::string kind = "ws-scrcpy") {
  return {"Pixel", std::move(platform), port, std::move(kind), std::move(start), std::move(stop)};
}

TEST(UpgradeEntries, RewritesOldWsScrcpyEntriesOnce) {
  struct Case {
    std::string name;
    core::EmulatorEntry in;
    bool changed;
    std::string start, stop;  // expected afterwards
  };
  const std::string pkillNew =
      "pkill -f '[w]s-scrcpy'; \"/sdk/platform-tools/adb\" emu kill; pkill -f "
      "'[w]s-scrcpy'";
  const std::vector<Case> cases = {
      {"old entry: boot wait, new match and port kill", Entry(kOldStart, kOldStop), true, kNewStart, kNewStop8000},
      {"powershell start is never touched", Entry("  powershell -File start.ps1 " + kOldStart, kOldStop), false,
       "  powershell -File start.ps1 " + kOldStart, kOldStop},
      {"another platform", Entry(kOldStart, kOldStop, 8000, "ios"), false, kOldStart, kOldStop},
      {"another stream kind", Entry(kOldStart, kOldStop, 8000, "android", "scrcpy"), false, kOldStart, kOldStop},
      {"boot wait already there: only the stop script", Entry(kNewStart, kOldStop), true, kNewStart, kNewStop8000},
      {"no adb wait in the start script: only the stop script", Entry("emulator -avd x", kOldStop), true,
       "emulator -avd x", kNewStop8000},
      {"port 0 gets no port kill", Entry(kOldStart, kOldStop, 0), true, kNewStart, pkillNew},
      {"a stop script already killing the port only gets the new match",
       Entry(kOldStart, "fuser -k tcp:8000; pkill -f ws-scrcpy"), true, kNewStart,
       "fuser -k tcp:8000; pkill -f '[w]s-scrcpy'"},
      {"the marker in another form is left alone", Entry(kNewStart, "pkill -f \"[w]s-scrcpy\""), false, kNewStart,
       "pkill -f \"[w]s-scrcpy\""},
  };
  for (const auto& c : cases) {
    std::vector<core::EmulatorEntry> entries{c.in};
    EXPECT_EQ(UpgradeEntries(entries), c.changed) << c.name;
    EXPECT_EQ(entries[0].Start, c.start) << c.name;
    EXPECT_EQ(entries[0].Stop, c.stop) << c.name;
    EXPECT_EQ(entries[0].Name, c.in.Name);
    EXPECT_EQ(entries[0].StreamPort, c.in.StreamPort);
    // A second run on its own output changes nothing.
    auto again = entries;
    EXPECT_FALSE(UpgradeEntries(again)) << c.name;
    EXPECT_EQ(again[0].Start, entries[0].Start) << c.name;
    EXPECT_EQ(again[0].Stop, entries[0].Stop) << c.name;
  }
}

TEST(UpgradeEntries, ChangesOnlyTheEntriesThatNeedIt) {
  std::vector<core::EmulatorEntry> entries{Entry("run-sim", "", 9000, "ios", "simstream"), Entry(kOldStart, kOldStop)};
  const auto ios = entries[0];
  EXPECT_TRUE(UpgradeEntries(entries));
  EXPECT_EQ(entries[0].Start, ios.Start);
  EXPECT_EQ(entries[1].Start, kNewStart);
  EXPECT_EQ(entries[1].Stop, kNewStop8000);
}

}  // namespace
}  // namespace quenlor::emulator
