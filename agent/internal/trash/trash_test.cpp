#include "agent/internal/trash/trash.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "agent/internal/trash/info.h"
#include "pkg/base/fd.h"
#include "pkg/base/file.h"
#include "pkg/base/format.h"
#include "pkg/base/strings.h"
#include "testsupport/scoped_env.h"
#include "testsupport/tempdir.h"

namespace quenlor::trash {
namespace {

namespace fs = std::filesystem;
using testsupport::ScopedEnv;
using testsupport::TempDir;

bool exists(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

std::string slurp(const std::string& p) {
  auto r = base::ReadFile(p);
  return r ? *r : std::string("<missing>");
}

void writeFile(const std::string& p, const std::string& content) {
  fs::create_directories(fs::path(p).parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

std::optional<Item> find(const std::vector<Item>& items, const std::string& name) {
  for (const Item& i : items) {
    if (i.Name == name) return i;
  }
  return std::nullopt;
}

struct Ran {
  int status = -1;
  std::string out;
};

// Runs a shell command line in dir with its output (both streams) captured.
Ran sh(const std::string& dir, const std::string& cmd, const std::string& input = "") {
  std::string line = "cd " + base::ShellQuote(dir) + " && " + cmd + " 2>&1";
  if (!input.empty()) line = "printf '%s\\n' " + base::ShellQuote(input) + " | (" + line + ")";
  Ran r;
  FILE* p = ::popen(line.c_str(), "r");
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  int st = ::pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

bool haveTrashCli() { return sh("/", "command -v trash-put trash-list trash-restore trash-rm").status == 0; }

// Every test has a trash of its own (XDG_DATA_HOME in a fresh folder), a
// folder of items on the same disk, and an index folder.
class TrashTest : public testing::Test {
 protected:
  std::string trashDir() const { return data_.Join("Trash"); }
  std::string infoOf(const std::string& name) const { return trashDir() + "/info/" + name + ".trashinfo"; }
  // Puts an item into the trash by hand, with the info text given.
  void plant(const std::string& name, const std::string& info, bool withItem = true) const {
    fs::create_directories(trashDir() + "/files");
    fs::create_directories(trashDir() + "/info");
    if (withItem) writeFile(trashDir() + "/files/" + name, "planted " + name);
    writeFile(infoOf(name), info);
  }

  TempDir data_, work_, index_;
  ScopedEnv xdg_{"XDG_DATA_HOME", data_.path()};
  const Bin bin_{index_.Join("trash-info")};
};

TEST_F(TrashTest, MovesListsAndRestoresFilesWithAwkwardNames) {
  struct Case {
    std::string file, trashName;
  } cases[] = {
      {"plain.txt", "plain.txt"},
      {"with spaces in it", "with spaces in it"},
      {"100% sure", "100% sure"},
      {"line\nbreak", "line\nbreak"},
      {"caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac"},
      {"raw \xff\xfe bytes", "raw \xff\xfe bytes"},
      {"back\\slash", "back_slash"},
      {"quote'and\"double", "quote'and\"double"},
      {".hidden", ".hidden"},
      {"a..b", "a..b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(base::Quote(c.file));
    // Deep and missing folders below the former path are made again on restore.
    const std::string orig = work_.Join("sub dir/" + c.file);
    writeFile(orig, "content of " + c.file);
    const auto before = std::chrono::system_clock::now() - std::chrono::seconds(2);

    auto name = bin_.Move(orig);
    ASSERT_TRUE(name) << name.error().message();
    EXPECT_EQ(*name, c.trashName);
    EXPECT_FALSE(exists(orig));
    EXPECT_EQ(slurp(trashDir() + "/files/" + *name), "content of " + c.file);

    std::string info = slurp(infoOf(*name));
    EXPECT_TRUE(base::HasPrefix(info, "[Trash Info]\nPath=")) << info;
    // The Path= value holds only unreserved characters, "/" and escapes.
    std::string value = info.substr(info.find("Path=") + 5);
    value = value.substr(0, value.find('\n'));
    EXPECT_EQ(value.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~/%"),
              std::string::npos)
        << value;
    EXPECT_EQ(DecodePath(value), orig);
    EXPECT_NE(info.find("\nDeletionDate="), std::string::npos);

    auto items = bin_.List();
    ASSERT_TRUE(items) << items.error().message();
    ASSERT_EQ(items->size(), 1u);
    const Item& it = items->front();
    EXPECT_EQ(it.Name, *name);
    EXPECT_EQ(it.Path, trashDir() + "/files/" + *name);
    EXPECT_EQ(it.Orig, orig);
    EXPECT_GE(it.Deleted, before);
    EXPECT_LE(it.Deleted, std::chrono::system_clock::now() + std::chrono::seconds(2));

    fs::remove_all(work_.Join("sub dir"));
    auto st = bin_.Restore(it.Name, it.Orig);
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(slurp(orig), "content of " + c.file);
    EXPECT_FALSE(exists(infoOf(*name)));
    EXPECT_FALSE(exists(it.Path));
    EXPECT_TRUE(bin_.List()->empty());
  }
}

TEST_F(TrashTest, FolderTreeGoesAndComesBackWhole) {
  const std::string dir = work_.Join("project");
  writeFile(dir + "/src/main.cpp", "int main() {}");
  writeFile(dir + "/.git/HEAD", "ref: refs/heads/main");
  fs::create_directories(dir + "/empty");
  fs::create_symlink("src/main.cpp", dir + "/link");

  auto name = bin_.Move(dir);
  ASSERT_TRUE(name) << name.error().message();
  EXPECT_EQ(*name, "project");
  EXPECT_FALSE(exists(dir));

  // No destination: back to its former path.
  auto st = bin_.Restore(*name);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(slurp(dir + "/src/main.cpp"), "int main() {}");
  EXPECT_EQ(slurp(dir + "/.git/HEAD"), "ref: refs/heads/main");
  EXPECT_TRUE(fs::is_directory(dir + "/empty"));
  EXPECT_EQ(fs::read_symlink(dir + "/link"), "src/main.cpp");

  name = bin_.Move(dir);
  ASSERT_TRUE(name) << name.error().message();
  std::string seen;
  st = bin_.Remove(*name, [&](const std::string& p) {
    seen = p;
    return base::Ok();
  });
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(seen, trashDir() + "/files/project");
  EXPECT_FALSE(exists(trashDir() + "/files/project"));
  EXPECT_FALSE(exists(infoOf("project")));
  EXPECT_FALSE(exists(dir));
  EXPECT_TRUE(bin_.List()->empty());
}

TEST_F(TrashTest, OneNameTwiceGetsTwoTrashNames) {
  const std::string a = work_.Join("a/report.txt"), b = work_.Join("b/report.txt"), c = work_.Join("c/report.txt");
  writeFile(a, "from a");
  writeFile(b, "from b");
  writeFile(c, "from c");
  // An item left without its info file keeps its name taken too.
  fs::create_directories(trashDir() + "/files");
  writeFile(trashDir() + "/files/report.txt.3", "orphan");

  auto na = bin_.Move(a), nb = bin_.Move(b), nc = bin_.Move(c);
  ASSERT_TRUE(na && nb && nc);
  EXPECT_EQ(*na, "report.txt");
  EXPECT_EQ(*nb, "report.txt.2");
  EXPECT_EQ(*nc, "report.txt.4");
  EXPECT_EQ(slurp(trashDir() + "/files/report.txt.3"), "orphan");

  auto items = bin_.List();
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 3u);
  EXPECT_EQ(find(*items, "report.txt")->Orig, a);
  EXPECT_EQ(find(*items, "report.txt.2")->Orig, b);
  EXPECT_EQ(find(*items, "report.txt.4")->Orig, c);

  ASSERT_TRUE(bin_.Restore("report.txt.2"));
  ASSERT_TRUE(bin_.Restore("report.txt"));
  EXPECT_EQ(slurp(a), "from a");
  EXPECT_EQ(slurp(b), "from b");
  ASSERT_TRUE(bin_.Remove("report.txt.4"));
  EXPECT_FALSE(exists(trashDir() + "/files/report.txt.4"));
  EXPECT_FALSE(exists(infoOf("report.txt.4")));
  EXPECT_EQ(slurp(trashDir() + "/files/report.txt.3"), "orphan");
  EXPECT_TRUE(bin_.List()->empty());
}

TEST_F(TrashTest, LongNamesStillFit) {
  const std::string longName(250, 'n');
  const std::string p = work_.Join(longName);
  writeFile(p, "long");
  auto name = bin_.Move(p);
  ASSERT_TRUE(name) << name.error().message();
  EXPECT_LE(name->size() + 10, 255u);
  auto items = bin_.List();
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 1u);
  EXPECT_EQ(items->front().Orig, p);
  ASSERT_TRUE(bin_.Restore(*name));
  EXPECT_EQ(slurp(p), "long");
}

TEST_F(TrashTest, BadArgumentsAreRefused) {
  EXPECT_FALSE(bin_.Move(work_.Join("does-not-exist")));
  writeFile(work_.Join("f"), "x");
  EXPECT_FALSE(bin_.Move("relative/f"));
  EXPECT_TRUE(exists(work_.Join("f")));
  // A ".." element is refused, wherever it stands: after a linked folder it
  // names another file than its lexical clean does.
  TempDir outside;
  writeFile(outside.Join("f"), "outside");
  fs::create_directories(outside.Join("in"));
  fs::create_directories(work_.Join("sub"));
  fs::create_symlink(outside.Join("in"), work_.Join("link"));
  for (const std::string& bad :
       {work_.Join("link/../f"), work_.Join("link/.."), work_.Join("sub/../f"), std::string("/..")}) {
    SCOPED_TRACE(bad);
    auto r = bin_.Move(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), base::Format("trash: %q cannot be moved", bad));
  }
  EXPECT_TRUE(exists(work_.Join("f")));
  EXPECT_TRUE(exists(outside.Join("f")));
  EXPECT_TRUE(exists(outside.Join("in")));

  // A move that the system refuses (the folder that holds the trash, into
  // it) leaves no info file behind.
  auto into = bin_.Move(data_.path());
  ASSERT_FALSE(into);
  EXPECT_TRUE(exists(trashDir()));
  EXPECT_TRUE(fs::is_empty(trashDir() + "/info"));

  plant("kept", "[Trash Info]\nPath=" + EncodePath(work_.Join("kept")) + "\n");
  for (const char* bad : {"", ".", "..", "a/b", "../kept", "a\\b", "unknown"}) {
    SCOPED_TRACE(bad);
    auto r = bin_.Restore(bad, work_.Join("x"));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(kNoSuchItem)) << r.error().message();
    EXPECT_EQ(r.error().message(), "trash: no such item");
    auto d = bin_.Remove(bad);
    ASSERT_FALSE(d);
    EXPECT_TRUE(d.error().Is(kNoSuchItem));
  }
  EXPECT_TRUE(exists(trashDir() + "/files/kept"));
  // A failing first step leaves the item where it is.
  auto r = bin_.Remove("kept", [](const std::string&) { return base::Status(base::Fail("detach failed")); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "detach failed");
  EXPECT_TRUE(exists(trashDir() + "/files/kept"));
  EXPECT_TRUE(exists(infoOf("kept")));
}

TEST_F(TrashTest, ListSkipsWhatItCannotUse) {
  const std::string good = EncodePath(work_.Join("good"));
  plant("good", "[Trash Info]\nPath=" + good + "\nDeletionDate=2024-03-09T14:05:00\n");
  plant("nodate", "[Trash Info]\nPath=" + good + "2\nDeletionDate=yesterday\n");
  plant("later-wins", "Path=/first\r\nPath=" + good + "3\r\n");
  plant("nopath", "[Trash Info]\nDeletionDate=2024-03-09T14:05:00\n");
  plant("relative", "[Trash Info]\nPath=some/where\n");
  plant("broken", "[Trash Info]\nPath=/tmp/%zz\n");
  plant("nul", "[Trash Info]\nPath=/tmp/a%00b\n");
  plant("huge-line", "Path=/" + std::string(70 * 1024, 'x') + "\n");
  plant("gone", "[Trash Info]\nPath=" + good + "4\n", /*withItem=*/false);
  // Listed as it stands; Restore is the one that refuses it.
  plant("dotdot", "[Trash Info]\nPath=/a/./../b//c\n");
  writeFile(trashDir() + "/info/notes.txt", "not an info file");
  // An info file that is a FIFO must not hang the listing.
  writeFile(trashDir() + "/files/fifo", "x");
  ASSERT_EQ(::mkfifo(infoOf("fifo").c_str(), 0600), 0);
  // An info file that links elsewhere is not read.
  writeFile(work_.Join("elsewhere"), "Path=/tmp/linked\n");
  writeFile(trashDir() + "/files/linked", "x");
  fs::create_symlink(work_.Join("elsewhere"), infoOf("linked"));

  auto items = bin_.List();
  ASSERT_TRUE(items) << items.error().message();
  std::vector<std::string> names;
  for (const Item& i : *items) names.push_back(i.Name);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"dotdot", "good", "later-wins", "nodate"}));
  EXPECT_EQ(find(*items, "dotdot")->Orig, "/a/./../b//c");

