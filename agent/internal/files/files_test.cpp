#include "agent/internal/files/files.h"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "pkg/base/format.h"
#include "testsupport/tempdir.h"

namespace quenlor::files {
namespace {

namespace fs = std::filesystem;

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::set<std::string> namesIn(const std::string& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

void makeLink(const std::string& target, const std::string& link) { ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0) << link; }

// Reads the whole stream Open gives.
base::Result<std::string> readVia(Service& s, std::string_view path, uint64_t offset = 0, uint64_t length = 0) {
  auto r = s.Open(path, offset, length);
  if (!r) return base::Fail(r.error());
  std::string out;
  char buf[7];
  for (;;) {
    auto n = r->reader->Read(buf);
    if (!n) return base::Fail(n.error());
    if (*n == 0) break;
    out.append(buf, *n);
  }
  if (out.size() != r->size) return base::Fail("count mismatch");
  if (auto st = r->reader->Close(); !st) return base::Fail(st.error());
  return out;
}

std::vector<std::string> listNames(const v1::FilesListResult& l) {
  std::vector<std::string> out;
  for (const auto& e : l.entries()) out.push_back(e.name());
  return out;
}

// A files root and, beside it, a folder outside that nothing may reach.
// The parameter picks the resolution form: the kernel's confined lookup or
// the element-by-element walk.
class FilesTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    ::umask(022);
    root = tmp.Join("root");
    outside = tmp.Join("outside");
    fs::create_directories(root);
    fs::create_directories(outside + "/sub");
    tmp.Write("outside/secret.txt", "SECRET");
    tmp.Write("outside/sub/keep.txt", "KEEP");
    Options o;
    o.elementWalk = GetParam();
    auto s = Service::New(root, o);
    ASSERT_TRUE(s) << s.error().message();
    svc = *s;
  }
  void TearDown() override {
    if (svc) svc->Close();
  }

  // The outside folder exactly as it was made.
  void expectOutsideUntouched() {
    EXPECT_EQ(slurp(outside + "/secret.txt"), "SECRET");
    EXPECT_EQ(slurp(outside + "/sub/keep.txt"), "KEEP");
    EXPECT_EQ(namesIn(outside), (std::set<std::string>{"secret.txt", "sub"}));
    EXPECT_EQ(namesIn(outside + "/sub"), (std::set<std::string>{"keep.txt"}));
  }

  testsupport::TempDir tmp;
  std::string root, outside;
  std::shared_ptr<Service> svc;
};

INSTANTIATE_TEST_SUITE_P(Resolvers, FilesTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Walk" : "Kernel"; });

TEST_P(FilesTest, ViewPathsAndAbsolutePaths) {
  tmp.Write("root/app/src/main.c", "int main;");
  tmp.Write("root/b/x", "x");
  for (const char* p : {"/", ".", "\\", "", "/../..", "//"}) {
    auto l = svc->List(p);
    ASSERT_TRUE(l) << p << ": " << l.error().message();
    EXPECT_EQ(l->path(), "/") << p;
    EXPECT_EQ(listNames(*l), (std::vector<std::string>{"app", "b"})) << p;
  }
  auto st = svc->Stat("a/../../b");
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(st->entry().name(), "b");
  EXPECT_TRUE(st->entry().is_dir());
  EXPECT_EQ(svc->Stat("/")->entry().name(), "/");

  // An absolute path inside the root is understood; one outside is a path below the root.
  auto l = svc->List(root + "/app/src");
  ASSERT_TRUE(l) << l.error().message();
  EXPECT_EQ(l->path(), "/app/src");
  EXPECT_EQ(svc->List("\\app\\src")->path(), "/app/src");
  auto out = svc->Stat(outside + "/secret.txt");
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().Is(kNotFoundKind)) << out.error().message();
  EXPECT_EQ(*svc->Abs(outside + "/secret.txt"), root + outside + "/secret.txt");

  EXPECT_EQ(*svc->Abs("/app/src"), root + "/app/src");
  EXPECT_EQ(*svc->Abs("/"), root);
  EXPECT_EQ(svc->Rel(root + "/app/src"), "/app/src");
  EXPECT_EQ(svc->Rel(root), "/");
  EXPECT_EQ(svc->Rel(outside), std::nullopt);
  EXPECT_EQ(svc->Rel(root + "x"), std::nullopt);  // a sibling whose name starts like the root
}

