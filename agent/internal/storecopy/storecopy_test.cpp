#include "agent/internal/storecopy/storecopy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "pkg/base/file.h"
#include "pkg/base/process.h"
#include "testsupport/scoped_env.h"
#include "testsupport/standin.h"
#include "testsupport/tempdir.h"

namespace quenlor::storecopy {
namespace {

using testsupport::StandIn;
using testsupport::TempDir;
namespace fs = std::filesystem;

// Builds test archives with Python's tarfile: each argument is one entry,
// "f:name=content", "x:name=content" (executable), "d:name", "s:name=target"
// (symbolic link), "h:name=target" (hard link), "g:" (a global header),
// "D:count" (that many empty folders) or "F:count" (that many empty files).
constexpr const char* kMaker = R"PY(
import io, sys, tarfile
out = sys.argv[1]
with tarfile.open(out, 'w:gz', format=tarfile.PAX_FORMAT) as t:
    for entry in sys.argv[2:]:
        kind, _, rest = entry.partition(':')
        name, _, value = rest.partition('=')
        if kind in 'fx':
            data = value.encode()
            i = tarfile.TarInfo(name); i.size = len(data); i.mode = 0o755 if kind == 'x' else 0o644
            t.addfile(i, io.BytesIO(data))
        elif kind == 'd':
            i = tarfile.TarInfo(name); i.type = tarfile.DIRTYPE; i.mode = 0o755; t.addfile(i)
        elif kind in 'sh':
            i = tarfile.TarInfo(name); i.type = tarfile.SYMTYPE if kind == 's' else tarfile.LNKTYPE
            i.linkname = value; t.addfile(i)
        elif kind == 'g':
            t.pax_headers = {'comment': 'made for a test'}
            i = tarfile.TarInfo('pax_global_header'); i.type = tarfile.XGLTYPE
            i.pax_headers = {'comment': 'x'}; t.addfile(i)
        elif kind in 'DF':
            for n in range(int(name)):
                i = tarfile.TarInfo('many/%06d' % n)
                if kind == 'D': i.type = tarfile.DIRTYPE; i.mode = 0o755
                t.addfile(i)
)PY";

std::string MakeArchive(const TempDir& tmp, const std::vector<std::string>& entries) {
  // The big ones are made once per run.
  static std::map<std::vector<std::string>, std::string> made;
  if (auto it = made.find(entries); it != made.end()) return it->second;
  static int n = 0;
  std::string out = tmp.Join("a" + std::to_string(++n) + ".tar.gz");
  base::Command c;
  c.program = "python3";
  c.args = {"-c", kMaker, out};
  c.args.insert(c.args.end(), entries.begin(), entries.end());
  auto r = base::RunCapture(c, std::chrono::seconds(120));
  EXPECT_TRUE(r && r->status.ok()) << (r ? r->err : r.error().message());
  std::string data = *base::ReadFile(out, 64u << 20);
  made[entries] = data;
  return data;
}

// A 10 GiB sparse file packed by GNU tar in the given format.
std::string SparseArchive(const TempDir& tmp, const std::string& format) {
  std::string dir = tmp.Join("sparse-" + format);
  fs::create_directories(dir);
  std::string out = dir + ".tar.gz";
  base::Command c;
  c.program = "sh";
  c.args = {"-c", "truncate -s 10G big && tar --format=" + format + " -czSf " + out + " big && rm big"};
  c.dir = dir;
  auto r = base::RunCapture(c, std::chrono::seconds(120));
  EXPECT_TRUE(r && r->status.ok()) << (r ? r->err : r.error().message());
  return *base::ReadFile(out, 64u << 20);
}

// Limits small enough that the archives which break them stay small, and a
// copy that breaks one is refused quickly.
Limits Small() {
  Limits l;
  l.maxDownload = 256u << 10;
  l.maxFiles = 20;
  l.maxEntries = 40;
  l.maxBytes = 1u << 20;
  l.maxTarStream = 4u << 20;
  return l;
}

/// A folder with one file in it, where hostile archives aim their links
/// and absolute names; Untouched tells whether it is still as it was made.
struct Sentinel {
  explicit Sentinel(const TempDir& tmp) : path(tmp.Join("sentinel")) { tmp.Write("sentinel/keep", "kept"); }
  bool Untouched() const {
    return std::distance(fs::directory_iterator(path), fs::directory_iterator()) == 1 &&
           base::ReadFile(path + "/keep").value_or("") == "kept";
  }
  std::string path;
};

std::vector<std::string> Listing(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(StoreCopyTest, ValidateURL) {
  const std::string api = "https://api.quenlor.test";
  struct Case {
    std::string link, api, error;  // error "" when accepted
  } cases[] = {
      {"https://api.quenlor.test/v1/store/copy-download/abc", api, ""},
      {"  https://API.quenlor.test/v1/store/copy-download/abc?x=1  ", api, ""},
      {"https://other.test/v1/store/copy-download/abc", api, "this copy link isn't from Quenlor"},
      {"http://api.quenlor.test/v1/store/copy-download/abc", api, "this copy link isn't from Quenlor"},
      {"https://me@api.quenlor.test/v1/store/copy-download/abc", api, "this copy link isn't from Quenlor"},
      {"https://api.quenlor.test:444/v1/store/copy-download/abc", api, "this copy link isn't from Quenlor"},
      {"http://localhost:9/v1/store/copy-download/abc", "", ""},
      {"http://127.0.0.1:65000/v1/store/copy-download/x", "", ""},
      {"http://127.0.0.1/v1/store/copy-download/", "", "this copy link isn't from Quenlor"},
      {"http://127.0.0.1/v1/store/copy-download/a/../b", "", "this copy link isn't from Quenlor"},
      {"http://127.0.0.1/v1/store/copy-download/a/%2e%2e/b", "", "this copy link isn't from Quenlor"},
      {"http://127.0.0.2/v1/store/copy-download/abc", "", "this copy link isn't from Quenlor"},
      {"ftp://localhost/v1/store/copy-download/abc", "", "this copy link isn't from Quenlor"},
      {"https://api.quenlor.test/v1/store/copy-download/abc", "", "this computer isn't signed in to Quenlor"},
      {"https:///v1/store/copy-download/abc", api, "this copy link isn't from Quenlor"},
      {"not a link", api, "this copy link isn't from Quenlor"},
  };
  for (const Case& c : cases) {
    auto r = ValidateURL(c.link, c.api);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.link << ": " << (r ? "" : r.error().message());
    } else {
      ASSERT_FALSE(r) << c.link;
      EXPECT_EQ(r.error().message(), c.error) << c.link;
    }
  }
}

TEST(StoreCopyTest, FolderName) {
  EXPECT_EQ(FolderName("My Cool App!"), "my-cool-app");
  EXPECT_EQ(FolderName("---"), "web-app");
  EXPECT_EQ(FolderName(""), "web-app");
  EXPECT_EQ(FolderName("  a  b "), "a-b");
  EXPECT_EQ(FolderName(std::string(50, 'Q')), std::string(40, 'q'));
  EXPECT_EQ(FolderName(std::string(39, 'a') + " b"), std::string(39, 'a'));
}

TEST(StoreCopyTest, ExtractWritesFilesAndFolders) {
  TempDir tmp;
  std::string arc = MakeArchive(tmp, {"g:", "d:./", "f:./README.md=hello", "x:bin/run.sh=#!/bin/sh", "d:empty/inner",
                                      "f:src/app/main.js=console.log(1)"});
  std::string dest = tmp.Join("out");
  fs::create_directories(dest);
  auto n = Extract(arc, dest);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 3u);
  EXPECT_EQ(*base::ReadFile(dest + "/src/app/main.js"), "console.log(1)");
  struct stat st;
  ASSERT_EQ(stat((dest + "/bin/run.sh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(stat((dest + "/README.md").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_TRUE(fs::is_directory(dest + "/empty/inner"));
}

TEST(StoreCopyTest, ExtractRefusesHostileArchives) {
  TempDir tmp;
  const Sentinel outside(tmp);
  const std::string abs = outside.path + "/x";
  struct Case {
    std::string what;
    std::string archive;
    std::string error;
  } cases[] = {
      {"dot-dot", MakeArchive(tmp, {"f:../x=1"}), "the copy has an unsafe file name (\"../x\")"},
      {"deep dot-dot", MakeArchive(tmp, {"f:a/../../x=1"}), "the copy has an unsafe file name (\"a/../../x\")"},
      {"absolute", MakeArchive(tmp, {"f:" + abs + "=1"}), "the copy has an unsafe file name (\"" + abs + "\")"},
      {"drive", MakeArchive(tmp, {"f:C:x=1"}), "the copy has an unsafe file name (\"C:x\")"},
      {"backslash", MakeArchive(tmp, {"f:a\\b=1"}), "the copy has an unsafe file name (\"a\\\\b\")"},
      {"git", MakeArchive(tmp, {"f:.git/config=1"}), "the copy has an unsafe file name (\".git/config\")"},
      {"link out", MakeArchive(tmp, {"s:out=" + outside.path, "f:out/passwd=x"}),
       "the copy has something that isn't a plain file (out)"},
      {"hard link", MakeArchive(tmp, {"f:a=1", "h:b=" + outside.path + "/keep"}),
       "the copy has something that isn't a plain file (b)"},
      {"same name twice", MakeArchive(tmp, {"f:a=1", "f:a=2"}), "couldn't write a: file exists"},
      {"100 folders", MakeArchive(tmp, {"D:100"}), "the copy has too many files and folders"},
      {"21 files", MakeArchive(tmp, {"F:21"}), "the copy has too many files"},
      {"sparse 10 GiB (gnu)", SparseArchive(tmp, "gnu"), "the copy is too big"},
      {"sparse 10 GiB (pax)", SparseArchive(tmp, "pax"), "the copy is too big"},
      {"not gzip", "plain text, not an archive", "the copy isn't a valid download"},
      {"cut off", MakeArchive(tmp, {"f:a=" + std::string(5000, 'z')}).substr(0, 40), "the copy isn't a valid download"},
  };
  for (const Case& c : cases) {
    std::string dest = tmp.Join("out-" + std::to_string(&c - cases));
    fs::create_directories(dest);
    auto n = Extract(c.archive, dest, Small());
    ASSERT_FALSE(n) << c.what;
    EXPECT_EQ(n.error().message(), c.error) << c.what;
    EXPECT_TRUE(outside.Untouched()) << c.what;
  }
  EXPECT_FALSE(fs::exists(tmp.Join("x")));
}

TEST(StoreCopyTest, ExtractCapsSizes) {
  TempDir tmp;
  Limits small;
  small.maxBytes = 1000;
  std::string dest = tmp.Join("out");
  fs::create_directories(dest);
  auto n = Extract(MakeArchive(tmp, {"f:a=" + std::string(600, 'a'), "f:b=" + std::string(600, 'b')}), dest, small);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().message(), "the copy is too big");
  EXPECT_FALSE(fs::exists(dest + "/b"));

  // A small download that unpacks to a long tar stream is stopped early.
  Limits stream;
  stream.maxTarStream = 32 << 10;
  std::string dest2 = tmp.Join("out2");
  fs::create_directories(dest2);
  n = Extract(MakeArchive(tmp, {"f:z=" + std::string(100 << 10, 'z')}), dest2, stream);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().message(), "the copy is too big");
}

class ImportTest : public ::testing::Test {
 protected:
  void Serve(const std::string& path, std::string archive) {
    server.Route("GET", path, [archive](const StandIn::Request&) {
      return StandIn::Reply(200, archive, {{"Content-Type", "application/gzip"}});
    });
  }
  Options Opts(const std::string& path, const std::string& name = "My Cool App!") {
    Options o;
    o.DownloadURL = server.URL() + path;
    o.Name = name;
    o.Root = root.path();
    o.Log = [this](std::string_view line) { logs.emplace_back(line); };
    o.limits = Small();
    return o;
  }
  StandIn server;
  TempDir root;
  std::vector<std::string> logs;
};

TEST_F(ImportTest, GoodCopyLandsAsCommittedProject) {
  TempDir tmp;
  Serve("/v1/store/copy-download/good", MakeArchive(tmp, {"f:index.html=<h1>hi</h1>", "f:js/app.js=1"}));
  fs::create_directories(root.Join("my-cool-app"));
  auto r = Import(nullptr, Opts("/v1/store/copy-download/good"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Folder, "my-cool-app-2");
  EXPECT_EQ(r->Path, root.Join("my-cool-app-2"));
  EXPECT_EQ(r->Files, 2u);
  EXPECT_TRUE(r->Saved);
  EXPECT_EQ(Listing(root.path()), (std::vector<std::string>{"my-cool-app", "my-cool-app-2"}));

  base::Command git;
  git.program = "git";
  git.args = {"log", "--format=%s", "--name-only"};
  git.dir = r->Path;
  auto out = base::RunCapture(git, std::chrono::seconds(60));
  ASSERT_TRUE(out && out->status.ok());
  EXPECT_EQ(out->out, "Copied from the Quenlor Web store\n\nindex.html\njs/app.js\n");
  EXPECT_THAT(logs, ::testing::ElementsAre("Downloading the app's code…", "Unpacking into my-cool-app-2…"));
}

TEST_F(ImportTest, CommitsWithoutAGitIdentity) {
  TempDir tmp, home;
  Serve("/v1/store/copy-download/x", MakeArchive(tmp, {"f:a=1"}));
  testsupport::ScopedEnv h("HOME", home.path());
  testsupport::ScopedEnv xdg("XDG_CONFIG_HOME", home.path());
  testsupport::ScopedEnv g1("GIT_CONFIG_NOSYSTEM", "1");
  // No identity guessed from the host name either.
  testsupport::ScopedEnv g0("GIT_CONFIG_GLOBAL", home.Write("gitconfig", "[user]\n\tuseConfigOnly = true\n"));
  testsupport::ScopedEnv g2("GIT_AUTHOR_NAME", nullptr);
  testsupport::ScopedEnv g3("GIT_AUTHOR_EMAIL", nullptr);
  testsupport::ScopedEnv g4("GIT_COMMITTER_NAME", nullptr);
  testsupport::ScopedEnv g5("GIT_COMMITTER_EMAIL", nullptr);
  testsupport::ScopedEnv g6("EMAIL", nullptr);
  auto r = Import(nullptr, Opts("/v1/store/copy-download/x"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->Saved);
  base::Command git;
  git.program = "git";
  git.args = {"log", "--format=%an <%ae>"};
  git.dir = r->Path;
  auto out = base::RunCapture(git, std::chrono::seconds(60));
  ASSERT_TRUE(out && out->status.ok());
  EXPECT_EQ(out->out, "Quenlor <no-reply@quenlor.app>\n");
}

TEST_F(ImportTest, WithoutGitTheCopyIsNotSaved) {
  TempDir tmp, empty;
  Serve("/v1/store/copy-download/x", MakeArchive(tmp, {"f:a=1"}));
  testsupport::ScopedEnv path("PATH", empty.path());
  auto r = Import(nullptr, Opts("/v1/store/copy-download/x"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(r->Saved);
  EXPECT_FALSE(fs::exists(r->Path + "/.git"));
  EXPECT_EQ(logs.size(), 2u);
}

TEST_F(ImportTest, FailedCopiesLeaveNothingBehind) {
  TempDir tmp;
  // What a copy killed part way left: swept once it is old, kept while recent.
  root.Write(".quenlor-copy-old111/half.js", "1");
  root.Write(".quenlor-copy-new222/half.js", "1");
  auto old = fs::file_time_type::clock::now() - std::chrono::hours(2);
  fs::last_write_time(root.Join(".quenlor-copy-old111"), old);
  Serve("/v1/store/copy-download/first", MakeArchive(tmp, {"f:../first=1"}));
  ASSERT_FALSE(Import(nullptr, Opts("/v1/store/copy-download/first")));
  EXPECT_EQ(Listing(root.path()), (std::vector<std::string>{".quenlor-copy-new222"}));
  fs::remove_all(root.Join(".quenlor-copy-new222"));

  Serve("/v1/store/copy-download/dotdot", MakeArchive(tmp, {"f:ok=1", "f:../escape=1"}));
  const Sentinel outside(tmp);
  Serve("/v1/store/copy-download/link", MakeArchive(tmp, {"f:ok=1", "s:out=" + outside.path, "f:out/x=1"}));
  Serve("/v1/store/copy-download/folders", MakeArchive(tmp, {"D:100"}));
  Serve("/v1/store/copy-download/sparse", SparseArchive(tmp, "gnu"));
  Serve("/v1/store/copy-download/empty", MakeArchive(tmp, {"d:only-a-folder"}));
  server.Route("GET", "/v1/store/copy-download/gone", [](const StandIn::Request&) { return StandIn::Reply(410); });
  server.Route("GET", "/v1/store/copy-download/missing", [](const StandIn::Request&) { return StandIn::Reply(404); });
  server.Route("GET", "/v1/store/copy-download/broken", [](const StandIn::Request&) { return StandIn::Reply(500); });
  server.Route("GET", "/v1/store/copy-download/cut", [](const StandIn::Request&) {
    return StandIn::Reply::CutOff(std::string(1000, 'x'), 5000);
  });
  server.Route("GET", "/v1/store/copy-download/huge", [](const StandIn::Request&) {
    return StandIn::Reply(200, std::string(Small().maxDownload + 1, 'x'));
  });
  struct Case {
    std::string path, error;
  } cases[] = {
      {"dotdot", "the copy has an unsafe file name (\"../escape\")"},
      {"link", "the copy has something that isn't a plain file (out)"},
      {"folders", "the copy has too many files and folders"},
      {"sparse", "the copy is too big"},
      {"empty", "the copy is empty"},
      {"gone", "this copy link has expired: try Make my copy again"},
      {"missing", "this copy link has expired: try Make my copy again"},
      {"broken", "couldn't download the copy (error 500)"},
      {"cut", "the download stopped part way: try again"},
      {"huge", "the copy is too big"},
  };
  for (const Case& c : cases) {
    auto r = Import(nullptr, Opts("/v1/store/copy-download/" + c.path));
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().message(), c.error) << c.path;
    EXPECT_TRUE(Listing(root.path()).empty()) << c.path;
    EXPECT_TRUE(outside.Untouched()) << c.path;
  }
  EXPECT_FALSE(fs::exists(fs::path(root.path()).parent_path() / "escape"));
}

TEST_F(ImportTest, RedirectsAreCheckedAtEveryHop) {
  TempDir tmp;
  Serve("/v1/store/copy-download/final", MakeArchive(tmp, {"f:a=1"}));
  server.Route("GET", "/v1/store/copy-download/hop", [this](const StandIn::Request&) {
    return StandIn::Reply(302).With("Location", server.URL() + "/v1/store/copy-download/final");
  });
  server.Route("GET", "/v1/store/copy-download/relative", [](const StandIn::Request&) {
    return StandIn::Reply(307).With("Location", "final");
  });
  server.Route("GET", "/v1/store/copy-download/away", [](const StandIn::Request&) {
    return StandIn::Reply(302).With("Location", "http://192.0.2.10/v1/store/copy-download/final");
  });
  server.Route("GET", "/v1/store/copy-download/creds", [this](const StandIn::Request&) {
    return StandIn::Reply(301).With("Location", "http://me:pw@127.0.0.1:" + std::to_string(server.Port()) + "/x");
  });
  server.Route("GET", "/v1/store/copy-download/loop", [](const StandIn::Request&) {
    return StandIn::Reply(302).With("Location", "/v1/store/copy-download/loop");
  });

  auto r = Import(nullptr, Opts("/v1/store/copy-download/hop", "a"));
  ASSERT_TRUE(r) << r.error().message();
  r = Import(nullptr, Opts("/v1/store/copy-download/relative", "b"));
  ASSERT_TRUE(r) << r.error().message();

  for (std::string path : {"away", "creds"}) {
    server.ClearRequests();
    r = Import(nullptr, Opts("/v1/store/copy-download/" + path, "c"));
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error().message(), "the copy link led somewhere that isn't safe to download from") << path;
    EXPECT_EQ(server.Requests().size(), 1u) << path;
  }
  r = Import(nullptr, Opts("/v1/store/copy-download/loop", "d"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "the copy link redirected too many times");
  EXPECT_EQ(Listing(root.path()), (std::vector<std::string>{"a", "b"}));
}

TEST(ImportTLSTest, HTTPSLinkMayNotBeSentToPlainHTTP) {
  StandIn tls(StandIn::Options{.tls = true});
  StandIn plain;
  TempDir tmp, root;
  std::string arc = MakeArchive(tmp, {"f:a=1"});
  plain.Route("GET", "/v1/store/copy-download/x", [arc](const StandIn::Request&) { return StandIn::Reply(200, arc); });
  tls.Route("GET", "/v1/store/copy-download/x", [arc](const StandIn::Request&) { return StandIn::Reply(200, arc); });
  tls.Route("GET", "/v1/store/copy-download/down", [&plain](const StandIn::Request&) {
    return StandIn::Reply(302).With("Location", plain.URL() + "/v1/store/copy-download/x");
  });
  Options o;
  o.APIURL = tls.URL();
  o.Root = root.path();
  o.Client.caFile = tls.CAFile();
  o.DownloadURL = tls.URL() + "/v1/store/copy-download/x";
  auto r = Import(nullptr, o);
  ASSERT_TRUE(r) << r.error().message();
  o.DownloadURL = tls.URL() + "/v1/store/copy-download/down";
  r = Import(nullptr, o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "the copy link led somewhere that isn't safe to download from");
  EXPECT_TRUE(plain.Requests().empty());
}

TEST(ImportRootTest, MissingProjectsFolder) {
  Options o;
  o.DownloadURL = "http://127.0.0.1:1/v1/store/copy-download/x";
  o.Root = "/nonexistent/projects";
  auto r = Import(nullptr, o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "couldn't find the projects folder on this computer");
}

}  // namespace
}  // namespace quenlor::storecopy
