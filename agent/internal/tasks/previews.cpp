// The native and web previews of a phone app: the compatibility check with
// the verify tool, the probe of the project's Expo setup, the search for a
// Metro server that already serves the project, Metro (or a development
// build) for a native preview, Expo Go on a simulator or emulator, and the
// Expo web server with the phone-frame fakes.
#include <sys/stat.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/internal/tasks/preview_tasks.h"
#include "pkg/base/file.h"
#include "pkg/base/format.h"
#include "pkg/base/json.h"
#include "pkg/base/strings.h"

namespace quenlor::tasks {
namespace {

// Expo's public versions endpoint; the path is Expo's own.
constexpr std::string_view kExpoVersionsURL = "https://api.expo.dev/v2/versions/latest";

// The environment of a preview's dev server.
constexpr std::string_view kServerEnv[] = {
    "unset CI",
    "export BROWSER=none EXPO_NO_TELEMETRY=1 QUENLOR_FRAME_PREVIEW=1",
};

// Installs the packages once, with the package manager of the newest lock
// file kind (bun before yarn before pnpm before npm).
constexpr std::string_view kInstall[] = {
    "pm=npm",
    "[ -f pnpm-lock.yaml ] && pm=pnpm",
    "[ -f yarn.lock ] && pm=yarn",
    "{ [ -f bun.lockb ] || [ -f bun.lock ]; } && pm=bun",
    "[ -d node_modules ] || $pm install || exit 1",
};

std::vector<std::string> serverLines() {
  std::vector<std::string> lines(std::begin(kServerEnv), std::end(kServerEnv));
  return lines;
}

void addInstall(std::vector<std::string>& lines) { lines.insert(lines.end(), std::begin(kInstall), std::end(kInstall)); }

bool isFile(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

std::optional<nlohmann::json> readObject(const std::string& path) {
  auto text = base::ReadFile(path, 4u << 20);
  if (!text) return std::nullopt;
  auto doc = base::ParseJSON(*text);
  if (!doc || !doc->is_object()) return std::nullopt;
  return *doc;
}

// The value of `name` in the first of dependencies and devDependencies that
// has the key; nullptr when neither has it.
const nlohmann::json* dependency(const nlohmann::json& pkg, const char* name) {
  for (const char* section : {"dependencies", "devDependencies"}) {
    auto it = pkg.find(section);
    if (it == pkg.end() || !it->is_object()) continue;
    auto dep = it->find(name);
    if (dep != it->end()) return &*dep;
  }
  return nullptr;
}

bool nonEmptyString(const nlohmann::json* v) { return v && v->is_string() && !v->get<std::string>().empty(); }

// The first run of digits as a number; 0 when there is none or it is too big.
int64_t firstNumber(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && (s[i] < '0' || s[i] > '9')) ++i;
  int64_t n = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    if (n > 100000000) return 0;
    n = n * 10 + (s[i] - '0');
  }
  return n;
}

// A project folder must hold the package.json that its dev server runs.
base::Status needPackageJSON(const std::string& dir) {
  if (!dir.empty() && !isFile(base::JoinPath(dir, "package.json"))) {
    return base::Fail("This folder has no package.json.");
  }
  return base::Ok();
}

base::Status decodeTarget(const Request& r, previewTarget& t) {
  return Decode(r, {{"port", &t.Port}, {"platform", &t.Platform}, {"device", &t.Device}});
}

// The Expo Go script's fetch of the client's version and address for the
// SDK: VER and URL, or the script ends with status 3.
std::string fetchGo(const std::string& platform) {
  const std::string program =
      "let t='';process.stdin.on('data',c=>t+=c).on('end',()=>{let v;try{v=JSON.parse(t)}catch(e){v={}}"
      "const s=((v&&v.data&&v.data.sdkVersions)||{})[process.argv[1]+'.0.0']||{};"
      "const ver=s['" + platform + "ClientVersion'],url=s['" + platform + "ClientUrl'];"
      "if(typeof ver==='string'&&ver&&typeof url==='string'&&url)process.stdout.write(ver+' '+url)})";
  std::string s = "fetch_go() {\n";
  s += "  QLJ=$(curl -fsSL " + ShQuote(kExpoVersionsURL) + ")\n";
  s += "  QLVU=$(printf '%s' \"$QLJ\" | node -e " + ShQuote(program) + " \"$SDK\")\n";
  s += "  VER=${QLVU%% *}\n";
  s += "  URL=${QLVU#* }\n";
  s += "  if [ -z \"$VER\" ] || [ \"$VER\" = \"$QLVU\" ] || [ -z \"$URL\" ]; then echo \"No Expo Go build for SDK $SDK\" >&2; "
       "exit 3; fi\n";
  // The version names a cache file: nothing but a plain version text.
  s += "  case $VER in *[!A-Za-z0-9._-]*|.*) echo \"No Expo Go build for SDK $SDK\" >&2; exit 3 ;; esac\n";
  s += "}\n";
  return s;
}

}  // namespace

