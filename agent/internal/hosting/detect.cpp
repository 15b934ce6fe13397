// Classification of a project folder: the facts read from the top of the
// folder, the ordered decision table over them, and the plan Detect gives.
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "agent/internal/hosting/detect_internal.h"
#include "agent/internal/hosting/projectfile.h"
#include "agent/internal/hosting/ssr.h"
#include "pkg/base/file.h"
#include "pkg/base/json.h"
#include "pkg/base/strings.h"

namespace quenlor::hosting {
namespace {

const RE2& reNextExport() {
  static const RE2 re(R"re(output\s*:\s*['"]export['"])re", PatternOptions());
  return re;
}
const RE2& reNuxtSSRFalse() {
  static const RE2 re(R"re(ssr\s*:\s*false)re", PatternOptions());
  return re;
}
const RE2& reNuxtStatic() {
  static const RE2 re(R"re(preset\s*:\s*['"]static['"])re", PatternOptions());
  return re;
}
const RE2& reSvelteStatic() {
  static const RE2 re(R"re(adapter-static)re", PatternOptions());
  return re;
}
const RE2& reAstroServer() {
  static const RE2 re(R"re(output\s*:\s*['"](server|hybrid)['"])re", PatternOptions());
  return re;
}
const RE2& reAstroCF() {
  static const RE2 re(R"re(@astrojs/cloudflare)re", PatternOptions());
  return re;
}
const RE2& reAstroPrerenderFalse() {
  static const RE2 re(R"re(export\s+const\s+prerender\s*=\s*false)re", PatternOptions());
  return re;
}
const RE2& reRRSSRFalse() {
  static const RE2 re(R"re(ssr\s*:\s*false)re", PatternOptions());
  return re;
}
const RE2& reExpoServer() {
  static const RE2 re(R"re(["']?output["']?\s*:\s*["']server["'])re", PatternOptions());
  return re;
}
const RE2& reOutDir() {
  static const RE2 re(R"re(outDir\s*:\s*['"]([^'"]+)['"])re", PatternOptions());
  return re;
}
bool FoldEq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    unsigned char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x += 'a' - 'A';
    if (y >= 'A' && y <= 'Z') y += 'a' - 'A';
    if (x != y) return false;
  }
  return true;
}

// Decodes an object of texts into m, as Go decodes into a map: null leaves
// the map alone, a null member stores "", anything else fails.
bool DecodeTextMap(const nlohmann::ordered_json& v, std::map<std::string, std::string>& m) {
  if (v.is_null()) return true;
  if (!v.is_object()) return false;
  for (const auto& [k, item] : v.items()) {
    if (item.is_null()) {
      m[k] = "";
    } else if (item.is_string()) {
      m[k] = item.get<std::string>();
    } else {
      return false;
    }
  }
  return true;
}

// Static results carry the install snippet unless the row says otherwise.
Classification StaticResult(std::string framework, std::string build, std::string out, std::string reason,
                            std::string install = kInstallSnippet) {
  Classification c;
  c.Mode = c.Kind = "static";
  c.Framework = std::move(framework);
  c.BuildCommand = std::move(build);
  c.Install = std::move(install);
  c.OutputDir = std::move(out);
  c.Reason = std::move(reason);
  c.Deployable = true;
  return c;
}

Classification OtherResult(std::string_view kind, std::string framework, std::string reason) {
  Classification c;
  c.Kind = std::string(kind);
  c.Mode = kind == "unknown" ? "unknown" : "dynamic";
  c.Framework = std::move(framework);
  c.Reason = std::move(reason);
  return c;
}

Classification ClassifyKind(const Inputs& in, bool useOverride) {
  if (useOverride && in.override) {
    const Override& o = *in.override;
    if (o.Kind == "ssr") {
      if (!o.Main.empty()) {
        return OtherResult("ssr", "worker",
                           "quenlor.json asks for a dynamic deploy (hosting.kind \"ssr\") with Worker entry " + o.Main +
                               ".");
      }
      Classification auto_ = ClassifyKind(in, false);
      if (auto_.Kind == "ssr") return auto_;
      return OtherResult("ssr", "worker",
                         "quenlor.json asks for a dynamic deploy (hosting.kind \"ssr\") but names no Worker entry: set "
                         "hosting.main (e.g. \"src/index.ts\").");
    }
    if (o.Static || o.BuildSet || o.OutputSet) {
      std::string build = o.BuildSet ? o.Build : (in.HasBuildScript() ? "npm run build" : "");
      std::string install = in.pkg && !build.empty() ? kInstallSnippet : "";
      std::string out = o.OutputSet ? o.Output : (build.empty() ? "." : "dist");
      return StaticResult("custom", std::move(build), std::move(out),
                          "Using your configured hosting settings (build command + output folder).", std::move(install));
    }
  }

  auto script = [&](std::string otherwise) { return in.HasBuildScript() ? std::string("npm run build") : otherwise; };

  if (in.Has("next")) {
    if (NextExports(in.nextConfig)) {
      return StaticResult("next", script("npx next build"), "out",
                          "Next.js static export (output: 'export') emits a static site.");
    }
    return OtherResult("ssr", "next",
                       "Next.js builds a server by default (SSR / API routes) — deploys to Workers unless you set "
                       "output: 'export'.");
  }
  if (in.Has("nuxt")) {
    if (NuxtStatic(in.nuxtConfig)) {
      return StaticResult("nuxt", script("npx nuxi generate"), ".output/public",
                          "Nuxt configured for static generation (ssr:false / static preset).");
    }
    return OtherResult("ssr", "nuxt", "Nuxt runs a Nitro server by default — deploys to Workers unless configured static.");
  }
  if (in.Has("@sveltejs/kit")) {
    if (SvelteStaticAdapter(in.svelteConfig)) {
      return StaticResult("sveltekit", "npm run build", "build", "SvelteKit adapter-static emits a static site.");
    }
    return OtherResult("ssr", "sveltekit",
                       "SvelteKit uses a server adapter — deploys to Workers unless adapter-static is set.");
  }
  if (in.Has("astro")) {
    if (!AstroSSR(in)) {
      std::string out = ConfigOutDir(in.astroConfig);
      return StaticResult("astro", script("npx astro build"), out.empty() ? "dist" : out,
                          "Astro builds a static site by default (output: static).");
    }
    return OtherResult("ssr", "astro",
                       "Astro renders pages on demand (output: 'server'/'hybrid', or the Cloudflare adapter with "
                       "prerender = false) — deploys to Workers.");
  }
  if (in.Has("@react-router/dev")) {
    if (Matches(reRRSSRFalse(), in.rrConfig)) {
      return StaticResult("react-router", script("npx react-router build"), "build/client",
                          "React Router with ssr: false builds a static single-page app to build/client.");
    }
    return OtherResult("ssr", "react-router", "React Router runs a server (loaders/actions) — deploys to Workers.");
  }
  if (in.Has("@remix-run/dev") || in.Has("@remix-run/node") || in.Has("@remix-run/cloudflare")) {
    return OtherResult("ssr", "remix",
                       "Remix runs a server (loaders/actions) — deploys to Workers via the Cloudflare adapter.");
  }
  if (in.worker) {
    return OtherResult("ssr", "worker",
                       "Cloudflare Worker (" + in.worker->from + ", entry " + in.worker->main +
                           ") — deploys to Workers.");
  }
  if (in.Has("expo")) {
    if (!(in.Has("react-native-web") && in.Has("react-dom"))) {
      return OtherResult("unknown", "expo-native",
                         "This is a phone app without web support, so it can't be published as a website. To add it, "
                         "install react-dom and react-native-web (npx expo install react-dom react-native-web).");
    }
    if (Matches(reExpoServer(), in.expoConfig)) {
      return OtherResult("unknown", "expo-server",
                         "This app's web build is set to server rendering (web.output \"server\" in app.json), which "
                         "Quenlor hosting can't run yet. To publish it as a website, set web.output to \"static\".");
    }
    return StaticResult("expo-web", script("npx expo export -p web"), "dist", "Expo web export produces a static bundle.");
  }
  if (in.Has("gatsby")) {
    return StaticResult("gatsby", script("npx gatsby build"), "public", "Gatsby builds a static site to public/.");
  }
  if (in.Has("@docusaurus/core")) {
    return StaticResult("docusaurus", "npm run build", "build", "Docusaurus builds a static site to build/.");
  }
  if (in.Has("vitepress")) {
    return StaticResult("vitepress", script("npx vitepress build"), ".vitepress/dist",
                        "VitePress builds a static site. If your docs are in a subfolder, set the output folder (e.g. "
                        "docs/.vitepress/dist).");
  }
  if (in.Has("@11ty/eleventy")) {
    return StaticResult("eleventy", script("npx @11ty/eleventy"), "_site", "Eleventy builds a static site to _site/.");
  }
  if (in.Has("@angular/core")) {
    return StaticResult("angular", "npm run build", "dist",
                        "Angular builds a static app. Output is usually dist/<project>/browser — set the output folder "
                        "if the default is wrong.");
  }
  if (in.Has("react-scripts")) {
    return StaticResult("cra", "npm run build", "build", "Create React App emits a static build.");
  }
  if (in.Has("vite")) {
    std::string out = ConfigOutDir(in.viteConfig);
    return StaticResult("vite", script("npx vite build"), out.empty() ? "dist" : out, "Vite emits a static client build.");
  }
  if (in.hasRootIndexHTML) {
    return StaticResult("plain-static", "", ".", "Plain static site (root index.html, no build step).", "");
  }
  if (in.hasHugoConfig) {
    return StaticResult("hugo", "hugo", "public", "Hugo builds a static site to public/ (requires the Hugo CLI on your PC).",
                        "");
  }
  if (in.hasJekyllConfig) {
    return StaticResult("jekyll", "bundle exec jekyll build", "_site",
                        "Jekyll builds a static site to _site/ (requires Ruby + Jekyll on your PC).", "bundle install");
  }
  if (in.hasDockerfile) {
    return OtherResult("container", "server", "Dockerfile present — deployed as a Cloudflare Container.");
  }
  for (std::string_view s : {"express", "fastify", "koa", "@hapi/hapi", "@nestjs/core"}) {
    if (in.Has(s)) {
      return OtherResult("container", "server",
                         "Node server (Express/Fastify/Koa/Nest) — deployed as a Cloudflare Container.");
    }
  }
  if (in.HasBuildScript()) {
    return OtherResult("container", "server",
                       "Project has a build but no recognized static-site framework — can't prove it's static, so it's "
                       "treated as a container.");
  }
  return OtherResult("unknown", "unknown",
                     "Couldn't detect a web build. Add a build script or index.html, or set the build command + output "
                     "folder below to deploy any framework.");
}

bool HasScanExtension(std::string_view name) {
  std::string_view base = name.substr(name.rfind('/') + 1);
  size_t dot = base.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string ext = base::ToLower(base.substr(dot));
  for (std::string_view e : {".astro", ".js", ".jsx", ".ts", ".tsx", ".mts", ".mjs", ".md", ".mdx"}) {
    if (ext == e) return true;
  }
  return false;
}

// One step of the page scan; false ends the walk (a match, the file limit or
// an error). Links are not followed into folders.
bool ScanPages(const std::string& path, bool isDir, int& files, bool& found) {
  if (!isDir) {
    if (++files > kAstroScanLimit) return false;
    if (!HasScanExtension(path)) return true;
    auto text = base::ReadRegularFile(path, kMaxProjectFile);
    if (text && Matches(reAstroPrerenderFalse(), *text)) {
      found = true;
      return false;
    }
    return true;
  }
  auto names = base::ListNames(path);
  if (!names) return false;
  for (const auto& n : *names) {
    std::string child = base::JoinPath(path, n);
    struct stat st;
    if (::lstat(child.c_str(), &st) != 0) return false;
    if (!ScanPages(child, S_ISDIR(st.st_mode), files, found)) return false;
  }
  return true;
}

}  // namespace

bool PackageJSON::HasBuildScript() const {
  auto it = Scripts.find("build");
  return it != Scripts.end() && !it->second.empty();
}

bool PackageJSON::Has(std::string_view name) const {
  std::string n(name);
  return Dependencies.count(n) > 0 || DevDependencies.count(n) > 0;
}

std::optional<PackageJSON> ParsePackageJSON(std::string_view text) {
  auto j = base::ParseOrderedJSON(text);
  if (!j) return std::nullopt;
  PackageJSON p;
  if (j->is_null()) return p;
  if (!j->is_object()) return std::nullopt;
  // Members are matched as Go's decoder matches field names: in any case, the
  // later of two spellings adding to what the earlier gave.
  for (const auto& [k, v] : j->items()) {
    std::map<std::string, std::string>* target = nullptr;
    if (FoldEq(k, "scripts")) {
      target = &p.Scripts;
    } else if (FoldEq(k, "dependencies")) {
      target = &p.Dependencies;
    } else if (FoldEq(k, "devDependencies")) {
      target = &p.DevDependencies;
    }
    if (target && !DecodeTextMap(v, *target)) return std::nullopt;
  }
  return p;
}

std::string FirstConfig(const std::string& dir, const std::vector<std::string_view>& names) {
  for (auto n : names) {
    auto text = base::ReadRegularFile(base::JoinPath(dir, n), kMaxProjectFile);
    if (text && !text->empty()) return std::move(*text);
  }
  return "";
}

bool AnyFile(const std::string& dir, const std::vector<std::string_view>& names) {
  for (auto n : names) {
    if (base::IsFile(base::JoinPath(dir, n))) return true;
  }
  return false;
}

RE2::Options PatternOptions() {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  o.set_log_errors(false);
  return o;
}

bool Matches(const RE2& re, std::string_view text) { return !text.empty() && RE2::PartialMatch(text, re); }

std::string ConfigOutDir(std::string_view cfg) {
  std::string out;
  if (cfg.empty() || !RE2::PartialMatch(cfg, reOutDir(), &out)) return "";
  return out;
}

bool NextExports(std::string_view cfg) { return Matches(reNextExport(), cfg); }
bool AstroServer(std::string_view cfg) { return Matches(reAstroServer(), cfg); }
bool NuxtStatic(std::string_view cfg) { return Matches(reNuxtSSRFalse(), cfg) || Matches(reNuxtStatic(), cfg); }
bool SvelteStaticAdapter(std::string_view cfg) { return Matches(reSvelteStatic(), cfg); }

bool AstroSSR(const Inputs& in) {
  return AstroServer(in.astroConfig) || (Matches(reAstroCF(), in.astroConfig) && in.astroOnDemand);
}

bool AstroHasOnDemandPage(const std::string& dir) {
  std::string root = base::JoinPath(base::JoinPath(dir, "src"), "pages");
  struct stat st;
  if (::lstat(root.c_str(), &st) != 0) return false;
  int files = 0;
  bool found = false;
  ScanPages(root, S_ISDIR(st.st_mode), files, found);
  return found;
}

Classification Classify(const Inputs& in, Caps caps) {
  Classification c = ClassifyKind(in, true);
  if (c.Kind == "ssr") c.Deployable = caps.SSR;
  if (c.Kind == "container") c.Deployable = caps.Container;
  return c;
}

Plan Detect(const std::string& dir, Caps caps, const Override* override) {
  Inputs in;
  if (override) {
    in.override = *override;
  } else {
    in.override = ResolveOverride(dir);
  }

  if (auto text = base::ReadRegularFile(base::JoinPath(dir, "package.json"), kMaxProjectFile); text && !text->empty()) {
    in.pkg = ParsePackageJSON(*text);
  }
  if (in.Has("next")) {
    in.nextConfig = FirstConfig(dir, {"next.config.js", "next.config.mjs", "next.config.cjs", "next.config.ts"});
  }
  if (in.Has("expo")) {
    in.expoConfig = FirstConfig(dir, {"app.json", "app.config.ts", "app.config.js", "app.config.mjs", "app.config.cjs"});
  }
  in.astroConfig = FirstConfig(dir, {"astro.config.mjs", "astro.config.js", "astro.config.ts"});
  in.nuxtConfig = FirstConfig(dir, {"nuxt.config.ts", "nuxt.config.js"});
  in.svelteConfig = FirstConfig(dir, {"svelte.config.js"});
  in.viteConfig = FirstConfig(dir, {"vite.config.js", "vite.config.ts", "vite.config.mjs", "vite.config.cjs"});
  if (in.Has("@react-router/dev")) {
    in.rrConfig = FirstConfig(dir, {"react-router.config.ts", "react-router.config.js", "react-router.config.mjs"});
  }

  if (in.Has("astro") && Matches(reAstroCF(), in.astroConfig) && !AstroServer(in.astroConfig)) {
    in.astroOnDemand = AstroHasOnDemandPage(dir);
  }
  in.worker = DetectWorker(dir, in);
  in.hasRootIndexHTML = base::IsFile(base::JoinPath(dir, "index.html"));
  in.hasDockerfile = base::IsFile(base::JoinPath(dir, "Dockerfile"));
  if (!in.pkg) {
    in.hasHugoConfig = AnyFile(dir, {"hugo.toml", "hugo.yaml", "hugo.yml", "hugo.json"});
    in.hasJekyllConfig = AnyFile(dir, {"_config.yml", "_config.yaml"});
  }

  Plan plan;
  static_cast<Classification&>(plan) = Classify(in, caps);
  if (plan.Kind == "ssr") plan.SSR = SSRBuildSpec(plan.Framework, in.override ? &*in.override : nullptr, &in);
  return plan;
}

std::string PlanJSON(const Plan& plan) {
  nlohmann::ordered_json j;
  j["Mode"] = plan.Mode;
  j["Kind"] = plan.Kind;
  j["Framework"] = plan.Framework;
  j["BuildCommand"] = plan.BuildCommand;
  j["Install"] = plan.Install;
  j["OutputDir"] = plan.OutputDir;
  j["Reason"] = plan.Reason;
  j["Deployable"] = plan.Deployable;
  if (plan.SSR) {
    const SSRSpec& s = *plan.SSR;
    nlohmann::ordered_json ssr;
    ssr["Framework"] = s.Framework;
    ssr["Install"] = s.Install;
    ssr["BuildCommand"] = s.BuildCommand;
    ssr["WorkerDir"] = s.WorkerDir;
    ssr["MainModule"] = s.MainModule;
    ssr["AssetsDir"] = s.AssetsDir;
    ssr["CompatFlags"] = nlohmann::ordered_json::array();
    for (const auto& f : s.CompatFlags) ssr["CompatFlags"].push_back(f);
    ssr["Note"] = s.Note;
    ssr["EntryFile"] = s.EntryFile;
    ssr["EntrySource"] = s.EntrySource;
    j["SSR"] = std::move(ssr);
  } else {
    j["SSR"] = nullptr;
  }
  return base::EncodeJSON(j);
}

}  // namespace quenlor::hosting
