// The iOS build scripts: their texts against golden files, checked by dash
// and shellcheck, and run for real with /bin/sh in project folders against
// fake Apple and package tools that record how they were called.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "agent/internal/publish/ios.h"
#include "pkg/base/file.h"
#include "pkg/base/process.h"
#include "pkg/base/strings.h"
#include "testsupport/tempdir.h"

namespace quenlor::publish {
namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;

appdetect::Info kind(const std::string& type, bool ios = true) {
  appdetect::Info i;
  i.Type = type;
  i.IOS = ios;
  return i;
}

AppleBuildOpts testFlightOpts() {
  AppleBuildOpts o;
  o.KeyPath = "/Users/me/.appstoreconnect/private_keys/AuthKey_KEY1234567.p8";
  o.KeyID = "KEY1234567";
  o.IssuerID = "69a6de70-03db-47e3-e053-5b8c7c11a4d1";
  o.BuildNumber = "4242";
  o.ReleasedVersion = "1.2";
  return o;
}

AppleBuildOpts installOpts() {
  AppleBuildOpts o;
  o.BuildNumber = "4243";
  o.TeamID = "ABCDE12345";
  o.NonExemptEncryption = true;
  o.Adhoc = true;
  return o;
}

AppleBuildOpts cloudOpts() {
  AppleBuildOpts o;
  o.BuildNumber = "4244";
  o.TeamID = "ABCDE12345";
  o.ReleasedVersion = "2.0";
  o.Options =
      "echo '> Build options: API_URL'; export API_URL='https://api.example.com'; "
      "export EXTRA_PACKAGER_ARGS=\"${EXTRA_PACKAGER_ARGS:+$EXTRA_PACKAGER_ARGS }--reset-cache\"; ";
  return o;
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

base::Output runOrDie(std::vector<std::string> argv) {
  base::Command c;
  c.program = argv[0];
  c.args.assign(argv.begin() + 1, argv.end());
  auto out = base::RunCapture(std::move(c), std::chrono::seconds(60));
  if (!out) {
    ADD_FAILURE() << argv[0] << ": " << out.error().message();
    return {};
  }
  return *out;
}

// ---------------------------------------------------------------------------
// The texts.

struct GoldenCase {
  const char* file;
  std::string script;
};

// The resign command needs the folder of an earlier install build.
std::string resignScript() {
  TempDir project;
  project.Write("ios/build/quenlor-publish/ExportOptions.plist", "<string>release-testing</string>");
  fs::create_directories(project.Join("ios/build/quenlor-publish/App.xcarchive"));
  return localResignCommand(project.path(), kind("expo"), testFlightOpts());
}

// shellcheck runs on every script with all its checks, style included, as
// the scripts the programs carry do. The one-line form needs no exclusion.
// Set QUENLOR_UPDATE_GOLDEN=1 to rewrite the golden files.
TEST(BuildScript, TextsMatchGoldenAndPassDashAndShellcheck) {
  const std::vector<GoldenCase> cases = {
      {"expo-testflight.sh", appleBuildCommand(kind("expo"), testFlightOpts())},
      {"expo-install.sh", appleBuildCommand(kind("expo"), installOpts())},
      {"react-native-testflight.sh", appleBuildCommand(kind("react-native"), testFlightOpts())},
      {"react-native-install.sh", appleBuildCommand(kind("react-native"), installOpts())},
      {"native-ios-testflight.sh", appleBuildCommand(kind("native-ios"), testFlightOpts())},
      {"native-ios-install.sh", appleBuildCommand(kind("native-ios"), installOpts())},
      {"resign.sh", resignScript()},
      {"cloud-expo-committed.sh", appleRemoteScript(kind("expo"), cloudOpts(), true)},
      {"cloud-expo-generated.sh", appleRemoteScript(kind("expo"), cloudOpts(), false)},
      {"cloud-react-native.sh", appleRemoteScript(kind("react-native"), cloudOpts(), false)},
      {"cloud-native-ios.sh", appleRemoteScript(kind("native-ios"), cloudOpts(), false)},
  };
  const std::string dir = std::string(QUENLOR_BUILDSCRIPT_GOLDEN);
  const char* update = std::getenv("QUENLOR_UPDATE_GOLDEN");
  const bool rewrite = update != nullptr && std::string(update) == "1";
  std::vector<std::string> files;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    ASSERT_FALSE(c.script.empty());
    EXPECT_EQ(c.script.find('\n'), std::string::npos) << "a script is one line";
    const std::string path = dir + "/" + c.file;
    // The golden file holds the line and a line feed.
    if (rewrite) {
      ASSERT_TRUE(base::WriteFileAtomic(path, c.script + "\n", 0644));
    }
    EXPECT_EQ(slurp(path), c.script + "\n") << "review the change, then run with QUENLOR_UPDATE_GOLDEN=1";
    auto n = runOrDie({"dash", "-n", "-c", c.script});
    EXPECT_TRUE(n.status.ok()) << n.err;
    files.push_back(path);
  }
  std::vector<std::string> argv = {"shellcheck", "-s", "sh", "--severity=style"};
  argv.insert(argv.end(), files.begin(), files.end());
  auto sc = runOrDie(argv);
  EXPECT_TRUE(sc.status.ok()) << sc.out << sc.err;
  if (rewrite) GTEST_SKIP() << "rewrote the files in " << dir;
}

TEST(BuildScript, KindsAndTeamsThatGiveNoScript) {
  AppleBuildOpts o = cloudOpts();
  struct Case {
    const char* what;
    appdetect::Info info;
    std::string team;
  };
  const Case cases[] = {
      {"android project", kind("native-android"), "ABCDE12345"},
      {"unknown project", kind("unknown"), "ABCDE12345"},
      {"expo without an iPhone target", kind("expo", false), "ABCDE12345"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    o.TeamID = c.team;
    EXPECT_EQ(appleBuildCommand(c.info, o), "");
    EXPECT_EQ(appleRemoteScript(c.info, o, true), "");
  }
  for (const char* team : {"", "abcde12345", "ABCDE1234", "ABCDE123456", "ABCDE'2345"}) {
    SCOPED_TRACE(team);
    o.TeamID = team;
    EXPECT_EQ(appleRemoteScript(kind("react-native"), o, true), "");
    // A build here takes any team, quoted, or finds one.
    EXPECT_NE(appleBuildCommand(kind("react-native"), o), "");
  }
}

TEST(BuildScript, TeamIDValid) {
  const std::pair<std::string_view, bool> cases[] = {
      {"ABCDE12345", true},  {"0123456789", true},  {"ZZZZZZZZZZ", true},   {"abcde12345", false},
      {"ABCDe12345", false}, {"ABCDE1234", false},  {"ABCDE123456", false}, {"", false},
      {"ABCDE 1234", false}, {"ABCDE-1234", false}, {"ABCDE1234\n", false}, {"ÄBCDE1234", false},
  };
  for (const auto& [s, want] : cases) EXPECT_EQ(teamIDValid(s), want) << s;
}

TEST(BuildScript, NextBuildNumber) {
  using namespace std::chrono;
  const system_clock::time_point epoch{seconds(1767225600)};
  struct Case {
    const char* what;
    std::string latest;
    system_clock::time_point now;
    std::string last_used;
    std::string want;
  };
  const auto t = epoch + minutes(1000) + seconds(59);
  const Case cases[] = {
      {"no build on the store", "", t, "", "1000"},
      {"the minute count drops the seconds", "", epoch + seconds(59), "", "0"},
      {"a last part that is no number", "1.x", t, "", "1000"},
      {"a store number below the minute count", "3", t, "", "1000"},
      {"a store number at the minute count", "1000", t, "", "1001"},
      {"a store number above the minute count", "999999999", t, "", "1000000000"},
      {"the last dotted part counts", "1.2.5000", t, "", "5001"},
      {"a signed store number", "+5000", t, "", "5001"},
      {"a negative store number", "-5", t, "", "1000"},
      {"the largest store number", "9223372036854775807", t, "", "9223372036854775808"},
      {"a store number beyond 64 bits", "99999999999999999999", t, "", "1000"},
      {"a clock before 2026", "", epoch - hours(48), "", "0"},
      {"a clock before 2026 with a negative store number", "-7", epoch - hours(48), "", "0"},
      {"the clock at the epoch", "", epoch, "", "0"},
      {"last used above everything", "1000", t, "2000", "2001"},
      {"last used at the minute count", "", t, "1000", "1001"},
      {"last used below the minute count", "", t, "999", "1000"},
      {"last used below the store's", "5000", t, "4000", "5001"},
      {"last used that is no number", "", t, "abc", "1000"},
      {"last used dotted is no number", "", t, "1.5000", "1000"},
      {"last used before 2026", "", epoch - hours(48), "0", "1"},
      {"last used negative", "", epoch - hours(48), "-3", "0"},
      {"last used the largest number", "", t, "9223372036854775807", "9223372036854775808"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(nextAppleBuildNumber(c.latest, c.now, c.last_used), c.want) << c.what;
  }
}

// ---------------------------------------------------------------------------
// The scripts run for real.

// What every fake does first: one line of the log with its name, the folder
// it ran in (relative to the project) and each argument in brackets, then
// the variables named in FAKE_SHOW_ENV. FAKE_FAIL_<what>=<status> makes
// the step <what> fail with that status.
constexpr const char* kFakeHead = R"(#!/bin/sh
{ printf '%s@%s' "${0##*/}" "${PWD#"$FAKE_ROOT"}"; for a in "$@"; do printf ' [%s]' "$a"; done
  for v in $FAKE_SHOW_ENV; do eval "printf ' %s=%s' \"\$v\" \"\${$v-}\""; done; echo; } >> "$FAKE_LOG"
fail() { eval "st=\${FAKE_FAIL_$1:-}"; if [ -n "$st" ]; then echo "$1 failed" >&2; exit "$st"; fi; }
)";

const std::pair<const char*, const char*> kFakes[] = {
    {"xcodebuild", R"(case " $* " in *" -version "*) fail xcodebuild_version; echo 'Xcode 16.0'; exit 0 ;; esac
prev=; out=; arch=
for a in "$@"; do case $prev in -exportPath) out=$a ;; -archivePath) arch=$a ;; esac; prev=$a; done
case " $* " in
  *" -exportArchive "*)
    case $out in */upload) fail xcodebuild_upload ;; *) fail xcodebuild_export ;; esac
    mkdir -p "$out"; [ -n "${FAKE_NO_IPA-}" ] || : > "$out/App.ipa"; echo '** EXPORT SUCCEEDED **' ;;
  *) fail xcodebuild_archive; mkdir -p "$arch"; echo '** ARCHIVE SUCCEEDED **' ;;
