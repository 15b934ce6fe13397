#include "agent/internal/tasks/tasks.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "pkg/base/file.h"
#include "pkg/base/process.h"
#include "pkg/base/strings.h"
#include "testsupport/scoped_env.h"
#include "testsupport/tempdir.h"

namespace quenlor::tasks {
namespace {

using namespace std::chrono_literals;

Plan P(std::string shell, std::vector<std::string> argv, std::vector<std::string> env = {}, std::string exit_file = "") {
  Plan p;
  p.Shell = std::move(shell);
  p.Argv = std::move(argv);
  p.Env = std::move(env);
  p.ExitFile = std::move(exit_file);
  return p;
}

TEST(Tasks, ArgvRefusals) {
  Tasks t;
  t.Register("t-echo", [](const Request& r) { return P("", {"echo", r.Opts}); });
  struct Case {
    std::vector<std::string> argv;
    std::string want;  // error text, or "opts=" + the options the handler saw
  } cases[] = {
      {{"@quenlor-task"}, "which task? (no task name sent)"},
      {{"@quenlor-task", "  "}, "which task? (no task name sent)"},
      {{"@quenlor-tasks", "t-echo"}, "which task? (no task name sent)"},
      {{"@quenlor-task", "t-echo"}, "opts={}"},
      {{"@quenlor-task", "t-echo", "   "}, "opts={}"},
      {{"@quenlor-task", "t-echo", " {\"a\":1} "}, "opts= {\"a\":1} "},
      {{"@quenlor-task", "t-echo", "{bad"}, "t-echo: options aren't valid JSON"},
      {{"@quenlor-task", "x", "{bad", "y"}, "x: options aren't valid JSON"},
      {{"@quenlor-task", "t-echo", "{}", "y"}, "t-echo: too many arguments (send choices as one JSON object)"},
      {{"@quenlor-task", " t-echo "},
       "this computer doesn't know the task \" t-echo \" \u2014 update the Quenlor desktop app"},
      {{"@quenlor-task", "no\"such"},
       "this computer doesn't know the task \"no\\\"such\" \u2014 update the Quenlor desktop app"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argv.back());
    auto cmd = t.Command(c.argv, "", false);
    if (cmd) {
      ASSERT_EQ(cmd->Program, "echo");
      EXPECT_EQ("opts=" + cmd->Args.at(0), c.want);
    } else {
      EXPECT_EQ(cmd.error().message(), c.want);
    }
  }
}

TEST(Tasks, PlansBecomeCommands) {
  Tasks t;
  t.Register("t-both", [](const Request&) { return P("true", {"true"}); });
  t.Register("t-none", [](const Request&) { return Plan{}; });
  t.Register("t-fail", [](const Request&) -> base::Result<Plan> { return base::Fail("no project here"); });
  t.Register("t-argv", [](const Request& r) {
    return P("", {"node", "/a b/s.mjs", r.Dir}, {"A=it's", "=x", "B", "C;touch x=1", "1D=2", "_E9=ok=yes"});
  });
  for (auto [name, want] : {std::pair{"t-both", "t-both: task returned no command"},
                            {"t-none", "t-none: task returned no command"},
                            {"t-fail", "no project here"}}) {
    auto cmd = t.Command({"@quenlor-task", name}, "", false);
    ASSERT_FALSE(cmd) << name;
    EXPECT_EQ(cmd.error().message(), want);
  }
  auto direct = t.Command({"@quenlor-task", "t-argv"}, "/p", false);
  ASSERT_TRUE(direct) << direct.error().message();
  EXPECT_EQ(direct->Program, "node");
  EXPECT_EQ(direct->Args, (std::vector<std::string>{"/a b/s.mjs", "/p"}));
  EXPECT_EQ(direct->Env, (std::vector<std::string>{"A=it's", "=x", "B", "C;touch x=1", "1D=2", "_E9=ok=yes"}));

  // A shell plan outside a terminal: the common head, then the script as it is.
  t.Register("t-script", [](const Request&) { return P("echo hi", {}, {"K=v"}); });
  auto script = t.Command({"@quenlor-task", "t-script"}, "", false);
  ASSERT_TRUE(script) << script.error().message();
  EXPECT_EQ(script->Program, "sh");
  EXPECT_EQ(script->Env, (std::vector<std::string>{"K=v"}));
  ASSERT_EQ(script->Args.size(), 2u);
  EXPECT_EQ(script->Args[0], "-c");
  EXPECT_EQ(script->Args[1].size(), 194u + 7u);
  EXPECT_TRUE(script->Args[1].starts_with("export CI=1; if case \"$(uname -s 2>/dev/null)\" in MINGW*|MSYS*|CYGWIN*)"))
      << script->Args[1];
  EXPECT_TRUE(script->Args[1].ends_with("npx() { npx.cmd \"$@\"; }; fi; echo hi")) << script->Args[1];

  auto term = t.Command({"@quenlor-task", "t-argv"}, "/p", true);
  ASSERT_TRUE(term) << term.error().message();
  EXPECT_EQ(term->Program, "sh");
  EXPECT_TRUE(term->Env.empty());
  ASSERT_EQ(term->Args.size(), 2u);
  EXPECT_NE(term->Args[1].find("( export A='it'\\''s'; export _E9='ok=yes'; 'node' '/a b/s.mjs' '/p'\n); rc=$?; "),
            std::string::npos)
      << term->Args[1];
}

// Runs what Command gave under the system's sh (dash) with a small PATH.
base::Result<base::Output> RunCmd(const Cmd& cmd, std::vector<std::string> env = {}) {
  base::Command c;
  c.program = cmd.Program == "sh" ? "/bin/sh" : cmd.Program;
  c.args = cmd.Args;
  env.push_back("PATH=/usr/sbin:/usr/bin:/sbin:/bin");
  for (const auto& kv : cmd.Env) env.push_back(kv);
  c.env = env;
  return base::RunCapture(c, 30s);
}

base::Result<base::Output> RunShell(const std::string& script, std::vector<std::string> env = {}) {
  return RunCmd(Cmd{"sh", {"-c", script}, {}}, std::move(env));
}

TEST(Tasks, ShellPlansRunWithTheirExitCode) {
  Tasks t;
  testsupport::TempDir runtime;
  testsupport::ScopedEnv xdg("XDG_RUNTIME_DIR", runtime.path());
  auto exit_file = RuntimeFile("t-exit3 code");
  ASSERT_TRUE(exit_file) << exit_file.error().message();
  EXPECT_EQ(*exit_file, runtime.Join("quenlor") + "/t-exit3 code");
  struct stat st{};
  ASSERT_EQ(::stat(runtime.Join("quenlor").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  t.Register("t-exit3", [f = *exit_file](const Request&) {
    return P("echo \"ci=$CI v=$V\"; exit 3", {}, {"V=x y"}, f);
  });
  for (bool terminal : {false, true}) {
    SCOPED_TRACE(terminal);
    auto cmd = t.Command({"@quenlor-task", "t-exit3"}, "", terminal);
    ASSERT_TRUE(cmd) << cmd.error().message();
    ASSERT_EQ(cmd->Program, "sh");
    auto out = RunCmd(*cmd);
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(out->status.code, 3);
    if (terminal) {
      EXPECT_EQ(out->out, "ci=1 v=x y\n__QUENLOR_DONE_3__\n");
      auto written = base::ReadFile(*exit_file);
      ASSERT_TRUE(written);
      EXPECT_EQ(*written, "3\n");
    } else {
      EXPECT_EQ(out->out, "ci=1 v=x y\n");
    }
  }
  for (const char* bad : {"", ".", "..", "a/b", "/etc/passwd"}) {
    EXPECT_FALSE(RuntimeFile(bad)) << bad;
  }
}

// Folder names that a shell would split, expand or cut reach the task as one
// literal word, in a terminal and outside one, in scripts and in argv plans.
TEST(Tasks, HostileFolderNamesStayOneWord) {
  Tasks t;
  t.Register("t-dir-shell", [](const Request& r) {
    return P("printf '[%s]' " + ShQuote(r.Dir) + " \"$QDIR\"", {}, {"QDIR=" + r.Dir});
  });
  t.Register("t-dir-argv", [](const Request& r) { return P("", {"printf", "[%s]", r.Dir}, {}); });
  testsupport::TempDir dir;
  const std::string canary = dir.Join("ran");
  const std::string names[] = {
      "it's here", "a b  c", "$(touch " + canary + ")", "`touch " + canary + "`", "two\nlines", "x'; touch " + canary + "; '",
      "\"quoted\" $HOME ${PATH}", "",
  };
  for (const auto& name : names) {
    for (const char* task : {"t-dir-shell", "t-dir-argv"}) {
      for (bool terminal : {false, true}) {
        SCOPED_TRACE(std::string(task) + " " + name + (terminal ? " terminal" : ""));
        auto cmd = t.Command({"@quenlor-task", task}, name, terminal);
        ASSERT_TRUE(cmd) << cmd.error().message();
        auto out = RunCmd(*cmd);
        ASSERT_TRUE(out) << out.error().message();
        std::string want = "[" + name + "]";
        if (std::string(task) == "t-dir-shell") want += "[" + name + "]";
        if (terminal) want += "__QUENLOR_DONE_0__\n";
        EXPECT_EQ(out->out, want);
      }
    }
  }
  EXPECT_FALSE(base::FileExists(canary));
}

struct Opts {
  std::string mode = "dev";
  int port = 0;
  int64_t big = 0;
  bool warm = false;
  double ratio = 0;
  std::vector<std::string> list;
  RawJSON insets;
};

TEST(Tasks, DecodeMatchesKeysWithoutCaseAndRefusesWrongTypes) {
  struct Case {
    std::string opts;
    std::string want;  // the error, or the record as "mode port big warm ratio list insets"
  } cases[] = {
      {"", "dev 0 0 0 0 [] "},
      {"{}", "dev 0 0 0 0 [] "},
      {"null", "dev 0 0 0 0 [] "},
      {R"({"MODE":"web","Port":8080,"bIg":-9007199254740993,"warm":true,"ratio":1.5,"list":["a",null,"b"],
          "insets":{"top":1}, "other":[1,2]})",
       "web 8080 -9007199254740993 1 1.5 [a,,b] {\"top\":1}"},
      {R"({"mode":"a","MODE":"b"})", "b 0 0 0 0 [] "},
      {R"({"mode":null,"port":null,"insets":null})", "dev 0 0 0 0 [] "},
      {R"({"ratio":3})", "dev 0 0 0 3 [] "},
      {R"({"mode":5})", "t: bad options: option \"mode\" wants a string, not a number"},
      {R"({"port":"8080"})", "t: bad options: option \"port\" wants a whole number, not a string"},
      {R"({"port":1.5})", "t: bad options: option \"port\": 1.5 is not a whole number in range"},
      {R"({"port":1e3})", "t: bad options: option \"port\": 1000.0 is not a whole number in range"},
      {R"({"port":4294967296})", "t: bad options: option \"port\": 4294967296 is not a whole number in range"},
      {R"({"big":18446744073709551615})",
       "t: bad options: option \"big\": 18446744073709551615 is not a whole number in range"},
      {R"({"warm":"yes"})", "t: bad options: option \"warm\" wants a boolean, not a string"},
      {R"({"ratio":true})", "t: bad options: option \"ratio\" wants a number, not a boolean"},
      {R"({"list":"a"})", "t: bad options: option \"list\" wants a list of strings, not a string"},
      {R"({"list":[1]})", "t: bad options: option \"list\" wants a list of strings, not one holding a number"},
      {"[1]", "t: bad options: the options are an array, not an object"},
      {"\"x\"", "t: bad options: the options are a string, not an object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.opts);
    Opts o;
    auto st = Decode(Request{"t", c.opts, "", false},
                     {{"mode", &o.mode}, {"port", &o.port}, {"big", &o.big}, {"warm", &o.warm}, {"ratio", &o.ratio},
                      {"list", &o.list}, {"insets", &o.insets}});
    if (!st) {
      EXPECT_EQ(st.error().message(), c.want);
      continue;
    }
    std::string list;
    for (size_t i = 0; i < o.list.size(); ++i) list += (i ? "," : "") + o.list[i];
    char ratio[32];
    std::snprintf(ratio, sizeof ratio, "%g", o.ratio);
    EXPECT_EQ(o.mode + " " + std::to_string(o.port) + " " + std::to_string(o.big) + " " + (o.warm ? "1" : "0") + " " +
                  ratio + " [" + list + "] " + o.insets.text,
              c.want);
  }
  // Malformed text carries the reader's own words behind the task's name.
  Opts o;
  auto st = Decode(Request{"t", "{bad", "", false}, {{"mode", &o.mode}});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("t: bad options: ")) << st.error().message();
}

TEST(Tasks, HelloAndListeningPortsAreKnown) {
  Tasks t;
  auto names = t.Names();
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  for (const char* want : {"hello", "listening-ports"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), want), names.end()) << want;
  }
  auto hello = t.Command({"@quenlor-task", "hello"}, "", false);
  ASSERT_TRUE(hello) << hello.error().message();
  auto out = RunCmd(*hello);
  ASSERT_TRUE(out) << out.error().message();
  std::string want = "quenlor-tasks:";
  for (const auto& n : t.Names()) want += " " + n;
  EXPECT_EQ(out->out, want + "\n");