TEST_P(FilesTest, TheRootReachedThroughALinkStillGivesViewPaths) {
  tmp.Write("root/app/a.txt", "a");
  makeLink(root, tmp.Join("alias"));
  auto s = Service::New(tmp.Join("alias"));
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)->Rel(root + "/app/a.txt"), "/app/a.txt");
  EXPECT_EQ((*s)->Rel(tmp.Join("alias") + "/app"), "/app");
  (*s)->Close();
}

// Every way out of the root, for every operation: refused or not found, and
// nothing outside is read, written or removed.
TEST_P(FilesTest, NothingOutsideTheRootIsReached) {
  tmp.Write("root/app/file.txt", "inside");
  makeLink("../outside", root + "/linkout");
  makeLink(outside, root + "/abslink");
  makeLink("../../outside", root + "/app/mid");
  makeLink("../outside/secret.txt", root + "/linkfile");
  makeLink("/proc/self/root", root + "/proc");
  makeLink("app/../../outside", root + "/sneaky");

  enum Want { kEscape, kNotFound, kInvalid };
  struct Case {
    const char* path;
    Want want;
  } cases[] = {
      {"../outside/secret.txt", kNotFound},
      {"/../../outside/secret.txt", kNotFound},
      {"app/../../../outside/secret.txt", kNotFound},
      {"..\\outside\\secret.txt", kNotFound},
      {"linkout/secret.txt", kEscape},  // a link out as a middle element
      {"abslink/secret.txt", kEscape},
      {"app/mid/secret.txt", kEscape},
      {"sneaky/secret.txt", kEscape},
      {"proc/etc/passwd", kEscape},     // the kernel's magic link to the whole file system
      {"linkfile", kEscape},            // a link out as the last element
      {"/a\nb", kInvalid},
      {"/a\rb", kInvalid},
      {"/a\xff" "b", kInvalid},
      {"/app/\xc0\xaf", kInvalid},      // an overlong "/"
  };
  auto check = [&](const char* op, const std::string& path, const base::Status& st, Want want) {
    ASSERT_FALSE(st) << op << " " << path << " succeeded";
    std::string_view kind = want == kEscape ? kEscapesRootKind : want == kNotFound ? kNotFoundKind : kInvalidKind;
    std::string_view text = want == kEscape ? "files: path escapes root" : want == kNotFound ? "files: not found" : "files: invalid request";
    EXPECT_TRUE(st.error().Is(kind)) << op << " " << path << ": " << st.error().message();
    EXPECT_TRUE(st.error().message().starts_with(text)) << op << " " << path << ": " << st.error().message();
  };
  auto status = [](const auto& r) -> base::Status {
    if (r) return base::Ok();
    return base::Fail(r.error());
  };
  for (const Case& c : cases) {
    std::string p = c.path;
    check("list", p, status(svc->List(p)), c.want);
    check("stat", p, status(svc->Stat(p)), c.want);
    check("read", p, status(readVia(*svc, p)), c.want);
    // A write or mkdir below the root at a lexically cleaned place succeeds
    // inside the root; the others must fail.
    if (c.want != kNotFound) {
      check("write", p, svc->Write(p, "pwned", true), c.want);
      check("mkdir", p + "/x", svc->Mkdir(p + "/x"), c.want);
      check("remove", p + "/x", svc->Remove(p + "/x", true), c.want);
    }
    expectOutsideUntouched();
  }
  // What the lexically cleaned paths made stays inside the root.
  ASSERT_TRUE(svc->Write("../outside/secret.txt", "inside now", true));
  EXPECT_EQ(slurp(root + "/outside/secret.txt"), "inside now");

  // Removing a link removes the link, never what it names.
  for (const char* link : {"linkout", "abslink", "linkfile"}) {
    EXPECT_TRUE(svc->Remove(link, false)) << link;
    EXPECT_FALSE(fs::is_symlink(root + "/" + link)) << link;
  }
  EXPECT_TRUE(svc->Remove("proc", true));
  EXPECT_TRUE(svc->Remove("app", true));
  expectOutsideUntouched();
  EXPECT_TRUE(fs::exists("/proc/self"));
}

