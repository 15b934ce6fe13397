#include "tools/brindlecast/flow_spec.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/base/file.h"
#include "testsupport/tempdir.h"
#include "tools/brindlecast/run_context.h"

namespace quenlor::brindlecast {
namespace {

class SpecTest : public ::testing::Test {
 protected:
  // Loads text written to a file of the given name.
  base::Result<Spec> Load(const std::string& text, const std::string& name = "spec.json") {
    return LoadSpec(ctx_, dir_.Write(name, text));
  }
  RunContext ctx_;
  testsupport::TempDir dir_;
};

TEST_F(SpecTest, ReadsEveryKeyOfEveryRecord) {
  auto spec = Load(R"({
    "app": {"android": "com.example.app", "ios": "com.example.ios"},
    "launchArgs": ["--fresh", "-x"],
    "actions": {"login": [{"tapText": "Sign in"}, {"text": "me"}]},
    "flows": [
      {"name": "first", "record": "both", "reset": true, "attach": false, "allowPermissions": true, "steps": [
        {"wait": 250}, {"tap": [10, -20]}, {"tapFrac": [0.5, 1]}, {"swipeFrac": [0.1, 0.2, 0.3, 0.4]},
        {"tapText": "OK"}, {"tapTextOpt": "Later"}, {"scrollTo": "Footer"}, {"waitFor": "Home", "timeout": 9000},
        {"waitForGone": "Loading"},
        {"waitStable": 800, "stableThreshold": 0.02, "stableRegion": [0, 0.1, 1, 0.5]},
        {"text": "hello"}, {"swipe": [1, 2, 3, 4]}, {"button": "back"}, {"openurl": "app://x"},
        {"action": "cold"}, {"shot": "home", "expect": "Welcome", "expectGone": "Error"}, {"do": "login"},
        {"rotate": "landscape"}, {"location": [52.52, 13.405]}, {"grant": ["camera", "photos"]},
        {"backgroundFor": 3000}, {"waitForLog": "ready"},
        {"if": "Cookie banner", "then": [{"tapText": "Accept"}], "else": [{"if": "x", "else": [{"wait": 1}]}]}
      ]},
      {"name": "second", "attach": true}
    ]
  })");
  ASSERT_TRUE(spec) << spec.error().message();
  EXPECT_EQ(spec->app,
            (std::map<std::string, std::string>{{"android", "com.example.app"}, {"ios", "com.example.ios"}}));
  EXPECT_EQ(spec->launchArgs, (std::vector<std::string>{"--fresh", "-x"}));
  ASSERT_EQ(spec->actions.count("login"), 1u);
  ASSERT_EQ(spec->actions["login"].size(), 2u);
  EXPECT_EQ(spec->actions["login"][0].tapText, "Sign in");
  EXPECT_EQ(spec->actions["login"][1].text, "me");

