#include "agent/internal/appdetect/appdetect.h"

#include <gtest/gtest.h>

#include <map>

#include "pkg/base/file.h"
#include "testsupport/tempdir.h"

namespace quenlor::appdetect {
namespace {

using testsupport::TempDir;

// Files to lay out (a name ending in "/" is a folder) and the kind found.
struct Case {
  const char* name;
  std::map<std::string, std::string> files;
  std::string type;
  bool ios, android;
};

void Lay(const TempDir& dir, const std::map<std::string, std::string>& files) {
  for (const auto& [path, content] : files) {
    if (path.back() == '/') {
      base::MkdirAll(dir.Join(path));
    } else {
      dir.Write(path, content);
    }
  }
}

TEST(AppDetectAt, KindsFromTheFolderAlone) {
  const std::string rnStart = R"({"scripts":{"start":"react-native start"}})";
  const std::vector<Case> cases = {
      {"react-native start outweighs an app config",
       {{"package.json", rnStart}, {"ios/", ""}, {"android/", ""}, {"app.config.js", ""}},
       "react-native",
       true,
       true},
      {"expo start without the dependency",
       {{"package.json", R"({"scripts":{"start":"expo  start"}})"}},
       "expo",
       true,
       true},
      {"expo among the development dependencies",
       {{"package.json", R"({"devDependencies":{"expo":"~51"}})"}},
       "expo",
       true,
       true},
      {"an ios folder without Expo signs", {{"package.json", "{}"}, {"ios/", ""}}, "react-native", true, false},
      {"an Xcode project beside a web package",
       {{"package.json", "{}"}, {"App.xcodeproj/", ""}},
       "native-ios",
       true,
       false},
      {"an Xcode project with an Android side",
       {{"App.xcworkspace/", ""}, {"android/settings.gradle", ""}},
       "native-ios",
       true,
       true},
      {"only build.gradle", {{"build.gradle", ""}}, "native-android", false, true},
      {"build.gradle beside a package", {{"build.gradle", ""}, {"package.json", "{}"}}, "unknown", false, false},
      {"only app.json", {{"app.json", "{}"}}, "unknown", false, false},
      {"an unreadable package with an app config",
       {{"package.json", "{nope"}, {"app.config.ts", ""}},
       "expo",
       true,
       true},
      {"an unreadable package with app.json", {{"package.json", "{nope"}, {"app.json", "{}"}}, "expo", true, true},
      {"an unreadable package with app.json and android",
       {{"package.json", "{nope"}, {"app.json", "{}"}, {"android/", ""}},
       "react-native",
       false,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Lay(dir, c.files);
    Info got = At(dir.path());
    EXPECT_EQ(got.Type, c.type);
    EXPECT_EQ(got.IOS, c.ios);
    EXPECT_EQ(got.Android, c.android);
    EXPECT_EQ(got.AppDir, "");
  }
  EXPECT_EQ(At("/nonexistent/quenlor/folder").Type, "unknown");
}

TEST(AppDetectDetect, LooksIntoTheUsualAppFolders) {
  TempDir repo;
  Lay(repo, {{"package.json", "{}"},
             {"app/package.json", R"({"dependencies":{"react":"18"}})"},  // a plain web package: passed over
             {"apps/mobile/package.json", R"({"dependencies":{"expo":"51"}})"},
             {"packages/app/package.json", R"({"dependencies":{"expo":"51"}})"}});
  Info got = Detect(repo.path());
  EXPECT_EQ(got.Type, "expo");
  EXPECT_EQ(got.AppDir, "apps/mobile");

  TempDir rn;
  Lay(rn, {{"package.json", "{}"}, {"android/", ""}, {"mobile/package.json", R"({"dependencies":{"expo":"51"}})"}});
  EXPECT_EQ(Detect(rn.path()).Type, "react-native");
  EXPECT_EQ(Detect(rn.path()).AppDir, "");

  TempDir none;
  Lay(none, {{"client/build.gradle", ""}});  // no package.json or app.json: not a candidate
  EXPECT_EQ(Detect(none.path()).Type, "unknown");
}

}  // namespace
}  // namespace quenlor::appdetect