TEST_P(FilesTest, LinksThatStayInsideAreFollowed) {
  tmp.Write("root/app/file.txt", "0123456789");
  makeLink("app/file.txt", root + "/alias");
  makeLink("app", root + "/appdir");
  makeLink("../app/file.txt", root + "/app/self");

  auto st = svc->Stat("/alias");
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(st->entry().size(), 10);
  EXPECT_EQ(*readVia(*svc, "/appdir/file.txt"), "0123456789");
  EXPECT_EQ(*readVia(*svc, "/app/self"), "0123456789");

  // The listing shows a link as itself.
  auto l = svc->List("/");
  ASSERT_TRUE(l);
  for (const auto& e : l->entries()) {
    if (e.name() == "appdir") {
      EXPECT_FALSE(e.is_dir());
    }
  }

  // A write through a link replaces the file it names; the link stays.
  ASSERT_TRUE(svc->Write("/alias", "new", true));
  EXPECT_EQ(slurp(root + "/app/file.txt"), "new");
  EXPECT_TRUE(fs::is_symlink(root + "/alias"));
  auto again = svc->Write("/alias", "x", false);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(kExistsKind));
}

TEST_P(FilesTest, ListAndStat) {
  tmp.Write("root/z.txt", "zz");
  tmp.Write("root/a.txt", "a");
  tmp.Write("root/B/inner", "");
  fs::create_directories(root + "/c");
  ::chmod((root + "/a.txt").c_str(), 0640);
  // Names the listing's strings cannot carry are left out.
  tmp.Write("root/bad\nname", "");
  tmp.Write("root/bad\xff" "name", "");

  auto l = svc->List("/");
  ASSERT_TRUE(l) << l.error().message();
  EXPECT_EQ(listNames(*l), (std::vector<std::string>{"B", "c", "a.txt", "z.txt"}));
  const auto& a = l->entries(2);
  EXPECT_FALSE(a.is_dir());
  EXPECT_EQ(a.size(), 1);
  EXPECT_EQ(a.mode(), 0640u);
  EXPECT_GT(a.mod_time_unix(), 1600000000);
  std::string wire;
  EXPECT_TRUE(l->SerializeToString(&wire));
  v1::FilesListResult back;
  EXPECT_TRUE(back.ParseFromString(wire));

  auto st = svc->Stat("/B/inner");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->entry().name(), "inner");
  auto missing = svc->Stat("/nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(kNotFoundKind));
  EXPECT_TRUE(missing.error().message().starts_with("files: not found: ")) << missing.error().message();
  EXPECT_FALSE(svc->List("/z.txt"));
}

TEST_P(FilesTest, ReadRanges) {
  tmp.Write("root/f.txt", "0123456789");
  struct Case {
    uint64_t offset, length;
    const char* want;
  } cases[] = {
      {0, 0, "0123456789"}, {3, 0, "3456789"}, {3, 4, "3456"}, {3, 100, "3456789"},
      {10, 0, ""},          {99, 5, ""},       {0, 10, "0123456789"},
  };
  for (const Case& c : cases) {
    auto got = readVia(*svc, "/f.txt", c.offset, c.length);
    ASSERT_TRUE(got) << c.offset << "," << c.length << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.offset << "," << c.length;
  }
  auto dir = svc->Open("/", 0, 0);
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().message(), "files: / is a directory");

  auto r = svc->Open("/f.txt", 0, 0);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->reader->Close());
  auto twice = r->reader->Close();
  ASSERT_FALSE(twice);
  EXPECT_NE(twice.error().message().find("invalid argument"), std::string::npos);

  // A named pipe opens at once and reads as empty instead of waiting for a writer.
  ASSERT_EQ(::mkfifo((root + "/pipe").c_str(), 0600), 0);
  auto p = readVia(*svc, "/pipe");
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(*p, "");

  // The reader outlives the service.
  auto late = svc->Open("/f.txt", 5, 0);
  ASSERT_TRUE(late);
  svc->Close();
  char buf[16];
  auto n = late->reader->Read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "56789");
  EXPECT_FALSE(svc->Stat("/f.txt"));
}