  // A listener of this test process shows up in lsof's field form.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  auto ports = t.Command({"@quenlor-task", "listening-ports"}, "", false);
  ASSERT_TRUE(ports) << ports.error().message();
  auto listed = RunCmd(*ports);
  ::close(fd);
  ASSERT_TRUE(listed) << listed.error().message();
  EXPECT_EQ(listed->status.code, 0);
  EXPECT_NE(listed->out.find("p" + std::to_string(::getpid()) + "\n"), std::string::npos) << listed->out;
  EXPECT_NE(listed->out.find("n127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "\n"), std::string::npos)
      << listed->out;

}

TEST(Tasks, DuplicateNamesStopTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Tasks t;
  EXPECT_DEATH(t.Register("hello", [](const Request&) { return P("true", {}); }), "tasks: duplicate task hello");
}

TEST(Tasks, HelperScriptsAreFoundInTheScriptFolder) {
  auto missing = Script(Settings{}, "task-x.mjs");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), kScriptMissingText);
  EXPECT_TRUE(missing.error().Is(kScriptMissingKind));

  testsupport::TempDir dir;
  ASSERT_TRUE(base::WriteFileAtomic(dir.Join("task-x.mjs"), "//"));
  ASSERT_EQ(::mkdir(dir.Join("task-dir.mjs").c_str(), 0700), 0);
  Settings s;
  s.ScriptDir = dir.path();
  auto found = Script(s, "task-x.mjs");
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(*found, dir.Join("task-x.mjs"));
  for (const char* name : {"task-dir.mjs", "task-none.mjs", ""}) {
    EXPECT_FALSE(Script(s, name)) << name;
  }
  auto plan = NodeScript(s, "task-x.mjs", {"--a", "b c"});
  ASSERT_TRUE(plan) << plan.error().message();
  EXPECT_EQ(plan->Argv, (std::vector<std::string>{"node", dir.Join("task-x.mjs"), "--a", "b c"}));
  auto none = NodeScript(s, "task-none.mjs", {});
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(kScriptMissingKind));
}

