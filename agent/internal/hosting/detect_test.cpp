#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/internal/hosting/detect_internal.h"
#include "agent/internal/hosting/hosting.h"
#include "agent/internal/hosting/ssr.h"
#include "pkg/base/json.h"
#include "testsupport/tempdir.h"

namespace quenlor::hosting {
namespace {

using Files = std::vector<std::pair<std::string, std::string>>;

void WriteAll(const testsupport::TempDir& d, const Files& files) {
  for (const auto& [name, content] : files) d.Write(name, content);
}

const std::string& kSnippet = kInstallSnippet;

struct Row {
  const char* name;
  Files files;
  Caps caps;
  std::optional<Override> override;
  const char* kind;
  const char* framework;
  std::string build;
  std::string install;
  std::string output;
  bool deployable;
  const char* reason = nullptr;  // checked exactly when given
};

TEST(HostingDetect, DecisionTable) {
  const Override outputOnly{.Output = "site", .OutputSet = true};
  const Override nullBuild{.Build = "", .BuildSet = true};
  const Override ssrNoMain{.Kind = "ssr"};
  const Override ssrMain{.Kind = "ssr", .Main = "src/worker.ts"};
  const Caps none{};
  const Caps ssr{.SSR = true};
  const Caps container{.Container = true};
  const std::vector<Row> rows = {
      {"root index.html only", {{"index.html", "<p>hi</p>"}}, none, {}, "static", "plain-static", "", "", ".", true,
       "Plain static site (root index.html, no build step)."},
      {"vite beats the root index.html",
       {{"index.html", "x"}, {"package.json", R"({"devDependencies":{"vite":"5"}})"}},
       none, {}, "static", "vite", "npx vite build", kSnippet, "dist", true},
      {"vite outDir from its config",
       {{"package.json", R"({"scripts":{"build":"vite build"},"dependencies":{"vite":"5"}})"},
        {"vite.config.ts", "export default { build: { outDir: \"web\" } }"}},
       none, {}, "static", "vite", "npm run build", kSnippet, "web", true},
      {"next in devDependencies only is a server", {{"package.json", R"({"devDependencies":{"next":"14"}})"}}, none, {},
       "ssr", "next", "", "", "", false,
       "Next.js builds a server by default (SSR / API routes) — deploys to Workers unless you set output: 'export'."},
      {"next server with SSR allowed", {{"package.json", R"({"dependencies":{"next":"14"}})"}}, ssr, {}, "ssr", "next",
       "", "", "", true},
      {"next static export",
       {{"package.json", R"({"scripts":{"build":"next build"},"dependencies":{"next":"14"}})"},
        {"next.config.js", "module.exports = { output: 'export' }"}},
       none, {}, "static", "next", "npm run build", kSnippet, "out", true},
      {"an empty next.config.js passes to the next name",
       {{"package.json", R"({"dependencies":{"next":"14"}})"}, {"next.config.js", ""},
        {"next.config.mjs", "export default {output:\"export\"}"}},
       none, {}, "static", "next", "npx next build", kSnippet, "out", true},
      {"next before astro", {{"package.json", R"({"dependencies":{"astro":"4","next":"14"}})"}}, none, {}, "ssr", "next",
       "", "", "", false},
      {"astro outDir kept as written",
       {{"package.json", R"({"dependencies":{"astro":"4"}})"},
        {"astro.config.mjs", "export default defineConfig({ outDir: './public-site' })"}},
       none, {}, "static", "astro", "npx astro build", kSnippet, "./public-site", true},
      {"astro server output",
       {{"package.json", R"({"dependencies":{"astro":"4"}})"}, {"astro.config.mjs", "export default { output: 'hybrid' }"}},
       none, {}, "ssr", "astro", "", "", "", false},
      {"nuxt ssr false", {{"package.json", R"({"dependencies":{"nuxt":"3"}})"}, {"nuxt.config.ts", "{ ssr: false }"}},
       none, {}, "static", "nuxt", "npx nuxi generate", kSnippet, ".output/public", true},
      {"sveltekit adapter-static",
       {{"package.json", R"({"devDependencies":{"@sveltejs/kit":"2"}})"},
        {"svelte.config.js", "import adapter from '@sveltejs/adapter-static'"}},
       none, {}, "static", "sveltekit", "npm run build", kSnippet, "build", true},
      {"react router ssr false",
       {{"package.json", R"({"devDependencies":{"@react-router/dev":"7"}})"},
        {"react-router.config.ts", "export default { ssr: false }"}},
       none, {}, "static", "react-router", "npx react-router build", kSnippet, "build/client", true},
      {"remix", {{"package.json", R"({"dependencies":{"@remix-run/node":"2"}})"}}, none, {}, "ssr", "remix", "", "", "",
       false},
      {"worker from wrangler.toml", {{"wrangler.toml", "name = \"x\"\nmain = \"./src/index.ts\"\n"}}, ssr, {}, "ssr",
       "worker", "", "", "", true, "Cloudflare Worker (wrangler.toml, entry src/index.ts) — deploys to Workers."},
      {"expo without web support", {{"package.json", R"({"dependencies":{"expo":"51","react-dom":"18"}})"}}, ssr, {},
       "unknown", "expo-native", "", "", "", false},
      {"expo web set to server",
       {{"package.json", R"({"dependencies":{"expo":"51","react-dom":"18","react-native-web":"0.19"}})"},
        {"app.json", R"({"expo":{"web":{"output":"server"}}})"}},
       ssr, {}, "unknown", "expo-server", "", "", "", false},
      {"expo web", {{"package.json", R"({"dependencies":{"expo":"51","react-dom":"18","react-native-web":"0.19"}})"}},
       none, {}, "static", "expo-web", "npx expo export -p web", kSnippet, "dist", true},
      {"member names in any case", {{"package.json", R"({"DevDependencies":{"gatsby":"5"}})"}}, none, {}, "static",
       "gatsby", "npx gatsby build", kSnippet, "public", true},
      {"build script without a framework is a container",
       {{"package.json", R"({"scripts":{"build":"make"}})"}}, none, {}, "container", "server", "", "", "", false,
       "Project has a build but no recognized static-site framework — can't prove it's static, so it's treated as a "
       "container."},
      {"express with containers allowed", {{"package.json", R"({"dependencies":{"express":"4"}})"}}, container, {},
       "container", "server", "", "", "", true},
      {"package without a build script", {{"package.json", R"({"scripts":{"build":""}})"}}, container, {}, "unknown",
       "unknown", "", "", "", false},
      {"hugo is not looked for beside a package.json", {{"package.json", "{}"}, {"hugo.toml", "x"}}, none, {},
       "unknown", "unknown", "", "", "", false},
      {"a package.json with a non-text script counts as none",
       {{"package.json", R"({"scripts":{"build":1},"dependencies":{"vite":"5"}})"}, {"hugo.toml", "x"}}, none, {},
       "static", "hugo", "hugo", "", "public", true},
      {"jekyll", {{"_config.yml", "title: x"}}, none, {}, "static", "jekyll", "bundle exec jekyll build",
       "bundle install", "_site", true},
      {"index.html beats a Dockerfile", {{"Dockerfile", "FROM x"}, {"index.html", "x"}}, none, {}, "static",
       "plain-static", "", "", ".", true},
      {"Dockerfile", {{"Dockerfile", "FROM x"}}, container, {}, "container", "server", "", "", "", true,
       "Dockerfile present — deployed as a Cloudflare Container."},
      {"empty folder", {}, none, {}, "unknown", "unknown", "", "", "", false,
       "Couldn't detect a web build. Add a build script or index.html, or set the build command + output folder below "
       "to deploy any framework."},

      {"override output with a build script", {{"package.json", R"({"scripts":{"build":"x"}})"}}, none, outputOnly,
       "static", "custom", "npm run build", kSnippet, "site", true,
       "Using your configured hosting settings (build command + output folder)."},
      {"override output without a package", {}, none, outputOnly, "static", "custom", "", "", "site", true},
      {"override with a null build", {{"package.json", R"({"scripts":{"build":"x"}})"}}, none, nullBuild, "static",
       "custom", "", "", ".", true},
      {"ssr override without main keeps next's own result", {{"package.json", R"({"dependencies":{"next":"14"}})"}},
       ssr, ssrNoMain, "ssr", "next", "", "", "", true},
      {"ssr override without main on a static folder", {{"index.html", "x"}}, ssr, ssrNoMain, "ssr", "worker", "", "",
       "", true,
       "quenlor.json asks for a dynamic deploy (hosting.kind \"ssr\") but names no Worker entry: set hosting.main (e.g. "
       "\"src/index.ts\")."},
      {"ssr override with main", {{"index.html", "x"}}, none, ssrMain, "ssr", "worker", "", "", "", false,
       "quenlor.json asks for a dynamic deploy (hosting.kind \"ssr\") with Worker entry src/worker.ts."},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    testsupport::TempDir d;
    WriteAll(d, r.files);
    Plan p = Detect(d.path(), r.caps, r.override ? &*r.override : nullptr);
    EXPECT_EQ(p.Kind, r.kind);
    EXPECT_EQ(p.Mode, std::string(r.kind) == "static"    ? "static"
                      : std::string(r.kind) == "unknown" ? "unknown"
                                                         : "dynamic");
    EXPECT_EQ(p.Framework, r.framework);
    EXPECT_EQ(p.BuildCommand, r.build);
    EXPECT_EQ(p.Install, r.install);
    EXPECT_EQ(p.OutputDir, r.output);
    EXPECT_EQ(p.Deployable, r.deployable);
    if (r.reason) {
      EXPECT_EQ(p.Reason, r.reason);
    }
    if (p.Kind != "ssr") {
      EXPECT_EQ(p.SSR, nullptr);
    }
  }
}

// The page scan looks at no more than 2,000 files, in lexical order and
// through sub-folders: a page that opts out of prerendering is found as the
// 2,000th file and missed as the 2,001st.
TEST(HostingDetect, AstroPageScanStopsAfter2000Files) {
  for (int fillers : {1999, 2000}) {
    SCOPED_TRACE(fillers);
    testsupport::TempDir d;
    WriteAll(d, {{"package.json", R"({"dependencies":{"astro":"4","@astrojs/cloudflare":"11"}})"},
                 {"astro.config.mjs", "import cloudflare from '@astrojs/cloudflare';\nexport default { adapter: cloudflare() }"}});
    for (int i = 0; i < fillers; i++) {
      char name[64];
      std::snprintf(name, sizeof name, "src/pages/a/p%04d.%s", i, i % 2 ? "md" : "png");
      d.Write(name, "---\ntitle: x\n---\n");
    }
    d.Write("src/pages/zz.ASTRO", "---\nexport  const prerender = false;\n---\n<p/>");
    Plan p = Detect(d.path(), Caps{.SSR = true}, nullptr);
    EXPECT_EQ(p.Kind, fillers == 1999 ? "ssr" : "static");
    EXPECT_EQ(p.Framework, "astro");
  }
}

TEST(HostingDetect, AstroWithCloudflareAndNoPagesFolderIsStatic) {
  testsupport::TempDir d;
  WriteAll(d, {{"package.json", R"({"dependencies":{"astro":"4"}})"},
               {"astro.config.mjs", "import cloudflare from '@astrojs/cloudflare'"},
               {"src/other/x.astro", "export const prerender = false"}});
  EXPECT_EQ(Detect(d.path(), Caps{.SSR = true}, nullptr).Kind, "static");
}

// An unpacked archive may hold FIFOs and device links among the files the
// detection reads: they count as missing, and nothing waits on them.
TEST(HostingDetect, FIFOsAndDevicesAmongTheProjectFilesCountAsMissing) {
  testsupport::TempDir d;
  WriteAll(d, {{"src/pages/a.astro", "export const prerender = false"}});
  for (const char* f : {"package.json", "quenlor.json", "wrangler.toml"})
    ASSERT_EQ(::mkfifo(d.Join(f).c_str(), 0600), 0);
  for (const char* f : {"astro.config.mjs", "vite.config.js"})
    ASSERT_EQ(::symlink("/dev/zero", d.Join(f).c_str()), 0);
  const Plan plan = Detect(d.path(), Caps{.SSR = true, .Container = true}, nullptr);
  testsupport::TempDir empty;
  const Plan none = Detect(empty.path(), Caps{.SSR = true, .Container = true}, nullptr);
  EXPECT_EQ(plan.Kind, none.Kind);
  EXPECT_EQ(plan.Framework, none.Framework);
}

const std::string kDry = " --dry-run --outdir .quenlor-worker --name quenlor-build --compatibility-date 2025-04-01 "
                         "--compatibility-flags nodejs_compat";

struct SpecRow {
  const char* name;
  Files files;
  std::optional<Override> override;
  std::string framework;
  std::string install;
  std::string build;
  std::string workerDir;
  std::string mainModule;
  std::string assetsDir;
};

// The build recipes a server-rendered plan gets from Detect.
TEST(HostingDetect, ServerRenderedPlansCarryTheirBuild) {
  const std::vector<SpecRow> rows = {
      {"sveltekit", {{"package.json", R"({"devDependencies":{"@sveltejs/kit":"2"}})"}}, {}, "sveltekit", kSnippet,
       "npm run build && npx -y wrangler@4 deploy .svelte-kit/cloudflare/_worker.js" + kDry, ".quenlor-worker",
       "_worker.js", ".svelte-kit/cloudflare"},
      {"nuxt with an ssr override and an output folder", {{"package.json", R"({"dependencies":{"nuxt":"3"}})"}},
       Override{.Output = ".output/edge", .OutputSet = true, .Kind = "ssr"}, "nuxt", kSnippet,
       "NITRO_PRESET=cloudflare_module npm run build", ".output/edge", "index.mjs", ".output/public"},
      {"astro with an ssr override and a build command",
       {{"package.json", R"({"dependencies":{"astro":"4"}})"}, {"astro.config.ts", "output: \"server\""}},
       Override{.Build = "make site", .BuildSet = true, .Kind = "ssr"}, "astro", kSnippet, "make site",
       ".quenlor-worker", "index.js", "dist"},
      {"react router with Cloudflare's Vite plugin",
       {{"package.json", R"({"devDependencies":{"@react-router/dev":"7"}})"},
        {"vite.config.ts", "import { cloudflare } from \"@cloudflare/vite-plugin\";"}},
       {}, "react-router", kSnippet, "npm run build", "build/server", "index.js", "build/client"},
      {"remix", {{"package.json", R"({"dependencies":{"@remix-run/cloudflare":"2"}})"}}, {}, "remix", kSnippet,
       "npm run build && npx -y wrangler@4 deploy quenlor-worker-entry.mjs" + kDry, ".quenlor-worker",
       "quenlor-worker-entry.js", "build/client"},
      {"hono app", {{"package.json", R"({"dependencies":{"hono":"4"}})"}, {"src/index.tsx", "export default app"}}, {},
       "worker", kSnippet, "npx -y wrangler@4 deploy src/index.tsx" + kDry, ".quenlor-worker", "index.js", ""},
      {"worker with a build script",
       {{"package.json", R"({"scripts":{"build":"tsc"}})"},
        {"wrangler.jsonc", R"({"main": "./src/index.ts", "assets": {"directory": "public/"}})"}},
       {}, "worker", kSnippet, "npm run build && npx -y wrangler@4 deploy src/index.ts" + kDry, ".quenlor-worker",
       "index.js", "public"},
      {"worker without a package.json", {{"wrangler.toml", "main = 'worker.mjs'\n"}}, {}, "worker", "",
       "npx -y wrangler@4 deploy worker.mjs" + kDry, ".quenlor-worker", "worker.js", ""},
      {"ssr override with main and assets", {{"index.html", "x"}},
       Override{.Kind = "ssr", .Main = "./api/main.ts", .Assets = "static/"}, "worker", "",
       "npx -y wrangler@4 deploy api/main.ts" + kDry, ".quenlor-worker", "main.js", "static"},
  };
  for (const SpecRow& r : rows) {
    SCOPED_TRACE(r.name);
    testsupport::TempDir d;
    WriteAll(d, r.files);
    Plan p = Detect(d.path(), Caps{.SSR = true}, r.override ? &*r.override : nullptr);
    ASSERT_EQ(p.Kind, "ssr");
    ASSERT_NE(p.SSR, nullptr);
    EXPECT_EQ(p.SSR->Framework, r.framework);
    EXPECT_EQ(p.SSR->Install, r.install);
    EXPECT_EQ(p.SSR->BuildCommand, r.build);
    EXPECT_EQ(p.SSR->WorkerDir, r.workerDir);
    EXPECT_EQ(p.SSR->MainModule, r.mainModule);
    EXPECT_EQ(p.SSR->AssetsDir, r.assetsDir);
    EXPECT_EQ(p.SSR->CompatFlags, std::vector<std::string>{"nodejs_compat"});
  }
}

TEST(HostingDetect, HonoWithNodeServerIsNoWorker) {
  testsupport::TempDir d;
  WriteAll(d, {{"package.json", R"({"dependencies":{"hono":"4","@hono/node-server":"1"}})"}, {"src/index.ts", "x"}});
  Plan p = Detect(d.path(), Caps{.SSR = true, .Container = true}, nullptr);
  EXPECT_EQ(p.Framework, "unknown");
  EXPECT_EQ(p.SSR, nullptr);
}

TEST(HostingDetect, WorkerOverrideWithoutEntryHasNoBuildRecipe) {
  testsupport::TempDir d;
  d.Write("index.html", "x");
  const Override o{.Kind = "ssr"};
  Plan p = Detect(d.path(), Caps{.SSR = true}, &o);
  EXPECT_EQ(p.Framework, "worker");
  EXPECT_EQ(p.SSR, nullptr);
}

// Without an override from the caller, the nearest quenlor.json decides:
// a listed target's own block, else the file's top-level block.
TEST(HostingDetect, ProjectFileSettingsApply) {
  testsupport::TempDir d;
  d.Write("quenlor.json", R"({"hosting": {"output": "public"},
    "targets": [{"dir": "apps/api/", "hosting": {"kind": " SSR ", "main": " ./src/index.ts "}}]})");
  d.Write("index.html", "x");
  d.Write("apps/api/package.json", R"({"dependencies":{"hono":"4"}})");
  d.Write("apps/web/index.html", "x");