TEST_P(FilesTest, MkdirAndWrite) {
  ASSERT_TRUE(svc->Mkdir("/a/b/c"));
  EXPECT_TRUE(fs::is_directory(root + "/a/b/c"));
  EXPECT_EQ(fs::status(root + "/a/b").permissions() & fs::perms::all, fs::perms(0755));
  EXPECT_TRUE(svc->Mkdir("/a/b"));  // already there
  EXPECT_TRUE(svc->Mkdir("/"));
  tmp.Write("root/file", "f");
  auto onFile = svc->Mkdir("/file/sub");
  ASSERT_FALSE(onFile);
  EXPECT_TRUE(onFile.error().Is(kExistsKind)) << onFile.error().message();
  EXPECT_FALSE(svc->Mkdir("/file"));  // a file is not a folder

  ASSERT_TRUE(svc->Write("/x/y/new.txt", "hello", false));
  EXPECT_EQ(slurp(root + "/x/y/new.txt"), "hello");
  EXPECT_EQ(fs::status(root + "/x/y/new.txt").permissions() & fs::perms::all, fs::perms(0644));
  auto exists = svc->Write("/x/y/new.txt", "again", false);
  ASSERT_FALSE(exists);
  EXPECT_TRUE(exists.error().Is(kExistsKind));
  EXPECT_EQ(exists.error().message(), "files: already exists: /x/y/new.txt");
  EXPECT_EQ(slurp(root + "/x/y/new.txt"), "hello");

  // An overwrite keeps the file's permissions and leaves no temporary file.
  ::chmod((root + "/x/y/new.txt").c_str(), 0600);
  ASSERT_TRUE(svc->Write("/x/y/new.txt", "second", true));
  EXPECT_EQ(slurp(root + "/x/y/new.txt"), "second");
  EXPECT_EQ(fs::status(root + "/x/y/new.txt").permissions() & fs::perms::all, fs::perms(0600));
  EXPECT_EQ(namesIn(root + "/x/y"), std::set<std::string>{"new.txt"});

  EXPECT_TRUE(svc->Write("/max", std::string(kMaxWriteBytes, 'x'), false));
  EXPECT_EQ(fs::file_size(root + "/max"), kMaxWriteBytes);
  auto big = svc->Write("/big", std::string(kMaxWriteBytes + 1, 'x'), false);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), "files: write of 4194305 bytes exceeds 4194304 limit");
  EXPECT_FALSE(fs::exists(root + "/big"));

  auto onDir = svc->Write("/a", "x", true);
  ASSERT_FALSE(onDir);
  EXPECT_TRUE(fs::is_directory(root + "/a"));
}

// A write that fails part way (the file size limit makes write() fail with
// EFBIG for real) leaves the old content whole and no temporary file.
TEST_P(FilesTest, AFailedWriteLeavesTheOldContent) {
  tmp.Write("root/d/f.txt", "OLD");
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  small.rlim_cur = 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto st = svc->Write("/d/f.txt", std::string(64 * 1024, 'n'), true);
  auto fresh = svc->Write("/d/g.txt", std::string(64 * 1024, 'n'), false);
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, oldHandler);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("file too large"), std::string::npos) << st.error().message();
  EXPECT_FALSE(fresh);
  EXPECT_EQ(slurp(root + "/d/f.txt"), "OLD");
  EXPECT_EQ(namesIn(root + "/d"), std::set<std::string>{"f.txt"});
}

TEST_P(FilesTest, Remove) {
  tmp.Write("root/f.txt", "f");
  fs::create_directories(root + "/empty");
  tmp.Write("root/tree/a/b.txt", "b");
  makeLink("../../outside", root + "/tree/a/out");
  makeLink(outside + "/secret.txt", root + "/tree/abs");

  EXPECT_TRUE(svc->Remove("/f.txt", false));
  EXPECT_FALSE(fs::exists(root + "/f.txt"));
  EXPECT_TRUE(svc->Remove("/f.txt", false));  // missing is success
  EXPECT_TRUE(svc->Remove("/empty", false));
  EXPECT_FALSE(fs::exists(root + "/empty"));

  auto full = svc->Remove("/tree", false);
  ASSERT_FALSE(full);
  EXPECT_TRUE(full.error().Is(kInvalidKind));
  EXPECT_EQ(full.error().message(), "files: invalid request: /tree is a non-empty directory (pass recursive)");

  ASSERT_TRUE(svc->Remove("/tree", true));
  EXPECT_FALSE(fs::exists(root + "/tree"));
  expectOutsideUntouched();
  EXPECT_TRUE(svc->Remove("/tree", true));

  for (const char* r : {"/", "", ".", "/.."}) {
    auto st = svc->Remove(r, true);
    ASSERT_FALSE(st) << r;
    EXPECT_EQ(st.error().message(), "files: invalid request: refusing to remove the files root");
  }
  EXPECT_TRUE(fs::exists(root));
}

