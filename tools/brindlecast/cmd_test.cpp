#include "tools/brindlecast/cmd.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "pkg/base/format.h"
#include "pkg/base/process.h"
#include "testsupport/standin.h"
#include "testsupport/tempdir.h"
#include "tools/brindlecast/match.h"
#include "tools/brindlecast/media.h"
#include "tools/brindlecast/run_context_test.h"
#include "tools/brindlecast/runner.h"

namespace quenlor::brindlecast {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;
using testsupport::TempDir;

// The options in the order of their declaration, each after a "|".
std::string Summary(const Options& o) {
  return base::Format("|%s|%s|%s|%s|%s|%s|%v|%s", o.platform, o.device, o.spec, o.flow, o.out, o.install, o.inspect,
                      o.export_maestro);
}

TEST(ParseArgs, TakesFlagsAsTheCommandLineWritesThem) {
  struct Case {
    Lines args;
    std::string want;  // Summary of the options
  } cases[] = {
      {{}, "|ios||flows.json||recordings||false|"},
      {{"-platform", "android", "--spec=a.json", "-out=x/y", "--inspect"}, "|android||a.json||x/y||true|"},
      {{"--device", "--odd", "-flow", "", "-install=", "-export-maestro", "m"},
       "|ios|--odd|flows.json||recordings||false|m"},
      {{"-inspect=false", "-platform=web=1"}, "|web=1||flows.json||recordings||false|"},
      // Parsing stops at the first argument that is not a flag, and after "--".
      {{"-flow", "a", "run", "-flow", "b"}, "|ios||flows.json|a|recordings||false|"},
      {{"-flow", "a", "-", "-flow", "b"}, "|ios||flows.json|a|recordings||false|"},
      {{"--", "-flow", "b"}, "|ios||flows.json||recordings||false|"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    Parsed p = ParseArgs(c.args);
    EXPECT_EQ(p.error, "");
    EXPECT_FALSE(p.help);
    EXPECT_EQ(Summary(p.options), c.want);
  }
}

TEST(ParseArgs, RefusesWhatItDoesNotKnow) {
  struct Case {
    Lines args;
    std::string error;
  } cases[] = {
      {{"-bogus"}, "flag provided but not defined: -bogus"},
      {{"--platform=ios", "--bogus=1"}, "flag provided but not defined: -bogus"},
      {{"-spec"}, "flag needs an argument: -spec"},
      {{"-inspect=maybe"}, "invalid boolean value \"maybe\" for -inspect: parse error"},
      {{"---spec", "x"}, "bad flag syntax: ---spec"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    EXPECT_EQ(ParseArgs(c.args).error, c.error);
  }
  for (const Lines& help : {Lines{"-h"}, Lines{"--help"}, Lines{"-spec", "a", "-help"}}) {
    Parsed p = ParseArgs(help);
    EXPECT_TRUE(p.help);
    EXPECT_EQ(p.error, "");
  }
}

TEST(Usage, ListsTheFlagsAndTheStepsInTheirColumns) {
  const std::string u = UsageText();
  EXPECT_TRUE(
      u.starts_with("Usage: brindlecast --platform ios|android|web|desktop --spec flows.json [flags]\n\nFlags:\n"));
  EXPECT_NE(u.find("  -platform string\n    \tios|android (default \"ios\")\n"), std::string::npos);
  EXPECT_NE(u.find("  -inspect\n    \tlaunch the app, then dump"), std::string::npos);
  EXPECT_NE(u.find("\nSpec (JSON):\n"), std::string::npos);
  EXPECT_NE(u.find("\nSteps (one action per object; \"timeout\" in ms applies to waits):\n"), std::string::npos);
  // Descriptions start in column 41, or two blanks after a longer example.
  EXPECT_NE(u.find("\n  {\"wait\": 500}" + std::string(25, ' ') + "sleep ms\n"), std::string::npos);
  EXPECT_NE(u.find("\n  {\"rotate\": \"portrait|landscape|landscape-right|auto\"}  (Android)\n"), std::string::npos);
  EXPECT_NE(u.find("\n  {\"waitFor\": \"Label\"} / {\"waitForGone\": \"Label\"}\n"), std::string::npos);
  EXPECT_TRUE(u.ends_with("\n  {\"do\": \"<macro>\"}" + std::string(21, ' ') + "run spec.actions[<macro>]\n"));
}

TEST(AppID, TakesThePlatformsKeyInLowerCase) {
  Spec spec;
  spec.app = {{"android", "com.example"}, {"windows", "calc"}, {"ios", "com.example.ios"}};
  EXPECT_EQ(AppID(spec, "Android"), "com.example");
  EXPECT_EQ(AppID(spec, "windows"), "calc");
  EXPECT_EQ(AppID(spec, "web"), "");
  for (const std::string p : {"ios", "android", "web", "desktop", "windows", "linux", "macos", "mac", "pc"}) {
    EXPECT_TRUE(KnownPlatform(p)) << p;
  }
  EXPECT_FALSE(KnownPlatform("symbian"));
  EXPECT_FALSE(KnownPlatform("Android"));  // the caller lowers the value
}

// A phone as start-up sees it: calls written down, a size, a tree, failures per operation.
class StartDriver : public Driver, public Sizer, public Inspector {
 public:
  explicit StartDriver(Lines& calls) : calls_(calls) {}
  std::map<std::string, std::string> fail;

  base::Status Background() override { return Note("Background"); }
  base::Status Boot() override { return Note("Boot"); }
  base::Status Button(const std::string&) override { return Note("Button"); }
  base::Status Foreground(const std::string&) override { return Note("Foreground"); }
  base::Status Install(const std::string& path) override { return Note("Install " + path); }
  base::Status Launch(const std::string& app, const std::vector<std::string>&) override {
    return Note("Launch " + app);
  }
  base::Status OpenURL(const std::string&) override { return Note("OpenURL"); }
  base::Status RecordStart(const std::string&) override { return Note("RecordStart"); }
  base::Status RecordStop() override { return Note("RecordStop"); }
  base::Status Screenshot(const std::string& path) override {
    std::ofstream(path) << "png";
    return Note("Screenshot");
  }
  base::Status Swipe(int, int, int, int) override { return Note("Swipe"); }
  base::Status Tap(int x, int y) override { return Note(base::Format("Tap %d,%d", x, y)); }
  base::Status TapText(const std::string&) override { return Note("TapText"); }
  base::Status Terminate(const std::string&) override { return Note("Terminate"); }
  base::Status Text(const std::string&) override { return Note("Text"); }
  base::Status WaitFor(const std::string&, Millis) override { return Note("WaitFor"); }
  base::Result<Size> ScreenSize() override {
    if (auto st = Note("ScreenSize"); !st) return base::Fail(st.error());
    return Size{1080, 2400};
  }
  base::Result<Tree> DumpTree() override { return Tree{"{}", "json"}; }
  base::Result<std::vector<std::string>> VisibleLabels() override { return std::vector<std::string>{"A", "B"}; }

 private:
  base::Status Note(const std::string& call) {
    calls_.push_back(call);
    auto op = call.substr(0, call.find(' '));
    if (auto f = fail.find(op); f != fail.end()) return base::Fail(f->second);
    return base::Ok();
  }
  Lines& calls_;
};

class ExecuteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    spec_ = dir_.Write("flows.json", R"({"app": {"android": "com.x", "web": "http://x/"},
      "flows": [{"name": "a", "steps": [{"tapFrac": [0.5, 0.5]}]}, {"name": "b", "steps": [{"tap": [1, 2]}]}]})");
  }
  // A factory that notes what it was asked for and hands out a StartDriver.
  DriverFactory Factory(std::map<std::string, std::string> fail = {}) {
    return [this, fail](RunContext&, const std::string& platform, const std::string& device) {
      calls_.push_back("new " + platform + " " + device);
      auto d = std::make_unique<StartDriver>(calls_);
      d->fail = fail;
      return base::Result<std::unique_ptr<Driver>>(std::move(d));
    };
  }
  Options Opts() {
    Options o;
    o.spec = spec_;
    o.out = dir_.Join("out/deep");
    return o;
  }

