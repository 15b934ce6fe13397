#include "agent/internal/headless/update.h"

#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <filesystem>
#include <thread>

#include "agent/internal/headless/headless.h"
#include "pkg/base/digest.h"
#include "pkg/base/file.h"
#include "pkg/base/hex.h"
#include "pkg/base/process.h"
#include "pkg/base/strings.h"
#include "pkg/httpc/httpc.h"
#include "testsupport/child_output.h"
#include "testsupport/scoped_env.h"
#include "testsupport/standin.h"
#include "testsupport/tempdir.h"

namespace quenlor::headless {
namespace {

using namespace std::chrono_literals;
using testsupport::StandIn;
using testsupport::TempDir;

/// Packs folder `from` with the system's tar (args say what to take).
std::string Tar(const TempDir& dir, const std::string& from, std::vector<std::string> what) {
  const std::string out = dir.Join("pkg-" + std::to_string(::rand()) + ".tar.gz");
  base::Command cmd;
  cmd.program = "tar";
  cmd.args = {"czf", out, "-C", from};
  cmd.args.insert(cmd.args.end(), what.begin(), what.end());
  auto r = base::RunCapture(cmd, 60s);
  EXPECT_TRUE(r && r->status.ok()) << (r ? r->err : r.error().message());
  return out;
}

void Age(const std::string& path, time_t seconds) {
  const time_t t = std::time(nullptr) - seconds;
  struct utimbuf times {t, t};
  ASSERT_EQ(::utime(path.c_str(), &times), 0);
}

mode_t Mode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(Versions, ParseAndCompare) {
  struct {
    const char* a;
    const char* b;
    bool newer;
  } cases[] = {
      {"1.4.0.1", "1.4.0", true},     {"v1.4.0", "1.4.0", false}, {"1.4.0", "v1.4.0", false},
      {" 2.0.0 ", "1.9.9", true},     {"1.10.0", "1.9.0", true},  {"1.5", "1.0.0", false},
      {"1.5.0-beta", "1.0.0", false}, {"1.0.0", "1.5", false},    {"1.5.0+b", "1.0.0", false},
      {"1.x.0", "1.0.0", false},      {"1..0", "0.0.1", false},   {"1.0.0.0.1", "0.1.0", false},
  };
  for (const auto& c : cases) EXPECT_EQ(Newer(c.a, c.b), c.newer) << c.a << " vs " << c.b;
  EXPECT_EQ(ParseVersion("v1.2.3"), (std::array<uint64_t, 4>{1, 2, 3, 0}));
  EXPECT_FALSE(ParseVersion("v"));
  EXPECT_EQ(Label(), "linux-x64");
}

TEST(Extract, PackagesAndTheirFaults) {
  TempDir dir;
  // A good package: one top folder, modes bounded, links skipped.
  dir.Write("src/app/install.sh", "#!/bin/sh\n");
  dir.Write("src/app/bin/tool", "tool");
  dir.Write("src/app/secret", "s");
  ::chmod(dir.Join("src/app/bin/tool").c_str(), 0777);
  ::chmod(dir.Join("src/app/secret").c_str(), 0400);
  ASSERT_EQ(::symlink("/etc/passwd", dir.Join("src/app/link").c_str()), 0);
  ::umask(022);
  const std::string good = Tar(dir, dir.Join("src"), {"app"});
  auto top = ExtractTarGz(good, dir.Join("out"));
  ASSERT_TRUE(top) << top.error().message();
  EXPECT_EQ(*top, dir.Join("out/app"));
  EXPECT_EQ(Mode(*top + "/bin/tool"), 0755u);
  EXPECT_EQ(Mode(*top + "/secret"), 0600u);
  struct stat st {};
  EXPECT_NE(::lstat((*top + "/link").c_str(), &st), 0) << "a link entry was made";

  dir.Write("two/a/install.sh", "x");
  dir.Write("two/b/f", "x");
  dir.Write("noinst/app/README", "x");
  dir.Write("big/app/install.sh", std::string(100, 'x'));
  dir.Write("many/app/install.sh", "x");
  for (int i = 0; i < 5; ++i) dir.Write("many/app/f" + std::to_string(i), "12345678");

  struct {
    const char* name;
    std::string archive;
    ExtractLimits limits;
    std::string error;
  } cases[] = {
      {"made from inside its folder", Tar(dir, dir.Join("src/app"), {"."}), {}, "unsafe path \"./\""},
      {"two top folders", Tar(dir, dir.Join("two"), {"a", "b"}), {}, "package has more than one top-level folder"},
      {"no installer", Tar(dir, dir.Join("noinst"), {"app"}), {}, "package has no install.sh"},
      {"a file over the file limit", Tar(dir, dir.Join("big"), {"app"}), {.max_file = 99},
       "file \"app/install.sh\" is larger than 99 bytes"},
      {"more entries than allowed", Tar(dir, dir.Join("many"), {"app"}), {.max_entries = 4},
       "package has more than 4 entries"},
      {"more bytes than allowed", Tar(dir, dir.Join("many"), {"app"}), {.max_total = 20},
       "package unpacks to more than 20 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ExtractTarGz(c.archive, dir.Join(std::string("o-") + c.name), c.limits);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
  }

  // Not gzip, cut short, empty.
  dir.Write("plain.tar.gz", std::string(1024, 'a'));
  EXPECT_FALSE(ExtractTarGz(dir.Join("plain.tar.gz"), dir.Join("o-plain")));
  auto whole = base::ReadFile(good);
  ASSERT_TRUE(whole);
  dir.Write("cut.tar.gz", whole->substr(0, whole->size() / 2));
  EXPECT_FALSE(ExtractTarGz(dir.Join("cut.tar.gz"), dir.Join("o-cut")));
  base::Command empty;
  empty.program = "sh";
  empty.args = {"-c", "tar czf " + base::ShellQuote(dir.Join("empty.tar.gz")) + " -T /dev/null"};
  ASSERT_TRUE(base::RunCapture(empty, 30s));
  auto e = ExtractTarGz(dir.Join("empty.tar.gz"), dir.Join("o-empty"));
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(), "empty package");
}

/// Packs entries with Python's tarfile, which writes what a hostile package
/// could hold: each argument is "f:name=content", "s:name=target" (symbolic
/// link), "h:name=target" (hard link), "p:name" (pipe) or "c:name" (device).
std::string HostileTar(const TempDir& dir, const std::vector<std::string>& entries) {
  static constexpr const char* kMaker = R"PY(
import io, sys, tarfile
with tarfile.open(sys.argv[1], 'w:gz', format=tarfile.PAX_FORMAT) as t:
    for entry in sys.argv[2:]:
        kind, _, rest = entry.partition(':')
        name, _, value = rest.partition('=')
        i = tarfile.TarInfo(name)
        if kind == 'f':
            data = value.encode(); i.size = len(data); i.mode = 0o644; t.addfile(i, io.BytesIO(data))
            continue
        i.type = {'s': tarfile.SYMTYPE, 'h': tarfile.LNKTYPE, 'p': tarfile.FIFOTYPE, 'c': tarfile.CHRTYPE}[kind]
        i.linkname = value
        t.addfile(i)
)PY";
  const std::string out = dir.Join("hostile-" + std::to_string(::rand()) + ".tar.gz");
  base::Command cmd;
  cmd.program = "python3";
  cmd.args = {"-c", kMaker, out};
  cmd.args.insert(cmd.args.end(), entries.begin(), entries.end());
  auto r = base::RunCapture(cmd, 60s);
  EXPECT_TRUE(r && r->status.ok()) << (r ? r->err : r.error().message());
  return out;
}

TEST(Extract, HostilePackagesWriteNothingOutsideTheirFolder) {
  TempDir dir;
  // Where hostile names and links aim; it must stay as it is.
  dir.Write("outside/keep", "kept");
  const std::string outside = dir.Join("outside");
  auto untouched = [&] {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(outside)) names.push_back(e.path().filename());
    return names == std::vector<std::string>{"keep"} && base::ReadFile(outside + "/keep").value_or("") == "kept";
  };
  // A 10 GiB file of holes, packed by GNU tar as a sparse file: a small
  // package that unpacks to gigabytes.
  dir.Write("sparse/app/install.sh", "x");
  base::Command holes;
  holes.program = "sh";
  holes.args = {"-c",
                "truncate -s 10G app/big && tar -czSf ../sparse.tar.gz app && rm app/big && "
                "printf end | dd of=app/holes bs=1 seek=1048576 status=none && tar -czSf ../holes.tar.gz app"};
  holes.dir = dir.Join("sparse");
  auto packed = base::RunCapture(holes, 120s);
  ASSERT_TRUE(packed && packed->status.ok()) << (packed ? packed->err : packed.error().message());

