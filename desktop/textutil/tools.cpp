#include "desktop/textutil/tools.h"

#include <cstddef>

namespace quenlor::desktop::textutil {
namespace {

struct Names {
  std::string_view id, label;
};

constexpr Names kNames[] = {
    {"node", "Node.js"},
    {"pi", "Pi (AI sign-in + chat)"},
    {"jdk", "Java (JDK 17)"},
    {"android-sdk", "Android SDK"},
    {"git", "Git"},
    {"gh", "GitHub CLI"},
    {"xcode", "Xcode"},
    {"cocoapods", "CocoaPods"},
    {"xcodegen", "XcodeGen"},
    {"idb", "idb (iOS input)"},
};
static_assert(std::size(kNames) == kAllTools.size());

const Names& NamesOf(ToolId id) { return kNames[static_cast<size_t>(id)]; }

bool IsMacosTool(ToolId id) { return static_cast<int>(id) > static_cast<int>(ToolId::kGh); }

}  // namespace

std::string_view ToolIdText(ToolId id) { return NamesOf(id).id; }
std::string_view ToolLabel(ToolId id) { return NamesOf(id).label; }

std::vector<std::string> MissingToolNames(const std::vector<ToolId>& tools, const DetectTool& detect) {
  std::vector<std::string> out;
  for (ToolId t : tools) {
    if (!detect(t).installed) out.emplace_back(ToolLabel(t));
  }
  return out;
}

std::vector<std::string> FilterMissingTools(const std::vector<std::pair<ToolId, std::string>>& tools,
                                            const ToolInstalled& installed) {
  std::vector<std::string> out;
  for (const auto& [tool, label] : tools) {
    if (!installed(tool)) out.push_back(label);
  }
  return out;
}

std::vector<records::ToolStatus> CollectToolStatuses(const std::vector<ToolId>& tools, bool include_macos,
                                                     const DetectTool& detect) {
  std::vector<records::ToolStatus> out;
  for (ToolId t : tools) {
    if (!include_macos && IsMacosTool(t)) continue;
    Detection d = detect(t);
    out.push_back({std::string(ToolIdText(t)), std::string(ToolLabel(t)), d.installed, std::move(d.detail),
                   t == ToolId::kNode});
  }
  return out;
}

std::vector<ToolId> ToolIdsFromNames(const std::vector<std::string>& names) {
  std::vector<ToolId> out;
  for (const auto& name : names) {
    for (ToolId t : kAllTools) {
      if (ToolIdText(t) == name) {
        out.push_back(t);
        break;
      }
    }
  }
  return out;
}

}  // namespace quenlor::desktop::textutil