  TestPacer pacer_;
  Lines lines_, calls_;
  RunContext ctx_{TestRun(&lines_, &pacer_)};
  TempDir dir_;
  std::string spec_;
};

TEST_F(ExecuteTest, StartsUpInOrderAndRunsTheChosenFlows) {
  Options o = Opts();
  o.platform = "Android";
  o.device = "Pixel_8";
  o.install = "app.apk";
  o.flow = "a";
  EXPECT_EQ(Execute(ctx_, o, Factory()), 0);
  EXPECT_EQ(calls_, (Lines{"new android Pixel_8", "Boot", "Install app.apk", "ScreenSize", "Launch com.x", "ScreenSize",
                           "Tap 540,1200"}));
  EXPECT_TRUE(fs::is_directory(o.out));
  ASSERT_GE(lines_.size(), 4u);
  EXPECT_EQ(Lines(lines_.begin(), lines_.begin() + 4),
            (Lines{"booting Android device…", "installing app.apk…", "device 1080×2400 px", "flow \"a\""}));
  EXPECT_EQ(lines_.back(), "done — 0 screenshot(s), 0 video(s) in " + o.out);
}

TEST_F(ExecuteTest, SizeLineAndInspectMode) {
  Options o = Opts();
  o.platform = "web";
  o.inspect = true;
  int cleaned = 0;
  ctx_.AddCleanup([&] { cleaned++; });
  EXPECT_EQ(Execute(ctx_, o, Factory()), 0);
  EXPECT_EQ(cleaned, 1);
  EXPECT_EQ(lines_[1], "device 1080×2400 pt");
  EXPECT_EQ(lines_[2], "inspect screenshot → " + o.out + "/inspect.png");
  EXPECT_EQ(lines_.back(), "  · \"B\"");
  EXPECT_TRUE(fs::exists(o.out + "/inspect-tree.json"));

  // A size the driver cannot tell prints nothing; a failed flow gives 1.
  lines_.clear();
  calls_.clear();
  o.inspect = false;
  o.platform = "ios";
  EXPECT_EQ(Execute(ctx_, o, Factory({{"ScreenSize", "no display"}})), 1);
  EXPECT_EQ(lines_[1], "flow \"a\"");
  EXPECT_EQ(lines_.back(), "  · a: step 1: no display");
}

