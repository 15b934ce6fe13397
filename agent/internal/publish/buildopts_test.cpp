// Build options, env files and the cloud pack's filters, on real folders
// and files; the options script is checked by dash, shellcheck and a run.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "agent/internal/publish/ios.h"
#include "pkg/base/file.h"
#include "pkg/base/process.h"
#include "pkg/base/strings.h"
#include "testsupport/tempdir.h"

namespace quenlor::publish {
namespace {

using testsupport::TempDir;

std::string optionsFile(const TempDir& t, const std::string& body) {
  return t.Write(std::string("app/") + kOptionsFile, body);
}

std::string loadError(const TempDir& t, const std::string& body) {
  auto r = loadBuildOptions(optionsFile(t, body));
  return r ? std::string("<no error>") : r.error().message();
}

v1::BuildOption option(std::string name, std::string kind, std::vector<std::string> choices = {},
                       std::string install = "", std::string testflight = "", std::string label = "") {
  v1::BuildOption o;
  o.set_name(name);
  o.set_label(label.empty() ? name : label);
  o.set_kind(std::move(kind));
  for (auto& c : choices) o.add_choices(c);
  o.set_install(std::move(install));
  o.set_testflight(std::move(testflight));
  return o;
}

TEST(BuildOptionsFile, ReadsEveryKindWithItsDefaultsInFileOrder) {
  TempDir t;
  auto r = loadBuildOptions(optionsFile(t, R"({"Options": [
    {"NAME": " EXPO_PUBLIC_DEBUG_MENU ", "Kind": " Switch ", "label": "Debug menu", "testflight": true,
     "install": "yes", "hint": "  shows the menu  "},
    {"name": "SERVER", "kind": "choice", "choices": [" staging", "staging", "", "production"],
     "testflight": "production", "unknown": 1},
    {"name": "RETRIES", "install": 3, "testflight": 0.5},
    {"name": "path", "label": "  ", "install": null}
  ]})"));
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->size(), 4u);
  const auto& sw = (*r)[0];
  EXPECT_EQ(sw.name(), "EXPO_PUBLIC_DEBUG_MENU");
  EXPECT_EQ(sw.label(), "Debug menu");
  EXPECT_EQ(sw.kind(), "switch");
  EXPECT_EQ(sw.install(), "true");
  EXPECT_EQ(sw.testflight(), "true");
  EXPECT_EQ(sw.hint(), "shows the menu");
  const auto& ch = (*r)[1];
  EXPECT_EQ(ch.kind(), "choice");
  EXPECT_EQ(std::vector<std::string>(ch.choices().begin(), ch.choices().end()),
            (std::vector<std::string>{"staging", "production"}));
  EXPECT_EQ(ch.install(), "");
  EXPECT_EQ(ch.testflight(), "production");
  const auto& tx = (*r)[2];
  EXPECT_EQ(tx.kind(), "text");
  EXPECT_EQ(tx.label(), "RETRIES");
  EXPECT_EQ(tx.install(), "3");
  EXPECT_EQ(tx.testflight(), "0.5");
  EXPECT_EQ((*r)[3].name(), "path");  // reserved names compare exactly
  EXPECT_EQ((*r)[3].label(), "path");

