#include "agent/internal/hosting/large.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <cstdlib>
#include <functional>

#include "agent/internal/hosting/client.h"
#include "pkg/base/digest.h"
#include "pkg/base/hex.h"
#include "pkg/base/process.h"
#include "testsupport/closed_port.h"
#include "testsupport/hosting_service.h"
#include "testsupport/scoped_env.h"
#include "testsupport/tempdir.h"

namespace quenlor::hosting {
namespace {

using testsupport::HostingService;
using testsupport::StandIn;
using Reply = StandIn::Reply;

constexpr uint64_t kMiB = 1024 * 1024;

std::string Sparse(const testsupport::TempDir& dir, const std::string& name, uint64_t size) {
  std::string path = dir.Write(name, "");
  EXPECT_EQ(::truncate(path.c_str(), static_cast<off_t>(size)), 0);
  return path;
}

Options Opts(std::string url, std::string slug = "site", std::string token = "tok") {
  Options o;
  o.APIURL = std::move(url);
  o.Slug = std::move(slug);
  o.DeviceToken = std::move(token);
  return o;
}

LargeFile Named(std::string name, std::string cdnURL) {
  LargeFile lf;
  lf.name = std::move(name);
  lf.cdnURL = std::move(cdnURL);
  return lf;
}

std::vector<std::string> Names(const std::vector<DeployFile>& files) {
  std::vector<std::string> out;
  for (const auto& f : files) out.push_back(f.name);
  return out;
}

TEST(HostingLarge, SplitKeepsFilesUpTo25MiBAndSetsLargerOnesAside) {
  testsupport::TempDir dir;
  dir.Write("site/index.html", "<html>");
  Sparse(dir, "site/b/exact.bin", 26214400);
  Sparse(dir, "site/b/over.mp4", 26214401);
  Sparse(dir, "site/a/video.webm", 40 * kMiB);
  dir.Write("site/node_modules/x.js", "x");
  dir.Write("outside.txt", "secret");
  ASSERT_EQ(::symlink("../outside.txt", dir.Join("site/escape.txt").c_str()), 0);
  ASSERT_EQ(::symlink("index.html", dir.Join("site/alias.html").c_str()), 0);

  auto p = PartitionStatic(dir.Join("site"), true, NewPublishFilter(false, ""));
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(Names(p->assets), (std::vector<std::string>{"alias.html", "b/exact.bin", "index.html"}));
  for (const auto& f : p->assets) {
    EXPECT_FALSE(f.diskPath.empty()) << f.name;  // content stays on disk
    EXPECT_TRUE(f.data.empty()) << f.name;
  }
  EXPECT_EQ(p->assets[0].size, 6u);
  EXPECT_EQ(p->assets[1].size, 26214400u);
  ASSERT_EQ(p->large.size(), 2u);
  EXPECT_EQ(p->large[0].name, "a/video.webm");
  EXPECT_EQ(p->large[0].diskPath, dir.Join("site/a/video.webm"));
  EXPECT_EQ(p->large[0].size, 40 * kMiB);
  EXPECT_EQ(p->large[1].name, "b/over.mp4");
  EXPECT_EQ(p->large[1].size, 26214401u);
}

TEST(HostingLarge, SplitLimits) {
  struct Case {
    std::string name;
    std::function<void(const testsupport::TempDir&)> files;
    bool largeEnabled;
    PartitionLimits limits;
    std::string error;
  } cases[] = {
      {"one file too many, large files not counted",
       [](const testsupport::TempDir& d) {
         for (auto n : {"a", "b", "c", "d"}) d.Write(std::string("s/") + n, "1");
         Sparse(d, "s/big.bin", 30 * kMiB);
       },
       true, {.maxFiles = 3}, "too many files (> 3)"},
      {"bytes over the total",
       [](const testsupport::TempDir& d) {
         d.Write("s/a", "12345");
         d.Write("s/b", "123456");
       },
       true, {.maxTotal = 10}, "site is too large (> 10 bytes)"},
      {"large file without offload", [](const testsupport::TempDir& d) { Sparse(d, "s/videos/big \"1\".mp4", 30 * kMiB); }, false, {},
       "\"videos/big \\\"1\\\".mp4\" is 30.0 MB — Cloudflare caps hosted static assets at 25 MiB per file (fixed on all "
       "plans). Host large files on object storage (e.g. R2) and link to them instead"},
      {"over 5 GiB", [](const testsupport::TempDir& d) { Sparse(d, "s/huge.iso", 6ULL << 30); }, true, {},
       "\"huge.iso\" is too large (6.0 GB; max 5 GB per file)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    c.files(dir);
    auto p = PartitionStatic(dir.Join("s"), c.largeEnabled, NewPublishFilter(false, ""), c.limits);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().message(), c.error);
  }
}

TEST(HostingLarge, The20001stFileFailsTheSplit) {
  testsupport::TempDir dir;
  for (int i = 0; i < 20000; i++) dir.Write("s/d" + std::to_string(i / 1000) + "/" + std::to_string(i), "");
  auto ok = PartitionStatic(dir.Join("s"), true, NewPublishFilter(false, ""));
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->assets.size(), 20000u);
  dir.Write("s/one-more", "");
  auto p = PartitionStatic(dir.Join("s"), true, NewPublishFilter(false, ""));
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(), "too many files (> 20000)");
}

