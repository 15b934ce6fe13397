#include "tools/brindlecast/maestro.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "pkg/base/file.h"
#include "pkg/base/strings.h"
#include "testsupport/tempdir.h"
#include "tools/brindlecast/flow_spec.h"
#include "tools/brindlecast/run_context.h"
#include "tools/brindlecast/runner.h"

namespace quenlor::brindlecast {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;
using testsupport::TempDir;

// Every step's fields, one step a line, so that a difference shows which.
std::string StepsText(const std::vector<Step>& steps) {
  std::string out;
  for (const Step& s : steps) out += StepText(s) + "\n";
  return out;
}

class MaestroTest : public ::testing::Test {
 protected:
  // The steps of a JSON step list, read by the JSON loader.
  std::vector<Step> Steps(const std::string& json) {
    auto spec = LoadSpec(ctx_, dir_.Write("expect.json", R"({"flows": [{"name": "e", "steps": )" + json + "}]}"));
    EXPECT_TRUE(spec) << spec.error().message();
    return spec ? spec->flows.at(0).steps : std::vector<Step>{};
  }
  base::Result<MaestroImport> Import(const std::string& yaml, const std::string& name = "flow.yaml") {
    return LoadMaestro(dir_.Write(name, yaml));
  }
  std::string ReadText(const std::string& path) {
    auto text = base::ReadFile(path);
    EXPECT_TRUE(text) << text.error().message();
    return text ? *text : "";
  }
  RunContext ctx_;
  TempDir dir_;
};

TEST(MaestroScalarTest, PlainScalarsReadAsYAMLsCoreSchema) {
  using maestro::Scalar;
  struct Case {
    std::string plain;
    Scalar kind;
  } cases[] = {
      {"", Scalar::kNull},      {"~", Scalar::kNull},        {"null", Scalar::kNull},    {"NULL", Scalar::kNull},
      {"nULL", Scalar::kText},  {"true", Scalar::kBool},     {"False", Scalar::kBool},   {"TRUE", Scalar::kBool},
      {"yes", Scalar::kText},   {"on", Scalar::kText},       {"tRue", Scalar::kText},    {"15000", Scalar::kInt},
      {"-3", Scalar::kInt},     {"+7", Scalar::kInt},        {"0x1F", Scalar::kInt},     {"0o17", Scalar::kInt},
      {"0o9", Scalar::kText},   {"2.9", Scalar::kFloat},     {".5", Scalar::kFloat},     {"1.", Scalar::kFloat},
      {"1e3", Scalar::kFloat},  {"-1.5E-2", Scalar::kFloat}, {".inf", Scalar::kFloat},   {"-.Inf", Scalar::kFloat},
      {".NaN", Scalar::kFloat}, {".", Scalar::kText},        {"1e", Scalar::kText},      {"1,5", Scalar::kText},
      {"50%", Scalar::kText},   {"10, 20", Scalar::kText},   {"Sign in", Scalar::kText}, {"1_000", Scalar::kText},
      {"--1", Scalar::kText},
  };
  for (const Case& c : cases) EXPECT_EQ(maestro::PlainScalarKind(c.plain), c.kind) << c.plain;
}

TEST(MaestroTextTest, UnregexPatternsAndPercentages) {
  struct Case {
    std::string in, out;
  } unregex[] = {
      {"^Sign in$", "Sign in"},
      {".*Welcome.*", "Welcome"},
      {"^.*Both.*$", "Both"},
      {"^^Twice$$", "^Twice$"},
      {R"(Sign in \(beta\))", "Sign in (beta)"},
      {R"(\$5\.00)", "$5.00"},
      {R"(a\\b)", R"(a\b)"},
      {"ends\\", "ends\\"},
      {"keeps\\\nbreak", "keeps\\\nbreak"},
      {".*", ""},
      {"plain", "plain"},
  };
  for (const Case& c : unregex) EXPECT_EQ(Unregex(c.in), c.out) << c.in;
  // The pattern of a label reads back as the label.
  for (const std::string label : {"Sign in (beta)", "$5.00 [x] {y} a|b ^c? d+e*", R"(back\slash)", "Done.", "→ ü"}) {
    EXPECT_EQ(Unregex(maestro::LabelPattern(label)), label);
  }
  EXPECT_EQ(maestro::LabelPattern("a.b(c)"), R"(.*a\.b\(c\).*)");

  struct PctCase {
    double f;
    std::string text;
  } pct[] = {{0.5, "50%"},  {0.07, "7.000000000000001%"},        {0, "0%"}, {1, "100%"}, {0.001, "0.1%"},
             {0.25, "25%"}, {1e-9, "0.00000010000000000000001%"}};
  for (const PctCase& c : pct) EXPECT_EQ(Pct(c.f), c.text) << c.f;

  struct NameCase {
    std::string name, file;
  } names[] = {
      {"a/b:c", "a-b-c"}, {"", "flow"}, {"win\\path", "win-path"}, {"tab\there\x01", "tab-here-"}, {"ü ok.", "ü ok."}};
  for (const NameCase& c : names) EXPECT_EQ(SafeFileName(c.name), c.file) << c.name;
}

TEST_F(MaestroTest, CommandsBecomeSteps) {
  struct Case {
    std::string yaml;  // the commands after a first launchApp
    std::string steps;
    Lines notes = {};
  } cases[] = {
      {"- back", R"([{"button": "back"}])"},
      {"- tapOn: Sign in", R"([{"tapText": "Sign in"}])"},
      {"- tapOn: {text: '^Sign in$', optional: true}", R"([{"tapTextOpt": "Sign in"}])"},
      {"- tapOn: {text: '.*Next.*', optional: false}", R"([{"tapText": "Next"}])"},
      {"- tapOn: {text: 'Later', optional: 'true'}", R"([{"tapText": "Later"}])"},
      {"- tapOn: {point: '50%,90%', optional: true}", R"([{"tapFrac": [0.5, 0.9]}])"},
      {"- tapOn: {point: ' 10.9 , -20.5 '}", R"([{"tap": [10, -20]}])"},
      {"- tapOn: '\\$5\\.00 \\(sale\\)'", R"j([{"tapText": "$5.00 (sale)"}])j"},
      {"- swipe: {direction: up}\n- swipe: {direction: Down}\n- swipe: {direction: LEFT}\n- swipe: {direction: right}",
       R"([{"swipeFrac": [0.5, 0.7, 0.5, 0.3]}, {"swipeFrac": [0.5, 0.3, 0.5, 0.7]},
           {"swipeFrac": [0.8, 0.5, 0.2, 0.5]}, {"swipeFrac": [0.2, 0.5, 0.8, 0.5]}])"},
      {"- swipe: {start: '10%, 20%', end: '30%,40%'}\n- swipe: {start: '1,2', end: '3.7,4'}",
       R"([{"swipeFrac": [0.1, 0.2, 0.3, 0.4]}, {"swipe": [1, 2, 3, 4]}])"},
      {"- scroll", R"([{"swipeFrac": [0.5, 0.7, 0.5, 0.3]}])"},
      {"- killApp\n- stopApp", R"([{"action": "stop"}, {"action": "stop"}])"},
      {"- openLink: app://home\n- openLink: {link: 'https://x/?a=1'}",
       R"([{"openurl": "app://home"}, {"openurl": "https://x/?a=1"}])"},
      {"- pressKey: ' Volume Up '\n- pressKey: Enter\n- pressKey: 3",
       R"([{"button": "volume_up"}, {"button": "enter"}, {}])"},
      {"- inputText: hello world\n- inputText: '15000'\n- inputText: ''",
       R"([{"text": "hello world"}, {"text": "15000"}, {}])"},
      {"- launchApp\n- launchApp: {stopApp: false}\n- launchApp: {stopApp: true}",
       R"([{"action": "cold"}, {"action": "launch"}, {"action": "cold"}])"},
      {"- launchApp: {clearState: true, arguments: {a: 1}}",
       R"([{"action": "cold"}])",
       {"launchApp clearState is not supported — app data is NOT cleared",
        "launchApp arguments are ignored — use launchArgs in a JSON spec"}},
      {"- hideKeyboard\n- stopRecording", "[]", {"hideKeyboard is a no-op here"}},
      {"- assertVisible: {text: '^Home$'}\n- assertNotVisible: Loading…",
       R"([{"waitFor": "Home"}, {"waitForGone": "Loading…"}])"},
      {"- takeScreenshot: shots/home.png\n- takeScreenshot: {path: 'a\\b\\list'}\n- takeScreenshot: top.PNG",
       R"([{"shot": "home"}, {"shot": "list"}, {"shot": "top.PNG"}])"},
      {"- extendedWaitUntil: {visible: Done, timeout: 15000}\n"
       "- extendedWaitUntil: {notVisible: {text: Spinner}, timeout: 2.9}\n"
       "- extendedWaitUntil: {visible: Later, timeout: 'soon'}",
       R"([{"waitFor": "Done", "timeout": 15000}, {"waitForGone": "Spinner", "timeout": 2}, {"waitFor": "Later"}])"},
      {"- scrollUntilVisible: {element: {text: Footer}, direction: UP}\n- scrollUntilVisible: Terms\n"
       "- scrollUntilVisible: {element: Mid, direction: down}",
       R"([{"scrollTo": "Footer"}, {"scrollTo": "Terms"}, {"scrollTo": "Mid"}])",
       {"scrollUntilVisible direction UP ignored — we scroll down"}},
      {"- waitForAnimationToEnd\n- waitForAnimationToEnd: {timeout: 3000}",
       R"([{"waitStable": 800}, {"waitStable": 800, "timeout": 3000}])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    auto got = Import("appId: com.x\n---\n- launchApp\n" + c.yaml + "\n");
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_EQ(got->spec.flows.size(), 1u);
    EXPECT_EQ(StepsText(got->spec.flows[0].steps), StepsText(Steps(c.steps)));
    EXPECT_EQ(got->notes, c.notes);
  }
}

TEST_F(MaestroTest, HeaderLaunchAndRecording) {
  struct Case {
    std::string yaml;
    std::string name;
    bool reset;
    std::string record;
    std::string app;  // empty: none set
  } cases[] = {
      {"- launchApp\n- back", "list-only", true, "", ""},
      {"appId: com.example\nname: Sign-in\n---\n- launchApp: {stopApp: false}", "Sign-in", false, "", "com.example"},
      {"appId: com.example\n---\n- launchApp: {stopApp: true}\n- startRecording: x", "list-only", true, "mp4",
       "com.example"},
      // The last mapping and the last list count; an empty name and app are left out.
      {"name: old\n---\n- tapOn: a\n---\nname: ''\nappId: ''\n---\n- back", "list-only", false, "", ""},
      {"'1': {}\n---\n1: numbered keys are no header\n---\n- back", "list-only", false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    auto got = Import(c.yaml, "list-only.yml");
    ASSERT_TRUE(got) << got.error().message();
    const Flow& f = got->spec.flows.at(0);
    EXPECT_EQ(f.name, c.name);
    EXPECT_EQ(f.reset, c.reset);
    EXPECT_EQ(f.record, c.record);
    EXPECT_FALSE(f.attach);
    EXPECT_FALSE(f.allowPermissions);
    if (c.app.empty()) {
      EXPECT_TRUE(got->spec.app.empty());
    } else {
      EXPECT_EQ(got->spec.app, (std::map<std::string, std::string>{{"android", c.app}, {"ios", c.app}}));
    }
  }
  // A launchApp anywhere but first makes a step; the first makes none.
  auto got = Import("- back\n- launchApp");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_FALSE(got->spec.flows[0].reset);
  EXPECT_EQ(StepsText(got->spec.flows[0].steps), StepsText(Steps(R"([{"button": "back"}, {"action": "cold"}])")));
}

TEST_F(MaestroTest, ErrorsNameTheCommandAndItsPlace) {
  struct Case {
    std::string yaml;
    std::string error;  // after "<path>: "
  } cases[] = {
      {"- launchApp\n- back\n- tapOn: {id: login}",
       "command 3 (tapOn): id selectors are not supported — select by visible text instead"},
      {"- {back: x, tapOn: y}", "command 1: expected one command per list item, got 2 keys"},
      {"- back\n- 5", "command 2: unrecognized command 5"},
      {"- [a, b]", "command 1: unrecognized command [a b]"},
      {"- {1: x}", "command 1: unrecognized command map[1:x]"},
      {"- TapOn: x", "command 1 (TapOn): unsupported Maestro command \"TapOn\""},
      {"- clearKeychain", "command 1 (clearKeychain): unsupported Maestro command \"clearKeychain\""},
      {"- tapOn: {point: '10, 50%'}", "command 1 (tapOn): point \"10, 50%\" mixes % and absolute"},
      {"- tapOn: {point: '10'}", "command 1 (tapOn): bad point \"10\""},
      {"- tapOn: {point: 'a,b'}", "command 1 (tapOn): bad point \"a,b\""},
      {"- tapOn: {point: '1,2,3'}", "command 1 (tapOn): bad point \"1,2,3\""},
      {"- tapOn: {point: 'nan,inf'}", "command 1 (tapOn): bad point \"nan,inf\""},
      {"- tapOn: {index: 1}", "command 1 (tapOn): unsupported selector map[index:1] (want text)"},
      {"- tapOn: 42", "command 1 (tapOn): unsupported selector 42 (want text)"},
      {"- tapOn", "command 1 (tapOn): unsupported selector <nil> (want text)"},
      {"- assertVisible: {text: 7}", "command 1 (assertVisible): unsupported selector map[text:7] (want text)"},
      {"- swipe: {direction: diagonal}", "command 1 (swipe): unknown swipe direction \"diagonal\""},
      {"- swipe: {start: '1,2'}", "command 1 (swipe): swipe needs direction or start+end"},
      {"- swipe: {start: '1,2', end: '50%,50%'}", "command 1 (swipe): swipe start/end must both be % or both absolute"},
      {"- swipe: {start: '1,2', end: 'x'}", "command 1 (swipe): bad point \"x\""},
      {"- openLink: {url: x}", "command 1 (openLink): openLink needs a URL"},
      {"- inputText: 123", "command 1 (inputText): inputText wants a string"},
      {"- takeScreenshot: {name: x}", "command 1 (takeScreenshot): takeScreenshot needs a name"},
      {"- takeScreenshot: '\\\\'", "command 1 (takeScreenshot): takeScreenshot needs a name"},
      {"- takeScreenshot: {path: /}", "command 1 (takeScreenshot): takeScreenshot needs a name"},
      {"- extendedWaitUntil: {timeout: 1}",
       "command 1 (extendedWaitUntil): extendedWaitUntil needs visible or notVisible"},
      {"- scrollUntilVisible: {direction: UP}",
       "command 1 (scrollUntilVisible): unsupported selector <nil> (want text)"},
      {"- runFlow: {when: {visible: x}, file: a.yaml}",
       "command 1 (runFlow): conditional runFlow (when:) is not supported"},
      {"- runFlow: {commands: x}", "command 1 (runFlow): runFlow needs a file or commands"},
      {"- runFlow: {commands: [back, startRecording]}",
       "command 1 (runFlow): command 2 (startRecording): startRecording inside runFlow is not supported"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    const std::string path = dir_.Write("bad.yaml", c.yaml);
    auto got = LoadMaestro(path);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), path + ": " + c.error);
  }
}

TEST_F(MaestroTest, FileErrors) {
  struct Case {
    std::string yaml;
    std::string error;  // with {} for the path
  } cases[] = {
      {"appId: x\n", "{}: no command list (expected `- launchApp` …)"},
      {"", "{}: no command list (expected `- launchApp` …)"},
      {"{\"flows\": []}", "{}: no command list (expected `- launchApp` …)"},
      {"- [a\n", "parse yaml {}: line 2, column 1: end of sequence flow not found"},
      // A key given twice is refused rather than one of its values lost.
      {"- back\n- tapOn: a\n  tapOn: b\n", "parse yaml {}: line 2: mapping key \"tapOn\" already defined"},
      {"a: &a [x, x, x, x, x, x, x, x]\nb: &b [*a, *a, *a, *a, *a, *a, *a, *a]\nc: &c [*b, *b, *b, *b, *b, *b, *b, "
       "*b]\n"
       "d: &d [*c, *c, *c, *c, *c, *c, *c, *c]\ne: &e [*d, *d, *d, *d, *d, *d, *d, *d]\n"
       "f: &f [*e, *e, *e, *e, *e, *e, *e, *e]\ng: [*f, *f, *f, *f, *f, *f, *f, *f]\n---\n- back\n",
       "parse yaml {}: too many values (are aliases expanding?)"},
      // An alias inside its own anchor's list holds itself.
      {"a: &a [x, *a]\n---\n- back\n", "parse yaml {}: values nested too deeply"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    const std::string path = dir_.Write("f.yaml", c.yaml);
    auto got = LoadMaestro(path);
    ASSERT_FALSE(got);
    std::string want = c.error;
    want.replace(want.find("{}"), 2, path);
    EXPECT_EQ(got.error().message(), want);
  }
  auto missing = LoadMaestro(dir_.Join("absent.yaml"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "stat " + dir_.Join("absent.yaml") + ": no such file or directory");
  EXPECT_TRUE(missing.error().Is(base::kNotFound));
}

TEST_F(MaestroTest, FolderRules) {
  dir_.Write("flows/config.yaml", "- tapOn: config");
  dir_.Write("flows/b.yaml", "- tapOn: b");
  dir_.Write("flows/a.yml", "- tapOn: a");
  dir_.Write("flows/C.YML", "- tapOn: C");
  dir_.Write("flows/config.yml", "- tapOn: config-yml");
  dir_.Write("flows/notes.txt", "- tapOn: notes");
  dir_.Write("flows/folder.yaml/inner.yaml", "- tapOn: inner");
  dir_.Write("flows/sub/deep.yaml", "- tapOn: deep");
  auto got = LoadMaestro(dir_.Join("flows"));
  ASSERT_TRUE(got) << got.error().message();
  Lines names, labels;
  for (const Flow& f : got->spec.flows) {
    names.push_back(f.name);
    labels.push_back(f.steps.at(0).tapText);
  }
  EXPECT_EQ(names, (Lines{"C", "a", "b", "config"}));
  EXPECT_EQ(labels, (Lines{"C", "a", "b", "config-yml"}));

  dir_.Write("empty/notes.txt", "");
  dir_.Write("empty/config.yaml", "- back");
  auto none = LoadMaestro(dir_.Join("empty"));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no .yaml flows in " + dir_.Join("empty"));

  // The first error ends the import, naming its file.
  dir_.Write("flows/b.yaml", "- tapOn: {id: x}");
  auto bad = LoadMaestro(dir_.Join("flows"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), dir_.Join("flows/b.yaml") +
                                       ": command 1 (tapOn): id selectors are not supported — select by visible text "
                                       "instead");
}

TEST_F(MaestroTest, RunFlowMacros) {
  dir_.Write("f/one.yaml",
             "appId: a\n---\n- runFlow: lib/sub.yaml\n- runFlow: {commands: [back]}\n"
             "- runFlow: {file: lib/n.yaml}\n- runFlow: {commands: [{tapOn: x}]}");
  dir_.Write("f/two.yaml", "- launchApp\n- runFlow: lib/sub.yaml\n- runFlow: 'other\\n.yaml'");
  dir_.Write("f/lib/sub.yaml", "appId: ignored\nname: ignored\n---\n- tapOn: Sub\n- runFlow: {commands: [scroll]}");
  dir_.Write("f/lib/n.yaml", "- runFlow: common.yaml\n- inputText: in lib");
  dir_.Write("f/lib/common.yaml", "- tapOn: Lib common");
  // A different file also written common.yaml: the first one converted is shared.
  dir_.Write("f/other/n.yaml", "- runFlow: common.yaml\n- inputText: in other");
  dir_.Write("f/other/common.yaml", "- tapOn: Other common");
  auto got = LoadMaestro(dir_.Join("f"));
  ASSERT_TRUE(got) << got.error().message();
  const Spec& spec = got->spec;
  EXPECT_EQ(spec.app.at("android"), "a");
  ASSERT_EQ(spec.flows.size(), 2u);
  EXPECT_EQ(StepsText(spec.flows[0].steps), StepsText(Steps(R"([{"do": "lib/sub.yaml"}, {"do": "inline-3"},
                                                                 {"do": "lib/n.yaml"}, {"do": "inline-6"}])")));
  EXPECT_EQ(StepsText(spec.flows[1].steps), StepsText(Steps(R"([{"do": "lib/sub.yaml"}, {"do": "other/n.yaml"}])")));
  Lines macros;
  for (const auto& [name, steps] : spec.actions) macros.push_back(name);
  EXPECT_EQ(macros,
            (Lines{"common.yaml", "inline-1", "inline-3", "inline-6", "lib/n.yaml", "lib/sub.yaml", "other/n.yaml"}));
  const std::map<std::string, std::string> want = {
      {"lib/sub.yaml", R"([{"tapText": "Sub"}, {"do": "inline-1"}])"},
      {"inline-1", R"([{"swipeFrac": [0.5, 0.7, 0.5, 0.3]}])"},
      {"inline-3", R"([{"button": "back"}])"},
      {"lib/n.yaml", R"([{"do": "common.yaml"}, {"text": "in lib"}])"},
      {"common.yaml", R"([{"tapText": "Lib common"}])"},
      {"other/n.yaml", R"([{"do": "common.yaml"}, {"text": "in other"}])"},
      {"inline-6", R"([{"tapText": "x"}])"},
  };
  for (const auto& [name, steps] : want) EXPECT_EQ(StepsText(spec.actions.at(name)), StepsText(Steps(steps))) << name;

  // A file macro already named like the next inline one keeps its steps.
  dir_.Write("g/main.yaml", "- runFlow: inline-2\n- runFlow: {commands: [back]}");
  dir_.Write("g/inline-2", "- tapOn: file macro");
  auto clash = LoadMaestro(dir_.Join("g/main.yaml"));
  ASSERT_TRUE(clash) << clash.error().message();
  EXPECT_EQ(clash->spec.actions.at("inline-2").at(0).tapText, "file macro");
  EXPECT_EQ(clash->spec.flows[0].steps.at(1).do_, "inline-3");
}

TEST_F(MaestroTest, RunFlowCyclesAndErrors) {
  dir_.Write("c/self.yaml", "- back\n- runFlow: self.yaml");
  dir_.Write("c/a.yaml", "- runFlow: b.yaml");
  dir_.Write("c/b.yaml", "- back\n- runFlow: ../c/a.yaml");
  dir_.Write("c/bad.yaml", "- runFlow: inner.yaml");
  dir_.Write("c/inner.yaml", "- back\n- tapOn: {id: x}");
  dir_.Write("c/gone.yaml", "- runFlow: missing.yaml");
  dir_.Write("c/loop.yaml", "- runFlow: again/loop.yaml");
  // A link back to the folder makes endless new paths to the same file.
  ASSERT_EQ(::symlink(".", dir_.Join("c/again").c_str()), 0);
  const std::string c = dir_.Join("c/");
  struct Case {
    std::string file, error;
  } cases[] = {
      {"self.yaml", c + "self.yaml: command 2 (runFlow): runFlow cycle through self.yaml"},
      {"a.yaml",
       c + "a.yaml: command 1 (runFlow): runFlow b.yaml: command 2 (runFlow): runFlow cycle through ../c/a.yaml"},
      {"bad.yaml", c + "bad.yaml: command 1 (runFlow): runFlow inner.yaml: command 2 (tapOn): id selectors are not "
                       "supported — select by visible text instead"},
      {"gone.yaml", c + "gone.yaml: command 1 (runFlow): stat " + c + "missing.yaml: no such file or directory"},
      {"loop.yaml", c + "loop.yaml: command 1 (runFlow): runFlow cycle through again/loop.yaml"},
  };
  for (const Case& k : cases) {
    auto got = LoadMaestro(c + k.file);
    ASSERT_FALSE(got) << k.file;
    EXPECT_EQ(got.error().message(), k.error);
  }
}

// A flow spec of every exportable step, as JSON.
constexpr const char* kEveryStep = R"j({
  "app": {"ios": "com.example.ios", "android": "com.example.droid"},
  "actions": {"login": [{"tapText": "Sign in (beta)"}, {"text": "me@example.com"}]},
  "flows": [{"name": "tour", "reset": true, "record": "both", "steps": [
    {"do": "login"}, {"tap": [10, 20]}, {"tapFrac": [0.07, 0.5]}, {"tapTextOpt": "Later"},
    {"scrollTo": "Footer"}, {"waitFor": "Home", "timeout": 15000}, {"waitForGone": "Spinner"},
    {"text": "15000"}, {"text": "true"}, {"text": "line\nnext: ü"}, {"swipe": [1, 2, 3, 4]},
    {"swipeFrac": [0.5, 0.7, 0.5, 0.3]}, {"button": "BACK"}, {"button": "volume_up"}, {"button": "home"},
    {"openurl": "app://deep/link?x=1"}, {"action": "Stop"}, {"action": "coldLaunch"}, {"action": "foreground"},
    {"action": "background"}, {"shot": "home", "expect": "Welcome $1", "expectGone": "Error"}
  ]}]})j";

TEST_F(MaestroTest, ExportWritesSortedDocuments) {
  auto spec = LoadSpec(ctx_, dir_.Write("spec.json", kEveryStep));
  ASSERT_TRUE(spec) << spec.error().message();
  auto written = ExportMaestro(*spec, "iOS", "", dir_.Join("out/m"));
  ASSERT_TRUE(written) << written.error().message();
  EXPECT_EQ(written->files, Lines{dir_.Join("out/m/tour.yaml")});
  EXPECT_EQ(written->notes, Lines{});
  EXPECT_EQ(ReadText(dir_.Join("out/m/tour.yaml")), R"(appId: com.example.ios
name: tour
---
- launchApp
- startRecording: tour
- tapOn: .*Sign in \(beta\).*
- inputText: me@example.com
- tapOn:
    point: 10,20
- tapOn:
    point: 7.000000000000001%,50%
- tapOn:
    optional: true
    text: .*Later.*
- scrollUntilVisible:
    element:
      text: .*Footer.*
- extendedWaitUntil:
    timeout: 15000
    visible: .*Home.*
- extendedWaitUntil:
    notVisible: .*Spinner.*
    timeout: 8000
- inputText: "15000"
- inputText: "true"
- inputText: "line\nnext: ü"
- swipe:
    end: 3,4
    start: 1,2
- swipe:
    end: 50%,30%
    start: 50%,70%
- back
- pressKey: Volume up
- pressKey: Home
- openLink: app://deep/link?x=1
- stopApp
- launchApp
- launchApp:
    stopApp: false
- pressKey: Home
- takeScreenshot: tour-home
- assertVisible: .*Welcome \$1.*
- assertNotVisible: .*Error.*
- stopRecording
)");

  // The app falls back to android, then ios, then nothing; a kept flow starts with a warm launch.
  struct AppCase {
    std::map<std::string, std::string> app;
    std::string platform, header;
  } apps[] = {
      {{{"android", "droid"}, {"ios", "ios"}, {"web", ""}}, "web", "appId: droid\nname: f\n"},
      {{{"ios", "ios"}}, "android", "appId: ios\nname: f\n"},
      {{}, "android", "appId: \"\"\nname: f\n"},
  };
  for (const AppCase& c : apps) {
    Spec s;
    s.app = c.app;
    s.flows.emplace_back().name = "f";
    auto out = ExportMaestro(s, c.platform, "f", dir_.Join("apps"));
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(ReadText(out->files.at(0)), c.header + "---\n- launchApp:\n    stopApp: false\n");
  }
}

TEST_F(MaestroTest, ExportNotesAndErrors) {
  Step rotate, wait_for_log;
  rotate.rotate = "landscape";
  wait_for_log.waitForLog = "ready";
  // The step is shown with its own field among the others.
  ASSERT_NE(StepText(rotate).find(" Rotate:landscape "), std::string::npos) << StepText(rotate);
  ASSERT_NE(StepText(wait_for_log).find(" WaitForLog:ready "), std::string::npos) << StepText(wait_for_log);
  struct Case {
    std::string steps;
    std::string error;  // empty: the export succeeds
    Lines notes = {};
    std::string commands = {};  // after the first launchApp
  } cases[] = {
      {R"([{"wait": 500}])",
       "",
       {"f: wait 500ms → waitForAnimationToEnd (Maestro has no fixed sleep)"},
       "- waitForAnimationToEnd:\n    timeout: 500\n"},
      {R"([{"waitStable": 800}, {"waitStable": 500, "timeout": 3000, "stableThreshold": 0.01},
          {"waitStable": 500, "stableRegion": [0, 0, 1, 0.5]}, {"waitStable": 500, "stableRegion": [0, 0, 1]}])",
       "",
       {"f: waitStable stableThreshold/stableRegion have no Maestro equivalent — dropped",
        "f: waitStable stableThreshold/stableRegion have no Maestro equivalent — dropped"},
       "- waitForAnimationToEnd:\n    timeout: 20000\n- waitForAnimationToEnd:\n    timeout: 3000\n"
       "- waitForAnimationToEnd:\n    timeout: 20000\n- waitForAnimationToEnd:\n    timeout: 20000\n"},
      {R"([{"tap": [1, 2, 3], "tapText": "x"}])", "", {}, "- tapOn: .*x.*\n"},
      {R"([{"rotate": "landscape"}])", "flow \"f\": empty or ambiguous step: " + StepText(rotate)},
      {R"([{"waitForLog": "ready"}])", "flow \"f\": empty or ambiguous step: " + StepText(wait_for_log)},
      {R"([{"action": "explode"}])", "flow \"f\": unknown action \"explode\""},
      {R"([{"do": "nowhere"}])", "flow \"f\": unknown action \"nowhere\""},
      {R"([{"do": "self"}])", "flow \"f\": macro recursion too deep at \"self\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.steps);
    auto spec = LoadSpec(ctx_, dir_.Write("spec.json", R"({"actions": {"self": [{"do": "self"}]}, "flows": [
        {"name": "early", "steps": [{"button": "back"}]}, {"name": "f", "steps": )" +
                                                           c.steps + "}]}"));
    ASSERT_TRUE(spec) << spec.error().message();
    const std::string out = dir_.Join("x" + std::to_string(&c - cases));
    auto written = ExportMaestro(*spec, "android", "", out);
    if (!c.error.empty()) {
      ASSERT_FALSE(written);
      EXPECT_EQ(written.error().message(), c.error);
      // The earlier flow's file stays; none is written for the failing one.
      EXPECT_TRUE(fs::exists(out + "/early.yaml"));
      EXPECT_FALSE(fs::exists(out + "/f.yaml"));
      continue;
    }
    ASSERT_TRUE(written) << written.error().message();
    EXPECT_EQ(written->notes, c.notes);
    EXPECT_EQ(ReadText(out + "/f.yaml"), "appId: \"\"\nname: f\n---\n- launchApp:\n    stopApp: false\n" + c.commands);
  }

  // The macro error comes after nine levels of the macro.
  auto calls = [](const std::string& name) {
    Step s;
    s.do_ = name;
    return std::vector<Step>{s};
  };
  Spec deep;
  deep.actions["m"] = calls("m");
  deep.flows.emplace_back();
  deep.flows[0].name = "f";
  deep.flows[0].steps = calls("m");
  auto too_deep = ExportMaestro(deep, "android", "", dir_.Join("deep"));
  ASSERT_FALSE(too_deep);
  EXPECT_EQ(too_deep.error().message(), "flow \"f\": macro recursion too deep at \"m\"");
  deep.actions["m"] = calls("m2");
  for (int level = 2; level < 8; ++level)
    deep.actions["m" + std::to_string(level)] = calls("m" + std::to_string(level + 1));
  deep.actions["m8"] = Steps(R"([{"text": "bottom"}])");
  // Eight macro levels below the flow export; the last one's step is at depth 8.
  auto eight = ExportMaestro(deep, "android", "", dir_.Join("deep"));
  ASSERT_TRUE(eight) << eight.error().message();
  EXPECT_TRUE(ReadText(dir_.Join("deep/f.yaml")).ends_with("- inputText: bottom\n"));

  // Macros each calling the next twenty times: eight levels would stand for
  // 20^8 commands, and the export stops early, also when the bottom macro
  // makes no command at all; three levels (8000 commands) still export.
  Step text_x, call_leaf;
  text_x.text = "x";
  call_leaf.do_ = "leaf";
  struct WideCase {
    int levels;
    Step bottom;  // each of the bottom macro's twenty steps
    bool fails;
  } wide_cases[] = {
      {8, text_x, true},
      {8, call_leaf, true},
      {3, text_x, false},
  };
  for (const WideCase& c : wide_cases) {
    SCOPED_TRACE(testing::Message() << c.levels << " levels over " << StepText(c.bottom));
    Spec wide;
    for (int level = 1; level < c.levels; ++level) {
      wide.actions["w" + std::to_string(level)] = std::vector<Step>(20, calls("w" + std::to_string(level + 1))[0]);
    }
    wide.actions["w" + std::to_string(c.levels)] = std::vector<Step>(20, c.bottom);
    wide.actions["leaf"] = {};
    wide.flows.emplace_back().name = "wide";
    wide.flows[0].steps = calls("w1");
    const std::string out = dir_.Join("wide" + std::to_string(&c - wide_cases));
    auto written = ExportMaestro(wide, "android", "", out);
    if (c.fails) {
      ASSERT_FALSE(written);
      EXPECT_EQ(written.error().message(), "flow \"wide\": too many commands after macro expansion");
      EXPECT_FALSE(fs::exists(out + "/wide.yaml"));
    } else {
      ASSERT_TRUE(written) << written.error().message();
      const std::string file = ReadText(out + "/wide.yaml");
      size_t typed = 0;
      for (size_t at = file.find("- inputText: x\n"); at != std::string::npos;
           at = file.find("- inputText: x\n", at + 1)) {
        ++typed;
      }
      EXPECT_EQ(typed, 8000u);
    }
  }
}

// Text that an older (YAML 1.1) reader would take for a bool, a number, a
// date or a key of its own is written double-quoted; text that only starts
// like one stays plain. Either way our import reads the same text back.
TEST_F(MaestroTest, ExportQuotesTextThatOtherReadersTakeForValues) {
  struct Case {
    std::string text;
    bool quoted;
  } cases[] = {
      {"yes", true},
      {"No", true},
      {"ON", true},
      {"oFf", true},
      {"y", true},
      {"N", true},
      {"1_000", true},
      {"-0b1010", true},
      {"0x_FF", true},
      {"0777", true},
      {"12:30", true},
      {"190:20:30", true},
      {"1_000.5", true},
      {"+.5e+3", true},
      {"2001-12-14", true},
      {"2001-1-4", true},
      {"2001-12-14t21:59:43.10-05:00", true},
      {"<<", true},
      {"=", true},
      {"yesterday", false},
      {"only", false},
      {"a=b", false},
      {"<<<", false},
      {"12:30 pm", false},
      {"2001-12", false},
      {"_1", false},
      {"v1.2", false},
      {"0b12", false},
      {"1e", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Spec spec;
    Flow& flow = spec.flows.emplace_back();
    flow.name = "f";
    flow.steps.emplace_back().text = c.text;
    auto written = ExportMaestro(spec, "android", "", dir_.Join("q"));
    ASSERT_TRUE(written) << written.error().message();
    const std::string file = ReadText(written->files.at(0));
    const std::string line = c.quoted ? "- inputText: \"" + c.text + "\"\n" : "- inputText: " + c.text + "\n";
    EXPECT_TRUE(file.ends_with(line)) << file;
    auto back = LoadMaestro(written->files.at(0));
    ASSERT_TRUE(back) << back.error().message() << "\n" << file;
    ASSERT_EQ(back->spec.flows.at(0).steps.size(), 1u);
    EXPECT_EQ(back->spec.flows.at(0).steps[0].text, c.text);
  }
}

TEST_F(MaestroTest, ExportFileNamesAndFlowChoice) {
  Spec spec;
  for (const std::string name : {"a/b:c", "", "a-b-c", "keep"}) {
    Flow& f = spec.flows.emplace_back();
    f.name = name;
    f.steps.emplace_back().text = "from " + name;
  }
  const std::string out = dir_.Join("names");
  auto written = ExportMaestro(spec, "ios", "", out);
  ASSERT_TRUE(written) << written.error().message();
  EXPECT_EQ(written->files, (Lines{out + "/a-b-c.yaml", out + "/flow.yaml", out + "/a-b-c.yaml", out + "/keep.yaml"}));
  EXPECT_TRUE(ReadText(out + "/a-b-c.yaml").ends_with("- inputText: from a-b-c\n"));
  EXPECT_TRUE(ReadText(out + "/flow.yaml").starts_with("appId: \"\"\nname: \"\"\n---\n"));

  auto only = ExportMaestro(spec, "ios", "keep", dir_.Join("only"));
  ASSERT_TRUE(only) << only.error().message();
  EXPECT_EQ(only->files, Lines{dir_.Join("only/keep.yaml")});

  auto none = ExportMaestro(spec, "ios", "missing", dir_.Join("none"));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no flow named \"missing\"");

  auto empty = ExportMaestro(Spec{}, "ios", "", dir_.Join("empty"));
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_TRUE(empty->files.empty());
  EXPECT_TRUE(fs::is_empty(dir_.Join("empty")));

  dir_.Write("file", "");
  auto blocked = ExportMaestro(spec, "ios", "", dir_.Join("file/sub"));
  ASSERT_FALSE(blocked);
  EXPECT_NE(blocked.error().message().find("not a directory"), std::string::npos) << blocked.error().message();
}

TEST_F(MaestroTest, ImportOfTheExportGivesTheStepsBack) {
  struct Case {
    std::string steps;
    std::string back = {};  // empty: the same steps
  } cases[] = {
      {R"j([{"tapText": "Sign in (beta)"}, {"tapTextOpt": "$5.00 [x] {y} a|b ^c? d+e* \\ end."},
          {"scrollTo": "→ ü"}, {"waitFor": "Home", "timeout": 15000}, {"waitForGone": "Spinner", "timeout": 9000},
          {"tap": [10, -20]}, {"tapFrac": [0.5, 0.9]}, {"swipe": [1, 2, 3, 4]}, {"swipeFrac": [0.1, 0.2, 0.3, 0.4]},
          {"text": "15000"}, {"text": "null"}, {"text": "~"}, {"text": "'quoted' \"double\" # hash: colon"},
          {"text": "line\nnext\ttab"}, {"text": "- dash"}, {"text": "!tag &anchor"},
          {"text": "*alias"}, {"text": "@at"}, {"text": "`tick"}, {"text": "%percent"}, {"text": "{brace}"},
          {"text": "[bracket]"}, {"text": " padded "}, {"text": "?"}, {"text": ":"}, {"text": "a: b"}, {"text": "|"},
          {"text": ">"}, {"text": "0o17"}, {"text": ".inf"}, {"text": "-1.5e3"}, {"text": "False"}, {"text": "---"},
          {"text": "..."}, {"text": "#"}, {"button": "back"}, {"button": "volume_up"},
          {"openurl": "https://example.com/a?b=c#d"}, {"action": "stop"}, {"action": "cold"}, {"action": "launch"}])j"},
      {R"([{"wait": 500}, {"waitStable": 800, "timeout": 3000}, {"do": "login"}, {"waitFor": "x"},
          {"action": "background"}, {"action": "reset"}, {"shot": "s", "expect": "A", "expectGone": "B"}])",
       R"([{"waitStable": 800, "timeout": 500}, {"waitStable": 800, "timeout": 3000}, {"tapText": "in"},
          {"text": "me"}, {"waitFor": "x", "timeout": 8000}, {"button": "home"}, {"action": "cold"},
          {"shot": "f-s"}, {"waitFor": "A"}, {"waitForGone": "B"}])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.steps);
    auto spec = LoadSpec(ctx_, dir_.Write("spec.json", R"({"app": {"android": "com.x"}, "actions": {"login": [
        {"tapText": "in"}, {"text": "me"}]}, "flows": [{"name": "f", "record": "gif", "steps": )" +
                                                           c.steps + "}]}"));
    ASSERT_TRUE(spec) << spec.error().message();
    auto written = ExportMaestro(*spec, "android", "", dir_.Join("rt"));
    ASSERT_TRUE(written) << written.error().message();
    auto back = LoadMaestro(written->files.at(0));
    ASSERT_TRUE(back) << back.error().message() << "\n" << ReadText(written->files.at(0));
    const Flow& f = back->spec.flows.at(0);
    EXPECT_EQ(f.name, "f");
    EXPECT_FALSE(f.reset);
    EXPECT_EQ(f.record, "mp4");
    EXPECT_EQ(back->spec.app.at("android"), "com.x");
    EXPECT_TRUE(back->spec.actions.empty());
    EXPECT_EQ(StepsText(f.steps), StepsText(c.back.empty() ? spec->flows[0].steps : Steps(c.back)));
  }
}

}  // namespace
}  // namespace quenlor::brindlecast
