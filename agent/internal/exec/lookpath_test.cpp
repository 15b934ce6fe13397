#include "agent/internal/exec/lookpath.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "pkg/base/file.h"
#include "testsupport/tempdir.h"

namespace quenlor::exec {
namespace {

using testsupport::TempDir;

TEST(LookPath, SearchesTheChildsPathForAnExecutableFile) {
  TempDir t;
  t.Write("plain/prog", "not executable");
  std::string prog = t.Write("bin/prog", "#!/bin/sh\n");
  chmod(prog.c_str(), 0755);
  ASSERT_TRUE(base::MkdirAll(t.Join("dirs/prog")));
  std::string other = t.Write("later/prog", "#!/bin/sh\n");
  chmod(other.c_str(), 0755);
  std::string dotted = t.Write("bin/tool.sh", "#!/bin/sh\n");
  chmod(dotted.c_str(), 0755);

  const std::string path =
      "PATH=:relative:" + t.Join("dirs") + ":" + t.Join("plain") + ":" + t.Join("bin") + "/:" + t.Join("later");
  struct Case {
    const char* name;
    std::string program;
    std::vector<std::string> env;
    std::string want, want_err;
  } cases[] = {
      {"first executable file wins", "prog", {"A=1", path}, prog, ""},
      {"the name as written", "tool.sh", {path}, dotted, ""},
      {"no bare-name extensions", "tool", {path}, "", R"(executable "tool" not found in PATH)"},
      {"only PATH counts", "prog", {"Path=" + t.Join("bin")}, "", R"(executable "prog" not found in PATH)"},
      {"the first PATH entry", "prog", {"PATH=" + t.Join("later"), path}, other, ""},
      {"quoted in the error", "a\"b", {path}, "", R"(executable "a\"b" not found in PATH)"},
      {"a path is used directly", prog, {}, prog, ""},
      {"a folder is refused", t.Join("dirs/prog"), {path}, "", t.Join("dirs/prog") + " is a directory"},
      {"a missing path", t.Join("nope"), {path}, "", "stat " + t.Join("nope") + ": no such file or directory"},
      {"a path that cannot run", t.Join("plain/prog"), {path}, "", t.Join("plain/prog") + ": permission denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = LookPath(c.program, c.env);
    if (c.want_err.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got) << *got;
      EXPECT_EQ(got.error().message(), c.want_err);
    }
  }
}

}  // namespace
}  // namespace quenlor::exec
