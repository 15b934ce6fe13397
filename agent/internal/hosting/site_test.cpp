#include "agent/internal/hosting/site.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>

#include "agent/internal/hosting/hosting.h"
#include "agent/internal/hosting/worktree_fixture.h"
#include "pkg/base/file.h"
#include "testsupport/tempdir.h"

namespace quenlor::hosting {
namespace {

using testsupport::TempDir;

struct stat StatOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st;
}

std::string Read(const std::string& path) {
  auto s = base::ReadFile(path);
  return s ? *s : "<" + s.error().message() + ">";
}

/// Records slug for dir and expects the outcome.
void ExpectRecord(const std::string& root, const std::string& dir, const std::string& slug, bool wrote) {
  auto got = RecordSite(root, dir, slug);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->wrote, wrote);
}

constexpr const char* kFiveLines = "{\n  \"hosting\": {\n    \"site\": \"my-site\"\n  }\n}\n";

TEST(HostingSiteTest, ProjectRootWithoutFileGetsTheFiveLineFileOnce) {
  TempDir t;
  const std::string file = t.Join("quenlor.json");
  EXPECT_EQ(RecordedSite(t.path(), t.path()), "");
  ExpectRecord(t.path(), t.path(), "my-site", true);
  EXPECT_EQ(Read(file), kFiveLines);
  EXPECT_EQ(StatOf(file).st_mode & 07777, 0644u);
  EXPECT_EQ(RecordedSite(t.path(), t.path()), "my-site");

  // The same slug again writes nothing: the very same file stays.
  struct stat before = StatOf(file);
  ExpectRecord(t.path(), t.path(), "my-site", false);
  struct stat after = StatOf(file);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);

  // The slug is case-sensitive; the rewrite goes through a new file, no
  // temporary file is left beside it.
  ExpectRecord(t.path(), t.path(), "My-Site", true);
  EXPECT_EQ(Read(file), "{\n  \"hosting\": {\n    \"site\": \"My-Site\"\n  }\n}\n");
  EXPECT_NE(StatOf(file).st_ino, before.st_ino);
  EXPECT_EQ(base::ListNames(t.path()), std::vector<std::string>{"quenlor.json"});
}

