#include "tools/brindlecast/browser.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pkg/base/file.h"
#include "pkg/base/process.h"
#include "pkg/base/strings.h"
#include "testsupport/scoped_env.h"
#include "testsupport/standin.h"
#include "testsupport/tempdir.h"

namespace quenlor::brindlecast {
namespace {

using testsupport::ScopedEnv;
using testsupport::StandIn;
using testsupport::TempDir;

constexpr const char* kVersion = "131.0.6778.85";
constexpr const char* kShellScript = "#!/bin/sh\necho headless shell\n";

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode;
}

std::string Slurp(const std::string& path) {
  auto r = base::ReadFile(path);
  return r ? *r : std::string("<unreadable>");
}

void MakeExecutable(const TempDir& dir, const std::string& name, const std::string& content = "#!/bin/sh\n") {
  const std::string p = dir.Write(name, content);
  ASSERT_EQ(::chmod(p.c_str(), 0755), 0);
}

/// One entry of a zip written with libarchive.
struct ZipEntry {
  std::string name{};
  std::string content{};
  mode_t mode = 0644;
  enum class Kind { kFile, kFolder, kLink } kind = Kind::kFile;
};

void WriteZip(const std::string& path, const std::vector<ZipEntry>& entries) {
  std::unique_ptr<archive, decltype(&archive_write_free)> a(archive_write_new(), &archive_write_free);
  ASSERT_EQ(archive_write_set_format_zip(a.get()), ARCHIVE_OK);
  ASSERT_EQ(archive_write_open_filename(a.get(), path.c_str()), ARCHIVE_OK);
  for (const ZipEntry& z : entries) {
    std::unique_ptr<archive_entry, decltype(&archive_entry_free)> e(archive_entry_new(), &archive_entry_free);
    archive_entry_set_pathname(e.get(), z.name.c_str());
    switch (z.kind) {
      case ZipEntry::Kind::kFile:
        archive_entry_set_filetype(e.get(), AE_IFREG);
        archive_entry_set_size(e.get(), static_cast<la_int64_t>(z.content.size()));
        break;
      case ZipEntry::Kind::kFolder:
        archive_entry_set_filetype(e.get(), AE_IFDIR);
        break;
      case ZipEntry::Kind::kLink:
        archive_entry_set_filetype(e.get(), AE_IFLNK);
        archive_entry_set_symlink(e.get(), z.content.c_str());
        break;
    }
    archive_entry_set_perm(e.get(), z.mode);
    ASSERT_EQ(archive_write_header(a.get(), e.get()), ARCHIVE_OK) << archive_error_string(a.get());
    if (z.kind == ZipEntry::Kind::kFile && !z.content.empty()) {
      ASSERT_EQ(archive_write_data(a.get(), z.content.data(), z.content.size()),
                static_cast<la_ssize_t>(z.content.size()));
    }
  }
  ASSERT_EQ(archive_write_close(a.get()), ARCHIVE_OK);
}

/// A zip of the headless shell as Info-ZIP's zip packs it: the program with
/// its mode and a second file beside it, under the platform's folder.
std::string PackShell(const TempDir& work) {
  const std::string top = "chrome-headless-shell-linux64";
  MakeExecutable(work, top + "/chrome-headless-shell", kShellScript);
  work.Write(top + "/locales/en-US.pak", "pak");
  base::Command cmd;
  cmd.program = "/usr/bin/zip";
  cmd.args = {"-q", "-r", "shell.zip", top};
  cmd.dir = work.path();
  auto out = base::RunCapture(cmd, std::chrono::seconds(60));
  EXPECT_TRUE(out && out->status.ok()) << (out ? out->err : out.error().message());
  return work.Join("shell.zip");
}

std::string Manifest(const std::string& version, const std::string& platform, const std::string& url) {
  return std::string(
             R"({"timestamp":"2024-11-20T00:00:00Z","channels":{"Beta":{"channel":"Beta","version":"132.0.1",)") +
         R"("downloads":{"chrome-headless-shell":[]}},"Stable":{"channel":"Stable","version":")" + version +
         R"(","revision":"1368529","downloads":{"chrome":[{"platform":"linux64","url":"https://nowhere.invalid/c.zip"}],)" +
         R"("chrome-headless-shell":[{"platform":"mac-arm64","url":"https://nowhere.invalid/m.zip"},)" +
         R"({"platform":")" + platform + R"(","url":")" + url + R"("}]}}}})";
}