TEST_F(ExecuteTest, StartUpFailuresAreFatal) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> fail;
    std::string out;
    std::string message;
  } cases[] = {
      {"boot", {{"Boot", "no emulator"}}, "", "brindlecast: boot: no emulator\n"},
      {"install", {{"Install", "bad apk"}}, "", "brindlecast: install: bad apk\n"},
      {"mkdir", {}, "flows.json/out", "brindlecast: mkdir out: mkdir .*flows.json/out: not a directory\n"},
      {"inspect", {{"Launch", "no such app"}}, "", "brindlecast: inspect: no such app\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Options o = Opts();
    o.platform = "android";
    o.install = "app.apk";
    o.inspect = c.name == "inspect";
    if (!c.out.empty()) o.out = dir_.Join(c.out);
    EXPECT_EXIT(
        {
          RunContext ctx;
          ctx.AddCleanup([] { std::fputs("cleaned up\n", stderr); });
          Execute(ctx, o, Factory(c.fail));
        },
        ::testing::ExitedWithCode(1), c.message + "cleaned up\n$");
  }
}

// The real program, in a folder of its own.
class ProgramTest : public ::testing::Test {
 protected:
  base::Output Run(const Lines& args, const std::vector<std::pair<std::string, std::string>>& env = {}) {
    base::Command c;
    c.program = BRINDLECAST_BIN;
    c.args = args;
    c.dir = dir_.path();
    if (!env.empty()) c.env = base::EnvironWith(env);
    auto out = base::RunCapture(c, std::chrono::minutes(2));
    EXPECT_TRUE(out) << out.error().message();
    return out ? *out : base::Output{};
  }
  TempDir dir_;
};