TEST(HostingSiteTest, RewriteKeepsKeyOrderAndValueText) {
  struct Case {
    const char* name;
    const char* before;
    const char* slug;
    const char* after;  // nullptr: not written
  };
  const Case cases[] = {
      {"site goes last inside hosting, values as written",
       "{\"name\" : \"caf\\u00e9 <&>\",\n\t\"hosting\":{\"build\":\"npm run build\"}, \"port\": 3.0e3, \"x\": {}, \"y\": [ ]}  ",
       "s",
       "{\n  \"name\": \"caf\\u00e9 <&>\",\n  \"hosting\": {\n    \"build\": \"npm run build\",\n    \"site\": \"s\"\n  },\n"
       "  \"port\": 3.0e3,\n  \"x\": {},\n  \"y\": []\n}\n"},
      {"an existing site keeps its place", R"({"hosting":{"site":"old","output":"dist"},"name":"n"})", "new",
       "{\n  \"hosting\": {\n    \"site\": \"new\",\n    \"output\": \"dist\"\n  },\n  \"name\": \"n\"\n}\n"},
      {"null hosting becomes an object with only site", R"({"hosting":null,"name":"n"})", "s",
       "{\n  \"hosting\": {\n    \"site\": \"s\"\n  },\n  \"name\": \"n\"\n}\n"},
      {"no hosting block: one is added last", R"({"name":"n"})", "a<b&c>",
       "{\n  \"name\": \"n\",\n  \"hosting\": {\n    \"site\": \"a<b&c>\"\n  }\n}\n"},
      {"duplicate keys collapse at the first place with the last value",
       R"({"a":1,"hosting":{"site":"x","site":"y"},"a":2})", "z",
       "{\n  \"a\": 2,\n  \"hosting\": {\n    \"site\": \"z\"\n  }\n}\n"},
      {"escaped equal slug is no change", R"({"hosting":{"site":"my\u002dsite"}})", "my-site", nullptr},
      {"undecodable for the hosting view: never replaced", R"({"hosting":{"site":5}})", "s", nullptr},
      {"hosting is a string: never replaced", R"({"hosting":"s"})", "s", nullptr},
      {"damaged file: never replaced", R"({"hosting":{})", "s", nullptr},
      {"text after the object: never replaced", R"({} x)", "s", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    std::string file = t.Write("quenlor.json", c.before);
    ExpectRecord(t.path(), t.path(), c.slug, c.after != nullptr);
    EXPECT_EQ(Read(file), c.after ? c.after : c.before);
  }
}

TEST(HostingSiteTest, LinkedProjectFileIsRewrittenWhereItLives) {
  TempDir t;
  std::string real = t.Write("shared/real.json", R"({"name":"n"})");
  t.Write("proj/.keep", "");
  std::string link = t.Join("proj/quenlor.json");
  ASSERT_EQ(symlink("../shared/real.json", link.c_str()), 0);
  ExpectRecord(t.Join("proj"), t.Join("proj"), "s", true);
  EXPECT_TRUE(S_ISLNK(StatOf(link).st_mode));
  EXPECT_EQ(Read(real), "{\n  \"name\": \"n\",\n  \"hosting\": {\n    \"site\": \"s\"\n  }\n}\n");
  EXPECT_EQ(RecordedSite(t.Join("proj"), t.Join("proj")), "s");
}

TEST(HostingSiteTest, TargetsRecordAndLookUpTheirOwnSite) {
  TempDir t;
  const std::string before =
      R"({"targets": [ "junk", {"dir": 3}, {"dir": "web", "dev": "vite"}, {"dir": "./api/", "hosting": {"output": "dist", "site": "old"}} ], "hosting": {"site": "top"}})";
  // "junk" and the numeric dir make the file unreadable for the hosting
  // view, so the readable twin below is the one recorded in.
  const std::string readable =
      R"({"targets": [ {"name": "x"}, {"dir": "web", "dev": "vite"}, {"dir": "./api/", "hosting": {"output": "dist", "site": "old"}} ], "hosting": {"site": "top"}})";
  std::string file = t.Write("quenlor.json", before);
  t.Write("web/x", "");
  t.Write("api/x", "");
  t.Write("docs/x", "");
  ExpectRecord(t.path(), t.Join("api"), "s", false);
  EXPECT_EQ(Read(file), before);

  t.Write("quenlor.json", readable);
  EXPECT_EQ(RecordedSite(t.path(), t.path()), "top");
  EXPECT_EQ(RecordedSite(t.path(), t.Join("api")), "old");
  EXPECT_EQ(RecordedSite(t.path(), t.Join("web")), "");
  EXPECT_EQ(RecordedSite(t.path(), t.Join("docs")), "");

  ExpectRecord(t.path(), t.Join("web"), "w", true);
  ExpectRecord(t.path(), t.Join("api"), "a", true);
  EXPECT_EQ(Read(file), R"({
  "targets": [
    {
      "name": "x"
    },
    {
      "dir": "web",
      "dev": "vite",
      "hosting": {
        "site": "w"
      }
    },
    {
      "dir": "./api/",
      "hosting": {
        "output": "dist",
        "site": "a"
      }
    }
  ],
  "hosting": {
    "site": "top"
  }
}
)");
  EXPECT_EQ(RecordedSite(t.path(), t.Join("web")), "w");
  EXPECT_EQ(RecordedSite(t.path(), t.Join("api")), "a");

  // A sub-folder that is no target has no site of its own and gets none;
  // its override is the file's top-level block.
  std::string recorded = Read(file);
  ExpectRecord(t.path(), t.Join("docs"), "d", false);
  EXPECT_EQ(Read(file), recorded);
  EXPECT_FALSE(base::FileExists(t.Join("docs/quenlor.json")));
  t.Write("quenlor.json", R"({"hosting":{"static":true,"output":"public"},"targets":[{"dir":"web"}]})");
  auto ov = ResolveOverride(t.Join("docs"));
  ASSERT_TRUE(ov);
  EXPECT_TRUE(ov->Static);
  EXPECT_EQ(ov->Output, "public");
}