/// A computer without any browser: an empty PATH and no install paths, the
/// cache in a folder of the test's own, and a loopback Chrome for Testing.
class BrowserDownload : public ::testing::Test {
 protected:
  BrowserDownload()
      : server_(StandIn::Options{.tls = true}),
        path_env_("PATH", bin_.path()),
        cache_env_("XDG_CACHE_HOME", cache_.path()),
        chrome_env_("QUENLOR_CHROME", nullptr) {
    sources_.manifest_host = server_.URL();
    sources_.ca_file = server_.CAFile();
    sources_.system_root = root_.path();
    sources_.print = [this](std::string_view line) { printed_.emplace_back(line); };
  }

  std::string ArchiveURL() const { return server_.URL() + "/dl/shell.zip"; }
  void ServeManifest(const std::string& body) {
    server_.Route("GET", std::string(kChromeForTestingManifest),
                  [body](const StandIn::Request&) { return StandIn::Reply::JSON(200, body); });
  }
  void ServeArchive(const std::string& file) {
    server_.Route("GET", "/dl/shell.zip", [file](const StandIn::Request&) {
      return StandIn::Reply(200, Slurp(file), {{"Content-Type", "application/zip"}});
    });
  }
  std::string InstallDir() const { return cache_.path() + "/quenlor/brindlecast/chrome-headless-shell/" + kVersion; }
  std::string Program() const { return InstallDir() + "/chrome-headless-shell-linux64/chrome-headless-shell"; }

  TempDir bin_, cache_, root_, work_;
  StandIn server_;
  ScopedEnv path_env_, cache_env_, chrome_env_;
  BrowserSources sources_;
  std::vector<std::string> printed_;
};

TEST_F(BrowserDownload, FetchesUnpacksAndReusesTheShell) {
  ServeManifest(Manifest(kVersion, "linux64", ArchiveURL()));
  ServeArchive(PackShell(work_));

  auto got = ResolveBrowser(sources_);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->path, Program());
  EXPECT_TRUE(got->downloaded);
  EXPECT_EQ(Slurp(Program()), kShellScript);
  EXPECT_NE(ModeOf(Program()) & 0100, 0u) << "the program runs";
  EXPECT_EQ(Slurp(InstallDir() + "/chrome-headless-shell-linux64/locales/en-US.pak"), "pak");
  EXPECT_FALSE(base::ExistsNoFollow(InstallDir() + "/shell.zip")) << "the archive is removed";
  EXPECT_FALSE(base::ExistsNoFollow(InstallDir() + "/shell.zip.part"));
  EXPECT_EQ(printed_, (std::vector<std::string>{
                          "  no installed Chromium-based browser found — fetching chrome-headless-shell…",
                          std::string("  downloading chrome-headless-shell ") + kVersion + " (linux64)…",
                          "  chrome-headless-shell ready: " + Program(),
                      }));
  base::Command run;
  run.program = got->path;
  auto out = base::RunCapture(run, std::chrono::seconds(30));
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->out, "headless shell\n");

  // A later run asks for the manifest again but takes the unpacked version.
  server_.ClearRequests();
  printed_.clear();
  auto again = ResolveBrowser(sources_);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->path, Program());
  EXPECT_TRUE(again->downloaded);
  EXPECT_EQ(server_.RequestsTo("GET", kChromeForTestingManifest).size(), 1u);
  EXPECT_TRUE(server_.RequestsTo("GET", "/dl/shell.zip").empty());
  EXPECT_EQ(printed_.size(), 1u);

  // Without network the manifest can't be had, and the cached shell is not used.
  server_.Stop();
  auto offline = ResolveBrowser(sources_);
  ASSERT_FALSE(offline);
  EXPECT_TRUE(base::HasPrefix(offline.error().message(),
                              "no browser installed and auto-download failed: fetch versions manifest: GET "))
      << offline.error().message();
  EXPECT_TRUE(base::HasSuffix(offline.error().message(),
                              " (install Chrome/Edge/Brave, or set $QUENLOR_CHROME to a Chromium binary)"))
      << offline.error().message();
}

