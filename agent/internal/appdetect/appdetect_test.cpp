#include "agent/internal/appdetect/appdetect.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <vector>

#include "agent/internal/appdetect/layout_test.h"
#include "pkg/base/file.h"
#include "testsupport/tempdir.h"

namespace quenlor::appdetect {
namespace {

using testing::Lay;
using testsupport::TempDir;

// Files to lay out (a name ending in "/" is a folder) and the kind found.
struct Case {
  const char* name;
  std::map<std::string, std::string> files;
  std::string type;
  bool ios, android;
};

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

TEST(AppDetectAt, TheRecordOfEachKind) {
  TempDir t;
  // Expo: runtime dependencies only; the router folder; the entry module.
  Lay(t, {{"package.json", R"({"main":"expo-router/entry","dependencies":{"expo-router":"3","n":1,"o":{"a":true}},
           "devDependencies":{"expo":"51"}})"},
          {"src/app/", ""}},
      "expo");
  Info e = At(t.Join("expo"));
  EXPECT_EQ(e.Type, "expo");
  EXPECT_TRUE(e.Web);
  EXPECT_EQ(e.EntryPoint, "node_modules/expo-router/entry");
  EXPECT_EQ(e.RouterRoot, "src/app");
  EXPECT_EQ(e.ModuleName, "main");
  ASSERT_TRUE(e.Dependencies);
  EXPECT_EQ(*e.Dependencies, (std::map<std::string, std::string>{{"expo-router", "3"}, {"n", "1"}, {"o", R"({"a":true})"}}));

  // React Native: app.json's name, else the folder's own; an empty table still counts.
  Lay(t, {{"package.json", "{}"}, {"ios/", ""}, {"app.json", R"({"name":"Shop"})"}}, "rn");
  Lay(t, {{"package.json", "{}"}, {"android/", ""}, {"app.json", R"({"name":""})"}}, "MyRn");
  Info rn = At(t.Join("rn"));
  EXPECT_EQ(rn.ModuleName, "Shop");
  EXPECT_EQ(rn.RouterRoot, "");
  EXPECT_EQ(rn.EntryPoint, "index");
  ASSERT_TRUE(rn.Dependencies);
  EXPECT_TRUE(rn.Dependencies->empty());
  EXPECT_EQ(At(t.Join("MyRn")).ModuleName, "MyRn");

  // A package.json of a type the typed reading refuses counts as unparsed.
  Lay(t, {{"package.json", R"({"dependencies":["expo"]})"}, {"android/", ""}}, "bad");
  EXPECT_EQ(At(t.Join("bad")).Type, "react-native");
  EXPECT_FALSE(At(t.Join("bad")).Dependencies);

  // Native kinds carry no table; a 2 MiB package.json is still read.
  Lay(t, {{"build.gradle", ""}}, "droid");
  EXPECT_FALSE(At(t.Join("droid")).Dependencies);
  Lay(t, {{"package.json", R"({"dependencies":{"expo":"51"},"pad":")" + std::string(2u << 20, 'x') + "\"}"}}, "big");
  EXPECT_EQ(At(t.Join("big")).Type, "expo");
  EXPECT_EQ(At(t.Join("big")).RouterRoot, "app");
}

TEST(AppDetectExpoEntryPoint, FromMainAndDependencies) {
  const std::map<std::string, std::string> router = {{"expo-router", "3"}, {"@acme/entry", "1"}};
  struct {
    const char* main;
    bool withRouter;
    const char* want;
  } cases[] = {
      {"expo-router/entry", true, "node_modules/expo-router/entry"},
      {"./src/main.tsx", true, "src/main"},
      {"index.js", false, "index"},
      {"", false, "index"},
      {"  ", true, "node_modules/expo-router/entry"},
      {"@acme/entry/main.mjs", true, "node_modules/@acme/entry/main"},
      {"@acme", true, "@acme"},
      {"lib/app.ts.js", false, "lib/app.ts"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ExpoEntryPoint(c.main, c.withRouter ? router : std::map<std::string, std::string>{}), c.want) << c.main;
  }
}