esac
)"},
    {"xcrun", ""},
    {"security", R"(case $1 in cms) cat "$4" ;; find-identity) printf '%s\n' "${FAKE_IDENTITY-}" ;; esac
)"},
    {"plutil", R"(v=$(cat); [ -n "$v" ] || exit 1; printf '%s\n' "$v"
)"},
    {"defaults", R"([ -n "${FAKE_DEFAULTS-}" ] || exit 1; printf '%s\n' "$FAKE_DEFAULTS"
)"},
    {"pod", R"(fail pod; mkdir -p Pods/Lib; : > Pods/Lib/Info.plist; : > Podfile.lock
for p in *.xcodeproj; do [ -e "$p" ] && mkdir -p "${p%.xcodeproj}.xcworkspace"; done; exit 0
)"},
    {"npx", R"(fail npx; mkdir -p ios/Gen.xcodeproj ios/Gen ios/GenTests; : > ios/Podfile
printf '%s\n' "${FAKE_PBX-MARKETING_VERSION = 1.0;}" > ios/Gen.xcodeproj/project.pbxproj
: > ios/Gen/Info.plist; : > ios/GenTests/Info.plist
)"},
    {"npm", "fail npm; mkdir -p node_modules\n"},
    {"pnpm", "fail pnpm; mkdir -p node_modules\n"},
    {"yarn", "fail yarn; mkdir -p node_modules\n"},
    {"bun", "fail bun; mkdir -p node_modules\n"},
};

