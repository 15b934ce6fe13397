// Simulator builds and device installs: scripts that build the app and put
// it on an iOS simulator, an Android emulator or a connected phone.
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include <re2/re2.h>

#include "agent/internal/appdetect/appdetect.h"
#include "agent/internal/tasks/android.h"
#include "pkg/base/file.h"
#include "pkg/base/format.h"
#include "pkg/base/strings.h"

namespace quenlor::tasks {

namespace {

const RE2& uuidRe() {
  static const RE2* re = new RE2("^[0-9A-Fa-f]{8}-([0-9A-Fa-f]{4}-){3}[0-9A-Fa-f]{12}$");
  return *re;
}
const RE2& deviceIDRe() {
  static const RE2* re = new RE2("^[A-Za-z0-9][A-Za-z0-9._:-]*$");
  return *re;
}
const RE2& teamIDRe() {
  static const RE2* re = new RE2("^[A-Za-z0-9]{1,20}$");
  return *re;
}

const std::string kWinTest(kWindowsShellTest);

// The UUID on a line of "simctl list devices".
constexpr std::string_view kUUIDGrep = "grep -oE '[0-9A-Fa-f]{8}-([0-9A-Fa-f]{4}-){3}[0-9A-Fa-f]{12}' | head -n 1";

// netstat rows of TCP listeners on the port in $PORT.
std::string winListenRows() {
  return "netstat -ano 2>/dev/null | awk -v p=\":$PORT\" '$1 == \"TCP\" && $3 ~ /:0$/ && length($2) >= length(p) && "
         "substr($2, length($2) - length(p) + 1) == p { found = 1 } END { exit !found }'";
}

// Tries to listen on the port on all addresses, then on 127.0.0.1: exits 0
// at the first EADDRINUSE, 1 when both listens went otherwise.
constexpr std::string_view kNodePortProbe =
    "node -e 'const net = require(\"net\"); const port = Number(process.argv[1]); const hosts = [undefined, "
    "\"127.0.0.1\"]; let i = 0; const next = () => { if (i >= hosts.length) process.exit(1); const h = hosts[i++]; "
    "const s = net.createServer(); s.once(\"error\", (e) => { if (e.code === \"EADDRINUSE\") process.exit(0); next(); "
    "}); s.listen(port, h, () => s.close(next)); }; next();' \"$PORT\"";

std::string makePortInUse() {
  return "{ if " + kWinTest + "; then " + winListenRows() + " || " + std::string(kNodePortProbe) +
         "; else lsof -iTCP:\"$PORT\" -sTCP:LISTEN -t >/dev/null 2>&1; fi; }";
}

std::string makeResolveUDID() {
  // The simulator that the system's streaming program (…/iossim --udid X)
  // shows, as its line in the booted list names it.
  const std::string streamed =
      "W=$(ps -A -o args= 2>/dev/null | awk '$1 ~ /\\/iossim$/ { for (k = 2; k < NF; k++) if ($k == \"--udid\") { "
      "print $(k + 1); exit } }'); if [ -n \"$W\" ]; then UDID=$(xcrun simctl list devices booted 2>/dev/null | "
      "grep -F -e \"($W)\" -e \"$W (\" | " +
      std::string(kUUIDGrep) + "); fi";
  return "UDID=; i=1; while [ \"$i\" -le 90 ]; do UDID=; if [ -n \"$QUENLOR_SIM\" ] && [ \"$i\" -lt 60 ]; then if "
         "xcrun simctl list devices booted 2>/dev/null | grep -qF -- \"$QUENLOR_SIM\"; then UDID=\"$QUENLOR_SIM\"; "
         "fi; else " +
         streamed +
         "; if [ -z \"$UDID\" ] && [ \"$i\" -ge 45 ]; then UDID=$(xcrun simctl list devices booted "
         "2>/dev/null | grep '(Booted)' | " +
         std::string(kUUIDGrep) + "); fi; fi; [ -n \"$UDID\" ] && break; " + SleepCmd(1) + "; i=$((i+1)); done; :";
}

std::string makeResolveSerial() {
  const std::string pick =
      "SERIAL=$(adb devices 2>/dev/null | tr -d '\\r' | awk '$2 == \"device\" && $1 ~ /^emulator-/ { if ($1 == "
      "\"emulator-5554\") e = $1; else if (f == \"\") f = $1 } END { if (e != \"\") print e; else print f }')";
  const std::string boot =
      "[ -z \"$SERIAL\" ] || BOOTED=$(adb -s \"$SERIAL\" shell getprop sys.boot_completed 2>/dev/null | tr -d '\\r')";
  return "SERIAL=; BOOTED=; " + RetryLoop(60, pick, "[ -n \"$SERIAL\" ]") + "; " +
         RetryLoop(240, boot, "{ [ -z \"$SERIAL\" ] || [ \"$BOOTED\" = 1 ]; }");
}

std::string makeFreePort() {
  return "PORT=8082; while [ \"$PORT\" -lt 8200 ] && " + makePortInUse() + "; do PORT=$((PORT+1)); done";
}

std::string makeTeamResolveAuto() {
  const std::string profiles =
      "for d in \"$HOME/Library/Developer/Xcode/UserData/Provisioning Profiles\" \"$HOME/Library/MobileDevice/"
      "Provisioning Profiles\"; do [ -n \"$TEAM\" ] && break; for f in \"$d\"/*.mobileprovision; do [ -f \"$f\" ] || "
      "continue; TEAM=$(security cms -D -i \"$f\" 2>/dev/null | plutil -extract TeamIdentifier.0 raw - 2>/dev/null); "
      "[ -n \"$TEAM\" ] && break; done; done";
  const std::string xcode =
      "[ -n \"$TEAM\" ] || TEAM=$(defaults read com.apple.dt.Xcode DVTDeveloperAccountManagerAppleIDLists 2>/dev/null "
      "| grep -oE 'teamID = [A-Z0-9]{10}' | head -n 1 | sed 's/teamID = //')";
  const std::string identity =
      "[ -n \"$TEAM\" ] || TEAM=$(security find-identity -v -p codesigning 2>/dev/null | grep -oE '\\([A-Z0-9]{10}\\)' "
      "| head -n 1 | tr -d '()')";
  return "TEAM=; " + profiles + "; " + xcode + "; " + identity + "; true";
}

// The dependency install when package.json or a lock file changed since
// the last one; a failed install does not stop the script.
const std::string kDepsRefresh =
    "{ if [ -f package.json ]; then QENM=; for f in node_modules/.quenlor-deps node_modules/.package-lock.json "
    "node_modules/.modules.yaml node_modules/.yarn-state.yml node_modules/.yarn-integrity; do if [ -e \"$f\" ] && { [ "
    "-z \"$QENM\" ] || [ \"$f\" -nt \"$QENM\" ]; }; then QENM=\"$f\"; fi; done; QENI=; if [ -z \"$QENM\" ]; then "
    "QENI=1; else for f in package.json package-lock.json yarn.lock pnpm-lock.yaml bun.lockb bun.lock; do if [ -e "
    "\"$f\" ] && [ \"$f\" -nt \"$QENM\" ]; then QENI=1; fi; done; fi; if [ -n \"$QENI\" ]; then echo \"> Dependencies "
    "changed - installing...\"; if [ -f pnpm-lock.yaml ]; then pnpm install; elif [ -f yarn.lock ]; then yarn "
    "install; elif [ -f bun.lockb ] || [ -f bun.lock ]; then bun install; else npm install; fi && mkdir -p "
    "node_modules && touch "
    "node_modules/.quenlor-deps && echo \"[quenlor] packages done\"; fi; fi; :; }";

const std::string kPodsRefresh =
    "{ if [ -f ios/Podfile ]; then if [ ! -d ios/Pods ] || [ ! -f ios/Podfile.lock ] || [ package.json -nt "
    "ios/Podfile.lock ] || [ package-lock.json -nt ios/Podfile.lock ] || [ yarn.lock -nt ios/Podfile.lock ] || [ "
    "pnpm-lock.yaml -nt ios/Podfile.lock ] || [ bun.lockb -nt ios/Podfile.lock ]; then echo \"> Pods changed - running "
    "pod install...\"; (cd ios && pod install); fi; fi; }";

const std::string kNativePods =
    "{ if [ -f Podfile ] && { [ ! -d Pods ] || [ ! -f Podfile.lock ] || [ Podfile -nt Podfile.lock ]; }; then echo \"> "
    "Pods out of date - running pod install...\"; pod install; fi; }";
const std::string kNativePodsClean = "([ -f Podfile ] && rm -rf Pods Podfile.lock && pod install || true)";

const std::string kXcodeTarget =
    "{ WS=; for f in *.xcworkspace; do if [ -e \"$f\" ]; then WS=\"$f\"; break; fi; done\n"
    "if [ -n \"$WS\" ]; then FLAG=-workspace; NAME=\"$WS\"; else NAME=; for f in *.xcodeproj; do if [ -e \"$f\" ]; "
    "then "
    "NAME=\"$f\"; break; fi; done; FLAG=-project; fi\n"
    "SCHEME=$(basename \"$NAME\"); SCHEME=\"${SCHEME%.*}\"; }";

// APP: the newest *.app bundle directly in the products folder.
std::string newestApp(std::string_view products) {
  const std::string mtime = "{ stat -c %Y \"$a\" 2>/dev/null || stat -f %m \"$a\" 2>/dev/null || date -r \"$a\" +%s; }";
  return "APP=$(for a in " + std::string(products) + "/*.app; do [ -d \"$a\" ] && printf '%s %s\\n' \"$(" + mtime +
         ")\" \"$a\"; done | sort -rn | head -n 1 | cut -d ' ' -f 2-)";
}

std::string bundleID() { return "\"$(plutil -extract CFBundleIdentifier raw \"$APP/Info.plist\")\""; }

// APPID from the app's Gradle file (run in the Gradle folder).
const std::string kReadAppID =
    "APPID=$(sed -n \"s/.*applicationId[^\\\"']*[\\\"']\\([^\\\"']*\\)[\\\"'].*/\\1/p\" app/build.gradle "
    "app/build.gradle.kts 2>/dev/null | head -n 1)";

// Launches APPID on the device that `dev` selects (adb words).
std::string launchAndroidApp(const std::string& dev) {
  return "ACT=$(adb " + dev +
         " shell cmd package resolve-activity --brief -c android.intent.category.LAUNCHER \"$APPID\" 2>/dev/null | tr "
         "-d '\\r' | tail -n 1); case \"$ACT\" in */*) adb " +
         dev + " shell am start -n \"$ACT\" ;; *) adb " + dev +
         " shell monkey -p \"$APPID\" -c android.intent.category.LAUNCHER 1 ;; esac";
}

const std::string kGradleFolder =
    "{ GDIR=.; if [ -f android/gradlew ]; then GDIR=android; fi; cd \"$GDIR\"; } && { GRADLEW=./gradlew; if " +
    kWinTest + " && [ -f gradlew.bat ]; then GRADLEW=./gradlew.bat; fi; }";

std::string launchBlock(const std::string& dev, std::string_view otherwise) {
  return "{ " + kReadAppID + "; if [ -n \"$APPID\" ]; then " + launchAndroidApp(dev) + "; else echo " +
         ShQuote(otherwise) + "; fi; }";
}

std::string join(std::initializer_list<std::string> parts, std::string_view sep) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

std::string teamResolve(const std::string& team) { return team.empty() ? TeamResolveAuto : "TEAM=" + ShQuote(team); }

std::string platformName(const std::string& platform) { return platform == "ios" ? "iOS" : "Android"; }

base::Status platformOf(const std::string& platform) {
  if (platform != "ios" && platform != "android") {
    return base::Fail(base::Format("Pick iOS or Android (got %q)", platform));
  }
  return base::Ok();
}

base::Status checkDeviceID(const std::string& id) {
  if (id.size() > 200 || !RE2::FullMatch(id, deviceIDRe())) {
    return base::Fail(
        base::Format("That phone's id (%q) doesn't look right \u2014 reconnect the phone and try again", id));
  }
  return base::Ok();
}

struct Detected {
  appdetect::Info info;
  std::string prefix;  ///< "cd <app folder> || exit 1; " or empty
};

base::Result<Detected> detectApp(const std::string& dir, const std::string& platform) {
  if (dir.empty()) return base::Fail("Pick a project first");
  auto info = appdetect::Detect(dir);
  if (info.Type == "unknown") {
    std::string clean = dir;
    while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
    std::string base = clean.substr(clean.rfind('/') == std::string::npos ? 0 : clean.rfind('/') + 1);
    return base::Fail(base::Format("No iOS or Android app found in %s (no Xcode, Gradle or Expo project)", base));
  }
  if ((platform == "ios" && !info.IOS) || (platform == "android" && !info.Android)) {
    return base::Fail(base::Format("This %s project doesn't target %s", info.Type, platformName(platform)));
  }
  Detected d{info, ""};
  if (!info.AppDir.empty()) {
    std::string appDir = info.AppDir;
    std::replace(appDir.begin(), appDir.end(), '\\', '/');
    d.prefix = "cd " + ShQuote(appDir) + " || exit 1; ";
  }
  return d;
}

}  // namespace

const std::string PortInUse = makePortInUse();
const std::string ResolveUDID = makeResolveUDID();
const std::string ResolveSerial = makeResolveSerial();
const std::string FreePort = makeFreePort();
const std::string TeamResolveAuto = makeTeamResolveAuto();

std::string NativeTypeFor(const std::string& kind, const std::string& platform) {
  if (kind == "native-ios" || kind == "native-android") return platform == "ios" ? "native-ios" : "native-android";
  return kind;
}

std::string AndroidDeviceName(std::string_view serial) {
  const std::string q = ShQuote(serial);
  return "QENDEV=$(adb devices -l 2>/dev/null | tr -d '\\r' | QENS=" + q +
         " awk '$1 == ENVIRON[\"QENS\"] { for (i = 2; i <= NF; i++) if ($i ~ /^model:/) { sub(/^model:/, \"\", $i); "
         "print $i; exit } }'); [ -n \"$QENDEV\" ] || QENDEV=" +
         q + "; true";
}

std::string SimBuildScript(const std::string& kindIn, const std::string& platform) {
  const std::string kind = NativeTypeFor(kindIn, platform);
  const std::string resolveUDID = "{ " + ResolveUDID + "; }";
  if (kind == "expo" && platform == "android") {
    return join({kDepsRefresh, FreePort, ResolveSerial,
                 "QENDEV=; [ -z \"$SERIAL\" ] || QENDEV=$(adb -s \"$SERIAL\" emu avd name 2>/dev/null | tr -d '\\r' | "
                 "head -n 1)",
                 "npx expo run:android --port \"$PORT\" ${QENDEV:+--device=\"$QENDEV\"}"},
                "; ");
  }
  if ((kind == "expo" || kind == "react-native") && platform == "ios") {
    const std::string run = kind == "expo" ? "npx expo run:ios --port \"$PORT\" ${UDID:+--device=\"$UDID\"}"
                                           : "npx react-native run-ios --port \"$PORT\" ${UDID:+--udid=\"$UDID\"}";
    return join({kDepsRefresh, kPodsRefresh, FreePort, "export RCT_METRO_PORT=\"$PORT\"", resolveUDID, run}, "; ");
  }
  if (kind == "react-native" && platform == "android") {
    return join({kDepsRefresh, FreePort, ResolveSerial,
                 "npx react-native run-android --port \"$PORT\" ${SERIAL:+--deviceId=\"$SERIAL\"}"},
                "; ");
  }
  if (kind == "native-ios" && platform == "ios") {
    return join(
        {resolveUDID, kNativePods, kXcodeTarget, "echo \"Building $SCHEME for ${UDID:-default simulator}\u2026\"",
         "xcodebuild \"$FLAG\" \"$NAME\" -scheme \"$SCHEME\" -configuration Debug -sdk iphonesimulator "
         "-destination \"id=$UDID\" -derivedDataPath build/quenlor build",
         newestApp("build/quenlor/Build/Products/Debug-iphonesimulator"), "xcrun simctl install \"$UDID\" \"$APP\"",
         "xcrun simctl launch --terminate-running-process \"$UDID\" " + bundleID()},
        " && ");
  }
  if (kind == "native-android" && platform == "android") {
    return ResolveSerial + "; " +
           join({kGradleFolder, "env ${SERIAL:+ANDROID_SERIAL=\"$SERIAL\"} \"$GRADLEW\" :app:installDebug",
                 launchBlock("${SERIAL:+-s \"$SERIAL\"}",
                             "Installed \u2014 set applicationId in build.gradle to auto-launch.")},
                " && ");
  }
  return "";
}

std::string DeviceInstallScript(const std::string& kindIn, const std::string& platform, const DeviceInstallOpts& o) {
  const std::string kind = NativeTypeFor(kindIn, platform);
  const std::string dev = ShQuote(o.DeviceID);
  if (kind == "native-ios" && platform == "ios") {
    return join({"{ " + teamResolve(o.TeamID) + "; }", o.Clean ? kNativePodsClean : kNativePods, kXcodeTarget,
                 "xcodebuild \"$FLAG\" \"$NAME\" -scheme \"$SCHEME\" -configuration Release -destination id=" + dev +
                     " -allowProvisioningUpdates DEVELOPMENT_TEAM=\"$TEAM\" -derivedDataPath build/quenlor build",
                 newestApp("build/quenlor/Build/Products/Release-iphoneos"),
                 "xcrun devicectl device install app --device " + dev + " \"$APP\"",
                 "xcrun devicectl device process launch --device " + dev + " " + bundleID()},
                " && ");
  }
  if (kind == "react-native" && platform == "ios") {
    std::string s = teamResolve(o.TeamID) + "; " + kDepsRefresh + "; ";
    s += o.Clean ? "rm -rf ios/Pods ios/Podfile.lock && npx pod-install && " : kPodsRefresh + "; ";
    s += "npx react-native run-ios --udid " + dev +
         " --mode Release --no-packager --extra-params \"-allowProvisioningUpdates DEVELOPMENT_TEAM=$TEAM "
         "CODE_SIGN_STYLE=Automatic\"";
    return s;
  }
  if (kind == "expo" && platform == "ios") {
    std::string s = kDepsRefresh + "; ";
    s += o.Clean ? "npx expo prebuild --clean -p ios && npx pod-install && " : kPodsRefresh + "; ";
    s += "npx expo run:ios --configuration Release --no-bundler --device=" + dev;
    return s;
  }
  if (kind == "react-native" && platform == "android") {
    return join({kDepsRefresh, FreePort, "npx react-native run-android --port \"$PORT\" --deviceId " + dev}, "; ");
  }
  if (kind == "native-android" && platform == "android") {
    return join({kGradleFolder, "\"$GRADLEW\" :app:installDebug", launchBlock("-s " + dev, "Installed.")}, " && ");
  }
  if (kind == "expo" && platform == "android") {
    std::string s = AndroidDeviceName(o.DeviceID) + "; ";
    s += "ABI=$(adb -s " + dev +
         " shell getprop ro.product.cpu.abi 2>/dev/null | tr -d '\\r'); if [ -n \"$ABI\" ]; then export "
         "ORG_GRADLE_PROJECT_reactNativeArchitectures=\"$ABI\"; fi; ";
    s += kDepsRefresh + "; ";
    if (o.Clean) s += "npx expo prebuild --clean -p android && ";
    s += "npx expo run:android --variant release --no-bundler --device=\"$QENDEV\"";
    return s;
  }
  return "";
}

base::Result<std::string> DeviceInstallExitFile(std::string_view deviceID) {
  static const RE2* nonWord = new RE2("[^a-zA-Z0-9]+");
  std::string id(deviceID);
  RE2::GlobalReplace(&id, *nonWord, "_");
  return RuntimeFile("quenlor-install-" + id + ".done");
}

base::Result<Plan> simBuild(const Request& req) {
  SimBuildOpts o;
  if (auto st = Decode(req, {{"platform", &o.Platform}, {"simUdid", &o.SimUDID}}); !st) return base::Fail(st.error());
  if (auto st = platformOf(o.Platform); !st) return base::Fail(st.error());
  auto app = detectApp(req.Dir, o.Platform);
  if (!app) return base::Fail(app.error());
  const std::string script = SimBuildScript(app->info.Type, o.Platform);
  if (script.empty()) {
    return base::Fail(base::Format("This %s project doesn't target %s", app->info.Type, platformName(o.Platform)));
  }
  Plan plan = ShellPlan(app->prefix + script);
  if (o.Platform == "ios" && RE2::FullMatch(o.SimUDID, uuidRe())) plan.Env.push_back("QUENLOR_SIM=" + o.SimUDID);
  return plan;
}

base::Result<Plan> deviceInstall(const Request& req) {
  DeviceInstallOpts o;
  if (auto st = Decode(
          req, {{"platform", &o.Platform}, {"deviceId", &o.DeviceID}, {"clean", &o.Clean}, {"teamId", &o.TeamID}});
      !st) {
    return base::Fail(st.error());
  }
  if (auto st = platformOf(o.Platform); !st) return base::Fail(st.error());
  if (auto st = checkDeviceID(o.DeviceID); !st) return base::Fail(st.error());
  o.TeamID = std::string(base::TrimSpace(o.TeamID));
  if (!o.TeamID.empty() && !RE2::FullMatch(o.TeamID, teamIDRe())) {
    return base::Fail(base::Format("The Apple Team ID %q isn't valid \u2014 fix it in Settings", o.TeamID));
  }
  auto app = detectApp(req.Dir, o.Platform);
  if (!app) return base::Fail(app.error());
  std::string script = DeviceInstallScript(app->info.Type, o.Platform, o);
  if (script.empty()) {
    return base::Fail(base::Format("This %s project doesn't target %s", app->info.Type, platformName(o.Platform)));
  }
  if (o.Platform == "android") {
    auto gated =
        cloudAndroidGate(req.settings(), app->info.AppDir.empty() ? req.Dir : base::JoinPath(req.Dir, app->info.AppDir),
                         false, script);
    if (!gated) return base::Fail(gated.error());
    script = *gated;
  }
  auto exitFile = DeviceInstallExitFile(o.DeviceID);
  if (!exitFile) return base::Fail(exitFile.error());
  if (unlink(exitFile->c_str()) != 0 && errno != ENOENT) {
    return base::Fail(base::PathError("remove", *exitFile, errno));
  }
  return ShellPlan(app->prefix + script, *exitFile);
}

base::Result<Plan> deviceInstallStatus(const Request& req) {
  std::string id;
  if (auto st = Decode(req, {{"deviceId", &id}}); !st) return base::Fail(st.error());
  if (auto st = checkDeviceID(id); !st) return base::Fail(st.error());
  auto exitFile = DeviceInstallExitFile(id);
  if (!exitFile) return base::Fail(exitFile.error());
  auto text = base::ReadFile(*exitFile, 4096);
  if (text) {
    std::string_view t = base::TrimSpace(*text);
    if (!t.empty() && t.front() == '+') t.remove_prefix(1);
    int code = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), code);
    if (!t.empty() && ec == std::errc() && end == t.data() + t.size()) return ShellPlan("echo " + std::to_string(code));
  }
  return ShellPlan(":");
}

void registerDeviceTasks(Tasks& t) {
  t.Register("sim-build", simBuild);
  t.Register("device-install", deviceInstall);
  t.Register("device-install-status", deviceInstallStatus);
}

}  // namespace quenlor::tasks