  // No file, no options; an empty object too.
  auto none = loadBuildOptions("");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  auto empty = loadBuildOptions(optionsFile(t, "{}"));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(BuildOptionsFile, TheFirstProblemIsTheMessage) {
  const std::string f = ".quenlor/build-options.json";
  const std::string n101(101, 'A');
  const std::string n100(100, 'A');
  struct Case {
    std::string body, want;
  } cases[] = {
      {R"({"options":[{"name":"PATH"}]})", f + " option 1: PATH is used by the build itself; pick another name"},
      {R"({"options":[{"name":"OK"},{"name":"ARCHIVE"}]})",
       f + " option 2: ARCHIVE is used by the build itself; pick another name"},
      {R"({"options":[{"name":"QUENLOR_MODE"}]})",
       f + " option 1: QUENLOR_MODE is used by the build itself; pick another name"},
      {R"({"options":[{"name":"9LIVES"}]})",
       f + " option 1: name \"9LIVES\" must be letters, digits and _ (like EXPO_PUBLIC_DEBUG_MENU)"},
      {R"({"options":[{"name":")" + n101 + R"("}]})",
       f + " option 1: name \"" + n101 + "\" must be letters, digits and _ (like EXPO_PUBLIC_DEBUG_MENU)"},
      {R"({"options":[{"name":"a-b"}]})",
       f + " option 1: name \"a-b\" must be letters, digits and _ (like EXPO_PUBLIC_DEBUG_MENU)"},
      {R"({"options":[{}]})", f + " option 1: name \"\" must be letters, digits and _ (like EXPO_PUBLIC_DEBUG_MENU)"},
      {R"({"options":[{"name":"A"},{"name":" A"}]})", f + " option 2: A is there twice"},
      {R"({"options":[{"name":"A","kind":"slider"}]})", f + " option 1: kind must be switch, choice or text"},
      {R"({"options":[{"name":"A","kind":"choice","choices":[" ",""]}]})",
       f + " option 1: a choice needs a list of choices"},
      {R"({"options":[{"name":"A","kind":"choice"}]})", f + " option 1: a choice needs a list of choices"},
      {R"({"options":[{"name":"A","install":{"x":1}}]})",
       f + " option 1: a default must be text, true/false or a number"},
      {R"({"options":[{"name":"A","testflight":[1]}]})",
       f + " option 1: a default must be text, true/false or a number"},
      {R"({"options":[{"name":"A","kind":"switch","testflight":"maybe"}]})",
       f + " option 1: A is a switch: on or off, not \"maybe\""},
      {R"({"options":[{"name":"A","label":"Server","kind":"choice","choices":["x","y"],"install":"z"}]})",
       f + " option 1: Server is one of x, y, not \"z\""},
      {"{\"options\": [", f + " isn’t valid JSON: "},
      {R"({"options":{"name":"A"}})", f + " isn’t valid JSON: "},
      {R"({"options":[{"name":5}]})", f + " isn’t valid JSON: "},
      {R"({"options":[{"name":"A","choices":"x"}]})", f + " isn’t valid JSON: "},
      {R"([1])", f + " isn’t valid JSON: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 80));
    TempDir t;
    const std::string got = loadError(t, c.body);
    if (base::HasSuffix(c.want, ": ")) {
      EXPECT_TRUE(base::HasPrefix(got, c.want)) << got;
      EXPECT_GT(got.size(), c.want.size()) << "the cause is given";
    } else {
      EXPECT_EQ(got, c.want);
    }
  }

  // The longest name passes.
  TempDir t;
  EXPECT_EQ(loadError(t, R"({"options":[{"name":")" + n100 + R"("}]})"), "<no error>");
  // A folder in the file's place cannot be read.
  TempDir d;
  ASSERT_TRUE(base::MkdirAll(d.Join(std::string("app/") + kOptionsFile)));
  auto r = loadBuildOptions(d.Join(std::string("app/") + kOptionsFile));
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::HasPrefix(r.error().message(), "couldn’t read .quenlor/build-options.json: "))
      << r.error().message();
}

TEST(BuildOptionsFile, DefaultsAndValuesAsText) {
  struct Raw {
    std::string raw, want;
  } raws[] = {
      {"", ""},          {" null ", ""},     {R"(" spaced ")", " spaced "}, {"true", "true"},
      {"false", "false"}, {"3", "3"},        {"0.5", "0.5"},                {"1.5", "1.5"},
      {"100", "100"},    {"1e3", "1000"},    {"-0.25", "-0.25"},           {"1e21", "1000000000000000000000"},
      {"0.1", "0.1"},    {"123456789012345678901", "123456789012345680000"}, {"0", "0"}, {"-0.0", "-0"},
      {"1e-7", "0.0000001"}, {"2.5e-3", "0.0025"}, {"12.75", "12.75"},
      {"{}", "!"},       {"[]", "!"},        {"nonsense", "!"},
  };
  for (const auto& c : raws) {
    SCOPED_TRACE(c.raw);
    auto r = rawOptionValue(c.raw);
    if (c.want == "!") {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), "a default must be text, true/false or a number");
    } else {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, c.want);
    }
  }

  const auto sw = option("S", "switch", {}, "", "", "Debug");
  const auto ch = option("C", "choice", {"a", "b"}, "", "", "Server");
  const auto tx = option("T", "text");
  struct Check {
    const v1::BuildOption* o;
    std::string v, want;  // want "!..." is the error
  } checks[] = {
      {&sw, " YES ", "true"}, {&sw, "On", "true"},   {&sw, "1", "true"},   {&sw, "true", "true"},
      {&sw, "no", "false"},   {&sw, " OFF", "false"}, {&sw, "0", "false"}, {&sw, "False", "false"},
      {&sw, "  ", ""},        {&sw, " maybe ", "!Debug is a switch: on or off, not \" maybe \""},
      {&ch, "", ""},          {&ch, "b", "b"},        {&ch, " b", "!Server is one of a, b, not \" b\""},
      {&tx, "  kept as is ", "  kept as is "},
      {&tx, std::string("a\0b", 3), "!T: the value is too long or has odd characters"},
      {&tx, std::string(2000, 'x'), std::string(2000, 'x')},
      {&tx, std::string(2001, 'x'), "!T: the value is too long or has odd characters"},
      {&ch, std::string(2001, 'a'), "!Server: the value is too long or has odd characters"},
  };
  for (const auto& c : checks) {
    SCOPED_TRACE(c.o->name() + " " + c.v.substr(0, 20));
    auto r = checkOptionValue(*c.o, c.v);
    if (base::HasPrefix(c.want, "!")) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.want.substr(1));
    } else {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, c.want);
    }
  }
}

