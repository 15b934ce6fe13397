#include "agent/internal/inuse/inuse.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include <gtest/gtest.h>

#include "pkg/base/process.h"
#include "testsupport/log_records.h"
#include "testsupport/tempdir.h"

namespace quenlor::inuse {
namespace {

using testsupport::TempDir;
using testsupport::WaitUntil;
namespace fs = std::filesystem;

constexpr auto kWait = std::chrono::seconds(30);

base::Process StartSleep(const std::string& dir, std::string program = "sleep",
                         std::vector<std::string> args = {"1000"}) {
  base::Command cmd;
  cmd.program = std::move(program);
  cmd.args = std::move(args);
  cmd.dir = dir;
  auto p = base::Process::Start(cmd);
  EXPECT_TRUE(p.has_value()) << (p ? "" : p.error().message());
  return std::move(*p);
}

// A process table holding only the processes a test started: each entry links
// to the process's real /proc entry. The machine's other processes (some of
// which a test running as root without every capability may not read) stay
// out of the tests that are about what a process holds; the unreadable case
// has a test of its own on the real table.
struct Table {
  TempDir dir;
  void Add(pid_t pid) {
    fs::create_directory_symlink("/proc/" + std::to_string(pid), dir.Join(std::to_string(pid)));
  }
  const std::string& path() const { return dir.path(); }
};
Table* g_table = nullptr;

bool HeldHas(const std::vector<std::string>& folders, const std::string& want) {
  Answer a = Held(folders, g_table->path());
  return a.ok && a.paths.contains(want);
}

bool UnderHas(const std::vector<std::string>& parents, const std::string& want) {
  Answer a = HeldUnder(parents, g_table->path());
  return a.ok && a.paths.contains(want);
}

struct Tree {
  Table table;
  TempDir tmp;
  std::string root = tmp.Join("ws");
  std::string a = root + "/a", b = root + "/b", c = root + "/c";
  Tree() {
    for (const auto& d : {a, b, c}) fs::create_directories(d + "/deep");
    g_table = &table;
  }
  ~Tree() { g_table = nullptr; }
  const std::string& proc() const { return table.path(); }
};

TEST(InUseTest, WorkingFolderInside) {
  Tree t;
  auto p = StartSleep(t.a + "/deep");
  t.table.Add(p.pid());
  EXPECT_TRUE(WaitUntil([&] { return HeldHas({t.a, t.b}, t.a); }, kWait));
  Answer held = Held({t.a, t.b}, t.proc());
  EXPECT_FALSE(held.paths.contains(t.b));
  EXPECT_TRUE(WaitUntil([&] { return UnderHas({t.root}, t.a); }, kWait));
  EXPECT_FALSE(HeldUnder({t.root}, t.proc()).paths.contains(t.b));
  // The asked folder itself is in use, but nothing directly inside it is.
  EXPECT_TRUE(HeldUnder({t.a + "/deep"}, t.proc()).paths.empty());
  // Asked in an uncleaned form, answered cleaned.
  EXPECT_TRUE(HeldHas({t.a + "//./"}, t.a));

  p.Terminate(std::chrono::seconds(5));
  EXPECT_TRUE(WaitUntil([&] { Answer x = Held({t.a}, t.proc()); return x.ok && x.paths.empty(); }, kWait));
}

TEST(InUseTest, OpenFileInside) {
  Tree t;
  std::string file = t.tmp.Write("ws/b/deep/held.txt", "x");
  // The shell opens the file on descriptor 3, then becomes sleep, which keeps it.
  auto p = StartSleep(t.tmp.path(), "sh", {"-c", "exec 3<\"$0\"; exec sleep 1000", file});
  t.table.Add(p.pid());
  EXPECT_TRUE(WaitUntil([&] { return UnderHas({t.root}, t.b); }, kWait));
  Holders h = Find({t.b}, t.proc());
  ASSERT_TRUE(h.ok);
  bool saw = false;
  for (const auto& x : h.holders) saw = saw || (x.pid == p.pid() && x.path == file);
  EXPECT_TRUE(saw);
  EXPECT_FALSE(Held({t.a, t.c}, t.proc()).paths.contains(t.a));
  p.Terminate(std::chrono::seconds(5));
}

TEST(InUseTest, ProgramFileInside) {
  Tree t;
  std::string copy = t.c + "/deep/mysleep";
  fs::copy_file("/bin/sleep", copy);
  auto p = StartSleep(t.tmp.path(), copy);
  t.table.Add(p.pid());
  EXPECT_TRUE(WaitUntil([&] { return HeldHas({t.a, t.b, t.c}, t.c); }, kWait));
  p.Terminate(std::chrono::seconds(5));
}

TEST(InUseTest, MappedFileOnly) {
  Tree t;
  std::string file = t.tmp.Write("ws/a/deep/mapped.bin", std::string(4096, 'm'));
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Maps the file, closes its descriptor and waits: only the mapping holds it.
    if (chdir("/") != 0) _exit(2);
    int fd = open(file.c_str(), O_RDONLY);
    if (fd < 0) _exit(3);
    void* m = mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0);
    if (m == MAP_FAILED) _exit(4);
    close(fd);
    char c = 1;
    if (write(ready[1], &c, 1) != 1) _exit(5);
    for (;;) pause();
  }
  close(ready[1]);
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  close(ready[0]);
  t.table.Add(child);
  Holders h = Find({t.a}, t.proc());
  EXPECT_TRUE(h.ok);
  bool saw = false;
  for (const auto& x : h.holders) saw = saw || (x.pid == child && x.path == file);
  EXPECT_TRUE(saw);
  EXPECT_TRUE(HeldUnder({t.root}, t.proc()).paths.contains(t.a));
  kill(child, SIGKILL);
  int st;
  waitpid(child, &st, 0);
}

