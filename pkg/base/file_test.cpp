#include "pkg/base/file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pkg/base/log.h"
#include "pkg/base/strings.h"
#include "testsupport/tempdir.h"
#include "testsupport/without_file_override.h"

namespace quenlor::base {
namespace {

using testsupport::TempDir;

mode_t Mode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

bool IsLink(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

/// Records the lines a logger writes.
class Lines : public Handler {
 public:
  bool Enabled(Level) const override { return true; }
  void Handle(const Record& r) override {
    std::string line;
    TextHandler::Format(r, line);
    std::lock_guard lock(mu_);
    lines_.push_back(line.substr(line.find(" level=") + 1));
  }
  std::vector<std::string> Get() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST(WriteFileAtomic, ReplacesTheTargetOfALinkAndKeepsTheLink) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> links;  // link name -> what it points at, in order
    std::string target;                                      // below the folder
  } cases[] = {
      {"absolute link", {{"state.json", "@/elsewhere/real.json"}}, "elsewhere/real.json"},
      {"relative link", {{"state.json", "elsewhere/real.json"}}, "elsewhere/real.json"},
      {"link to a link", {{"state.json", "middle.json"}, {"middle.json", "elsewhere/real.json"}}, "elsewhere/real.json"},
      {"link to a file not made yet", {{"state.json", "later/new.json"}}, "later/new.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::filesystem::create_directories(dir.Join("elsewhere"));
    dir.Write("elsewhere/real.json", "old");
    for (const auto& [link, to] : c.links) {
      std::string dest = to[0] == '@' ? dir.Join(to.substr(2)) : to;
      ASSERT_EQ(::symlink(dest.c_str(), dir.Join(link).c_str()), 0);
    }
    ASSERT_TRUE(WriteFileAtomic(dir.Join("state.json"), "new"));
    EXPECT_TRUE(IsLink(dir.Join("state.json")));
    EXPECT_EQ(*ReadFile(dir.Join(c.target)), "new");
    EXPECT_EQ(*ReadFile(dir.Join("state.json")), "new");
    EXPECT_EQ(Mode(dir.Join(c.target)), 0600u);
    EXPECT_FALSE(FileExists(dir.Join("state.json.tmp")));
    EXPECT_FALSE(FileExists(dir.Join(c.target) + ".tmp"));
  }
}

TEST(WriteFileAtomic, ALoopOfLinksIsAnErrorAndWritesNothing) {
  TempDir dir;
  ASSERT_EQ(::symlink("b", dir.Join("a").c_str()), 0);
  ASSERT_EQ(::symlink("a", dir.Join("b").c_str()), 0);
  auto st = WriteFileAtomic(dir.Join("a"), "x");
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("too many levels of symbolic links"), std::string::npos)
      << st.error().message();
  EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{"a", "b"}));
}

TEST(WriteFileAtomicUnique, WritersAtOnceEachReplaceTheFileWholeAndLeaveNoTemporaryFile) {
  TempDir dir;
  ASSERT_TRUE(MkdirAll(dir.Join("elsewhere")));
  ASSERT_EQ(::symlink(dir.Join("elsewhere/real.json").c_str(), dir.Join("state.json").c_str()), 0);
  // With one shared temporary name, one writer's rename can move another's
  // half-written file into place, or fail because the other renamed it first.
  constexpr int kWriters = 8, kWrites = 25;
  std::vector<std::string> contents;
  for (int w = 0; w < kWriters; ++w) contents.push_back(std::string(20000 + w * 997, static_cast<char>('a' + w)));
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kWrites; ++i) {
        auto st = WriteFileAtomicUnique(dir.Join("state.json"), contents[w]);
        EXPECT_TRUE(st) << st.error().message();
      }
    });
  }
  for (int i = 0; i < kWriters * kWrites; ++i) {
    auto now = ReadFile(dir.Join("state.json"));
    if (!now) continue;  // not written yet
    EXPECT_NE(std::find(contents.begin(), contents.end(), *now), contents.end()) << "a partial file of "
                                                                                << now->size() << " bytes";
  }
  for (auto& t : writers) t.join();
  EXPECT_TRUE(IsLink(dir.Join("state.json")));
  EXPECT_EQ(Mode(dir.Join("elsewhere/real.json")), 0600u);
  EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{"elsewhere", "state.json"}));
  EXPECT_EQ(Names(dir.Join("elsewhere")), (std::vector<std::string>{"real.json"}));
}