  ASSERT_EQ(spec->flows.size(), 2u);
  const Flow& f = spec->flows[0];
  EXPECT_EQ(f.name, "first");
  EXPECT_EQ(f.record, "both");
  EXPECT_TRUE(f.reset);
  EXPECT_FALSE(f.attach);
  EXPECT_TRUE(f.allowPermissions);
  ASSERT_EQ(f.steps.size(), 23u);
  const auto& s = f.steps;
  EXPECT_EQ(s[0].wait, 250);
  EXPECT_EQ(s[1].tap, (std::vector<int64_t>{10, -20}));
  EXPECT_EQ(s[2].tapFrac, (std::vector<double>{0.5, 1}));
  EXPECT_EQ(s[3].swipeFrac, (std::vector<double>{0.1, 0.2, 0.3, 0.4}));
  EXPECT_EQ(s[4].tapText, "OK");
  EXPECT_EQ(s[5].tapTextOpt, "Later");
  EXPECT_EQ(s[6].scrollTo, "Footer");
  EXPECT_EQ(s[7].waitFor, "Home");
  EXPECT_EQ(s[7].timeout, 9000);
  EXPECT_EQ(s[8].waitForGone, "Loading");
  EXPECT_EQ(s[9].waitStable, 800);
  EXPECT_DOUBLE_EQ(s[9].stableThreshold, 0.02);
  EXPECT_EQ(s[9].stableRegion, (std::vector<double>{0, 0.1, 1, 0.5}));
  EXPECT_EQ(s[10].text, "hello");
  EXPECT_EQ(s[11].swipe, (std::vector<int64_t>{1, 2, 3, 4}));
  EXPECT_EQ(s[12].button, "back");
  EXPECT_EQ(s[13].openurl, "app://x");
  EXPECT_EQ(s[14].action, "cold");
  EXPECT_EQ(s[15].shot, "home");
  EXPECT_EQ(s[15].expect, "Welcome");
  EXPECT_EQ(s[15].expectGone, "Error");
  EXPECT_EQ(s[16].do_, "login");
  EXPECT_EQ(s[17].rotate, "landscape");
  EXPECT_EQ(s[18].location, (std::vector<double>{52.52, 13.405}));
  EXPECT_EQ(s[19].grant, (std::vector<std::string>{"camera", "photos"}));
  EXPECT_EQ(s[20].backgroundFor, 3000);
  EXPECT_EQ(s[21].waitForLog, "ready");
  EXPECT_EQ(s[22].if_, "Cookie banner");
  ASSERT_EQ(s[22].then.size(), 1u);
  EXPECT_EQ(s[22].then[0].tapText, "Accept");
  ASSERT_EQ(s[22].else_.size(), 1u);
  EXPECT_EQ(s[22].else_[0].if_, "x");
  ASSERT_EQ(s[22].else_[0].else_.size(), 1u);
  EXPECT_EQ(s[22].else_[0].else_[0].wait, 1);

  EXPECT_EQ(spec->flows[1].name, "second");
  EXPECT_TRUE(spec->flows[1].attach);
  EXPECT_TRUE(spec->flows[1].steps.empty());
}

// Texts that load, and what they must give.
TEST_F(SpecTest, AcceptsKeysOfAnyCaseAndIgnoresWhatFollowsTheFirstValue) {
  struct Case {
    std::string text;
    int64_t wait;
    std::string openurl;
    std::string name;
  };
  const std::vector<Case> cases = {
      {R"({"flows":[{"steps":[{"Wait": 5, "OPENURL": "a://b"}]}]})", 5, "a://b", ""},
      {R"({"flows":[{"steps":[{"openURL": "x://y", "WAIT": 7}]}]})", 7, "x://y", ""},
      {R"({"FLOWS":[{"NAME":"n","Steps":[{"wait":1}]}]})", 1, "", "n"},
      {R"({"flows":[{"name":"a}b\"]}","steps":[{"wait":2}]}]} } this is not JSON {)", 2, "", "a}b\"]}"},
      {R"({"flows":[{"name":"one","steps":[{"wait":3}]}]}
         {"flows":[{"name":"two","steps":[{"sleep":1}]}]})",
       3, "", "one"},
      {"\xEF\xBB\xBF  \n{\"flows\":[{\"steps\":[{\"wait\":4}]}]}", 4, "", ""},
      {R"({"flows":[{"name":null,"steps":[{"wait":null,"tap":null,"then":null},{"wait":9}]}], "app":null})", 9, "", ""},
      {R"({"flows":[{"steps":[{"wait":-0}, {"wait":8}]}]})", 8, "", ""},
      {R"({"flows":[{"name":"x\\","steps":[{"wait":6}]}]}"]})", 6, "", "x\\"},
  };
  for (const Case& c : cases) {
    auto spec = Load(c.text);
    ASSERT_TRUE(spec) << c.text << "\n" << spec.error().message();
    ASSERT_EQ(spec->flows.size(), 1u) << c.text;
    const auto& steps = spec->flows[0].steps;
    ASSERT_FALSE(steps.empty()) << c.text;
    EXPECT_EQ(steps.back().wait, c.wait) << c.text;
    EXPECT_EQ(steps.back().openurl, c.openurl) << c.text;
    EXPECT_EQ(spec->flows[0].name, c.name) << c.text;
  }
}

TEST_F(SpecTest, KeysFoldAsUnicodeLettersDo) {
  // The long s folds to s and the Kelvin sign to k.
  auto spec = Load("{\"flows\":[{\"steps\":[{\"\u017fhot\": \"a\", \"bac\u212agroundFor\": 5}]}]}");
  ASSERT_TRUE(spec) << spec.error().message();
  EXPECT_EQ(spec->flows[0].steps[0].shot, "a");
  EXPECT_EQ(spec->flows[0].steps[0].backgroundFor, 5);
}

