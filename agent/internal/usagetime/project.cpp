// The project's name, id and types as the work-time metric reports them.
#include <algorithm>
#include <set>

#include "agent/internal/appdetect/appdetect.h"
#include "agent/internal/usagetime/usagetime.h"
#include "pkg/base/digest.h"
#include "pkg/base/file.h"
#include "pkg/base/hex.h"
#include "pkg/base/strings.h"
#include "pkg/safepath/safepath.h"

namespace quenlor::usagetime {
namespace {

// Fixed for good: a project keeps its id on every computer and in every
// version only while these 19 bytes stay as they are.
constexpr std::string_view kIDPrefix = "quenlor-project-id:";
static_assert(kIDPrefix.size() == 19);

std::string infoType(const std::string& type) {
  if (type == "expo" || type == "react-native") return "phone_app";
  if (type == "native-ios") return "ios_native";
  if (type == "native-android") return "android_native";
  return {};
}

// "empty" when the folder holds only dot-files and the project's own docs.
std::string otherOrEmpty(const std::string& folder) {
  auto names = base::ListNames(folder);
  if (!names) return "other";
  for (const auto& n : *names) {
    const bool own = n.starts_with('.') || n == "quenlor.json" || base::ToLower(n) == "readme.md" ||
                     n == "CLAUDE.md" || n == "AGENTS.md" || n == "QUENLOR.md" || n == "QUENLOR-APP-GUIDE.md";
    if (!own) return "other";
  }
  return "empty";
}

}  // namespace

std::string ProjectID(std::string_view name) {
  std::string data(kIDPrefix);
  data.push_back('\0');
  data += base::ToLower(name);
  return base::HexEncode(base::Sha256(data)).substr(0, 12);
}

std::string ProjectName(std::string_view root_in, std::string_view folder_in) {
  if (folder_in.empty()) return {};
  const std::string folder = safepath::Clean(folder_in);
  constexpr std::string_view kWorktrees = "/.quenlor/worktrees/";
  if (size_t at = folder.find(kWorktrees); at != std::string::npos) {
    std::string_view rest = std::string_view(folder).substr(at + kWorktrees.size());
    return std::string(rest.substr(0, rest.find('/')));
  }
  if (root_in.empty()) return {};
  const std::string root = safepath::Clean(root_in);
  if (!folder.starts_with(root)) return {};
  std::string_view rest = std::string_view(folder).substr(root.size());
  if (!rest.empty() && rest.front() != '/' && root != "/") return {};
  if (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  std::string name(rest.substr(0, rest.find('/')));
  if (name.starts_with('.')) return {};
  return name;
}

std::string ProjectTypes(const std::string& folder) {
  std::set<std::string> found;
  const appdetect::Targets t = appdetect::DetectTargets(folder);
  for (const appdetect::DirInfo& d : t.Dirs) {
    std::string k = infoType(d.Info.Type);
    if (k.empty() && (!d.DevScript.empty() || d.HasIndexHTML)) k = "website";
    if (!k.empty()) found.insert(k);
  }
  if (found.empty()) {
    if (std::string k = infoType(t.Single.Type); !k.empty()) found.insert(k);
  }
  if (found.empty()) return otherOrEmpty(folder);
  return base::Join(std::vector<std::string>(found.begin(), found.end()), ',');
}

}  // namespace quenlor::usagetime
