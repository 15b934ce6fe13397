#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <future>

#include "agent/internal/tasks/preview_fakes_test.h"
#include "agent/internal/tasks/preview_tasks.h"
#include "pkg/base/file.h"
#include "pkg/base/strings.h"
#include "testsupport/scoped_env.h"
#include "testsupport/tempdir.h"

namespace quenlor::tasks {
namespace {

using namespace std::chrono_literals;
using testing::CommandError;
using testing::Env;
using testing::Fakes;
using testing::kHostile;
using testing::Slurp;
using testsupport::TempDir;

// Tasks on a computer that counts as a Mac (or not) for the Mac preview.
std::shared_ptr<const Tasks> MacTasks(bool mac) {
  Settings s;
  s.Mac = mac;
  return std::make_shared<const Tasks>(std::move(s));
}

const std::string kPlayerOK =
    R"("family":"phone","fingerprint":"abc123","port":5005,"metroPort":8081,"width":402,"height":874,"insets":[62,0,34,0],"scheme":"dark")";

TEST(MacPreview, OptionRefusals) {
  TempDir t;
  const auto notMac = MacTasks(false);
  struct Case {
    std::string task, opts, want;
  } cases[] = {
      {"preview-mac-build", R"({"family":"tv"})", "preview-mac-build: family must be phone or pad"},
      {"preview-mac-build", R"({})", "preview-mac-build: family must be phone or pad"},
      {"preview-mac-build", R"({"family":"phone","check":"yes"})", "preview-mac-build: bad options: "},
      {"preview-mac-build", R"({"family":"pad"})", "the Native engine runs the app on a Mac; this computer isn't one"},
      {"preview-mac-player", R"({"family":"pad","fingerprint":"","port":5005})",
       "preview-mac-player: which build? (no fingerprint sent)"},
      {"preview-mac-player", R"({"family":"pad","fingerprint":"../x","port":5005})",
       "preview-mac-player: which build? (no fingerprint sent)"},
      {"preview-mac-player", R"({"family":"pad","fingerprint":")" + std::string(129, 'a') + R"("})",
       "preview-mac-player: which build? (no fingerprint sent)"},
      {"preview-mac-player", R"({"family":"phone"})", "preview-mac-player: which build? (no fingerprint sent)"},
      {"preview-mac-player", "{" + kPlayerOK + R"(,"family":"watch"})", "preview-mac-player: family must be phone or pad"},
      {"preview-mac-player", "{" + kPlayerOK + R"(,"port":80})",
       "preview-mac-player: pick a port between 1024 and 65535 (got 80)"},
      {"preview-mac-player", "{" + kPlayerOK + R"(,"metroPort":65536})",
       "preview-mac-player: pick a port between 1024 and 65535 (got 65536)"},
      {"preview-mac-player", "{" + kPlayerOK + R"(,"width":0})", "preview-mac-player: bad device size"},
      {"preview-mac-player", "{" + kPlayerOK + R"(,"width":10001})", "preview-mac-player: bad device size"},
      {"preview-mac-player", "{" + kPlayerOK + R"(,"height":-5})", "preview-mac-player: bad device size"},
      {"preview-mac-player", "{" + kPlayerOK + R"(,"width":"402"})", "preview-mac-player: bad options: "},
      {"preview-mac-player", "{" + kPlayerOK + R"(,"insets":[1,2,3]})",
       "preview-mac-player: insets must be [top, left, bottom, right]"},
      {"preview-mac-player", "{" + kPlayerOK + R"(,"insets":"1,2,3,4"})",
       "preview-mac-player: insets must be [top, left, bottom, right]"},
      {"preview-mac-player", "{" + kPlayerOK + R"(,"insets":[1,-2,3,4]})", "preview-mac-player: bad insets"},
      {"preview-mac-player", "{" + kPlayerOK + R"(,"insets":[1,2,3,10000.5]})", "preview-mac-player: bad insets"},
      {"preview-mac-player", "{" + kPlayerOK + R"(,"insets":[1,"2",3,4]})", "preview-mac-player: bad insets"},
      {"preview-mac-player", "{" + kPlayerOK + R"(,"scheme":"blue"})", "preview-mac-player: scheme must be light or dark"},
      {"preview-mac-player", "{" + kPlayerOK + "}", "the Native engine runs the app on a Mac; this computer isn't one"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.opts);
    const std::string got = CommandError(*notMac, c.task, c.opts, t.path());
    if (base::HasSuffix(c.want, ": ")) {
      EXPECT_TRUE(base::HasPrefix(got, c.want)) << got;
    } else {
      EXPECT_EQ(got, c.want);
    }
  }
  const auto mac = MacTasks(true);
  EXPECT_EQ(CommandError(*mac, "preview-mac-build", R"({"family":"phone"})", ""), "open a project first");
  EXPECT_EQ(CommandError(*mac, "preview-mac-player", "{" + kPlayerOK + "}", ""), "open a project first");
}

TEST(MacPreview, CacheFolderIsUnderTheHomeFolder) {
  testsupport::ScopedEnv home("HOME", "/home/some one");
  auto cache = macPreviewCache();
  ASSERT_TRUE(cache) << cache.error().message();
  EXPECT_EQ(*cache, "/home/some one/Library/Caches/quenlor/native-preview");
}

// The Mac build tools as fakes: each does what the build script needs of it.
void MacFakes(const Fakes& f) {
  f.Add("shasum", "exec sha1sum");
  f.Add("plutil", R"SH(sed -n 's/^CFBundleExecutable=//p' "$4")SH");
  f.Add("clang", R"SH([ -z "$FAKE_NO_CLANG" ] || exit 1
printf '#!/bin/sh\necho "launched:$*|$QUENLOR_PLAYER_SIZE"\n' > "$3"; chmod +x "$3")SH");
  f.Add("codesign", R"SH(if [ -n "$FAKE_BAD_ID" ] && [ "$3" != "-" ]; then exit 1; fi)SH");
  f.Add("security", R"SH(printf '  1) 0A1B "Apple Development: Dev (QWERTY1234)"\n     1 valid identities found\n')SH");
  f.Add("npx", R"SH(case "$*" in "expo prebuild -p ios --no-install")
  mkdir -p ios; printf "platform :ios, '15.1'\ntarget 'MyApp' do\n  use_expo_modules!\n  config = use_native_modules!\nend\n" > ios/Podfile ;;
esac)SH");
  f.Add("pod", R"SH(mkdir -p MyApp.xcworkspace; exit "${FAKE_POD_EXIT:-0}")SH");
  f.Add("xcodebuild", R"SH(dd=; while [ $# -gt 0 ]; do [ "$1" = -derivedDataPath ] && dd=$2; shift; done
[ -z "$FAKE_XCODE_WAIT" ] || { touch "$FAKE_XCODE_WAIT.started"; n=0; while [ ! -e "$FAKE_XCODE_WAIT" ] && [ $n -lt 3000 ]; do /bin/sleep 0.01; n=$((n+1)); done; }
i=0; while [ $i -lt 45 ]; do echo "CompileC /x/f$i.o f$i.m"; echo "note: line $i"; i=$((i+1)); done
if [ -n "$FAKE_XCODEBUILD_EXIT" ]; then echo "f1.m:3: error: one"; echo "f2.m:4: error: two"; exit "$FAKE_XCODEBUILD_EXIT"; fi
app="$dd/Build/Products/Debug-iphoneos/MyApp.app"; mkdir -p "$app/Frameworks/Hermes.framework"
printf 'CFBundleExecutable=MyApp\n' > "$app/Info.plist"; printf 'macho' > "$app/MyApp"; chmod +x "$app/MyApp")SH");
  f.Add("xcrun", R"SH(case "$*" in "--sdk macosx --show-sdk-version") echo 15.2 ;; *) exit 1 ;; esac)SH");
  f.Add("file", R"SH(case "$2" in *.app/MyApp) echo "Mach-O 64-bit executable arm64" ;; *) echo "ASCII text" ;; esac)SH");
  f.Add("vtool", R"SH(out=; while [ $# -gt 1 ]; do [ "$1" = -output ] && out=$2; shift; done; { cat "$1"; printf '+catalyst'; } > "$out")SH");
  f.Add("rsync", R"SH(for a; do src=$dst; dst=$a; done; cp -R "$src." "$dst")SH");
}

// A project of its own and the player files as the agent writes them.
struct MacProject {
  TempDir t;
  std::string dir = t.Join(kHostile);
  std::string cache;
  std::string pl;
  explicit MacProject(const Fakes& f, bool podspec = true, std::string cacheDir = "") {
    cache = cacheDir.empty() ? f.home() + "/Library/Caches/quenlor/native-preview" : cacheDir;
    pl = cache + "/player-0badc0de";
    t.Write(kHostile + "/package.json", R"({"dependencies":{"expo":"~52.0.0"}})");
    t.Write(kHostile + "/app.json", R"({"expo":{"name":"My App","slug":"My-App_2"}})");
    base::MkdirAll(pl);
    base::WriteFileAtomic(pl + "/qnl-launch.c", "int main(void) { return 0; }\n", 0644);
    if (podspec) base::WriteFileAtomic(pl + "/QuenlorMacPlayer.podspec", "Pod::Spec.new\n", 0644);
    base::WriteFileAtomic(pl + "/.complete", "", 0644);
  }
  testing::Run Build(const Fakes& f, bool check, const std::map<std::string, std::string>& vars = {},
            const std::string& family = "phone") const {
    return f.Script(macBuildScript(cache, "0badc0de", family, check), dir, vars);
  }
  std::string Root() const {
    for (const auto& e : std::filesystem::directory_iterator(cache)) {
      const std::string name = e.path().filename().string();
      if (name.size() == 12) return e.path().string();
    }
    return "";
  }
};

std::string After(const std::vector<std::string>& lines, std::string_view prefix) {
  return lines.empty() ? "" : lines[0].substr(prefix.size());
}

TEST(MacPreview, BuildsAnExpoProjectFromACopy) {
  Fakes f;
  MacFakes(f);
  MacProject p(f);
  // Never built: the check prints only the fingerprint.
  auto run = p.Build(f, true);
  EXPECT_EQ(run.code, 0) << run.out;
  const std::string fp = After(run.Lines("QUENLOR_FINGERPRINT:"), "QUENLOR_FINGERPRINT:");
  EXPECT_EQ(fp.size(), 40u) << run.out;
  EXPECT_EQ(run.out, "QUENLOR_FINGERPRINT:" + fp + "\n");

  run = p.Build(f, false, {{"FAKE_BAD_ID", "1"}});
  ASSERT_EQ(run.code, 0) << run.out;
  EXPECT_EQ(run.Lines("QUENLOR_ERROR").size(), 0u);
  EXPECT_EQ(run.Lines("QUENLOR_STEP:"),
            (std::vector<std::string>{"QUENLOR_STEP:Copying the project", "QUENLOR_STEP:Generating the iOS project",
                                      "QUENLOR_STEP:Installing CocoaPods",
                                      "QUENLOR_STEP:Building the app (the first build takes a few minutes)",
                                      "QUENLOR_STEP:Preparing the app for this Mac"}));
  EXPECT_EQ(run.Lines("QUENLOR_PROGRESS:"), (std::vector<std::string>{"QUENLOR_PROGRESS:20", "QUENLOR_PROGRESS:40"}));
  EXPECT_EQ(After(run.Lines("QUENLOR_FINGERPRINT:"), "QUENLOR_FINGERPRINT:"), fp);
  const std::string root = p.Root();
  ASSERT_FALSE(root.empty());
  const std::string out = root + "/apps/phone-" + fp + "-0badc0de";
  EXPECT_EQ(run.Lines("QUENLOR_MAC_APP:"), std::vector<std::string>{"QUENLOR_MAC_APP:" + out + "/MyApp.app"});
  EXPECT_EQ(run.Lines("QUENLOR_MAC_EXE:"), std::vector<std::string>{"QUENLOR_MAC_EXE:" + out + "/MyApp.app/MyApp"});
  EXPECT_EQ(run.Lines("QUENLOR_MAC_LAUNCHER:"), std::vector<std::string>{"QUENLOR_MAC_LAUNCHER:" + p.pl + "/qnl-launch"});
  EXPECT_TRUE(base::FileExists(out + "/.complete"));
  EXPECT_FALSE(base::FileExists(out + ".part"));
  EXPECT_FALSE(base::FileExists(root + "/build.lock"));
  EXPECT_EQ(Slurp(out + "/MyApp.app/MyApp"), "macho+catalyst");
  EXPECT_EQ(::access((out + "/MyApp.app/MyApp").c_str(), X_OK), 0);

  // The project itself is untouched; the copy got a bundle identifier.
  EXPECT_FALSE(base::FileExists(p.dir + "/ios"));
  EXPECT_EQ(Slurp(p.dir + "/app.json"), R"({"expo":{"name":"My App","slug":"My-App_2"}})");
  EXPECT_EQ(Slurp(root + "/src/app.json"),
            "{\n  \"expo\": {\n    \"name\": \"My App\",\n    \"slug\": \"My-App_2\",\n    \"ios\": {\n"
            "      \"bundleIdentifier\": \"dev.quenlor.preview.myapp2\"\n    }\n  }\n}\n");
  EXPECT_EQ(Slurp(root + "/src/ios/Podfile"), "platform :ios, '15.1'\ntarget 'MyApp' do\n  use_expo_modules!\n"
                                              "  pod \"QuenlorMacPlayer\", :path => '" + p.pl + "'\n"
                                              "  config = use_native_modules!\nend\n");

  // The tools were asked as the build needs them.
  auto npx = run.Of("npx");
  ASSERT_EQ(npx.size(), 1u);
  EXPECT_EQ(npx[0].env, (Env{{"CI", "1"}, {"EXPO_NO_TELEMETRY", "1"}}));
  EXPECT_EQ(npx[0].pwd, root + "/src");
  ASSERT_EQ(run.Of("pod").size(), 1u);
  EXPECT_EQ(run.Of("pod")[0].args, std::vector<std::string>{"install"});
  EXPECT_EQ(run.Of("pod")[0].pwd, root + "/src/ios");
  ASSERT_EQ(run.Of("xcodebuild").size(), 1u);
  EXPECT_EQ(run.Of("xcodebuild")[0].args,
            (std::vector<std::string>{"-workspace", "ios/MyApp.xcworkspace", "-scheme", "MyApp", "-configuration", "Debug",
                                      "-destination", "platform=macOS,arch=arm64,variant=Designed for iPad",
                                      "-derivedDataPath", root + "/dd-phone", "CODE_SIGNING_ALLOWED=NO",
                                      "CODE_SIGNING_REQUIRED=NO", "TARGETED_DEVICE_FAMILY=1", "build"}));
  EXPECT_EQ(Slurp(root + "/xcodebuild.rc"), "0\n");
  EXPECT_NE(Slurp(root + "/xcodebuild.log").find("CompileC /x/f44.o"), std::string::npos);
  auto vt = run.Of("vtool");
  ASSERT_EQ(vt.size(), 1u);
  EXPECT_EQ(std::vector<std::string>(vt[0].args.begin(), vt[0].args.begin() + 5),
            (std::vector<std::string>{"-set-build-version", "maccatalyst", "15.0", "15.2", "-replace"}));
  // The identity failed its test: everything is signed ad hoc.
  auto cs = run.Of("codesign");
  ASSERT_GE(cs.size(), 4u);
  bool adhocApp = false;
  for (const auto& c : cs) {
    if (c.args[2] == "Apple Development: Dev (QWERTY1234)") continue;  // the test signature
    EXPECT_EQ(c.args[2], "-") << base::ListText(c.args);
    if (c.args.back() == out + ".part/MyApp.app") adhocApp = true;
  }
  EXPECT_TRUE(adhocApp);

  // Built: the check reports it, and a build finds it at once.
  for (bool check : {true, false}) {
    run = p.Build(f, check);
    EXPECT_EQ(run.code, 0) << run.out;
    EXPECT_EQ(run.out, "QUENLOR_FINGERPRINT:" + fp + "\nQUENLOR_MAC_APP:" + out + "/MyApp.app\nQUENLOR_MAC_EXE:" + out +
                           "/MyApp.app/MyApp\nQUENLOR_MAC_LAUNCHER:" + p.pl + "/qnl-launch\n");
    EXPECT_TRUE(run.Of("xcodebuild").empty());
  }
}

TEST(MacPreview, KeepsTheTwoNewestBuildsAndSyncsTheCopy) {
  Fakes f;
  MacFakes(f);
  MacProject p(f);
  base::WriteFileAtomic(p.dir + "/app.json", R"({"expo":{"slug":"x","ios":{"bundleIdentifier":"com.me.mine"}}})");
  std::vector<std::string> fps;
  for (int i = 0; i < 3; ++i) {
    base::WriteFileAtomic(p.dir + "/package.json", R"({"dependencies":{"expo":"~52.0.)" + std::to_string(i) + "\"}}");
    auto run = p.Build(f, false, {{"QUENLOR_SIGN_IDENTITY", "Dev Id"}});
    ASSERT_EQ(run.code, 0) << run.out;
    fps.push_back(After(run.Lines("QUENLOR_FINGERPRINT:"), "QUENLOR_FINGERPRINT:"));
    // The named identity passed its test and signs the app.
    bool signedApp = false;
    for (const auto& c : run.Of("codesign")) {
      if (base::HasSuffix(c.args.back(), ".part/MyApp.app")) signedApp = c.args[2] == "Dev Id";
    }
    EXPECT_TRUE(signedApp);
    EXPECT_TRUE(run.Of("security").empty());
    if (i > 0) {
      auto rs = run.Of("rsync");
      ASSERT_EQ(rs.size(), 1u);
      EXPECT_EQ(rs[0].args, (std::vector<std::string>{"-a", "--delete", "--exclude=/.git", "--exclude=/ios/Pods",
                                                      "--exclude=/ios/build", "--exclude=/.expo",
                                                      "--exclude=/node_modules/.cache", "--exclude=/ios", p.dir + "/",
                                                      p.Root() + "/src/"}));
    }
  }
  EXPECT_NE(fps[0], fps[1]);
  EXPECT_NE(fps[1], fps[2]);
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(p.Root() + "/apps")) left.push_back(e.path().filename());
  std::sort(left.begin(), left.end());
  std::vector<std::string> want = {"phone-" + fps[1] + "-0badc0de", "phone-" + fps[2] + "-0badc0de"};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(left, want);
  // A bundle identifier of the app's own is kept.
  EXPECT_NE(Slurp(p.Root() + "/src/app.json").find("com.me.mine"), std::string::npos);
  EXPECT_EQ(Slurp(p.Root() + "/src/app.json").find("dev.quenlor.preview."), std::string::npos);