TEST(BuildOptionsFile, FoundInTheAppFolderOrAboveWithinTheProjects) {
  TempDir t;
  const std::string projects = t.Join("projects");
  const std::string top = projects + "/mono";
  const std::string app = top + "/apps/mobile";
  ASSERT_TRUE(base::MkdirAll(app));
  EXPECT_EQ(findBuildOptions(app, projects), "");

  const std::string above = t.Write(std::string("projects/mono/") + kOptionsFile, "{}");
  EXPECT_EQ(findBuildOptions(app, projects), above);
  EXPECT_EQ(findBuildOptions(app + "/./", projects + "/"), above);  // both paths cleaned
  const std::string own = t.Write(std::string("projects/mono/apps/mobile/") + kOptionsFile, "{}");
  EXPECT_EQ(findBuildOptions(app, projects), own);

  // Never from the projects folder's parent or beyond it.
  TempDir u;
  u.Write(kOptionsFile, "{}");
  ASSERT_TRUE(base::MkdirAll(u.Join("projects/p/app")));
  EXPECT_EQ(findBuildOptions(u.Join("projects/p/app"), u.Join("projects")), "");
  u.Write(std::string("projects/") + kOptionsFile, "{}");
  EXPECT_EQ(findBuildOptions(u.Join("projects/p/app"), u.Join("projects")),
            u.Join(std::string("projects/") + kOptionsFile));
  // An app outside the projects folder climbs no further than its parent test allows.
  EXPECT_EQ(findBuildOptions(u.Join("projects/p/app"), u.Join("elsewhere")), "");
  // Without a projects folder only the count stops the climb: 8 folders.
  std::string deep = u.Join("d1/d2/d3/d4/d5/d6/d7/d8");
  ASSERT_TRUE(base::MkdirAll(deep));
  EXPECT_EQ(findBuildOptions(deep, ""), "");  // the file's folder would be the 9th tried
  EXPECT_EQ(findBuildOptions(u.Join("d1/d2/d3/d4/d5/d6/d7"), ""), u.Join(kOptionsFile));
  // A folder in the file's place is no options file.
  TempDir w;
  ASSERT_TRUE(base::MkdirAll(w.Join(std::string("p/app/") + kOptionsFile)));
  EXPECT_EQ(findBuildOptions(w.Join("p/app"), w.path()), "");
}

TEST(BuildOptionsFile, TheTestFlightAnswerCarriesTheAppsOptionsOrTheirError) {
  TempDir t;
  const std::string projects = t.Join("projects");
  t.Write("projects/shop/App.xcodeproj/project.pbxproj", "PRODUCT_BUNDLE_IDENTIFIER = com.acme.shop;\n");
  t.Write(std::string("projects/shop/") + kOptionsFile, R"({"options":[{"name":"API_TOKEN","testflight":"t0k"}]})");
  t.Write("projects/tv/App.xcodeproj/project.pbxproj", "PRODUCT_BUNDLE_IDENTIFIER = com.acme.tv;\n");
  t.Write(std::string("projects/tv/") + kOptionsFile, R"({"options":[{"name":"HOME"}]})");
  Deps d;
  d.configDir = t.Join("config");
  Manager m(std::move(d));

  v1::PublishTestFlightResult r;
  projectOptionsInto(m.state(), "com.acme.shop", r);  // no projects folder yet
  EXPECT_EQ(r.project_options_size(), 0);
  m.SetProjectsRoot(projects);
  projectOptionsInto(m.state(), "com.acme.shop", r);
  ASSERT_EQ(r.project_options_size(), 1);
  EXPECT_EQ(r.project_options(0).name(), "API_TOKEN");
  EXPECT_EQ(r.project_options(0).testflight(), "t0k");
  EXPECT_EQ(r.project_options_error(), "");

  v1::PublishTestFlightResult tv;
  projectOptionsInto(m.state(), "com.acme.tv", tv);
  EXPECT_EQ(tv.project_options_size(), 0);
  EXPECT_EQ(tv.project_options_error(),
            ".quenlor/build-options.json option 1: HOME is used by the build itself; pick another name");

  v1::PublishTestFlightResult none;
  projectOptionsInto(m.state(), "com.acme.missing", none);
  projectOptionsInto(m.state(), " ", none);
  EXPECT_EQ(none.ByteSizeLong(), 0u);

  auto direct = buildOptionsFor(m.state(), projects + "/shop");
  ASSERT_TRUE(direct);
  ASSERT_EQ(direct->size(), 1u);
}

