// The Android package tasks and the cloud gate in front of Android builds.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdlib>

#include "agent/internal/appdetect/appdetect.h"
#include "agent/internal/cloudplan/cloudplan.h"
#include "agent/internal/tasks/android.h"
#include "pkg/base/file.h"
#include "pkg/base/format.h"
#include "pkg/base/platform.h"
#include "pkg/base/strings.h"
#include "pkg/base/utf8.h"
#include "pkg/safepath/safepath.h"

namespace quenlor::tasks {

namespace {

constexpr std::array<std::string_view, 5> kAPKSkipDirs = {"node_modules", ".git", ".expo", ".gradle", "Pods"};
constexpr std::string_view kNoProject = "which project? (no project folder)";

bool skipped(std::string_view name) {
  return std::find(kAPKSkipDirs.begin(), kAPKSkipDirs.end(), name) != kAPKSkipDirs.end();
}

bool later(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

// The entries of a folder in byte order; empty when it cannot be read.
std::vector<std::string> sortedEntries(const std::string& dir) {
  return base::ListNames(dir).value_or(std::vector<std::string>{});
}

// Walks below dir in lexical order without following links; visit gets the
// path relative to the walk's root and the entry's own status, and answers
// false to stop the walk. enter decides about sub-folders.
template <typename Enter, typename Visit>
bool walk(const std::string& dir, const std::string& rel, const Enter& enter, const Visit& visit) {
  for (const auto& name : sortedEntries(dir)) {
    const std::string path = dir + "/" + name;
    const std::string relPath = rel.empty() ? name : rel + "/" + name;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      if (enter(name) && !walk(path, relPath, enter, visit)) return false;
      continue;
    }
    if (!visit(relPath, st)) return false;
  }
  return true;
}

std::string forwardSlashes(std::string s) {
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

// The Gradle wrapper of the current folder: the batch one under a Windows
// shell when it exists.
std::string gradleWrapperChoice() {
  return "{ GRADLEW=./gradlew; if " + std::string(kWindowsShellTest) +
         " && [ -f gradlew.bat ]; then GRADLEW=./gradlew.bat; fi; }";
}

std::string projectDir(const std::string& project, const std::string& appDir) {
  return appDir.empty() ? project : base::JoinPath(project, appDir);
}

// The name of the project folder made safe for a file name: every character
// other than an ASCII letter, digit, "_" or "-" becomes "_" (one per
// character, also for characters of several bytes).
std::string safeName(std::string_view name) {
  std::string out;
  for (size_t i = 0; i < name.size();) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    const size_t len = base::DecodeRune(name.substr(i)).second;
    bool ok = len == 1 && c < 0x80 && (std::isalnum(c) || c == '_' || c == '-');
    out += ok ? static_cast<char>(c) : '_';
    i += len;
  }
  return out;
}

base::Result<Plan> apkBuild(const Request& req) {
  auto app = androidApp(req.Dir);
  if (!app) return base::Fail(app.error());
  auto script = cloudAndroidGate(req.settings(), projectDir(req.Dir, app->appDir), app->kind != "native-android",
                                 inAppDir(app->appDir, apkBuildScript(app->kind)));
  if (!script) return base::Fail(script.error());
  return ShellPlan(*script);
}

base::Result<Plan> apkStatus(const Request& req) { return ShellPlan("echo " + ShQuote(apkStatusLine(req.Dir))); }

base::Result<Plan> apkSaveToDownloads(const Request& req) {
  if (req.Dir.empty()) return base::Fail(std::string(kNoProject));
  const auto info = appdetect::Detect(req.Dir);
  const std::string root = projectDir(req.Dir, info.AppDir);
  const std::string found = findAPK(root);
  if (found.empty()) return base::Fail("There\u2019s no APK yet. Build it first.");
  const std::string source = base::JoinPath(root, found);
  auto target = savedAPKPath(req.Dir);
  if (!target) return base::Fail(target.error());
  return ShellPlan("mkdir -p " + ShQuote(forwardSlashes(base::DirName(*target))) + " && cp " +
                   ShQuote(forwardSlashes(source)) + " " + ShQuote(forwardSlashes(*target)) + " && printf %s " +
                   ShQuote(*target));
}

base::Result<Plan> apkRevealSaved(const Request& req) {
  auto path = savedAPKPath(req.Dir);
  if (!path) return base::Fail(path.error());
  if (!base::FileExists(*path)) return base::Fail("The saved APK isn\u2019t in Downloads any more. Save it again.");
  return ArgvPlan(revealArgv(*path));
}

base::Result<Plan> playBundle(const Request& req) {
  auto app = androidApp(req.Dir);
  if (!app) return base::Fail(app.error());
  const PlaySigningHook& sign = req.settings().PlaySigning;
  if (!sign) return base::Fail("Publishing isn\u2019t turned on on this computer.");
  auto home = sign();
  if (!home)
    return base::Fail(base::Error("Couldn\u2019t prepare the upload key: " + home.error().message(), home.error()));
  auto script = cloudAndroidGate(req.settings(), projectDir(req.Dir, app->appDir), true,
                                 inAppDir(app->appDir, playBundleScript(app->kind)));
  if (!script) return base::Fail(script.error());
  if (home->empty()) return ShellPlan(*script);
  const std::string folder = base::DirName(*home);
  const std::string name = folder.substr(folder.rfind('/') + 1);
  const bool signing = base::HasPrefix(name, kSigningFolderPrefix) &&
                       base::FileExists(base::JoinPath(folder, kSigningLease));
  Plan plan = ShellPlan(signing ? leasedScript(folder, *home, *script) : *script);
  plan.Env.push_back("GRADLE_USER_HOME=" + *home);
  return plan;
}

}  // namespace

base::Result<AndroidApp> androidApp(const std::string& project) {
  if (project.empty()) return base::Fail(std::string(kNoProject));
  const auto info = appdetect::Detect(project);
  if (!info.Android) return base::Fail(std::string(kNotAndroid));
  std::string kind = info.Type == "native-ios" ? "native-android" : info.Type;
  if (kind != "expo" && kind != "react-native" && kind != "native-android") {
    return base::Fail(std::string(kNotAndroid));
  }
  return AndroidApp{kind, forwardSlashes(info.AppDir)};
}

std::string inAppDir(const std::string& appDir, const std::string& script) {
  if (appDir.empty()) return script;
  return "cd " + ShQuote(appDir) + " || exit 1; " + script;
}

std::string findAPK(const std::string& root) {
  std::string best;
  struct timespec bestTime {};
  walk(
      root, "", [](const std::string& name) { return !skipped(name); },
      [&](const std::string& rel, const struct stat& st) {
        if (!base::HasSuffix(rel, ".apk")) return true;
        auto parts = base::Split(rel, '/');
        const size_t n = parts.size();
        if (n < 4 || (parts[n - 2] != "release" && parts[n - 2] != "debug") || parts[n - 3] != "apk" ||
            parts[n - 4] != "outputs") {
          return true;
        }
        if (best.empty() || later(st.st_mtim, bestTime)) {
          best = rel;
          bestTime = st.st_mtim;
        }
        return true;
      });
  return best;
}

bool sourceNewerThan(const std::string& root, const struct stat& apk) {
  bool newer = false;
  walk(
      root, "", [](const std::string& name) { return name != "build" && !skipped(name); },
      [&](const std::string&, const struct stat& st) {
        if (S_ISREG(st.st_mode) && later(st.st_mtim, apk.st_mtim)) newer = true;
        return !newer;
      });
  return newer;
}

std::string apkStatusLine(const std::string& project) {
  const std::string none = "QUENLOR_APK_STATUS:none";
  if (project.empty()) return none;
  const auto info = appdetect::Detect(project);
  const std::string root = projectDir(project, info.AppDir);
  const std::string found = findAPK(root);
  if (found.empty()) return none;
  struct stat st;
  if (stat(base::JoinPath(root, found).c_str(), &st) != 0) return none;
  const std::string appDir = forwardSlashes(info.AppDir);
  const std::string path = appDir.empty() ? found : appDir + "/" + found;
  return "QUENLOR_APK_STATUS:" + path + "|" + std::to_string(static_cast<long long>(st.st_mtim.tv_sec)) + "|" +
         (sourceNewerThan(root, st) ? "1" : "0");
}

base::Result<std::string> savedAPKPath(const std::string& project) {
  auto home = base::HomeDir();
  if (!home) return base::Fail("couldn\u2019t find your Downloads folder on this computer");
  const std::string clean = safepath::Clean(project);
  std::string last = clean.substr(clean.rfind('/') == std::string::npos ? 0 : clean.rfind('/') + 1);
  std::string name = last.empty() || last == "." || last == "/" ? "app" : safeName(last);
  return base::JoinPath(base::JoinPath(*home, "Downloads"), name + ".apk");
}

std::string apkBuildScript(const std::string& kind) {
  const std::string wrapper = gradleWrapperChoice();
  if (kind == "expo") {
    return "{ [ -d android ] || npx expo prebuild -p android; } && (cd android && " + wrapper +
           " && \"$GRADLEW\" assembleRelease)";
  }
  if (kind == "react-native") return "(cd android && " + wrapper + " && \"$GRADLEW\" assembleRelease)";
  return "DIR=.; [ -f android/gradlew ] && DIR=android; (cd \"$DIR\" && " + wrapper + " && \"$GRADLEW\" assembleDebug)";
}

std::string playBundleScript(const std::string& kind) {
  std::string s = kind == "expo" ? "if [ ! -d android ]; then npx expo prebuild -p android; fi" : "true";
  s += " || exit $?; ";
  s += "DIR=.; if [ -f android/gradlew ]; then DIR=android; fi; cd \"$DIR\" || exit 1; ";
  s += "echo " + ShQuote("Building signed release App Bundle\u2026") + "; ";
  s += gradleWrapperChoice() + "; \"$GRADLEW\" :app:bundleRelease || exit $?; ";
  s += "AAB=; for f in app/build/outputs/bundle/release/*.aab; do if [ -f \"$f\" ]; then AAB=\"$f\"; break; fi; done; ";
  s += "if [ -z \"$AAB\" ]; then echo \"no .aab produced\"; exit 1; fi; echo \"Built $AAB\"";
  return s;
}

std::string leasedScript(const std::string& folder, const std::string& home, const std::string& script) {
  const std::string lease = ShQuote(base::JoinPath(folder, kSigningLease));
  const std::string gone =
      "echo " + ShQuote("Couldn\u2019t prepare the upload key: its signing folder is gone. Start the build again.") +
      "; exit 1";
  // flock -o keeps the lock in flock itself, so that no process the build
  // leaves running (a Gradle daemon) holds the lease after the build.
  const std::string inner = "rm -f " + ShQuote(base::JoinPath(folder, kSigningPending)) + "; [ -f " +
                            ShQuote(base::JoinPath(home, "gradle.properties")) + " ] || { " + gone + "; }; " + script;
  return "if command -v flock >/dev/null 2>&1 && ! " + std::string(kWindowsShellTest) + "; then [ -f " + lease +
         " ] || { " + gone + "; }; flock -s -o " + lease + " sh -c " + ShQuote(inner) +
         "; QL_RC=$?; flock -n -x " + lease + " rm -rf " + ShQuote(folder) + " 2>/dev/null; exit $QL_RC; fi\n" +
         script;
}

std::vector<std::string> revealArgv(const std::string& path) {
  // xdg-open cannot select a file; it opens the folder that holds it (a
  // file given to it would be opened, that is installed, not shown).
  return {"xdg-open", base::DirName(path)};
}

base::Result<std::string> cloudAndroidGate(const Settings& s, const std::string& project, bool release,
                                           const std::string& script) {
  auto note = s.AndroidCheck ? s.AndroidCheck(project, release) : cloudplan::AndroidCheck({}, project, release);
  if (!note) return base::Fail(note.error());
  std::string out = script;
  if (cloudplan::Managed() && base::FileExists(s.CloudAndroidTools)) {
    out = ShQuote(s.CloudAndroidTools) + " || exit 1\n" + out;
  }
  if (!note->empty()) out = "echo " + ShQuote(*note) + "; " + out;
  return out;
}

void registerAndroidPackageTasks(Tasks& t) {
  t.Register("apk-build", apkBuild);
  t.Register("apk-status", apkStatus);
  t.Register("apk-save-to-downloads", apkSaveToDownloads);
  t.Register("apk-reveal-saved", apkRevealSaved);
  t.Register("play-bundle", playBundle);
}

}  // namespace quenlor::tasks