  // A pad build is a build of its own.
  auto run = p.Build(f, false, {}, "pad");
  ASSERT_EQ(run.code, 0) << run.out;
  EXPECT_EQ(run.Of("xcodebuild")[0].args[12], "TARGETED_DEVICE_FAMILY=1,2");
  EXPECT_EQ(run.Of("xcodebuild")[0].args[9], p.Root() + "/dd-pad");
}

TEST(MacPreview, BuildFailures) {
  struct Case {
    std::string name, want;
    std::map<std::string, std::string> vars;
  } cases[] = {
      {"no package.json", "This folder has no package.json.", {}},
      {"no xcodebuild",
       "Xcode isn\u2019t installed. Install it from Computer setup (Quenlor downloads it with your Apple ID), then try "
       "again.", {}},
      {"no pod", "CocoaPods isn\u2019t installed (brew install cocoapods).", {}},
      {"no player", "The Quenlor player files are missing. Update Quenlor on this computer.", {}},
      {"no podspec", "The Quenlor player files are missing. Update Quenlor on this computer.", {}},
      {"pod fails", "pod install failed (see above).", {{"FAKE_POD_EXIT", "1"}}},
      {"xcodebuild fails", "The build failed (log: ", {{"FAKE_XCODEBUILD_EXIT", "65"}}},
      {"no podfile", "No ios/Podfile: this doesn\u2019t look like a React Native app.", {}},
      {"no workspace", "No Xcode workspace after pod install.", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fakes f;
    MacFakes(f);
    MacProject p(f, c.name != "no podspec");
    if (c.name == "no package.json") std::filesystem::remove(p.dir + "/package.json");
    if (c.name == "no xcodebuild") f.Remove("xcodebuild");
    if (c.name == "no pod") f.Remove("pod");
    if (c.name == "no player") std::filesystem::remove(p.pl + "/.complete");
    if (c.name == "no podfile") f.Add("npx", "mkdir -p ios");
    if (c.name == "no workspace") f.Add("pod");
    auto run = p.Build(f, false, c.vars);
    EXPECT_EQ(run.code, 1) << run.out;
    auto errs = run.Lines("QUENLOR_ERROR:");
    ASSERT_EQ(errs.size(), 1u) << run.out;
    EXPECT_TRUE(base::HasPrefix(errs[0], "QUENLOR_ERROR:" + c.want)) << errs[0];
    EXPECT_TRUE(run.Lines("QUENLOR_MAC_APP:").empty());
    const std::string root = p.Root();
    EXPECT_FALSE(base::FileExists(root + "/build.lock")) << c.name;
    if (c.name == "xcodebuild fails") {
      EXPECT_EQ(errs[0], "QUENLOR_ERROR:The build failed (log: " + root + "/xcodebuild.log).");
      EXPECT_NE(run.out.find("f1.m:3: error: one\nf2.m:4: error: two\n"), std::string::npos) << run.out;
      EXPECT_EQ(Slurp(root + "/xcodebuild.rc"), "65\n");
    }
  }
}

TEST(MacPreview, PodFoundInTheUsualFolders) {
  Fakes f;
  MacFakes(f);
  MacProject p(f);
  f.Remove("pod");
  const std::string pod = f.home() + "/.gem/bin/pod";
  f.AddAt(pod, "mkdir -p MyApp.xcworkspace");
  auto run = p.Build(f, false);
  EXPECT_EQ(run.code, 0) << run.out;
  EXPECT_EQ(run.Of("pod").size(), 1u);
}

TEST(MacPreview, AStaleLockIsTakenOver) {
  Fakes f;
  MacFakes(f);
  MacProject p(f);
  // Find the project's key, then leave a lock of a process that has ended.
  ASSERT_EQ(p.Build(f, true).code, 0);
  const std::string root = p.Root();
  pid_t dead = ::fork();
  if (dead == 0) ::_exit(0);
  ASSERT_GT(dead, 0);
  ::waitpid(dead, nullptr, 0);
  base::MkdirAll(root + "/build.lock");
  base::WriteFileAtomic(root + "/build.lock/pid", std::to_string(dead) + "\n", 0644);
  auto run = p.Build(f, false);
  EXPECT_EQ(run.code, 0) << run.out;
  EXPECT_EQ(run.out.find("Waiting for another build"), std::string::npos) << run.out;
  EXPECT_EQ(run.Lines("QUENLOR_MAC_APP:").size(), 1u);
  EXPECT_FALSE(base::FileExists(root + "/build.lock"));
}

TEST(MacPreview, TwoBuildsTogetherBuildOnce) {
  Fakes f;
  MacFakes(f);
  MacProject p(f);
  const std::string gate = p.t.Join("go");
  // The waiting build's pauses are marked so the test knows it waits.
  f.Add("sleep", "touch \"$FAKE_BIN/waited\"; exec /bin/sleep \"$@\"");
  std::map<std::string, std::string> vars = {{"FAKE_XCODE_WAIT", gate}};
  auto first = std::async(std::launch::async, [&] { return p.Build(f, false, vars); });
  ASSERT_TRUE(testsupport::WaitUntil([&] { return base::FileExists(gate + ".started"); }, 30s));
  auto second = std::async(std::launch::async, [&] { return p.Build(f, false, vars); });
  EXPECT_TRUE(testsupport::WaitUntil([&] { return base::FileExists(f.bin() + "/waited"); }, 30s));
  base::WriteFileAtomic(gate, "", 0644);
  testing::Run a = first.get(), b = second.get();
  EXPECT_EQ(a.code, 0) << a.out;
  EXPECT_EQ(b.code, 0) << b.out;
  EXPECT_EQ(a.Of("xcodebuild").size(), 1u);
  EXPECT_TRUE(b.Of("xcodebuild").empty());
  EXPECT_EQ(b.Lines("QUENLOR_STEP:"), std::vector<std::string>{"QUENLOR_STEP:Waiting for another build of this app"});
  EXPECT_EQ(a.Lines("QUENLOR_MAC_APP:"), b.Lines("QUENLOR_MAC_APP:"));
  EXPECT_EQ(b.Lines("QUENLOR_MAC_APP:").size(), 1u);
}

TEST(MacPreview, PlayerStartsTheBuildWithItsSettings) {
  Fakes f;
  MacFakes(f);
  MacProject p(f);
  auto built = p.Build(f, false);
  ASSERT_EQ(built.code, 0) << built.out;
  const std::string fp = After(built.Lines("QUENLOR_FINGERPRINT:"), "QUENLOR_FINGERPRINT:");
  const std::string exe = After(built.Lines("QUENLOR_MAC_EXE:"), "QUENLOR_MAC_EXE:");
  // The built app as a script that shows what it was given.
  base::WriteFileAtomic(exe,
                        "#!/bin/sh\necho \"app:$*|$QUENLOR_PLAYER_PORT|$QUENLOR_PLAYER_SIZE|$QUENLOR_PLAYER_INSETS|"
                        "$QUENLOR_PLAYER_SCHEME|${CI-unset}\"\n",
                        0755);
  macPlayerOpts o;
  o.Family = "phone";
  o.Fingerprint = fp;
  o.Port = 5005;
  o.MetroPort = 8081;
  o.Width = 402.4;
  o.Height = 873.5;
  o.Insets = {61.5, 0, 34.49, 0.5};
  o.Scheme = "light";
  auto run = f.Script(macPlayerScript(p.cache, "0badc0de", o), p.dir, {{"CI", "1"}});
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.out, "launched:" + exe + " -RCT_jsLocation localhost:8081|402x874\n");
  // Without a launcher the app itself is started.
  std::filesystem::remove(p.pl + "/qnl-launch");
  o.Width = 402.5;
  run = f.Script(macPlayerScript(p.cache, "0badc0de", o), p.dir, {{"CI", "1"}});
  EXPECT_EQ(run.out, "app:-RCT_jsLocation localhost:8081|5005|403x874|62,0,34,1|light|unset\n");

  // Another build, or a build that is gone, is refused.
  o.Fingerprint = "feedbeef";
  run = f.Script(macPlayerScript(p.cache, "0badc0de", o), p.dir);
  EXPECT_EQ(run.code, 1);
  EXPECT_EQ(run.err, "This build of the app isn't on the computer any more. Build it again.\n");
  EXPECT_EQ(run.out, "");
}