TEST(BuildOptionEnv, PickedValuesDefaultsSummaryAndMasking) {
  const std::vector<v1::BuildOption> opts = {
      option("EXPO_PUBLIC_DEBUG_MENU", "switch", {}, "true", "false", "Debug menu"),
      option("SERVER", "choice", {"staging", "production"}, "staging", "production", "Server"),
      option("SENTRY_AUTH_TOKEN", "text", {}, "", "s3cr3t", "Sentry token"),
      option("API_KEY_HINT", "text", {}, "", "", "Note"),
      option("Stripe_Key", "choice", {"pk_a", "pk_b"}, "", "pk_a", "Stripe"),
  };
  struct Case {
    std::string name;
    bool adhoc;
    std::map<std::string, std::string> picked;
    std::vector<std::string> pairs;
    std::string summary;
    std::vector<std::string> masked;
    std::string error;
  } cases[] = {
      {"install defaults", true, {},
       {"EXPO_PUBLIC_DEBUG_MENU=true", "SERVER=staging"}, "> Build options: Debug menu: on, Server: staging", {}, ""},
      {"testflight defaults", false, {},
       {"EXPO_PUBLIC_DEBUG_MENU=false", "SENTRY_AUTH_TOKEN=s3cr3t", "SERVER=production", "Stripe_Key=pk_a"},
       "> Build options: Debug menu: off, Server: production, Sentry token: ••••, Stripe: pk_a", {"s3cr3t"}, ""},
      {"picked values replace defaults; an empty one unsets", false,
       {{"EXPO_PUBLIC_DEBUG_MENU", " Yes "}, {"SERVER", ""}, {"SENTRY_AUTH_TOKEN", ""}, {"API_KEY_HINT", "it's $HOME"},
        {"Stripe_Key", ""}},
       {"API_KEY_HINT=it's $HOME", "EXPO_PUBLIC_DEBUG_MENU=true"},
       "> Build options: Debug menu: on, Note: it's $HOME", {}, ""},
      {"nothing set, no summary", true, {{"EXPO_PUBLIC_DEBUG_MENU", "off"}, {"SERVER", ""}},
       {"EXPO_PUBLIC_DEBUG_MENU=false"}, "> Build options: Debug menu: off", {}, ""},
      {"unknown option", false, {{"SERVER", "staging"}, {"GONE", "1"}}, {}, "", {},
       "this project has no build option GONE"},
      {"a value the option refuses", false, {{"SERVER", "qa"}}, {}, "", {},
       "Server is one of staging, production, not \"qa\""},
      {"a switch word outside the lists", true, {{"EXPO_PUBLIC_DEBUG_MENU", "sometimes"}}, {}, "", {},
       "Debug menu is a switch: on or off, not \"sometimes\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = buildOptionEnv(opts, c.adhoc, c.picked);
    if (!c.error.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->pairs, c.pairs);
    EXPECT_EQ(r->summary, c.summary);
    EXPECT_EQ(r->masked, c.masked);
  }

  auto empty = buildOptionEnv(opts, true, {{"EXPO_PUBLIC_DEBUG_MENU", ""}, {"SERVER", ""}});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->pairs.empty());
  EXPECT_EQ(empty->summary, "");
  EXPECT_EQ(optionsScript(empty->pairs, empty->summary), "");

  EXPECT_TRUE(secretLikeOption(option("db_password", "text")));
  EXPECT_TRUE(secretLikeOption(option("APP_SECRET", "")));
  EXPECT_FALSE(secretLikeOption(option("KEYBOARD", "text")));
  EXPECT_FALSE(secretLikeOption(option("API_KEY", "choice", {"a"})));
  EXPECT_FALSE(secretLikeOption(option("FEATURE_TOKEN", "switch")));
}