TEST_F(BrowserDownload, ManifestKeysMatchWithoutCaseAndRedirectsStayOnHTTPS) {
  // Record keys match in any case (the channel names themselves exactly);
  // the archive's address redirects once, to another HTTPS address.
  std::string manifest = Manifest(kVersion, "linux64", server_.URL() + "/moved.zip");
  for (auto [from, to] : {std::pair{"\"channels\"", "\"Channels\""}, {"\"version\":\"131", "\"VERSION\":\"131"}}) {
    manifest.replace(manifest.find(from), std::string(from).size(), to);
  }
  ServeManifest(manifest);
  server_.Route("GET", "/moved.zip",
                [this](const StandIn::Request&) { return StandIn::Reply(302).With("Location", ArchiveURL()); });
  ServeArchive(PackShell(work_));
  auto got = ResolveBrowser(sources_);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->path, Program());

  // A redirect to a plain HTTP address is not followed.
  TempDir other_cache;
  ScopedEnv cache("XDG_CACHE_HOME", other_cache.path());
  server_.Route("GET", "/moved.zip", [](const StandIn::Request&) {
    return StandIn::Reply(302).With("Location", "http://127.0.0.1:1/shell.zip");
  });
  auto plain = DownloadHeadlessShell(sources_);
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().message(),
            "download shell: GET http://127.0.0.1:1/shell.zip: only HTTPS addresses are fetched");
}

TEST_F(BrowserDownload, EachFailureOfTheChainHasItsMessage) {
  const std::string shell_zip = PackShell(work_);
  WriteZip(work_.Join("empty.zip"), {{.name = "README", .content = "nothing here"}});
  struct Case {
    const char* name;
    int status;
    std::string manifest;
    std::string archive;  ///< served at /dl/shell.zip; "" answers 404
    std::string want;     ///< the whole message, or its start when it ends in "*"
  };
  const std::string url = server_.URL() + "/dl/shell.zip";
  const std::vector<Case> cases = {
      {"manifest status", 503, "{}", shell_zip, "versions manifest: HTTP 503"},
      {"manifest not JSON", 200, "<html>", shell_zip, "parse versions manifest: invalid JSON*"},
      {"manifest trailing data", 200, "{} {}", shell_zip, "parse versions manifest: invalid JSON*"},
      {"manifest of wrong kind", 200, R"({"channels":{"Stable":{"version":131}}})", shell_zip,
       "parse versions manifest: channels.Stable.version is a number, not a text"},
      {"manifest a list", 200, "[]", shell_zip, "parse versions manifest: the manifest is a list, not an object"},
      {"no stable", 200, R"({"channels":{"stable":{"version":"1"}}})", shell_zip,
       "versions manifest has no Stable channel"},
      {"no linux64", 200, Manifest(kVersion, "win64", url), shell_zip,
       std::string("no chrome-headless-shell download for platform \"linux64\" (version ") + kVersion + ")"},
      {"version leads elsewhere", 200, Manifest("../../../escaped", "linux64", url), shell_zip,
       "versions manifest names an unusable version \"../../../escaped\""},
      {"archive missing", 200, Manifest(kVersion, "linux64", url), "", "download shell: HTTP 404"},
      {"archive not a zip", 200, Manifest(kVersion, "linux64", url), work_.Write("bad.zip", "not a zip at all"),
       "unzip shell: *"},
      {"archive without the program", 200, Manifest(kVersion, "linux64", url), work_.Join("empty.zip"),
       "downloaded shell but executable not found at *"},
      {"archive on plain HTTP", 200, Manifest(kVersion, "linux64", "http://127.0.0.1:1/s.zip"), shell_zip,
       "download shell: GET http://127.0.0.1:1/s.zip: only HTTPS addresses are fetched"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir cache;
    ScopedEnv cache_env("XDG_CACHE_HOME", cache.path());
    const std::string body = c.manifest;
    const int status = c.status;
    server_.Route("GET", std::string(kChromeForTestingManifest),
                  [body, status](const StandIn::Request&) { return StandIn::Reply::JSON(status, body); });
    const std::string archive = c.archive;
    server_.Route("GET", "/dl/shell.zip", [archive](const StandIn::Request&) {
      return archive.empty() ? StandIn::Reply(404, "no such file") : StandIn::Reply(200, Slurp(archive));
    });
    auto got = DownloadHeadlessShell(sources_);
    ASSERT_FALSE(got) << got.value();
    const std::string& msg = got.error().message();
    if (c.want.back() == '*') {
      EXPECT_TRUE(base::HasPrefix(msg, c.want.substr(0, c.want.size() - 1))) << msg;
    } else {
      EXPECT_EQ(msg, c.want);
    }
    EXPECT_FALSE(base::ExistsNoFollow(cache.path() + "/escaped"));
    EXPECT_FALSE(base::ExistsNoFollow(cache.path() + "/quenlor/escaped"));
  }
}

TEST_F(BrowserDownload, ACutOffArchiveLeavesNoFileAndIsFetchedAgain) {
  ServeManifest(Manifest(kVersion, "linux64", ArchiveURL()));
  const std::string zip = PackShell(work_);
  const std::string bytes = Slurp(zip);
  server_.Script("GET", "/dl/shell.zip", {StandIn::Reply::CutOff(bytes.substr(0, bytes.size() / 2), bytes.size())});
  ServeArchive(zip);
  auto cut = DownloadHeadlessShell(sources_);
  ASSERT_FALSE(cut);
  EXPECT_TRUE(base::HasPrefix(cut.error().message(), "download shell: GET ")) << cut.error().message();
  EXPECT_FALSE(base::ExistsNoFollow(InstallDir() + "/shell.zip"));
  EXPECT_FALSE(base::ExistsNoFollow(InstallDir() + "/shell.zip.part"));

  auto got = DownloadHeadlessShell(sources_);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, Program());
}

