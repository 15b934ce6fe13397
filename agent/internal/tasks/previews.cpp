// The native and web previews of a phone app: the compatibility check with
// the verify tool, the probe of the project's Expo setup, the search for a
// Metro server that already serves the project, Metro (or a development
// build) for a native preview, Expo Go on a simulator or emulator, and the
// Expo web server with the phone-frame fakes.
#include <sys/stat.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/internal/tasks/preview_scripts.h"
#include "agent/internal/tasks/preview_tasks.h"
#include "pkg/base/file.h"
#include "pkg/base/format.h"
#include "pkg/base/json.h"
#include "pkg/base/strings.h"

namespace quenlor::tasks {
namespace {

// A carried script by its file name under previewscripts/. Every name asked
// for is one the build carries.
std::string script(std::string_view name) {
  for (size_t i = 0; i < previewscripts::kEntryCount; ++i) {
    const previewscripts::Entry& e = previewscripts::kEntries[i];
    if (e.path && name == e.path) return std::string(reinterpret_cast<const char*>(e.data), e.size);
  }
  return "echo 'this agent was built without the preview script " + std::string(name) + "' >&2; exit 70\n";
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
  if (!dir.empty() && !base::IsFile(base::JoinPath(dir, "package.json"))) {
    return base::Fail("This folder has no package.json.");
  }
  return base::Ok();
}

base::Status decodeTarget(const Request& r, previewTarget& t) {
  return Decode(r, {{"port", &t.Port}, {"platform", &t.Platform}, {"device", &t.Device}});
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
  return base::EncodeJSON(j);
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
  if (path.empty() || !base::IsFile(path)) return base::Fail(ErrScriptMissing());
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
  Plan plan;
  plan.Shell = script("find_server.sh");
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
  Plan plan;
  plan.Shell = script("server_env.sh") + script("install_packages.sh") + serve;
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
  // The script's values, then the fetch of Expo Go's address and the
  // platform's steps, every error ending it.
  std::string s = "{\nset -e\nSDK=" + std::to_string(app.SDK) + "\nQLPLATFORM=" + t.Platform + "\nQLPORT=" + *port +
                  "\nQLURL=" + ShQuote("exp://127.0.0.1:" + *port) + "\n";
  if (t.Platform == "ios") s += "UDID=" + ShQuote(t.Device) + "\n";
  s += script("expo_go_fetch.sh");
  s += script(t.Platform == "ios" ? "expo_go_ios.sh" : "expo_go_android.sh");
  s += "} 2>&1";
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
  Plan plan;
  plan.Shell = script("server_env.sh") + "export EXPO_OVERRIDE_METRO_CONFIG=" + ShQuote(*config) + "\n" +
               script("install_packages.sh") + "QLPORT=" + *port + "\n" + script("web_start.sh");
  return plan;
}

}  // namespace quenlor::tasks
