// The iOS checklist from probe answers: each row's state, detail and action
// for the answers a Mac (or a computer without the Xcode tools) gives.
#include "desktop/toolchain/ios_check.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "pkg/base/file.h"
#include "pkg/base/json.h"
#include "pkg/base/strings.h"
#include "testsupport/tempdir.h"

namespace quenlor::desktop::toolchain {
namespace {

using Json = nlohmann::ordered_json;

// The answers of the probe programs, by their command line; a command line
// without an answer fails to start. devicectl's list is written to the file
// it is given.
struct Probes {
  std::map<std::string, CheckResult> answers;
  std::optional<std::string> device_list;
  std::vector<std::string> calls;
  std::string list_file;

  CheckRunner Runner() {
    return [this](const std::string& program, const std::vector<std::string>& args) {
      std::string line = program;
      for (const auto& a : args) line += " " + a;
      if (program == "xcrun" && !args.empty() && args[0] == "devicectl") {
        list_file = args.back();
        line = "xcrun devicectl";
        if (device_list) {
          EXPECT_TRUE(base::WriteFileAtomic(list_file, *device_list));
        }
      }
      calls.push_back(line);
      auto it = answers.find(line);
      return it == answers.end() ? CheckResult{} : it->second;
    };
  }
};

CheckResult Ok(std::string out) { return {true, std::move(out)}; }
CheckResult Failed(std::string out) { return {false, std::move(out)}; }

constexpr const char* kSelected = "/Applications/Xcode.app/Contents/Developer\n";
constexpr const char* kRuntimes =
    R"({"runtimes": [{"identifier": "com.apple.CoreSimulator.SimRuntime.iOS-18-2", "isAvailable": true}]})";
constexpr const char* kIdentities =
    "  1) 0123ABCD \"Apple Development: Jo Doe (TEAM1234)\"\n     1 valid identities found\n";

// A Mac with Xcode selected and ready, its licence and runtime and
// certificate in place, and nothing but the answers given on top.
Probes ReadyMac() {
  Probes p;
  p.answers["xcode-select -p"] = Ok(kSelected);
  p.answers["xcodebuild -license check"] = Ok("");
  p.answers["xcodebuild -checkFirstLaunchStatus"] = Ok("");
  p.answers["xcrun simctl list runtimes -j"] = Ok(kRuntimes);
  p.answers["security find-identity -v -p codesigning"] = Ok(kIdentities);
  p.answers["xcrun devicectl"] = Ok("");
  p.device_list = R"({"result": {"devices": []}})";
  return p;
}

// The row's state and action as the page reads them.
std::string State(const SetupCheck& r) { return records::ToJSON(r.state).get<std::string>(); }
std::optional<Json> Action(const SetupCheck& r) {
  if (!r.action) return std::nullopt;
  return records::ToJSON(*r.action);
}

std::map<std::string, SetupCheck> ById(const std::vector<SetupCheck>& rows) {
  std::map<std::string, SetupCheck> out;
  for (const auto& r : rows) out[r.id] = r;
  return out;
}

// A folder of executable stand-ins with the given names.
std::string ProgramsFolder(const testsupport::TempDir& dir, const std::vector<std::string>& names) {
  const std::string bin = dir.Join("bin");
  EXPECT_TRUE(base::MkdirAll(bin));
  for (const auto& n : names) EXPECT_TRUE(base::WriteFileAtomic(bin + "/" + n, "#!/bin/sh\nexit 0\n", 0755));
  return bin;
}

TEST(IosSetup, WithoutTheXcodeToolsEveryRowSaysWhatToDoFirst) {
  // A computer where no probe program starts, no Xcode app and no brew: the
  // seven rows in order with their keys in order; only xcode-select runs.
  testsupport::TempDir dir;
  Probes p;
  IosSetupProbes probes{p.Runner(), dir.Join("Xcode.app"), std::vector<std::string>{}};
  Json rows = Json::array();
  for (const auto& r : DetectIosSetup(probes)) rows.push_back(records::ToJSON(r));
  const Json want = Json::parse(R"([
    {"id": "xcode", "label": "Xcode", "state": "needed",
     "detail": "iPhone apps need the full Xcode app, not just the Command Line Tools. Quenlor downloads it for you with your Apple ID.",
     "action": {"kind": "open_setup"}, "actionLabel": "Set up Xcode"},
    {"id": "xcode-setup", "label": "Xcode first launch", "state": "waiting", "detail": "Checked once Xcode is ready.", "action": null, "actionLabel": null},
    {"id": "simulator", "label": "iOS simulator", "state": "waiting", "detail": "Checked once Xcode is ready.", "action": null, "actionLabel": null},
    {"id": "signing", "label": "Apple ID and signing", "state": "waiting", "detail": "Checked once Xcode is ready.", "action": null, "actionLabel": null},
    {"id": "homebrew", "label": "Homebrew", "state": "needed", "detail": "Quenlor uses it to install CocoaPods, XcodeGen and idb.",
     "action": {"kind": "open_url", "url": "https://brew.sh"}, "actionLabel": "brew.sh"},
    {"id": "ios-tools", "label": "CocoaPods, XcodeGen and idb", "state": "waiting", "detail": "Checked once Homebrew is installed.", "action": null, "actionLabel": null},
    {"id": "iphone", "label": "iPhone", "state": "waiting", "detail": "Checked once Xcode is ready.", "action": null, "actionLabel": null}
  ])");
  EXPECT_EQ(rows, want) << rows.dump(1);
  EXPECT_EQ(base::EncodeJSON(rows), base::EncodeJSON(want));  // the keys' order too
  EXPECT_EQ(p.calls, std::vector<std::string>{"xcode-select -p"});
}

TEST(IosSetup, OnlyTheCommandLineToolsSelected) {
  // xcode-select succeeds but names a folder outside any app bundle: Xcode
  // is needed and the rows that depend on it wait without being probed.
  // With the app on disk the row says how to select it, without a button.
  testsupport::TempDir dir;
  for (bool app : {false, true}) {
    SCOPED_TRACE(app ? "Xcode.app present" : "no Xcode.app");
    Probes p = ReadyMac();
    p.answers["xcode-select -p"] = Ok("/Library/Developer/CommandLineTools\n");
    const std::string xcode_app = dir.Join(app ? "Xcode.app" : "Missing.app");
    if (app) {
      ASSERT_TRUE(base::MkdirAll(xcode_app));
    }
    auto rows = ById(DetectIosSetup(IosSetupProbes{p.Runner(), xcode_app, std::vector<std::string>{}}));
    EXPECT_EQ(State(rows["xcode"]), "needed");
    if (app) {
      EXPECT_EQ(rows["xcode"].detail,
                "Xcode is installed but not selected. In Terminal, run: sudo xcode-select -s /Applications/Xcode.app");
      EXPECT_FALSE(rows["xcode"].action);
      EXPECT_FALSE(rows["xcode"].action_label);
    } else {
      EXPECT_EQ(records::ToJSON(rows["xcode"])["action"], Json({{"kind", "open_setup"}}));
    }
    for (const char* id : {"xcode-setup", "simulator", "signing", "iphone"}) {
      EXPECT_EQ(State(rows[id]), "waiting") << id;
      EXPECT_EQ(rows[id].detail, "Checked once Xcode is ready.") << id;
    }
    EXPECT_EQ(p.calls, std::vector<std::string>{"xcode-select -p"});
  }
}

TEST(IosSetup, XcodeDependentRowsFollowTheirProbes) {
  // Each case changes one answer of a ready Mac; the row it concerns.
  struct Case {
    const char* name;
    std::function<void(Probes&)> change;
    const char* id;
    const char* state;
    const char* detail;
    std::optional<Json> action;
  };
  const Json open_xcode = {{"kind", "open_xcode"}};
  const std::vector<Case> cases = {
      {"ready licence and components", [](Probes&) {}, "xcode-setup", "ready",
       "License accepted and components installed.", std::nullopt},
      {"licence check fails, first launch fine",
       [](Probes& p) { p.answers["xcodebuild -license check"] = Failed("You have not agreed to the license\n"); },
       "xcode-setup", "needed", "Open Xcode once, accept the license and let it install its components.", open_xcode},
      {"first-launch status doesn't start", [](Probes& p) { p.answers.erase("xcodebuild -checkFirstLaunchStatus"); },
       "xcode-setup", "unknown", "Xcode didn\u2019t answer. Try checking again.", std::nullopt},
      {"an available iOS runtime", [](Probes&) {}, "simulator", "ready", "An iOS version is installed.", std::nullopt},
      {"the only iOS runtime unavailable",
       [](Probes& p) {
         p.answers["xcrun simctl list runtimes -j"] = Ok(
             R"({"runtimes": [{"identifier": "com.apple.CoreSimulator.SimRuntime.iOS-18-2", "isAvailable": false},
                              {"identifier": "com.apple.CoreSimulator.SimRuntime.watchOS-11-2", "isAvailable": true}]})");
       },
       "simulator", "optional",
       "No iOS version installed yet. Choose one under Emulators below if you want the simulator.", std::nullopt},
      {"a runtime list that failed", [](Probes& p) { p.answers["xcrun simctl list runtimes -j"] = Failed(kRuntimes); },
       "simulator", "optional",
       "No iOS version installed yet. Choose one under Emulators below if you want the simulator.", std::nullopt},
      {"simctl doesn't answer", [](Probes& p) { p.answers.erase("xcrun simctl list runtimes -j"); }, "simulator",
       "unknown", "Xcode didn\u2019t answer. Try checking again.", std::nullopt},
      {"a development certificate, whatever the exit status",
       [](Probes& p) { p.answers["security find-identity -v -p codesigning"] = Failed(kIdentities); }, "signing",
       "ready", "A development certificate is on this Mac.", std::nullopt},
      {"an old-style developer certificate",
       [](Probes& p) {
         p.answers["security find-identity -v -p codesigning"] = Ok("  1) AB \"iPhone Developer: Jo (T1)\"\n");
       },
       "signing", "ready", "A development certificate is on this Mac.", std::nullopt},
      {"only distribution certificates",
       [](Probes& p) {
         p.answers["security find-identity -v -p codesigning"] =
             Ok("  1) AB \"Apple Distribution: Jo (T1)\"\n  2) CD Apple Development: unquoted\n");
       },
       "signing", "needed",
       "In Xcode, open Settings > Apple Accounts, add your Apple ID, then choose Manage Certificates and add an "
       "Apple Development certificate.",
       open_xcode},
      {"security doesn't start", [](Probes& p) { p.answers.erase("security find-identity -v -p codesigning"); },
       "signing", "unknown", "Couldn\u2019t read this Mac\u2019s certificates. Try checking again.", std::nullopt},
      {"no paired iPhone", [](Probes&) {}, "iphone", "optional",
       "To install on your iPhone, connect it by USB and tap Trust. Not needed for the simulator.", std::nullopt},
      {"devicectl fails", [](Probes& p) { p.answers["xcrun devicectl"] = Failed(""); }, "iphone", "unknown",
       "Couldn\u2019t list iPhones. Try checking again.", std::nullopt},
      {"two paired iPhones, the second with Developer Mode on",
       [](Probes& p) {
         p.device_list = R"({"result": {"devices": [
           {"deviceProperties": {"name": "Jo's iPhone", "developerModeStatus": "disabled"},
            "hardwareProperties": {"platform": "iOS"}, "connectionProperties": {"pairingState": "paired"}},
           {"deviceProperties": {"name": "Test iPhone", "developerModeStatus": "enabled"},
            "hardwareProperties": {"platform": "iOS"}, "connectionProperties": {"pairingState": "paired"}}]}})";
       },
       "iphone", "ready", "Test iPhone is paired with Developer Mode on.", std::nullopt},
      {"a paired iPhone without Developer Mode",
       [](Probes& p) {
         p.device_list = R"({"result": {"devices": [
           {"deviceProperties": {"name": "Jo's iPhone"},
            "hardwareProperties": {"platform": "iOS"}, "connectionProperties": {"pairingState": "paired"}}]}})";
       },
       "iphone", "needed", "On Jo's iPhone, turn on Settings > Privacy & Security > Developer Mode, then restart it.",
       std::nullopt},
  };
  testsupport::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Probes p = ReadyMac();
    c.change(p);
    auto rows = ById(DetectIosSetup(IosSetupProbes{p.Runner(), dir.Join("Xcode.app"), std::vector<std::string>{}}));
    EXPECT_EQ(State(rows["xcode"]), "ready");
    EXPECT_EQ(rows["xcode"].detail, "Installed and selected.");
    const SetupCheck& row = rows[c.id];
    EXPECT_EQ(State(row), c.state);
    EXPECT_EQ(row.detail, c.detail);
    EXPECT_EQ(Action(row), c.action);
    EXPECT_EQ(row.action_label.has_value(), c.action.has_value());
    if (c.action) {
      EXPECT_EQ(*row.action_label, "Open Xcode");
    }
    // devicectl's list went to a file of its own, gone afterwards.
    ASSERT_FALSE(p.list_file.empty());
    EXPECT_NE(p.list_file.find("quenlor-ios-check-" + std::to_string(getpid()) + ".json"), std::string::npos);
    EXPECT_FALSE(base::ExistsNoFollow(p.list_file)) << p.list_file;
  }
}