TEST_F(BrowserDownload, AnUnpackCutShortIsFetchedAgain) {
  // A run killed while unpacking: the program is there, the rest is not.
  MakeExecutable(cache_,
                 "quenlor/brindlecast/chrome-headless-shell/" + std::string(kVersion) +
                     "/chrome-headless-shell-linux64/chrome-headless-shell",
                 "#!/bin/sh\necho cut\n");
  ServeManifest(Manifest(kVersion, "linux64", ArchiveURL()));
  ServeArchive(PackShell(work_));
  auto got = DownloadHeadlessShell(sources_);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, Program());
  EXPECT_EQ(server_.RequestsTo("GET", "/dl/shell.zip").size(), 1u);
  EXPECT_EQ(Slurp(Program()), kShellScript);
  EXPECT_EQ(Slurp(InstallDir() + "/chrome-headless-shell-linux64/locales/en-US.pak"), "pak");

  // A failed unpack leaves nothing that a later run could take.
  TempDir other;
  ScopedEnv cache_env("XDG_CACHE_HOME", other.path());
  server_.Route("GET", "/dl/shell.zip", [](const StandIn::Request&) { return StandIn::Reply(200, "not a zip"); });
  ASSERT_FALSE(DownloadHeadlessShell(sources_));
  auto names = base::ReadNames(other.path() + "/quenlor/brindlecast/chrome-headless-shell");
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, std::vector<std::string>{".install.lock"});
}

TEST_F(BrowserDownload, RunsStartedTogetherInstallOnce) {
  // Every run has its manifest before any of them goes on to the archive.
  const std::string manifest = Manifest(kVersion, "linux64", ArchiveURL());
  std::atomic<int> asked{0};
  server_.Route("GET", std::string(kChromeForTestingManifest), [&](const StandIn::Request&) {
    ++asked;
    testsupport::WaitUntil([&] { return asked.load() >= 4; });
    return StandIn::Reply::JSON(200, manifest);
  });
  ServeArchive(PackShell(work_));
  BrowserSources quiet = sources_;
  quiet.print = [](std::string_view) {};
  std::vector<base::Result<std::string>> got(4, base::Fail("not run"));
  std::vector<std::thread> runs;
  for (auto& g : got) runs.emplace_back([&g, &quiet] { g = DownloadHeadlessShell(quiet); });
  for (auto& t : runs) t.join();
  for (const auto& g : got) {
    ASSERT_TRUE(g) << g.error().message();
    EXPECT_EQ(*g, Program());
  }
  EXPECT_EQ(server_.RequestsTo("GET", "/dl/shell.zip").size(), 1u);
  EXPECT_EQ(Slurp(Program()), kShellScript);
}

class BrowserSearch : public ::testing::Test {
 protected:
  BrowserSearch() : path_env_("PATH", bin_a_.path() + ":" + bin_b_.path()), chrome_env_("QUENLOR_CHROME", nullptr) {
    sources_.system_root = root_.path();
    sources_.manifest_host = "https://127.0.0.1:1";  // never asked while a browser is found
    sources_.print = [this](std::string_view line) { printed_.emplace_back(line); };
  }
  TempDir bin_a_, bin_b_, root_;
  ScopedEnv path_env_, chrome_env_;
  BrowserSources sources_;
  std::vector<std::string> printed_;
};

