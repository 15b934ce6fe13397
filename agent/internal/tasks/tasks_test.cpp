#include "agent/internal/tasks/tasks.h"

#include <gtest/gtest.h>

#include <chrono>

#include "pkg/base/file.h"
#include "pkg/base/process.h"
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

// Names are unique per test: the registry is process-wide.
void RegisterOnce(const std::string& name, Handler h) {
  for (const auto& n : Names())
    if (n == name) return;
  Register(name, std::move(h));
}

TEST(Tasks, ArgvRefusals) {
  RegisterOnce("t-echo", [](const Request& r) { return P("", {"echo", r.Opts}); });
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
    auto cmd = Command(c.argv, "", false);
    if (cmd) {
      ASSERT_EQ(cmd->Program, "echo");
      EXPECT_EQ("opts=" + cmd->Args.at(0), c.want);
    } else {
      EXPECT_EQ(cmd.error().message(), c.want);
    }
  }
}

TEST(Tasks, PlansBecomeCommands) {
  RegisterOnce("t-both", [](const Request&) { return P("true", {"true"}); });
  RegisterOnce("t-none", [](const Request&) { return Plan{}; });
  RegisterOnce("t-fail", [](const Request&) -> base::Result<Plan> { return base::Fail("no project here"); });
  RegisterOnce("t-argv", [](const Request& r) {
    return P("", {"node", "/a b/s.mjs", r.Dir}, {"A=it's", "=x", "B"});
  });
  for (auto [name, want] : {std::pair{"t-both", "t-both: task returned no command"},
                            {"t-none", "t-none: task returned no command"},
                            {"t-fail", "no project here"}}) {
    auto cmd = Command({"@quenlor-task", name}, "", false);
    ASSERT_FALSE(cmd) << name;
    EXPECT_EQ(cmd.error().message(), want);
  }
  auto direct = Command({"@quenlor-task", "t-argv"}, "/p", false);
  ASSERT_TRUE(direct) << direct.error().message();
  EXPECT_EQ(direct->Program, "node");
  EXPECT_EQ(direct->Args, (std::vector<std::string>{"/a b/s.mjs", "/p"}));
  EXPECT_EQ(direct->Env, (std::vector<std::string>{"A=it's", "=x", "B"}));

  auto term = Command({"@quenlor-task", "t-argv"}, "/p", true);
  ASSERT_TRUE(term) << term.error().message();
  EXPECT_EQ(term->Program, "sh");
  EXPECT_TRUE(term->Env.empty());
  ASSERT_EQ(term->Args.size(), 2u);
  EXPECT_NE(term->Args[1].find("( export A='it'\\''s'; 'node' '/a b/s.mjs' '/p'\n); rc=$?; "), std::string::npos)
      << term->Args[1];
}

TEST(Tasks, ShellPlansRunWithTheirExitCode) {
  testsupport::TempDir dir;
  const std::string exit_file = dir.Join("exit code");
  RegisterOnce("t-exit3", [exit_file](const Request&) {
    return P("echo \"ci=$CI v=$V\"; exit 3", {}, {"V=x y"}, exit_file);
  });
  for (bool terminal : {false, true}) {
    SCOPED_TRACE(terminal);
    auto cmd = Command({"@quenlor-task", "t-exit3"}, "", terminal);
    ASSERT_TRUE(cmd) << cmd.error().message();
    ASSERT_EQ(cmd->Program, "sh");
    base::Command c;
    c.program = "/bin/sh";
    c.args = cmd->Args;
    c.env = std::vector<std::string>{"PATH=/usr/bin:/bin"};
    for (const auto& kv : cmd->Env) c.env->push_back(kv);
    auto out = base::RunCapture(c, 20s);
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(out->status.code, 3);
    if (terminal) {
      EXPECT_EQ(out->out, "ci=1 v=x y\n__QUENLOR_DONE_3__\n");
      auto written = base::ReadFile(exit_file);
      ASSERT_TRUE(written);
      EXPECT_EQ(*written, "3\n");
    } else {
      EXPECT_EQ(out->out, "ci=1 v=x y\n");
    }
  }
}

}  // namespace
}  // namespace quenlor::tasks