  EXPECT_EQ(find(*items, "good")->Orig, work_.Join("good"));
  EXPECT_EQ(FormatDate(find(*items, "good")->Deleted), "2024-03-09T14:05:00");
  EXPECT_EQ(find(*items, "nodate")->Deleted, std::chrono::system_clock::time_point{});
  EXPECT_EQ(find(*items, "later-wins")->Orig, work_.Join("good") + "3");
}

// A rename that the system refuses across mounts (a bind mount of the same
// disk) is reported as a cross-disk move, never turned into a copy. Mounts
// need a mount namespace of its own, made in a child process.
TEST_F(TrashTest, RenameAcrossMountsIsCrossDevice) {
  const std::string src = work_.Join("src"), mnt = work_.Join("mnt");
  writeFile(src + "/file", "stays");
  fs::create_directories(mnt);
  fs::create_directories(trashDir());
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(src.c_str(), mnt.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      ::_exit(77);
    }
    auto r = bin_.Move(mnt + "/file");
    if (r) ::_exit(1);
    if (!r.error().Is(kCrossDevice)) ::_exit(2);
    if (slurp(mnt + "/file") != "stays") ::_exit(3);
    if (!fs::is_empty(trashDir() + "/info") || !fs::is_empty(trashDir() + "/files")) ::_exit(4);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no mount namespace of its own here (needs root)";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: moved, 2: another error, 3: the item changed, 4: the trash changed";
  EXPECT_EQ(slurp(src + "/file"), "stays");
}

TEST_F(TrashTest, ADotDotInTheDataFolderIsReadAfterTheLink) {
  TempDir outside;
  fs::create_directories(outside.Join("in"));
  fs::create_symlink(outside.Join("in"), work_.Join("link"));
  ScopedEnv xdg("XDG_DATA_HOME", work_.Join("link/../data"));
  writeFile(work_.Join("f"), "x");
  auto name = bin_.Move(work_.Join("f"));
  ASSERT_TRUE(name) << name.error().message();
  EXPECT_TRUE(exists(outside.Join("data/Trash/files/" + *name)));
  EXPECT_FALSE(exists(work_.Join("data")));
}

TEST_F(TrashTest, NoTrashFolderIsAnEmptyList) {
  auto items = bin_.List();
  ASSERT_TRUE(items);
  EXPECT_TRUE(items->empty());
  EXPECT_TRUE(bin_.Restore("anything").error().Is(kNoSuchItem));
}

TEST_F(TrashTest, RestoreRefusesHostileDestinations) {
  TempDir outside;
  fs::create_symlink(outside.path(), work_.Join("link-out"));
  writeFile(work_.Join("taken"), "already here");
  struct Case {
    std::string label, path;
    std::string explicitDest;  // passed to Restore; else the info file's path is used
    std::string mustStayAbsent;
    std::string_view kind = "";
  } cases[] = {
      {"an existing system file", "/etc/passwd", "", ""},
      {"an existing file of the user", work_.Join("taken"), "", "", kExists},
      {"a relative path", "some/where", "", work_.Join("some")},
      {"a relative destination", "", "some/where", work_.Join("some")},
      {"dot-dot elements", work_.Join("x/../../etc/quenlor-evil"), "", "/etc/quenlor-evil"},
      {"a dot-dot destination", "", work_.Join("../quenlor-evil"), work_.Join("../quenlor-evil")},
      {"a parent that links out", work_.Join("link-out/file"), "", outside.Join("file")},
      {"a deeper parent that links out", work_.Join("link-out/a/b/file"), "", outside.Join("a")},
      {"another disk", "/proc/quenlor-evil/file", "", "/proc/quenlor-evil"},
      {"the trash itself", data_.Join("Trash/info/evil.trashinfo"), "", data_.Join("Trash/info/evil.trashinfo")},
      {"the root folder", "/", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    plant("victim", "[Trash Info]\nPath=" + EncodePath(c.path) + "\n");
    auto st = bin_.Restore("victim", c.explicitDest);
    ASSERT_FALSE(st);
    if (!c.kind.empty()) {
      EXPECT_TRUE(st.error().Is(c.kind)) << st.error().message();
    }
    EXPECT_EQ(slurp(trashDir() + "/files/victim"), "planted victim");
    EXPECT_TRUE(exists(infoOf("victim")));
    if (!c.mustStayAbsent.empty()) {
      EXPECT_FALSE(exists(c.mustStayAbsent)) << c.mustStayAbsent;
    }
  }
  EXPECT_EQ(slurp(work_.Join("taken")), "already here");
  EXPECT_TRUE(fs::is_empty(outside.path()));
}

TEST_F(TrashTest, RemoveDeletesLinksNotWhatTheyPointAt) {
  TempDir outside;
  writeFile(outside.Join("precious/keep.txt"), "keep me");
  plant("dangling", "Path=" + EncodePath(work_.Join("dangling")) + "\n", false);
  fs::create_symlink(outside.Join("precious"), trashDir() + "/files/dangling");
  plant("tree", "Path=" + EncodePath(work_.Join("tree")) + "\n", false);
  fs::create_directories(trashDir() + "/files/tree/inner");
  fs::create_symlink(outside.Join("precious"), trashDir() + "/files/tree/inner/to-precious");
  fs::create_symlink(outside.Join("precious/keep.txt"), trashDir() + "/files/tree/to-file");

  ASSERT_TRUE(bin_.Remove("dangling"));
  ASSERT_TRUE(bin_.Remove("tree"));
  EXPECT_FALSE(exists(trashDir() + "/files/dangling"));
  EXPECT_FALSE(exists(trashDir() + "/files/tree"));
  EXPECT_FALSE(exists(infoOf("tree")));
  EXPECT_EQ(slurp(outside.Join("precious/keep.txt")), "keep me");
}

// Read-only folders (module caches make them) are no obstacle to deleting
// for good. Root is never refused, so as root the check runs as another
// user in a child process.
TEST_F(TrashTest, RemoveOpensUpReadOnlyFolders) {
  const std::string root = work_.Join("user");
  fs::create_directories(root);
  const bool asRoot = ::geteuid() == 0;
  if (asRoot) {
    // The other user passes through the test's folder into one of its own.
    ASSERT_EQ(::chmod(work_.path().c_str(), 0711), 0);
    ASSERT_EQ(::chown(root.c_str(), 65534, 65534), 0);
  }
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) try {
    if (asRoot && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(77);
    ::setenv("XDG_DATA_HOME", (root + "/data").c_str(), 1);
    const std::string cache = root + "/mod/cache";
    writeFile(cache + "/pkg@v1/go.mod", "module pkg");
    fs::create_directories(cache + "/pkg@v1/sub");
    if (::chmod((cache + "/pkg@v1/sub").c_str(), 0555) != 0 || ::chmod((cache + "/pkg@v1").c_str(), 0555) != 0 ||
        ::chmod(cache.c_str(), 0555) != 0) {
      ::_exit(5);
    }
    auto name = bin_.Move(root + "/mod");
    if (!name) ::_exit(1);
    if (auto st = bin_.Remove(*name); !st) ::_exit(2);
    if (exists(root + "/data/Trash/files/" + *name)) ::_exit(3);
    ::_exit(0);
  } catch (...) {
    ::_exit(5);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "cannot switch to another user";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: move failed, 2: remove failed, 3: the item stayed, 5: set-up";
}

TEST(TrashInfoTest, PathEncodingRoundTrips) {
  struct Case {
    std::string path, encoded;
  } cases[] = {
      {"/home/me/plain-file_1.txt~", "/home/me/plain-file_1.txt~"},
      {"/a b/100%", "/a%20b/100%25"},
      {"/new\nline", "/new%0Aline"},
      {"/caf\xc3\xa9", "/caf%C3%A9"},
      {"/x?y#z&+=", "/x%3Fy%23z%26%2B%3D"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(EncodePath(c.path), c.encoded);
    EXPECT_EQ(DecodePath(c.encoded), c.path);
  }
  EXPECT_EQ(DecodePath("/lower%c3%a9"), "/lower\xc3\xa9");
  for (const char* bad : {"/%", "/%4", "/%G0", "/%00"}) EXPECT_FALSE(DecodePath(bad)) << bad;
  // Former paths are cleaned, except those with ".." elements: they stay as
  // written so that Restore can refuse them.
  struct {
    std::string line, orig;
  } paths[] = {
      {"Path=//a/./b//c/", "/a/b/c"}, {"Path=/a/./../b//c", "/a/./../b//c"}, {"Path=/a/b/..", "/a/b/.."},
      {"Path=/..", "/.."},             {"Path=/a/..b", "/a/..b"},             {"Path=a/../b", ""},
      {"Path=", ""},
  };
  for (const auto& c : paths) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(ParseInfo(c.line + "\n").Orig, c.orig);
  }
  EXPECT_TRUE(HasDotDot("/a/../b"));
  EXPECT_FALSE(HasDotDot("/a/..b/b.."));
  for (const char* bad : {"2024-02-30T00:00:00", "2024-13-01T00:00:00", "2024-03-09 14:05:00", "2024-03-09T14:05",
                          "2024-03-09T24:00:00"}) {
    EXPECT_FALSE(ParseDate(bad)) << bad;
  }
  EXPECT_EQ(FormatDate(*ParseDate("2024-02-29T23:59:59")), "2024-02-29T23:59:59");
}

// What we move, trash-cli lists and restores; what trash-cli trashes, we
// list, restore and delete.
class TrashCliTest : public TrashTest {
 protected:
  void SetUp() override {
    if (!haveTrashCli()) GTEST_SKIP() << "trash-cli is not installed (scripts/install-deps installs it)";
    TrashTest::SetUp();
  }
};

TEST_F(TrashCliTest, ItListsAndRestoresWhatWeMove) {
  const std::string dir = work_.Join("proj");
  const std::string file = dir + "/notes \xc3\xa9 100%.txt";
  writeFile(file, "ours");
  auto name = bin_.Move(file);
  ASSERT_TRUE(name) << name.error().message();

  Ran list = sh(work_.path(), "trash-list");
  ASSERT_EQ(list.status, 0) << list.out;
  EXPECT_NE(list.out.find(" " + file + "\n"), std::string::npos) << list.out;

  Ran restore = sh(dir, "trash-restore", "0");
  ASSERT_EQ(restore.status, 0) << restore.out;
  EXPECT_EQ(slurp(file), "ours");
  EXPECT_TRUE(bin_.List()->empty());

  // trash-rm deletes what we moved.
  name = bin_.Move(file);
  ASSERT_TRUE(name);
  Ran rm = sh(work_.path(), "trash-rm " + base::ShellQuote(base::PathBase(file)));
  ASSERT_EQ(rm.status, 0) << rm.out;
  EXPECT_TRUE(bin_.List()->empty());
  EXPECT_FALSE(exists(trashDir() + "/files/" + *name));
}

TEST_F(TrashCliTest, WeListRestoreAndRemoveWhatItTrashes) {
  const std::string dir = work_.Join("other side");
  const std::string file = dir + "/caf\xc3\xa9 & co.txt";
  writeFile(file, "theirs");
  writeFile(dir + "/folder/inner.txt", "inner");
  Ran put = sh(dir, "trash-put " + base::ShellQuote(file) + " folder");
  ASSERT_EQ(put.status, 0) << put.out;

  auto items = bin_.List();
  ASSERT_TRUE(items) << items.error().message();
  ASSERT_EQ(items->size(), 2u);
  auto it = find(*items, base::PathBase(file));
  ASSERT_TRUE(it);
  EXPECT_EQ(it->Orig, file);
  EXPECT_GT(it->Deleted, std::chrono::system_clock::now() - std::chrono::minutes(5));
  ASSERT_TRUE(bin_.Restore(it->Name, it->Orig));
  EXPECT_EQ(slurp(file), "theirs");

  ASSERT_TRUE(bin_.Remove("folder"));
  EXPECT_FALSE(exists(dir + "/folder"));
  Ran list = sh(work_.path(), "trash-list");
  EXPECT_EQ(list.out.find(dir), std::string::npos) << list.out;
}

// /dev/shm as a second disk: the volume trash on it, and the refusal when it
// has none that can be used. The volume's top folder is shared by every
// program on the computer, so the test holds a lock on that folder itself
// (copies of the test running side by side take turns) and leaves nothing.
TEST(TrashVolumeTest, ItemsOnAnotherDiskUseThatDisksTrash) {
  TempDir data, index;
  ScopedEnv xdg("XDG_DATA_HOME", data.path());
  struct stat shm {}, tmp {};
  ASSERT_EQ(::stat(data.path().c_str(), &tmp), 0);
  if (::stat("/dev/shm", &shm) != 0 || shm.st_dev == tmp.st_dev) {
    GTEST_SKIP() << "/dev/shm is not a file system of its own here";
  }
  if (::access("/dev/shm", W_OK) != 0) GTEST_SKIP() << "/dev/shm is not writable";
  const base::Fd top(::open("/dev/shm", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(top.valid());
  while (::flock(top.get(), LOCK_EX) != 0) ASSERT_EQ(errno, EINTR);
  const std::string uid = std::to_string(::geteuid());
  const std::string own = "/dev/shm/.Trash-" + uid, shared = "/dev/shm/.Trash";
  if (exists(own) || exists(shared)) GTEST_SKIP() << "/dev/shm already holds a trash that this test must not touch";

  char tmpl[] = "/dev/shm/quenlor-trash-XXXXXX";
  ASSERT_TRUE(::mkdtemp(tmpl));
  const std::string work = tmpl;
  struct Cleanup {
    std::string work, own, shared;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(work, ec);
      fs::remove_all(own, ec);
      fs::remove_all(shared, ec);
    }
  } cleanup{work, own, shared};
  const Bin bin(index.Join("trash-info"));

  const std::string file = work + "/big folder/data.bin";
  writeFile(file, "payload");

  // A link where the volume's trash would be: no usable trash, and no copy.
  fs::create_symlink(work, own);
  auto refused = bin.Move(file);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(kCrossDevice));
  EXPECT_EQ(refused.error().message(), "trash: the item is on a different disk than the trash");
  EXPECT_EQ(slurp(file), "payload");
  fs::remove(own);

  // A writable top folder: $topdir/.Trash-$uid, made 0700.
  auto name = bin.Move(file);
  ASSERT_TRUE(name) << name.error().message();
  struct stat st {};
  ASSERT_EQ(::lstat(own.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(slurp(own + "/files/" + *name), "payload");
  EXPECT_EQ(ParseInfo(slurp(own + "/info/" + *name + ".trashinfo")).Orig, file);
  EXPECT_EQ(slurp(index.Join("trash-info/" + *name)), own + "\n");
  EXPECT_FALSE(exists(data.Join("Trash/files/" + *name)));

  auto items = bin.List();
  ASSERT_TRUE(items) << items.error().message();
  auto it = find(*items, *name);
  ASSERT_TRUE(it);
  EXPECT_EQ(it->Path, own + "/files/" + *name);
  EXPECT_EQ(it->Orig, file);

  // An info file of that trash may not send its item off the volume.
  writeFile(own + "/files/evil", "evil");
  writeFile(own + "/info/evil.trashinfo", "[Trash Info]\nPath=/etc/quenlor-evil\n");
  writeFile(index.Join("trash-info/evil"), own + "\n");
  auto st2 = bin.Restore("evil");
  ASSERT_FALSE(st2);
  EXPECT_NE(st2.error().message().find("outside /dev/shm"), std::string::npos) << st2.error().message();
  EXPECT_FALSE(exists("/etc/quenlor-evil"));
  EXPECT_TRUE(exists(own + "/files/evil"));
  ASSERT_TRUE(bin.Remove("evil"));
  EXPECT_FALSE(exists(index.Join("trash-info/evil")));

  ASSERT_TRUE(bin.Restore(*name));
  EXPECT_EQ(slurp(file), "payload");
  EXPECT_FALSE(exists(index.Join("trash-info/" + *name)));
  EXPECT_FALSE(exists(own + "/info/" + *name + ".trashinfo"));

  // A sticky shared $topdir/.Trash takes precedence: $topdir/.Trash/$uid.
  ASSERT_EQ(::mkdir(shared.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  name = bin.Move(file);
  ASSERT_TRUE(name) << name.error().message();
  EXPECT_EQ(slurp(shared + "/" + uid + "/files/" + *name), "payload");
  ASSERT_TRUE(bin.Remove(*name));
  EXPECT_FALSE(exists(shared + "/" + uid + "/files/" + *name));
  EXPECT_FALSE(exists(index.Join("trash-info/" + *name)));
  EXPECT_TRUE(bin.List()->empty());
}

}  // namespace
}  // namespace quenlor::trash
