// The app targets of a repository: the repository itself, the folders its
// quenlor.json lists, and the folders directly inside "apps" and "packages".
#include <algorithm>
#include <set>

#include "agent/internal/appdetect/appdetect.h"
#include "agent/internal/appdetect/smallfiles.h"
#include "pkg/base/file.h"
#include "pkg/base/json.h"
#include "pkg/base/strings.h"
#include "pkg/safepath/safepath.h"

namespace quenlor::appdetect {

namespace {

// Whether the relative path stays inside the folder it is relative to.
bool inside(std::string_view rel) {
  const std::string c = safepath::Clean(rel);
  return c != ".." && !base::HasPrefix(c, "../") && !base::HasPrefix(c, "/");
}

DirInfo dirInfo(const std::string& repo, const std::string& rel, std::string_view within) {
  const std::string folder = rel.empty() ? repo : joinRel(repo, rel);
  DirInfo d;
  d.Dir = rel;
  d.Info = At(folder, within);
  d.ConfigJSON = readSmall(joinRel(folder, "quenlor.json"), within);
  const nlohmann::json pkg = readSmallObject(joinRel(folder, "package.json"), within);
  if (const auto* scripts = base::GetMember(pkg, "scripts")) {
    if (base::GetString(*scripts, "dev")) {
      d.DevScript = "dev";
    } else if (base::GetString(*scripts, "start")) {
      d.DevScript = "start";
    }
  }
  d.HasIndexHTML = exists(folder, "index.html");
  return d;
}

// quenlor.json's target folders as written, "." and "" both the repository.
std::vector<std::string> configTargets(const std::string& config) {
  std::vector<std::string> out;
  if (config.empty()) return out;
  auto j = base::ParseJSON(config);
  if (!j || !j->is_object()) return out;
  const auto* targets = base::GetMember(*j, "targets");
  if (!targets || !targets->is_array()) return out;
  for (const auto& t : *targets) {
    if (!t.is_object()) continue;
    auto dir = base::GetString(t, "dir");
    if (!dir) continue;
    std::string_view d = *dir;
    if (d == ".") d = "";
    while (!d.empty() && d.front() == '/') d.remove_prefix(1);
    while (!d.empty() && d.back() == '/') d.remove_suffix(1);
    out.emplace_back(d);
  }
  return out;
}

}  // namespace

Targets DetectTargets(const std::string& repo, std::string_view within) {
  Targets t;
  t.ConfigJSON = readSmall(joinRel(repo, "quenlor.json"), within);
  t.Single = Detect(repo, within);
  std::set<std::string> added;
  auto add = [&](const std::string& rel) {
    if (added.contains(rel) || !inside(rel)) return;
    added.insert(rel);
    t.Dirs.push_back(dirInfo(repo, rel, within));
  };
  add("");
  for (const auto& rel : configTargets(t.ConfigJSON)) add(rel);
  for (auto scan : kTargetScanDirs) {
    const std::string folder = joinRel(repo, scan);
    auto names = listFolder(folder);
    if (!names) continue;
    t.ScanDirs.emplace_back(scan);
    for (const auto& n : *names) {
      if (base::IsDir(joinRel(folder, n))) add(std::string(scan) + "/" + n);
    }
  }
  return t;
}

}  // namespace quenlor::appdetect
