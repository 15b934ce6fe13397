#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "desktop/toolchain/immutable_testutil.h"
#include "desktop/toolchain/toolchain.h"
#include "pkg/base/file.h"
#include "testsupport/tempdir.h"

namespace quenlor::desktop::toolchain {
namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;

std::string Read(const std::string& path) {
  auto s = base::ReadFile(path);
  return s ? *s : "<" + s.error().message() + ">";
}

TEST(PlaceExtractedDir, UnwrapsOnlyALoneTopFolder) {
  struct Case {
    const char* name;
    std::vector<std::string> files;  // under the source
    std::vector<std::string> want;   // under the destination
  };
  const Case cases[] = {
      {"lone folder", {"ollama-0.1/bin/ollama", "ollama-0.1/lib/x.so"}, {"bin/ollama", "lib/x.so"}},
      {"two entries", {"bin/ollama", "lib/x.so"}, {"bin/ollama", "lib/x.so"}},
      {"folder and file", {"top/bin/ollama", "README"}, {"top/bin/ollama", "README"}},
      {"one file", {"ollama"}, {"ollama"}},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    for (const auto& f : c.files) tmp.Write("src/" + f, f);
    const std::string dest = tmp.Join("tc/deep/ollama");  // parents missing
    ASSERT_TRUE(PlaceExtractedDir(tmp.Join("src"), dest)) << c.name;
    for (size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_EQ(Read(base::JoinPath(dest, c.want[i])), c.files[i]) << c.name;
    }
    size_t count = 0;
    for (auto it = fs::recursive_directory_iterator(dest); it != fs::recursive_directory_iterator(); ++it) {
      if (it->is_regular_file()) ++count;
    }
    EXPECT_EQ(count, c.want.size()) << c.name;
  }
}

TEST(PlaceExtractedDir, ReplacesTheDestinationWholeAndLeavesItsSiblings) {
  TempDir tmp;
  tmp.Write("tc/ollama/bin/ollama", "old");
  tmp.Write("tc/ollama/lib/only-in-old.so", "old");
  tmp.Write("tc/ollama-models/manifests/m", "model");
  // A link in the old folder is removed, not followed.
  tmp.Write("elsewhere/keep", "keep");
  ASSERT_EQ(::symlink(tmp.Join("elsewhere").c_str(), tmp.Join("tc/ollama/link").c_str()), 0);
  tmp.Write("x/top/bin/ollama", "new");

  ASSERT_TRUE(PlaceExtractedDir(tmp.Join("x"), tmp.Join("tc/ollama")));
  EXPECT_EQ(Read(tmp.Join("tc/ollama/bin/ollama")), "new");
  EXPECT_FALSE(base::ExistsNoFollow(tmp.Join("tc/ollama/lib")));
  EXPECT_FALSE(base::ExistsNoFollow(tmp.Join("tc/ollama/link")));
  EXPECT_EQ(Read(tmp.Join("elsewhere/keep")), "keep");
  EXPECT_EQ(Read(tmp.Join("tc/ollama-models/manifests/m")), "model");
  EXPECT_FALSE(base::ExistsNoFollow(tmp.Join("x/top")));  // renamed, not copied
}

TEST(PlaceExtractedDir, CopiesWhenTheFolderCannotBeRenamedAcrossFileSystems) {
  struct stat shm {
  }, here{};
  TempDir tmp;
  if (::stat("/dev/shm", &shm) != 0 || ::stat(tmp.path().c_str(), &here) != 0 || shm.st_dev == here.st_dev) {
    GTEST_SKIP() << "no second file system at /dev/shm";
  }
  char tmpl[] = "/dev/shm/quenlor-place-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string src = tmpl;
  base::MkdirAll(src + "/top/bin");
  base::MkdirAll(src + "/top/lib/sub");
  ASSERT_TRUE(base::WriteFileAtomic(src + "/top/bin/ollama", "#!/bin/sh\n", 0755));
  ASSERT_TRUE(base::WriteFileAtomic(src + "/top/lib/sub/a.so.1", "lib", 0644));
  ASSERT_EQ(::symlink("a.so.1", (src + "/top/lib/sub/a.so").c_str()), 0);

  const std::string dest = tmp.Join("tc/ollama");
  auto st = PlaceExtractedDir(src, dest);
  std::error_code ec;
  fs::remove_all(src, ec);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(Read(dest + "/bin/ollama"), "#!/bin/sh\n");
  struct stat exe {};
  ASSERT_EQ(::stat((dest + "/bin/ollama").c_str(), &exe), 0);
  EXPECT_EQ(exe.st_mode & 0777, 0755u);
  EXPECT_EQ(Read(dest + "/lib/sub/a.so.1"), "lib");
  // A link stays a link, pointing where it did.
  std::error_code lec;
  EXPECT_EQ(fs::read_symlink(dest + "/lib/sub/a.so", lec).string(), "a.so.1");
  EXPECT_EQ(Read(dest + "/lib/sub/a.so"), "lib");
}

// Waits for the next opening of a watched folder; false at the deadline.
bool NextOpen(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 10000) != 1) return false;
  alignas(inotify_event) char buf[4096];
  return ::read(fd, buf, sizeof buf) > 0;
}