struct Ran {
  base::ExitStatus status;
  std::string out, err;
  std::vector<std::string> calls;  ///< the fakes' log lines, the temp folder as "<tmp>"

  /// The calls of one tool.
  std::vector<std::string> of(std::string_view tool) const {
    std::vector<std::string> r;
    for (const auto& c : calls) {
      if (base::HasPrefix(c, std::string(tool) + "@")) r.push_back(c);
    }
    return r;
  }
};

class ScriptRun : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const auto& [name, body] : kFakes) {
      const std::string p = tmp.Write("bin/" + std::string(name), std::string(kFakeHead) + body);
      ASSERT_EQ(chmod(p.c_str(), 0755), 0);
    }
    fs::create_directories(home);
    fs::create_directories(project);
  }

  /// Writes a file of the project.
  void put(const std::string& rel, const std::string& content = "") const { tmp.Write("p/" + rel, content); }
  bool has(const std::string& rel) const { return base::ExistsNoFollow(project + "/" + rel); }
  /// Sets a project file's modification time to that many seconds ago.
  void age(const std::string& rel, int seconds_ago) const {
    timespec ts[2];
    clock_gettime(CLOCK_REALTIME, &ts[0]);
    ts[0].tv_sec -= seconds_ago;
    ts[1] = ts[0];
    ASSERT_EQ(utimensat(AT_FDCWD, (project + "/" + rel).c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << rel;
  }
  void git(std::vector<std::string> args) const {
    std::vector<std::string> argv = {"git", "-C", project, "-c", "user.name=t", "-c", "user.email=t@example.com"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = runOrDie(argv);
    ASSERT_TRUE(r.status.ok()) << r.err;
  }

  Ran run(const std::string& script, const std::vector<std::string>& env = {}) const {
    base::Command c;
    c.program = "/bin/sh";
    c.args = {"-c", script};
    c.dir = project;
    c.env = std::vector<std::string>{"PATH=" + tmp.Join("bin") + ":/usr/bin:/bin", "HOME=" + home,
                                     "FAKE_ROOT=" + project, "FAKE_LOG=" + log, "LC_ALL=C.UTF-8"};
    c.env->insert(c.env->end(), env.begin(), env.end());
    Ran r;
    auto out = base::RunCapture(std::move(c), std::chrono::seconds(60));
    if (!out) {
      ADD_FAILURE() << out.error().message();
      return r;
    }
    r.status = out->status;
    r.out = out->out;
    r.err = out->err;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) {
      for (size_t at; (at = line.find(tmp.path())) != std::string::npos;) line.replace(at, tmp.path().size(), "<tmp>");
      r.calls.push_back(line);
    }
    std::remove(log.c_str());
    return r;
  }

  /// A fresh Expo project: package.json only, not a repository.
  void expoProject() const { put("package.json", "{}"); }

  TempDir tmp;
  const std::string home = tmp.Join("home");
  const std::string project = tmp.Join("p");
  const std::string log = tmp.Join("calls.log");
};

// The whole TestFlight build of a fresh Expo project, step by step.
TEST_F(ScriptRun, ExpoTestFlightBuildRunsEveryStepInOrder) {
  expoProject();
  AppleBuildOpts o = testFlightOpts();
  o.TeamID = "ABCDE12345";
  Ran r = run(appleBuildCommand(kind("expo"), o), {"FAKE_SHOW_ENV=CI"});
  ASSERT_TRUE(r.status.ok()) << r.out << r.err;
  EXPECT_EQ(r.out,
            "> Dependencies changed - installing...\n"
            "> Generating the iOS project (expo prebuild)...\n"
            "Version 1.0 is already on the App Store, so this build is version 1.3.\n"
            "Archiving Gen for the App Store (team ABCDE12345, build 4242)…\n"
            "** ARCHIVE SUCCEEDED **\n"
            "Exporting signed .ipa…\n"
            "** EXPORT SUCCEEDED **\n"
            "Uploading build 4242 to App Store Connect…\n"
            "** EXPORT SUCCEEDED **\n"
            "Uploaded build 4242. It appears in TestFlight after Apple processes it.\n");
  EXPECT_EQ(r.err, "");
  const std::string keys =
      " [-authenticationKeyPath] [/Users/me/.appstoreconnect/private_keys/AuthKey_KEY1234567.p8]"
      " [-authenticationKeyID] [KEY1234567] [-authenticationKeyIssuerID] [69a6de70-03db-47e3-e053-5b8c7c11a4d1]";
  EXPECT_EQ(
      r.calls,
      (std::vector<std::string>{
          "xcodebuild@ [-version] CI=1",
          "npm@ [install] CI=1",
          "npx@ [expo] [prebuild] [-p] [ios] [--no-install] CI=1",
          "pod@/ios [install] CI=1",
          "xcodebuild@ [-workspace] [ios/Gen.xcworkspace] [-scheme] [Gen] [-configuration] [Release]"
          " [-destination] [generic/platform=iOS] [-archivePath]"
          " [ios/build/quenlor-publish/App.xcarchive] [-allowProvisioningUpdates]" +
              keys +
              " [DEVELOPMENT_TEAM=ABCDE12345] [CURRENT_PROJECT_VERSION=4242] [MARKETING_VERSION=1.3] [archive] CI=1",
          "xcodebuild@ [-exportArchive] [-archivePath] [ios/build/quenlor-publish/App.xcarchive]"
          " [-exportPath] [ios/build/quenlor-publish/export] [-exportOptionsPlist]"
          " [ios/build/quenlor-publish/ExportOptions.plist] [-allowProvisioningUpdates]" +
              keys + " CI=1",
          "xcodebuild@ [-exportArchive] [-archivePath] [ios/build/quenlor-publish/App.xcarchive]"
          " [-exportPath] [ios/build/quenlor-publish/upload] [-exportOptionsPlist]"
          " [ios/build/quenlor-publish/UploadOptions.plist] [-allowProvisioningUpdates]" +
              keys + " CI=1",
      }));
  EXPECT_TRUE(has("node_modules/.quenlor-deps"));
  // The plist list leaves out pods, tests and the build's own folder.
  EXPECT_EQ(slurp(project + "/ios/build/quenlor-publish/plists.txt"), "ios/Gen/Info.plist\n");
  const std::string plist_head =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n<dict>\n"
      "\t<key>method</key>\n\t<string>app-store-connect</string>\n"
      "\t<key>signingStyle</key>\n\t<string>automatic</string>\n"
      "\t<key>uploadSymbols</key>\n\t<true/>\n"
      "\t<key>manageAppVersionAndBuildNumber</key>\n\t<false/>\n"
      "\t<key>teamID</key>\n\t<string>ABCDE12345</string>\n"
      "\t<key>destination</key>\n\t<string>";
  EXPECT_EQ(slurp(project + "/ios/build/quenlor-publish/ExportOptions.plist"),
            plist_head + "export</string>\n</dict>\n</plist>\n");
  EXPECT_EQ(slurp(project + "/ios/build/quenlor-publish/UploadOptions.plist"),
            plist_head + "upload</string>\n</dict>\n</plist>\n");
  EXPECT_TRUE(has("ios/build/quenlor-publish/export/App.ipa"));
  // Nothing to sign again after a TestFlight build.
  EXPECT_EQ(localResignCommand(project, kind("expo"), o), "");
}

// An install build, then its re-sign; and what the re-sign needs.
TEST_F(ScriptRun, InstallBuildThenResign) {
  put("Podfile");
  put("App.xcodeproj/project.pbxproj", "MARKETING_VERSION = 1.0;\n");
  put("Pods/x");
  put("Podfile.lock");
  put("App/Info.plist");
  const AppleBuildOpts o = installOpts();
  EXPECT_EQ(localResignCommand(project, kind("native-ios"), o), "") << "before any build";

  Ran r = run(appleBuildCommand(kind("native-ios"), o));
  ASSERT_TRUE(r.status.ok()) << r.out << r.err;
  EXPECT_EQ(r.out,
            "Archiving App for the App Store (team ABCDE12345, build 4243)…\n"
            "** ARCHIVE SUCCEEDED **\n"
            "Signing it for your iPhones…\n"
            "** EXPORT SUCCEEDED **\n"
            "Signed for direct install.\n");
  EXPECT_EQ(r.of("pod").size(), 0u) << "pods are up to date";
  ASSERT_EQ(r.of("xcodebuild").size(), 3u);
  EXPECT_EQ(r.of("xcodebuild")[1],
            "xcodebuild@ [-project] [./App.xcodeproj] [-scheme] [App] [-configuration] [Release] [-destination]"
            " [generic/platform=iOS] [-archivePath] [./build/quenlor-publish/App.xcarchive]"
            " [-allowProvisioningUpdates] [DEVELOPMENT_TEAM=ABCDE12345] [CURRENT_PROJECT_VERSION=4243] [archive]");
  EXPECT_EQ(r.of("xcodebuild")[2],
            "xcodebuild@ [-exportArchive] [-archivePath] [./build/quenlor-publish/App.xcarchive] [-exportPath]"
            " [./build/quenlor-publish/export] [-exportOptionsPlist] [./build/quenlor-publish/ExportOptions.plist]"
            " [-allowProvisioningUpdates]");
  const std::string opts = slurp(project + "/build/quenlor-publish/ExportOptions.plist");
  EXPECT_NE(opts.find("<string>release-testing</string>"), std::string::npos) << opts;
  EXPECT_EQ(opts.find("app-store-connect"), std::string::npos);
  EXPECT_FALSE(has("build/quenlor-publish/ExportOptions.plist.bak"));
  EXPECT_NE(slurp(project + "/build/quenlor-publish/UploadOptions.plist").find("app-store-connect"), std::string::npos);

  const std::string resign = localResignCommand(project, kind("native-ios"), testFlightOpts());
  ASSERT_NE(resign, "");
  EXPECT_EQ(resign.find("export CI=1"), std::string::npos);
  ASSERT_EQ(unlink((project + "/build/quenlor-publish/export/App.ipa").c_str()), 0);
  r = run(resign);
  ASSERT_TRUE(r.status.ok()) << r.out << r.err;
  EXPECT_EQ(r.out,
            "Signing your last build again for your iPhones…\n** EXPORT SUCCEEDED **\nSigned for direct install.\n");
  EXPECT_EQ(r.calls,
            (std::vector<std::string>{
                "xcodebuild@ [-version]",
                "xcodebuild@ [-exportArchive] [-archivePath] [./build/quenlor-publish/App.xcarchive] [-exportPath]"
                " [./build/quenlor-publish/export] [-exportOptionsPlist] [./build/quenlor-publish/ExportOptions.plist]"
                " [-allowProvisioningUpdates] [-authenticationKeyPath]"
                " [/Users/me/.appstoreconnect/private_keys/AuthKey_KEY1234567.p8] [-authenticationKeyID] [KEY1234567]"
                " [-authenticationKeyIssuerID] [69a6de70-03db-47e3-e053-5b8c7c11a4d1]",
            }));
  EXPECT_TRUE(has("build/quenlor-publish/export/App.ipa"));
  EXPECT_EQ(localResignCommand(project, kind("expo"), o), "") << "an Expo project's build is under ios";

  fs::remove_all(project + "/build/quenlor-publish/App.xcarchive");
  EXPECT_EQ(localResignCommand(project, kind("native-ios"), o), "") << "without the archive";
}

// Which installer runs, and the marker written only after an install that worked.
TEST_F(ScriptRun, DependencyInstallAndItsMarker) {
  put("ios/Podfile");
  put("ios/App.xcodeproj/project.pbxproj");
  put("ios/Pods/x");
  put("ios/Podfile.lock");
  const std::string script = appleBuildCommand(kind("react-native"), installOpts());
  struct Case {
    const char* lock;
    const char* tool;
  };
  for (const Case c : {Case{"pnpm-lock.yaml", "pnpm"}, Case{"yarn.lock", "yarn"}, Case{"bun.lockb", "bun"},
                       Case{"bun.lock", "bun"}, Case{nullptr, "npm"}}) {
    SCOPED_TRACE(c.tool);
    fs::remove_all(project + "/node_modules");
    for (const char* f : {"package.json", "pnpm-lock.yaml", "yarn.lock", "bun.lockb", "bun.lock"}) {
      std::remove((project + "/" + f).c_str());
    }
    put("package.json", "{}");
    if (c.lock != nullptr) put(c.lock);
    // Everything older than the pods, so that only the install is due.
    age("package.json", 300);
    if (c.lock != nullptr) age(c.lock, 100);

    // A failed install leaves no marker and does not end the build.
    Ran r = run(script, {"FAKE_FAIL_" + std::string(c.tool) + "=7"});
    EXPECT_TRUE(r.status.ok()) << r.out << r.err;
    EXPECT_EQ(r.of(c.tool), (std::vector<std::string>{std::string(c.tool) + "@ [install]"}));
    EXPECT_NE(r.out.find("> Dependencies changed - installing...\n"), std::string::npos);
    EXPECT_FALSE(has("node_modules/.quenlor-deps"));
    EXPECT_EQ(r.of("pod").size(), 0u);

    // So the next build installs again, and then writes the marker.
    r = run(script);
    EXPECT_TRUE(r.status.ok()) << r.out << r.err;
    EXPECT_EQ(r.of(c.tool).size(), 1u);
    EXPECT_TRUE(has("node_modules/.quenlor-deps"));

    // The one after that has nothing to install.
    r = run(script);
    EXPECT_TRUE(r.status.ok()) << r.out << r.err;
    EXPECT_EQ(r.calls, r.of("xcodebuild"));
    EXPECT_EQ(r.out.find("Dependencies changed"), std::string::npos);
  }

  // A marker from a package manager counts, and a newer lock file outdates it.
  fs::remove_all(project + "/node_modules");
  put("node_modules/.package-lock.json");
  age("node_modules/.package-lock.json", 50);
  Ran r = run(script);
  EXPECT_EQ(r.of("npm").size(), 0u) << "package.json is older than the marker";
  put("package-lock.json");
  r = run(script);
  EXPECT_EQ(r.of("npm").size(), 1u) << "package-lock.json is newer than the marker";
  // The newest marker decides: an old one beside it does not.
  put("node_modules/.yarn-integrity");
  age("node_modules/.yarn-integrity", 500);
  age("node_modules/.quenlor-deps", 500);
  age("package-lock.json", 200);
  age("node_modules/.package-lock.json", 100);
  r = run(script);
  EXPECT_EQ(r.of("npm").size(), 0u);
}

// When pod install runs, for React Native and Expo (ios/Podfile) and for a
// native project (its own Podfile).
TEST_F(ScriptRun, PodsRunWhenOutOfDate) {
  put("package.json", "{}");
  put("node_modules/.quenlor-deps");
  put("ios/Podfile");
  put("ios/App.xcodeproj/project.pbxproj");
  age("package.json", 300);
  age("node_modules/.quenlor-deps", 200);
  const std::string rn = appleBuildCommand(kind("react-native"), installOpts());

  Ran r = run(rn);
  ASSERT_TRUE(r.status.ok()) << r.out << r.err;
  EXPECT_EQ(r.of("pod"), (std::vector<std::string>{"pod@/ios [install]"})) << "no Pods folder";
  EXPECT_NE(r.out.find("> Pods changed - running pod install...\n"), std::string::npos);
  // pod install made the workspace, which the build then uses.
  EXPECT_NE(r.of("xcodebuild")[1].find("[-workspace] [ios/App.xcworkspace] [-scheme] [App]"), std::string::npos);
  r = run(rn);
  EXPECT_EQ(r.of("pod").size(), 0u) << "Podfile.lock is newer than package.json";
  put("yarn.lock");
  age("ios/Podfile.lock", 100);
  r = run(rn);
  EXPECT_EQ(r.of("pod").size(), 1u) << "yarn.lock is newer than Podfile.lock";
  put("bun.lock");
  age("yarn.lock", 200);
  age("ios/Podfile.lock", 50);
  r = run(rn);
  EXPECT_EQ(r.of("pod").size(), 0u) << "bun.lock does not count for pods";
  std::remove((project + "/ios/Podfile.lock").c_str());
  r = run(rn);
  EXPECT_EQ(r.of("pod").size(), 1u) << "no Podfile.lock";

  // A native project.
  fs::remove_all(project);
  put("App.xcodeproj/project.pbxproj");
  const std::string native = appleBuildCommand(kind("native-ios"), installOpts());
  r = run(native);
  EXPECT_EQ(r.of("pod").size(), 0u) << "no Podfile";
  put("Podfile");
  r = run(native);
  EXPECT_EQ(r.of("pod"), (std::vector<std::string>{"pod@ [install]"}));
  EXPECT_NE(r.out.find("> Pods out of date - running pod install...\n"), std::string::npos);
  r = run(native);
  EXPECT_EQ(r.of("pod").size(), 0u);
  age("Podfile.lock", 100);
  r = run(native);
  EXPECT_EQ(r.of("pod").size(), 1u) << "Podfile is newer than Podfile.lock";
}

// A local Expo build generates the project when git names no file under
// ios (missing, ignored, or no repository), and keeps a committed one.
TEST_F(ScriptRun, ExpoIosFolderIgnoredIsGeneratedCommittedIsKept) {
  expoProject();
  put("node_modules/.quenlor-deps");
  put(".gitignore", "ios/\nnode_modules/\n");
  put("ios/Old.xcodeproj/project.pbxproj");
  put("ios/Podfile");
  git({"init", "-q"});
  git({"add", "-A"});
  git({"commit", "-qm", "app"});
  const std::string script = appleBuildCommand(kind("expo"), installOpts());

  Ran r = run(script);
  ASSERT_TRUE(r.status.ok()) << r.out << r.err;
  EXPECT_EQ(r.of("npx").size(), 1u) << "the ignored ios folder is made again";
  EXPECT_NE(r.out.find("> Generating the iOS project (expo prebuild)...\n"), std::string::npos);

  fs::remove_all(project + "/ios");
  put(".gitignore", "node_modules/\nios/Pods/\nios/build/\n");
  put("ios/App.xcodeproj/project.pbxproj");
  put("ios/Podfile");
  git({"add", "-A"});
  git({"commit", "-qm", "ios"});
  r = run(script);
  ASSERT_TRUE(r.status.ok()) << r.out << r.err;
  EXPECT_EQ(r.of("npx").size(), 0u);
  EXPECT_EQ(r.of("pod"), (std::vector<std::string>{"pod@/ios [install]"}));
  EXPECT_NE(r.of("xcodebuild")[1].find("[ios/App.xcworkspace]"), std::string::npos);
}

// The version: raised above the released one when the project's is not
// greater; the Info.plist files refer to MARKETING_VERSION here (PlistBuddy
// is missing), so the project file gives it.
TEST_F(ScriptRun, VersionBump) {
  struct Case {
    const char* released;
    const char* project;
    const char* newv;  ///< "" when nothing changes
  };
  const Case cases[] = {
      {"1.2", "1.2.0", "1.3"}, {"1.2", "1.2", "1.3"},      {"1.9", "1.10", ""},
      {"1.9", "1.8", "1.10"},  {"2.0.9", "1.0", "2.0.10"}, {"", "1.0", ""},
      {"1.0", "", ""},         {"1.2.3", "1.2.4", ""},     {"3", "2.9.9", "4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.released) + " vs " + c.project);
    put("App.xcodeproj/project.pbxproj",
        *c.project == '\0' ? "" : std::string("\t\t\t\tMARKETING_VERSION = \"") + c.project + "\";\n");
    AppleBuildOpts o = installOpts();
    o.ReleasedVersion = c.released;
    Ran r = run(appleBuildCommand(kind("native-ios"), o));
    ASSERT_TRUE(r.status.ok()) << r.out << r.err;
    const std::string line = std::string("Version ") + c.project +
                             " is already on the App Store, so this build is version " + c.newv + ".\n";
    const auto calls = r.of("xcodebuild");
    ASSERT_EQ(calls.size(), 3u) << r.out;
    const std::string& archive = calls[1];
    if (*c.newv != '\0') {
      EXPECT_NE(r.out.find(line), std::string::npos) << r.out;
      EXPECT_NE(
          archive.find(std::string("[CURRENT_PROJECT_VERSION=4243] [MARKETING_VERSION=") + c.newv + "] [archive]"),
          std::string::npos)
          << archive;
    } else {
      EXPECT_EQ(r.out.find("already on the App Store"), std::string::npos) << r.out;
      EXPECT_NE(archive.find("[CURRENT_PROJECT_VERSION=4243] [archive]"), std::string::npos) << archive;
    }
  }
}

// A value with quotes and blanks reaches the tools as one argument.
TEST_F(ScriptRun, QuotedValuesStayOneArgument) {
  put("App.xcodeproj/project.pbxproj");
  AppleBuildOpts o = installOpts();
  o.TeamID = "AB'CD $(touch pwned) \"x\" \\n";
  o.BuildNumber = "1'2$HOME";
  o.KeyPath = "/keys/it's here/AuthKey.p8";
  o.KeyID = "K'1";
  o.IssuerID = "I 2";
  Ran r = run(appleBuildCommand(kind("native-ios"), o));
  ASSERT_TRUE(r.status.ok()) << r.out << r.err;
  EXPECT_FALSE(has("pwned"));
  const auto calls = r.of("xcodebuild");
  ASSERT_EQ(calls.size(), 3u) << r.out;
  const std::string& archive = calls[1];
  EXPECT_NE(archive.find(" [-authenticationKeyPath] [/keys/it's here/AuthKey.p8] [-authenticationKeyID] [K'1]"
                         " [-authenticationKeyIssuerID] [I 2] [DEVELOPMENT_TEAM=AB'CD $(touch pwned) \"x\" \\n]"
                         " [CURRENT_PROJECT_VERSION=1'2$HOME] [archive]"),
            std::string::npos)
      << archive;
  EXPECT_NE(r.out.find("Archiving App for the App Store (team AB'CD $(touch pwned) \"x\" \\n, build 1'2$HOME)…\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(slurp(project + "/build/quenlor-publish/ExportOptions.plist")
                .find("<string>AB'CD $(touch pwned) \"x\" \\n</string>"),
            std::string::npos);
}

// A build without a team id finds one: the project, the provisioning
// profiles, Xcode's accounts, the signing identities, in that order.
TEST_F(ScriptRun, TeamFoundWithoutTeamID) {
  struct Case {
    const char* what;
    const char* pbx;
    const char* profile;  ///< under ~/Library/MobileDevice
    const char* accounts;
    const char* identity;
    const char* want;  ///< "" when none is found
  };
  const Case cases[] = {
      {"the project, quoted", "DEVELOPMENT_TEAM = \"PBX1234567\";", "PROF123456", "teamID = DEFS123456;",
       "1) X \"Apple Development: Me (IDEN123456)\"", "PBX1234567"},
      {"the project", "DEVELOPMENT_TEAM = PBX1234567;", "", "", "", "PBX1234567"},
      {"a profile", "DEVELOPMENT_TEAM = lower12345;", "PROF123456", "teamID = DEFS123456;", "", "PROF123456"},
      {"Xcode's accounts", "", "", "  teamID = \"DEFS123456\";", "1) X \"Me (IDEN123456)\"", "DEFS123456"},
      {"the signing identities", "", "", "", "  1) 0A1B \"Apple Development: Me (IDEN123456)\"", "IDEN123456"},
      {"none", "", "", "teamID = short;", "1) X \"Me\"", ""},
  };
  put("App.xcodeproj/project.pbxproj");
  AppleBuildOpts o = installOpts();
  o.TeamID = "";
  const std::string script = appleBuildCommand(kind("native-ios"), o);
  const std::string profiles = home + "/Library/MobileDevice/Provisioning Profiles";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    put("App.xcodeproj/project.pbxproj", c.pbx);
    fs::remove_all(home + "/Library");
    if (*c.profile != '\0') {
      fs::create_directories(profiles);
      std::ofstream(profiles + "/a.mobileprovision") << c.profile;
    }
    Ran r = run(script, {std::string("FAKE_DEFAULTS=") + c.accounts, std::string("FAKE_IDENTITY=") + c.identity});
    if (*c.want == '\0') {
      EXPECT_EQ(r.status.code, 1);
      EXPECT_EQ(r.out, "No Apple Team ID found for this app.\n");
      EXPECT_EQ(r.of("xcodebuild").size(), 1u) << "only the Xcode check";
      continue;
    }
    ASSERT_TRUE(r.status.ok()) << r.out << r.err;
    EXPECT_NE(r.out.find(std::string("(team ") + c.want + ", build 4243)"), std::string::npos) << r.out;
  }
}

// The first failing step ends the build with its status; nothing after it runs.
TEST_F(ScriptRun, FirstFailingStepEndsTheBuild) {
  struct Case {
    const char* what;
    std::vector<std::string> env;
    bool no_project;
    int status;
    std::string last_line;
    size_t xcodebuild_calls;
  };
  const Case cases[] = {
      {"Xcode not ready",
       {"FAKE_FAIL_xcodebuild_version=69"},
       false,
       1,
       "Xcode isn't ready on this computer (missing, or its license or first-launch setup is waiting).",
       1},
      {"pod install", {"FAKE_FAIL_pod=31"}, false, 31, "> Pods changed - running pod install...", 1},
      {"no Xcode project", {}, true, 1, "No Xcode project found in ios", 1},
      {"the archive",
       {"FAKE_FAIL_xcodebuild_archive=65"},
       false,
       65,
       "Archiving App for the App Store (team ABCDE12345, build 4242)…",
       2},
      {"the export", {"FAKE_FAIL_xcodebuild_export=70"}, false, 70, "Exporting signed .ipa…", 3},
      {"no .ipa", {"FAKE_NO_IPA=1"}, false, 1, "no .ipa produced by export", 3},
      {"the upload", {"FAKE_FAIL_xcodebuild_upload=71"}, false, 71, "Uploading build 4242 to App Store Connect…", 4},
  };
  put("package.json", "{}");
  put("node_modules/.quenlor-deps");
  put("ios/Podfile");
  age("package.json", 100);
  AppleBuildOpts o = testFlightOpts();
  o.TeamID = "ABCDE12345";
  const std::string script = appleBuildCommand(kind("react-native"), o);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(project + "/ios");
    put("ios/Podfile");
    if (!c.no_project) put("ios/App.xcodeproj/project.pbxproj");
    Ran r = run(script, c.env);
    EXPECT_EQ(r.status.code, c.status) << r.out << r.err;
    std::string out = r.out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    EXPECT_EQ(out.substr(out.rfind('\n') + 1), c.last_line) << r.out;
    EXPECT_EQ(r.of("xcodebuild").size(), c.xcodebuild_calls) << base::Join(r.calls, '\n');
  }
}

// The cloud script: options first, no Xcode check, team search or export;
// an Expo project whose ios folder git does not track is generated after
// removing the folder.
TEST_F(ScriptRun, CloudScript) {
  expoProject();
  put("node_modules/.quenlor-deps");
  age("package.json", 100);
  put("ios/Stale.xcodeproj/project.pbxproj");
  put("ios/Stale/Info.plist");
  const std::string archive = tmp.Join("out/App.xcarchive");
  std::vector<std::string> env = {"ARCHIVE=" + archive, "FAKE_SHOW_ENV=CI API_URL"};

  // The generated project's version is above the released one.
  env.push_back("FAKE_PBX=MARKETING_VERSION = 3.0;");
  Ran r = run(appleRemoteScript(kind("expo"), cloudOpts(), false), env);
  env.pop_back();
  ASSERT_TRUE(r.status.ok()) << r.out << r.err;
  EXPECT_EQ(r.out,
            "> Build options: API_URL\n"
            "> Installing packages...\n"
            "> Generating the iOS project (expo prebuild)...\n"
            "> Compiling the app...\n"
            "Archiving Gen for the App Store (team ABCDE12345, build 4244)…\n"
            "** ARCHIVE SUCCEEDED **\n");
  EXPECT_FALSE(has("ios/Stale.xcodeproj"));
  const std::string settings =
      " [CODE_SIGN_STYLE=Manual] [CODE_SIGN_IDENTITY=-] [CODE_SIGNING_REQUIRED=NO] [CODE_SIGNING_ALLOWED=YES]"
      " [AD_HOC_CODE_SIGNING_ALLOWED=YES] [PROVISIONING_PROFILE_SPECIFIER=] [PROVISIONING_PROFILE=] [archive]"
      " CI=1 API_URL=https://api.example.com";
  EXPECT_EQ(r.calls, (std::vector<std::string>{
                         "npx@ [expo] [prebuild] [-p] [ios] [--no-install] CI=1 API_URL=https://api.example.com",
                         "pod@/ios [install] CI=1 API_URL=https://api.example.com",
                         "xcodebuild@ [-workspace] [ios/Gen.xcworkspace] [-scheme] [Gen] [-configuration] [Release]"
                         " [-destination] [generic/platform=iOS] [-archivePath] [<tmp>/out/App.xcarchive]"
                         " [DEVELOPMENT_TEAM=ABCDE12345] [CURRENT_PROJECT_VERSION=4244]" +
                             settings,
                     }));
  EXPECT_TRUE(base::IsDir(archive));
  EXPECT_EQ(slurp(home + "/out/work/plists.txt"), "ios/Gen/Info.plist\n");

  // With ios committed, the folder stays and only the pods run; the
  // project's version below the released one is raised.
  fs::remove_all(project + "/ios");
  put("ios/App.xcodeproj/project.pbxproj", "MARKETING_VERSION = 2.0;\n");
  put("ios/Podfile");
  r = run(appleRemoteScript(kind("expo"), cloudOpts(), true), env);
  ASSERT_TRUE(r.status.ok()) << r.out << r.err;
  EXPECT_EQ(r.of("npx").size(), 0u);
  EXPECT_EQ(r.of("pod").size(), 1u);
  EXPECT_NE(r.out.find("Version 2.0 is already on the App Store, so this build is version 2.1.\n"), std::string::npos);
  ASSERT_EQ(r.of("xcodebuild").size(), 1u);
  EXPECT_NE(
      r.of("xcodebuild")[0].find("[CURRENT_PROJECT_VERSION=4244] [MARKETING_VERSION=2.1] [CODE_SIGN_STYLE=Manual]"),
      std::string::npos);
}

}  // namespace
}  // namespace quenlor::publish
