#include "agent/internal/appdetect/appdetect.h"

#include <dirent.h>
#include <sys/stat.h>

#include <array>
#include <string_view>

#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "pkg/base/file.h"
#include "pkg/base/json.h"
#include "pkg/base/strings.h"

namespace quenlor::appdetect {

namespace {

constexpr std::array<std::string_view, 9> kAppSubdirs = {
    "app", "mobile", "apps/mobile", "apps/app", "apps/native", "frontend", "client", "packages/app", "packages/mobile"};

const RE2& expoStartRe() {
  static const RE2* re = new RE2(R"(\bexpo\s+start\b)");
  return *re;
}
const RE2& rnStartRe() {
  static const RE2* re = new RE2(R"(\breact-native\s+start\b)");
  return *re;
}

bool exists(const std::string& folder, std::string_view rel) {
  struct stat st;
  return stat(base::JoinPath(folder, rel).c_str(), &st) == 0;
}

bool anyExists(const std::string& folder, std::initializer_list<std::string_view> rels) {
  for (auto r : rels) {
    if (exists(folder, r)) return true;
  }
  return false;
}

bool hasXcodeProject(const std::string& folder) {
  DIR* d = opendir(folder.c_str());
  if (!d) return false;
  bool found = false;
  while (dirent* e = readdir(d)) {
    std::string_view n = e->d_name;
    if (base::HasSuffix(n, ".xcodeproj") || base::HasSuffix(n, ".xcworkspace")) {
      found = true;
      break;
    }
  }
  closedir(d);
  return found;
}

// What At reads of package.json: the names of all dependencies and the
// start script.
struct Package {
  bool parsed = false;
  bool hasExpo = false;
  std::string start;
};

Package readPackage(const std::string& folder) {
  Package p;
  auto text = base::ReadFile(base::JoinPath(folder, "package.json"));
  if (!text) return p;
  auto j = base::ParseJSON(*text);
  if (!j || !j->is_object()) return p;
  p.parsed = true;
  for (const char* key : {"dependencies", "devDependencies"}) {
    if (const auto* deps = base::GetMember(*j, key); deps && deps->is_object() && deps->contains("expo")) {
      p.hasExpo = true;
    }
  }
  if (const auto* scripts = base::GetMember(*j, "scripts")) p.start = base::GetString(*scripts, "start").value_or("");
  return p;
}

}  // namespace

Info At(const std::string& folder) {
  const bool appJSON = exists(folder, "app.json");
  const bool appConfig = anyExists(folder, {"app.config.ts", "app.config.js"});
  const bool packageJSON = exists(folder, "package.json");
  const bool ios = exists(folder, "ios");
  const bool android = exists(folder, "android");
  const bool androidGradle = anyExists(folder, {"android/build.gradle", "android/build.gradle.kts",
                                                "android/settings.gradle", "android/settings.gradle.kts"});
  const bool topGradle =
      anyExists(folder, {"settings.gradle", "settings.gradle.kts", "build.gradle", "build.gradle.kts"});
  const bool xcode = hasXcodeProject(folder);
  const Package pkg = packageJSON ? readPackage(folder) : Package{};

  bool expo = RE2::PartialMatch(pkg.start, expoStartRe()) ||
              (!RE2::PartialMatch(pkg.start, rnStartRe()) && (appConfig || pkg.hasExpo));
  if (!expo && !pkg.parsed && appJSON) expo = !ios && !android;

  Info info;
  if (packageJSON && expo) {
    info.Type = "expo";
    info.IOS = info.Android = info.Web = true;
  } else if (packageJSON && (ios || android)) {
    info.Type = "react-native";
    info.IOS = ios;
    info.Android = android;
  } else if (xcode || (ios && !packageJSON)) {
    info.Type = "native-ios";
    info.IOS = true;
    info.Android = androidGradle;
  } else if (!packageJSON && (androidGradle || topGradle)) {
    info.Type = "native-android";
    info.Android = true;
  }
  return info;
}

Info Detect(const std::string& folder) {
  Info own = At(folder);
  if (own.Type != "unknown") return own;
  for (auto sub : kAppSubdirs) {
    const std::string dir = base::JoinPath(folder, sub);
    if (!exists(dir, "package.json") && !exists(dir, "app.json")) continue;
    Info info = At(dir);
    if (info.Type == "unknown") continue;
    info.AppDir = std::string(sub);
    return info;
  }
  return own;
}

}  // namespace quenlor::appdetect