// A folder on the request's path is swapped, again and again, with a link
// to the outside folder while requests keep going through it: each request
// either works inside or fails, and nothing outside is ever touched.
TEST_P(FilesTest, AFolderSwappedForALinkMidRequest) {
  tmp.Write("root/d/f.txt", "inside");
  tmp.Write("root/d/sub/x.txt", "x");
  makeLink(outside, root + "/spare");
  makeLink("../outside", root + "/spare2");
  std::atomic<bool> done{false};
  std::atomic<int> swaps{0};
  std::thread swapper([&] {
    const std::string d = root + "/d", spare = root + "/spare", spare2 = root + "/spare2";
    while (!done) {
      ::renameat2(AT_FDCWD, d.c_str(), AT_FDCWD, (swaps % 2 ? spare : spare2).c_str(), RENAME_EXCHANGE);
      swaps++;
    }
  });
  std::atomic<bool> leaked{false};
  auto worker = [&](int which) {
    for (int i = 0; i < 1500; ++i) {
      switch (which) {
        case 0:
          if (auto r = readVia(*svc, "/d/f.txt"); r && *r == "SECRET") leaked = true;
          if (auto r = readVia(*svc, "/d/secret.txt"); r) leaked = true;
          break;
        case 1:
          (void)svc->Write("/d/f.txt", "inside", true);
          (void)svc->Write("/d/pwned.txt", "pwned", true);
          (void)svc->Write("/d/sub/new.txt", "n", false);
          break;
        case 2:
          (void)svc->Remove("/d/sub/keep.txt", false);
          (void)svc->Remove("/d/sub", true);
          (void)svc->Mkdir("/d/sub");
          (void)svc->Remove("/d/secret.txt", false);
          break;
        default:
          if (auto l = svc->List("/d"); l) {
            for (const auto& e : l->entries()) {
              if (e.name() == "secret.txt") leaked = true;
            }
          }
          if (auto s = svc->Stat("/d/secret.txt"); s) leaked = true;
          break;
      }
    }
  };
  std::vector<std::thread> workers;
  for (int w = 0; w < 4; ++w) workers.emplace_back(worker, w);
  for (auto& t : workers) t.join();
  done = true;
  swapper.join();
  EXPECT_GT(swaps.load(), 0);
  EXPECT_FALSE(leaked.load());
  expectOutsideUntouched();
}