// Every handler reads the settings of the object that builds its plan, and
// objects do not share them.
TEST(Tasks, HandlersReadTheirObjectsSettings) {
  auto echoAPI = [](const Request& r) { return P("", {"echo", r.settings().ControlAPI}); };
  Settings s;
  s.ControlAPI = "https://api.example.test";
  Tasks one(s), other;
  one.Register("t-api", echoAPI);
  other.Register("t-api", echoAPI);
  auto cmd = one.Command({"@quenlor-task", "t-api"}, "", false);
  ASSERT_TRUE(cmd) << cmd.error().message();
  EXPECT_EQ(cmd->Args, std::vector<std::string>{"https://api.example.test"});
  auto plain = other.Command({"@quenlor-task", "t-api"}, "", false);
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_EQ(plain->Args, std::vector<std::string>{""});
  // A request nobody filled in reads the default settings.
  EXPECT_EQ(Request{}.settings().ControlAPI, "");
}

TEST(Tasks, ShellKitTexts) {
  struct Sleep {
    double s;
    std::string sleep, pings;
  } sleeps[] = {{0.4, "0.4", "2"}, {1, "1", "2"}, {5, "5", "6"}, {600, "600", "601"}, {-1, "0", "2"}};
  for (const auto& c : sleeps) {
    EXPECT_EQ(SleepCmd(c.s), "{ if command -v sleep >/dev/null 2>&1; then sleep " + c.sleep + "; else ping -n " +
                                 c.pings + " 127.0.0.1 >/dev/null 2>&1 || :; fi; }");
  }
  EXPECT_EQ(RetryLoop(3, "B", "U"), "QENN=0; while [ \"$QENN\" -lt 3 ]; do B; U && break; " + SleepCmd(1) +
                                        "; QENN=$((QENN+1)); done");
  EXPECT_EQ(LoginShellCommand("echo it's"),
            "if " + std::string(kWindowsShellTest) + "; then exec sh -c 'echo it'\\''s'; fi; exec \"${SHELL:-$(command "
            "-v zsh || command -v bash || echo sh)}\" -lic 'echo it'\\''s'");
}