base::Result<base::ExitStatus> runSh(const std::string& shell, const std::vector<std::string>& args,
                                     std::string* out) {
  base::Command c;
  c.program = shell;
  c.args = args;
  auto r = base::RunCapture(c, std::chrono::seconds(30));
  if (!r) return base::Fail(r.error());
  if (out) *out = r->out + r->err;
  return r->status;
}

TEST(BuildOptionEnv, TheScriptPrintsTheSummaryAndExportsTheValuesExactly) {
  const std::vector<std::string> pairs = {"A=it's \"quoted\" $HOME `x`", "B=line one\nline two", "C=plain"};
  const std::string summary = "> Build options: Name: it's";
  const std::string script = optionsScript(pairs, summary);
  EXPECT_EQ(script,
            "echo '> Build options: Name: it'\\''s'; export A='it'\\''s \"quoted\" $HOME `x`'; "
            "export B='line one\nline two'; export C='plain'; "
            "export EXTRA_PACKAGER_ARGS=\"${EXTRA_PACKAGER_ARGS:+$EXTRA_PACKAGER_ARGS }--reset-cache\"; ");

  // The build command follows directly; the shell gets exactly the values.
  const std::string line = "export CI=1; " + script +
                           "printf '%s|%s|%s|%s\\n' \"$A\" \"$B\" \"$C\" \"$EXTRA_PACKAGER_ARGS\"";
  TempDir t;
  const std::string file = t.Write("s.sh", line + "\n");
  std::string out;
  auto syntax = runSh("dash", {"-n", file}, &out);
  ASSERT_TRUE(syntax && syntax->ok()) << out;
  auto lint = runSh("shellcheck", {"-s", "sh", "-e", "SC2016", file}, &out);
  ASSERT_TRUE(lint);
  EXPECT_TRUE(lint->ok()) << out;
  auto run = runSh("dash", {"-c", line}, &out);
  ASSERT_TRUE(run && run->ok()) << out;
  EXPECT_EQ(out, summary + "\nit's \"quoted\" $HOME `x`|line one\nline two|plain|--reset-cache\n");
  auto again = runSh("dash", {"-c", "EXTRA_PACKAGER_ARGS=--minify; " + line}, &out);
  ASSERT_TRUE(again && again->ok()) << out;
  EXPECT_TRUE(base::HasSuffix(out, "|--minify --reset-cache\n")) << out;
}

TEST(EnvFiles, NamesOfEnvFiles) {
  struct Case {
    std::string name;
    bool env;
  } cases[] = {{".env", true},          {".env.production", true}, {".env.local", true},
               {"app/.env.staging", true}, {".env.example", false}, {".env.sample", false},
               {".env.template", false}, {".env.bak", false},       {".env.local.swp", false},
               {".env.orig", false},     {".envrc", false},         {"env", false},
               {"x.env", false},         {".env.", true}};
  for (const auto& c : cases) EXPECT_EQ(isEnvFile(c.name), c.env) << c.name;
}

TEST(EnvFiles, SettingsLineByLineWithQuotedValuesOverSeveralLines) {
  const std::string text =
      "# comment\r\n"
      "API_URL=\"https://x\r\n"
      "  /v1\"\r\n"
      "OTHER_SETTING=1 # trailing\r\n"
      "  export   SPACED = 'a b'\n"
      "not a setting\n"
      "ESCAPED=\"say \\\"hi\\\"\" after\n"
      "TICK=`one\n"
      "two` tail\n"
      "SINGLE='it\\'\n"
      "EMPTY=\n"
      "9BAD=1\n"
      "OPEN=\"never closed\n"
      "X=inside\n";
  const auto got = parseEnvFile(text);
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const auto& l : got) pairs.emplace_back(l.name, l.text);
  EXPECT_EQ(pairs, (std::vector<std::pair<std::string, std::string>>{
                       {"API_URL", "API_URL=\"https://x\n  /v1\""},
                       {"OTHER_SETTING", "OTHER_SETTING=1 # trailing"},
                       {"SPACED", "  export   SPACED = 'a b'"},
                       {"ESCAPED", "ESCAPED=\"say \\\"hi\\\"\" after"},
                       {"TICK", "TICK=`one\ntwo` tail"},
                       {"SINGLE", "SINGLE='it\\'"},
                       {"EMPTY", "EMPTY="},
                       {"OPEN", "OPEN=\"never closed\nX=inside\n"},
                   }));
}