  const std::string inst = "f:app/install.sh=#!/bin/sh";
  struct {
    const char* name;
    std::vector<std::string> entries;
    std::string error;  // "" when the package unpacks
    ExtractLimits limits = {};
  } cases[] = {
      {"a parent step", {inst, "f:../x=1"}, "unsafe path \"../x\""},
      {"a parent step deep inside", {inst, "f:app/a/../../../x=1"}, "unsafe path \"app/a/../../../x\""},
      {"an absolute name", {inst, "f:" + outside + "/x=1"}, "unsafe path \"" + outside + "/x\""},
      {"only a dot", {"f:.=1"}, "unsafe path \".\""},
      // Links are never made, so nothing is written through one.
      {"a link out and a file through it", {inst, "s:app/out=" + outside, "f:app/out/keep=changed"}, ""},
      {"a link up and a file through it", {inst, "s:app/up=..", "f:app/up/x=1"}, ""},
      {"a hard link to a file outside", {inst, "h:app/hard=" + outside + "/keep"}, ""},
      {"a pipe and a device", {inst, "p:app/fifo", "c:app/dev"}, ""},
      {"a file over the file limit", {inst, "f:app/big=" + std::string(2000, 'x')},
       "file \"app/big\" is larger than 1000 bytes", {.max_file = 1000}},
      {"files over the total", {inst, "f:app/a=" + std::string(600, 'a'), "f:app/b=" + std::string(600, 'b')},
       "package unpacks to more than 1000 bytes", {.max_total = 1000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dest = dir.Join(std::string("out-") + c.name);
    auto r = ExtractTarGz(HostileTar(dir, c.entries), dest, c.limits);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, dest + "/app");
      for (const auto& e : std::filesystem::recursive_directory_iterator(dest)) {
        EXPECT_TRUE(e.is_directory() || e.is_regular_file()) << e.path() << " was made";
        EXPECT_FALSE(e.is_symlink()) << e.path();
      }
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
    }
    EXPECT_TRUE(untouched());
    EXPECT_FALSE(std::filesystem::exists(dir.Join("x")));
  }
  // A link's target, through which a later file was named, is a folder of
  // the package's own.
  EXPECT_EQ(base::ReadFile(dir.Join("out-a link out and a file through it/app/out/keep")).value_or(""), "changed");

