// The project's name, id and types as the work-time metric reports them.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <set>

#include "agent/internal/appdetect/appdetect.h"
#include "agent/internal/usagetime/usagetime.h"
#include "pkg/base/digest.h"
#include "pkg/base/file.h"
#include "pkg/base/hex.h"
#include "pkg/base/json.h"
#include "pkg/base/strings.h"
#include "pkg/safepath/safepath.h"

namespace quenlor::usagetime {
namespace {

// Fixed for good: a project keeps its id on every computer and in every
// version only while these 19 bytes stay as they are.
constexpr std::string_view kIDPrefix = "quenlor-project-id:";
static_assert(kIDPrefix.size() == 19);

constexpr size_t kSmallFile = 1u << 20;

// The file's content when it is a file of at most 1 MiB; else "".
std::string readSmall(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode) || st.st_size > static_cast<off_t>(kSmallFile)) return {};
  auto text = base::ReadFile(path, kSmallFile);
  return text ? *text : std::string();
}

bool isDir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The names in a folder; nullopt when it cannot be listed.
std::optional<std::vector<std::string>> list(const std::string& folder) {
  DIR* d = ::opendir(folder.c_str());
  if (!d) return std::nullopt;
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// One app target of a repository, as far as its types need it.
struct Target {
  std::string type;
  bool devScript = false;
  bool indexHTML = false;
};

Target targetAt(const std::string& repo, const std::string& rel) {
  const std::string dir = rel.empty() ? repo : base::JoinPath(repo, rel);
  Target t;
  t.type = appdetect::At(dir).Type;
  if (auto pkg = base::ParseJSON(readSmall(base::JoinPath(dir, "package.json")))) {
    if (const auto* scripts = base::GetMember(*pkg, "scripts"); scripts && scripts->is_object())
      t.devScript = base::GetString(*scripts, "dev") || base::GetString(*scripts, "start");
  }
  struct stat st;
  t.indexHTML = ::stat(base::JoinPath(dir, "index.html").c_str(), &st) == 0;
  return t;
}

// Whether a relative target folder stays inside the repository.
bool inside(std::string_view rel) {
  const std::string c = safepath::Clean(rel);
  return !(c == ".." || c.starts_with("../") || c.starts_with("/"));
}

// The repository's app targets: the repository itself, the folders its
// quenlor.json lists, and the folders directly inside "apps" and "packages".
std::vector<Target> targets(const std::string& repo) {
  std::vector<Target> out;
  std::set<std::string> seen;
  auto add = [&](const std::string& rel) {
    if (!inside(rel) || !seen.insert(rel).second) return;
    out.push_back(targetAt(repo, rel));
  };
  add("");
  if (auto cfg = base::ParseJSON(readSmall(base::JoinPath(repo, "quenlor.json")))) {
    if (const auto* list = base::GetMember(*cfg, "targets"); list && list->is_array()) {
      for (const auto& t : *list) {
        auto dir = t.is_object() ? base::GetString(t, "dir") : std::nullopt;
        if (!dir) continue;
        std::string_view d = *dir;
        while (!d.empty() && d.front() == '/') d.remove_prefix(1);
        while (!d.empty() && d.back() == '/') d.remove_suffix(1);
        add(d == "." ? std::string() : std::string(d));
      }
    }
  }
  for (const char* scan : {"apps", "packages"}) {
    auto names = list(base::JoinPath(repo, scan));
    if (!names) continue;
    for (const auto& n : *names)
      if (isDir(base::JoinPath(base::JoinPath(repo, scan), n))) add(std::string(scan) + "/" + n);
  }
  return out;
}

std::string infoType(const std::string& type) {
  if (type == "expo" || type == "react-native") return "phone_app";
  if (type == "native-ios") return "ios_native";
  if (type == "native-android") return "android_native";
  return {};
}

// "empty" when the folder holds only dot-files and the project's own docs.
std::string otherOrEmpty(const std::string& folder) {
  auto names = list(folder);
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
  for (const Target& t : targets(folder)) {
    std::string k = infoType(t.type);
    if (k.empty() && (t.devScript || t.indexHTML)) k = "website";
    if (!k.empty()) found.insert(k);
  }
  if (found.empty()) {
    if (std::string k = infoType(appdetect::Detect(folder).Type); !k.empty()) found.insert(k);
  }
  if (found.empty()) return otherOrEmpty(folder);
  return base::Join(std::vector<std::string>(found.begin(), found.end()), ',');
}

}  // namespace quenlor::usagetime