// A repository laid out like a small Expo app with a server beside it.
struct EnvRepo {
  TempDir t;
  std::vector<std::string> files;
  void add(const std::string& rel, const std::string& content) {
    t.Write(rel, content);
    files.push_back(rel);
  }
};

TEST(EnvFiles, OnlyTheSettingsTheAppsCodeMentionsLeave) {
  EnvRepo r;
  r.add("mobile/.env", "# keys\nAPI_URL=\"https://api\n  .example\"\nOTHER_SETTING=1\nVAULTED=abc123secret\n");
  r.add("mobile/.env.production", "SENTRY_DSN=x\nUNUSED=2\n");
  r.add("mobile/.env.example", "FROM_EXAMPLE=1\n");  // searched like code
  r.add(".env", "ROOT_SETTING=r\nSERVER_ONLY=s\n");
  r.add("mobile/src/config.ts", "export const url = process.env.API_URL;\nconst v = env.VAULTED;\nROOT_SETTING\n");
  r.add("mobile/src/api/client.ts", "SENTRY_DSN;\n");  // src/api is app code
  r.add("mobile/api/x.ts", "UNUSED OTHER_SETTING\n");     // api/ at the app's top is server code
  r.add("mobile/app/api/hello+api.ts", "UNUSED OTHER_SETTING\n");
  r.add("mobile/server/index.ts", "UNUSED OTHER_SETTING SERVER_ONLY\n");
  r.add("mobile/node_modules/lib/index.js", "UNUSED\n");
  r.add("mobile/certs/dev.pem", "UNUSED\n");
  r.add("mobile/notes.md", "API_URLS and XUNUSED and UNUSED_ are other words\n");
  r.add("mobile/bin.dat", std::string("UNUSED\0", 7));
  r.add("web/page.ts", "UNUSED\n");  // outside the app folder
  // A link to code is not read; neither is an env file behind a link.
  ASSERT_EQ(::symlink(r.t.Join("mobile/server/index.ts").c_str(), r.t.Join("mobile/src/link.ts").c_str()), 0);
  r.files.push_back("mobile/src/link.ts");
  ASSERT_EQ(::symlink(r.t.Join(".env").c_str(), r.t.Join("mobile/.env.linked").c_str()), 0);
  r.files.push_back("mobile/.env.linked");

  const EnvPack pack = envForBuild(r.t.path(), "mobile", r.files, {"abc123secret", ""});
  EXPECT_EQ(pack.names, (std::vector<std::string>{"API_URL", "ROOT_SETTING", "SENTRY_DSN"}));
  EXPECT_EQ(pack.files, (std::map<std::string, std::string>{
                            {".env", "ROOT_SETTING=r\n"},
                            {"mobile/.env", "API_URL=\"https://api\n  .example\"\n"},
                            {"mobile/.env.production", "SENTRY_DSN=x\n"},
                        }));

  // The name search on its own: whole words, the app's code only.
  auto used = namesInAppCode(r.t.path(), "mobile", r.files,
                             {"API_URL", "UNUSED", "OTHER_SETTING", "SERVER_ONLY", "FROM_EXAMPLE", "SENTRY_DSN"});
  EXPECT_EQ(used, (std::set<std::string>{"API_URL", "FROM_EXAMPLE", "SENTRY_DSN"}));
  // From the root every file is app code but the filtered ones.
  auto all = namesInAppCode(r.t.path(), ".", r.files, {"UNUSED", "SERVER_ONLY"});
  EXPECT_EQ(all, (std::set<std::string>{"UNUSED"}));  // web/page.ts
  EXPECT_TRUE(namesInAppCode(r.t.path(), "mobile", r.files, {}).empty());

  // No env file at all: an empty pack.
  const EnvPack none = envForBuild(r.t.path(), "mobile", {"mobile/src/config.ts"});
  EXPECT_TRUE(none.files.empty());
  EXPECT_TRUE(none.names.empty());
}

