#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "agent/internal/tasks/android.h"
#include "agent/internal/tasks/tool_fakes_test.h"
#include "testsupport/scoped_env.h"

namespace quenlor::tasks {
namespace {

using testing::Call;
using testing::Env;
using testing::TaskArgv;
using testing::ToolFakes;
using testsupport::ScopedEnv;
using testsupport::TempDir;

using Args = std::vector<std::string>;

const std::string kExpoPackage = R"({"dependencies":{"expo":"~51.0.0"}})";

void SetMtime(const std::string& path, time_t secs) {
  struct timespec ts[2] = {{secs, 0}, {secs, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), ts, 0), 0) << path;
}

std::string Done(int code) { return std::string(kDoneMarker) + std::to_string(code) + "__"; }

// Tasks over the settings a test fills in.
std::shared_ptr<const Tasks> With(Settings s) { return std::make_shared<const Tasks>(std::move(s)); }

TEST(ApkBuild, EachKindRunsItsGradleBuild) {
  ToolFakes fakes;
  struct Case {
    const char* name;
    std::map<std::string, std::string> files;
    std::string gradlew;  // where the project's wrapper is
    std::vector<Args> npx;
    std::string gradleDir;  // the folder Gradle ran in, below the project
    Args gradle;
  };
  const std::vector<Case> cases = {
      {"expo without an android folder prebuilds first",
       {{"package.json", kExpoPackage}},
       "",
       {{"expo", "prebuild", "-p", "android"}},
       "/android",
       {"assembleRelease"}},
      {"expo with its android folder",
       {{"package.json", kExpoPackage}, {"android/x", ""}},
       "android/gradlew",
       {},
       "/android",
       {"assembleRelease"}},
      {"react-native",
       {{"package.json", "{}"}, {"android/x", ""}},
       "android/gradlew",
       {},
       "/android",
       {"assembleRelease"}},
      {"native Android at the top", {{"settings.gradle", ""}}, "gradlew", {}, "", {"assembleDebug"}},
      {"native iOS with an Android side",
       {{"App.xcodeproj/x", ""}, {"android/settings.gradle", ""}},
       "android/gradlew",
       {},
       "/android",
       {"assembleDebug"}},
      {"an Expo app in apps/mobile",
       {{"package.json", "{}"}, {"apps/mobile/package.json", kExpoPackage}, {"apps/mobile/android/x", ""}},
       "apps/mobile/android/gradlew",
       {},
       "/apps/mobile/android",
       {"assembleRelease"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir project;
    for (const auto& [p, text] : c.files) project.Write(p, text);
    if (!c.gradlew.empty()) ToolFakes::PutGradlew(project, c.gradlew, fakes.gradlew());
    auto run = fakes.RunTask(TaskArgv("apk-build"), project.path());
    EXPECT_EQ(run.code, 0) << run.out;
    EXPECT_NE(run.out.find(Done(0)), std::string::npos);
    std::vector<Args> npx;
    for (const auto& call : run.Of("npx")) npx.push_back(call.args);
    EXPECT_EQ(npx, c.npx);
    auto gradle = run.Of("gradlew");
    ASSERT_EQ(gradle.size(), 1u) << run.out;
    EXPECT_EQ(gradle[0].args, c.gradle);
    EXPECT_EQ(gradle[0].pwd, project.path() + c.gradleDir);
  }
}

TEST(ApkBuild, RefusalsAndFailures) {
  ToolFakes fakes;
  TempDir web;
  web.Write("package.json", R"({"dependencies":{"react":"18"}})");
  TempDir iosOnly;
  iosOnly.Write("App.xcodeproj/project.pbxproj", "");
  for (const auto& [dir, want] :
       std::vector<std::pair<std::string, std::string>>{{"", "which project? (no project folder)"},
                                                        {web.path(), std::string(kNotAndroid)},
                                                        {iosOnly.path(), std::string(kNotAndroid)}}) {
    for (const char* task : {"apk-build", "play-bundle"}) {
      auto got = fakes.tasks->Command(TaskArgv(task), dir, true);
      ASSERT_FALSE(got.has_value()) << task;
      EXPECT_EQ(got.error().message(), want);
    }
  }

  // A failed Gradle run ends the task with its code.
  TempDir rn;
  rn.Write("package.json", "{}");
  ToolFakes::PutGradlew(rn, "android/gradlew", fakes.gradlew());
  auto run = fakes.RunTask(TaskArgv("apk-build"), rn.path(), {{"FAKE_GRADLE_EXIT", "7"}});
  EXPECT_EQ(run.code, 7);
  EXPECT_NE(run.out.find(Done(7)), std::string::npos);
}

TEST(CloudGate, RefusesOrPreparesBeforeTheBuild) {
  ToolFakes fakes;
  TempDir project, image;
  project.Write("package.json", "{}");
  ToolFakes::PutGradlew(project, "android/gradlew", fakes.gradlew());
  std::vector<std::pair<std::string, bool>> asked;
  Settings noted;
  noted.AndroidCheck = [&](const std::string& dir, bool release) -> base::Result<std::string> {
    asked.emplace_back(dir, release);
    return std::string("Note: it's 3.2 GB $(touch noted)");
  };

  // Off a managed computer the image's tools script is never run, even when
  // it is there.
  noted.CloudAndroidTools = fakes.AddAt(image.Join("android tools's.sh"), "exit \"${FAKE_TOOLS_EXIT:-0}\"");
  fakes.tasks = With(std::move(noted));
  {
    ScopedEnv off("QUENLOR_MANAGED", nullptr);
    auto run = fakes.RunTask(TaskArgv("apk-build"), project.path());
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.out.substr(0, run.out.find('\n')), "Note: it's 3.2 GB $(touch noted)");
    EXPECT_TRUE(run.Of("android tools's.sh").empty());
    ASSERT_EQ(run.Of("gradlew").size(), 1u);
  }
  {
    ScopedEnv on("QUENLOR_MANAGED", "1");
    auto run = fakes.RunTask(TaskArgv("apk-build"), project.path());
    EXPECT_EQ(run.code, 0);
    ASSERT_EQ(run.calls.size(), 2u);
    EXPECT_EQ(run.calls[0].tool, "android tools's.sh");
    EXPECT_EQ(run.calls[1].tool, "gradlew");

    auto failed = fakes.RunTask(TaskArgv("apk-build"), project.path(), {{"FAKE_TOOLS_EXIT", "4"}});
    EXPECT_EQ(failed.code, 1);
    EXPECT_TRUE(failed.Of("gradlew").empty());
  }
  EXPECT_FALSE(base::FileExists(project.Join("noted")));
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked[0], std::make_pair(project.path(), true));

  Settings refusing;
  refusing.AndroidCheck = [](const std::string&, bool) -> base::Result<std::string> {
    return base::Fail("This Android build needs about 16 GB of space");
  };
  auto got = With(std::move(refusing))->Command(TaskArgv("apk-build"), project.path(), true);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "This Android build needs about 16 GB of space");
}