  auto sparse = ExtractTarGz(dir.Join("sparse.tar.gz"), dir.Join("out-sparse"));
  ASSERT_FALSE(sparse);
  EXPECT_EQ(sparse.error().message(), "file \"app/big\" is larger than 1073741824 bytes");
  EXPECT_FALSE(std::filesystem::exists(dir.Join("out-sparse/app/big")));
  // One within the limits is written whole, its holes as zeros.
  auto small = ExtractTarGz(dir.Join("holes.tar.gz"), dir.Join("out-holes"));
  ASSERT_TRUE(small) << small.error().message();
  EXPECT_EQ(base::ReadFile(*small + "/holes").value_or(""), std::string(1 << 20, '\0') + "end");
}

/// A TLS stand-in of the update service and a client that trusts it.
struct Service {
  StandIn server{StandIn::Options{.tls = true}};
  std::shared_ptr<httpc::Client> client =
      std::make_shared<httpc::Client>(httpc::Client::Options{.caFile = server.CAFile()});

  std::string ManifestJSON(const std::string& version, const std::string& url, const std::string& sha) const {
    return R"({"version":")" + version + R"(","packages":{")" + Label() + R"(":{"url":")" + url +
           R"(","sha256":")" + sha + R"("}}})";
  }
};

TEST(Check, ChannelChoice) {
  struct Answer {
    int status;  // 0: the connection is closed without an answer
    std::string version;
  };
  struct {
    const char* name;
    Answer headless, cloud;
    std::string want;  // the version taken; "" for none
    std::string error;
  } cases[] = {
      {"cloud missing, headless newer", {200, "9.0.0"}, {404, ""}, "9.0.0", ""},
      {"headless broken off, cloud newer", {0, ""}, {200, "9.1.0"}, "9.1.0", ""},
      {"both offer the same", {200, "9.0.0"}, {200, "9.0.0"}, "9.0.0", ""},
      {"cloud is newer than headless", {200, "9.0.0"}, {200, "9.0.1"}, "9.0.1", ""},
      {"no versions offered", {200, "1.5"}, {200, "9.0.0-beta"}, "", ""},
      {"nothing newer", {200, "1.0.0"}, {404, ""}, "", ""},
      {"server error", {500, ""}, {404, ""}, "", "headless.json: HTTP 500"},
      {"not a manifest", {200, "{"}, {404, ""}, "", "headless.json: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Service s;
    auto reply = [&](const Answer& a, const std::string& channel) {
      if (a.status == 0) return StandIn::Reply::Close();
      if (a.status != 200) return StandIn::Reply(a.status);
      if (a.version == "{") return StandIn::Reply::JSON(200, "{");
      // Each channel's package points at its own name, to tell them apart.
      return StandIn::Reply::JSON(200, s.ManifestJSON(a.version, "https://x/" + channel, std::string(64, 'a')));
    };
    s.server.Script("GET", "/base/latest/headless.json", {reply(c.headless, "headless")});
    s.server.Script("GET", "/base/latest/cloud.json", {reply(c.cloud, "cloud")});
    Updater u({.Version = "1.0.0", .Base = s.server.URL() + "/base//", .Channels = {"cloud"}, .Client = s.client});
    auto m = u.Check(base::Stop());
    if (!c.error.empty()) {
      ASSERT_FALSE(m);
      EXPECT_TRUE(base::HasPrefix(m.error().message(), c.error)) << m.error().message();
      continue;
    }
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_EQ(*m ? (*m)->version : "", c.want);
    if (c.name == std::string("both offer the same")) {
      EXPECT_EQ((*m)->packages.at(Label()).url, "https://x/headless");
    }
  }
}

TEST(FetchPackage, VerifiesTheDigestAndUnpacks) {
  TempDir dir;
  dir.Write("src/app/install.sh", "echo hi\n");
  const std::string archive = Tar(dir, dir.Join("src"), {"app"});
  auto bytes = base::ReadFile(archive);
  ASSERT_TRUE(bytes);
  const std::string sha = base::HexEncode(base::Sha256(*bytes));
  Service s;
  s.server.Route("GET", "/pkg.tar.gz", [&](const StandIn::Request&) { return StandIn::Reply(200, *bytes); });
  s.server.Route("GET", "/gone.tar.gz", [&](const StandIn::Request&) { return StandIn::Reply(410); });
  const std::string url = s.server.URL() + "/pkg.tar.gz";
  std::string upper = sha;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));

  struct {
    const char* name;
    std::string url, sha, error;
  } cases[] = {
      {"upper-case digest", url, upper, ""},
      {"corrupt package", url, std::string(64, '0'), "download checksum mismatch (got " + sha + ")"},
      {"plain address", "http://127.0.0.1/pkg.tar.gz", sha, "bad package entry in headless.json"},
      {"short digest", url, sha.substr(1), "bad package entry in headless.json"},
      {"gone", s.server.URL() + "/gone.tar.gz", sha, "download: HTTP 410"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Manifest m;
    m.version = "9.0.0";
    m.packages[Label()] = Package{c.url, c.sha};
    const std::string folder = dir.Join(std::string("f-") + c.name);
    ASSERT_TRUE(base::MkdirAll(folder));
    auto top = FetchPackage(base::Stop(), s.client, m, folder);
    EXPECT_FALSE(base::FileExists(folder + "/package.tar.gz")) << "the download stays behind";
    if (c.error.empty()) {
      ASSERT_TRUE(top) << top.error().message();
      EXPECT_EQ(*top, folder + "/x/app");
      EXPECT_TRUE(base::FileExists(*top + "/install.sh"));
    } else {
      ASSERT_FALSE(top);
      EXPECT_EQ(top.error().message(), c.error);
    }
  }
}