base::Result<std::string> previewPort(std::string_view task, int64_t port) {
  if (port < 1024 || port > 65535) {
    return base::Fail(base::Format("%s: pick a port between 1024 and 65535 (got %d)", task, port));
  }
  return std::to_string(port);
}

base::Result<std::string> previewTarget::check(std::string_view task, bool deviceNeeded) const {
  auto port = previewPort(task, Port);
  if (!port) return port;
  if (Platform.empty() && !deviceNeeded) return port;
  if (Platform != "ios" && Platform != "android") {
    return base::Fail(base::Format("%s: platform must be ios or android", task));
  }
  if (Platform == "ios" && base::TrimSpace(Device).empty()) {
    return base::Fail(base::Format("%s: which simulator? (no device sent)", task));
  }
  return port;
}

std::string previewApp::JSON() const {
  nlohmann::ordered_json j;
  j["kind"] = Kind;
  if (SDK != 0) j["sdk"] = SDK;
  return j.dump();
}

previewApp projectApp(const std::string& dir) {
  previewApp app;
  auto pkg = readObject(base::JoinPath(dir, "package.json"));
  if (!pkg) return app;
  const nlohmann::json* expo = dependency(*pkg, "expo");
  if (!nonEmptyString(expo)) return app;
  std::string version;
  if (auto installed = readObject(base::JoinPath(dir, "node_modules/expo/package.json"))) {
    if (auto v = base::GetString(*installed, "version")) version = std::string(base::TrimSpace(*v));
  }
  if (version.empty()) version = expo->get<std::string>();
  app.SDK = firstNumber(version);
  app.Kind = nonEmptyString(dependency(*pkg, "expo-dev-client")) ? "dev-build" : "expo-go";
  return app;
}

base::Result<std::string> verifyScript(const Settings& s) {
  const VerifyLocator& locate = s.Verify;
  if (!locate) return base::Fail(ErrScriptMissing());
  const std::string path = locate();
  if (path.empty() || !isFile(path)) return base::Fail(ErrScriptMissing());
  return path;
}

base::Result<Plan> previewCompat(const Request& r) {
  auto script = verifyScript(r.settings());
  if (!script) return base::Fail(script.error());
  Plan plan;
  plan.Argv = {"node", *script, ".", "--targets=run-app", "--depth=static", "--fix=none"};
  return plan;
}

base::Result<Plan> previewNativeProbe(const Request& r) {
  if (r.Dir.empty()) return base::Fail("open a project first");
  Plan plan;
  plan.Shell = "printf '%s\\n' " + ShQuote(projectApp(r.Dir).JSON());
  return plan;
}