TEST_F(BrowserSearch, QuenlorChromeIsTakenAloneAndTrimmed) {
  MakeExecutable(bin_a_, "chromium");
  const std::string named = root_.Write("my/chrome", "x");
  struct Case {
    const char* name;
    std::string value;
    std::string want_path;  ///< "" when an error is wanted
    std::string want_error;
  };
  const std::vector<Case> cases = {
      {"a file", named, named, ""},
      {"blanks around it", "  " + named + "\t ", named, ""},
      {"blanks only", "   ", bin_a_.Join("chromium"), ""},
      {"a folder", root_.Join("my"), "", "$QUENLOR_CHROME points at \"" + root_.Join("my") + "\" which does not exist"},
      {"missing", root_.Join("none"), "",
       "$QUENLOR_CHROME points at \"" + root_.Join("none") + "\" which does not exist"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env("QUENLOR_CHROME", c.value);
    auto got = ResolveBrowser(sources_);
    if (c.want_error.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(got->path, c.want_path);
      EXPECT_FALSE(got->downloaded);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.want_error);
    }
  }
}

TEST_F(BrowserSearch, InstallPathsComeFirstThenTheNamesInOrder) {
  // Chrome and Edge both installed: Chrome; the install paths beat PATH.
  MakeExecutable(bin_a_, "chromium");
  const std::string edge = root_.Write("opt/microsoft/msedge/msedge", "x");
  EXPECT_EQ(FindInstalledBrowser(root_.path()), edge);
  const std::string chrome = root_.Write("opt/google/chrome/chrome", "x");
  EXPECT_EQ(FindInstalledBrowser(root_.path()), chrome);
  auto got = ResolveBrowser(sources_);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->path, chrome);
  EXPECT_FALSE(got->downloaded);
  EXPECT_EQ(printed_, std::vector<std::string>{"  using installed browser: " + chrome});

  // On PATH the order of the names counts before the order of the folders,
  // and a file that can't run is no program.
  TempDir empty_root;
  EXPECT_EQ(FindInstalledBrowser(empty_root.path()), bin_a_.Join("chromium"));
  MakeExecutable(bin_b_, "google-chrome-stable");
  bin_a_.Write("google-chrome", "not executable");
  EXPECT_EQ(FindInstalledBrowser(empty_root.path()), bin_b_.Join("google-chrome-stable"));
  MakeExecutable(bin_b_, "google-chrome");
  EXPECT_EQ(FindInstalledBrowser(empty_root.path()), bin_b_.Join("google-chrome"));

  ScopedEnv none("PATH", empty_root.path());
  EXPECT_EQ(FindInstalledBrowser(empty_root.path()), "");
}

TEST(BrowserCache, RootFollowsXdgCacheHome) {
  {
    ScopedEnv xdg("XDG_CACHE_HOME", "/somewhere/cache");
    EXPECT_EQ(CacheRoot().value(), "/somewhere/cache/quenlor/brindlecast");
  }
  for (const char* v : {"", "relative/cache"}) {
    ScopedEnv xdg("XDG_CACHE_HOME", v);
    ScopedEnv home("HOME", "/home/someone");
    EXPECT_EQ(CacheRoot().value(), "/home/someone/.cache/quenlor/brindlecast");
  }
  EXPECT_EQ(HeadlessShellPath("/c", "1.2"),
            "/c/chrome-headless-shell/1.2/chrome-headless-shell-linux64/"
            "chrome-headless-shell");
}