TEST(HostingLarge, UnreadableFolderEndsTheSplit) {
  constexpr const char* kWithoutOverride = "QUENLOR_TEST_WITHOUT_DAC_OVERRIDE";
  if (::geteuid() == 0 && !std::getenv(kWithoutOverride)) {
    // Root reads every folder: the case runs again in a process of its own
    // without the capabilities that let it.
    testsupport::ScopedEnv marker(kWithoutOverride, "1");
    base::Command c;
    c.program = "setpriv";
    c.args = {"--bounding-set", "-dac_override,-dac_read_search", "--",
              std::filesystem::read_symlink("/proc/self/exe").string(),
              "--gtest_filter=HostingLarge.UnreadableFolderEndsTheSplit"};
    auto run = base::RunCapture(c, std::chrono::seconds(120));
    ASSERT_TRUE(run) << run.error().message();
    EXPECT_TRUE(run->status.ok()) << run->status.ToString() << "\n" << run->out << run->err;
    EXPECT_NE(run->out.find("[  PASSED  ] 1 test"), std::string::npos) << run->out;
    return;
  }
  testsupport::TempDir dir;
  dir.Write("s/locked/a", "1");
  ASSERT_EQ(::chmod(dir.Join("s/locked").c_str(), 0), 0);
  auto p = PartitionStatic(dir.Join("s"), true, NewPublishFilter(false, ""));
  ::chmod(dir.Join("s/locked").c_str(), 0755);
  ASSERT_FALSE(p);
  EXPECT_NE(p.error().message().find("permission denied"), std::string::npos) << p.error().message();
}