TEST_F(ProgramTest, HelpAndCommandLineErrors) {
  for (const std::string help : {"-h", "-help", "--help"}) {
    base::Output out = Run({help});
    EXPECT_EQ(out.status.code, 0) << help;
    EXPECT_EQ(out.err, UsageText());
    EXPECT_EQ(out.out, "");
  }
  base::Output out = Run({"--platform", "web", "--bogus"});
  EXPECT_EQ(out.status.code, 2);
  EXPECT_EQ(out.err, "flag provided but not defined: -bogus\n" + UsageText());
  EXPECT_EQ(Run({"-spec"}).status.code, 2);
  EXPECT_FALSE(fs::exists(dir_.Join("recordings")));
}

TEST_F(ProgramTest, FatalStartUpErrors) {
  dir_.Write("flows.json", R"({"app": {"web": "http://x/"}, "flows": [{"name": "a", "steps": []}]})");
  dir_.Write("empty.json", R"({"flows": []})");
  dir_.Write("bad.json", R"({"flows": [{"name": "a", "stepz": []}]})");
  // Past the size and the object count a spec may have.
  dir_.Write("big.json", R"({"flows": [{"name": "a", "steps": []}]})" + std::string(4u << 20, ' '));
  std::string steps = "{}";
  for (int i = 0; i < 50000; i++) steps += ",{}";
  dir_.Write("objects.json", R"({"flows": [{"name": "a", "steps": [)" + steps + "]}]}");
  const std::string no_emulator = dir_.Join("no-emulator");
  struct Case {
    Lines args;
    std::string err;
  } cases[] = {
      {{"--spec", "missing.json"}, "brindlecast: read spec: open missing.json: no such file or directory\n"},
      {{"--spec", "missing.json", "--inspect"},
       "brindlecast: read spec: open missing.json: no such file or directory\n"},
      {{"--spec", "missing.json", "--export-maestro", "m"},
       "brindlecast: read spec: open missing.json: no such file or directory\n"},
      {{"--spec=empty.json"}, "brindlecast: spec empty.json has no flows\n"},
      {{"--spec", "big.json"}, "brindlecast: read spec: read big.json: file is larger than 4194304 bytes\n"},
      {{"--spec", "objects.json"},
       "brindlecast: read spec: parse json: the spec holds more than 50000 objects (steps, flows and maps)\n"},
      {{"-platform", "Symbian"}, "brindlecast: unknown platform \"Symbian\" (want ios|android|web|desktop)\n"},
      {{"-platform", "Android"},
       "brindlecast: init Android driver: " + no_emulator + " [-list-avds]: exec \"" + no_emulator +
           "\": no such file or directory: \n"},
      {{}, "brindlecast: init ios driver: iOS simulators need a Mac with Xcode's xcrun, which this computer does not "
           "have\n"},
      {{"--platform", "ios", "--device", "0F3C6A52-1B1E-4C55-9C8E-6D2B4A7E9F10"},
       "brindlecast: init ios driver: iOS simulators need a Mac with Xcode's xcrun, which this computer does not "
       "have\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    base::Output out = Run(c.args, {{"ANDROID_EMULATOR", no_emulator}});
    EXPECT_EQ(out.status.code, 1);
    EXPECT_EQ(out.err, c.err);
    EXPECT_EQ(out.out, "");
  }
  base::Output out = Run({"--spec", "bad.json"});
  EXPECT_EQ(out.status.code, 1);
  EXPECT_TRUE(out.err.starts_with("brindlecast: read spec: parse json: json: unknown field \"stepz\"")) << out.err;
  EXPECT_FALSE(fs::exists(dir_.Join("recordings")));

  // Inspect mode takes a spec without flows; the web screen has no tree.
  out = Run({"--spec=empty.json", "-inspect", "-platform", "Web"}, {{"QUENLOR_CHROME", "/usr/bin/chromium"}});
  EXPECT_EQ(out.status.code, 1);
  EXPECT_TRUE(
      out.err.ends_with("booting Web device…\ninspect screenshot → recordings/inspect.png\n"
                        "brindlecast: inspect: inspect is not supported for this platform\n"))
      << out.err;
  EXPECT_GT(fs::file_size(dir_.Join("recordings/inspect.png")), 0u);
}

// A whole web run through the program: the browser launched on the flow spec's
// page, a recorded flow with a shot, the findings and the final report.
TEST_F(ProgramTest, RunsAWebFlowInChromium) {
  testsupport::StandIn site;
  site.Route("GET", "/*", [](const testsupport::StandIn::Request&) {
    return testsupport::StandIn::Reply(
        200,
        "<!doctype html><html lang=en><title>Home</title><h1>Hello there</h1><script>console.error('boom')</script>",
        {{"Content-Type", "text/html; charset=utf-8"}});
  });
  dir_.Write("flows.json", R"({"app": {"web": ")" + site.URL() + R"(/"}, "flows": [
    {"name": "other", "steps": [{"tap": [1, 1]}]},
    {"name": "home", "record": "both", "steps": [{"waitFor": "Hello there"}, {"shot": "top"}]}]})");
  // An output folder that looks like an option to ffmpeg; the browser's profile in a temporary folder of our own.
  TempDir tmp;
  base::Output out = Run({"--platform", "web", "--flow", "home", "--out", "-rec"},
                         {{"QUENLOR_CHROME", "/usr/bin/chromium"}, {"TMPDIR", tmp.path()}});
  EXPECT_EQ(out.status.code, 0) << out.err;
  EXPECT_EQ(out.out, "");
  for (const std::string line :
       {"booting web device…\n", "flow \"home\"\n", "  shot → -rec/home-top.png\n", "  video → -rec/home.mp4\n",
        "  gif → -rec/home.gif\n", "  ✓ flow \"home\"\n", "\ndone — 1 screenshot(s), 1 video(s) in -rec\n"}) {
    EXPECT_NE(out.err.find(line), std::string::npos) << line << "\n" << out.err;
  }
  EXPECT_EQ(out.err.find("other"), std::string::npos);
  EXPECT_NE(out.err.find("[console/error] boom"), std::string::npos) << out.err;
  EXPECT_GT(fs::file_size(dir_.Join("-rec/home-top.png")), 0u);
  EXPECT_GT(fs::file_size(dir_.Join("-rec/home.mp4")), 0u);
  EXPECT_GT(fs::file_size(dir_.Join("-rec/home.gif")), 0u);
  for (const auto& e : fs::directory_iterator(tmp.path()))
    EXPECT_FALSE(e.path().filename().string().starts_with("quenlor-web-profile-")) << e.path() << " is left";
  std::ifstream findings(dir_.Join("-rec/findings.json"));
  std::string text((std::istreambuf_iterator<char>(findings)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("\"flow\": \"home\""), std::string::npos) << text;
}

// Export mode through the program: the files, their lines and the notes.
TEST_F(ProgramTest, ExportsFlowsAsMaestroFiles) {
  dir_.Write("flows.json", R"({"app": {"android": "com.example"}, "flows": [
    {"name": "login", "reset": true, "steps": [{"wait": 500}, {"tapText": "Sign in"}]},
    {"name": "b/c", "steps": [{"tapFrac": [0.5, 0.9]}]}]})");
  base::Output out = Run({"--spec", "flows.json", "--export-maestro", "maestro", "--platform", "android"});
  EXPECT_EQ(out.status.code, 0) << out.err;
  EXPECT_EQ(out.out, "");
  EXPECT_EQ(out.err,
            "maestro flow → maestro/login.yaml\nmaestro flow → maestro/b-c.yaml\n"
            "  note: login: wait 500ms → waitForAnimationToEnd (Maestro has no fixed sleep)\n");
  std::ifstream file(dir_.Join("maestro/login.yaml"));
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text,
            "appId: com.example\nname: login\n---\n- launchApp\n- waitForAnimationToEnd:\n    timeout: 500\n"
            "- tapOn: .*Sign in.*\n");
  EXPECT_TRUE(fs::exists(dir_.Join("maestro/b-c.yaml")));
  EXPECT_FALSE(fs::exists(dir_.Join("recordings")));

  // The exported folder reads back as a flow spec; exported again, it gives the same files.
  out = Run({"--spec", "maestro", "--export-maestro", "again"});
  EXPECT_EQ(out.status.code, 0) << out.err;
  EXPECT_EQ(out.err, "maestro flow → again/b-c.yaml\nmaestro flow → again/login.yaml\n");
  for (const std::string name : {"login.yaml", "b-c.yaml"}) {
    std::ifstream first(dir_.Join("maestro/" + name)), second(dir_.Join("again/" + name));
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(first)), std::istreambuf_iterator<char>()),
              std::string((std::istreambuf_iterator<char>(second)), std::istreambuf_iterator<char>()))
        << name;
  }

  dir_.Write("rotate.json", R"({"flows": [{"name": "r", "steps": [{"rotate": "landscape"}]}]})");
  Step rotate;
  rotate.rotate = "landscape";
  ASSERT_NE(StepText(rotate).find(" Rotate:landscape "), std::string::npos) << StepText(rotate);
  dir_.Write("bad/flow.yaml", "- launchApp\n- back\n- tapOn: {id: login}\n");
  struct Case {
    Lines args;
    std::string err;
  } cases[] = {
      {{"--spec", "flows.json", "--flow", "nope", "--export-maestro", "m"},
       "brindlecast: export maestro: no flow named \"nope\"\n"},
      {{"--spec", "rotate.json", "--export-maestro", "m"},
       "brindlecast: export maestro: flow \"r\": empty or ambiguous step: " + StepText(rotate) + "\n"},
      {{"--spec", "bad", "--export-maestro", "m"},
       "brindlecast: read spec: maestro: bad/flow.yaml: command 3 (tapOn): id selectors are not supported — select by "
       "visible text instead\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    out = Run(c.args);
    EXPECT_EQ(out.status.code, 1);
    EXPECT_EQ(out.err, c.err);
  }
  EXPECT_FALSE(fs::exists(dir_.Join("m/r.yaml")));
}

