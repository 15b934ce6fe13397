#include "desktop/updates/records.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "pkg/base/file.h"
#include "pkg/base/strings.h"
#include "pkg/base/utf8.h"
#include "testsupport/tempdir.h"
#include "testsupport/without_file_override.h"

namespace quenlor::desktop::updates {
namespace {

using testsupport::TempDir;

TEST(UpdateRecords, WritersKeepTheKeyOrderWithoutSpaces) {
  EXPECT_EQ(PendingJSON({.from = "0.2.48",
                         .to = "0.2.49",
                         .at = 1700000000123,
                         .agent = true,
                         .backup = "/c/update-backup/Quenlor",
                         .target = "/opt/Quenlor",
                         .package = false}),
            R"({"from":"0.2.48","to":"0.2.49","at":1700000000123,"agent":true,)"
            R"("backup":"/c/update-backup/Quenlor","target":"/opt/Quenlor","package":false})");
  EXPECT_EQ(RelaunchJSON({.agent = false, .window = true}), R"({"agent":false,"window":true})");
  EXPECT_EQ(OutcomeJSON({.at = 5, .from = "a<b", .to = "c&d", .outcome = "failed", .error = "say \"no\"\n"}),
            R"({"at":5,"from":"a<b","to":"c&d","outcome":"failed","error":"say \"no\"\n"})");
}

TEST(UpdateRecords, WrittenRecordsReadBack) {
  const Pending p{.from = "1.0.0",
                  .to = "1.1.0-rc.1",
                  .at = UINT64_MAX,
                  .agent = true,
                  .backup = "b\xC3\xA9",
                  .target = "t",
                  .package = true};
  EXPECT_EQ(ParsePending(PendingJSON(p)), p);
  const Outcome o{.at = 0, .from = "1", .to = "2", .outcome = "rolled_back", .error = "x"};
  EXPECT_EQ(ParseOutcome(OutcomeJSON(o)), o);
  auto r = ParseRelaunch(RelaunchJSON({.agent = true, .window = false}));
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->agent);
  EXPECT_FALSE(r->window);
}

TEST(UpdateRecords, PendingOptionalKeysAndUnknownOnes) {
  auto p = ParsePending(R"({"t":"x","id":7,"from":"1.0.0","to":"","at":3,"agent":false,"extra":{"a":[1,{"b":2}]}})");
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, (Pending{.from = "1.0.0", .to = "", .at = 3, .agent = false, .backup = "", .target = ""}));
  EXPECT_EQ(p->backup, "");
  EXPECT_EQ(p->target, "");
  EXPECT_FALSE(p->package);

  auto o = ParseOutcome(R"({"at":9,"from":"1","to":"2","outcome":"updated"})");
  ASSERT_TRUE(o);
  EXPECT_EQ(o->error, "");
}

// Texts that are not one well-formed record read as no record.
TEST(UpdateRecords, MalformedTextGivesNone) {
  const char* pendings[] = {
      "",
      "   ",
      "{",
      "null",
      "[]",
      R"("from")",
      R"({"to":"2","at":1,"agent":true})",                                // from missing
      R"({"from":"1","at":1,"agent":true})",                              // to missing
      R"({"from":"1","to":"2","agent":true})",                            // at missing
      R"({"from":"1","to":"2","at":1})",                                  // agent missing
      R"({"from":1,"to":"2","at":1,"agent":true})",                       // wrong type
      R"({"from":null,"to":"2","at":1,"agent":true})",                    // null is no text
      R"({"from":"1","to":"2","at":-1,"agent":true})",                    // negative
      R"({"from":"1","to":"2","at":1.5,"agent":true})",                   // fraction
      R"({"from":"1","to":"2","at":18446744073709551616,"agent":true})",  // beyond 64 bits
      R"({"from":"1","to":"2","at":"1","agent":true})",                   // a text
      R"({"from":"1","to":"2","at":1,"agent":1})",                        // not a boolean
      R"({"from":"1","to":"2","at":1,"agent":true,"backup":null})",       // optional, still typed
      R"({"from":"1","to":"2","at":1,"agent":true,"package":"yes"})",     // optional, still typed
      R"({"from":"1","to":"2","at":1,"agent":true,"from":"0"})",          // a key twice
      R"({"from":"1","to":"2","at":1,"agent":true,"zz":1,"zz":2})",       // an unknown key twice
      R"({"from":"1","to":"2","at":1,"agent":true} {})",                  // two values
      R"({"from":"1","to":"2","at":1,"agent":true,})",                    // trailing comma
      "{\"from\":\"\xFF\",\"to\":\"2\",\"at\":1,\"agent\":true}",         // not UTF-8
  };
  for (const char* text : pendings) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(ParsePending(text));
  }
  EXPECT_FALSE(ParseOutcome(R"({"at":1,"from":"1","to":"2"})"));
  EXPECT_FALSE(ParseOutcome(R"({"at":1,"from":"1","to":"2","outcome":"failed","error":5})"));
  EXPECT_FALSE(ParseRelaunch(R"({"agent":true})"));
  EXPECT_FALSE(ParseRelaunch(R"({"agent":true,"window":false,"window":true})"));
}