base::Result<Plan> previewNativeFindServer(const Request&) {
  std::string s;
  s += "QLP=$(pwd -P)\n";
  s += "QLW=$(pwd -W 2>/dev/null) || QLW=\n";
  // The folder as it stands in the manifest's JSON text.
  s += "qljs() { printf '%s' \"$1\" | sed 's/[\\\\\"]/\\\\&/g'; }\n";
  s += "QLJP=$(qljs \"$QLP\"); QLJD=$(qljs \"$PWD\")\n";
  s += "QLPORT=8090\n";
  s += "while [ \"$QLPORT\" -le 8109 ]; do\n";
  s += "  QLM=$(curl -s -m 1 -H 'expo-platform: ios' -H 'accept: application/expo+json,application/json' "
       "\"http://127.0.0.1:$QLPORT/\" 2>/dev/null) || QLM=\n";
  s += "  QLM=$(printf '%s' \"$QLM\" | sed 's/\"projectRoot\"[[:space:]]*:[[:space:]]*\"/\"projectRoot\":\"/g')\n";
  s += "  case $QLM in *\"\\\"projectRoot\\\":\\\"$QLJP\\\"\"*|*\"\\\"projectRoot\\\":\\\"$QLJD\\\"\"*) "
       "echo \"QUENLOR_METRO:$QLPORT\"; exit 0 ;; esac\n";
  s += "  if [ -n \"$QLW\" ]; then\n";
  s += "    QLMW=$(printf '%s' \"$QLM\" | sed 's#\\\\\\\\*#/#g')\n";
  s += "    case $QLMW in *\"\\\"projectRoot\\\":\\\"$QLW\\\"\"*) echo \"QUENLOR_METRO:$QLPORT\"; exit 0 ;; esac\n";
  s += "  fi\n";
  s += "  QLPORT=$((QLPORT+1))\n";
  s += "done\n";
  s += "exit 0";
  Plan plan;
  plan.Shell = s;
  return plan;
}

base::Result<Plan> previewNativeServer(const Request& r) {
  previewTarget t;
  if (auto st = decodeTarget(r, t); !st) return base::Fail(st.error());
  auto port = t.check(r.Name, false);
  if (!port) return base::Fail(port.error());
  if (auto st = needPackageJSON(r.Dir); !st) return base::Fail(st.error());
  std::string serve = "exec npx expo start --port " + *port;
  if (!t.Platform.empty() && !r.Dir.empty() && projectApp(r.Dir).Kind == "dev-build") {
    if (base::TrimSpace(t.Device).empty()) {
      return base::Fail(base::Format("%s: which device? (no device sent)", r.Name));
    }
    serve = "exec npx expo run:" + t.Platform + " --device " + ShQuote(t.Device) + " --port " + *port;
  }
  auto lines = serverLines();
  addInstall(lines);
  lines.push_back(serve);
  Plan plan;
  plan.Shell = base::Join(lines, '\n');
  return plan;
}

