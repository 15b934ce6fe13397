#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include "agent/internal/appdetect/appdetect.h"
#include "agent/internal/appdetect/layout_test.h"
#include "testsupport/tempdir.h"

namespace quenlor::appdetect {
namespace {

using testing::Layout;
using testing::Lay;
using testsupport::TempDir;

TEST(AppDetectModules, NativeCodeAndWebImplementations) {
  struct Case {
    const char* name;
    Layout files;  // of the package folder
    bool native, web;
  };
  const std::vector<Case> cases = {
      {"codegenConfig", {{"package.json", R"({"codegenConfig":{"name":"x"}})"}}, true, false},
      {"a null codegenConfig", {{"package.json", R"({"codegenConfig":null})"}}, false, false},
      {"an ios folder", {{"ios/", ""}}, true, false},
      {"an ios file is no sign", {{"ios", "not a folder"}}, false, false},
      {"react-native.config.js", {{"react-native.config.js", ""}}, true, false},
      {"only a podspec", {{"Lib.podspec", ""}}, true, false},
      {"browser false is a web side", {{"android/", ""}, {"package.json", R"({"browser":false})"}}, true, true},
      {"a web condition nested in exports",
       {{"android/", ""}, {"package.json", R"({"exports":{".":{"import":{"web":"./w.js"}}}})"}},
       true,
       true},
      {"an exports array is not searched",
       {{"android/", ""}, {"package.json", R"({"exports":[{"browser":"./b.js"}]})"}},
       true,
       false},
      {"index.web.tsx in src", {{"ios/", ""}, {"src/index.web.tsx", ""}}, true, true},
      {"a web file deeper down does not count", {{"ios/", ""}, {"src/deep/index.web.js", ""}}, true, false},
      {"a web file in dist", {{"ios/", ""}, {"dist/x.web.jsx", ""}}, true, true},
      {"no signs", {{"package.json", "{}"}, {"index.js", ""}}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    Lay(t, c.files, "node_modules/pkg");
    auto r = ScanModules(t.path(), {"pkg"}, {.Web = true});
    ASSERT_EQ(r.Modules.size(), 1u);
    EXPECT_EQ(r.Modules[0].Name, "pkg");
    EXPECT_EQ(r.Modules[0].Native, c.native);
    EXPECT_EQ(r.Modules[0].WebImpl, c.web);
    EXPECT_FALSE(r.ImportsScanned);
  }
}

TEST(AppDetectModules, NamesAreCheckedAndTheWebTestIsOptional) {
  TempDir t;
  Lay(t, {{"node_modules/@scope/cam/ios/", ""},
          {"node_modules/@scope/cam/src/cam.web.ts", ""},
          {"node_modules/ios/", ""},
          {"outside/ios/", ""}});
  const std::vector<std::string> names = {"@scope/cam", "../outside", "a\\b", ".hidden", "a//b", "a/b/c", "",
                                          "@scope/cam"};
  auto r = ScanModules(t.Join("."), names, {});
  ASSERT_EQ(r.Modules.size(), names.size());
  for (size_t i = 0; i < names.size(); i++) {
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(r.Modules[i].Name, names[i]);
    EXPECT_EQ(r.Modules[i].Native, names[i] == "@scope/cam");
    EXPECT_FALSE(r.Modules[i].WebImpl);  // the web test is off
  }
  EXPECT_TRUE(ScanModules(t.path(), {"@scope/cam"}, {.Web = true}).Modules[0].WebImpl);
}

TEST(AppDetectImports, QuotedNamesInTheAppsOwnSources) {
  TempDir t;
  Lay(t, {{"App.tsx", "import Cam from 'cam';\nimport x from \"maps/sub\";\n"},
          {"src/a/b/deep.mjs", "// see 'commented'\n"},
          {"src/x.json", "'json-only'"},
          {"src/y.TS", "'upper-ext'"},
          {"src/bare.js", "require(camera) // cam-like, unquoted: 'camx'"},
          {"node_modules/z/index.js", "'in-deps'"},
          {"ios/x.js", "'in-ios'"},
          {".quenlor/x.js", "'in-quenlor'"},
          {"lib/big.js", std::string(kMaxImportScanFile, ' ') + "'too-big'"}});
  const std::vector<std::string> names = {"maps",      "cam",     "commented", "json-only", "upper-ext", "in-deps",
                                          "in-ios",    "in-quenlor", "too-big", "camera",   "cam"};
  auto got = ImportedModules(t.path(), names, kImportScanBudget);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, (std::vector<std::string>{"maps", "cam", "commented", "cam"}));

  // Out of time before the first entry.
  auto late = ImportedModules(t.path(), names, std::chrono::milliseconds(-1));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), kScanBudgetText);
  auto r = ScanModules(t.path(), {"cam"}, {.Imports = true, .Budget = std::chrono::milliseconds(-1)});
  EXPECT_FALSE(r.ImportsScanned);
  EXPECT_TRUE(r.Imported.empty());
  ASSERT_EQ(r.Modules.size(), 1u);