// A key repeated inside a nested unknown value is not a key of the record.
TEST(UpdateRecords, NestedRepeatsAreNotDuplicates) {
  EXPECT_TRUE(ParsePending(R"({"x":{"k":1,"k":2},"from":"1","to":"2","at":1,"agent":true})"));
}

TEST(UpdateRecords, ByteOrderMarksAreSkipped) {
  const std::string outcome = R"({"at":1,"from":"1","to":"2","outcome":"updated","error":""})";
  const std::string bom = "\xEF\xBB\xBF";
  EXPECT_EQ(ParseOutcome(bom + outcome), ParseOutcome(outcome));
  EXPECT_TRUE(ParseOutcome(bom + bom + bom + outcome));
  EXPECT_FALSE(ParseOutcome(" " + bom + outcome));

  TempDir dir;
  dir.Write(kResultFile, bom + outcome);
  auto o = ReadOutcome(dir.path());
  ASSERT_TRUE(o);
  EXPECT_EQ(o->outcome, "updated");
}

TEST(UpdateRecords, FilesInTheConfigFolder) {
  TempDir dir;
  const std::string config = dir.Join("not/yet");
  EXPECT_FALSE(ReadPending(config));
  EXPECT_FALSE(ReadOutcome(config));

  // The outcome writer makes the folder; the pending one goes beside it.
  const Outcome o{.at = 1, .from = "1", .to = "2", .outcome = "updated", .error = ""};
  ASSERT_TRUE(WriteOutcome(config, o));
  EXPECT_EQ(ReadOutcome(config), o);
  const Pending p{.from = "1", .to = "2", .at = 4, .agent = true, .backup = "", .target = ""};
  ASSERT_TRUE(WritePending(config, p));
  EXPECT_EQ(ReadPending(config), p);
  EXPECT_EQ(*base::ReadFile(UpdateFile(config, kPendingFile)), PendingJSON(p));

  dir.Write("not/yet/update-pending.json", "{\"from\":");
  EXPECT_FALSE(ReadPending(config));
  // A folder where the file should be is unreadable, not an error.
  ASSERT_EQ(::unlink(UpdateFile(config, kPendingFile).c_str()), 0);
  ASSERT_TRUE(base::MkdirAll(UpdateFile(config, kPendingFile)));
  EXPECT_FALSE(ReadPending(config));

  // A file where the configuration folder should be fails the write.
  const std::string file = dir.Write("plain", "x");
  EXPECT_FALSE(WriteOutcome(file, o));
  EXPECT_FALSE(WritePending(file, p));
}