TEST(ApkStatus, ReportsTheNewestApkAndNewerSources) {
  ToolFakes fakes;
  TempDir project;
  project.Write("package.json", "{}");
  project.Write("android/x", "");
  auto status = [&] {
    auto run = fakes.RunTask(TaskArgv("apk-status"), project.path(), {}, false);
    EXPECT_EQ(run.code, 0);
    return run.out;
  };
  EXPECT_EQ(status(), "QUENLOR_APK_STATUS:none\n");

  // Never found: below skipped folders or in other output folders.
  for (const char* p : {"node_modules/x/outputs/apk/release/a.apk", "android/.gradle/outputs/apk/debug/a.apk",
                        "android/app/build/outputs/apk/staging/a.apk", "android/app/build/outputs/apk/debug/a.txt"}) {
    project.Write(p, "");
  }
  EXPECT_EQ(status(), "QUENLOR_APK_STATUS:none\n");

  const std::string debug = project.Write("android/app/build/outputs/apk/debug/app-debug.apk", "d");
  const std::string release = project.Write("android/app/build/outputs/apk/release/app-release.apk", "r");
  // Every other file is older than the APKs.
  for (const char* p : {"package.json", "android/x"}) SetMtime(project.Join(p), 1000);
  SetMtime(debug, 2000);
  SetMtime(release, 2000);
  EXPECT_EQ(findAPK(project.path()), "android/app/build/outputs/apk/debug/app-debug.apk") << "equal times: walk order";
  SetMtime(release, 3000);
  EXPECT_EQ(status(), "QUENLOR_APK_STATUS:android/app/build/outputs/apk/release/app-release.apk|3000|0\n");

  // A change inside a build folder is no source change; one outside is.
  SetMtime(project.Write("android/app/build/generated/R.java", ""), 5000);
  SetMtime(project.Write("node_modules/left-pad/index.js", ""), 5000);
  EXPECT_EQ(status(), "QUENLOR_APK_STATUS:android/app/build/outputs/apk/release/app-release.apk|3000|0\n");
  SetMtime(project.Write("App.tsx", ""), 5000);
  EXPECT_EQ(status(), "QUENLOR_APK_STATUS:android/app/build/outputs/apk/release/app-release.apk|3000|1\n");

  EXPECT_EQ(apkStatusLine(""), "QUENLOR_APK_STATUS:none");
  TempDir mono;
  mono.Write("package.json", "{}");
  SetMtime(mono.Write("mobile/package.json", kExpoPackage), 1000);
  SetMtime(mono.Write("mobile/android/app/build/outputs/apk/release/app-release.apk", ""), 4000);
  EXPECT_EQ(apkStatusLine(mono.path()),
            "QUENLOR_APK_STATUS:mobile/android/app/build/outputs/apk/release/"
            "app-release.apk|4000|0");
}

