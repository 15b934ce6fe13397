// The scaffold task: a new app project made by its template's own generator
// (Expo, React Native, a Gradle wrapper, XcodeGen), run in a terminal, with
// a placeholder icon from the agent's own command line.
#include <re2/re2.h>

#include <string>

#include "agent/internal/tasks/store_tasks.h"
#include "pkg/base/file.h"
#include "pkg/base/format.h"
#include "pkg/base/strings.h"

namespace quenlor::tasks {

namespace {

const RE2& NameRE() {
  static const RE2 re("^[A-Za-z0-9][A-Za-z0-9._-]*$");
  return re;
}

bool ValidScaffoldName(std::string_view s) {
  return RE2::FullMatch(s, NameRE()) && s != "." && s != ".." && s.find("..") == std::string_view::npos;
}

const std::string kIconStep = " && { [ -z \"${QUENLOR_AGENT:-}\" ] || \"$QUENLOR_AGENT\" placeholder-icon . || true; }";

// Renames a copied Expo project to its first argument.
const char* kRenameScript =
    "const fs=require('fs');const n=process.argv[1];const lo=n.toLowerCase();"
    "const rd=f=>{try{return JSON.parse(fs.readFileSync(f,'utf8'))}catch(e){return null}};"
    "const wr=(f,v)=>fs.writeFileSync(f,JSON.stringify(v,null,2)+'\\n');"
    "let p=rd('package.json');if(p){p.name=lo;wr('package.json',p)}"
    "let l=rd('package-lock.json');if(l){l.name=lo;if(l.packages&&l.packages['']){l.packages[''].name=lo}"
    "wr('package-lock.json',l)}"
    "let a=rd('app.json');if(a){if(!a.expo||typeof a.expo!=='object'){a.expo={}}a.expo.name=n;a.expo.slug=n;"
    "if('scheme' in a.expo){a.expo.scheme=lo.replace(/[^a-z0-9]/g,'')||'app'}wr('app.json',a)}";

std::string ExpoImageTemplate(const Settings& s, std::string_view sdk) {
  if (base::Getenv("QUENLOR_MANAGED") != "1") return "";
  const std::string dir =
      s.ExpoImageTemplateDir.empty() ? std::string(kExpoImageTemplateDir) : s.ExpoImageTemplateDir;
  auto marker = base::ReadFile(base::JoinPath(dir, ".quenlor-template"), 4096);
  if (!marker) return "";
  std::string want(sdk.substr(0, sdk.find('.')));
  std::string have(base::TrimSpace(*marker));
  if (have.empty() || have != want) return "";
  if (!base::FileExists(base::JoinPath(dir, "package-lock.json"))) return "";
  return dir;
}

std::string ExpoFromImageTemplate(const std::string& tmpl, const std::string& baseName) {
  std::string b = ShQuote(baseName);
  return "mkdir -p " + b + " && tar -C " + ShQuote(tmpl) +
         " --exclude=./node_modules --exclude=./lock.sha256 --exclude=./.quenlor-template -cf - . | tar -C " + b +
         " -xf -" + " && cd " + b + " && node -e " + ShQuote(kRenameScript) + " " + b + kIconStep +
         " && { git rev-parse --is-inside-work-tree >/dev/null 2>&1 || { git init -q && git add -A && git commit -q "
         "-m 'Initial commit'; } || true; }" +
         " && { ! command -v quenlor >/dev/null 2>&1 || quenlor storage share --dir . || true; }" +
         " && echo 'Created your Expo app from the ready-made copy on this cloud desktop'";
}

// The Gradle wrapper: the jar is fetched beside its final name and kept
// only when its SHA-256 is the published one.
std::string GradleWrapperSteps(const GradleWrapperSource& src) {
  const std::string part = "gradle/wrapper/gradle-wrapper.jar.download";
  const std::string mismatch =
      "quenlor: the downloaded gradle-wrapper.jar doesn't match its published SHA-256 (" + src.sha256 +
      "), so it wasn't kept";
  return " && curl -fsSL -o " + ShQuote(part) + " " + ShQuote(src.base + "/gradle/wrapper/gradle-wrapper.jar") +
         " && { QSUM=$( { sha256sum " + ShQuote(part) + " 2>/dev/null || shasum -a 256 " + ShQuote(part) +
         "; } | awk '{print $1}'); [ \"$QSUM\" = " + ShQuote(src.sha256) + " ] || { rm -f " + ShQuote(part) +
         "; echo " + ShQuote(mismatch) + " >&2; exit 1; }; }" + " && mv -f " + ShQuote(part) +
         " gradle/wrapper/gradle-wrapper.jar" + " && curl -fsSL -o gradlew " + ShQuote(src.base + "/gradlew") +
         " && curl -fsSL -o gradlew.bat " + ShQuote(src.base + "/gradlew.bat");
}

struct ScaffoldOpts {
  std::string tmpl, name, dir, rnVersion, expoSdk, runId;
};

base::Result<ScaffoldOpts> DecodeScaffold(const Request& req) {
  ScaffoldOpts o;
  auto s = Decode(req, {{"template", &o.tmpl},
                        {"name", &o.name},
                        {"dir", &o.dir},
                        {"rnVersion", &o.rnVersion},
                        {"expoSdk", &o.expoSdk},
                        {"runId", &o.runId}});
  if (!s) return base::Fail(s.error());
  return o;
}

base::Result<std::string> ScriptFor(const Settings& s, const ScaffoldOpts& o) {
  if (!ValidScaffoldName(o.name))
    return base::Fail(base::Errorf(
        "%q can't be a project folder name (use letters, numbers, dots, dashes and underscores)", o.name));
  if (!o.runId.empty() && !RE2::FullMatch(o.runId, "^[A-Za-z0-9]{1,40}$")) return base::Fail("scaffold: bad run id");
  if (!o.dir.empty()) {
    for (const std::string& part : base::Split(o.dir, '/'))
      if (!ValidScaffoldName(part)) return base::Fail(base::Errorf("%q can't be a folder inside the project", o.dir));
  }
  const std::string path = o.dir.empty() ? o.name : o.name + "/" + o.dir;
  auto slash = path.rfind('/');
  const std::string parent = slash == std::string::npos ? "." : path.substr(0, slash);
  const std::string baseName = slash == std::string::npos ? path : path.substr(slash + 1);
  const std::string parentPrefix =
      parent == "." ? "" : "mkdir -p " + ShQuote(parent) + " && cd " + ShQuote(parent) + " && ";
  const std::string p = ShQuote(path), b = ShQuote(baseName);

  const std::string& t = o.tmpl;
  if (t.empty()) return base::Fail("which template? (none sent)");
  if (t == "blank" || t == "website")
    return base::Fail(base::Errorf("the %s template has nothing to run (its files are written directly)", t));
  if (t == "native-ios") {
    return "mkdir -p " + p + " && cd " + p + kIconStep +
           " && if ! command -v xcodegen >/dev/null 2>&1; then brew install xcodegen; fi && xcodegen generate";
  }
  if (t == "native-android") {
    return "mkdir -p " + p + " && cd " + p + " && mkdir -p gradle/wrapper" + GradleWrapperSteps(s.GradleWrapper) +
           " && { chmod +x gradlew 2>/dev/null || true; }" + kIconStep;
  }
  if (t == "expo") {
    if (!RE2::FullMatch(o.expoSdk, "^[0-9]+(\\.[0-9]+)*$"))
      return base::Fail(base::Errorf("which Expo SDK? (%q isn't a version)", o.expoSdk));
    if (std::string tmpl = ExpoImageTemplate(s, o.expoSdk); !tmpl.empty())
      return parentPrefix + ExpoFromImageTemplate(tmpl, baseName);
    return parentPrefix + "npx --yes create-expo-app@latest " + b + " --template default && cd " + b +
           " && npx expo install " + ShQuote("expo@~" + o.expoSdk) + " && npx expo install --fix" + kIconStep;
  }
  if (t == "react-native") {
    if (!RE2::FullMatch(o.rnVersion, "^[0-9A-Za-z][0-9A-Za-z.+-]*$"))
      return base::Fail(base::Errorf("which React Native version? (%q isn't a version)", o.rnVersion));
    return parentPrefix + "npx --yes @react-native-community/cli@latest init " + b + " --version " +
           ShQuote(o.rnVersion) + " --skip-git-init true && cd " + b + kIconStep;
  }
  return base::Fail(base::Errorf("this computer doesn't know the %q template — update the Quenlor desktop app", t));
}

}  // namespace

std::string ScaffoldExitName(std::string_view runID) { return ".quenlor-scaffold-" + std::string(runID) + ".exit"; }

GradleWrapperSource DefaultGradleWrapperSource() {
  // The wrapper jar of Gradle 8.7 as published on gradle.org's release checksums.
  return {"https://raw.githubusercontent.com/gradle/gradle/v8.7.0",
          "cb0da6751c2b753a16ac168bb354870ebb1e162e9083f116729cec9c781156b8"};
}

base::Result<std::string> ScaffoldScript(const Request& req) {
  auto o = DecodeScaffold(req);
  if (!o) return base::Fail(o.error());
  return ScriptFor(req.settings(), *o);
}

void RegisterScaffoldTask(Tasks& t) {
  t.Register("scaffold", [](const Request& req) -> base::Result<Plan> {
    auto o = DecodeScaffold(req);
    if (!o) return base::Fail(o.error());
    auto script = ScriptFor(req.settings(), *o);
    if (!script) return base::Fail(script.error());
    Plan plan;
    plan.Shell = *script;
    if (!o->runId.empty() && req.Terminal && !req.Dir.empty()) {
      // In the request's folder, where the client that asked for the run
      // looks for the result; the run id is letters and digits only.
      plan.ExitFile = base::JoinPath(req.Dir, ScaffoldExitName(o->runId));
    }
    return plan;
  });
}

}  // namespace quenlor::tasks
