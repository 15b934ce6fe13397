#include "desktop/toolchain/ios_check.h"

#include <stdlib.h>
#include <unistd.h>

#include <memory>
#include <string_view>

#include "desktop/store/store.h"
#include "desktop/textutil/textutil.h"
#include "pkg/base/file.h"
#include "pkg/base/json.h"
#include "pkg/base/platform.h"
#include "pkg/base/process.h"
#include "pkg/base/strings.h"

namespace quenlor::desktop::toolchain {

namespace {

using Json = nlohmann::json;

// Homebrew's home page, offered on the row when brew is missing, with its
// host name as the button's caption.
constexpr const char* kHomebrewUrl = "https://brew.sh";
constexpr const char* kHomebrewCaption = "brew.sh";

constexpr const char* kXcodeNoAnswer = "Xcode didn\u2019t answer. Try checking again.";

using records::CheckAction;
using records::CheckState;

SetupCheck Row(std::string id, std::string label, CheckState state, std::string detail) {
  return SetupCheck{std::move(id), std::move(label), std::move(state), std::move(detail), std::nullopt, std::nullopt};
}

SetupCheck Waiting(std::string id, std::string label, std::string_view what) {
  return Row(std::move(id), std::move(label), CheckState::kWaiting, "Checked once " + std::string(what) + ".");
}

void WithAction(SetupCheck& row, CheckAction action, std::string caption) {
  row.action = std::move(action);
  row.action_label = std::move(caption);
}

const Json* Member(const Json& j, const char* key) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(key);
  return it == j.end() ? nullptr : &*it;
}

bool TextIs(const Json* j, std::string_view want) { return j && j->is_string() && j->get<std::string>() == want; }

// A development identity: some line holds a double quote followed by one of
// the development certificate kinds.
bool HasDevelopmentIdentity(const std::string& out) {
  for (const std::string& line : base::Split(out, '\n')) {
    if (line.find("\"Apple Development:") != std::string::npos ||
        line.find("\"iPhone Developer:") != std::string::npos) {
      return true;
    }
  }
  return false;
}

// The first device with Developer Mode on, else the first device.
SetupCheck IphoneCheck(const std::vector<IosDevice>& devices) {
  const IosDevice* pick = &devices.front();
  for (const auto& d : devices) {
    if (d.developer_mode) {
      pick = &d;
      break;
    }
  }
  if (pick->developer_mode)
    return Row("iphone", "iPhone", CheckState::kReady, pick->name + " is paired with Developer Mode on.");
  return Row("iphone", "iPhone", CheckState::kNeeded,
             "On " + pick->name + ", turn on Settings > Privacy & Security > Developer Mode, then restart it.");
}

// Where devicectl writes its list: a file named for this process in the
// user's private runtime folder, else in a folder of its own made under the
// temporary folder, so that nobody else can plant a link at that name. The
// second part is the folder to remove afterwards (empty for none).
std::pair<std::string, std::string> DeviceListPlace() {
  const std::string name = "quenlor-ios-check-" + std::to_string(getpid()) + ".json";
  if (auto dir = base::PrivateRuntimeDir()) return {base::JoinPath(*dir, name), ""};
  std::string tmpl = base::JoinPath(base::TempDir(), "quenlor-ios-check-XXXXXX");
  if (!mkdtemp(tmpl.data())) return {"", ""};
  return {base::JoinPath(tmpl, name), tmpl};
}

SetupCheck IphoneRow(const CheckRunner& run) {
  auto [file, folder] = DeviceListPlace();
  if (file.empty())
    return Row("iphone", "iPhone", CheckState::kUnknown, "Couldn\u2019t list iPhones. Try checking again.");
  CheckResult r = run("xcrun", {"devicectl", "list", "devices", "--quiet", "--json-output", file});
  const std::string text = base::ReadFile(file).value_or("");
  unlink(file.c_str());
  if (!folder.empty()) rmdir(folder.c_str());
  if (!r.out || !r.ok)
    return Row("iphone", "iPhone", CheckState::kUnknown, "Couldn\u2019t list iPhones. Try checking again.");
  const auto devices = ParseDevicectlDevices(text);
  if (devices.empty()) {
    return Row("iphone", "iPhone", CheckState::kOptional,
               "To install on your iPhone, connect it by USB and tap Trust. Not needed for the simulator.");
  }
  return IphoneCheck(devices);
}

}  // namespace