TEST(ApkSave, CopiesIntoDownloadsWhateverTheFolderIsCalled) {
  ToolFakes fakes;
  TempDir home, parent;
  ScopedEnv h("HOME", home.path());
  const std::string name = "it's \"my\" $(touch pwned) `touch pwned2` app\n2";
  const std::string project = parent.Join(name);
  base::MkdirAll(project);
  parent.Write(name + "/package.json", "{}");
  parent.Write(name + "/android/x", "");

  auto none = fakes.tasks->Command(TaskArgv("apk-save-to-downloads"), project, true);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(), "There\u2019s no APK yet. Build it first.");
  auto notSaved = fakes.tasks->Command(TaskArgv("apk-reveal-saved"), project, false);
  ASSERT_FALSE(notSaved.has_value());
  EXPECT_EQ(notSaved.error().message(), "The saved APK isn\u2019t in Downloads any more. Save it again.");

  parent.Write(name + "/android/app/build/outputs/apk/release/app-release.apk", "the app");
  auto run = fakes.RunTask(TaskArgv("apk-save-to-downloads"), project, {}, false);
  const std::string saved = home.Join("Downloads/it_s__my____touch_pwned___touch_pwned2__app_2.apk");
  EXPECT_EQ(run.code, 0);
  EXPECT_EQ(run.out, saved);
  EXPECT_EQ(base::ReadFile(saved).value_or(""), "the app");
  EXPECT_FALSE(base::FileExists(project + "/pwned"));
  EXPECT_FALSE(base::FileExists(project + "/pwned2"));

  // Revealing it opens the Downloads folder.
  auto reveal = fakes.RunTask(TaskArgv("apk-reveal-saved"), project, {}, false);
  EXPECT_EQ(reveal.code, 0);
  ASSERT_EQ(reveal.Of("xdg-open").size(), 1u);
  EXPECT_EQ(reveal.Of("xdg-open")[0].args, Args{home.Join("Downloads")});

  EXPECT_EQ(fakes.tasks->Command(TaskArgv("apk-save-to-downloads"), "", true).error().message(),
            "which project? (no project folder)");
}