TEST_F(SpecTest, CoordinatesReachTheEdgesOfTheirRange) {
  auto spec =
      Load(R"({"flows":[{"steps":[{"tap": [2147483647, -2147483648]}, {"swipe": [-2147483648, 0, 0, 2147483647]}]}]})");
  ASSERT_TRUE(spec) << spec.error().message();
  EXPECT_EQ(spec->flows[0].steps[0].tap, (std::vector<int64_t>{2147483647, -2147483648}));
  EXPECT_EQ(spec->flows[0].steps[1].swipe, (std::vector<int64_t>{-2147483648, 0, 0, 2147483647}));
}

TEST_F(SpecTest, ALaterValueOfTheSameKeyWins) {
  auto spec = Load(R"({"flows":[{"steps":[{"wait": 1, "Wait": 2}]}]})");
  ASSERT_TRUE(spec) << spec.error().message();
  EXPECT_EQ(spec->flows[0].steps[0].wait, 2);
}

// Texts that do not load, with the whole message.
TEST_F(SpecTest, RefusesUnknownKeysWrongTypesAndBrokenText) {
  struct Case {
    std::string text;
    std::string error;
  };
  const std::string step_ref = " \u2014 run with --help for the step reference";
  const std::string app_hint = R"( — the app id goes in "app": {"android": "<package>", "ios": "<bundle id>"})";
  const std::vector<Case> cases = {
      {R"({"flows":[{"steps":[{"sleep": 500}]}]})",
       R"(parse json: json: unknown field "sleep" — the step is "wait" (ms))"},
      {R"({"flows":[{"steps":[{"screenshot": "a"}]}]})",
       R"(parse json: json: unknown field "screenshot" — the step is "shot": "<name>")"},
      {R"({"flows":[{"steps":[{"deeplink": "a://"}]}]})",
       R"(parse json: json: unknown field "deeplink" — the step is "openurl")"},
      {R"({"flows":[{"launch": true}]})",
       R"(parse json: json: unknown field "launch" — flows launch the app by default; set "attach": true on a flow to drive it as it is)"},
      {R"({"appId": "x"})", R"(parse json: json: unknown field "appId")" + app_hint},
      {R"({"flows":[{"bundleId": "x"}]})", R"(parse json: json: unknown field "bundleId")" + app_hint},
      {R"({"package": "x"})", R"(parse json: json: unknown field "package")" + app_hint},
      {R"({"flows":[{"steps":[{"tapp": [1,2]}]}]})", R"(parse json: json: unknown field "tapp")" + step_ref},
      {R"({"flows":[{"steps":[{"launchApp": 1}]}]})", R"(parse json: json: unknown field "launchApp")" + step_ref},
      {R"({"flows":[{"steps":[{"a\"b\n": 1}]}]})", R"(parse json: json: unknown field "a\"b\n")" + step_ref},
      {R"({"actions":{"m":[{"if":"x","then":[{"Sleep":1}]}]}})",
       R"(parse json: json: unknown field "Sleep")" + step_ref},
      {R"({"flows":[{"steps":[{"wait": 1.5}]}]})",
       R"(parse json: json: "flows[0].steps[0].wait" must be a whole number, not 1.5)"},
      {R"({"flows":[{"steps":[{"wait": 1}, {"tap": [3, 2.0]}]}]})",
       R"(parse json: json: "flows[0].steps[1].tap[1]" must be a whole number, not 2.0)"},
      {R"({"flows":[{"steps":[{"timeout": 1e3}]}]})",
       R"(parse json: json: "flows[0].steps[0].timeout" must be a whole number, not 1000.0)"},
      {R"({"flows":[{"steps":[{"backgroundFor": 9223372036854775808}]}]})",
       R"(parse json: json: "flows[0].steps[0].backgroundFor" is out of range for a whole number: 9223372036854775808)"},
      // Coordinates stay within the range the drivers take.
      {R"({"flows":[{"steps":[{"tap": [4294967306, 20]}]}]})",
       R"(parse json: json: "flows[0].steps[0].tap[0]" is out of range for a screen coordinate: 4294967306)"},
      {R"({"flows":[{"steps":[{"swipe": [0, 0, 10, -2147483649]}]}]})",
       R"(parse json: json: "flows[0].steps[0].swipe[3]" is out of range for a screen coordinate: -2147483649)"},
      // A number beyond a double's range is the parser's own fault to report.
      {R"({"flows":[{"steps":[{"wait": 1e999}]}]})", R"(parse json: invalid JSON: number overflow parsing '1e999')"},
      {R"({"flows":[{"steps":[{"stableThreshold": -1e999}]}]})",
       R"(parse json: invalid JSON: number overflow parsing '-1e999')"},
      {R"({"flows":[{"steps":[{"wait": "100"}]}]})",
       R"(parse json: json: "flows[0].steps[0].wait" must be a whole number, not a text)"},
      {R"({"flows":[{"steps":[{"tapFrac": [0.5, "1"]}]}]})",
       R"(parse json: json: "flows[0].steps[0].tapFrac[1]" must be a number, not a text)"},
      {R"({"flows":[{"steps":[{"tapText": 5}]}]})",
       R"(parse json: json: "flows[0].steps[0].tapText" must be a text, not a number)"},
      {R"({"flows":[{"steps":[{"grant": "camera"}]}]})",
       R"(parse json: json: "flows[0].steps[0].grant" must be a list, not a text)"},
      {R"({"flows":[{"reset": "yes"}]})", R"(parse json: json: "flows[0].reset" must be true or false, not a text)"},
      {R"({"flows":{"name":"x"}})", R"(parse json: json: "flows" must be a list, not an object)"},
      {R"({"flows":[[]]})", R"(parse json: json: "flows[0]" must be an object, not a list)"},
      {R"({"app":{"android": 5}})", R"(parse json: json: "app.android" must be a text, not a number)"},
      {R"({"actions":{"m":{"wait":1}}})", R"(parse json: json: "actions.m" must be a list, not an object)"},
      {R"({"flows":[{"steps":[{"if":"x","else":[{"wait":true}]}]}]})",
       R"(parse json: json: "flows[0].steps[0].else[0].wait" must be a whole number, not true or false)"},
      {R"(["flows"])", R"(parse json: json: the spec must be an object, not a list)"},
      {R"("spec")", R"(parse json: json: the spec must be an object, not a text)"},
      // The first fault in the text is the one reported.
      {R"({"flows":[{"steps":[{"wait":0.5}]}], "sleep": 1})",
       R"(parse json: json: "flows[0].steps[0].wait" must be a whole number, not 0.5)"},
      {R"({"Sleep": 1, "flows":[{"steps":[{"wait":0.5}]}]})", R"(parse json: json: unknown field "Sleep")" + step_ref},
  };
  for (const Case& c : cases) {
    auto spec = Load(c.text);
    ASSERT_FALSE(spec) << c.text;
    EXPECT_EQ(spec.error().message(), c.error) << c.text;
    ASSERT_NE(spec.error().cause(), nullptr) << c.text;  // the reader's error stays inspectable
  }
}