TEST(MacPreview, LauncherIsOptional) {
  Fakes f;
  MacFakes(f);
  MacProject p(f);
  auto run = p.Build(f, false, {{"FAKE_NO_CLANG", "1"}});
  EXPECT_EQ(run.code, 0) << run.out;
  EXPECT_EQ(run.Lines("QUENLOR_MAC_APP:").size(), 1u);
  EXPECT_TRUE(run.Lines("QUENLOR_MAC_LAUNCHER:").empty());
  EXPECT_FALSE(base::FileExists(p.pl + "/qnl-launch"));
}


TEST(MacPreview, PodfileNamesThePlayerFolderAsOneRubyString) {
  Fakes f;
  MacFakes(f);
  TempDir c;
  const std::string cache = c.Join("ca'che \\ \"#{x}\" $(y)");
  MacProject p(f, true, cache);
  auto run = p.Build(f, false);
  ASSERT_EQ(run.code, 0) << run.out;
  std::string ruby;
  for (char ch : p.pl) {
    if (ch == '\\' || ch == '\'') ruby += '\\';
    ruby += ch;
  }
  EXPECT_NE(Slurp(p.Root() + "/src/ios/Podfile").find("\n  pod \"QuenlorMacPlayer\", :path => '" + ruby + "'\n"),
            std::string::npos)
      << Slurp(p.Root() + "/src/ios/Podfile");
  EXPECT_EQ(run.Lines("QUENLOR_MAC_LAUNCHER:"), std::vector<std::string>{"QUENLOR_MAC_LAUNCHER:" + p.pl + "/qnl-launch"});
}