TEST(EnvFiles, AManyFileAppIsSearchedWhole) {
  // Enough files for the search to share them out; names sit at the start,
  // the middle and the very end, one is nowhere, one only in server code.
  EnvRepo r;
  for (int i = 0; i < 3000; ++i) {
    std::string body = "export const v" + std::to_string(i) + " = 1; // SETTING_ALMOST " + std::to_string(i) + "\n";
    if (i == 0) body += "FIRST_ONE\n";
    if (i == 1500) body += "x = MIDDLE_ONE + 1\n";
    if (i == 2999) body += "LAST_ONE\n";
    r.add("app/src/f" + std::to_string(i) + ".ts", body);
  }
  r.add("app/server/s.ts", "SERVER_ONE\n");
  const std::set<std::string> wanted = {"FIRST_ONE", "MIDDLE_ONE", "LAST_ONE", "NOWHERE", "SERVER_ONE", "SETTING"};
  for (int run = 0; run < 3; ++run)
    EXPECT_EQ(namesInAppCode(r.t.path(), "app", r.files, wanted),
              (std::set<std::string>{"FIRST_ONE", "LAST_ONE", "MIDDLE_ONE"}));
  EXPECT_EQ(namesInAppCode(r.t.path(), "app", r.files, {"LAST_ONE", "FIRST_ONE"}),
            (std::set<std::string>{"FIRST_ONE", "LAST_ONE"}));
}

TEST(EnvFiles, TooLargeEnvAndCodeFilesAreNotRead) {
  EnvRepo r;
  r.add(".env", "BIG_ONE=1\nSMALL_ONE=2\n");
  r.add("big.env.ts", std::string((2u << 20) - 20, ' ') + "\nBIG_ONE\n");  // just under 2 MiB
  r.add("huge.ts", std::string(2u << 20, ' ') + "SMALL_ONE\n");            // just over
  EXPECT_EQ(envForBuild(r.t.path(), "", r.files).names, (std::vector<std::string>{"BIG_ONE"}));
  r.add(".env.production", std::string(2u << 20, '#') + "\nHUGE=1\n");
  auto p = envForBuild(r.t.path(), "", r.files);
  EXPECT_FALSE(p.files.contains(".env.production"));
}

TEST(EnvFiles, EnvFilesGitIgnoresJoinTheList) {
  TempDir t;
  t.Write(".env", "A=1\n");
  t.Write(".env.local", "B=1\n");
  t.Write(".env.example", "C=1\n");
  t.Write("app/.env.production", "D=1\n");
  t.Write("app/sub/.env", "E=1\n");  // not the app folder itself
  ASSERT_TRUE(base::MkdirAll(t.Join("app/.env.dir")));
  ASSERT_EQ(::symlink(t.Join(".env").c_str(), t.Join("app/.env").c_str()), 0);
  const std::vector<std::string> listed = {"package.json", ".env.local"};
  EXPECT_EQ(withEnvFiles(t.path(), "app", listed),
            (std::vector<std::string>{"package.json", ".env.local", ".env", "app/.env.production"}));
  EXPECT_EQ(withEnvFiles(t.path(), ".", listed), (std::vector<std::string>{"package.json", ".env.local", ".env"}));
  EXPECT_EQ(withEnvFiles(t.Join("missing"), "app", listed), listed);
}

TEST(PackFilters, ServerFoldersExcludedPathsAndKeyFiles) {
  struct Server {
    std::string rel;
    bool server;
  } servers[] = {{"server/index.ts", true},   {"src/backend/x.ts", true}, {"a/b/functions/f.js", true},
                 {"supabase/migrations/1.sql", true}, {"workers/w.ts", true}, {"api/x.ts", true},
                 {"src/api/x.ts", false},     {"server", false},          {"src/server.ts", false},
                 {"convexity/x.ts", false},   {"App.tsx", false}};
  for (const auto& c : servers) EXPECT_EQ(inServerDir(c.rel), c.server) << c.rel;

  struct Excl {
    std::string rel;
    bool excluded;
  } excl[] = {{"node_modules/a/b.js", true}, {"packages/x/node_modules/y", true}, {".git/config", true},
              {"ios/Pods/x", true},          {"DerivedData", true},               {"ios/build/x.o", true},
              {"app/ios/build/y", true},     {"ios/builder/x", false},            {"my_node_modules/x", false},
              {"src/.gitignore", false},     {"ios/App/build/x", false}};
  for (const auto& c : excl) EXPECT_EQ(excludedPath(c.rel), c.excluded) << c.rel;

  TempDir t;
  const std::string cert = t.Write("certs/ca.pem", "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n");
  const std::string key = t.Write("certs/tls.key", "-----BEGIN PRIVATE KEY-----\nMIIE\n-----END PRIVATE KEY-----\n");
  const std::string late = t.Write("certs/late.pem", std::string(70000, 'x') + "PRIVATE KEY");
  struct Key {
    std::string rel, full;
    bool key;
  } keys[] = {{"AuthKey_ABC.p8", "", true},      {"ios/dist.P12", "", true},     {"android/release.jks", "", true},
              {"x.pfx", "", true},               {"putty.ppk", "", true},        {"my.keystore", "", true},
              {"certs/ca.pem", "", true},        {"certs/ca.pem", cert, false},  {"certs/tls.key", key, true},
              {"certs/late.pem", late, false},   {"gone.pem", t.Join("gone.pem"), true},
              {"id_rsa", "", true},              {".ssh/id_ed25519", "", true},   {"id_rsa.pub", "", false},
              {"id_rsa.old", "", true},          {"ID_ECDSA", "", true},          {"id_dsa_backup", "", false},
              {"keys.ts", "", false},            {"p8", "", false}};
  for (const auto& c : keys) EXPECT_EQ(secretKeyFile(c.rel, c.full), c.key) << c.rel << " " << c.full;
}

