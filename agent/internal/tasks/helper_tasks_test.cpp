#include "agent/internal/tasks/helper_tasks.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>

#include "agent/internal/tasks/helper_fakes_test.h"
#include "pkg/base/file.h"
#include "pkg/base/format.h"
#include "pkg/base/process.h"
#include "pkg/base/strings.h"
#include "testsupport/tempdir.h"

namespace quenlor::tasks {
namespace {

using testing::CommandError;
using testing::Fakes;
using testing::TaskArgv;
using testsupport::TempDir;
using Json = nlohmann::json;

const char* const kScripts[] = {"task-ollama-chat.mjs",      "task-ollama-pull.mjs", "task-ollama-keepalive.mjs",
                                "task-ollama-library.mjs",   "task-ai-auth.mjs",     "task-provider-signout.mjs",
                                "task-summarize.mjs",        "task-pi-prompt.mjs",   "task-cloud-models.mjs",
                                "task-skills.mjs"};

// A script folder holding every helper script.
class HelperTasks : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* s : kScripts) ASSERT_TRUE(base::WriteFileAtomic(scripts_.Join(s), "// helper\n"));
    Settings s;
    s.ScriptDir = scripts_.path();
    tasks_ = std::make_unique<Tasks>(std::move(s));
  }

  // The plan of the task; fails the test when it does not build.
  Plan PlanOf(const std::string& task, const std::string& opts) {
    auto p = tasks_->Build({task, opts, "", false});
    EXPECT_TRUE(p) << task << " " << opts << ": " << p.error().message();
    return p ? *p : Plan{};
  }

  TempDir scripts_;
  std::unique_ptr<Tasks> tasks_;
};