TEST(ApkSave, SavedNames) {
  TempDir home;
  ScopedEnv h("HOME", home.path());
  for (const auto& [project, file] :
       std::vector<std::pair<std::string, std::string>>{{"/work/My App (2)", "My_App__2_.apk"},
                                                        {"/work/My App (2)/", "My_App__2_.apk"},
                                                        {"/work/a/../caf\u00e9-app_1", "caf_-app_1.apk"},
                                                        {"/", "app.apk"},
                                                        {".", "app.apk"},
                                                        {"", "app.apk"}}) {
    SCOPED_TRACE(project);
    auto got = savedAPKPath(project);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, home.Join("Downloads/" + file));
  }
}

TEST(PlayBundle, SignsWithThePreparedGradleHome) {
  ToolFakes fakes;
  TempDir project, keys;
  project.Write("package.json", kExpoPackage);

  auto signing = [](PlaySigningHook hook) {
    Settings s;
    s.PlaySigning = std::move(hook);
    return With(std::move(s));
  };
  EXPECT_EQ(signing(nullptr)->Command(TaskArgv("play-bundle"), project.path(), true).error().message(),
            "Publishing isn\u2019t turned on on this computer.");
  auto badKey = signing([]() -> base::Result<std::string> { return base::Fail("decode stored keystore: bad base64"); });
  EXPECT_EQ(badKey->Command(TaskArgv("play-bundle"), project.path(), true).error().message(),
            "Couldn\u2019t prepare the upload key: decode stored keystore: bad base64");

  const std::string gradleHome = keys.Join("it's gradle $(home)");
  fakes.tasks = signing([&]() -> base::Result<std::string> { return gradleHome; });
  auto run = fakes.RunTask(TaskArgv("play-bundle"), project.path(), {{"FAKE_AAB", "1"}});
  EXPECT_EQ(run.code, 0) << run.out;
  auto npx = run.Of("npx");
  ASSERT_EQ(npx.size(), 1u);
  EXPECT_EQ(npx[0].args, (Args{"expo", "prebuild", "-p", "android"}));
  auto gradle = run.Of("gradlew");
  ASSERT_EQ(gradle.size(), 1u);
  EXPECT_EQ(gradle[0].args, Args{":app:bundleRelease"});
  EXPECT_EQ(gradle[0].env, (Env{{"GRADLE_USER_HOME", gradleHome}}));
  EXPECT_NE(run.out.find(
                "Building signed release App Bundle\u2026\nBuilt app/build/outputs/bundle/release/app-release.aab\n"),
            std::string::npos)
      << run.out;

  // No bundle left behind is a failure; without a Gradle home nothing is set.
  fakes.tasks = signing([]() -> base::Result<std::string> { return std::string(); });
  ASSERT_EQ(unlink(project.Join("android/app/build/outputs/bundle/release/app-release.aab").c_str()), 0);
  auto empty = fakes.RunTask(TaskArgv("play-bundle"), project.path());
  EXPECT_EQ(empty.code, 1);
  EXPECT_NE(empty.out.find("no .aab produced"), std::string::npos);
  ASSERT_EQ(empty.Of("gradlew").size(), 1u);
  EXPECT_EQ(empty.Of("gradlew")[0].env, Env{});
}

// A signing folder as the publishing package leaves it for a build.
struct SigningFolder {
  explicit SigningFolder(const TempDir& in) : path(in.Join("quenlor-publish-0123456789abcdef")) {
    in.Write("quenlor-publish-0123456789abcdef/lease", "");
    in.Write("quenlor-publish-0123456789abcdef/build-pending", "");
    in.Write("quenlor-publish-0123456789abcdef/gradle-home/gradle.properties", "android.injected.signing.key.alias=up\n");
  }
  std::string Join(const std::string& rel) const { return path + "/" + rel; }
  std::string path;
};