TEST(HostingLarge, HashStreamsTheWholeFile) {
  testsupport::TempDir dir;
  std::string content;
  for (int64_t i = 0; content.size() < 3 * kMiB + 5; i++) content += std::to_string(i * 7919) + "\n";
  std::string a = dir.Write("a.bin", content), b = dir.Write("copy/b.bin", content);
  auto ha = HashFile(a), hb = HashFile(b);
  ASSERT_TRUE(ha && hb);
  EXPECT_EQ(*ha, base::HexEncode(base::Sha256(content)));
  EXPECT_EQ(*ha, *hb);
  EXPECT_EQ(*HashFile(dir.Write("empty", "")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  auto missing = HashFile(dir.Join("none"));
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("no such file"), std::string::npos);
}

TEST(HostingLarge, ContentTypeFromTheLastExtension) {
  struct Case {
    const char* name;
    const char* type;
  } cases[] = {
      {"videos/intro.mp4", "video/mp4"}, {"VIDEO.MP4", "video/mp4"},         {"a/b.tar.gz", "application/gzip"},
      {"disk.iso", "application/x-iso9660-image"},                           {"noext", "application/octet-stream"},
      {"dir.v2/file", "application/octet-stream"},                           {"dir.v2\\file", "application/octet-stream"},
      {"x.unknownext", "application/octet-stream"},                          {"clip.webm", "video/webm"},
      {"model.glb", "model/gltf-binary"},
  };
  for (const auto& c : cases) EXPECT_EQ(LargeFileContentType(c.name), c.type) << c.name;
}

TEST(HostingLarge, RewriteMatchesWholeNamesInTextFiles) {
  const std::string cdn = "https://cdn.test/lg/abc";
  struct Case {
    const char* file;
    std::string in, out;
  } cases[] = {
      {"index.html", R"(<video src="videos/intro.mp4">)", R"(<video src=")" + cdn + R"(">)"},
      {"index.html", R"(<a href='/videos/intro.mp4?t=3#x'>)", R"(<a href=')" + cdn + R"(?t=3#x'>)"},
      {"style.css", "a{background:url(videos/intro.mp4)} b{background:url(/videos/intro.mp4)}",
       "a{background:url(" + cdn + ")} b{background:url(" + cdn + ")}"},
      {"page.htm", "<video src=./videos/intro.mp4>", "<video src=" + cdn + ">"},
      {"list.txt", "see videos/intro.mp4", "see " + cdn},
      {"list.txt", "videos/intro.mp4 alone at the start", "videos/intro.mp4 alone at the start"},
      {"data.json", R"(["videos/intro.mp4","videos/intro.mp4"])", R"([")" + cdn + R"(",")" + cdn + R"("])"},
      {"app.JS", R"(load("videos/intro.mp4"))", R"(load(")" + cdn + R"("))"},
      {"icon.svg", R"(<image href="videos/intro.mp4"/>)", R"(<image href=")" + cdn + R"("/>)"},
      {"site.webmanifest", R"({"v": "/videos/intro.mp4"})", R"({"v": ")" + cdn + R"("})"},
      {"README.md", R"([x]("videos/intro.mp4"))", R"([x]("videos/intro.mp4"))"},
      {"index.html", R"(<track src="videos/intro.mp4.vtt">)", R"(<track src="videos/intro.mp4.vtt">)"},
      {"index.html", R"(<a href="videos/intro.mp4x">)", R"(<a href="videos/intro.mp4x">)"},
      {"index.html", R"(<a href="../videos/intro.mp4">)", R"(<a href="../videos/intro.mp4">)"},
      {"index.html", R"(<a href="old/videos/intro.mp4">)", R"(<a href="old/videos/intro.mp4">)"},
      {"index.html", R"(<a href="videos/introXmp4">)", R"(<a href="videos/introXmp4">)"},
      {"index.html", "\xff<a href=\"videos/intro.mp4\">\xfe", "\xff<a href=\"" + cdn + "\">\xfe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.file) + ": " + c.in);
    std::vector<DeployFile> files = {DeployFile::InMemory(c.file, c.in)};
    std::vector<LargeFile> large = {Named("videos/intro.mp4", cdn)};
    ASSERT_TRUE(RewriteLargeFileURLs(files, large));
    EXPECT_EQ(files[0].data, c.out);
  }
}

TEST(HostingLarge, RewriteEscapesNamesAndMovesChangedFilesIntoMemory) {
  testsupport::TempDir dir;
  std::string page = R"(<img src="media/a+b (1).png"> <img src="media/aab (1)xpng"> <a href="clip.mov">)";
  std::string kept = R"(nothing to see)";
  std::vector<DeployFile> files = {
      DeployFile::OnDisk("index.html", dir.Write("index.html", page), page.size()),
      DeployFile::OnDisk("other.html", dir.Write("other.html", kept), kept.size()),
  };
  std::vector<LargeFile> large = {Named("media/a+b (1).png", "https://c/lg/1"), Named("clip.mov", "https://c/lg/2")};
  ASSERT_TRUE(RewriteLargeFileURLs(files, large));
  EXPECT_EQ(files[0].diskPath, "");
  EXPECT_EQ(files[0].data, R"(<img src="https://c/lg/1"> <img src="media/aab (1)xpng"> <a href="https://c/lg/2">)");
  EXPECT_EQ(files[0].size, files[0].data.size());
  EXPECT_EQ(files[1].diskPath, dir.Join("other.html"));
  EXPECT_EQ(files[1].data, "");
}

TEST(HostingLarge, ConfigurationOrNoOffload) {
  struct Case {
    std::string name;
    std::optional<Reply> reply;  // nullopt: the stand-in's own answer
    std::string host;
  } cases[] = {
      {"served", std::nullopt, "cdn.test"},
      {"refused", Reply(500, "down"), ""},
      {"not JSON", Reply(200, "<html>"), ""},
      {"partly of the wrong type", Reply::JSON(200, R"({"cdn_host":"c.test","asset_max_bytes":"big"})"), "c.test"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    HostingService svc;
    if (c.reply) svc.server().Script("GET", "/v1/hosting/config", {std::move(*c.reply)});
    Options opts = Opts(svc.URL());
    base::Stop stop;
    HostingConfig cfg = FetchHostingConfig(stop, opts);
    EXPECT_EQ(cfg.CDNHost, c.host);
    auto reqs = svc.server().RequestsTo("GET", "/v1/hosting/config");
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer tok");
  }
  testsupport::ClosedPort port;
  Options closed = Opts(port.URL());
  base::Stop stop;
  EXPECT_EQ(FetchHostingConfig(stop, closed).CDNHost, "");
}

LargeFile Described(const std::string& name, const std::string& path, uint64_t size) {
  LargeFile lf = Named(name, "");
  lf.diskPath = path;
  lf.size = size;
  lf.sha256 = *HashFile(path);
  lf.contentType = LargeFileContentType(name);
  lf.cdnURL = "https://cdn.test/lg/" + lf.sha256;
  return lf;
}

TEST(HostingLarge, UploadSendsTheFileWithItsQueryInKeyOrder) {
  testsupport::TempDir dir;
  std::string content(3 * kMiB, 'v');
  LargeFile lf = Described("videos/intro 1.mp4", dir.Write("intro.mp4", content), content.size());
  HostingService svc;
  Options opts = Opts(svc.URL());
  base::Stop stop;
  auto st = UploadLargeObject(stop, opts, "dep-9", lf);
  ASSERT_TRUE(st) << st.error().message();
  auto reqs = svc.server().RequestsTo("POST", "/v1/hosting/sites/site/large-objects");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].query, "content_type=video%2Fmp4&deployment_id=dep-9&path=%2Fvideos%2Fintro+1.mp4&sha256=" + lf.sha256);
  EXPECT_EQ(reqs[0].Header("Content-Type"), "video/mp4");
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer tok");
  EXPECT_EQ(reqs[0].bodySize, content.size());
  EXPECT_EQ(reqs[0].bodySha256, lf.sha256);
  EXPECT_TRUE(svc.server().RequestsTo("POST", "/v1/hosting/sites/site/uploads").empty());
}

TEST(HostingLarge, FilesOver90MiBGoDirectOrInlineWithoutDirectUploads) {
  testsupport::TempDir dir;
  uint64_t size = 100 * kMiB;
  LargeFile lf = Described("big.bin", Sparse(dir, "big.bin", size), size);
  for (int direct : {0, 501}) {
    SCOPED_TRACE(direct);
    HostingService svc({.keepBodies = 1024});
    svc.SetDirectUploadStatus(direct);
    Options opts = Opts(svc.URL());
    base::Stop stop;
    auto st = UploadLargeObject(stop, opts, "dep-1", lf);
    ASSERT_TRUE(st) << st.error().message();
    auto objects = svc.server().RequestsTo("POST", "/v1/hosting/sites/site/large-objects");
    ASSERT_EQ(objects.size(), 1u);
    std::string query = "content_type=application%2Foctet-stream&deployment_id=dep-1&path=%2Fbig.bin&sha256=" + lf.sha256;
    auto uploads = svc.server().RequestsTo("POST", "/v1/hosting/sites/site/uploads");
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads[0].body, R"({"purpose":"large","size":104857600})");
    if (direct == 0) {
      auto puts = svc.server().RequestsTo("PUT", "/storage/*");
      ASSERT_EQ(puts.size(), 1u);
      EXPECT_EQ(puts[0].bodySha256, lf.sha256);
      std::string id = puts[0].path.substr(std::string("/storage/").size());
      EXPECT_EQ(objects[0].query, query + "&upload_id=" + id);
      EXPECT_EQ(objects[0].bodySize, 0u);
    } else {
      EXPECT_EQ(objects[0].query, query);
      EXPECT_EQ(objects[0].bodySize, size);
      EXPECT_EQ(objects[0].bodySha256, lf.sha256);
    }
  }
}

TEST(HostingLarge, FailedUploadsNameTheFile) {
  testsupport::TempDir dir;
  LargeFile lf = Described("videos/a.mp4", dir.Write("a.mp4", "abc"), 3);
  HostingService svc;
  svc.server().Script("POST", "/v1/hosting/sites/site/large-objects", {Reply::JSON(413, R"({"error":"too big","code":"big"})")});
  Options opts = Opts(svc.URL());
  base::Stop stop;
  auto st = UploadLargeObject(stop, opts, "dep", lf);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "videos/a.mp4: too big");
  EXPECT_EQ(AsControlError(st.error())->Code, "big");

  testsupport::ClosedPort port;
  Options closed = Opts(port.URL());
  st = UploadLargeObject(stop, closed, "dep", lf);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("upload of videos/a.mp4 failed: POST ")) << st.error().message();

  LargeFile gone = lf;
  gone.diskPath = dir.Join("gone.mp4");
  st = UploadLargeObject(stop, opts, "dep", gone);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "open " + gone.diskPath + ": no such file or directory");
}

