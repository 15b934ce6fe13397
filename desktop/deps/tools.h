// The developer tools the application knows: their ids, how each is found
// and described, the status list the page shows, the progress events every
// installer sends, and the computer's package managers. Detection never
// fails: every problem ends in "installed" or "not installed".
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/store/store.h"
#include "pkg/base/error.h"
#include "pkg/base/process.h"

namespace quenlor::desktop::deps {

/// Sends one event to the page (the window shell's emit); empty sends nothing.
using EmitFn = std::function<void(const std::string& event, const nlohmann::ordered_json& payload)>;

/// In the order of the status list. The last four are the Apple tools.
enum class ToolId { kNode, kPi, kJdk, kAndroidSdk, kGit, kGh, kXcode, kCocoapods, kXcodegen, kIdb };
inline constexpr std::array<ToolId, 10> kAllTools = {
    ToolId::kNode, ToolId::kPi,    ToolId::kJdk,       ToolId::kAndroidSdk, ToolId::kGit,
    ToolId::kGh,   ToolId::kXcode, ToolId::kCocoapods, ToolId::kXcodegen,   ToolId::kIdb};

/// "node", "pi", "jdk", "android-sdk", "git", "gh", "xcode", "cocoapods", "xcodegen", "idb".
std::string_view ToolName(ToolId id);
/// "Node.js", "Pi (AI sign-in + chat)", "Java (JDK 17)", ... "idb (iOS input)".
std::string_view ToolLabel(ToolId id);
bool IsAppleTool(ToolId id);
/// The exact, case-sensitive name; none for any other text.
std::optional<ToolId> ParseToolId(std::string_view name);
/// The ids of the names ParseToolId accepts, in order (duplicates kept).
std::vector<ToolId> ParseToolNames(const std::vector<std::string>& names);

/// A detection: (true, "installed" / "Node 22" / "Pi 1.5.2" / "JDK 17") or
/// (false, "not installed").
struct Detection {
  bool installed = false;
  std::string detail;
};
/// Detects the tool with the toolchain's existing program folders.
Detection DetectTool(ToolId id, const std::vector<std::string>& bin_dirs);
/// DetectTool(id, DefaultToolchainBinDirs()).installed.
bool ToolInstalled(ToolId id);

/// One row of the status list: {"id", "label", "installed", "detail", "required"}.
struct ToolStatus {
  std::string id, label;
  bool installed = false;
  std::string detail;
  bool required = false;
};
nlohmann::ordered_json ToJSON(const ToolStatus& s);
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
/// status is not looked at.
std::optional<std::string> RunCaptureOutput(const std::string& program, const std::string& arg);
/// RunCaptureOutput with its own time limit (zero or less: none).
std::optional<std::string> RunCaptureOutput(const std::string& program, const std::string& arg,
                                            std::chrono::nanoseconds limit);

/// The "version" text of the Pi package's package.json under the prefix.
std::optional<std::string> PiPackageVersion(const std::string& prefix, store::HostOs os);
/// android-sdk/platform-tools and android-sdk/cmdline-tools/latest/lib/sdkmanager-classpath.jar exist.
bool AndroidSdkInstalled();
/// "xcode-select -p" exits 0 and names a ".app/Contents/Developer" folder.
bool XcodeInstalled();
/// The first regular file of python3.12, python3.11, python3.10 in
/// /opt/homebrew/bin, /usr/local/bin, /usr/bin.
std::optional<std::string> FindPython3();

/// The payload of "deps://progress": {"tool", "phase", "pct", "message", "done", "error"}.
struct DepsProgress {
  std::string tool, phase;
  std::optional<double> pct;
  std::string message;
  bool done = false;
  std::optional<std::string> error;
};
nlohmann::ordered_json ToJSON(const DepsProgress& p);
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

}  // namespace quenlor::desktop::deps