TEST(HostingSiteTest, ConcurrentRecordingsOfOneFileLoseNothing) {
  TempDir t;
  constexpr int kTargets = 8;
  std::string targets;
  for (int i = 0; i < kTargets; ++i) {
    targets += (i ? "," : "") + std::string(R"({"dir":"t)") + std::to_string(i) + R"("})";
    t.Write("t" + std::to_string(i) + "/x", "");
  }
  t.Write("quenlor.json", R"({"targets":[)" + targets + "]}");
  std::latch start(kTargets);
  std::vector<std::thread> threads;
  for (int i = 0; i < kTargets; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      for (int round = 0; round < 5; ++round) {
        auto got = RecordSite(t.path(), t.Join("t" + std::to_string(i)), "site-" + std::to_string(i) + "-" +
                                                                             std::to_string(round));
        EXPECT_TRUE(got && got->wrote);
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int i = 0; i < kTargets; ++i) {
    EXPECT_EQ(RecordedSite(t.path(), t.Join("t" + std::to_string(i))), "site-" + std::to_string(i) + "-4");
  }
  EXPECT_EQ(base::ListNames(t.path())->size(), kTargets + 1u);  // no temporary file left
}

TEST(HostingSiteTest, ConcurrentFirstRecordingsCreateTheFileOnce) {
  TempDir t;
  constexpr int kThreads = 8;
  std::latch start(kThreads);
  std::atomic<int> wrote{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      start.arrive_and_wait();
      auto got = RecordSite(t.path(), t.path(), "my-site");
      ASSERT_TRUE(got) << got.error().message();
      if (got->wrote) ++wrote;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrote.load(), 1);
  EXPECT_EQ(Read(t.Join("quenlor.json")), kFiveLines);
  EXPECT_EQ(base::ListNames(t.path()), std::vector<std::string>{"quenlor.json"});
}

TEST(HostingSiteTest, FileAboveTheChatFolderIsNeverUsed) {
  TempDir t;
  std::string above = t.Write("quenlor.json", R"({"hosting":{"site":"outer"}})");
  t.Write("proj/sub/x", "");
  std::string root = t.Join("proj");
  EXPECT_EQ(RecordedSite(root, root), "");
  EXPECT_EQ(RecordedSite(root, root + "/sub"), "");
  ExpectRecord(root, root + "/sub", "s", false);
  EXPECT_FALSE(base::FileExists(root + "/sub/quenlor.json"));
  ExpectRecord(root, root, "my-site", true);
  EXPECT_EQ(Read(root + "/quenlor.json"), kFiveLines);
  EXPECT_EQ(Read(above), R"({"hosting":{"site":"outer"}})");

  // A target's own file below root is the one that describes it.
  t.Write("proj/sub/quenlor.json", R"({"name":"sub"})");
  ExpectRecord(root, root + "/sub", "sub-site", true);
  EXPECT_EQ(RecordedSite(root, root + "/sub"), "sub-site");
  EXPECT_EQ(RecordedSite(root, root), "my-site");
}

TEST(HostingSiteTest, WorktreeRecordsInBothCheckoutsAndFallsBackToTheMainOne) {
  WorktreeFixture f(WorktreeFixture::Files{
      {"quenlor.json", R"({"name":"app","targets":[{"dir":"web"}]})"},
      {"web/index.html", "x"},
  });
  const std::string expect =
      "{\n  \"name\": \"app\",\n  \"targets\": [\n    {\n      \"dir\": \"web\"\n    }\n  ],\n"
      "  \"hosting\": {\n    \"site\": \"s\"\n  }\n}\n";
  ExpectRecord(f.wt(), f.wt(), "s", true);
  EXPECT_EQ(Read(f.wt() + "/quenlor.json"), expect);
  EXPECT_EQ(Read(f.main() + "/quenlor.json"), expect);
  struct stat wtBefore = StatOf(f.wt() + "/quenlor.json");
  struct stat mainBefore = StatOf(f.main() + "/quenlor.json");
  ExpectRecord(f.wt(), f.wt(), "s", false);
  EXPECT_EQ(StatOf(f.wt() + "/quenlor.json").st_ino, wtBefore.st_ino);
  EXPECT_EQ(StatOf(f.main() + "/quenlor.json").st_ino, mainBefore.st_ino);

  // Only the main checkout still records a site: the worktree falls back.
  RunGit(f.wt(), {"checkout", "-q", "--", "quenlor.json"});
  EXPECT_EQ(RecordedSite(f.wt(), f.wt()), "s");
  EXPECT_EQ(RecordedSite(f.wt(), f.wt() + "/web"), "");

  // A target folder is recorded in both files too.
  ExpectRecord(f.wt(), f.wt() + "/web", "w", true);
  EXPECT_EQ(RecordedSite(f.wt(), f.wt() + "/web"), "w");
  EXPECT_EQ(RecordedSite(f.main(), f.main() + "/web"), "w");
  EXPECT_NE(Read(f.main() + "/quenlor.json").find("\"site\": \"w\""), std::string::npos);
  EXPECT_NE(Read(f.wt() + "/quenlor.json").find("\"site\": \"w\""), std::string::npos);
}

TEST(HostingSiteTest, WorktreeWithoutFilesCreatesBoth) {
  WorktreeFixture f(WorktreeFixture::Files{});
  ExpectRecord(f.wt(), f.wt(), "my-site", true);
  EXPECT_EQ(Read(f.wt() + "/quenlor.json"), kFiveLines);
  EXPECT_EQ(Read(f.main() + "/quenlor.json"), kFiveLines);

  // The main checkout's recording is no error of the caller's: an
  // undecodable main file is left alone and the worktree still records.
  f.tmp().Write("main/quenlor.json", "{oops");
  ExpectRecord(f.wt(), f.wt(), "other", true);
  EXPECT_EQ(Read(f.main() + "/quenlor.json"), "{oops");
  EXPECT_EQ(RecordedSite(f.wt(), f.wt()), "other");
}

}  // namespace
}  // namespace quenlor::hosting