TEST_F(HelperTasks, NodeScriptsGetTheirCheckedOptions) {
  struct Case {
    std::string task, opts, script;
    std::optional<Json> arg;  // nullopt: no argument at all
  } cases[] = {
      {"ollama-chat", "{}", "task-ollama-chat.mjs", std::nullopt},
      {"ai-auth-status", "{\"provider\":\"x\"}", "task-ai-auth.mjs", std::nullopt},
      {"cloud-models-catalog", "", "task-cloud-models.mjs", std::nullopt},
      {"ollama-pull", R"({"MODEL":"  library/qwen2.5-coder:7b-q4_K_M\n"})", "task-ollama-pull.mjs",
       Json{{"model", "library/qwen2.5-coder:7b-q4_K_M"}}},
      {"ollama-keepalive", R"({"action":"pin","model":"llama3.2"})", "task-ollama-keepalive.mjs",
       Json{{"action", "pin"}, {"model", "llama3.2"}, {"keepAlive", "30m"}}},
      {"ollama-keepalive", R"({"action":"pin","model":"llama3.2","keepAlive":" 1.5h "})", "task-ollama-keepalive.mjs",
       Json{{"action", "pin"}, {"model", "llama3.2"}, {"keepAlive", "1.5h"}}},
      {"ollama-keepalive", R"({"action":"unload-all","model":"bad name","keepAlive":"3d"})",
       "task-ollama-keepalive.mjs", Json{{"action", "unload-all"}}},
      {"ollama-library", R"({"query":" coder "})", "task-ollama-library.mjs",
       Json{{"query", "coder"}, {"sort", "popular"}}},
      {"ollama-library", R"({"sort":"newest"})", "task-ollama-library.mjs", Json{{"query", ""}, {"sort", "newest"}}},
      {"provider-signout", R"({"provider":"copilot"})", "task-provider-signout.mjs", Json{{"provider", "copilot"}}},
      {"summarize-changes", "", "task-summarize.mjs",
       Json{{"provider", "claude"}, {"model", ""}, {"staged", false}, {"length", "normal"}, {"context", "standard"}}},
      {"summarize-changes", R"({"provider":"local","model":"phi3:mini","staged":true,"length":"short","context":"full"})",
       "task-summarize.mjs",
       Json{{"provider", "local"}, {"model", "phi3:mini"}, {"staged", true}, {"length", "short"}, {"context", "full"}}},
      {"pi-prompt", R"({"provider":"codex"})", "task-pi-prompt.mjs", Json{{"provider", "codex"}, {"model", ""}}},
      {"skills", R"({"action":"list"})", "task-skills.mjs",
       Json{{"action", "list"}, {"name", ""}, {"scope", "project"}, {"description", ""}, {"content", ""}}},
      {"skills", R"J({"action":"write","name":"it's mine","scope":"user","description":"d","content":"a\nb $(x)"})J",
       "task-skills.mjs",
       Json{{"action", "write"}, {"name", "it's mine"}, {"scope", "user"}, {"description", "d"}, {"content", "a\nb $(x)"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.task + " " + c.opts);
    Plan p = PlanOf(c.task, c.opts);
    EXPECT_TRUE(p.Shell.empty());
    ASSERT_GE(p.Argv.size(), 2u);
    EXPECT_EQ(p.Argv[0], "node");
    EXPECT_EQ(p.Argv[1], scripts_.Join(c.script));
    if (!c.arg) {
      EXPECT_EQ(p.Argv.size(), 2u);
      continue;
    }
    ASSERT_EQ(p.Argv.size(), 3u);
    EXPECT_EQ(Json::parse(p.Argv[2]), *c.arg) << p.Argv[2];
  }
}

TEST_F(HelperTasks, RefusedOptionsNameTheTaskAndTheValue) {
  struct Case {
    std::string task, opts, message;
  } cases[] = {
      {"ollama-keepalive", "{}", "ollama-keepalive: action must be one of pin, unload-all (got \"\")"},
      {"ollama-keepalive", R"({"action":"Pin","model":"m"})",
       "ollama-keepalive: action must be one of pin, unload-all (got \"Pin\")"},
      {"ollama-keepalive", R"({"action":"pin"})", "ollama-keepalive: which model? (no model name sent)"},
      {"ollama-keepalive", R"({"action":"pin","model":"-v"})", "ollama-keepalive: \"-v\" isn't a model name"},
      {"ollama-pull", "{}", "ollama-pull: which model? (no model name sent)"},
      {"ollama-pull", R"({"model":"   "})", "ollama-pull: which model? (no model name sent)"},
      {"ollama-pull", R"({"model":"llama 3"})", "ollama-pull: \"llama 3\" isn't a model name"},
      {"ollama-library", R"({"sort":"Popular"})",
       "ollama-library: sort must be one of popular, newest (got \"Popular\")"},
      {"provider-signout", R"({"provider":"Claude"})",
       "provider-signout: provider must be one of claude, codex, copilot (got \"Claude\")"},
      {"provider-signout", "{}", "provider-signout: provider must be one of claude, codex, copilot (got \"\")"},
      {"pi-prompt", R"({"provider":"claude"})", "pi-prompt: provider must be one of codex, copilot (got \"claude\")"},
      {"pi-prompt", R"({"provider":"codex","model":"a\tb"})", "pi-prompt: \"a\\tb\" isn't a model name"},
      // The checks run in order: the provider is reported before the length.
      {"summarize-changes", R"({"provider":"gpt","length":"huge"})",
       "summarize-changes: provider must be one of claude, local, codex, copilot (got \"gpt\")"},
      {"summarize-changes", R"({"length":"huge","context":"tiny"})",
       "summarize-changes: length must be one of short, normal, detailed (got \"huge\")"},
      {"summarize-changes", R"({"context":"tiny","model":"-x"})",
       "summarize-changes: context must be one of compact, standard, full (got \"tiny\")"},
      {"summarize-changes", R"({"model":"a b"})", "summarize-changes: \"a b\" isn't a model name"},
      {"skills", "{}", "skills: action must be one of list, read, write, trust, untrust, rm (got \"\")"},
      {"skills", R"({"action":"read","name":"-x"})", "skills: which skill? (no name sent)"},
      {"skills", R"({"action":"rm"})", "skills: which skill? (no name sent)"},
      {"skills", R"({"action":"list","scope":"global"})", "skills: scope must be one of project, user (got \"global\")"},
      {"search-project", R"({"query":" \t "})", "search-project: what should I search for?"},
      {"search-project", "{}", "search-project: what should I search for?"},
      {"emulator-logs", R"({"platform":"Android"})", "emulator-logs: platform must be android or ios (got \"Android\")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CommandError(*tasks_, c.task, c.opts), c.message) << c.task << " " << c.opts;
  }
  // Options of the wrong shape are the decoder's.
  for (auto [task, opts] : {std::pair{"ollama-pull", R"({"model":3})"}, {"summarize-changes", R"({"staged":"yes"})"},
                            {"emulator-logs", "[1]"}}) {
    EXPECT_TRUE(base::HasPrefix(CommandError(*tasks_, task, opts), std::string(task) + ": bad options: "))
        << task << ": " << CommandError(*tasks_, task, opts);
  }
}

TEST_F(HelperTasks, KeepAliveDurations) {
  struct Case {
    std::string keep;
    bool ok;
  } cases[] = {
      {"30m", true}, {"1.5h", true}, {"-1", true},  {"250ms", true}, {"0", true},     {"10s", true},
      {"5 m", false}, {"3d", false}, {"1.", false}, {".5h", false},  {"1h30m", false}, {"5m\nx", false},
      {"--1", false}, {"1e3", false}, {"5M", false},
  };
  for (const auto& c : cases) {
    Json opts{{"action", "pin"}, {"model", "llama3.2"}, {"keepAlive", c.keep}};
    const std::string err = CommandError(*tasks_, "ollama-keepalive", opts.dump());
    if (c.ok) {
      EXPECT_EQ(err, "") << c.keep;
    } else {
      EXPECT_EQ(err, "ollama-keepalive: " + base::Quote(c.keep) + " isn't a duration") << c.keep;
    }
  }
}

TEST(ModelName, LimitsAndCharacters) {
  const std::string b200(200, 'm');
  struct Case {
    std::string in;
    std::optional<std::string> out;  // nullopt: refused
  } cases[] = {
      {"qwen2.5-coder:7b-instruct", "qwen2.5-coder:7b-instruct"},
      {" \t hf.co/org/model:Q4_K_M \n", "hf.co/org/model:Q4_K_M"},
      {"\u00a0llama3\u3000", "llama3"},
      {"\u3000 llama3 \u00a0 \u00a0", "llama3"},
      {"caf\u00e9-\u6a21\u578b", "caf\u00e9-\u6a21\u578b"},
      {"it's", "it's"},
      {"", ""},
      {"   ", ""},
      {b200, b200},
      {"  " + b200 + "  ", b200},
      {b200 + "m", std::nullopt},
      {"-v", std::nullopt},
      {"a b", std::nullopt},
      {"a\u00a0b", std::nullopt},
      {"a\u2003b", std::nullopt},
      {"a\u200bb", std::nullopt},
      {"a\x01" "b", std::nullopt},
      {"a\x7f", std::nullopt},
      {"a\xff", std::nullopt},
      {"a\xc3", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = modelName("t", c.in);
    if (c.out) {
      ASSERT_TRUE(got) << base::Quote(c.in) << ": " << got.error().message();
      EXPECT_EQ(*got, *c.out);
    } else {
      ASSERT_FALSE(got) << base::Quote(c.in);
      EXPECT_TRUE(base::HasPrefix(got.error().message(), "t: \"")) << got.error().message();
      EXPECT_TRUE(base::HasSuffix(got.error().message(), "\" isn't a model name")) << got.error().message();
    }
  }
}

TEST(OneOf, DefaultsAndExactMatches) {
  EXPECT_EQ(*oneOf("t", "f", "", "b", {"a", "b"}), "b");
  EXPECT_EQ(*oneOf("t", "f", "a", "b", {"a", "b"}), "a");
  auto none = oneOf("t", "f", "", "", {"a", "b"});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "t: f must be one of a, b (got \"\")");
  auto upper = oneOf("t", "f", "A", "b", {"a", "b"});
  ASSERT_FALSE(upper);
  EXPECT_EQ(upper.error().message(), "t: f must be one of a, b (got \"A\")");
}

TEST_F(HelperTasks, LibraryQueriesAreCutAt200BytesOnACharacterBoundary) {
  struct Case {
    std::string query, sent;
  } cases[] = {
      {std::string(300, 'q'), std::string(200, 'q')},
      {"  " + std::string(200, 'q') + "  ", std::string(200, 'q')},
      // Two-byte and three-byte characters across the 200th byte: the cut
      // backs up to the character's start rather than split it.
      {std::string(199, 'q') + "\u00e9" + "tail", std::string(199, 'q')},
      {std::string(198, 'q') + "\u20ac" + "tail", std::string(198, 'q')},
      {std::string(199, 'q') + "\u20ac", std::string(199, 'q')},
      {std::string(197, 'q') + "\U0001F600" + "x", std::string(197, 'q')},
      {std::string(198, 'q') + "\u00e9" + "x", std::string(198, 'q') + "\u00e9"},
  };
  for (const auto& c : cases) {
    Plan p = PlanOf("ollama-library", Json{{"query", c.query}}.dump());
    ASSERT_EQ(p.Argv.size(), 3u);
    // The argument is valid JSON, and so valid UTF-8.
    EXPECT_EQ(Json::parse(p.Argv[2]).at("query"), c.sent) << c.query.size();
  }
}

TEST_F(HelperTasks, AMissingHelperScriptIsReported) {
  TempDir empty;
  Settings s;
  s.ScriptDir = empty.path();
  const Tasks noScripts(std::move(s));
  for (auto [task, opts] : {std::pair{"ollama-chat", ""}, {"ollama-pull", R"({"model":"m"})"},
                            {"skills", R"({"action":"list"})"}, {"summarize-changes", ""}}) {
    auto p = noScripts.Build({task, opts, "", false});
    ASSERT_FALSE(p) << task;
    EXPECT_TRUE(p.error().Is(kScriptMissingKind)) << task;
    EXPECT_EQ(p.error().message(), kScriptMissingText);
  }
  // The options are still checked first.
  EXPECT_EQ(CommandError(noScripts, "ollama-pull", "{}"), "ollama-pull: which model? (no model name sent)");
}

// Runs a command in dir with a clean, fixed environment.
base::Result<base::Output> RunIn(const std::string& dir, const std::string& program, std::vector<std::string> args,
                                 const std::vector<std::string>& extraEnv = {}) {
  base::Command c;
  c.program = program;
  c.args = std::move(args);
  c.dir = dir;
  std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=" + dir, "GIT_CONFIG_GLOBAL=/dev/null",
                                  "GIT_CONFIG_NOSYSTEM=1", "LC_ALL=C"};
  env.insert(env.end(), extraEnv.begin(), extraEnv.end());
  c.env = env;
  return base::RunCapture(c, std::chrono::seconds(60));
}

std::vector<std::string> Lines(const std::string& out) {
  std::vector<std::string> lines;
  for (auto& l : base::Split(out, '\n')) {
    if (!l.empty()) lines.push_back(l);
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

TEST(SearchProject, AQueryBeginningWithAHyphenIsSearchedForByTheRealGrep) {
  TempDir project;
  project.Write("notes.txt", "see the -Foo Bar flag\n");
  project.Write("src/Deep/README.MD", "Upper: -FOO BAR\n");
  project.Write("src/other.txt", "nothing here\n");
  project.Write("image.bin", std::string("-foo bar\0\x01\x02", 11));
  for (const char* skipped : {".git", "node_modules", ".expo", "dist", "build", "src/build"}) {
    project.Write(std::string(skipped) + "/hit.txt", "-foo bar\n");
  }
  const Tasks t;
  auto cmd = t.Command(TaskArgv("search-project", R"({"query":"  -foo bar "})"), project.path(), false);
  ASSERT_TRUE(cmd) << cmd.error().message();
  ASSERT_EQ(cmd->Program, "/usr/bin/grep");
  auto out = RunIn(project.path(), cmd->Program, cmd->Args);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->status.code, 0) << out->err;
  EXPECT_EQ(Lines(out->out), (std::vector<std::string>{"./notes.txt", "./src/Deep/README.MD"})) << out->out;

  // Shell text and patterns are searched for literally.
  project.Write("odd.txt", "a $(touch pwned) [x]* b\n");
  cmd = t.Command(TaskArgv("search-project", R"J({"query":"$(touch pwned) [x]*"})J"), project.path(), false);
  ASSERT_TRUE(cmd) << cmd.error().message();
  out = RunIn(project.path(), cmd->Program, cmd->Args);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(Lines(out->out), (std::vector<std::string>{"./odd.txt"})) << out->out << out->err;
  EXPECT_FALSE(base::FileExists(project.Join("pwned")));
}

TEST(SyncIncoming, ListsTheSyncRefsNotYetInTheCheckedOutBranch) {
  TempDir repo;
  auto git = [&](std::vector<std::string> args) {
    std::vector<std::string> full = {"-c", "user.name=T", "-c", "user.email=t@example.test"};
    full.insert(full.end(), args.begin(), args.end());
    auto r = RunIn(repo.path(), "git", full);
    EXPECT_TRUE(r && r->status.code == 0) << (r ? r->err : r.error().message());
    return r ? std::string(base::TrimSpace(r->out)) : std::string();
  };
  git({"init", "-q", "-b", "main"});
  repo.Write("a.txt", "a\n");
  git({"add", "a.txt"});
  git({"commit", "-q", "-m", "a"});
  const std::string merged = git({"rev-parse", "HEAD"});
  git({"checkout", "-q", "-b", "side"});
  repo.Write("b.txt", "b\n");
  git({"add", "b.txt"});
  git({"commit", "-q", "-m", "b"});
  const std::string ahead = git({"rev-parse", "HEAD"});
  git({"checkout", "-q", "main"});
  git({"update-ref", "refs/quenlor-sync/laptop/main", ahead});
  git({"update-ref", "refs/quenlor-sync/old/main", merged});
  git({"update-ref", "refs/quenlor-sync-from/laptop", ahead});
  git({"update-ref", "refs/quenlor-pull/laptop/main", ahead});

  auto cmd = Tasks().Command(TaskArgv("sync-incoming"), repo.path(), false);
  ASSERT_TRUE(cmd) << cmd.error().message();
  EXPECT_EQ(cmd->Program, "git");
  auto out = RunIn(repo.path(), cmd->Program, cmd->Args);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->status.code, 0) << out->err;
  EXPECT_EQ(Lines(out->out),
            (std::vector<std::string>{"refs/quenlor-sync-from/laptop", "refs/quenlor-sync/laptop/main"}))
      << out->out;
}

// The emulator log scripts under sh with fake adb and xcrun programs.
class EmulatorLogs : public ::testing::Test {
 protected:
  void SetUp() override { project_.Write("x:W", ""); }  // a file that a bare *:W would expand to

  std::string Adb(const std::string& path, const std::string& behaviour) { return fakes_.AddAt(path, behaviour); }

  testing::Run RunLogs(const std::string& opts, std::map<std::string, std::string> vars = {}) {
    vars.emplace("HOME", home_.path());
    vars.emplace("ANDROID_HOME", "");
    vars.emplace("ANDROID_SDK_ROOT", "");
    return fakes_.RunTask(TaskArgv("emulator-logs", opts), project_.path(), vars, false);
  }

  Fakes fakes_;
  TempDir home_, project_, sdk_;
};

const std::vector<std::string> kLogcatArgs = {"-e", "logcat", "-d", "-v", "brief", "-t", "3000"};
const std::string kAndroidHead = "=== Android logcat (running emulator, last 3000 lines) ===\n";
const std::string kIOSHead = "=== iOS simulator system log (last 2m) ===\n";

TEST_F(EmulatorLogs, TheFirstAdbThatPrintsALogIsShown) {
  fakes_.Add("adb", "echo 'I/ReactNativeJS: path adb'");
  auto run = RunLogs("{}");
  EXPECT_EQ(run.code, 0);
  EXPECT_EQ(run.out, kAndroidHead + "I/ReactNativeJS: path adb\n");
  ASSERT_EQ(run.Of("adb").size(), 1u);
  EXPECT_EQ(run.Of("adb")[0].args, kLogcatArgs);
}

TEST_F(EmulatorLogs, AdbCandidatesAreTriedInOrderUntilOneGivesOutput) {
  // The PATH's adb fails, the macOS SDK's prints nothing, ANDROID_HOME's
  // prints the log; ANDROID_SDK_ROOT's is never asked.
  fakes_.Add("adb", "exit 1");
  Adb(home_.Join("Library/Android/sdk/platform-tools/adb"), "");
  Adb(sdk_.Join("home sdk/platform-tools/adb"), "echo 'W/Home: from ANDROID_HOME'");
  Adb(sdk_.Join("root/platform-tools/adb"), "echo never");
  auto run = RunLogs("{\"platform\":\"android\"}",
                     {{"ANDROID_HOME", sdk_.Join("home sdk")}, {"ANDROID_SDK_ROOT", sdk_.Join("root")}});
  EXPECT_EQ(run.code, 0);
  EXPECT_EQ(run.out, kAndroidHead + "W/Home: from ANDROID_HOME\n");
  EXPECT_EQ(run.Of("adb").size(), 3u);

  // Without an adb on PATH the SDK's under HOME is used.
  Fakes none;
  none.AddAt(home_.Join("Library/Android/sdk/platform-tools/adb"), "echo 'E/Sdk: mac sdk'");
  auto viaHome = none.RunTask(TaskArgv("emulator-logs"), project_.path(), {{"HOME", home_.path()}}, false);
  EXPECT_EQ(viaHome.out, kAndroidHead + "E/Sdk: mac sdk\n");
}

TEST_F(EmulatorLogs, TheSimulatorLogFollowsWhenAndroidShowsNothing) {
  fakes_.Add("xcrun", "echo 'sim line'");
  auto run = RunLogs("");
  EXPECT_EQ(run.code, 0);
  EXPECT_EQ(run.out, kIOSHead + "sim line\n");
  ASSERT_EQ(run.Of("xcrun").size(), 1u);
  EXPECT_EQ(run.Of("xcrun")[0].args,
            (std::vector<std::string>{"simctl", "spawn", "booted", "log", "show", "--last", "2m", "--style", "compact"}));

  // Each platform runs only its own part.
  fakes_.Add("adb", "echo droid");
  auto ios = RunLogs(R"({"platform":"ios"})");
  EXPECT_EQ(ios.out, kIOSHead + "sim line\n");
  EXPECT_TRUE(ios.Of("adb").empty());
  fakes_.Add("adb", "exit 0");
  auto android = RunLogs(R"({"platform":"android"})");
  EXPECT_EQ(android.code, 0);
  EXPECT_EQ(android.out, "");
  EXPECT_TRUE(android.Of("xcrun").empty());
}

TEST_F(EmulatorLogs, NothingToShowEndsQuietly) {
  auto run = RunLogs("{}");
  EXPECT_EQ(run.code, 0);
  EXPECT_EQ(run.out, "");
  EXPECT_TRUE(run.calls.empty());
}

TEST_F(EmulatorLogs, TheLiveLogReplacesTheShellWithTheFirstUsableAdb) {
  Adb(sdk_.Join("root/platform-tools/adb"), "echo streaming; exit 7");
  auto run = fakes_.RunTask(TaskArgv("android-logcat-stream"), project_.path(),
                            {{"HOME", home_.path()}, {"ANDROID_HOME", ""}, {"ANDROID_SDK_ROOT", sdk_.Join("root")}},
                            false);
  EXPECT_EQ(run.code, 7);  // exec: the adb's exit is the task's
  EXPECT_EQ(run.out, "streaming\n");
  ASSERT_EQ(run.Of("adb").size(), 1u);
  EXPECT_EQ(run.Of("adb")[0].args, (std::vector<std::string>{"-e", "logcat", "-v", "brief", "ReactNative:V",
                                                             "ReactNativeJS:V", "*:W"}));

  auto none = fakes_.RunTask(TaskArgv("android-logcat-stream"), project_.path(),
                             {{"HOME", home_.path()}, {"ANDROID_HOME", ""}, {"ANDROID_SDK_ROOT", ""}}, false);
  EXPECT_EQ(none.code, 0);
  EXPECT_EQ(none.out, "");
  EXPECT_TRUE(none.calls.empty());
}

}  // namespace
}  // namespace quenlor::tasks