// The relaunch note decides one start: whatever the folder holds under its
// name is gone afterwards, and only a whole, well-formed record counts.
TEST(UpdateRecords, TakeRelaunchReadsOnceAndAlwaysRemoves) {
  enum class Kind { kNone, kText, kFolder, kFifo };
  const std::string big = R"({"agent":true,"window":true)" + std::string(2 << 20, ' ') + "}";
  const struct {
    const char* name;
    Kind kind;
    std::string text;
    std::optional<Relaunch> want;
  } cases[] = {
      {"no note", Kind::kNone, "", std::nullopt},
      {"agent, no window", Kind::kText, R"({"agent":true,"window":false})", Relaunch{true, false}},
      {"window, no agent", Kind::kText, R"({"agent":false,"window":true})", Relaunch{false, true}},
      {"unknown keys kept out", Kind::kText, R"({"agent":true,"window":false,"x":1})", Relaunch{true, false}},
      {"byte-order mark", Kind::kText,
       "\xEF\xBB\xBF"
       R"({"agent":false,"window":false})",
       Relaunch{false, false}},
      {"agent only", Kind::kText, R"({"agent":true})", std::nullopt},
      {"a flag as text", Kind::kText, R"({"agent":"true","window":true})", std::nullopt},
      {"a flag twice", Kind::kText, R"({"agent":true,"window":false,"agent":false})", std::nullopt},
      {"not JSON", Kind::kText, "{", std::nullopt},
      {"empty", Kind::kText, "", std::nullopt},
      {"larger than a record", Kind::kText, big, std::nullopt},
      {"a folder", Kind::kFolder, "", std::nullopt},
      {"a FIFO (never blocks)", Kind::kFifo, "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = UpdateFile(dir.path(), kRelaunchFile);
    switch (c.kind) {
      case Kind::kNone:
        break;
      case Kind::kText:
        ASSERT_TRUE(base::WriteFileAtomic(path, c.text));
        break;
      case Kind::kFolder:
        ASSERT_TRUE(base::MkdirAll(base::JoinPath(path, "inside")));
        break;
      case Kind::kFifo:
        ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
        break;
    }
    const std::optional<Relaunch> got = TakeRelaunch(dir.path());
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(got->agent, c.want->agent);
      EXPECT_EQ(got->window, c.want->window);
    }
    struct stat st;
    EXPECT_NE(::lstat(path.c_str(), &st), 0) << "the note is still there";
    EXPECT_FALSE(TakeRelaunch(dir.path())) << "a second start reads it again";
  }
}

TEST(UpdateRecords, InstallFailureEndsTheUpdate) {
  TempDir dir;
  const std::string backup = dir.Join("update-backup");
  dir.Write("update-backup/Quenlor/bin/quenlor", "old");
  const Pending p{.from = "0.2.48", .to = "0.2.49", .at = 1, .agent = true, .backup = backup, .target = "/x"};
  ASSERT_TRUE(WritePending(dir.path(), p));

  const uint64_t before = NowMillis();
  std::string message = "Update 0.2.49 failed to install: \"disk\" $HOME `x` \\ full\r\n";
  message += std::string(300, 'z');
  RecordInstallFailure(dir.path(), p, message);

  EXPECT_FALSE(base::ExistsNoFollow(UpdateFile(dir.path(), kPendingFile)));
  EXPECT_FALSE(base::ExistsNoFollow(backup));
  auto o = ReadOutcome(dir.path());
  ASSERT_TRUE(o);
  EXPECT_EQ(o->from, "0.2.48");
  EXPECT_EQ(o->to, "0.2.49");
  EXPECT_EQ(o->outcome, "failed");
  EXPECT_EQ(o->error, SanitizeScriptValue(message, 200));
  EXPECT_TRUE(base::HasPrefix(o->error, "Update 0.2.49 failed to install: disk HOME x  full"));
  EXPECT_GE(o->at, before);
  EXPECT_LE(o->at, NowMillis());
}

TEST(UpdateRecords, InstallFailureWithoutBackupTouchesNothingElse) {
  TempDir dir;
  dir.Write("update-backup/Quenlor/keep", "x");
  RecordInstallFailure(dir.path(), Pending{.from = "1", .to = "2", .backup = "", .target = ""}, "no");
  EXPECT_TRUE(base::FileExists(dir.Join("update-backup/Quenlor/keep")));
  auto o = ReadOutcome(dir.path());
  ASSERT_TRUE(o);
  EXPECT_EQ(o->error, "no");
}

