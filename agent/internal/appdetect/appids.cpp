// The store identifiers of a project's apps: the iOS bundle identifier from
// app.json or the Xcode project, the Android application id from app.json
// or the app's Gradle file.
#include <re2/re2.h>

#include "agent/internal/appdetect/appdetect.h"
#include "agent/internal/appdetect/patterns.h"
#include "agent/internal/appdetect/smallfiles.h"
#include "pkg/base/file.h"
#include "pkg/base/json.h"
#include "pkg/base/strings.h"

namespace quenlor::appdetect {

namespace {

// app.json's expo.<platform>.<key> when non-empty text, else <platform>.<key>
// at its top when text.
std::string appJSONID(const std::string& folder, const char* platform, const char* key, std::string_view within) {
  const nlohmann::json j = readSmallObject(joinRel(folder, "app.json"), within);
  if (const auto* expo = base::GetMember(j, "expo")) {
    if (const auto* p = base::GetMember(*expo, platform)) {
      if (auto v = base::GetString(*p, key); v && !v->empty()) return *v;
    }
  }
  if (const auto* p = base::GetMember(j, platform)) return base::GetString(*p, key).value_or("");
  return "";
}

std::string_view trimQuotes(std::string_view s) {
  s = base::TrimSpace(s);
  while (!s.empty() && (s.front() == '"' || s.front() == '\'')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '"' || s.back() == '\'')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string IOSBundleID(const std::string& folder, std::string_view type, std::string_view within) {
  if (type == "expo") {
    if (auto id = appJSONID(folder, "ios", "bundleIdentifier", within); !id.empty()) return id;
  }
  const std::string iosDir = type == "native-ios" ? folder : joinRel(folder, "ios");
  std::string project;
  for (const auto& n : listNames(iosDir)) {
    if (base::HasSuffix(n, ".xcodeproj")) {
      project = n;
      break;
    }
  }
  if (project.empty()) return "";
  const std::string text =
      readSmall(base::JoinPath(base::JoinPath(iosDir, project), "project.pbxproj"), within, kMaxProjectFile);
  if (text.empty()) return "";
  re2::StringPiece input(text);
  std::string value;
  while (RE2::FindAndConsume(&input, pbxBundleIDRe(), &value)) {
    std::string_view v = trimQuotes(value);
    if (v.empty() || RE2::PartialMatch(v, testsSuffixRe()) || v.find("$(") != std::string_view::npos) continue;
    return std::string(v);
  }
  return "";
}

std::string AndroidPackage(const std::string& folder, std::string_view type, std::string_view within) {
  if (type == "expo") {
    if (auto id = appJSONID(folder, "android", "package", within); !id.empty()) return id;
  }
  const std::string androidDir = type == "native-android" ? folder : joinRel(folder, "android");
  for (const char* gradle : {"app/build.gradle", "app/build.gradle.kts"}) {
    const std::string text = readSmall(joinRel(androidDir, gradle), within, kMaxProjectFile);
    if (text.empty()) continue;
    std::string id;
    if (RE2::PartialMatch(text, gradleAppIDRe(), &id)) return id;
  }
  return "";
}

}  // namespace quenlor::appdetect