TEST(InUseTest, LinkedFolderIsFound) {
  Tree t;
  std::string link = t.tmp.Join("link");
  fs::create_directory_symlink(t.root, link);
  auto p = StartSleep(t.b);
  t.table.Add(p.pid());
  // The kernel names the real folder; the answer keeps the asked form.
  EXPECT_TRUE(WaitUntil([&] { return UnderHas({link}, link + "/b"); }, kWait));
  EXPECT_TRUE(WaitUntil([&] { return HeldHas({link + "/b"}, link + "/b"); }, kWait));
  p.Terminate(std::chrono::seconds(5));
}

TEST(InUseTest, OwnDescriptorsDoNotCount) {
  Tree t;
  t.table.Add(getpid());
  int fd = open((t.a + "/deep").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  Answer a = Held({t.a}, t.proc());
  EXPECT_TRUE(a.ok);
  EXPECT_TRUE(a.paths.empty());
  close(fd);
}

TEST(InUseTest, MissingProcessTableIsNoCheck) {
  TempDir tmp;
  EXPECT_FALSE(Held({tmp.path()}, tmp.Join("noproc")).ok);
  EXPECT_FALSE(HeldUnder({tmp.path()}, tmp.Join("noproc")).ok);
}

// A child that runs as an ordinary user (dropping root when we have it) starts
// a grandchild of the same user, dumpable or not, then checks and reports
// through its exit code: 0 ok and the grandchild's folder found, 1 not ok,
// 2 ok but not found, 3 the two checks disagree, 4 ok and not found but no
// debug record names the grandchild, 9 set-up failed.
int CheckAgainstGrandchild(const std::string& dir, bool dumpable) {
  pid_t child = fork();
  if (child < 0) return -1;
  if (child == 0) {
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(9);
    // Changing the user made us non-dumpable; an ordinary process is not.
    if (prctl(PR_SET_DUMPABLE, 1, 0, 0, 0) != 0) _exit(9);
    int ready[2];
    if (pipe(ready) != 0) _exit(9);
    pid_t g = fork();
    if (g < 0) _exit(9);
    if (g == 0) {
      if (!dumpable && prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) _exit(9);
      if (chdir(dir.c_str()) != 0) _exit(9);
      char c = 1;
      if (write(ready[1], &c, 1) != 1) _exit(9);
      for (;;) pause();
    }
    close(ready[1]);
    char c = 0;
    if (read(ready[0], &c, 1) != 1) _exit(9);
    auto records = std::make_shared<testsupport::LogRecords>();
    const base::Logger log(records);
    Answer a = Held({dir}, "/proc", log);
    Answer under = HeldUnder({fs::path(dir).parent_path().string()}, "/proc", log);
    kill(g, SIGKILL);
    int st;
    waitpid(g, &st, 0);
    if (a.ok != under.ok) _exit(3);
    if (!a.ok) _exit(1);
    if (a.paths.contains(dir) && under.paths.contains(dir)) _exit(0);
    int named = 0;
    for (const auto& r : records->Attrs("in-use check skipped a process it cannot read"))
      named += r.at("pid") == std::to_string(g);
    _exit(named == 2 && records->Count(base::Level::Debug, "in-use check skipped a process it cannot read") >= 2 ? 2
                                                                                                             : 4);
  }
  int st = 0;
  if (waitpid(child, &st, 0) != child || !WIFEXITED(st)) return -1;
  return WEXITSTATUS(st);
}

TEST(InUseTest, AnUnreadableProcessIsSkippedAndTheCheckStillCounts) {
  TempDir tmp;
  std::string dir = tmp.Join("open");
  fs::create_directory(dir);
  // The grandchild must be able to enter the folder as the ordinary user.
  ASSERT_EQ(chmod(tmp.path().c_str(), 0755), 0);
  ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
  EXPECT_EQ(CheckAgainstGrandchild(dir, true), 0) << "a readable process holding the folder is found";
  EXPECT_EQ(CheckAgainstGrandchild(dir, false), 2) << "an unreadable one is skipped, with a debug record each time";
}

}  // namespace
}  // namespace quenlor::inuse