TEST(PlayBundle, HoldsTheSigningFolderWhileGradleRuns) {
  ToolFakes fakes;
  TempDir project, runtime;
  project.Write("package.json", "{}");
  // The wrapper reports whether the lease is held while it runs.
  fakes.AddAt(project.Join("android/gradlew"),
              R"SH(if flock -n -x "$GRADLE_USER_HOME/../lease" true; then echo "lease free"; else echo "lease held"; fi
[ -e "$GRADLE_USER_HOME/../build-pending" ] && echo "still pending"
mkdir -p app/build/outputs/bundle/release && touch app/build/outputs/bundle/release/app-release.aab
exit "${FAKE_GRADLE_EXIT:-0}")SH");
  struct Case {
    const char* name;
    bool otherHolder;  // another build holds the lease shared meanwhile
    bool propsGone;    // the folder was emptied before the build took it
    const char* exitCode;
    int code;
    bool folderStays;
  };
  for (const Case& c : std::vector<Case>{{"alone: the folder goes at the end", false, false, "0", 0, false},
                                         {"a failed build removes it too", false, false, "7", 7, false},
                                         {"beside another build: the folder stays", true, false, "0", 0, true},
                                         {"a folder emptied meanwhile is refused", false, true, "0", 1, false}}) {
    SCOPED_TRACE(c.name);
    SigningFolder folder(runtime);
    if (c.propsGone) {
      ASSERT_EQ(unlink(folder.Join("gradle-home/gradle.properties").c_str()), 0);
    }
    base::FileLock other;
    if (c.otherHolder) {
      auto held = base::FileLock::Acquire(folder.Join("lease"), false, false);
      ASSERT_TRUE(held.has_value());
      other = std::move(*held);
    }
    const std::string home = folder.Join("gradle-home");
    Settings s;
    s.PlaySigning = [&]() -> base::Result<std::string> { return home; };
    fakes.tasks = With(std::move(s));
    auto run = fakes.RunTask(TaskArgv("play-bundle"), project.path(), {{"FAKE_GRADLE_EXIT", c.exitCode}});
    EXPECT_EQ(run.code, c.code) << run.out << run.err;
    EXPECT_EQ(base::IsDir(folder.path), c.folderStays);
    if (c.propsGone) {
      EXPECT_NE(run.out.find("Couldn\u2019t prepare the upload key: its signing folder is gone. Start the build again."),
                std::string::npos)
          << run.out;
      EXPECT_TRUE(run.Of("gradlew").empty());
    } else {
      ASSERT_EQ(run.Of("gradlew").size(), 1u) << run.out << run.err;
      EXPECT_EQ(run.Of("gradlew")[0].env, (Env{{"GRADLE_USER_HOME", home}}));
      EXPECT_NE(run.out.find("lease held"), std::string::npos) << run.out;
      EXPECT_EQ(run.out.find("still pending"), std::string::npos) << run.out;
    }
    if (c.folderStays) std::filesystem::remove_all(folder.path);
  }

  // A Gradle home outside a signing folder is only used, never removed.
  const std::string plain = runtime.Join("quenlor-publish-plain/gradle-home");
  runtime.Write("quenlor-publish-plain/gradle-home/gradle.properties", "");
  Settings s;
  s.PlaySigning = [&]() -> base::Result<std::string> { return plain; };
  fakes.tasks = With(std::move(s));
  auto run = fakes.RunTask(TaskArgv("play-bundle"), project.path());
  EXPECT_EQ(run.code, 0) << run.out;
  EXPECT_NE(run.out.find("lease free"), std::string::npos) << run.out;
  EXPECT_TRUE(base::IsDir(plain));
}

}  // namespace
}  // namespace quenlor::tasks