TEST(WaitIdle, ASetUpUnderWayHoldsTheUpdateBackUntilItIsStale) {
  TempDir cfg;
  WriteProgress(ProgressPath(cfg.path(), "android"), true, "Installing", "");
  struct {
    time_t age;
    bool idle;
  } cases[] = {{3 * 3600, true}, {10 * 60, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.age);
    Age(ProgressPath(cfg.path(), "android"), c.age);
    std::atomic<int> asked{0};
    Updater u({.Busy =
                   [&] {
                     ++asked;
                     return std::vector<std::string>{};
                   },
               .CfgDir = cfg.path(),
               .QuietFor = 100ms});
    base::Stop stop;
    std::atomic<bool> done{false}, result{false};
    std::thread t([&] {
      result = u.WaitIdle(stop);
      done = true;
    });
    if (c.idle) {
      EXPECT_TRUE(testsupport::WaitUntil([&] { return done.load(); }, 30s));
      EXPECT_TRUE(result);
    } else {
      // Many idle checks pass without the wait ending.
      EXPECT_TRUE(testsupport::WaitUntil([&] { return asked >= 10; }, 30s));
      EXPECT_FALSE(done);
      stop.Raise();
    }
    t.join();
    if (!c.idle) {
      EXPECT_FALSE(result);
    }
  }
}