TEST_F(SpecTest, SyntaxErrorsCarryTheReadersMessageAndNoHint) {
  const std::vector<std::string> texts = {
      "",
      "   \n",
      R"({"flows": [{"steps": [{"wait": 1}]})",
      R"({"flows": [{"steps": [{"wait": 1,}]}]})",
      R"({"flows": [{"name": "unknown field"})",
      R"({flows: []})",
      R"({"flows": [}])",
      R"({"name": "never closed)",
      R"({"flows": [{"name": "unknown field \"sleep\")",
      "nul",
  };
  for (const std::string& text : texts) {
    auto spec = Load(text);
    ASSERT_FALSE(spec) << text;
    const std::string& m = spec.error().message();
    EXPECT_TRUE(m.starts_with("parse json: invalid JSON: ")) << text << "\n" << m;
    EXPECT_EQ(m.find("\u2014"), std::string::npos) << text << "\n" << m;
  }
}

TEST_F(SpecTest, NestingTooDeepIsAnErrorNotACrash) {
  std::string text = R"({"flows":[{"steps":)";
  const int depth = 3000;
  for (int i = 0; i < depth; ++i) text += R"([{"if":"x","then":)";
  text += "[]";
  for (int i = 0; i < depth; ++i) text += "}]";
  text += "}]}";
  auto spec = Load(text);
  ASSERT_FALSE(spec);
  EXPECT_TRUE(spec.error().message().starts_with("parse json: invalid JSON: nested deeper than"))
      << spec.error().message();
}