TEST(MacPreview, BuildTaskWritesTheCarriedPlayerFiles) {
  auto player = macPlayer();
  if (!player) GTEST_SKIP() << "the Mac player files are not carried: " << player.error().message();
  Fakes f;
  MacFakes(f);
  MacProject p(f);
  f.tasks = MacTasks(true);
  testsupport::ScopedEnv home("HOME", f.home());
  const std::string pl = p.cache + "/player-" + player->hash;
  // A check writes nothing.
  auto run = f.Task("preview-mac-build", R"({"family":"phone","check":true})", p.dir);
  EXPECT_EQ(run.code, 0) << run.out;
  EXPECT_EQ(run.Lines("QUENLOR_FINGERPRINT:").size(), 1u) << run.out;
  EXPECT_FALSE(base::FileExists(pl));

  run = f.Task("preview-mac-build", R"({"family":"phone"})", p.dir, {}, true);
  EXPECT_TRUE(base::FileExists(pl + "/.complete"));
  for (const auto& [name, text] : player->files) {
    EXPECT_TRUE(base::FileExists(pl + "/" + name)) << name;
  }
  if (player->files.count("QuenlorMacPlayer.podspec") == 0) {
    // Without the player library no build can serve the preview: the build
    // stops before it copies anything and says so.
    EXPECT_EQ(run.Lines("QUENLOR_ERROR:"), std::vector<std::string>{
                  "QUENLOR_ERROR:The Quenlor player files are missing. Update Quenlor on this computer."});
    EXPECT_NE(run.out.find("__QUENLOR_DONE_1__"), std::string::npos) << run.out;
    EXPECT_TRUE(run.Of("xcodebuild").empty());
  } else {
    EXPECT_NE(run.out.find("__QUENLOR_DONE_0__"), std::string::npos) << run.out;
  }
}

}  // namespace
}  // namespace quenlor::tasks
