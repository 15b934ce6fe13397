// The developer tools the application knows: their ids, how each is found
// and described, the status list the page shows, the progress events every
// installer sends, and the computer's package managers. Detection never
// fails: every problem ends in "installed" or "not installed".
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/records/records.h"
#include "desktop/store/store.h"
#include "desktop/textutil/tools.h"
#include "pkg/base/error.h"
#include "pkg/base/process.h"

namespace quenlor::desktop::toolchain {

/// Sends one event to the page (the window shell's emit); empty sends nothing.
using EmitFn = std::function<void(const std::string& event, const nlohmann::ordered_json& payload)>;

// The ids, names, labels and records are the application's own
// (textutil, records); deps adds the detection over the toolchain.
using ToolId = textutil::ToolId;
using textutil::Detection;
using textutil::kAllTools;
using textutil::ToolLabel;
using ToolStatus = records::ToolStatus;
using DepsProgress = records::DepsProgress;

/// "node", "pi", "jdk", "android-sdk", "git", "gh", "xcode", "cocoapods", "xcodegen", "idb".
inline std::string_view ToolName(ToolId id) { return textutil::ToolIdText(id); }
/// The ids of the exact tool names among names, in order (duplicates kept).
inline std::vector<ToolId> ParseToolNames(const std::vector<std::string>& names) {
  return textutil::ToolIdsFromNames(names);
}

/// Detects the tool with the toolchain's existing program folders.
Detection DetectTool(ToolId id, const std::vector<std::string>& bin_dirs);
/// DetectTool(id, DefaultToolchainBinDirs()).installed.
bool ToolInstalled(ToolId id);

/// The rows of the tools in order; the Apple tools only when apple is set.
std::vector<ToolStatus> CollectToolStatuses(const std::vector<ToolId>& tools, bool apple,
                                            const std::vector<std::string>& bin_dirs);
/// The deps_status list: every tool, the Apple tools only on macOS.
std::vector<ToolStatus> ToolStatuses();
/// The labels, in order, of the tools detected as not installed.
std::vector<std::string> MissingToolNames(const std::vector<ToolId>& tools, const std::vector<std::string>& bin_dirs);

/// How long a detection's probe may run before it is killed.
inline constexpr std::chrono::seconds kProbeLimit{20};
/// Runs the program with one argument, no input, and gives its standard
/// output followed by its standard error (UTF-8 with replacement
/// characters); none when it can't start or outruns kProbeLimit. The exit
/// status is not looked at. A raised stop ends the probe (none too).
std::optional<std::string> RunCaptureOutput(const std::string& program, const std::string& arg,
                                            const base::Stop* stop = nullptr);
/// RunCaptureOutput with its own time limit (zero or less: none).
std::optional<std::string> RunCaptureOutput(const std::string& program, const std::string& arg,
                                            std::chrono::nanoseconds limit, const base::Stop* stop = nullptr);

/// The "version" text of the Pi package's package.json under the prefix.
std::optional<std::string> PiPackageVersion(const std::string& prefix, store::HostOs os);
/// android-sdk/platform-tools and android-sdk/cmdline-tools/latest/lib/sdkmanager-classpath.jar exist.
bool AndroidSdkInstalled();
/// "xcode-select -p" exits 0 and names a ".app/Contents/Developer" folder.
bool XcodeInstalled();
/// The first regular file of python3.12, python3.11, python3.10 in
/// /opt/homebrew/bin, /usr/local/bin, /usr/bin.
std::optional<std::string> FindPython3();

/// Sends a "deps://progress" event (records::DepsProgress).
void EmitDepsProgress(const EmitFn& emit, ToolId tool, std::string_view phase, std::optional<double> pct,
                      std::string_view message);
/// The tool's final event: "done" after success, "error" with the error's
/// whole chain after a failure; pct 1, message empty, done true.
void EmitDepsDone(const EmitFn& emit, ToolId tool, const base::Status& outcome);

/// The first run of digits in the text and up to two more after dots.
struct VersionTriple {
  uint32_t major = 0, minor = 0, patch = 0;
  bool operator==(const VersionTriple&) const = default;
};
std::optional<VersionTriple> ParseVersion(std::string_view text);

/// How an ended program's status reads in messages: "exit code: 1", or
/// "signal: killed" for a program a signal ended.
std::string ExitText(const base::ExitStatus& status);

/// The package managers the application knows.
enum class PackageManager { kHomebrew, kWinget, kApt, kDnf };
/// "brew", "winget", "apt-get", "dnf".
std::string_view PackageProgram(PackageManager m);
struct PackageCommand {
  std::string program;
  std::vector<std::string> args;
};
/// The install command line of the package (the id inserted unchanged).
PackageCommand PackageInstallCommand(PackageManager m, std::string_view id);
/// The package of a tool ("git", "gh", "idb", "xcodegen", "cocoapods");
/// "" for a tool without one.
std::string PackageId(bool winget, std::string_view tool);

}  // namespace quenlor::desktop::toolchain