TEST_P(FilesTest, MountsOfOpenedFolders) {
  tmp.Write("Work/app/w.txt", "work");
  tmp.Write("Home/app/h.txt", "home");
  tmp.Write("x/Home/app/x.txt", "x");
  tmp.Write("Case/App/c.txt", "c");
  tmp.Write("y/Lib/l.txt", "l");
  svc->SetExtras({}, {{tmp.Join("Work/app"), "app", false},
                      {tmp.Join("Home/app/"), "app", false},
                      {tmp.Join("x/Home/app"), "app", false},
                      {tmp.Join("Case/App"), "App", true},
                      {tmp.Join("missing"), "gone", false},
                      {"relative/path", "rel", false},
                      {tmp.path(), "holds the root", false},
                      {"/", "the whole disk", false},
                      {tmp.Join("y/Lib"), "", false}});
  auto m = svc->Mounts();
  std::vector<std::string> names, kinds;
  for (const auto& x : m) {
    names.push_back(x.Name);
    kinds.push_back(x.Kind);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"app", "app (Home)", "app (Home 2)", "App (Case)", "Lib"}));
  EXPECT_EQ(kinds, (std::vector<std::string>{"opened", "opened", "opened", "moved", "opened"}));
  EXPECT_EQ(m[1].Path, tmp.Join("Home/app"));
  // The opened list keeps folders that are missing now, cleaned.
  auto opened = svc->Opened();
  ASSERT_EQ(opened.size(), 8u);
  EXPECT_EQ(opened[1].Path, tmp.Join("Home/app"));

  // Through the mounts, and back.
  EXPECT_EQ(*readVia(*svc, "/app (Home)/h.txt"), "home");
  EXPECT_EQ(*readVia(*svc, "/App (Case)/c.txt"), "c");
  EXPECT_EQ(*svc->Abs("/app/w.txt"), tmp.Join("Work/app/w.txt"));
  EXPECT_EQ(svc->Rel(tmp.Join("Home/app/h.txt")), "/app (Home)/h.txt");
  EXPECT_EQ(svc->Rel(tmp.Join("Work/app")), "/app");
  // Mount names are matched exactly: another case is a path in the root.
  auto other = svc->Stat("/APP/w.txt");
  ASSERT_FALSE(other);
  EXPECT_TRUE(other.error().Is(kNotFoundKind));
  auto l = svc->List("/");
  ASSERT_TRUE(l);
  EXPECT_EQ(listNames(*l), (std::vector<std::string>{"App (Case)", "Lib", "app", "app (Home 2)", "app (Home)"}));


  // An opened folder is never deleted; a moved one is.
  auto refused = svc->Remove("/app (Home)", true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "files: invalid request: a folder opened from elsewhere is only taken off the list, never deleted");
  EXPECT_TRUE(fs::exists(tmp.Join("Home/app/h.txt")));
  auto notEmpty = svc->Remove("/App (Case)", false);
  ASSERT_FALSE(notEmpty);
  EXPECT_EQ(notEmpty.error().message(), "files: invalid request: App is a non-empty directory (pass recursive)");
  EXPECT_EQ(svc->Mounts().size(), 5u);  // a removal that failed leaves the mount
  EXPECT_FALSE(svc->Remove("/Lib", true));
  EXPECT_TRUE(fs::exists(tmp.Join("y/Lib/l.txt")));

  // A root entry of the same name pushes a mount to its other name.
  fs::create_directories(root + "/app");
  EXPECT_EQ(svc->Mounts()[0].Name, "app (Work)");
  EXPECT_EQ(svc->NameFor(tmp.Join("z/Lib")), "Lib (z)");
  EXPECT_EQ(svc->NameFor(tmp.Join("q/lib")), "lib (q)");  // names differ from mounts regardless of case
  EXPECT_EQ(svc->NameFor(tmp.Join("q/new")), "new");
}

TEST_P(FilesTest, RemovingAMovedProjectGoesThroughItsHandle) {
  tmp.Write("moved/proj/a/b.txt", "b");
  makeLink("../../outside", tmp.Join("moved/proj/a/out"));
  svc->SetExtras({}, {{tmp.Join("moved/proj"), "proj", true}});
  ASSERT_TRUE(svc->Remove("/proj", true));
  EXPECT_FALSE(fs::exists(tmp.Join("moved/proj")));
  EXPECT_TRUE(fs::exists(tmp.Join("moved")));
  EXPECT_TRUE(svc->Mounts().empty());
  expectOutsideUntouched();

  // The folder was swapped for a link to the outside after it was mounted:
  // its content (through the handle) goes, the link and its target stay.
  tmp.Write("moved/p2/x.txt", "x");
  svc->SetExtras({}, {{tmp.Join("moved/p2"), "p2", true}});
  ASSERT_EQ(svc->Mounts().size(), 1u);
  fs::rename(tmp.Join("moved/p2"), tmp.Join("moved/p2-real"));
  makeLink(outside, tmp.Join("moved/p2"));
  ASSERT_TRUE(svc->Remove("/p2", true));
  EXPECT_TRUE(fs::is_symlink(tmp.Join("moved/p2")));
  EXPECT_TRUE(fs::is_empty(tmp.Join("moved/p2-real")));
  expectOutsideUntouched();
}

