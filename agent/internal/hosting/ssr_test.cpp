#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "agent/internal/hosting/detect_internal.h"
#include "agent/internal/hosting/ssr.h"
#include "pkg/base/file.h"
#include "pkg/base/json.h"
#include "pkg/base/process.h"
#include "testsupport/tempdir.h"

namespace quenlor::hosting {
namespace {

TEST(HostingSSR, StripJSONC) {
  struct Case {
    const char* name;
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {"line comment keeps its line feed", "{\"a\": 1 // one\n}", "{\"a\": 1 \n}"},
      {"line comment at the end", "[1] // end", "[1] \n"},
      {"block comment", "{/* x\n y */\"a\":2}", "{\"a\":2}"},
      {"unclosed block comment drops the rest", "[1 /* open", "[1 "},
      {"slashes and stars inside strings stay", R"({"u": "http://x/*y*/", "e": "q\"//"})",
       R"({"u": "http://x/*y*/", "e": "q\"//"})"},
      {"trailing commas go", "{\"a\": [1, 2, ],\n \"b\": 3,\n}", "{\"a\": [1, 2 ],\n \"b\": 3\n}"},
      {"a comma before a comment before the bracket", "[1, // c\n]", "[1 \n]"},
      {"commas inside strings stay", R"({"s": "a, ]", "t": "b,}"})", R"({"s": "a, ]", "t": "b,}"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(StripJSONC(c.in), c.want);
  }
}

TEST(HostingSSR, PathHelpers) {
  EXPECT_EQ(CleanRel("  ./dist/client//  "), "dist/client");
  EXPECT_EQ(CleanRel(".\\public\\"), "public");
  EXPECT_EQ(CleanRel("././x"), "./x");
  EXPECT_EQ(CleanRel("   "), "");
  EXPECT_EQ(WorkerMainModule("src/index.ts"), "index.js");
  EXPECT_EQ(WorkerMainModule("src\\worker.config.mjs"), "worker.config.js");
  EXPECT_EQ(WorkerMainModule("main"), "main.js");
}

struct WranglerCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> files;
  bool found;
  WorkerEntry want;
};