  Plan root = Detect(d.path(), Caps{}, nullptr);
  EXPECT_EQ(root.Framework, "custom");
  EXPECT_EQ(root.OutputDir, "public");

  Plan web = Detect(d.Join("apps/web"), Caps{}, nullptr);
  EXPECT_EQ(web.Framework, "custom");
  EXPECT_EQ(web.OutputDir, "public");

  Plan api = Detect(d.Join("apps/api"), Caps{.SSR = true}, nullptr);
  EXPECT_EQ(api.Kind, "ssr");
  EXPECT_EQ(api.Framework, "worker");
  EXPECT_TRUE(api.Deployable);
  EXPECT_EQ(api.Reason, "quenlor.json asks for a dynamic deploy (hosting.kind \"ssr\") with Worker entry ./src/index.ts.");
  ASSERT_NE(api.SSR, nullptr);
  EXPECT_EQ(api.SSR->BuildCommand, "npx -y wrangler@4 deploy src/index.ts" + kDry);
  EXPECT_EQ(api.SSR->Install, kSnippet);

  // An explicit override from the caller wins over the file.
  const Override o{.Static = true};
  EXPECT_EQ(Detect(d.Join("apps/api"), Caps{}, &o).OutputDir, ".");
}

TEST(HostingDetect, PlanJSONHasEveryKey) {
  testsupport::TempDir d;
  d.Write("index.html", "x");
  auto plain = base::ParseOrderedJSON(PlanJSON(Detect(d.path(), Caps{}, nullptr)));
  ASSERT_TRUE(plain);
  std::vector<std::string> keys;
  for (const auto& [k, v] : plain->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"Mode", "Kind", "Framework", "BuildCommand", "Install", "OutputDir",
                                            "Reason", "Deployable", "SSR"}));
  EXPECT_TRUE((*plain)["SSR"].is_null());
  EXPECT_EQ((*plain)["OutputDir"], ".");
  EXPECT_EQ((*plain)["BuildCommand"], "");
  EXPECT_EQ((*plain)["Deployable"], true);

  d.Write("package.json", R"({"dependencies":{"@remix-run/cloudflare":"2"}})");
  auto remix = base::ParseOrderedJSON(PlanJSON(Detect(d.path(), Caps{.SSR = true}, nullptr)));
  ASSERT_TRUE(remix);
  const auto& ssr = (*remix)["SSR"];
  keys.clear();
  for (const auto& [k, v] : ssr.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"Framework", "Install", "BuildCommand", "WorkerDir", "MainModule",
                                            "AssetsDir", "CompatFlags", "Note", "EntryFile", "EntrySource"}));
  EXPECT_EQ(ssr["CompatFlags"], nlohmann::ordered_json::array({"nodejs_compat"}));
  EXPECT_EQ(ssr["EntryFile"], "quenlor-worker-entry.mjs");
  EXPECT_EQ(ssr["EntrySource"].get<std::string>().size(), 387u);
}

}  // namespace
}  // namespace quenlor::hosting
