#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "agent/internal/appdetect/appdetect.h"
#include "agent/internal/appdetect/layout_test.h"
#include "testsupport/tempdir.h"

namespace quenlor::appdetect {
namespace {

using testing::Layout;
using testing::Lay;
using testsupport::TempDir;

const std::string kDevScripts = R"("scripts":{"dev":"vite","start":"node s"})";

TEST(AppDetectDevCommand, PicksTheCommandOfEachKindOfProject) {
  struct Case {
    const char* name;
    Layout files;
    std::string command;
    bool web;
  };
  const std::vector<Case> cases = {
      {"yarn named with a version, no node_modules",
       {{"package.json", R"({"packageManager":" yarn @4.1.0",)" + kDevScripts + "}"}},
       "yarn install && yarn dev",
       false},
      {"yarn with node_modules",
       {{"package.json", R"({"packageManager":"yarn@4",)" + kDevScripts + "}"}, {"node_modules/", ""}},
       "yarn dev",
       false},
      {"pnpm's lock comes before yarn's",
       {{"package.json", "{" + kDevScripts + "}"}, {"pnpm-lock.yaml", ""}, {"yarn.lock", ""}, {"node_modules/", ""}},
       "pnpm run dev",
       false},
      {"bun's lock",
       {{"package.json", R"({"scripts":{"start":"bun x"}})"}, {"bun.lockb", ""}},
       "bun install && bun run start",
       false},
      {"a named npm still yields to a lock file",
       {{"package.json", R"({"packageManager":"npm@10","scripts":{"serve":"x"}})"}, {"yarn.lock", ""}},
       "yarn install && yarn serve",
       false},
      {"an Expo app without a web script",
       {{"package.json", R"({"dependencies":{"expo":"51"},)" + kDevScripts + "}"}},
       "npm install && npx expo start --web",
       true},
      {"an Expo app by its start script, with a web script",
       {{"package.json", R"({"scripts":{"start":"expo start","web":"expo start --web"}})"}, {"node_modules/", ""}},
       "npm run web",
       true},
      {"React Native without a web script falls through to its scripts",
       {{"package.json", R"({"dependencies":{"react-native":"0.74"},"scripts":{"start":"react-native start"}})"},
        {"node_modules/", ""}},
       "npm run start",
       false},
      {"empty and non-text scripts beside manage.py",
       {{"package.json", R"({"scripts":{"dev":"","start":5}})"}, {"manage.py", ""}, {"requirements.txt", "django\n"}},
       "pip3 install -r requirements.txt && python3 manage.py runserver 0.0.0.0:8000",
       false},
      {"flask in requirements.txt",
       {{"requirements.txt", "requests\n  Flask==3.0\n"}},
       "pip3 install -r requirements.txt && python3 -m flask run --host=0.0.0.0 --port=5000",
       false},
      {"requirements.txt without flask", {{"requirements.txt", "flasky\n"}}, "", false},
      {"artisan", {{"artisan", ""}, {"index.php", ""}}, "php artisan serve --host=0.0.0.0 --port=8000", false},
      {"PHP markers before go.mod", {{"index.php", ""}, {"go.mod", ""}}, "php -S 0.0.0.0:8000", false},
      {"rails", {{"config/application.rb", ""}}, "bundle exec rails server -b 0.0.0.0 -p 3000", false},
      {"go", {{"go.mod", ""}, {"index.html", ""}}, "go run .", false},
      {"only index.html", {{"index.html", "<h1>hi</h1>"}}, "python3 -m http.server 8000", false},
      {"public/index.html under an unparsable package",
       {{"package.json", "{nope"}, {"public/index.html", ""}},
       "python3 -m http.server 8000",
       false},
      {"an empty folder", {}, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    Lay(t, c.files);
    DevCommand got = DetectDevCommand(t.path());
    EXPECT_EQ(got.Command, c.command);
    EXPECT_EQ(got.WebPreview, c.web);
    if (!c.web) {
      EXPECT_TRUE(got.WebUnavailable.empty());
    }
  }
}

TEST(AppDetectDevCommand, AWebPreviewNamesTheNativeModulesWithoutAWebSide) {
  TempDir t;
  Lay(t, {{"package.json",
           R"({"dependencies":{"expo":"51","zeta-camera":"1","@acme/maps":"2","web-ok":"1","host-native":"1"},
               "devDependencies":{"alpha-ble":"1","plain":"1"}})"},
          {"node_modules/zeta-camera/ios/", ""},
          {"node_modules/@acme/maps/maps.podspec", ""},
          {"node_modules/alpha-ble/package.json", R"({"codegenConfig":{}})"},
          {"node_modules/web-ok/android/", ""},
          {"node_modules/web-ok/src/index.web.ts", ""},
          {"node_modules/host-native/ios/", ""},
          {"node_modules/plain/package.json", "{}"}});
  DevCommand got = DetectDevCommand(t.path(), {"host-native"});
  EXPECT_EQ(got.Command, "npx expo start --web");
  EXPECT_TRUE(got.WebPreview);
  EXPECT_EQ(got.WebUnavailable, (std::vector<std::string>{"@acme/maps", "alpha-ble", "zeta-camera"}));
}

TEST(AppDetectTargets, TheRepositoryItsListedTargetsAndTheScanFolders) {
  TempDir t;
  const std::string config = R"({"targets":[{"dir":"."},{"dir":"apps/web/"},{"dir":"./apps/web"},{"dir":"../other"},
      {"dir":"/etc"},{"dir":"gone"},{"dir":7},{"name":"no dir"},{"dir":"apps/../apps/web"}]})";
  Lay(t, {{"quenlor.json", config},
          {"apps/web/package.json", R"({"scripts":{"start":"vite","dev":"vite"}})"},
          {"apps/web/index.html", ""},
          {"apps/web/quenlor.json", R"({"dev":"vite"})"},
          {"apps/mobile/package.json", R"({"dependencies":{"expo":"51"},"scripts":{"start":"expo start"}})"},
          {"apps/README.md", ""},
          {"packages", "a file, not a folder"},
          {"elsewhere/lib/", ""}});
  std::filesystem::create_symlink(t.Join("elsewhere"), t.Join("apps/linked"));

  Targets got = DetectTargets(t.path());
  EXPECT_EQ(got.ConfigJSON, config);
  EXPECT_EQ(got.ScanDirs, (std::vector<std::string>{"apps"}));
  // The repository is "unknown" itself; Detect finds the app in apps/mobile.
  EXPECT_EQ(got.Single.Type, "expo");
  EXPECT_EQ(got.Single.AppDir, "apps/mobile");
  std::vector<std::string> dirs;
  for (const auto& d : got.Dirs) dirs.push_back(d.Dir);
  // "../other" leaves the repository; "/etc" loses its leading "/" and so
  // names a folder inside it.
  EXPECT_EQ(dirs, (std::vector<std::string>{"", "apps/web", "./apps/web", "etc", "gone", "apps/../apps/web",
                                            "apps/linked", "apps/mobile"}));
  ASSERT_EQ(got.Dirs.size(), 8u);
  EXPECT_EQ(got.Dirs[0].Info.Type, "unknown");
  EXPECT_EQ(got.Dirs[0].ConfigJSON, config);
  const DirInfo& web = got.Dirs[1];
  EXPECT_EQ(web.DevScript, "dev");
  EXPECT_TRUE(web.HasIndexHTML);
  EXPECT_EQ(web.ConfigJSON, R"({"dev":"vite"})");
  const DirInfo& gone = got.Dirs[4];
  EXPECT_EQ(gone.Info.Type, "unknown");
  EXPECT_EQ(gone.ConfigJSON, "");
  EXPECT_FALSE(gone.HasIndexHTML);
  const DirInfo& mobile = got.Dirs[7];
  EXPECT_EQ(mobile.Info.Type, "expo");
  EXPECT_EQ(mobile.Info.AppDir, "");
  EXPECT_EQ(mobile.DevScript, "start");

  // A quenlor.json that does not parse lists nothing; the repository stays.
  TempDir broken;
  Lay(broken, {{"quenlor.json", "{targets"}, {"index.html", ""}});
  Targets b = DetectTargets(broken.path());
  ASSERT_EQ(b.Dirs.size(), 1u);
  EXPECT_TRUE(b.Dirs[0].HasIndexHTML);
  EXPECT_TRUE(b.ScanDirs.empty());
}

}  // namespace
}  // namespace quenlor::appdetect