TEST(PlaceExtractedDir, RetriesARemovalThatIsRefusedForAMoment) {
  TempDir tmp;
  tmp.Write("tc/ollama/held/file", "old");
  tmp.Write("x/top/bin/ollama", "new");
  Immutable held(tmp.Join("tc/ollama/held"));
  if (!held.set) GTEST_SKIP() << NoImmutable("the retry of a removal refused for a moment");

  // The folder stays refused until the second attempt to remove it has
  // begun (its second listing), so the first attempt surely failed.
  int in = ::inotify_init1(IN_CLOEXEC);
  ASSERT_GE(in, 0);
  ASSERT_GE(::inotify_add_watch(in, held.path.c_str(), IN_OPEN), 0);
  std::thread release([&] {
    if (NextOpen(in) && NextOpen(in)) SetImmutable(held.path, false);
  });
  auto st = PlaceExtractedDir(tmp.Join("x"), tmp.Join("tc/ollama"));
  release.join();
  ::close(in);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(Read(tmp.Join("tc/ollama/bin/ollama")), "new");
  EXPECT_FALSE(base::ExistsNoFollow(tmp.Join("tc/ollama/held")));
}

TEST(MoveOllamaAside, KeepsThePreviousServerAsideAndPlacesTheNewOne) {
  TempDir tmp;
  tmp.Write("tc/ollama/bin/ollama", "current");
  tmp.Write("tc/ollama.prev/bin/ollama", "before last");
  tmp.Write("staged/x/bin/ollama", "new");
  tmp.Write("staged/x/lib/libggml.so", "lib");
  ASSERT_TRUE(MoveOllamaAside(tmp.Join("tc/ollama.prev"), tmp.Join("tc/ollama"), tmp.Join("staged/x")));
  EXPECT_EQ(Read(tmp.Join("tc/ollama/bin/ollama")), "new");
  EXPECT_EQ(Read(tmp.Join("tc/ollama.prev/bin/ollama")), "current");
}

TEST(MoveOllamaAside, GivesUpOnALiveFolderThatStaysLockedAndTouchesNothingElse) {
  TempDir tmp;
  tmp.Write("tc/ollama/bin/ollama", "current");
  tmp.Write("tc/ollama.prev/bin/ollama", "before last");
  tmp.Write("staged/x/bin/ollama", "new");
  tmp.Write("staged/x/lib/libggml.so", "lib");
  Immutable locked(tmp.Join("tc/ollama"));
  if (!locked.set) GTEST_SKIP() << NoImmutable("giving up on a live folder that can't be moved aside");

  auto st = MoveOllamaAside(tmp.Join("tc/ollama.prev"), tmp.Join("tc/ollama"), tmp.Join("staged/x"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "move the old Ollama aside: rename " + tmp.Join("tc/ollama") + ": operation not permitted");
  EXPECT_EQ(Read(tmp.Join("tc/ollama/bin/ollama")), "current");
  EXPECT_EQ(Read(tmp.Join("staged/x/bin/ollama")), "new");
  EXPECT_FALSE(base::ExistsNoFollow(tmp.Join("tc/ollama.prev")));  // the version before last is gone
}

}  // namespace
}  // namespace quenlor::desktop::toolchain
