#include "agent/internal/exec/env.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "pkg/base/file.h"
#include "pkg/base/strings.h"
#include "testsupport/child_output.h"
#include "testsupport/scoped_env.h"
#include "testsupport/tempdir.h"

namespace quenlor::exec {
namespace {

using testsupport::ScopedEnv;
using testsupport::TempDir;
using Entries = std::vector<std::string>;

TEST(MergeEnv, ReplacesInPlaceAppendsAndKeepsTheLastWord) {
  struct Case {
    const char* name;
    Entries env, extra, want;
  } cases[] = {
      {"replaced in place", {"A=1", "PATH=/bin", "B=2"}, {"PATH=/t:/bin"}, {"A=1", "PATH=/t:/bin", "B=2"}},
      {"appended", {"A=1"}, {"C=3"}, {"A=1", "C=3"}},
      {"later extra wins", {"A=1"}, {"A=2", "A=3"}, {"A=3"}},
      {"key case matters", {"Path=/bin"}, {"PATH=/t"}, {"Path=/bin", "PATH=/t"}},
      {"a longer key is another key", {"PATHX=1", "PA=2"}, {"PATH=/t"}, {"PATHX=1", "PA=2", "PATH=/t"}},
      {"only the first match", {"A=1", "A=2"}, {"A=9"}, {"A=9", "A=2"}},
      {"entries without = skipped", {"A=1"}, {"junk", "B="}, {"A=1", "B="}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MergeEnv(c.env, c.extra), c.want);
  }
}

TEST(AugmentPath, AddsExistingToolFoldersAfterTheCallersOwn) {
  TempDir home;
  ASSERT_TRUE(base::MkdirAll(home.Join(".local/bin")));
  ASSERT_TRUE(base::MkdirAll(home.Join("bin")));
  ScopedEnv h("HOME", home.path());

  Entries got = AugmentPath({"A=1", "PATH=/usr/bin:" + home.Join("bin")});
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], "A=1");
  const std::string want_prefix = "PATH=/usr/bin:" + home.Join("bin") + ":" + home.Join(".local/bin") + ":/bin";
  EXPECT_EQ(got[1].substr(0, want_prefix.size()), want_prefix) << got[1];
  EXPECT_EQ(got[1].find(home.Join("go/bin")), std::string::npos) << "a missing folder is not added";
  auto parts = base::Split(std::string_view(got[1]).substr(5), ':');
  EXPECT_EQ(std::count(parts.begin(), parts.end(), "/usr/bin"), 1) << "nothing twice";

  Entries none = AugmentPath({"A=1"});
  ASSERT_EQ(none.size(), 2u);
  EXPECT_EQ(none[1].substr(0, 6 + home.Join(".local/bin").size()), "PATH=" + home.Join(".local/bin") + ":");
}

TEST(CommandEnv, MergesOverOurOwnEnvironment) {
  ScopedEnv a("QUENLOR_TEST_A", "inherited");
  ScopedEnv b("QUENLOR_TEST_B", "kept");
  Entries env = CommandEnv({"QUENLOR_TEST_A=extra", "QUENLOR_TEST_NEW=1"});
  Entries own = Environ();
  auto pos = [](const Entries& e, const std::string& prefix) {
    return std::find_if(e.begin(), e.end(), [&](const std::string& kv) { return kv.rfind(prefix, 0) == 0; }) -
           e.begin();
  };
  EXPECT_EQ(env[pos(env, "QUENLOR_TEST_A=")], "QUENLOR_TEST_A=extra");
  EXPECT_EQ(pos(env, "QUENLOR_TEST_A="), pos(own, "QUENLOR_TEST_A=")) << "an inherited variable keeps its place";
  EXPECT_EQ(env[pos(env, "QUENLOR_TEST_B=")], "QUENLOR_TEST_B=kept");
  ASSERT_GE(pos(env, "QUENLOR_TEST_NEW="), static_cast<long>(own.size())) << "a new variable comes after ours";
  EXPECT_EQ(env[pos(env, "QUENLOR_TEST_NEW=")], "QUENLOR_TEST_NEW=1");
}

TEST(Environ, EachKeyOnceWithTheValueWeRead) {
  testsupport::ScopedEnviron own({"PATH=/usr/bin:/bin", "A=1", "PATH=/second", "A=2", "B=", "NOEQUALS", "NOEQUALS"});
  const Entries env = Environ();
  EXPECT_EQ(env, (Entries{"PATH=/usr/bin:/bin", "A=1", "B=", "NOEQUALS"}));
  EXPECT_EQ(base::Getenv("PATH"), "/usr/bin:/bin");

  // A shell and printenv both see the PATH we read, and only that.
  EXPECT_EQ(testsupport::PathsChildrenSee(env), (Entries{"/usr/bin:/bin", "/usr/bin:/bin"}));
}

TEST(MergeEnv, CaseFoldingRule) {
  struct Case {
    const char* name;
    std::vector<std::string> env, extra, want;
    bool fold;
  };
  const Case cases[] = {
      {"replace in place", {"A=1", "TERM=dumb", "B=2"}, {"TERM=xterm-256color"}, {"A=1", "TERM=xterm-256color", "B=2"}, false},
      {"append new", {"A=1"}, {"C=3"}, {"A=1", "C=3"}, false},
      {"entry without = ignored", {"A=1"}, {"JUNK"}, {"A=1"}, false},
      {"keys are case-sensitive here", {"Path=X"}, {"PATH=Y"}, {"Path=X", "PATH=Y"}, false},
      {"folding matches other case", {"Path=X", "Q=1"}, {"PATH=Y"}, {"PATH=Y", "Q=1"}, true},
      {"exact match wins over folded", {"path=a", "PATH=b"}, {"PATH=c"}, {"path=a", "PATH=c"}, true},
      {"prefix of a longer key is no match", {"AB=1"}, {"A=2"}, {"AB=1", "A=2"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MergeEnv(c.env, c.extra, c.fold), c.want);
  }
}

}  // namespace
}  // namespace quenlor::exec
