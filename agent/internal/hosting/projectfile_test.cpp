#include "agent/internal/hosting/projectfile.h"

#include <gtest/gtest.h>

#include "testsupport/tempdir.h"

namespace quenlor::hosting {
namespace {

using testsupport::TempDir;

TEST(HostingProjectFileTest, DecodeIsStrictAboutTheHostingView) {
  struct Case {
    const char* name;
    const char* text;
    bool ok;
  };
  const Case cases[] = {
      {"empty object", "{}", true},
      {"null file", " null ", true},
      {"unknown keys of any type", R"({"name":1,"port":"x","ownBuild":{"patches":false},"targets":[{"icon":3}]})", true},
      {"null members are not given", R"({"hosting":null,"targets":null})", true},
      {"null inside hosting", R"({"hosting":{"static":null,"output":null,"site":null,"kind":null}})", true},
      {"build of any value", R"({"hosting":{"build":{"a":[1,2]}}})", true},
      {"unknown hosting key of any type", R"({"hosting":{"region":7}})", true},
      {"null target entry", R"({"targets":[null,{"dir":"web"}]})", true},
      {"site is a number", R"({"hosting":{"site":5}})", false},
      {"static is a string", R"({"hosting":{"static":"yes"}})", false},
      {"output is a bool", R"({"hosting":{"output":true}})", false},
      {"kind is an array", R"({"hosting":{"kind":["ssr"]}})", false},
      {"hosting is a string", R"({"hosting":"x"})", false},
      {"targets is an object", R"({"targets":{}})", false},
      {"target is a string", R"({"targets":["web"]})", false},
      {"target dir is a number", R"({"targets":[{"dir":1}]})", false},
      {"target hosting is an array", R"({"targets":[{"dir":"web","hosting":[]}]})", false},
      {"wrong type in a repeated member", R"({"hosting":{"site":1},"hosting":{"site":"a"}})", false},
      {"file is an array", "[]", false},
      {"file is a string", R"("x")", false},
      {"empty file", "", false},
      {"trailing comma", R"({"hosting":{"static":true},})", false},
      {"text after the object", R"({} {})", false},
      {"truncated", R"({"hosting":{"static":true})", false},
      {"bad escape", R"({"name":"\x"})", false},
      {"raw control character", "{\"name\":\"a\nb\"}", false},
      {"leading zero", R"({"port":01})", false},
      {"single quotes", R"({'hosting':{}})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DecodeRawConfig(c.text).has_value(), c.ok) << c.text;
  }
}

TEST(HostingProjectFileTest, DecodeKeepsValuesAndBuildText) {
  auto cfg = DecodeRawConfig(R"({
    "hosting": {"static": false, "build": "npm run build", "output": "", "site": "a\u0062c",
                "kind": " SSR ", "main": "src/index.ts", "assets": "public"},
    "targets": [{"dir": "web/", "hosting": {"build": null}}, {"dir": "api"}]
  })");
  ASSERT_TRUE(cfg);
  ASSERT_TRUE(cfg->Hosting);
  EXPECT_EQ(cfg->Hosting->Static, std::optional<bool>(false));
  EXPECT_EQ(cfg->Hosting->Build, std::optional<std::string>(R"("npm run build")"));
  EXPECT_EQ(cfg->Hosting->Output, std::optional<std::string>(""));
  EXPECT_EQ(cfg->Hosting->Site, "abc");
  EXPECT_EQ(cfg->Hosting->Kind, " SSR ");
  EXPECT_EQ(cfg->Hosting->Main, "src/index.ts");
  EXPECT_EQ(cfg->Hosting->Assets, "public");
  ASSERT_EQ(cfg->Targets.size(), 2u);
  EXPECT_EQ(cfg->Targets[0].Dir, "web/");
  ASSERT_TRUE(cfg->Targets[0].Hosting);
  EXPECT_EQ(cfg->Targets[0].Hosting->Build, std::optional<std::string>("null"));
  EXPECT_EQ(cfg->Targets[1].Dir, "api");
  EXPECT_FALSE(cfg->Targets[1].Hosting);
}

TEST(HostingProjectFileTest, HostingBlockBecomesOverride) {
  struct Case {
    const char* name;
    const char* hosting;  // the hosting block's JSON, or "" for none
    std::optional<Override> want;
  };
  auto ov = [](auto&& fill) {
    Override o;
    fill(o);
    return std::optional<Override>(o);
  };
  const Case cases[] = {
      {"no block", "", std::nullopt},
      {"empty block", "{}", std::nullopt},
      {"static false alone", R"({"static":false})", std::nullopt},
      {"site alone", R"({"site":"s"})", std::nullopt},
      {"numeric build is ignored", R"({"build":5})", std::nullopt},
      {"static true", R"({"static":true})", ov([](Override& o) { o.Static = true; })},
      {"build string unchanged", R"({"build":" npm run build "})", ov([](Override& o) {
         o.Build = " npm run build ";
         o.BuildSet = true;
       })},
      {"null build means no build step", R"({"build":null})", ov([](Override& o) { o.BuildSet = true; })},
      {"empty output", R"({"output":""})", ov([](Override& o) { o.OutputSet = true; })},
      {"output", R"({"output":"dist","static":true})", ov([](Override& o) {
         o.Static = true;
         o.Output = "dist";
         o.OutputSet = true;
       })},
      {"ssr kind with spaces", R"({"kind":"  SSR ","main":" src/index.ts ","assets":" public "})",
       ov([](Override& o) {
         o.Kind = "ssr";
         o.Main = "src/index.ts";
         o.Assets = "public";
       })},
      {"dynamic kind", R"({"kind":"Dynamic"})", ov([](Override& o) { o.Kind = "ssr"; })},
      {"other kind ignored", R"({"kind":"container","main":"x"})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = std::string(R"({"hosting":)") + (*c.hosting ? c.hosting : "null") + "}";
    auto cfg = DecodeRawConfig(text);
    ASSERT_TRUE(cfg);
    auto got = ParseHostingOverride(cfg->Hosting);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) continue;
    EXPECT_EQ(got->Static, c.want->Static);
    EXPECT_EQ(got->Build, c.want->Build);
    EXPECT_EQ(got->BuildSet, c.want->BuildSet);
    EXPECT_EQ(got->Output, c.want->Output);
    EXPECT_EQ(got->OutputSet, c.want->OutputSet);
    EXPECT_EQ(got->Kind, c.want->Kind);
    EXPECT_EQ(got->Main, c.want->Main);
    EXPECT_EQ(got->Assets, c.want->Assets);
  }
}

TEST(HostingProjectFileTest, OverrideComesFromTheNearestFileAndItsTargets) {
  TempDir t;
  t.Write("quenlor.json", R"({"hosting":{"output":"top"},
    "targets":[{"dir":"bare"},{"dir":"./web/","hosting":{"output":"web-out"}},{"dir":"web","hosting":{"output":"second"}}]})");
  t.Write("web/src/x", "");
  t.Write("bare/x", "");
  t.Write("other/deep/x", "");
  t.Write("own/quenlor.json", R"({"hosting":{"static":true}})");
  t.Write("broken/quenlor.json", R"({"hosting":{"site":1}})");
  t.Write("broken/below/x", "");
  t.Write("dirfile/quenlor.json/x", "");  // a folder of that name is no file

