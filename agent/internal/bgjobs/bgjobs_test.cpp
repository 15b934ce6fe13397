#include "agent/internal/bgjobs/bgjobs.h"

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "pkg/base/format.h"
#include "pkg/base/strings.h"
#include "testsupport/scoped_env.h"
#include "testsupport/tempdir.h"

namespace quenlor::bgjobs {
namespace {

using testsupport::TempDir;

/// A pid that ran and has been reaped.
int64_t DeadPid() {
  pid_t child = fork();
  if (child == 0) _exit(0);
  int st;
  waitpid(child, &st, 0);
  return child;
}

std::string Line(std::string_view id, int64_t pid) {
  return base::Format("{\"id\":%q,\"pid\":%d}\n", id, pid);
}

using testsupport::ScopedEnv;

TEST(BgjobsTest, FirstLineOfAnIdDecidesTheCountButEveryLineFeedsTheGroups) {
  TempDir dir;
  int64_t live = getpid(), dead = DeadPid();
  dir.Write("jobs.jsonl", Line("a", dead) + Line("a", live));
  EXPECT_EQ(Running(dir.path()), 0);
  EXPECT_EQ(RunningGroups(dir.path()), std::set<int64_t>{live});
}

TEST(BgjobsTest, StatusFileBeatsALivePid) {
  TempDir dir;
  int64_t live = getpid();
  dir.Write("jobs.jsonl", Line("done", live) + Line("running", live));
  dir.Write("done.status", "");
  EXPECT_EQ(Running(dir.path()), 1);
  dir.Write("running.status", "0\n");
  EXPECT_EQ(Running(dir.path()), 0);
  EXPECT_TRUE(RunningGroups(dir.path()).empty());
}

TEST(BgjobsTest, BadLinesAreSkippedAndReadingGoesOn) {
  TempDir dir;
  int64_t live = getpid();
  const std::string pid = std::to_string(live);
  std::string list = "not json\n";
  list.append("{\"id\":\"\",\"pid\":").append(pid).append("}\n");
  list += "{\"id\":\"zero\",\"pid\":0}\n{\"id\":\"neg\",\"pid\":-3}\n{\"id\":\"frac\",\"pid\":1.5}\n";
  list.append("{\"id\":7,\"pid\":").append(pid).append("}\n");
  list += "[1,2]\n\n";
  list += Line("huge", live).insert(8, std::string((1 << 20) + 10, 'x'));  // longer than a line may be
  std::string crlf = Line("crlf", live);
  crlf.insert(crlf.size() - 1, 1, '\r');
  list += crlf;
  list += Line("ok", live);
  dir.Write("jobs.jsonl", list);
  EXPECT_EQ(Running(dir.path()), 2);  // crlf and ok
  EXPECT_EQ(RunningGroups(dir.path()), std::set<int64_t>{live});
}

TEST(BgjobsTest, GroupFiles) {
  TempDir dir;
  int64_t dead = DeadPid();
  struct Case {
    std::string id, content;
    std::optional<int64_t> adds;
  } cases[] = {
      {"blank", " 4242", 4242}, {"newline", "4343\n", 4343}, {"zero", "0", std::nullopt},
      {"letters", "abc", std::nullopt}, {"negative", "-7", std::nullopt}, {"mixed", "12ab", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    TempDir one;
    one.Write("jobs.jsonl", Line(c.id, dead));
    one.Write(c.id + ".pgid", c.content);
    std::set<int64_t> want;
    if (c.adds) want.insert(*c.adds);
    EXPECT_EQ(RunningGroups(one.path()), want);
  }
  // A missing group file adds nothing.
  dir.Write("jobs.jsonl", Line("none", dead));
  EXPECT_TRUE(RunningGroups(dir.path()).empty());
}

TEST(BgjobsTest, IdsNeverReachOutsideTheFolder) {
  TempDir dir;
  int64_t live = getpid();
  dir.Write("jobs/jobs.jsonl", Line("../x", live));
  dir.Write("x.status", "");    // would mark the job finished if the id were a path
  dir.Write("x.pgid", "4242");  // would add a group
  EXPECT_EQ(Running(dir.Join("jobs")), 1);
  EXPECT_EQ(RunningGroups(dir.Join("jobs")), std::set<int64_t>{live});
}

TEST(BgjobsTest, MissingListCountsNothing) {
  TempDir dir;
  EXPECT_EQ(Running(dir.path()), 0);
  EXPECT_TRUE(RunningGroups(dir.Join("nope")).empty());
}

TEST(BgjobsTest, FolderComesFromTheEnvironmentElseThePrivateRuntimeFolder) {
  TempDir runtime, chosen;
  ScopedEnv xdg("XDG_RUNTIME_DIR", runtime.path().c_str());
  std::string fallback = runtime.Join("quenlor/quenlor-bg");
  for (const char* unset_or_empty : {static_cast<const char*>(nullptr), ""}) {
    ScopedEnv bg("QUENLOR_BG_DIR", unset_or_empty);
    EXPECT_EQ(Dir().value_or(""), fallback);
  }
  runtime.Write("quenlor/quenlor-bg/jobs.jsonl", Line("j", getpid()));
  {
    ScopedEnv bg("QUENLOR_BG_DIR", nullptr);
    EXPECT_EQ(Running(), 1);
    EXPECT_EQ(RunningGroups(), std::set<int64_t>{getpid()});
  }
  ScopedEnv bg("QUENLOR_BG_DIR", chosen.path().c_str());
  EXPECT_EQ(Dir().value_or(""), chosen.path());
  EXPECT_EQ(Running(), 0);
}

}  // namespace
}  // namespace quenlor::bgjobs