base::Result<Plan> previewExpoGoOpen(const Request& r) {
  previewTarget t;
  if (auto st = decodeTarget(r, t); !st) return base::Fail(st.error());
  auto port = t.check(r.Name, true);
  if (!port) return base::Fail(port.error());
  if (r.Dir.empty()) return base::Fail("open a project first");
  const previewApp app = projectApp(r.Dir);
  if (app.Kind == "other") return base::Fail("this isn't an Expo project, so Expo Go can't open it");
  if (app.SDK == 0) return base::Fail("couldn\u2019t tell which Expo SDK this project uses");
  const std::string sdk = std::to_string(app.SDK);
  const std::string url = ShQuote("exp://127.0.0.1:" + *port);

  std::string s = "{\nset -e\nSDK=" + sdk + "\n";
  s += fetchGo(t.Platform);
  if (t.Platform == "ios") {
    s += "UDID=" + ShQuote(t.Device) + "\n";
    s += "QLHAVE=\n";
    s += "if QLAPP=$(xcrun simctl get_app_container \"$UDID\" host.exp.Exponent 2>/dev/null); then\n";
    s += "  QLV=$(plutil -extract CFBundleShortVersionString raw \"$QLAPP/Info.plist\" 2>/dev/null) || QLV=\n";
    s += "  if [ -n \"$QLV\" ] && [ \"${QLV%%.*}\" = \"$SDK\" ]; then QLHAVE=1; fi\n";
    s += "fi\n";
    s += "if [ -z \"$QLHAVE\" ]; then\n";
    s += "  echo \"Installing Expo Go for SDK $SDK\u2026\"\n";
    s += "  QLC=\"$HOME/.expo/ios-simulator-app-cache\"\n";
    s += "  QLGO=\n";
    s += "  for f in \"$QLC\"/Expo-Go-" + sdk + ".*.app; do if [ -d \"$f\" ]; then QLGO=$f; fi; done\n";
    s += "  if [ -z \"$QLGO\" ]; then\n";
    s += "    fetch_go\n";
    s += "    mkdir -p \"$QLC\"\n";
    s += "    QLGO=\"$QLC/Expo-Go-$VER.tar.app\"\n";
    s += "    rm -rf \"$QLGO.part\" \"$QLGO.part.tar.gz\"\n";
    s += "    curl -fsSL -o \"$QLGO.part.tar.gz\" \"$URL\"\n";
    s += "    mkdir -p \"$QLGO.part\"\n";
    s += "    tar -xz -f \"$QLGO.part.tar.gz\" -C \"$QLGO.part\"\n";
    s += "    rm -f \"$QLGO.part.tar.gz\"\n";
    s += "    rm -rf \"$QLGO\"\n";
    s += "    mv \"$QLGO.part\" \"$QLGO\"\n";
    s += "  fi\n";
    s += "  xcrun simctl install \"$UDID\" \"$QLGO\"\n";
    s += "fi\n";
    s += "xcrun simctl openurl \"$UDID\" " + url + "\n";
  } else {
    s += "SERIAL=emulator-5554\n";
    s += "if command -v adb >/dev/null 2>&1; then ADB=adb; else "
         "ADB=\"${ANDROID_HOME:-${ANDROID_SDK_ROOT:-$HOME/Library/Android/sdk}}/platform-tools/adb\"; fi\n";
    s += "\"$ADB\" -s \"$SERIAL\" reverse tcp:" + *port + " tcp:" + *port + "\n";
    s += "QLV=$(\"$ADB\" -s \"$SERIAL\" shell dumpsys package host.exp.exponent 2>/dev/null | "
         "sed -n 's/.*versionName=\\([0-9]*\\).*/\\1/p' | head -n 1) || QLV=\n";
    s += "if [ \"$QLV\" != \"$SDK\" ]; then\n";
    s += "  echo \"Installing Expo Go for SDK $SDK\u2026\"\n";
    s += "  QLC=\"$HOME/.expo/android-apk-cache\"\n";
    s += "  QLGO=\n";
    s += "  for f in \"$QLC\"/Expo-Go-" + sdk + ".*.apk; do if [ -f \"$f\" ]; then QLGO=$f; fi; done\n";
    s += "  if [ -z \"$QLGO\" ]; then\n";
    s += "    fetch_go\n";
    s += "    mkdir -p \"$QLC\"\n";
    s += "    QLGO=\"$QLC/Expo-Go-$VER.apk\"\n";
    s += "    curl -fsSL -o \"$QLGO.part\" \"$URL\"\n";
    s += "    mv -f \"$QLGO.part\" \"$QLGO\"\n";
    s += "  fi\n";
    s += "  \"$ADB\" -s \"$SERIAL\" install -r \"$QLGO\"\n";
    s += "fi\n";
    s += "\"$ADB\" -s \"$SERIAL\" shell am start -a android.intent.action.VIEW -d " + url + " host.exp.exponent\n";
  }
  s += "echo QUENLOR_OPEN:ok\n} 2>&1";
  Plan plan;
  plan.Shell = s;
  return plan;
}

base::Result<Plan> previewWebServer(const Request& r) {
  int64_t portOpt = 0;
  if (auto st = Decode(r, {{"port", &portOpt}}); !st) return base::Fail(st.error());
  auto port = previewPort(r.Name, portOpt);
  if (!port) return base::Fail(port.error());
  if (auto st = needPackageJSON(r.Dir); !st) return base::Fail(st.error());
  auto config = installPreviewFakes();
  if (!config) return base::Fail(config.error());
  auto lines = serverLines();
  lines.push_back("export EXPO_OVERRIDE_METRO_CONFIG=" + ShQuote(*config));
  addInstall(lines);
  lines.push_back("if grep -q '\"web\"[[:space:]]*:' package.json 2>/dev/null; then");
  lines.push_back("  if [ \"$pm\" = yarn ]; then exec yarn web --port " + *port + "; fi");
  lines.push_back("  exec \"$pm\" run web -- --port " + *port);
  lines.push_back("fi");
  lines.push_back("exec npx expo start --web --port " + *port);
  Plan plan;
  plan.Shell = base::Join(lines, '\n');
  return plan;
}

}  // namespace quenlor::tasks