  struct Case {
    const char* dir;
    std::optional<std::string> output;  // nullopt: no override
    bool isStatic;
  };
  const Case cases[] = {
      {"", "top", false},
      {"web", "web-out", false},        // the first matching entry decides
      {"web/src", "top", false},        // not a target: the top-level block
      {"bare", std::nullopt, false},    // a listed target without hosting
      {"other/deep", "top", false},
      {"own", std::nullopt, true},      // its own file, not the root's
      {"broken/below", std::nullopt, false},  // a damaged nearer file hides the root's
      {"dirfile", "top", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    std::string dir = *c.dir ? t.Join(c.dir) : t.path();
    auto got = ResolveOverride(dir);
    if (!c.output && !c.isStatic) {
      EXPECT_FALSE(got);
      continue;
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(got->Static, c.isStatic);
    if (c.output) {
      EXPECT_EQ(got->Output, *c.output);
    }
  }

  auto found = NearestQuenlorJSON(t.Join("web/src"));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->dir, t.path());
  EXPECT_FALSE(NearestQuenlorJSON(t.Join("broken")));
}

TEST(HostingProjectFileTest, RelativePaths) {
  struct Case {
    const char* base;
    const char* path;
    const char* rel;
    bool outside;
  };
  const Case cases[] = {
      {"/a/b", "/a/b", ".", false},
      {"/a/b/", "/a/b/c//d/.", "c/d", false},
      {"/a/b", "/a", "..", true},
      {"/a/b", "/a/bc", "../bc", true},
      {"/a/b", "/x/../a/b/../b/c", "c", false},
      {"/a", "rel", "", false},
      {"a", "a/..b", "..b", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.base) + " -> " + c.path);
    std::string rel = RelPath(c.base, c.path);
    EXPECT_EQ(rel, c.rel);
    EXPECT_EQ(RelOutside(rel), c.outside);
  }
  EXPECT_TRUE(TargetMatches("./web/", "web"));
  EXPECT_TRUE(TargetMatches("web//app", "web/app/"));
  EXPECT_FALSE(TargetMatches("", "."));
  EXPECT_FALSE(TargetMatches("web", "web/app"));
}

}  // namespace
}  // namespace quenlor::hosting