TEST_F(SpecTest, AMissingFileGivesTheReadErrorUnchanged) {
  const std::string path = dir_.Join("absent.json");
  auto spec = LoadSpec(ctx_, path);
  ASSERT_FALSE(spec);
  EXPECT_EQ(spec.error().message(), "open " + path + ": no such file or directory");
  EXPECT_TRUE(spec.error().Is(base::kNotFound));
}

TEST_F(SpecTest, MaestroPathsAreNotReadAsJSON) {
  const std::string json = R"({"flows":[{"name":"f"}]})";
  const std::vector<std::string> paths = {
      dir_.Write("flow.YML", json),
      dir_.Write("flow.yaml", json),
      dir_.Join("flows.json.d"),
  };
  dir_.Write("flows.json.d/inner.json", json);
  const std::vector<std::string> errors = {
      "maestro: " + paths[0] + ": no command list (expected `- launchApp` …)",
      "maestro: " + paths[1] + ": no command list (expected `- launchApp` …)",
      "maestro: no .yaml flows in " + paths[2],
  };
  for (size_t i = 0; i < paths.size(); ++i) {
    auto spec = LoadSpec(ctx_, paths[i]);
    ASSERT_FALSE(spec) << paths[i];
    EXPECT_EQ(spec.error().message(), errors[i]);
  }
  // A last extension of bak is JSON, whatever the name holds before it.
  auto spec = Load(json, "spec.json.yml.bak");
  ASSERT_TRUE(spec) << spec.error().message();
  EXPECT_EQ(spec->flows.at(0).name, "f");
}

TEST_F(SpecTest, MaestroPathsAreFoldersAndYamlExtensions) {
  ASSERT_TRUE(base::MkdirAll(dir_.Join("plain")));
  ASSERT_TRUE(base::MkdirAll(dir_.Join("with.json")));
  struct Case {
    std::string path;
    bool maestro;
  };
  const std::vector<Case> cases = {
      {"flow.yaml", true},
      {"flow.yml", true},
      {"FLOW.YML", true},
      {"dir/Flow.YaMl", true},
      {"a.b.yml", true},
      {".yml", true},
      {"win\\flow.yml", true},
      {"flow.yml.bak", false},
      {"spec.json", false},
      {"spec.yamlx", false},
      {"flow", false},
      {"", false},
      {"dir.yml/flow", false},
      {"dir.yml\\flow", false},
      {"dir.yml/", false},
      {dir_.path(), true},
      {dir_.Join("plain"), true},
      {dir_.Join("with.json"), true},
      {dir_.Join("plain/"), true},
      {dir_.Join("not-there"), false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsMaestroPath(c.path), c.maestro) << c.path;
}

TEST(SpecHintTest, HintsFollowTheUnknownKey) {
  struct Case {
    std::string message;
    std::string hint;
  };
  const std::vector<Case> cases = {
      {R"(json: unknown field "sleep")", " \u2014 the step is \"wait\" (ms)"},
      {R"(json: unknown field "deeplink")", " \u2014 the step is \"openurl\""},
      {R"(json: unknown field "package")",
       " \u2014 the app id goes in \"app\": {\"android\": \"<package>\", \"ios\": \"<bundle id>\"}"},
      {R"(json: unknown field "Sleep")", " \u2014 run with --help for the step reference"},
      {R"(json: unknown field "sleeping")", " \u2014 run with --help for the step reference"},
      {R"(json: unknown field "launchArgs")", " \u2014 run with --help for the step reference"},
      {"unknown field", " \u2014 run with --help for the step reference"},
      {R"(invalid JSON: syntax error while parsing object key)", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(SpecHint(c.message), c.hint) << c.message;
}

}  // namespace
}  // namespace quenlor::brindlecast