TEST(ReadNames, ListsInByteOrderAndNamesTheFolderThatCannotBeRead) {
  TempDir dir;
  for (const char* n : {"b", "B", "a.txt"}) ASSERT_TRUE(WriteFileAtomic(dir.Join(n), "x"));
  auto names = ReadNames(dir.path());
  ASSERT_TRUE(names) << names.error().message();
  EXPECT_EQ(*names, (std::vector<std::string>{"B", "a.txt", "b"}));
  EXPECT_EQ(ListNames(dir.path()), names.value());

  for (const std::string& bad : {dir.Join("missing"), dir.Join("a.txt")}) {
    auto r = ReadNames(bad);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find(bad), std::string::npos) << r.error().message();
    EXPECT_FALSE(ListNames(bad));
  }
}

TEST(WriteFileAtomic, AFailedRenameLeavesNoTemporaryFile) {
  TempDir dir;
  // A folder with something in it cannot be renamed over.
  dir.Write("state.json/inside", "x");
  auto st = WriteFileAtomic(dir.Join("state.json"), "new");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message().rfind("rename " + dir.Join("state.json.tmp") + ": ", 0), 0u) << st.error().message();
  EXPECT_TRUE(st.error().Is("rename"));
  EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{"state.json"}));
  EXPECT_EQ(*ReadFile(dir.Join("state.json/inside")), "x");
}

TEST(WriteFileAtomic, AFailedWriteLeavesTheOldFileAndNoTemporaryFile) {
  TempDir dir;
  dir.Write("state.json", "old");
  // Past the file size limit a write fails (EFBIG) instead of raising SIGXFSZ.
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  struct sigaction ignore {}, before {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &before), 0);
  struct rlimit small = saved;
  small.rlim_cur = 4;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto atomic = WriteFileAtomic(dir.Join("state.json"), "longer than four bytes");
  auto via = WriteFileVia(dir.Join("other.part"), dir.Join("state.json"), "longer than four bytes");
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::sigaction(SIGXFSZ, &before, nullptr);
  for (const auto* st : {&atomic, &via}) {
    ASSERT_FALSE(*st);
    EXPECT_EQ(st->error().message().rfind("write ", 0), 0u) << st->error().message();
  }
  EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{"state.json"}));
  EXPECT_EQ(*ReadFile(dir.Join("state.json")), "old");
}

TEST(WriteFileAtomic, SyncsTheFolderAfterTheRename) {
  TempDir dir;
  ASSERT_TRUE(MkdirAll(dir.Join("state"), 0700));
  ASSERT_TRUE(WriteFileAtomic(dir.Join("state/a.json"), "one"));
  EXPECT_EQ(*ReadFile(dir.Join("state/a.json")), "one");
  EXPECT_EQ(Names(dir.Join("state")), (std::vector<std::string>{"a.json"}));
  // A folder that can be written but not opened: the new file is in place,
  // and the sync that cannot be done is reported. The write runs in a child
  // without the capabilities that let root open any folder.
  ASSERT_EQ(::chmod(dir.Join("state").c_str(), 0300), 0);
  const std::string want = "sync " + dir.Join("state") + ": permission denied";
  const bool failed = testsupport::WithoutFileOverride([&] {
    auto st = WriteFileAtomic(dir.Join("state/a.json"), "two");
    return !st && st.error().message() == want;
  });
  ASSERT_EQ(::chmod(dir.Join("state").c_str(), 0700), 0);
  EXPECT_TRUE(failed) << "the write in the child did not fail with: " << want;
  EXPECT_EQ(*ReadFile(dir.Join("state/a.json")), "two");
  EXPECT_EQ(Names(dir.Join("state")), (std::vector<std::string>{"a.json"}));
}

