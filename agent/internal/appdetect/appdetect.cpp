// The app kind of one folder (At), with a look into the usual app
// subfolders (Detect), and the Expo entry module.
#include "agent/internal/appdetect/appdetect.h"

#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "agent/internal/appdetect/patterns.h"
#include "agent/internal/appdetect/smallfiles.h"
#include "pkg/base/file.h"
#include "pkg/base/json.h"
#include "pkg/base/strings.h"

namespace quenlor::appdetect {

namespace {

bool hasXcodeProject(const std::string& folder) {
  for (const auto& n : listNames(folder)) {
    if (base::HasSuffix(n, ".xcodeproj") || base::HasSuffix(n, ".xcworkspace")) return true;
  }
  return false;
}

// A member that a typed reading of package.json takes as an object: absent,
// null or an object; anything else makes the whole reading fail.
bool objectOrAbsent(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it == j.end() || it->is_null() || it->is_object();
}

// What At reads of package.json.
struct Package {
  bool parsed = false;
  std::map<std::string, std::string> deps;     // development overlaid by runtime
  std::map<std::string, std::string> runtime;  // runtime only
  std::string start;
  std::string main;
};

Package readPackage(const std::string& folder, std::string_view within) {
  Package p;
  const std::string text = readSmall(joinRel(folder, "package.json"), within, kMaxProjectFile);
  if (text.empty()) return p;
  auto j = base::ParseJSON(text);
  if (!j || !j->is_object()) return p;
  for (const char* key : {"dependencies", "devDependencies", "scripts"}) {
    if (!objectOrAbsent(*j, key)) return p;
  }
  p.parsed = true;
  p.deps = strMap(base::GetMember(*j, "devDependencies"));
  p.runtime = strMap(base::GetMember(*j, "dependencies"));
  for (const auto& [k, v] : p.runtime) p.deps[k] = v;
  if (const auto* scripts = base::GetMember(*j, "scripts")) p.start = base::GetString(*scripts, "start").value_or("");
  p.main = base::GetString(*j, "main").value_or("");
  return p;
}

// The text `name` of app.json, when it is text.
std::string appJSONName(const std::string& folder, std::string_view within) {
  const std::string text = readSmall(joinRel(folder, "app.json"), within, kMaxProjectFile);
  if (text.empty()) return "";
  auto j = base::ParseJSON(text);
  if (!j || !j->is_object()) return "";
  return base::GetString(*j, "name").value_or("");
}

}  // namespace

Info At(const std::string& folder, std::string_view within) {
  const bool appJSON = exists(folder, "app.json");
  const bool appConfig = anyExists(folder, {"app.config.ts", "app.config.js"});
  const bool packageJSON = exists(folder, "package.json");
  const bool ios = exists(folder, "ios");
  const bool android = exists(folder, "android");
  const bool androidGradle = anyExists(folder, {"android/build.gradle", "android/build.gradle.kts",
                                                "android/settings.gradle", "android/settings.gradle.kts"});
  const bool topGradle =
      anyExists(folder, {"settings.gradle", "settings.gradle.kts", "build.gradle", "build.gradle.kts"});
  const bool srcApp = exists(folder, "src/app");
  const bool xcode = hasXcodeProject(folder);
  const Package pkg = packageJSON ? readPackage(folder, within) : Package{};

  bool expo = RE2::PartialMatch(pkg.start, expoStartRe()) ||
              (!RE2::PartialMatch(pkg.start, rnStartRe()) && (appConfig || pkg.deps.contains("expo")));
  if (!expo && !pkg.parsed && appJSON) expo = !ios && !android;

  Info info;
  if (packageJSON && expo) {
    info.Type = "expo";
    info.IOS = info.Android = info.Web = true;
    info.EntryPoint = ExpoEntryPoint(pkg.main, pkg.deps);
    info.RouterRoot = srcApp ? "src/app" : "app";
    if (pkg.parsed) info.Dependencies = pkg.runtime;
  } else if (packageJSON && (ios || android)) {
    info.Type = "react-native";
    info.IOS = ios;
    info.Android = android;
    info.ModuleName = appJSON ? appJSONName(folder, within) : "";
    if (info.ModuleName.empty()) info.ModuleName = base::PathBase(folder);
    if (pkg.parsed) info.Dependencies = pkg.runtime;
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

Info Detect(const std::string& folder, std::string_view within) {
  Info own = At(folder, within);
  if (own.Type != "unknown") return own;
  for (auto sub : kAppSubdirs) {
    const std::string dir = joinRel(folder, sub);
    if (!exists(dir, "package.json") && !exists(dir, "app.json")) continue;
    Info info = At(dir, within);
    if (info.Type == "unknown") continue;
    info.AppDir = std::string(sub);
    return info;
  }
  return own;
}

std::string ExpoEntryPoint(std::string_view main, const std::map<std::string, std::string>& deps) {
  std::string m(base::TrimSpace(main));
  if (base::HasPrefix(m, "./")) m.erase(0, 2);
  RE2::Replace(&m, jsExtRe(), "");
  if (m.empty()) return deps.contains("expo-router") ? "node_modules/expo-router/entry" : "index";
  const auto parts = base::Split(m, '/');
  std::string pkg = parts[0];
  if (m[0] == '@' && parts.size() >= 2) pkg += "/" + parts[1];
  return deps.contains(pkg) ? "node_modules/" + m : m;
}

}  // namespace quenlor::appdetect