std::vector<IosDevice> ParseDevicectlDevices(const std::string& json) {
  auto doc = base::ParseJSON(json);
  if (!doc) return {};
  const Json* result = Member(*doc, "result");
  const Json* devices = result ? Member(*result, "devices") : nullptr;
  if (!devices) return {};
  return textutil::CollectIosDevices(*devices, [](const Json& d) -> std::optional<IosDevice> {
    const Json* hw = Member(d, "hardwareProperties");
    const Json* conn = Member(d, "connectionProperties");
    if (!hw || !conn || !TextIs(Member(*hw, "platform"), "iOS") || !TextIs(Member(*conn, "pairingState"), "paired")) {
      return std::nullopt;
    }
    IosDevice dev{"iPhone", false};
    if (const Json* props = Member(d, "deviceProperties")) {
      if (const Json* name = Member(*props, "name"); name && name->is_string()) dev.name = name->get<std::string>();
      dev.developer_mode = TextIs(Member(*props, "developerModeStatus"), "enabled");
    }
    return dev;
  });
}

bool HasIosRuntime(const std::string& json) {
  auto doc = base::ParseJSON(json);
  if (!doc) return false;
  const Json* runtimes = Member(*doc, "runtimes");
  if (!runtimes || !runtimes->is_array()) return false;
  for (const Json& r : *runtimes) {
    const Json* available = Member(r, "isAvailable");
    const Json* id = Member(r, "identifier");
    if (available && available->is_boolean() && available->get<bool>() && id && id->is_string() &&
        id->get<std::string>().find("SimRuntime.iOS") != std::string::npos) {
      return true;
    }
  }
  return false;
}

std::vector<SetupCheck> DetectIosSetup(const CheckRunner& run) {
  IosSetupProbes probes;
  probes.run = run;
  return DetectIosSetup(probes);
}