TEST(FileTests, FollowLinksOrNotAsNamed) {
  TempDir dir;
  dir.Write("file", "x");
  ASSERT_TRUE(MkdirAll(dir.Join("folder")));
  ASSERT_EQ(::symlink(dir.Join("folder").c_str(), dir.Join("to-folder").c_str()), 0);
  ASSERT_EQ(::symlink(dir.Join("file").c_str(), dir.Join("to-file").c_str()), 0);
  ASSERT_EQ(::symlink(dir.Join("gone").c_str(), dir.Join("dangling").c_str()), 0);
  ASSERT_EQ(::mkfifo(dir.Join("pipe").c_str(), 0600), 0);
  struct {
    const char* name;
    bool exists, existsNoFollow, isDir, isRealDir, isFile, isRegularFile;
  } cases[] = {
      {"file", true, true, false, false, true, true},
      {"folder", true, true, true, true, false, false},
      {"to-folder", true, true, true, false, false, false},
      {"to-file", true, true, false, false, true, true},
      {"dangling", false, true, false, false, false, false},
      {"missing", false, false, false, false, false, false},
      {"file/inside", false, false, false, false, false, false},
      {"pipe", true, true, false, false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string p = dir.Join(c.name);
    EXPECT_EQ(FileExists(p), c.exists);
    EXPECT_EQ(ExistsNoFollow(p), c.existsNoFollow);
    EXPECT_EQ(IsDir(p), c.isDir);
    EXPECT_EQ(IsRealDir(p), c.isRealDir);
    EXPECT_EQ(IsFile(p), c.isFile);
    EXPECT_EQ(IsRegularFile(p), c.isRegularFile);
  }
}

TEST(FileTests, RemoveTreeRemovesLinksButNotWhatTheyPointAt) {
  TempDir dir;
  dir.Write("kept/file", "x");
  dir.Write("tree/a/b", "y");
  ASSERT_EQ(::symlink(dir.Join("kept").c_str(), dir.Join("tree/to-kept").c_str()), 0);
  ASSERT_EQ(::symlink(dir.Join("kept").c_str(), dir.Join("link-at-top").c_str()), 0);
  RemoveTree(dir.Join("tree"));
  RemoveTree(dir.Join("link-at-top"));
  RemoveTree(dir.Join("missing"));
  EXPECT_FALSE(ExistsNoFollow(dir.Join("tree")));
  EXPECT_FALSE(ExistsNoFollow(dir.Join("link-at-top")));
  EXPECT_EQ(*ReadFile(dir.Join("kept/file")), "x");
}

TEST(ReadSecretFile, MakesOurOwnLooseFilesPrivateAndSaysSo) {
  struct Case {
    const char* name;
    mode_t mode;
    bool through_link;
    mode_t want;
    bool warned;
  } cases[] = {
      {"readable by all", 0644, false, 0600, true},
      {"writable by the group", 0620, false, 0600, true},
      {"private already", 0600, false, 0600, false},
      {"owner read-only", 0400, false, 0400, false},
      {"a link to a loose file of ours", 0640, true, 0600, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string file = dir.Write("real/secret", "s3cr3t-value\n");
    ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
    std::string path = file;
    if (c.through_link) {
      path = dir.Join("secret");
      ASSERT_EQ(::symlink(file.c_str(), path.c_str()), 0);
    }
    auto lines = std::make_shared<Lines>();
    auto text = ReadSecretFile(path, Logger(lines));
    ASSERT_TRUE(text) << text.error().message();
    EXPECT_EQ(*text, "s3cr3t-value\n");
    EXPECT_EQ(Mode(file), c.want);
    if (c.through_link) {
      EXPECT_TRUE(IsLink(path));
    }
    auto got = lines->Get();
    if (!c.warned) {
      EXPECT_TRUE(got.empty()) << got[0];
      continue;
    }
    ASSERT_EQ(got.size(), 1u);
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(c.mode));
    EXPECT_EQ(got[0], "level=WARN msg=\"secret file was open to other users; made it private\" path=" + path +
                          " mode=" + mode + "\n");
  }
}

TEST(ReadSecretFile, LeavesWhatIsNotOursAlone) {
  TempDir dir;
  auto lines = std::make_shared<Lines>();
  Logger log(lines);

  // Not a regular file.
  EXPECT_TRUE(ReadSecretFile("/dev/null", log));
  EXPECT_EQ(Mode("/dev/null"), 0666u);

  auto missing = ReadSecretFile(dir.Join("none"), log);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(kNotFound));

  if (::geteuid() == 0) {
    // Another user's file, reached through a link of ours.
    std::string theirs = dir.Write("theirs", "shared\n");
    ASSERT_EQ(::chmod(theirs.c_str(), 0644), 0);
    ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::symlink(theirs.c_str(), dir.Join("link").c_str()), 0);
    EXPECT_EQ(*ReadSecretFile(dir.Join("link"), log), "shared\n");
    EXPECT_EQ(Mode(theirs), 0644u);
  }
  EXPECT_TRUE(lines->Get().empty());
}