// A folder of Maestro flows run as the flow spec, in Chromium: the notes come
// first, then the run of its one flow (config.yaml is not a flow).
TEST_F(ProgramTest, RunsAMaestroFolderInChromium) {
  testsupport::StandIn site;
  site.Route("GET", "/*", [](const testsupport::StandIn::Request&) {
    return testsupport::StandIn::Reply(200, "<!doctype html><html lang=en><title>Home</title><h1>Hello there</h1>",
                                       {{"Content-Type", "text/html; charset=utf-8"}});
  });
  dir_.Write("flows/config.yaml", "executionOrder: [not, a, flow");
  dir_.Write("flows/home.yaml", "name: home\n---\n- openLink: " + site.URL() +
                                    "/\n- hideKeyboard\n- assertVisible: '^Hello there$'\n"
                                    "- takeScreenshot: shots/top.png\n");
  TempDir tmp;
  base::Output out = Run({"--platform", "web", "--spec", "flows", "--out", "rec"},
                         {{"QUENLOR_CHROME", "/usr/bin/chromium"}, {"TMPDIR", tmp.path()}});
  EXPECT_EQ(out.status.code, 0) << out.err;
  EXPECT_TRUE(out.err.starts_with("maestro note: hideKeyboard is a no-op here\nbooting web device…\n")) << out.err;
  for (const std::string line :
       {"flow \"home\"\n", "  · waitFor \"Hello there\"\n", "  shot → rec/home-top.png\n", "  ✓ flow \"home\"\n"}) {
    EXPECT_NE(out.err.find(line), std::string::npos) << line << "\n" << out.err;
  }
  EXPECT_GT(fs::file_size(dir_.Join("rec/home-top.png")), 0u);
}

}  // namespace
}  // namespace quenlor::brindlecast