TEST(SanitizeScriptValue, DropsAndCutsCharacters) {
  const std::string e_acute = "\xC3\xA9";      // 2 bytes
  const std::string snowman = "\xE2\x98\x83";  // 3 bytes
  struct Case {
    std::string text;
    size_t limit;
    std::string want;
  };
  const Case cases[] = {
      {"0.2.49\"$x", 200, "0.2.49x"},
      {"a\nb\rc\\d`e\"f$g", 200, "abcdefg"},
      {std::string(300, 'a'), 200, std::string(200, 'a')},
      // 250 characters of which 60 are dropped: the other 190 stay.
      {std::string(95, 'a') + std::string(30, '$') + std::string(30, '"') + std::string(95, 'b'), 200,
       std::string(95, 'a') + std::string(95, 'b')},
      // Characters, not bytes: 200 two-byte characters are 400 bytes.
      {[&] {
         std::string s;
         for (int i = 0; i < 250; ++i) s += e_acute;
         return s;
       }(),
       200,
       [&] {
         std::string s;
         for (int i = 0; i < 200; ++i) s += e_acute;
         return s;
       }()},
      {"x" + snowman + "\"" + snowman + "y", 3, "x" + snowman + snowman},
      // A byte that is no UTF-8 is one replacement character.
      {"a\xFF\"b\xC3", 3,
       "a\xEF\xBF\xBD"
       "b"},
      {"", 200, ""},
      {"abc", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string got = SanitizeScriptValue(c.text, c.limit);
    EXPECT_EQ(got, c.want);
    EXPECT_TRUE(base::ValidUTF8(got));
  }
}

TEST(RemovePath, FoldersFilesLinksAndNothing) {
  TempDir dir;
  // A missing path: nothing happens.
  RemovePath(dir.Join("missing"));
  RemovePath("");

  dir.Write("tree/a/b/c.txt", "c");
  dir.Write("tree/top.txt", "t");
  dir.Write("outside/keep.txt", "k");
  ASSERT_EQ(::symlink(dir.Join("outside").c_str(), dir.Join("tree/a/link").c_str()), 0);
  RemovePath(dir.Join("tree"));
  EXPECT_FALSE(base::ExistsNoFollow(dir.Join("tree")));
  EXPECT_TRUE(base::FileExists(dir.Join("outside/keep.txt")));

  // A link to a folder goes as itself; the folder stays.
  ASSERT_EQ(::symlink(dir.Join("outside").c_str(), dir.Join("dirlink").c_str()), 0);
  RemovePath(dir.Join("dirlink"));
  EXPECT_FALSE(base::ExistsNoFollow(dir.Join("dirlink")));
  EXPECT_TRUE(base::FileExists(dir.Join("outside/keep.txt")));

  const std::string file = dir.Write("file.txt", "f");
  RemovePath(file);
  EXPECT_FALSE(base::ExistsNoFollow(file));
}

// A read-only folder inside the tree (a backup of one) goes too. The
// removal runs without the capabilities that let root past the folders'
// permissions.
TEST(RemovePath, ReadOnlyFolders) {
  TempDir dir;
  dir.Write("backup/share/locked/file.txt", "f");
  dir.Write("backup/share/closed/inner/file.txt", "f");
  ASSERT_EQ(::chmod(dir.Join("backup/share/locked").c_str(), 0555), 0);
  ASSERT_EQ(::chmod(dir.Join("backup/share/closed/inner").c_str(), 0555), 0);
  ASSERT_EQ(::chmod(dir.Join("backup/share/closed").c_str(), 0), 0);
  ASSERT_EQ(::chmod(dir.Join("backup").c_str(), 0500), 0);
  // The folders do bind the removal: a plain remove fails on them.
  EXPECT_FALSE(testsupport::WithoutFileOverride([&] { return ::remove(dir.Join("backup/share/locked/file.txt").c_str()) == 0; }));
  EXPECT_TRUE(testsupport::WithoutFileOverride([&] {
    RemovePath(dir.Join("backup"));
    return true;
  }));
  EXPECT_FALSE(base::ExistsNoFollow(dir.Join("backup")));
}

// A FIFO at a record's path is no record, and reading it never waits for a
// writer.
TEST(UpdateRecords, AFifoIsNoRecord) {
  TempDir dir;
  ASSERT_EQ(::mkfifo(UpdateFile(dir.path(), kPendingFile).c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(UpdateFile(dir.path(), kResultFile).c_str(), 0600), 0);
  EXPECT_FALSE(ReadPending(dir.path()));
  EXPECT_FALSE(ReadOutcome(dir.path()));
}

TEST(CopyDir, CopiesTheTree) {
  TempDir dir;
  dir.Write("src/bin/quenlor", "program");
  dir.Write("src/share/a/b.txt", "deep");
  ASSERT_EQ(::mkdir(dir.Join("src/empty").c_str(), 0755), 0);
  ASSERT_EQ(::chmod(dir.Join("src/bin/quenlor").c_str(), 0755), 0);
  ASSERT_EQ(::symlink("bin/quenlor", dir.Join("src/run").c_str()), 0);
  ASSERT_EQ(::symlink("/nowhere/at/all", dir.Join("src/dangling").c_str()), 0);

  const std::string dest = dir.Join("backup/deeper/Quenlor");
  ASSERT_TRUE(CopyDir(dir.Join("src"), dest)) << "copy";
  EXPECT_EQ(*base::ReadFile(dest + "/bin/quenlor"), "program");
  EXPECT_EQ(*base::ReadFile(dest + "/share/a/b.txt"), "deep");
  EXPECT_TRUE(base::IsRealDir(dest + "/empty"));
  struct stat st {};
  ASSERT_EQ(::stat((dest + "/bin/quenlor").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // Links stay links, pointing where they pointed.
  char target[256] = {};
  ASSERT_GT(::readlink((dest + "/run").c_str(), target, sizeof target - 1), 0);
  EXPECT_STREQ(target, "bin/quenlor");
  EXPECT_TRUE(base::ExistsNoFollow(dest + "/dangling"));
}

TEST(CopyDir, EmptyFolderAndFailures) {
  TempDir dir;
  ASSERT_EQ(::mkdir(dir.Join("empty").c_str(), 0755), 0);
  ASSERT_TRUE(CopyDir(dir.Join("empty"), dir.Join("out/empty")));
  EXPECT_TRUE(base::IsRealDir(dir.Join("out/empty")));
  EXPECT_EQ(base::ListNames(dir.Join("out/empty"))->size(), 0u);

  EXPECT_FALSE(CopyDir(dir.Join("missing"), dir.Join("out/missing")));
  // The destination can't be made under a file.
  dir.Write("src/a", "a");
  const std::string file = dir.Write("plain", "x");
  EXPECT_FALSE(CopyDir(dir.Join("src"), file + "/sub"));
}

TEST(SwapFolders, ExchangesBothNamesAndNeedsBoth) {
  TempDir dir;
  dir.Write("a/only-a.txt", "a");
  dir.Write("b/only-b.txt", "b");
  ASSERT_TRUE(SwapFolders(dir.Join("a"), dir.Join("b")));
  EXPECT_EQ(*base::ReadFile(dir.Join("a/only-b.txt")), "b");
  EXPECT_EQ(*base::ReadFile(dir.Join("b/only-a.txt")), "a");
  EXPECT_FALSE(base::ExistsNoFollow(dir.Join("a/only-a.txt")));

  // A missing side is an error in the system's words, and nothing moves.
  const auto missing = SwapFolders(dir.Join("a"), dir.Join("missing"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), base::ErrnoError(ENOENT).message());
  EXPECT_EQ(*base::ReadFile(dir.Join("a/only-b.txt")), "b");
  EXPECT_FALSE(base::ExistsNoFollow(dir.Join("missing")));
}

TEST(TrimTrailingSlashes, DropsTheSlashesAfterTheNameOnly) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"/", "/"},
      {"///", "/"},
      {"/opt/Quenlor", "/opt/Quenlor"},
      {"/opt/Q/", "/opt/Q"},
      {"/opt/Q//", "/opt/Q"},
      {"a//b/", "a//b"},
      {"rel/", "rel"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(TrimTrailingSlashes(in), want) << in;
}

TEST(NowMillis, FollowsTheSystemClock) {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  const uint64_t now = NowMillis();
  EXPECT_GE(now, static_cast<uint64_t>(ms));
  EXPECT_LT(now - static_cast<uint64_t>(ms), 60'000u);
}

}  // namespace
}  // namespace quenlor::desktop::updates