long PeakKiB() {
  struct rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

// A 256 MiB file is hashed and sent both as a large object and as a
// package without the process ever holding it: the peak resident memory
// grows by far less than the file.
TEST(HostingLarge, LargeFilesAndPackagesAreStreamed) {
  testsupport::TempDir dir;
  uint64_t size = 256 * kMiB;
  std::string path = Sparse(dir, "big.bin", size);
  HostingService svc({.keepBodies = 1024});
  svc.SetDirectUploadStatus(501);  // both bodies go inline, through the request itself
  Options opts = Opts(svc.URL());
  base::Stop stop;
  long before = PeakKiB();
  LargeFile lf = Described("big.bin", path, size);
  ASSERT_TRUE(UploadLargeObject(stop, opts, "dep", lf));
  TarGz pkg(path, size);
  auto up = Upload(stop, opts, false, pkg, "");
  ASSERT_TRUE(up) << up.error().message();
  long grown = PeakKiB() - before;
  EXPECT_LT(grown, 96 * 1024) << "peak grew by " << grown << " KiB";
  auto objects = svc.server().RequestsTo("POST", "/v1/hosting/sites/site/large-objects");
  ASSERT_EQ(objects.size(), 1u);
  EXPECT_EQ(objects[0].bodySha256, lf.sha256);
  ASSERT_EQ(svc.Packages().size(), 1u);
  EXPECT_EQ(svc.Packages()[0].sha256, lf.sha256);
}

}  // namespace
}  // namespace quenlor::hosting