TEST(PackFilters, TheCloudPackCarriesNoCredentialFiles) {
  const std::string pem = "-----BEGIN RSA PRIVATE KEY-----\nMIIEowIBAAKCAQEA\n-----END RSA PRIVATE KEY-----\n";
  const std::string sa = R"({
  "type" : "service_account",
  "project_id": "p",
  "private_key": "-----BEGIN PRIV\nATE-----"
})";
  const std::string npmrc =
      "registry=https://registry.npmjs.org/\r\n"
      "//registry.npmjs.org/:_authToken=npm_abcdef\r\n"
      "//npm.acme.dev/:_auth=dXNlcjpwYXNz\n"
      "//npm.acme.dev/:_password=cGFzcw==\n"
      "email=dev@acme.dev\n"
      "Password = hunter2\n"
      "save-exact=true";
  const std::vector<std::string> vault = {"", "vault-value-42"};
  struct Case {
    std::string rel, content;
    bool drop;
    std::optional<std::string> replacement;
  } cases[] = {
      {".netrc", "machine x login y password z", true, std::nullopt},
      {"home/_netrc", "", true, std::nullopt},
      {"app/.npmrc", npmrc, false, "registry=https://registry.npmjs.org/\r\nemail=dev@acme.dev\nsave-exact=true"},
      {".npmrc", "registry=https://registry.npmjs.org/\n", false, std::nullopt},
      {".npmrc", "//r/:_authToken=x\n" + std::string(kPackCheckMax, '#'), true, std::nullopt},
      {".npmrc", "//r/:_authToken=x\nkey=vault-value-42\n", true, std::nullopt},
      {"google/play.json", sa, true, std::nullopt},
      {"docs/sa.md", R"(the "type": "service_account" file without its key)", false, std::nullopt},
      {"src/keys.ts", "export const k = `" + pem + "`;", true, std::nullopt},
      {"ssh/key.txt", "-----BEGIN OPENSSH PRIVATE KEY-----\nb3Bl\n", true, std::nullopt},
      {"enc.txt", "-----BEGIN ENCRYPTED PRIVATE KEY-----\n", true, std::nullopt},
      {"ca.crt", "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n", false, std::nullopt},
      {"docs/README.md", "Paste the PRIVATE KEY----- block here.", false, std::nullopt},
      {"src/config.ts", "const x = 'vault-value-42';", true, std::nullopt},
      {"src/config.ts", "const x = 'vault-value-4';", false, std::nullopt},
      {"big.bin", std::string(kPackCheckMax, 'x') + pem, false, std::nullopt},  // past the limit: not judged
      {"big.bin", std::string(kPackCheckMax - pem.size(), 'x') + pem, true, std::nullopt},
      {".env", pem + "vault-value-42", false, std::nullopt},  // env files: envForBuild's rule
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel + " " + c.content.substr(0, 30));
    const PackCheck pc = packCheck(c.rel, c.content, vault);
    EXPECT_EQ(pc.drop, c.drop);
    EXPECT_EQ(pc.replacement, c.replacement);
    EXPECT_EQ(pc.why.empty(), !c.drop && !c.replacement);
    // The reason names what was found, never the secret itself.
    for (std::string_view secret : {"npm_abcdef", "hunter2", "vault-value-42", "MIIE", "dXNlcjpwYXNz"})
      EXPECT_EQ(pc.why.find(secret), std::string::npos) << pc.why;
  }
}

}  // namespace
}  // namespace quenlor::publish