TEST(AppDetectIDs, BundleIdentifierAndApplicationID) {
  TempDir t;
  const std::string pbx =
      "PRODUCT_BUNDLE_IDENTIFIER = \"com.acme.AppTests\";\n"
      "PRODUCT_BUNDLE_IDENTIFIER = \"$(PRODUCT_NAME).x\";\n"
      "PRODUCT_BUNDLE_IDENTIFIER = \"\";\n"
      "PRODUCT_BUNDLE_IDENTIFIER=com.nospace;\n"
      "PRODUCT_BUNDLE_IDENTIFIER =  \t'com.acme.app' ;\n";
  Lay(t, {{"ios/B.xcodeproj/project.pbxproj", "PRODUCT_BUNDLE_IDENTIFIER = com.second;"},
          {"ios/A.xcodeproj/project.pbxproj", pbx},
          {"android/app/build.gradle.kts", "applicationId = \"com.acme.kts\""}},
      "rn");
  EXPECT_EQ(IOSBundleID(t.Join("rn"), "react-native"), "com.acme.app");
  EXPECT_EQ(AndroidPackage(t.Join("rn"), "react-native"), "com.acme.kts");

  // A native iOS project holds its Xcode project itself; a native Android
  // project its app folder.
  Lay(t, {{"Native.xcodeproj/project.pbxproj", "PRODUCT_BUNDLE_IDENTIFIER = com.native;"},
          {"app/build.gradle", "defaultConfig { applicationId 'com.droid' }"}},
      "native");
  EXPECT_EQ(IOSBundleID(t.Join("native"), "native-ios"), "com.native");
  EXPECT_EQ(AndroidPackage(t.Join("native"), "native-android"), "com.droid");
  EXPECT_EQ(IOSBundleID(t.Join("native"), "react-native"), "");

  for (const char* line : {"applicationId \"com.a\"", "applicationId = 'com.a'", "applicationId='com.a\"",
                           "applicationId  =  \"com.a'"}) {
    Lay(t, {{"android/app/build.gradle", line}}, "g");
    EXPECT_EQ(AndroidPackage(t.Join("g"), "react-native"), "com.a") << line;
  }

  // Expo: app.json wins, the Expo object before the top level; an app.json
  // over 1 MiB is ignored for the Xcode project and the Gradle file.
  Lay(t, {{"app.json", R"({"expo":{"ios":{"bundleIdentifier":""}},"ios":{"bundleIdentifier":"com.top"},
           "android":{"package":"com.top.droid"}})"},
          {"ios/X.xcodeproj/project.pbxproj", "PRODUCT_BUNDLE_IDENTIFIER = com.xcode;"}},
      "expo");
  EXPECT_EQ(IOSBundleID(t.Join("expo"), "expo"), "com.top");
  EXPECT_EQ(AndroidPackage(t.Join("expo"), "expo"), "com.top.droid");
  Lay(t, {{"app.json", R"({"expo":{"ios":{"bundleIdentifier":"com.json"}},"pad":")" + std::string(1u << 20, 'x') + "\"}"},
          {"ios/X.xcodeproj/project.pbxproj", "PRODUCT_BUNDLE_IDENTIFIER = com.xcode;"},
          {"android/app/build.gradle", "applicationId \"com.gradle\""}},
      "bigexpo");
  EXPECT_EQ(IOSBundleID(t.Join("bigexpo"), "expo"), "com.xcode");
  EXPECT_EQ(AndroidPackage(t.Join("bigexpo"), "expo"), "com.gradle");
  EXPECT_EQ(IOSBundleID(t.Join("missing"), "expo"), "");
}

// A project's files may be planted by an unpacked archive: a FIFO or a
// device is absent (and never blocks), a file over the size limit or one
// whose link leads out of the given folder is unreadable, and nothing of
// what lies outside reaches an answer.
TEST(AppDetectAt, FilesThatAreNoPlainFileOrLeadOutOfTheFolderAreNotRead) {
  TempDir root, away;
  away.Write("package.json", R"({"dependencies":{"expo":"51"}})");
  away.Write("quenlor.json", R"({"targets":[{"dir":"web"}]})");
  away.Write("app.json", R"({"expo":{"ios":{"bundleIdentifier":"com.away"}}})");
  char* real = ::realpath(root.path().c_str(), nullptr);
  ASSERT_NE(real, nullptr);
  const std::string within = real;
  ::free(real);
  const std::vector<std::string> files = {"package.json", "app.json", "quenlor.json"};
  struct HostileCase {
    const char* name;
    std::function<void(const std::string& path, const std::string& file)> plant;
    std::string type;
  } cases[] = {
      {"FIFOs", [](const std::string& p, const std::string&) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "unknown"},
      {"links to /dev/zero",
       [](const std::string& p, const std::string&) { ASSERT_EQ(::symlink("/dev/zero", p.c_str()), 0); }, "unknown"},
      // An unreadable package.json beside an app.json: Expo, and no more.
      {"links out of the folder",
       [&](const std::string& p, const std::string& f) { ASSERT_EQ(::symlink(away.Join(f).c_str(), p.c_str()), 0); },
       "expo"},
      {"files over the size limit",
       [&](const std::string& p, const std::string& f) {
         if (f != "package.json") return;
         root.Write(p.substr(root.path().size() + 1),
                    R"({"dependencies":{"expo":"51"},"pad":")" + std::string(kMaxProjectFile, ' ') + R"("})");
       },
       "unknown"},
  };
  for (const HostileCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string app = root.Join(c.name);
    ASSERT_TRUE(base::MkdirAll(app));
    for (const std::string& f : files) ASSERT_NO_FATAL_FAILURE(c.plant(base::JoinPath(app, f), f));
    const Info info = Detect(app, within);
    EXPECT_EQ(info.Type, c.type);
    EXPECT_FALSE(info.Dependencies.has_value());
    const Targets t = DetectTargets(app, within);
    EXPECT_EQ(t.ConfigJSON, "");
    ASSERT_EQ(t.Dirs.size(), 1u);
    EXPECT_EQ(t.Dirs[0].ConfigJSON, "");
    EXPECT_EQ(IOSBundleID(app, "expo", within), "");
    EXPECT_EQ(DetectDevCommand(app, {}, within).Command, "");
  }
  // The same links, followed when no folder confines the reads.
  EXPECT_EQ(*At(root.Join("links out of the folder")).Dependencies,
            (std::map<std::string, std::string>{{"expo", "51"}}));
}

}  // namespace
}  // namespace quenlor::appdetect
