// The engine on real fixture trees: the guard's refusals, removal that never
// follows a link, the bounded size walk, the cache kinds' scan and clean with
// a tool command run as a real program, and the temporary-files rule.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "agent/internal/cleanup/cleanup.h"
#include "agent/internal/cleanup/cleanup_test_support.h"
#include "agent/internal/cleanup/internal.h"

namespace quenlor::cleanup {
namespace {

namespace fs = std::filesystem;

using testing::Age;
using testing::AgeTree;

class CleanupTest : public testing::HomeTest {
 protected:
  void SetUp() override {
    HomeTest::SetUp();
    env_.TempDirs = {};
    env_.Protected = {home_, home_ + "/Projects", home_ + "/.config/quenlor"};
  }
  std::string File(const std::string& rel, size_t bytes) {
    const std::string p = home_ + "/" + rel;
    fs::create_directories(fs::path(p).parent_path());
    std::ofstream(p) << std::string(bytes, 'x');
    return p;
  }
};

TEST_F(CleanupTest, TheGuardRefusesWhatIsNoCacheOfItsOwn) {
  const std::string cache = home_ + "/.cache/tool";
  File(".cache/tool/a/blob", 10);
  File(".cache/tool/repo/.git/HEAD", 1);
  File("elsewhere/x", 1);
  fs::create_directory_symlink(home_ + "/elsewhere", cache + "/link");
  fs::create_directory_symlink(home_, cache + "/homelink");
  fs::create_directories(cache + "/inner/files");
  env_.Protected.push_back(cache + "/inner/files");
  const std::string tmpDir = home_ + "/tmp";
  fs::create_directories(tmpDir);
  env_.TempDirs = {tmpDir};
  struct Case {
    std::vector<std::string> roots;
    std::string path, want;  // want "" passes
  } cases[] = {
      {{cache}, "relative/path", "not an absolute path"},
      {{cache}, "/", "refusing a top-level folder"},
      {{cache}, "/home", "refusing a top-level folder"},
      {{home_}, home_, "refusing a top-level folder"},
      {{home_}, tmpDir, "refusing the temp folder itself"},
      {{cache}, cache + "/link", "is a symlink"},
      {{cache}, cache + "/link/x", "outside the cache's own folder"},
      {{cache}, home_ + "/elsewhere", "outside the cache's own folder"},
      {{"/"}, cache + "/a", "outside the cache's own folder"},
      {{cache}, cache + "/inner", "would delete a protected folder (" + cache + "/inner/files)"},
      {{cache}, cache + "/repo", "holds a git repository"},
      {{cache}, cache + "/a/../a", ""},
      {{cache}, cache + "/a", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto g = Guard(env_, c.roots, c.path);
    if (c.want.empty()) {
      ASSERT_TRUE(g) << g.error().message();
      EXPECT_EQ(g->path, fs::path(c.path).lexically_normal().string());
    } else {
      ASSERT_FALSE(g);
      EXPECT_EQ(g.error().message(), c.want);
    }
  }
}

TEST_F(CleanupTest, RemovalDeletesLinksAndNeverWhatTheyPointAt) {
  const std::string cache = home_ + "/.cache/tool";
  const std::string outside = File("keep/precious.txt", 5);
  File(".cache/tool/pkg/a/b/c.bin", 100);
  fs::create_symlink(outside, cache + "/pkg/a/to-file");
  fs::create_directory_symlink(home_ + "/keep", cache + "/pkg/a/to-dir");
  // A read-only folder, as module caches make them.
  ::chmod((cache + "/pkg/a/b").c_str(), 0555);

  ASSERT_TRUE(Remove(env_, {cache}, cache + "/pkg"));
  EXPECT_FALSE(fs::exists(cache + "/pkg"));
  EXPECT_TRUE(fs::exists(outside));

  // A link in the way of the checked path leads outside and is refused; the
  // message names the path as handed over.
  fs::create_directory_symlink(home_ + "/keep", cache + "/sneaky");
  auto st = Remove(env_, {cache}, cache + "/sneaky/precious.txt");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), cache + "/sneaky/precious.txt: outside the cache's own folder");
  EXPECT_TRUE(fs::exists(outside));
  // Gone already is no failure.
  EXPECT_TRUE(SafePaths(env_, {cache}, {cache + "/pkg", cache + "/sneaky", cache + "/./sneaky/.."}) ==
              std::vector<std::string>{cache});
}

TEST_F(CleanupTest, SizesCountRegularFilesOnlyAndStopAtTheDeadline) {
  File("t/a", 1000);
  File("t/sub/b", 234);
  fs::create_symlink(File("big", 100000), home_ + "/t/link");
  Size s = SizeOf(ctx_, home_ + "/t", BudgetFromNow());
  EXPECT_EQ(s.bytes, 1234u);
  EXPECT_FALSE(s.partial);
  s = SizeOf(ctx_, home_ + "/t", Clock::now() - std::chrono::seconds(1));
  EXPECT_TRUE(s.partial);
  EXPECT_EQ(s.bytes, 0u);
  base::Stop stopped;
  stopped.Raise();
  EXPECT_TRUE(SizeOf(stopped, home_ + "/t", BudgetFromNow()).partial);
}

TEST(SummarizeErrs, KeepsTwoAndCountsTheRest) {
  EXPECT_EQ(SummarizeErrs({}), "");
  EXPECT_EQ(SummarizeErrs({"a"}), "a");
  EXPECT_EQ(SummarizeErrs({"a", "b"}), "a; b");
  EXPECT_EQ(SummarizeErrs({"a", "b", "c", "d"}), "a; b; and 2 more");
}

TEST_F(CleanupTest, ScanAndCleanWalkTheKindsWithARealToolCommand) {
  // A go of our own: it names its cache and cleans it as the real one does.
  const std::string gocache = home_ + "/gocache";
  File("gocache/00/obj", 4000);
  const std::string bin = home_ + "/bin";
  fs::create_directories(bin);
  std::ofstream(bin + "/go") << "#!/bin/sh\n"
                                "if [ \"$1\" = env ]; then echo '" + gocache + "'; exit 0; fi\n"
                                "if [ \"$1\" = clean ]; then rm -rf '" + gocache + "'/*; exit 0; fi\nexit 2\n";
  fs::permissions(bin + "/go", fs::perms::owner_all);
  Env real = New("", "");
  env_.Output = real.Output;
  env_.Run = real.Run;
  env_.LookPath = [bin](const std::string& name) -> base::Result<std::string> {
    if (fs::exists(bin + "/" + name)) return bin + "/" + name;
    return base::Fail("executable \"" + name + "\" not found in PATH");
  };
  File(".npm/_cacache/index/x", 300);
  File(".npm/_npx/y", 200);
  File(".npm/other", 50000);  // not part of the cache kind's paths
  vars_["XDG_CACHE_HOME"] = home_ + "/xdg";
  File("xdg/pip/http/z", 700);
  File(".gradle/caches/modules/m.jar", 9000);
  std::set<std::string> running{"gradledaemon"};
  env_.Running = [&running] { return running; };

  std::vector<Item> items = Scan(ctx_, env_);
  std::vector<std::string> ids;
  for (const Item& i : items) ids.push_back(i.ID + "=" + std::to_string(i.Bytes) + ":" + i.InUse);
  EXPECT_EQ(ids, (std::vector<std::string>{"gradle-cache=9000:A Gradle build is running", "go-build-cache=4000:",
                                           "python-cache=700:", "npm-cache=500:"}));

  std::vector<Result> res =
      Clean(ctx_, env_, {"python-cache", "gradle-cache", "npm-cache", "go-build-cache", "xcode-derived-data",
                         "no-such", "npm-cache"});
  ASSERT_EQ(res.size(), 6u);
  EXPECT_EQ(res[0].ID, "go-build-cache");
  EXPECT_EQ(res[0].Freed, 4000u);
  EXPECT_EQ(res[0].Err, "");
  EXPECT_EQ(res[1].ID, "npm-cache");
  EXPECT_EQ(res[1].Freed, 500u);
  EXPECT_EQ(res[2].ID, "python-cache");
  EXPECT_EQ(res[2].Freed, 700u);
  EXPECT_EQ(res[3].ID, "gradle-cache");
  EXPECT_EQ(res[3].Skipped, "A Gradle build is running");
  EXPECT_EQ(res[3].Freed, 0u);
  // A macOS kind on Linux is as unknown as a made-up one.
  std::set<std::string> unknown{res[4].ID + ":" + res[4].Err, res[5].ID + ":" + res[5].Err};
  EXPECT_EQ(unknown, (std::set<std::string>{"xcode-derived-data:unknown kind", "no-such:unknown kind"}));
  EXPECT_TRUE(fs::exists(home_ + "/.npm/other"));
  EXPECT_TRUE(fs::exists(home_ + "/.gradle/caches/modules/m.jar"));

  // Without the tool the kind's command fails and says why.
  fs::remove(bin + "/go");
  res = Clean(ctx_, env_, {"go-build-cache"});
  ASSERT_EQ(res.size(), 1u);
  EXPECT_EQ(res[0].Err, "executable \"go\" not found in PATH");
  EXPECT_FALSE(Supported(env_, "xcode-derived-data"));
  EXPECT_TRUE(Supported(env_, "metro-cache"));
}

TEST_F(CleanupTest, TemporaryFilesOldUnheldAndWithoutRepositories) {
  const std::string t = home_ + "/tmpdir";
  fs::create_directories(t);
  env_.TempDirs = {t};
  File("tmpdir/old.log", 10);
  File("tmpdir/oldtree/a/b", 20);
  File("tmpdir/fresh.log", 30);
  File("tmpdir/com.apple.thing", 40);
  File("tmpdir/held/deep/file", 50);
  File("tmpdir/repo/x/y/.git/HEAD", 60);
  File("tmpdir/held-not/z", 70);
  for (const char* n : {"old.log", "oldtree", "com.apple.thing", "held", "repo", "held-not"})
    AgeTree(t + "/" + n, std::chrono::hours(30));
  bool reliable = true;
  env_.OpenUnder = [&](const std::vector<std::string>& dirs) {
    EXPECT_EQ(dirs, std::vector<std::string>{t});
    return std::make_pair(std::set<std::string>{t + "/held/deep/file"}, reliable);
  };
  const Kind* temp = nullptr;
  for (const Kind& k : Kinds())
    if (k.ID == "temp-files") temp = &k;
  ASSERT_NE(temp, nullptr);
  auto [roots, paths] = temp->Paths(ctx_, env_);
  EXPECT_EQ(roots, std::vector<std::string>{t});
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<std::string>{t + "/held-not", t + "/old.log", t + "/oldtree"}));
  // A check that can't be relied on touches nothing.
  reliable = false;
  EXPECT_TRUE(temp->Paths(ctx_, env_).second.empty());
  env_.OpenUnder = nullptr;
  EXPECT_TRUE(temp->Paths(ctx_, env_).second.empty());
}

TEST_F(CleanupTest, TheSystemsOpenCheckSeesFilesAndBoundSockets) {
  Env real = New("", "");
  const std::string dir = fs::canonical(tmp_.path()).string();
  auto [open, ok] = real.OpenUnder({dir});
  EXPECT_TRUE(ok);
  EXPECT_TRUE(open.empty());
  // The test process itself is left out of the process check, but a
  // socket bound below the folder is seen.
  const std::string sock = home_ + "/s.sock";
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  struct sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", sock.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  std::tie(open, ok) = real.OpenUnder({dir});
  EXPECT_TRUE(open.count(sock)) << sock;
  ::close(fd);
}

}  // namespace
}  // namespace quenlor::cleanup
