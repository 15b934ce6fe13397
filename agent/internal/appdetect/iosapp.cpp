// Which project under a projects root builds the iOS app of a bundle
// identifier, and the bundle identifiers of one project's iOS apps.
#include <sys/stat.h>

#include <algorithm>

#include "agent/internal/appdetect/appdetect.h"
#include "agent/internal/appdetect/smallfiles.h"
#include "pkg/base/file.h"
#include "pkg/base/strings.h"
#include "pkg/safepath/safepath.h"

namespace quenlor::appdetect {

namespace {

struct iosCandidate {
  std::string Dir;
  appdetect::Info Info;
};

std::string joinDir(const std::string& folder, std::string_view rel) {
  return rel.empty() ? folder : joinRel(folder, rel);
}

// The app folders of the project that have an iOS side, each once.
std::vector<iosCandidate> iosCandidates(const std::string& project) {
  const Targets t = DetectTargets(project);
  std::vector<iosCandidate> out;
  auto add = [&](std::string dir, const Info& info) {
    dir = safepath::Clean(dir);
    if (std::none_of(out.begin(), out.end(), [&](const iosCandidate& c) { return c.Dir == dir; })) {
      out.push_back({std::move(dir), info});
    }
  };
  if (t.Single.IOS) add(joinDir(project, t.Single.AppDir), t.Single);
  for (const auto& d : t.Dirs) {
    if (d.Info.IOS) add(joinDir(joinDir(project, d.Dir), d.Info.AppDir), d.Info);
  }
  return out;
}

// 2 when the app's Xcode project (or app.json) names the identifier, 1 when
// an Expo app config quotes it, else 0.
int bundleScore(const std::string& dir, const Info& info, std::string_view id) {
  if (IOSBundleID(dir, info.Type) == id) return 2;
  if (info.Type != "expo") return 0;
  for (const char* cfg : {"app.config.ts", "app.config.js", "app.config.mjs", "app.config.cjs"}) {
    const std::string text = readSmall(joinRel(dir, cfg));
    for (char q : {'\'', '"', '`'}) {
      if (text.find(q + std::string(id) + q) != std::string::npos) return 1;
    }
  }
  return 0;
}

// When the project was last worked on: its git index, else the folder.
struct timespec modTime(const std::string& project) {
  struct stat st;
  if (stat(joinRel(project, ".git/index").c_str(), &st) == 0 || stat(project.c_str(), &st) == 0) return st.st_mtim;
  return {};
}

bool later(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

}  // namespace

std::optional<IOSApp> FindIOSApp(const std::string& root, std::string_view bundle_id) {
  const std::string_view id = base::TrimSpace(bundle_id);
  if (id.empty()) return std::nullopt;
  std::optional<IOSApp> best;
  int bestScore = 0;
  struct timespec bestTime = {};
  for (const auto& name : listNames(root)) {
    if (base::HasPrefix(name, ".") || name == "node_modules") continue;
    const std::string project = joinRel(root, name);
    if (!base::IsDir(project)) continue;
    for (auto& c : iosCandidates(project)) {
      const int score = bundleScore(c.Dir, c.Info, id);
      if (score == 0) continue;
      const struct timespec t = modTime(project);
      if (score > bestScore || (score == bestScore && later(t, bestTime))) {
        best = IOSApp{project, std::move(c.Dir), std::move(c.Info)};
        bestScore = score;
        bestTime = t;
      }
    }
  }
  return best;
}

std::vector<std::string> IOSBundleIDs(const std::string& project) {
  std::vector<std::string> out;
  for (const auto& c : iosCandidates(project)) {
    std::string id = IOSBundleID(c.Dir, c.Info.Type);
    if (!id.empty() && std::find(out.begin(), out.end(), id) == out.end()) out.push_back(std::move(id));
  }
  return out;
}

}  // namespace quenlor::appdetect