TEST(Prune, KeepsWhatMayBeNeededAndNeverFollowsLinks) {
  TempDir app;
  TempDir outside;
  for (const char* v : {"1.0.0", "1.1.0", "1.2.0", "0.9.0", "1.5", "notes", ".incoming-old", ".incoming-new"})
    ASSERT_TRUE(base::MkdirAll(app.Join(v)));
  for (const char* v : {"1.0.0", "1.1.0", "1.2.0"}) app.Write(std::string(v) + "/.ready", "");
  app.Write("0.9.0/.bad", "");
  app.Write("3.0.0", "a file");
  outside.Write("2.0.0/keep", "x");
  ASSERT_EQ(::symlink(outside.Join("2.0.0").c_str(), app.Join("2.0.0").c_str()), 0);
  Age(app.Join(".incoming-old"), 2 * 3600);

  ManagedUpdater u({.AppDir = app.path()});
  // The folder to keep is compared after cleaning.
  u.Prune(app.Join("notes/../1.2.0/"));
  struct {
    const char* name;
    bool kept;
  } want[] = {{"1.2.0", true},  {"1.1.0", true},   {"1.0.0", false},        {"0.9.0", true},         {"1.5", true},
              {"notes", true}, {"3.0.0", true},   {".incoming-old", false}, {".incoming-new", true}, {"2.0.0", true}};
  for (const auto& w : want) {
    struct stat st {};
    EXPECT_EQ(::lstat(app.Join(w.name).c_str(), &st) == 0, w.kept) << w.name;
  }
  EXPECT_TRUE(base::FileExists(outside.Join("2.0.0/keep")));
  EXPECT_TRUE(IsReady(app.Join("1.1.0")));
  EXPECT_FALSE(IsReady(app.Join("0.9.0")));
}

TEST(CleanOldUpdates, RemovesOnlyOldDownloadFolders) {
  TempDir tmp;
  testsupport::ScopedEnv env("TMPDIR", tmp.path());
  TempDir outside;
  outside.Write("victim/file", "x");
  ASSERT_TRUE(base::MkdirAll(tmp.Join("quenlor-update-old/x")));
  ASSERT_TRUE(base::MkdirAll(tmp.Join("quenlor-update-new")));
  ASSERT_TRUE(base::MkdirAll(tmp.Join("other-old")));
  ASSERT_EQ(::symlink(outside.Join("victim").c_str(), tmp.Join("quenlor-update-old/x/link").c_str()), 0);
  Age(tmp.Join("quenlor-update-old"), 2 * 3600);
  Age(tmp.Join("other-old"), 2 * 3600);
  CleanOldUpdates();
  EXPECT_FALSE(std::filesystem::exists(tmp.Join("quenlor-update-old")));
  EXPECT_TRUE(std::filesystem::exists(tmp.Join("quenlor-update-new")));
  EXPECT_TRUE(std::filesystem::exists(tmp.Join("other-old")));
  EXPECT_TRUE(base::FileExists(outside.Join("victim/file")));
}

TEST(Helpers, NpmAndLastLines) {
  TempDir dir;
  dir.Write("a/npm", "not executable");
  dir.Write("b/npm", "#!/bin/sh\necho \"$0\"\n");
  ::chmod(dir.Join("b/npm").c_str(), 0700);
  const std::vector<std::string> env = {"PATH=" + dir.Join("a") + ":" + dir.Join("b"), "PATH=/nowhere"};
  auto npm = NpmOnPath(env);
  ASSERT_TRUE(npm);
  EXPECT_EQ(*npm, dir.Join("b/npm"));
  // The npm found is the one a child started with that environment runs.
  EXPECT_EQ(testsupport::ChildOutput("npm", {}, env), *npm);
  EXPECT_FALSE(NpmOnPath({"PATH=" + dir.Join("a")}));
  EXPECT_EQ(LastLines("\n a\nb\nc\nd \n", 2), "c\nd");
  struct {
    std::string a, b;
    bool same;
  } dirs[] = {
      {dir.path() + "/a/", dir.Join("a"), true},
      {dir.path() + "/./a//", dir.Join("a"), true},
      {dir.Join("b/../a"), dir.Join("a"), true},
      {dir.Join("a"), dir.Join("a/b/.."), true},
      {dir.Join("a/.."), dir.path(), true},
      {"/../" + dir.path(), dir.path(), true},
      {dir.Join("a/../b"), dir.Join("a"), false},
      {"", dir.Join("a"), false},
      {dir.Join("a"), "", false},
  };
  for (const auto& c : dirs) {
    SCOPED_TRACE(c.a + " | " + c.b);
    EXPECT_EQ(SameDir(c.a, c.b), c.same);
  }
}

}  // namespace
}  // namespace quenlor::headless
