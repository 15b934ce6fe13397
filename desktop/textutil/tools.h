// The toolchain's tools as the desktop application names them, and the
// lists it makes of them. Detection is the toolchain's: it comes in as an
// argument.
#pragma once

#include <array>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "desktop/records/records.h"

namespace quenlor::desktop::textutil {

/// In this order; the tools after kGh are the macOS ones.
enum class ToolId { kNode, kPi, kJdk, kAndroidSdk, kGit, kGh, kXcode, kCocoapods, kXcodegen, kIdb };

inline constexpr std::array<ToolId, 10> kAllTools = {
    ToolId::kNode, ToolId::kPi,    ToolId::kJdk,       ToolId::kAndroidSdk, ToolId::kGit,
    ToolId::kGh,   ToolId::kXcode, ToolId::kCocoapods, ToolId::kXcodegen,   ToolId::kIdb,
};

/// "node", "pi", "jdk", "android-sdk", "git", "gh", "xcode", "cocoapods", "xcodegen", "idb".
std::string_view ToolIdText(ToolId id);
/// "Node.js", "Pi (AI sign-in + chat)", "Java (JDK 17)", ... "idb (iOS input)".
std::string_view ToolLabel(ToolId id);

/// What the toolchain's detection found: the detail is the version text,
/// "installed" or "not installed".
struct Detection {
  bool installed = false;
  std::string detail;
};
using DetectTool = std::function<Detection(ToolId)>;
using ToolInstalled = std::function<bool(ToolId)>;

/// The labels of the tools that detect finds not installed, in order.
std::vector<std::string> MissingToolNames(const std::vector<ToolId>& tools, const DetectTool& detect);
/// The labels of the pairs whose tool installed finds missing, in order.
std::vector<std::string> FilterMissingTools(const std::vector<std::pair<ToolId, std::string>>& tools,
                                            const ToolInstalled& installed);
/// One status per tool, detected in order; without include_macos the macOS
/// tools are skipped. Only node is required.
std::vector<records::ToolStatus> CollectToolStatuses(const std::vector<ToolId>& tools, bool include_macos,
                                                     const DetectTool& detect);
/// The tools whose exact id texts are among names, in the names' order,
/// repeats kept; other names are skipped.
std::vector<ToolId> ToolIdsFromNames(const std::vector<std::string>& names);

}  // namespace quenlor::desktop::textutil