TEST(IosSetup, HomebrewAndTheIosTools) {
  // brew and the tools are found in the toolchain's folders given; idb
  // counts only once found under that name.
  struct Case {
    std::vector<std::string> programs;
    const char* homebrew;
    const char* tools_state;
    const char* tools_detail;
  };
  const std::vector<Case> cases = {
      {{}, "needed", "waiting", "Checked once Homebrew is installed."},
      {{"pod"}, "needed", "waiting", "Checked once Homebrew is installed."},
      {{"brew"}, "ready", "needed", "Install CocoaPods, XcodeGen, idb (iOS input) under Dependencies above."},
      {{"brew", "xcodegen"}, "ready", "needed", "Install CocoaPods, idb (iOS input) under Dependencies above."},
      {{"brew", "pod", "xcodegen", "idb"}, "ready", "ready", "Installed."},
      {{"pod", "xcodegen", "idb"}, "needed", "ready", "Installed."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(base::Join(c.programs, ','));
    testsupport::TempDir dir;
    const std::string bin = ProgramsFolder(dir, c.programs);
    Probes p;
    auto rows = ById(DetectIosSetup(IosSetupProbes{p.Runner(), dir.Join("Xcode.app"), std::vector<std::string>{bin}}));
    EXPECT_EQ(State(rows["homebrew"]), c.homebrew);
    EXPECT_EQ(rows["homebrew"].action.has_value(), std::string(c.homebrew) == "needed");
    EXPECT_EQ(State(rows["ios-tools"]), c.tools_state);
    EXPECT_EQ(rows["ios-tools"].detail, c.tools_detail);
    EXPECT_FALSE(rows["ios-tools"].action);
  }
}

TEST(IosSetup, PairedDevicesOfTheDeviceList) {
  struct Case {
    const char* name;
    const char* json;
    std::vector<std::pair<std::string, bool>> want;
  };
  const std::vector<Case> cases = {
      {"not JSON", "{\"result\":", {}},
      {"no devices array", R"({"result": {"devices": {}}})", {}},
      {"no result", R"({"devices": []})", {}},
      {"a watch, an unpaired iPhone, an iPhone without a name, one with Developer Mode",
       R"({"result": {"devices": [
         {"deviceProperties": {"name": "Watch", "developerModeStatus": "enabled"},
          "hardwareProperties": {"platform": "watchOS"}, "connectionProperties": {"pairingState": "paired"}},
         {"deviceProperties": {"name": "Unpaired"},
          "hardwareProperties": {"platform": "iOS"}, "connectionProperties": {"pairingState": "unpaired"}},
         {"deviceProperties": {"name": 7},
          "hardwareProperties": {"platform": "iOS"}, "connectionProperties": {"pairingState": "paired"}},
         {"hardwareProperties": {"platform": "iOS"}, "connectionProperties": {"pairingState": "paired"}},
         "not an object",
         {"deviceProperties": {"name": "Dev", "developerModeStatus": "enabled"},
          "hardwareProperties": {"platform": "iOS"}, "connectionProperties": {"pairingState": "paired"}}]}})",
       {{"iPhone", false}, {"iPhone", false}, {"Dev", true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<std::string, bool>> got;
    for (const auto& d : ParseDevicectlDevices(c.json)) got.emplace_back(d.name, d.developer_mode);
    EXPECT_EQ(got, c.want);
  }
}

TEST(IosSetup, AvailableIosRuntimes) {
  const std::vector<std::pair<const char*, bool>> cases = {
      {kRuntimes, true},
      {R"({"runtimes": [{"identifier": "com.apple.CoreSimulator.SimRuntime.tvOS-18-2", "isAvailable": true}]})", false},
      {R"({"runtimes": [{"identifier": "com.apple.CoreSimulator.SimRuntime.iOS-18-2", "isAvailable": "true"}]})",
       false},
      {R"({"runtimes": [{"identifier": 5, "isAvailable": true}]})", false},
      {R"({"runtimes": {}})", false},
      {"[]", false},
      {"not json", false},
  };
  for (const auto& [json, want] : cases) EXPECT_EQ(HasIosRuntime(json), want) << json;
}

}  // namespace
}  // namespace quenlor::desktop::toolchain
