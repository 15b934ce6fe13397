// The little the dev tasks need to know about a folder's app: whether its
// package.json makes it an Expo or React Native app, which sub-folder of a
// project holds the app, and the dev command a web folder's package.json
// names.
#include <string>

#include "agent/internal/tasks/devtasks.h"
#include "pkg/base/file.h"
#include "pkg/base/json.h"

namespace quenlor::tasks {
namespace {

bool hasDependency(const nlohmann::json& pkg, const char* name) {
  for (const char* section : {"dependencies", "devDependencies"}) {
    auto it = pkg.find(section);
    if (it != pkg.end() && it->is_object() && it->contains(name)) return true;
  }
  return false;
}

}  // namespace

appInfo appAt(const std::string& dir) {
  appInfo info;
  auto pkg = readJSONObject(base::JoinPath(dir, "package.json"));
  if (!pkg) return info;
  if (hasDependency(*pkg, "expo")) {
    info.Type = "expo";
  } else if (hasDependency(*pkg, "react-native")) {
    info.Type = "react-native";
  }
  return info;
}

appInfo appDetect(const std::string& dir) {
  appInfo info = appAt(dir);
  if (info.Type != "unknown") return info;
  for (const char* sub : {"app", "mobile", "apps/mobile", "apps/app", "apps/native", "frontend", "client",
                          "packages/app", "packages/mobile"}) {
    const std::string d = base::JoinPath(dir, sub);
    if (!base::FileExists(base::JoinPath(d, "package.json")) && !base::FileExists(base::JoinPath(d, "app.json"))) {
      continue;
    }
    appInfo sub_info = appAt(d);
    if (sub_info.Type != "unknown") {
      sub_info.AppDir = sub;
      return sub_info;
    }
  }
  return info;
}

std::string detectDevCommand(const std::string& dir) {
  auto pkg = readJSONObject(base::JoinPath(dir, "package.json"));
  if (!pkg) return "";
  auto scripts = pkg->find("scripts");
  if (scripts == pkg->end() || !scripts->is_object()) return "";
  if (base::GetString(*scripts, "dev")) return "npm run dev";
  if (base::GetString(*scripts, "start")) return "npm start";
  return "";
}

}  // namespace quenlor::tasks
