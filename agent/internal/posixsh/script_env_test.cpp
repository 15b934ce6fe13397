#include <gtest/gtest.h>

#include "agent/internal/posixsh/posixsh.h"

namespace quenlor::posixsh {
namespace {

using Args = std::vector<std::string>;

TEST(ToolName, NamesTheShellsAndTheToolsOfTheUsualFolders) {
  struct Case {
    const char* program;
    std::optional<std::string> want;
  } cases[] = {
      {"sh", "sh"},
      {"bash", "bash"},
      {"sh.exe", "sh"},
      {"bash.exe", "bash"},
      {"/usr/bin/env", "env"},
      {"/bin/sed", "sed"},
      {"/usr/local/bin/jq", "jq"},
      {"/usr/bin/sub/tool", std::nullopt},
      {"/usr/bin/", std::nullopt},
      {"/opt/tools/foo", std::nullopt},
      {"zsh", std::nullopt},
      {"shx", std::nullopt},
      {"sh.exe.exe", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    EXPECT_EQ(ToolName(c.program), c.want);
  }
}

TEST(ScriptViaEnv, FindsTheScriptAsTheShellReadsItsOptions) {
  const std::string eval(kEvalScript);
  ASSERT_EQ(eval.size(), 50u);
  struct Case {
    const char* name;
    Args args;
    std::optional<Args> want_args;
    std::string want_script;
  } cases[] = {
      {"cluster with c", {"-lc", "S", "a", "b"}, Args{"-lc", eval, "a", "b"}, "S"},
      {"plain -c", {"-c", "S"}, Args{"-c", eval}, "S"},
      {"value of -o skipped", {"-o", "pipefail", "-c", "S"}, Args{"-o", "pipefail", "-c", eval}, "S"},
      {"value of +O skipped", {"-c", "+O", "extglob", "S"}, Args{"-c", "+O", "extglob", eval}, "S"},
      {"long option skipped", {"--login", "-c", "S", "x"}, Args{"--login", "-c", eval, "x"}, "S"},
      {"after --", {"-c", "--", "-S"}, Args{"-c", "--", eval}, "-S"},
      {"after a lone -", {"-c", "-", "S"}, Args{"-c", "-", eval}, "S"},
      {"empty script", {"-c", ""}, Args{"-c", eval}, ""},
      {"plus option", {"+e", "-c", "S"}, Args{"+e", "-c", eval}, "S"},
      {"no -c", {"script.sh"}, std::nullopt, ""},
      {"no -c, options only", {"-l", "-i"}, std::nullopt, ""},
      {"c only in a + cluster", {"+c", "S"}, std::nullopt, ""},
      {"-c without a script", {"-c"}, std::nullopt, ""},
      {"-c then -- at the end", {"-c", "--"}, std::nullopt, ""},
      {"c inside a long option", {"--rcfile", "x"}, std::nullopt, ""},
      {"no arguments", {}, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ScriptViaEnv(c.args);
    if (!c.want_args) {
      EXPECT_FALSE(got.has_value());
      continue;
    }
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->args, *c.want_args);
    EXPECT_EQ(got->script, c.want_script);
  }
}

}  // namespace
}  // namespace quenlor::posixsh