TEST(Tasks, ShellKitRunsUnderSh) {
  testsupport::TempDir dir;
  const std::string f = ShQuote(dir.Join("passes"));
  // The body runs until the condition holds, and no more than the times given.
  auto twice = RunShell(RetryLoop(5, "echo x >> " + f, "[ \"$(wc -l < " + f + ")\" -ge 2 ]") + "; wc -l < " + f);
  ASSERT_TRUE(twice) << twice.error().message();
  EXPECT_EQ(base::TrimSpace(twice->out), "2");
  auto capped = RunShell("rm -f " + f + "; " + RetryLoop(1, "echo x >> " + f, "false") + "; wc -l < " + f);
  ASSERT_TRUE(capped) << capped.error().message();
  EXPECT_EQ(base::TrimSpace(capped->out), "1");

  // The login shell (here sh) gets the inner command as one word.
  auto login = RunShell(LoginShellCommand("printf '%s' \"it's $((1+1))\""), {"SHELL=/bin/sh", "HOME=" + dir.path()});
  ASSERT_TRUE(login) << login.error().message();
  EXPECT_EQ(login->out, "it's 2");
}

// A child process listening on a loopback port; ended by the kit, not by us.
struct Listener {
  pid_t pid = -1;
  int port = 0;
  Listener() {
    int p[2];
    if (::pipe(p) != 0) return;
    pid = ::fork();
    if (pid == 0) {
      ::close(p[0]);
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t len = sizeof a;
      if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1) != 0 ||
          ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        ::_exit(1);
      }
      int port = ntohs(a.sin_port);
      (void)!::write(p[1], &port, sizeof port);
      for (;;) ::pause();
    }
    ::close(p[1]);
    if (pid > 0 && ::read(p[0], &port, sizeof port) != sizeof port) port = 0;
    ::close(p[0]);
  }
  // The signal that ended it, or 0 while it runs.
  int Ended() {
    int status = 0;
    if (pid <= 0 || ::waitpid(pid, &status, WNOHANG) != pid) return 0;
    pid = -1;
    return WIFSIGNALED(status) ? WTERMSIG(status) : -1;
  }
  ~Listener() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

TEST(Tasks, KillPortListenersEndsWhatListens) {
  Listener other, l;
  ASSERT_GT(l.port, 0);
  ASSERT_GT(other.port, 0);
  EXPECT_EQ(KillPortListeners(0), "{ :; }");
  EXPECT_EQ(KillPortListeners(70000), "{ :; }");
  auto run = RunShell(KillPortListeners(l.port) + " && echo done");
  ASSERT_TRUE(run) << run.error().message();
  EXPECT_EQ(run->out, "done\n");
  int sig = 0;
  EXPECT_TRUE(testsupport::WaitUntil([&] { return (sig = l.Ended()) != 0; }, 30s));
  EXPECT_EQ(sig, SIGTERM);
  EXPECT_EQ(other.Ended(), 0);  // a listener on another port is left alone
  // Nothing listens any more: still success, and quiet.
  auto again = RunShell(KillPortListeners(l.port) + " && echo done");
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->out, "done\n");
  EXPECT_EQ(again->err, "");
}

}  // namespace
}  // namespace quenlor::tasks
