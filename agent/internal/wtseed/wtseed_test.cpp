#include "agent/internal/wtseed/wtseed.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>

#include "agent/internal/git/git_test_support.h"
#include "testsupport/log_records.h"
#include "testsupport/tempdir.h"

namespace quenlor::wtseed {
namespace {
namespace fs = std::filesystem;
using git::testing::Commit;
using git::testing::Git;
using git::testing::ReadFile;
using git::testing::WriteFile;
using namespace std::chrono_literals;

/// Sets the modification times of the path and everything below it to two
/// minutes ago, so that nothing counts as being written.
void Age(const std::string& path, std::chrono::seconds ago = 120s) {
  const auto when = std::chrono::system_clock::now() - ago;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
  const struct timespec t = {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
  const struct timespec times[2] = {t, t};
  std::error_code ec;
  if (fs::is_directory(fs::symlink_status(path, ec))) {
    for (fs::recursive_directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
      ::utimensat(AT_FDCWD, it->path().c_str(), times, AT_SYMLINK_NOFOLLOW);
    }
  }
  ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

mode_t Mode(const std::string& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

/// Whether this machine's temporary folder has copy-on-write clones.
bool ClonesHere(const testsupport::TempDir& tmp) {
  const std::string a = tmp.Write("probe-a", "x");
  const bool ok = cloneFile(a, tmp.Join("probe-b")).has_value();
  fs::remove(tmp.Join("probe-b"));
  fs::remove(a);
  return ok;
}

class Wtseed : public git::testing::GitTest {
 protected:
  void SetUp() override {
    GitTest::SetUp();
    project_ = Folder("p", true);
    WriteFile(project_ + "/.gitignore", "node_modules/\nbuild/\n.venv/\n.gradle/\n.env\ncache/\n");
    Git(project_, {"add", ".gitignore"});
    Git(project_, {"commit", "-q", "-m", "ignores"});
    worktree_ = root_ + "/.quenlor/worktrees/p/chat1";
    Git(project_, {"worktree", "add", "-q", "-b", "chat1", worktree_});
  }
  /// Stand-ins for the kernel's clone and sharing on file systems without
  /// them: a clone copies the bytes, sharing compares them; both record.
  FileOps FakeOps() {
    FileOps ops;
    ops.clone = [this](const std::string& src, const std::string& dst) -> base::Status {
      std::lock_guard l(mu_);
      cloned_.push_back(dst);
      std::error_code ec;
      if (!fs::copy_file(src, dst, ec)) return base::Fail(ec.message());
      ::chmod(dst.c_str(), Mode(src));
      return base::Ok();
    };
    ops.share = [this](const std::string& src, const std::string& dst) -> base::Result<bool> {
      std::lock_guard l(mu_);
      shared_.push_back(dst);
      return ReadFile(src) == ReadFile(dst);
    };
    return ops;
  }

  std::string project_, worktree_;
  std::mutex mu_;
  std::vector<std::string> cloned_, shared_;
};

TEST_F(Wtseed, CandidatesAreWholeIgnoredFoldersOutsideSkippedOnes) {
  WriteFile(project_ + "/node_modules/a/index.js", "x");
  WriteFile(project_ + "/.env", "SECRET=1\n");
  WriteFile(project_ + "/.gradle/caches/x.bin", "x");
  Commit(project_, "android/build.gradle", "// app\n", "android");
  WriteFile(project_ + "/android/.gradle/cache/y.bin", "y");
  WriteFile(project_ + "/cache/my folder/z", "z");
  fs::create_directories(project_ + "/build");  // empty: not reported
  auto got = Candidates(project_);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, (std::vector<std::string>{"cache", "node_modules"}));

  auto none = Candidates(tmp_.Join("missing"));
  EXPECT_FALSE(none);
}

TEST_F(Wtseed, TheWorktreeMustLieOutsideTheProjectsFiles) {
  const std::string inside = "the worktree can't be the project or inside its files";
  const struct {
    std::string worktree;
    std::string refusal;
  } cases[] = {
      {project_, inside},
      {project_ + "/", inside},
      {project_ + "/sub/wt", inside},
      {project_ + "/../p/src", inside},
      {root_, "the worktree can't hold the project"},
      {project_ + "/.quenlor/worktrees/chat2", ""},
      {worktree_, ""},
  };
  const FileOps fake = FakeOps();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.worktree);
    fs::create_directories(c.worktree);
    const SeedResult r = Seed(project_, c.worktree, fake);
    if (!c.refusal.empty()) {
      ASSERT_FALSE(r.status);
      EXPECT_EQ(r.status.error().message(), c.refusal);
    } else {
      EXPECT_TRUE(r.status) << r.status.error().message();
    }
  }
}

TEST_F(Wtseed, SeedClonesIgnoredFoldersTheWorktreeLacks) {
  WriteFile(project_ + "/node_modules/pkg/index.js", "module.exports = 1;\n");
  WriteFile(project_ + "/node_modules/.bin/tool", "#!/bin/sh\n");
  ::chmod((project_ + "/node_modules/.bin/tool").c_str(), 0755);
  fs::create_symlink("../pkg/index.js", project_ + "/node_modules/.bin/link");
  WriteFile(project_ + "/node_modules/pkg/.gradle/big", "never entered");
  WriteFile(project_ + "/.venv/pyvenv.cfg", "home = /usr/bin\n");
  WriteFile(project_ + "/build/out.o", "object");
  WriteFile(project_ + "/cache/c", "c");
  WriteFile(worktree_ + "/cache/mine", "the worktree's own");
  Age(project_);
  // Still being written.
  WriteFile(project_ + "/build/new.o", "fresh");
  const std::string before = ReadFile(project_ + "/node_modules/pkg/index.js");

  const SeedResult r = Seed(project_, worktree_, FakeOps());
  ASSERT_TRUE(r.status) << r.status.error().message();
  EXPECT_EQ(r.cloned, std::vector<std::string>{"node_modules"});
  EXPECT_EQ(r.skipped, (SkipMap{{".venv", "holds pyvenv.cfg (tied to its location)"},
                                {"build", "being written right now"},
                                {"cache", "already in the worktree"}}));
  EXPECT_EQ(ReadFile(worktree_ + "/node_modules/pkg/index.js"), before);
  EXPECT_EQ(Mode(worktree_ + "/node_modules/.bin/tool"), 0755u);
  EXPECT_EQ(fs::read_symlink(worktree_ + "/node_modules/.bin/link"), "../pkg/index.js");
  EXPECT_FALSE(fs::exists(worktree_ + "/node_modules/pkg/.gradle"));
  EXPECT_EQ(ReadFile(worktree_ + "/cache/mine"), "the worktree's own");
  EXPECT_FALSE(fs::exists(worktree_ + "/cache/c"));
  // Nothing of the probe or of the temporary folders is left behind.
  for (const auto& e : fs::directory_iterator(worktree_)) {
    const std::string name = e.path().filename().string();
    EXPECT_EQ(name.find("probe"), std::string::npos) << name;
    EXPECT_EQ(name.find("seeding"), std::string::npos) << name;
  }
  // The worktree's git status is clean: only ignored folders were added.
  EXPECT_EQ(Git(worktree_, {"status", "--porcelain"}), "");
}

TEST_F(Wtseed, ShareMatchesSizeModeAndContent) {
  const std::string same(20000, 's');
  std::string other = same;
  other[100] = 'o';
  const struct {
    std::string name;
    std::string proj, wt;
    mode_t proj_mode, wt_mode;
    bool shared;
  } files[] = {
      {"small", std::string(16383, 'a'), std::string(16383, 'a'), 0644, 0644, false},
      {"exact", std::string(16384, 'b'), std::string(16384, 'b'), 0644, 0644, true},
      {"mode", same, same, 0644, 0755, false},
      {"bytes", same, other, 0644, 0644, false},
      {"sizes", same, same + "x", 0644, 0644, false},
      {"deep/er/file", same, same, 0600, 0600, true},
      {".gradle/never", same, same, 0644, 0644, false},
  };
  for (const auto& f : files) {
    WriteFile(project_ + "/node_modules/" + f.name, f.proj);
    WriteFile(worktree_ + "/node_modules/" + f.name, f.wt);
    ::chmod((project_ + "/node_modules/" + f.name).c_str(), f.proj_mode);
    ::chmod((worktree_ + "/node_modules/" + f.name).c_str(), f.wt_mode);
  }
  // Only in the worktree: the main checkout has no such folder.
  WriteFile(worktree_ + "/build/x", same);
  // Tied to its location in the worktree only.
  WriteFile(project_ + "/.venv/lib/big", same);
  WriteFile(worktree_ + "/.venv/lib/big", same);
  WriteFile(worktree_ + "/.venv/pyvenv.cfg", "home = /usr/bin\n");
  Age(project_);
  Age(worktree_);
  // A folder whose newest entry changed 30 seconds ago.
  WriteFile(project_ + "/cache/big", same);
  WriteFile(worktree_ + "/cache/big", same);
  Age(project_ + "/cache", 30s);
  Age(worktree_ + "/cache", 30s);

  const FileOps fake = FakeOps();
  ShareResult r = Share(project_, worktree_, fake);
  ASSERT_TRUE(r.status) << r.status.error().message();
  EXPECT_TRUE(r.seeded.empty());
  EXPECT_EQ(r.shared_files, 2u);
  EXPECT_EQ(r.shared_bytes, 16384u + 20000u);
  EXPECT_EQ(r.skipped, (SkipMap{{".venv", "holds pyvenv.cfg (tied to its location)"},
                                {"build", "not in the main checkout"},
                                {"cache", "being written right now"}}));
  // Only files of the same size and mode were offered for sharing: the
  // content check is the kernel's (the stand-in compares bytes).
  std::vector<std::string> offered;
  for (const auto& p : shared_) offered.push_back(fs::path(p).lexically_relative(worktree_ + "/node_modules").string());
  std::sort(offered.begin(), offered.end());
  EXPECT_EQ(offered, (std::vector<std::string>{"bytes", "deep/er/file", "exact"}));
  for (const auto& f : files) {
    SCOPED_TRACE(f.name);
    EXPECT_EQ(ReadFile(worktree_ + "/node_modules/" + f.name), f.wt);
    EXPECT_EQ(ReadFile(project_ + "/node_modules/" + f.name), f.proj);
  }

  // A minute later the folder is shared too.
  Age(project_ + "/cache");
  Age(worktree_ + "/cache");
  shared_.clear();
  r = Share(project_, worktree_, fake);
  ASSERT_TRUE(r.status) << r.status.error().message();
  EXPECT_EQ(r.shared_files, 3u);
  EXPECT_EQ(r.skipped.count("cache"), 0u);
}

// The kernel's own clone and sharing on this machine's temporary folder:
// where it has them they are used, where it has none every step says so
// and nothing is changed.
TEST_F(Wtseed, RealFileSystem) {
  const bool clones = ClonesHere(tmp_);
  const std::string same(70000, 'k');
  std::string other = same;
  other[69999] = 'j';
  const std::string a = tmp_.Write("a", same), b = tmp_.Write("b", same), c = tmp_.Write("c", other);
  auto equal = shareFile(a, b);
  auto differ = shareFile(a, c);
  if (clones) {
    ASSERT_TRUE(equal) << equal.error().message();
    EXPECT_TRUE(*equal);
    ASSERT_TRUE(differ) << differ.error().message();
    EXPECT_FALSE(*differ);
  } else {
    ASSERT_FALSE(equal);
    EXPECT_TRUE(IsUnsupported(equal.error())) << equal.error().message();
    ASSERT_FALSE(differ);
    EXPECT_TRUE(IsUnsupported(differ.error())) << differ.error().message();
  }
  EXPECT_EQ(ReadFile(b), same);
  EXPECT_EQ(ReadFile(c), other);

  auto cloned = cloneFile(a, tmp_.Join("d"));
  EXPECT_EQ(cloned.has_value(), clones);
  EXPECT_EQ(fs::exists(tmp_.Join("d")), clones);
  if (clones) {
    EXPECT_EQ(ReadFile(tmp_.Join("d")), same);
  }
  // Never over an existing file.
  EXPECT_FALSE(cloneFile(a, c));
  EXPECT_EQ(ReadFile(c), other);

  WriteFile(project_ + "/node_modules/x/big", same);
  WriteFile(worktree_ + "/cache/big", other);
  WriteFile(project_ + "/cache/big", same);
  Age(project_);
  Age(worktree_);
  const SeedResult seeded = Seed(project_, worktree_);
  ShareResult shared = Share(project_, worktree_);
  if (clones) {
    ASSERT_TRUE(seeded.status) << seeded.status.error().message();
    EXPECT_EQ(seeded.cloned, std::vector<std::string>{"node_modules"});
    EXPECT_EQ(ReadFile(worktree_ + "/node_modules/x/big"), same);
    ASSERT_TRUE(shared.status) << shared.status.error().message();
    // The clone's file shares again; the different one never does.
    EXPECT_EQ(shared.shared_files, 1u);
  } else {
    ASSERT_FALSE(seeded.status);
    EXPECT_TRUE(IsUnsupported(seeded.status.error()));
    EXPECT_EQ(seeded.status.error().message(), "copy-on-write clones not supported here");
    ASSERT_FALSE(shared.status);
    EXPECT_TRUE(IsUnsupported(shared.status.error()));
    EXPECT_FALSE(fs::exists(worktree_ + "/node_modules"));
  }
  EXPECT_EQ(ReadFile(worktree_ + "/cache/big"), other);
  EXPECT_EQ(Git(worktree_, {"status", "--porcelain"}), "");
}

TEST_F(Wtseed, WorktreesOneAndTwoLevelsDeep) {
  const std::string grouped = root_ + "/.quenlor/worktrees/group/chat2";
  Git(project_, {"worktree", "add", "-q", "-b", "chat2", grouped});
  fs::create_directories(root_ + "/.quenlor/worktrees/empty/nothing");
  const std::string other = Folder("q", true);
  // A repository of its own in the store (its common folder is its own .git).
  const std::string lone = root_ + "/.quenlor/worktrees/lone";
  Git(root_, {"init", "-q", lone});
  const auto got = Worktrees(root_);
  const std::string proj = fs::canonical(project_).string();
  EXPECT_EQ(got, (std::map<std::string, std::string>{{grouped, proj}, {lone, fs::canonical(lone).string()}, {worktree_, proj}}));
  EXPECT_TRUE(Worktrees(tmp_.Join("nowhere")).empty());
  (void)other;
}

TEST_F(Wtseed, MigrationRunsOnceAndWritesItsMarker) {
  auto records = std::make_shared<testsupport::LogRecords>();
  const base::Logger log(records);
  const std::string marker = tmp_.Join("config/wtseed-migrated");
  WriteFile(project_ + "/node_modules/big", std::string(30000, 'm'));
  WriteFile(worktree_ + "/node_modules/big", std::string(30000, 'm'));
  Age(project_);
  Age(worktree_);

  // A daemon that stops first migrates nothing and leaves the marker for later.
  base::Stop stopped;
  stopped.Raise();
  const FileOps fake = FakeOps();
  MigrateExisting(root_, marker, log, &stopped, fake);
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_TRUE(shared_.empty());
  EXPECT_TRUE(records->Entries().empty());

  const bool clones = ClonesHere(tmp_);
  MigrateExisting(root_, marker, log);
  if (clones) {
    EXPECT_EQ(records->Count(base::Level::Info, "worktree migrated"), 1);
  } else {
    EXPECT_TRUE(records->Has(base::Level::Debug, "worktree migrate: no copy-on-write here"));
  }
  ASSERT_EQ(records->Count(base::Level::Info, "worktree migration done"), 1);
  const std::string text = ReadFile(marker);
  EXPECT_TRUE(std::regex_match(text, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)\n)"))) << text;
  EXPECT_EQ(Mode(marker), 0600u);

  // With the marker present nothing runs.
  const size_t seen = records->Entries().size();
  MigrateExisting(root_, marker, log, nullptr, fake);
  EXPECT_EQ(records->Entries().size(), seen);
  EXPECT_TRUE(shared_.empty());

  // Where sharing works the migration reports what it shared.
  fs::remove(marker);
  MigrateExisting(root_, marker, log, nullptr, fake);
  auto migrated = records->Attrs("worktree migrated");
  ASSERT_FALSE(migrated.empty());
  EXPECT_EQ(migrated.back()["worktree"], worktree_);
  EXPECT_EQ(migrated.back()["shared_files"], "1");
  EXPECT_EQ(migrated.back()["shared_mb"], "0");
  auto done = records->Attrs("worktree migration done");
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(done.back()["shared_files"], "1");
  EXPECT_TRUE(fs::exists(marker));
}

TEST_F(Wtseed, SeedAsyncOnlyLogs) {
  auto records = std::make_shared<testsupport::LogRecords>();
  const base::Logger log(records);
  WriteFile(project_ + "/node_modules/pkg/index.js", "x");
  Age(project_);
  const bool clones = ClonesHere(tmp_);
  SeedAsync(project_, worktree_, log);
  SeedAsync(project_, project_ + "/inside", log);
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] {
        return records->Has(base::Level::Warn, "worktree seed failed") &&
               (records->Has(base::Level::Info, "worktree seeded") ||
                records->Has(base::Level::Debug, "worktree seed: no copy-on-write here"));
      },
      30s));
  auto failed = records->Attrs("worktree seed failed");
  EXPECT_EQ(failed[0]["worktree"], project_ + "/inside");
  EXPECT_EQ(failed[0]["err"], "the worktree can't be the project or inside its files");
  if (clones) {
    auto seeded = records->Attrs("worktree seeded");
    EXPECT_EQ(seeded[0]["cloned"], "[node_modules]");
  } else {
    EXPECT_EQ(records->Attrs("worktree seed: no copy-on-write here")[0]["worktree"], worktree_);
  }
}

}  // namespace
}  // namespace quenlor::wtseed