TEST_P(FilesTest, EarlierProjectsFoldersAndTheirWorktrees) {
  const std::string prev = tmp.Join("old-projects");
  tmp.Write("old-projects/alpha/quenlor.json", "{}");
  tmp.Write("old-projects/beta/.quenlor/chat.json", "{}");
  tmp.Write("old-projects/plain/readme", "not a project");
  tmp.Write("old-projects/.hidden/quenlor.json", "{}");
  fs::create_directories(prev + "/gamma/quenlor.json");  // a folder of that name is no mark
  tmp.Write("old-projects/.quenlor/worktrees/alpha/chat-1/notes.txt", "wt");
  svc->SetExtras({prev, root, "relative"}, {});
  auto m = svc->Mounts();
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0].Name, "alpha");
  EXPECT_EQ(m[0].Kind, "earlier");
  EXPECT_EQ(m[1].Name, "beta");

  const std::string inWt = prev + "/.quenlor/worktrees/alpha/chat-1/notes.txt";
  auto view = svc->Rel(inWt);
  ASSERT_TRUE(view);
  EXPECT_EQ(*view, "/.quenlor/worktrees/alpha/chat-1/notes.txt");
  EXPECT_EQ(*readVia(*svc, *view), "wt");
  EXPECT_EQ(*svc->Abs(*view), inWt);
  // The worktree folder of a mount alone is not redirected.
  EXPECT_FALSE(svc->Stat("/.quenlor/worktrees/alpha"));
  EXPECT_EQ(svc->Rel(prev + "/.quenlor/worktrees/alpha"), std::nullopt);

  // Locate finds a project that still lies in the earlier folder.
  fs::create_directories(prev + "/delta");
  EXPECT_EQ(*svc->Locate("/delta"), prev + "/delta");
  fs::create_directories(root + "/delta");
  EXPECT_EQ(*svc->Locate("/delta"), root + "/delta");
  EXPECT_EQ(*svc->Locate("/"), root);

  auto notEmpty = svc->Remove("/beta", false);
  ASSERT_FALSE(notEmpty);
  EXPECT_EQ(notEmpty.error().message(), "files: invalid request: beta is a non-empty directory (pass recursive)");
  ASSERT_TRUE(svc->Remove("/beta", true));
  EXPECT_FALSE(fs::exists(prev + "/beta"));
}

TEST_P(FilesTest, VanishedAndReleasedMounts) {
  tmp.Write("ext/one/a", "");
  tmp.Write("ext/two/b", "");
  svc->SetOpened({{tmp.Join("ext/one"), "one", false}, {tmp.Join("ext/two"), "two", false}});
  ASSERT_EQ(svc->Mounts().size(), 2u);

  fs::remove_all(tmp.Join("ext/one"));
  auto l = svc->List("/");
  ASSERT_TRUE(l);
  EXPECT_EQ(listNames(*l), std::vector<std::string>{"two"});  // missing from the listing at once
  svc->ResetMoveCheck();
  auto m = svc->Mounts();
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].Name, "two");
  EXPECT_EQ(svc->Opened().size(), 2u);

  svc->Release(tmp.Join("ext/two/"));
  EXPECT_TRUE(svc->Mounts().empty());
  EXPECT_EQ(svc->Opened().size(), 2u);
  EXPECT_FALSE(svc->Stat("/two/b"));
}

TEST(FilesService, ARootThatCannotBeOpened) {
  testsupport::TempDir tmp;
  auto s = Service::New(tmp.Join("gone"));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "open files root " + tmp.Join("gone") + ": no such file or directory");
  tmp.Write("file", "");
  EXPECT_FALSE(Service::New(tmp.Join("file")));
  // No folder at all (the home folder was unknown) serves nothing, not the working folder.
  auto empty = Service::New("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "open files root : no such file or directory");
}

TEST(FilesService, ErrorValuesKeepTheirKindThroughWrapping) {
  auto e = base::Errorf("%w: %v", ErrNotFound(), base::Error("stat x: no such file or directory")).Wrap("list");
  EXPECT_TRUE(e.Is(kNotFoundKind));
  EXPECT_FALSE(e.Is(kEscapesRootKind));
  EXPECT_EQ(ErrEscapesRoot().message(), "files: path escapes root");
  EXPECT_EQ(ErrInvalid().message(), "files: invalid request");
  EXPECT_EQ(ErrExists().message(), "files: already exists");
}

TEST(FilesService, IsQuenlorApp) {
  testsupport::TempDir tmp;
  tmp.Write("a/quenlor.json", "{}");
  tmp.Write("b/.quenlor/x", "");
  fs::create_directories(tmp.Join("c/quenlor.json"));
  tmp.Write("d/.quenlor", "");
  EXPECT_TRUE(IsQuenlorApp(tmp.Join("a")));
  EXPECT_TRUE(IsQuenlorApp(tmp.Join("b")));
  EXPECT_FALSE(IsQuenlorApp(tmp.Join("c")));
  EXPECT_FALSE(IsQuenlorApp(tmp.Join("d")));
}

}  // namespace
}  // namespace quenlor::files
