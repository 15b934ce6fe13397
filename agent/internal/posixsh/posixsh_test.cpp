#include "agent/internal/posixsh/posixsh.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include <gtest/gtest.h>

#include "pkg/base/process.h"
#include "testsupport/scoped_env.h"
#include "testsupport/tempdir.h"

extern char** environ;

namespace quenlor::posixsh {
namespace {

using testsupport::ScopedEnv;
using testsupport::TempDir;

std::string Executable(const TempDir& dir, const std::string& name) {
  std::string p = dir.Write(name, "#!/bin/sh\nexit 0\n");
  chmod(p.c_str(), 0755);
  return p;
}

std::vector<std::string> OurEnv() {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  return env;
}

TEST(Find, ShIsTheSystemShellAndBashComesFromTheUserOrPath) {
  TempDir dir;
  const std::string user_bash = Executable(dir, "user/bash");
  const std::string path_bash = Executable(dir, "path/bash");
  dir.Write("nox/bash", "not executable");

  {
    ScopedEnv shell("SHELL", user_bash);
    auto inst = Find();
    ASSERT_TRUE(inst);
    EXPECT_EQ(inst->Sh, "/bin/sh");
    EXPECT_EQ(inst->Bash, user_bash);
    EXPECT_TRUE(inst->Full);
    EXPECT_TRUE(inst->BinDirs.empty());
  }
  {
    // A user shell that is not bash leaves bash to PATH; a bash file that
    // cannot be run is passed over.
    ScopedEnv shell("SHELL", "/bin/sh");
    ScopedEnv path("PATH", dir.Join("nox") + ":" + dir.Join("path"));
    auto inst = Find();
    ASSERT_TRUE(inst);
    EXPECT_EQ(inst->Bash, path_bash);
  }
}

TEST(Install, ToolLooksInTheToolFolders) {
  TempDir a, b;
  a.Write("env", "not executable");
  const std::string env_b = Executable(b, "env");
  Install inst{"/", "/bin/sh", "/bin/bash", {a.path(), b.path()}, true};
  EXPECT_EQ(inst.Tool("sh"), "/bin/sh");
  EXPECT_EQ(inst.Tool("bash"), "/bin/bash");
  EXPECT_EQ(inst.Tool("env"), env_b);
  EXPECT_EQ(inst.Tool("nosuch"), std::nullopt);
  EXPECT_EQ(inst.Tool("../env"), std::nullopt);
}

TEST(Command, MapsShellsAndDeclinesOtherPrograms) {
  auto m = Command("sh", {"-ec", "echo hi", "zero"}, {"PATH=/usr/bin:/bin", "A=1", "QUENLOR_SH_SCRIPT=stale"});
  ASSERT_TRUE(m);
  EXPECT_EQ(m->program, "/bin/sh");
  EXPECT_EQ(m->args, (std::vector<std::string>{"-ec", std::string(kEvalScript), "zero"}));
  EXPECT_EQ(m->env, (std::vector<std::string>{"PATH=/usr/bin:/bin", "A=1", "QUENLOR_SH_SCRIPT=echo hi"}));

  m = Command("bash", {"script.sh"}, {"A=1"});
  ASSERT_TRUE(m);
  EXPECT_EQ(m->args, (std::vector<std::string>{"script.sh"}));
  EXPECT_EQ(m->env, (std::vector<std::string>{"A=1"}));

  EXPECT_FALSE(Command("python3", {"-c", "print(1)"}, {}));
  // The system's own tools start as they are; there is no tool folder to map them to.
  EXPECT_FALSE(Command("/usr/bin/env", {"true"}, {}));
}

TEST(ShellCommand, RunsTheScriptWithItsArgumentsAndHidesTheVariableFromChildren) {
  // Quotes, dollars and newlines must reach the shell untouched; the script's
  // own children must not inherit the variable that carried it.
  const std::string script =
      "x='it'\"'\"'s'; echo \"$x $0 $1\"\n"
      "sh -c 'echo child:${QUENLOR_SH_SCRIPT:-unset}'\n"
      "echo \"parent:${QUENLOR_SH_SCRIPT:-unset}\"";
  base::Command cmd = ShellCommand(script, OurEnv());
  cmd.args.push_back("zero");
  cmd.args.push_back("one two");
  auto out = base::RunCapture(cmd, std::chrono::seconds(30));
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_TRUE(out->status.ok()) << out->err;
  EXPECT_EQ(out->out, "it's zero one two\nchild:unset\nparent:unset\n");
}

TEST(PrependPath, PutsFoldersFirstOnce) {
  struct Case {
    const char* name;
    std::vector<std::string> env, folders, want;
  } cases[] = {
      {"prepended", {"A=1", "PATH=/usr/bin:/bin"}, {"/t/a", "/t/b"}, {"A=1", "PATH=/t/a:/t/b:/usr/bin:/bin"}},
      {"old copies and empty elements dropped", {"PATH=/t/a/:/bin::/t/./b"}, {"/t/a", "/t/b"}, {"PATH=/t/a:/t/b:/bin"}},
      {"key case matters", {"Path=/bin"}, {"/t"}, {"Path=/bin", "PATH=/t"}},
      {"no folders", {"PATH=/bin"}, {}, {"PATH=/bin"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PrependPath(c.env, c.folders), c.want);
  }
}

}  // namespace
}  // namespace quenlor::posixsh