TEST(ReadFull, GathersShortReadsAndFailsAtTheEndOfTheStream) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  // What two writes put in is read across their border.
  ASSERT_TRUE(WriteFull(p[1], "abc"));
  ASSERT_TRUE(WriteFull(p[1], "defg"));
  ::close(p[1]);
  char got[6] = {};
  ASSERT_TRUE(ReadFull(p[0], got, 6));
  EXPECT_EQ(std::string(got, 6), "abcdef");
  // One byte is left: two are more than the stream holds.
  EXPECT_FALSE(ReadFull(p[0], got, 2));
  ::close(p[0]);
}

// A project's own files come from outside: nothing but a regular file of
// bounded size inside the given folder is read, and nothing blocks.
TEST(ReadRegularFile, ReadsOnlyBoundedRegularFilesInsideTheFolder) {
  TempDir root, away;
  root.Write("app/package.json", "{}");
  const std::string outside = away.Write("secret.json", "{\"token\":1}");
  ASSERT_EQ(::mkfifo(root.Join("app/fifo.json").c_str(), 0600), 0);
  ASSERT_EQ(::symlink("/dev/zero", root.Join("app/zero.json").c_str()), 0);
  ASSERT_EQ(::symlink(outside.c_str(), root.Join("app/out.json").c_str()), 0);
  ASSERT_EQ(::symlink("package.json", root.Join("app/in.json").c_str()), 0);
  root.Write("app/big.json", std::string(2048, ' '));
  char* real = ::realpath(root.path().c_str(), nullptr);
  ASSERT_NE(real, nullptr);
  const std::string within = real;
  ::free(real);

  struct Case {
    const char* name;
    std::string within;
    std::string want;  // the content, or the end of the error's text
    bool ok;
  } cases[] = {
      {"package.json", within, "{}", true},
      {"in.json", within, "{}", true},
      {"out.json", "", "{\"token\":1}", true},
      {"out.json", within, "leads out of " + within, false},
      {"fifo.json", within, "not a regular file", false},
      {"zero.json", "", "not a regular file", false},
      {"big.json", within, "file is larger than 1024 bytes", false},
      {"missing.json", within, "no such file or directory", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " within " + c.within);
    auto got = ReadRegularFile(root.Join(std::string("app/") + c.name), 1024, c.within);
    ASSERT_EQ(got.has_value(), c.ok) << (got ? *got : got.error().message());
    if (c.ok) {
      EXPECT_EQ(*got, c.want);
    } else {
      EXPECT_TRUE(HasSuffix(ToLower(got.error().message()), ToLower(c.want))) << got.error().message();
    }
  }
  EXPECT_TRUE(ReadRegularFile(root.Join("app/missing.json"), 1024).error().Is(kNotFound));

  // Read under its own name only: a link, even to a file beside it, is refused.
  EXPECT_EQ(*ReadRegularFileHere(root.Join("app/package.json"), 1024), "{}");
  for (const char* link : {"in.json", "out.json"}) {
    auto got = ReadRegularFileHere(root.Join(std::string("app/") + link), 1024);
    ASSERT_FALSE(got) << link;
    EXPECT_TRUE(got.error().message().ends_with("not a regular file")) << got.error().message();
  }
  EXPECT_TRUE(ReadRegularFileHere(root.Join("app/missing.json"), 1024).error().Is(kNotFound));
}

}  // namespace
}  // namespace quenlor::base