TEST(BrowserUnzip, WritesFilesWithTheirModesAndStopsAtAnEscape) {
  TempDir work;
  const std::string dest = work.Join("dest");
  const std::string zip = work.Join("a.zip");
  WriteZip(zip, {
                    {.name = "bin/", .mode = 0700, .kind = ZipEntry::Kind::kFolder},
                    {.name = "bin/tool", .content = "#!/bin/sh\n", .mode = 0755},
                    {.name = "plain.txt", .content = "plain", .mode = 0},
                    {.name = "link", .content = "/etc/passwd", .kind = ZipEntry::Kind::kLink},
                    {.name = "/abs/inside", .content = "joined"},
                    {.name = "sub/../../evil", .content = "out"},
                    {.name = "after", .content = "never"},
                });
  auto st = Unzip(zip, dest + "/");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "zip entry escapes dest: sub/../../evil");
  EXPECT_EQ(Slurp(dest + "/bin/tool"), "#!/bin/sh\n");
  EXPECT_NE(ModeOf(dest + "/bin/tool") & 0100, 0u);
  EXPECT_TRUE(S_ISDIR(ModeOf(dest + "/bin")));
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(ModeOf(dest + "/plain.txt") & 0777, 0644u & ~mask);
  // A link entry becomes a plain file holding its target, never a link.
  EXPECT_TRUE(S_ISREG(ModeOf(dest + "/link")));
  EXPECT_EQ(Slurp(dest + "/link"), "/etc/passwd");
  EXPECT_EQ(Slurp(dest + "/abs/inside"), "joined");
  EXPECT_FALSE(base::ExistsNoFollow(work.Join("evil")));
  EXPECT_FALSE(base::ExistsNoFollow(dest + "/after"));

  const std::vector<std::string> escapes = {"../evil", "./", "a/../..", "../dest-sibling/x"};
  for (const std::string& name : escapes) {
    SCOPED_TRACE(name);
    WriteZip(zip, {{.name = name, .content = "out"}});
    auto bad = Unzip(zip, dest);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "zip entry escapes dest: " + name);
  }
  EXPECT_FALSE(base::ExistsNoFollow(work.Join("evil")));
  EXPECT_FALSE(base::ExistsNoFollow(work.Join("dest-sibling")));
}

TEST(BrowserUnzip, WhatIsWrittenInAllIsCapped) {
  TempDir work;
  const std::string zip = work.Join("big.zip");
  // 3000 bytes in three files and a link's 10: each alone under the cap.
  WriteZip(zip, {{.name = "a", .content = std::string(1000, 'a')},
                 {.name = "b", .content = std::string(1000, 'b')},
                 {.name = "l", .content = "0123456789", .kind = ZipEntry::Kind::kLink},
                 {.name = "c", .content = std::string(1000, 'c')}});
  EXPECT_TRUE(internal::UnzipWithin(zip, work.Join("whole"), 3010));
  auto cut = internal::UnzipWithin(zip, work.Join("over"), 3009);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().message(), "unpacked size over 3009 bytes");
  EXPECT_TRUE(Unzip(zip, work.Join("real")));
}

TEST(BrowserUnzip, OverwritesPartialFilesButNeverWritesThroughALink) {
  TempDir work, outside;
  const std::string dest = work.Join("dest");
  ASSERT_TRUE(base::MkdirAll(dest, 0755));
  work.Write("dest/file", "a partial old file that is longer");
  ASSERT_EQ(::symlink(outside.path().c_str(), (dest + "/out").c_str()), 0);
  const std::string zip = work.Join("a.zip");
  WriteZip(zip, {{.name = "file", .content = "new"}, {.name = "out/planted", .content = "x"}});
  auto st = Unzip(zip, dest);
  ASSERT_FALSE(st);
  EXPECT_EQ(Slurp(dest + "/file"), "new");
  EXPECT_FALSE(base::ExistsNoFollow(outside.Join("planted")));
}

TEST(BrowserDownloadFile, OnlyAWholeAnswerReplacesTheTarget) {
  StandIn server(StandIn::Options{.tls = true});
  server.Route("GET", "/ok", [](const StandIn::Request&) { return StandIn::Reply(200, "fresh"); });
  server.Route("GET", "/gone", [](const StandIn::Request&) { return StandIn::Reply(410, "gone page"); });
  server.Script("GET", "/cut", {StandIn::Reply::CutOff("par", 100)});
  httpc::Client::Options o;
  o.caFile = server.CAFile();
  o.followRedirects = false;
  httpc::Client client(o);
  TempDir dir;
  const std::string target = dir.Write("f", "old");

  auto gone = DownloadFile(client, server.URL() + "/gone", target);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "HTTP 410");
  EXPECT_EQ(Slurp(target), "old");
  ASSERT_FALSE(DownloadFile(client, server.URL() + "/cut", target));
  EXPECT_EQ(Slurp(target), "old");
  ASSERT_TRUE(DownloadFile(client, server.URL() + "/ok", target));
  EXPECT_EQ(Slurp(target), "fresh");
  EXPECT_EQ(base::ListNames(dir.path()).value(), std::vector<std::string>{"f"});

  auto plain = DownloadFile(client, "http://127.0.0.1:1/x", target);
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().message(), "GET http://127.0.0.1:1/x: only HTTPS addresses are fetched");
}

}  // namespace
}  // namespace quenlor::brindlecast