  // Every name found: done, whatever else the tree holds.
  r = ScanModules(t.path(), {"cam", "maps"}, {.Imports = true});
  EXPECT_TRUE(r.ImportsScanned);
  EXPECT_EQ(r.Imported, (std::vector<std::string>{"cam", "maps"}));

  // A project folder that cannot be listed scans as empty.
  r = ScanModules(t.Join("missing"), {"cam"}, {.Imports = true});
  EXPECT_TRUE(r.ImportsScanned);
  EXPECT_TRUE(r.Imported.empty());
}

void Touch(const std::string& path, time_t when) {
  struct timeval tv[2] = {{when, 0}, {when, 0}};
  ASSERT_EQ(utimes(path.c_str(), tv), 0) << path;
}

std::string Pbx(const std::string& id) { return "PRODUCT_BUNDLE_IDENTIFIER = " + id + ";\n"; }

TEST(AppDetectIOSApps, TheProjectThatBuildsABundleIdentifier) {
  TempDir root;
  // Two projects whose Xcode projects name it: the newer git index wins.
  Lay(root, {{"older/ios/A.xcodeproj/project.pbxproj", Pbx("com.acme.app")},
             {"older/package.json", "{}"},
             {"older/.git/index", ""},
             {"newer/App.xcodeproj/project.pbxproj", Pbx("com.acme.app")},
             {"newer/.git/index", ""},
             // An Expo app that only quotes it in its app config scores lower, however new.
             {"expo/package.json", R"({"dependencies":{"expo":"51"}})"},
             {"expo/app.config.ts", "export default { ios: { bundleIdentifier: `com.acme.app` } };"},
             {"expo/.git/index", ""},
             {".hidden/App.xcodeproj/project.pbxproj", Pbx("com.acme.app")},
             {"file", ""}});
  Touch(root.Join("older/.git/index"), 1000);
  Touch(root.Join("newer/.git/index"), 2000);
  Touch(root.Join("expo/.git/index"), 3000);
  auto app = FindIOSApp(root.path(), "  com.acme.app ");
  ASSERT_TRUE(app);
  EXPECT_EQ(app->Project, root.Join("newer"));
  EXPECT_EQ(app->Dir, root.Join("newer"));
  EXPECT_EQ(app->Info.Type, "native-ios");

  Touch(root.Join("older/.git/index"), 4000);
  EXPECT_EQ(FindIOSApp(root.path(), "com.acme.app")->Project, root.Join("older"));
  EXPECT_EQ(FindIOSApp(root.path(), "com.acme.app")->Dir, root.Join("older"));
  EXPECT_FALSE(FindIOSApp(root.path(), " "));
  EXPECT_FALSE(FindIOSApp(root.path(), "com.other"));
  EXPECT_FALSE(FindIOSApp(root.Join("missing"), "com.acme.app"));

  // Only the Expo config names this one.
  Lay(root, {{"expo/app.config.ts", "const id = 'com.only.expo';"}});
  auto only = FindIOSApp(root.path(), "com.only.expo");
  ASSERT_TRUE(only);
  EXPECT_EQ(only->Project, root.Join("expo"));
  EXPECT_EQ(only->Info.Type, "expo");
}

TEST(AppDetectIOSApps, BundleIdentifiersOfOneRepositoryOnce) {
  TempDir repo;
  Lay(repo, {{"ios/R.xcodeproj/project.pbxproj", Pbx("com.shared")},
             {"package.json", "{}"},
             {"apps/mobile/package.json", "{}"},
             {"apps/mobile/ios/M.xcodeproj/project.pbxproj", Pbx("com.shared")},
             {"apps/tv/App.xcodeproj/project.pbxproj", Pbx("com.tv")},
             {"apps/web/index.html", ""}});
  EXPECT_EQ(IOSBundleIDs(repo.path()), (std::vector<std::string>{"com.shared", "com.tv"}));
}

}  // namespace
}  // namespace quenlor::appdetect