TEST(HostingSSR, ReadWranglerConfig) {
  const std::vector<WranglerCase> cases = {
      {"jsonc with comments, slashes in a string and trailing commas",
       {{"wrangler.jsonc",
         "{\n  // the worker\n  \"name\": \"a//b\", /* block\n */\n  \"Main\": \"./src/index.ts\",\n"
         "  \"assets\": { \"directory\": \"./public//\", },\n}\n"}},
       true,
       {.main = "src/index.ts", .assets = "public", .from = "wrangler.jsonc"}},
      {"site bucket when there are no assets",
       {{"wrangler.json", R"({"main":"w.js","site":{"bucket":"./static/"}})"}},
       true,
       {.main = "w.js", .assets = "static", .from = "wrangler.json"}},
      {"a main that is not a text gives nothing", {{"wrangler.json", R"({"main": 3})"}}, false, {}},
      {"broken json beats a valid toml",
       {{"wrangler.json", "{\"main\": \"a.js\""}, {"wrangler.toml", "main = \"b.js\"\n"}}, false, {}},
      {"an empty jsonc passes to the toml",
       {{"wrangler.jsonc", ""}, {"wrangler.toml", "main = \"b.js\"\n"}},
       true,
       {.main = "b.js", .assets = "", .from = "wrangler.toml"}},
      {"toml main under a table does not count",
       {{"wrangler.toml", "name = \"x\"\n[env.production]\nmain = \"src/prod.ts\"\n"}},
       true,
       {.main = "", .assets = "", .from = "wrangler.toml"}},
      {"toml site bucket, cleaned",
       {{"wrangler.toml", "# worker\n  main = 'src/index.ts'  \n\n[site]\nbucket = '.\\dist\\'\n"}},
       true,
       {.main = "src/index.ts", .assets = "dist", .from = "wrangler.toml"}},
      {"toml assets table wins over an earlier bucket",
       {{"wrangler.toml", "main = \"m.ts\"\n[site]\nbucket = \"old\"\n[assets]\ndirectory = \"new/\"\n"}},
       true,
       {.main = "m.ts", .assets = "new", .from = "wrangler.toml"}},
      {"toml inline assets table",
       {{"wrangler.toml", "main = \"m.ts\"\nassets = { binding = \"A\", directory = \"./pub\" }\n"}},
       true,
       {.main = "m.ts", .assets = "pub", .from = "wrangler.toml"}},
      {"no wrangler file", {}, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir d;
    for (const auto& [n, t] : c.files) d.Write(n, t);
    auto got = ReadWranglerConfig(d.path());
    ASSERT_EQ(got.has_value(), c.found);
    if (!got) continue;
    EXPECT_EQ(got->main, c.want.main);
    EXPECT_EQ(got->assets, c.want.assets);
    EXPECT_EQ(got->from, c.want.from);
  }
}

TEST(HostingSSR, TOMLReadingEndsAtAnOverlongLine) {
  std::string text = "[site]\nbucket = \"b\"\n" + std::string(70 * 1024, 'x') + "\n[assets]\ndirectory = \"late\"\n";
  EXPECT_EQ(ParseWranglerTOML(text).assets, "b");
}

// The default wrangler.jsonc is what our own reader takes as the OpenNext Worker.
TEST(HostingSSR, DefaultOpenNextFiles) {
  EXPECT_EQ(kDefaultWranglerJSONC.size(), 291u);
  EXPECT_EQ(kDefaultOpenNextConfig.size(), 180u);
  testsupport::TempDir d;
  d.Write("wrangler.jsonc", kDefaultWranglerJSONC);
  auto w = ReadWranglerConfig(d.path());
  ASSERT_TRUE(w);
  EXPECT_EQ(w->main, ".open-next/worker.js");
  EXPECT_EQ(w->assets, ".open-next/assets");
}

// The generated entry modules are ES modules node accepts.
TEST(HostingSSR, EntryModulesAreValidJavaScript) {
  for (auto [framework, size] : {std::pair{"remix", 387u}, std::pair{"react-router", 378u}}) {
    SCOPED_TRACE(framework);
    auto spec = SSRBuildSpec(framework, nullptr, nullptr);
    ASSERT_NE(spec, nullptr);
    EXPECT_EQ(spec->EntryFile, "quenlor-worker-entry.mjs");
    EXPECT_EQ(spec->MainModule, "quenlor-worker-entry.js");
    ASSERT_EQ(spec->EntrySource.size(), size);
    testsupport::TempDir d;
    std::string path = d.Write("entry.mjs", spec->EntrySource);
    auto out = base::RunCapture(base::Command{.program = "node", .args = {"--check", path}}, std::chrono::seconds(60));
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_TRUE(out->status.ok()) << out->err;
  }
}

// The install snippet picks the package manager by its lock file, pnpm first,
// and installs nothing when node_modules is there.
TEST(HostingSSR, InstallSnippetPicksThePackageManager) {
  EXPECT_EQ(kInstallSnippet.size(), 202u);
  testsupport::TempDir bin;
  for (const char* pm : {"pnpm", "yarn", "bun", "npm"}) {
    std::string p = bin.Write(pm, std::string("#!/bin/sh\necho ") + pm + " \"$@\"\n");
    ASSERT_EQ(::chmod(p.c_str(), 0755), 0);
  }
  struct Case {
    std::vector<std::string> files;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{"pnpm-lock.yaml", "yarn.lock"}, "pnpm install\n"},
      {{"yarn.lock", "bun.lock"}, "yarn install\n"},
      {{"bun.lockb"}, "bun install\n"},
      {{"bun.lock"}, "bun install\n"},
      {{}, "npm install\n"},
      {{"pnpm-lock.yaml", "node_modules/.keep"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    testsupport::TempDir d;
    for (const auto& f : c.files) d.Write(f, "");
    auto out = base::RunCapture(base::Command{.program = "/bin/sh",
                                              .args = {"-c", kInstallSnippet},
                                              .env = std::vector<std::string>{"PATH=" + bin.path() + ":/usr/bin:/bin"},
                                              .dir = d.path()},
                                std::chrono::seconds(60));
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(out->out, c.want);
  }
}

TEST(HostingSSR, UnknownFrameworkNeedsABuildCommand) {
  EXPECT_EQ(SSRBuildSpec("gatsby", nullptr, nullptr), nullptr);
  const Override o{.Build = "make", .BuildSet = true, .Kind = "ssr"};
  auto spec = SSRBuildSpec("gatsby", &o, nullptr);
  ASSERT_NE(spec, nullptr);
  EXPECT_EQ(spec->BuildCommand, "make");
  EXPECT_EQ(spec->WorkerDir, ".");
  EXPECT_EQ(spec->MainModule, "index.js");
  EXPECT_EQ(spec->Note, "Custom SSR build (from your Publish build settings).");
  const Override empty{.Build = "", .BuildSet = true, .Kind = "ssr"};
  EXPECT_EQ(SSRBuildSpec("gatsby", &empty, nullptr), nullptr);
}

std::string Slurp(const std::string& path) {
  auto t = base::ReadFile(path);
  return t ? *t : "<missing>";
}

TEST(HostingSSR, PrepareNextWritesMissingOpenNextFiles) {
  auto next = SSRBuildSpec("next", nullptr, nullptr);
  ASSERT_NE(next, nullptr);
  {
    testsupport::TempDir d;
    auto r = PrepareSSRBuild(d.path(), *next);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(r->temp.empty());
    EXPECT_EQ(r->created, (std::vector<std::string>{"wrangler.jsonc", "open-next.config.ts"}));
    EXPECT_EQ(Slurp(d.Join("wrangler.jsonc")), kDefaultWranglerJSONC);
    EXPECT_EQ(Slurp(d.Join("open-next.config.ts")), kDefaultOpenNextConfig);
    struct stat st;
    ASSERT_EQ(::stat(d.Join("wrangler.jsonc").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0600, 0600u);
  }
  {
    testsupport::TempDir d;
    d.Write("wrangler.toml", "name = \"mine\"\n");
    auto r = PrepareSSRBuild(d.path(), *next);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->created, std::vector<std::string>{"open-next.config.ts"});
    EXPECT_FALSE(base::FileExists(d.Join("wrangler.jsonc")));
    EXPECT_EQ(Slurp(d.Join("wrangler.toml")), "name = \"mine\"\n");
  }
}

// A name taken by anything, even a link to nowhere, is never written
// through: the link's target is not made.
TEST(HostingSSR, PrepareNeverWritesThroughAnExistingName) {
  auto next = SSRBuildSpec("next", nullptr, nullptr);
  ASSERT_NE(next, nullptr);
  testsupport::TempDir d;
  ASSERT_EQ(::symlink(d.Join("elsewhere").c_str(), d.Join("wrangler.jsonc").c_str()), 0);
  PreparedBuild partial;
  auto r = PrepareSSRBuild(d.path(), *next, &partial);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("wrangler.jsonc"), std::string::npos) << r.error().message();
  EXPECT_FALSE(base::FileExists(d.Join("elsewhere")));
  EXPECT_TRUE(partial.created.empty());
}

TEST(HostingSSR, PrepareRemixEntry) {
  testsupport::TempDir proj;
  proj.Write("package.json", R"({"dependencies":{"@remix-run/dev":"2"}})");
  Plan plan = Detect(proj.path(), Caps{.SSR = true}, nullptr);
  ASSERT_NE(plan.SSR, nullptr);
  {
    testsupport::TempDir d;
    auto r = PrepareSSRBuild(d.path(), *plan.SSR);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->temp, std::vector<std::string>{d.Join("quenlor-worker-entry.mjs")});
    EXPECT_TRUE(r->created.empty());
    EXPECT_EQ(Slurp(d.Join("quenlor-worker-entry.mjs")), plan.SSR->EntrySource);
  }
  {
    testsupport::TempDir d;
    d.Write("quenlor-worker-entry.mjs", "// mine\n");
    auto r = PrepareSSRBuild(d.path(), *plan.SSR);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(r->temp.empty());
    EXPECT_EQ(Slurp(d.Join("quenlor-worker-entry.mjs")), "// mine\n");
  }
  {
    testsupport::TempDir d;
    auto r = PrepareSSRBuild(d.Join("missing"), *plan.SSR);
    EXPECT_FALSE(r);
  }
}

}  // namespace
}  // namespace quenlor::hosting