std::vector<SetupCheck> DetectIosSetup(const IosSetupProbes& probes) {
  const CheckRunner run =
      probes.run ? probes.run : [](const std::string& program, const std::vector<std::string>& args) {
        return RunCheck(program, args);
      };
  const std::vector<std::string> bin_dirs = probes.bin_dirs ? *probes.bin_dirs : store::DefaultToolchainBinDirs();
  std::vector<SetupCheck> rows;

  // Xcode, selected as the developer folder of an app bundle.
  CheckResult selected = run("xcode-select", {"-p"});
  const bool xcode = selected.ok && selected.out && selected.out->find(".app/Contents/Developer") != std::string::npos;
  if (xcode) {
    rows.push_back(Row("xcode", "Xcode", CheckState::kReady, "Installed and selected."));
  } else if (base::FileExists(probes.xcode_app)) {
    rows.push_back(Row("xcode", "Xcode", CheckState::kNeeded,
                       "Xcode is installed but not selected. In Terminal, run: sudo xcode-select -s "
                       "/Applications/Xcode.app"));
  } else {
    SetupCheck row = Row("xcode", "Xcode", CheckState::kNeeded,
                         "iPhone apps need the full Xcode app, not just the Command Line Tools. Quenlor downloads it "
                         "for you with your Apple ID.");
    WithAction(row, {CheckAction::Kind::kOpenSetup, ""}, "Set up Xcode");
    rows.push_back(std::move(row));
  }
  constexpr std::string_view kXcodeReady = "Xcode is ready";

  // Its licence and first-launch components.
  if (!xcode) {
    rows.push_back(Waiting("xcode-setup", "Xcode first launch", kXcodeReady));
  } else {
    CheckResult license = run("xcodebuild", {"-license", "check"});
    CheckResult first = run("xcodebuild", {"-checkFirstLaunchStatus"});
    if (!license.out || !first.out) {
      rows.push_back(Row("xcode-setup", "Xcode first launch", CheckState::kUnknown, kXcodeNoAnswer));
    } else if (license.ok && first.ok) {
      rows.push_back(
          Row("xcode-setup", "Xcode first launch", CheckState::kReady, "License accepted and components installed."));
    } else {
      SetupCheck row = Row("xcode-setup", "Xcode first launch", CheckState::kNeeded,
                           "Open Xcode once, accept the license and let it install its components.");
      WithAction(row, {CheckAction::Kind::kOpenXcode, ""}, "Open Xcode");
      rows.push_back(std::move(row));
    }
  }

  // A simulator runtime.
  if (!xcode) {
    rows.push_back(Waiting("simulator", "iOS simulator", kXcodeReady));
  } else {
    CheckResult r = run("xcrun", {"simctl", "list", "runtimes", "-j"});
    if (!r.out) {
      rows.push_back(Row("simulator", "iOS simulator", CheckState::kUnknown, kXcodeNoAnswer));
    } else if (r.ok && HasIosRuntime(*r.out)) {
      rows.push_back(Row("simulator", "iOS simulator", CheckState::kReady, "An iOS version is installed."));
    } else {
      rows.push_back(Row("simulator", "iOS simulator", CheckState::kOptional,
                         "No iOS version installed yet. Choose one under Emulators below if you want the simulator."));
    }
  }

  // A development certificate.
  if (!xcode) {
    rows.push_back(Waiting("signing", "Apple ID and signing", kXcodeReady));
  } else {
    CheckResult r = run("security", {"find-identity", "-v", "-p", "codesigning"});
    if (!r.out) {
      rows.push_back(Row("signing", "Apple ID and signing", CheckState::kUnknown,
                         "Couldn\u2019t read this Mac\u2019s certificates. Try checking again."));
    } else if (HasDevelopmentIdentity(*r.out)) {
      rows.push_back(
          Row("signing", "Apple ID and signing", CheckState::kReady, "A development certificate is on this Mac."));
    } else {
      SetupCheck row = Row("signing", "Apple ID and signing", CheckState::kNeeded,
                           "In Xcode, open Settings > Apple Accounts, add your Apple ID, then choose Manage "
                           "Certificates and add an Apple Development certificate.");
      WithAction(row, {CheckAction::Kind::kOpenXcode, ""}, "Open Xcode");
      rows.push_back(std::move(row));
    }
  }

  // Homebrew.
  const bool brew = store::FindProgram("brew", bin_dirs).has_value();
  if (brew) {
    rows.push_back(Row("homebrew", "Homebrew", CheckState::kReady, "Installed."));
  } else {
    SetupCheck row =
        Row("homebrew", "Homebrew", CheckState::kNeeded, "Quenlor uses it to install CocoaPods, XcodeGen and idb.");
    WithAction(row, {CheckAction::Kind::kOpenUrl, kHomebrewUrl}, kHomebrewCaption);
    rows.push_back(std::move(row));
  }

  // The iOS tools that Homebrew installs.
  const auto missing = MissingToolNames({ToolId::kCocoapods, ToolId::kXcodegen, ToolId::kIdb}, bin_dirs);
  if (missing.empty()) {
    rows.push_back(Row("ios-tools", "CocoaPods, XcodeGen and idb", CheckState::kReady, "Installed."));
  } else if (!brew) {
    rows.push_back(Waiting("ios-tools", "CocoaPods, XcodeGen and idb", "Homebrew is installed"));
  } else {
    std::string names;
    for (const auto& n : missing) names += (names.empty() ? "" : ", ") + n;
    rows.push_back(Row("ios-tools", "CocoaPods, XcodeGen and idb", CheckState::kNeeded,
                       "Install " + names + " under Dependencies above."));
  }

  // A paired iPhone.
  rows.push_back(xcode ? IphoneRow(run) : Waiting("iphone", "iPhone", kXcodeReady));
  return rows;
}

void OpenXcode(const std::function<void(std::function<void()>)>& reap) {
#if defined(__APPLE__)
  base::Command cmd;
  cmd.program = "open";
  cmd.args = {"-a", "Xcode"};
  auto launcher = base::Process::Start(cmd);
  if (!launcher) return;
  // "open" ends as soon as the app is asked to start; it is collected off
  // the caller's thread so that nothing here waits for it.
  auto held = std::make_shared<base::Process>(std::move(*launcher));
  if (reap) reap([held] { (void)held->Wait(); });
#else
  (void)reap;
#endif
}

}  // namespace quenlor::desktop::toolchain
