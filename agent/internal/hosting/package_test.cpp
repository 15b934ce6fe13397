#include "agent/internal/hosting/package.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "agent/internal/hosting/deploypack.h"
#include "pkg/base/file.h"
#include "pkg/base/json.h"
#include "pkg/base/process.h"
#include "testsupport/tempdir.h"

namespace quenlor::hosting {
namespace {

using testsupport::TempDir;
namespace fs = std::filesystem;

std::vector<std::string> Names(const std::vector<DeployFile>& files) {
  std::vector<std::string> out;
  for (const auto& f : files) out.push_back(f.name);
  return out;
}

/// A file of the size whose content is never written (a hole).
void Sparse(const std::string& path, uint64_t size) {
  fs::create_directories(fs::path(path).parent_path());
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
  ::close(fd);
}

void Git(const std::string& dir, std::vector<std::string> args) {
  base::Command cmd;
  cmd.program = "git";
  cmd.args = std::move(args);
  cmd.dir = dir;
  auto out = base::RunCapture(std::move(cmd), std::chrono::seconds(60));
  ASSERT_TRUE(out && out->status.ok()) << (out ? out->err : out.error().message());
}

TEST(HostingPackage, OutputFolderInsideTheProject) {
  TempDir proj;
  TempDir outside;
  proj.Write("dist/index.html", "x");
  fs::create_directory_symlink(outside.path(), proj.Join("public"));
  fs::create_directory_symlink(proj.Join("dist"), proj.Join("site"));
  struct Case {
    std::string out;
    std::string want;  // "" when refused
    std::string err;
  } cases[] = {
      {"./dist/", proj.Join("dist"), ""},
      {"dist//", proj.Join("dist"), ""},
      {"", proj.path(), ""},
      {".", proj.path(), ""},
      {"./", proj.path(), ""},
      {"not/built/yet", proj.Join("not/built/yet"), ""},
      {"site", proj.Join("site"), ""},
      {"../site", "",
       "the website's folder \"../site\" is outside the project; it must be a folder inside it"},
      {"dist/../../x", "",
       "the website's folder \"dist/../../x\" is outside the project; it must be a folder inside it"},
      {"public", "", "the website's folder \"public\" links outside the project; it must be a folder inside it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    auto got = OutputBase(proj.path(), c.out);
    if (c.want.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.err);
    } else {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(HostingPackage, ReadTreeTakesNamesAndSizesButNoContent) {
  TempDir dir;
  TempDir outside;
  dir.Write("index.html", "<h1>hi</h1>");
  dir.Write("a/b/c.txt", "deep");
  dir.Write("node_modules/x.js", "skipped");
  dir.Write("lib/node_modules/y.js", "skipped too");
  dir.Write("lib/.git/HEAD", "skipped");
  dir.Write("docs/node_modules", "a file of that name is read");
  std::string secret = outside.Write("secret.txt", "outside");
  fs::create_symlink(dir.Join("index.html"), dir.Join("alias.html"));
  fs::create_symlink(secret, dir.Join("leak.txt"));
  fs::create_directory_symlink(dir.Join("a"), dir.Join("linked-dir"));
  ASSERT_EQ(::mkfifo(dir.Join("pipe").c_str(), 0644), 0);

  auto files = ReadTree(dir.path());
  ASSERT_TRUE(files) << files.error().message();
  EXPECT_EQ(Names(*files),
            (std::vector<std::string>{"a/b/c.txt", "alias.html", "docs/node_modules", "index.html"}));
  for (const auto& f : *files) {
    SCOPED_TRACE(f.name);
    EXPECT_TRUE(f.data.empty());
    EXPECT_FALSE(f.diskPath.empty());
    EXPECT_EQ(f.size, ReadContent(f)->size());
  }
  EXPECT_EQ(*ReadContent((*files)[1]), "<h1>hi</h1>");

  // The folder read is entered whatever its name.
  auto nm = ReadTree(dir.Join("node_modules"));
  ASSERT_TRUE(nm);
  EXPECT_EQ(Names(*nm), std::vector<std::string>{"x.js"});
}

TEST(HostingPackage, ReadTreeLimits) {
  TempDir dir;
  Sparse(dir.Join("one/exact.bin"), 67108864);
  Sparse(dir.Join("two/over.bin"), 67108865);
  auto exact = ReadTree(dir.Join("one"));
  ASSERT_TRUE(exact) << exact.error().message();
  EXPECT_EQ((*exact)[0].size, 67108864u);
  auto over = ReadTree(dir.Join("two"));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "\"over.bin\" is too large (67108865 bytes; max 67108864)");

  // 20,000 files are read; one more is too many.
  std::string many = dir.Join("many");
  fs::create_directories(many);
  for (int i = 0; i < 20000; ++i) {
    int fd = ::open((many + "/f" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  auto full = ReadTree(many);
  ASSERT_TRUE(full) << full.error().message();
  EXPECT_EQ(full->size(), 20000u);
  dir.Write("many/one-more", "");
  auto tooMany = ReadTree(many);
  ASSERT_FALSE(tooMany);
  EXPECT_EQ(tooMany.error().message(), "too many files (> 20000)");

  // Lowered limits: the total counts every file's size.
  dir.Write("small/a", "12345");
  dir.Write("small/b", "12345");
  TreeLimits total{.maxFile = 100, .maxFiles = 100, .maxTotal = 9};
  auto big = ReadTree(dir.Join("small"), total);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), "site is too large (> 9 bytes)");
  TreeLimits count{.maxFile = 100, .maxFiles = 1, .maxTotal = 100};
  EXPECT_EQ(ReadTree(dir.Join("small"), count).error().message(), "too many files (> 1)");
  EXPECT_TRUE(ReadTree(dir.Join("small"), TreeLimits{.maxFile = 5, .maxFiles = 2, .maxTotal = 10}));
}

TEST(HostingPackage, AssetSizeLimit) {
  TempDir dir;
  Sparse(dir.Join("ok.bin"), 26214400);
  Sparse(dir.Join("big.mp4"), 26214401);
  auto ok = ReadTree(dir.path());
  ASSERT_TRUE(ok);
  std::vector<DeployFile> exact = {(*ok)[1]};
  EXPECT_TRUE(CheckAssetSizes(exact));
  auto s = CheckAssetSizes(*ok);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(),
            "\"big.mp4\" is 25.0 MB — Cloudflare caps hosted static assets at 25 MiB per file (fixed on all plans). "
            "Host large files on object storage (e.g. R2) and link to them instead");
}

SSRSpec Spec(std::string worker, std::string main, std::string assets) {
  SSRSpec s;
  s.WorkerDir = std::move(worker);
  s.MainModule = std::move(main);
  s.AssetsDir = std::move(assets);
  s.Note = "see the adapter's guide";
  return s;
}

TEST(HostingPackage, ServerRenderedLayout) {
  TempDir proj;
  proj.Write(".open-next/worker.js", "export default {}");
  proj.Write(".open-next/chunks/a.MJS", "a");
  proj.Write(".open-next/chunks/w.wasm", "w");
  proj.Write(".open-next/notes.txt", "not a module");
  proj.Write(".open-next/assets/app.js", "served, not run");
  proj.Write(".open-next/assets/_headers", "/*\n  X: y");
  proj.Write(".open-next/assets/_routes.json", "{}");
  proj.Write(".open-next/assets/_worker.js/index.js", "w");
  proj.Write(".open-next/assets/docs/_headers", "kept");
  proj.Write(".open-next/assets/index.html", "<p>");
  proj.Write(".open-next/assets/key.pem", "never served");

  auto spec = Spec(".open-next", "worker.js", ".open-next/assets");
  spec.CompatFlags = {"nodejs_compat"};
  auto pkg = PackageSSR(proj.path(), spec);
  ASSERT_TRUE(pkg) << pkg.error().message();
  EXPECT_EQ(Names(pkg->files), (std::vector<std::string>{"metadata.json", "worker/chunks/a.MJS", "worker/chunks/w.wasm",
                                                         "worker/worker.js", "assets/app.js", "assets/docs/_headers",
                                                         "assets/index.html"}));
  EXPECT_EQ(pkg->files[0].data,
            R"({"compatibility_date":"2025-04-01","compatibility_flags":["nodejs_compat"],"main_module":"worker.js"})");
  EXPECT_EQ(*ReadContent(pkg->files[3]), "export default {}");

  auto gz = MakeTarGz(pkg->files, WriteTarGz);
  ASSERT_TRUE(gz) << gz.error().message();
}

TEST(HostingPackage, ServerRenderedMainModule) {
  struct Case {
    std::vector<std::string> files;
    std::string main;
    std::string want;  // "" when there is none
  } cases[] = {
      {{"index.mjs"}, "index.js", "index.mjs"},
      {{"index.js", "index.mjs"}, "index.js", "index.js"},
      {{"index.mjs", "index.js"}, "index.js", "index.js"},
      {{"server/entry.mjs"}, "server/entry", "server/entry.mjs"},
      {{"other.js"}, "index.js", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.files.front() + " " + c.main);
    TempDir proj;
    for (const auto& f : c.files) proj.Write("out/" + f, "m");
    auto pkg = PackageSSR(proj.path(), Spec("out", c.main, ""));
    if (c.want.empty()) {
      ASSERT_FALSE(pkg);
      EXPECT_EQ(pkg.error().message(),
                "SSR build output out/ has no index.js — did the Cloudflare adapter run? (see the adapter's guide)");
      continue;
    }
    ASSERT_TRUE(pkg) << pkg.error().message();
    EXPECT_EQ(pkg->files[0].data, R"({"compatibility_date":"2025-04-01","compatibility_flags":null,"main_module":")" +
                                      c.want + R"("})");
  }
}

TEST(HostingPackage, ServerRenderedAssetsAreChecked) {
  TempDir proj;
  proj.Write("dist/_worker.js/index.js", "w");
  Sparse(proj.Join("dist/client/movie.mp4"), 26214401);
  auto pkg = PackageSSR(proj.path(), Spec("dist/_worker.js", "index.js", "dist/client"));
  ASSERT_FALSE(pkg);
  EXPECT_TRUE(pkg.error().message().starts_with("\"movie.mp4\" is 25.0 MB — Cloudflare caps")) << pkg.error().message();

  auto outside = PackageSSR(proj.path(), Spec("dist/_worker.js", "index.js", "../elsewhere"));
  ASSERT_FALSE(outside);
  EXPECT_NE(outside.error().message().find("is outside the project"), std::string::npos);
}

TEST(HostingPackage, GitIgnoredFilesAreDropped) {
  TempDir proj;
  Git(proj.path(), {"init", "-q"});
  proj.Write(".gitignore", "secret/\n*.log\n");
  proj.Write("index.html", "x");
  proj.Write("secret/a.txt", "x");
  proj.Write("debug.log", "x");
  auto files = ReadTree(proj.path());
  ASSERT_TRUE(files);
  std::vector<LargeFile> large(2);
  large[0].name = "big.log";
  large[1].name = "big.mp4";
  DropGitIgnored(proj.path(), *files, large);
  EXPECT_EQ(Names(*files), (std::vector<std::string>{".gitignore", "index.html"}));
  ASSERT_EQ(large.size(), 1u);
  EXPECT_EQ(large[0].name, "big.mp4");
}

TEST(HostingPackage, StaticSiteWithALargeFile) {
  TempDir proj;
  proj.Write("dist/index.html", "<video src=\"/media/intro.mp4\"></video>");
  proj.Write("dist/app.js", "const k = 'sk_live_0123456789abcdef';");
  proj.Write("dist/key.pem", "never published");
  Sparse(proj.Join("dist/media/intro.mp4"), 26214401);
  auto pkg = PackageStatic(proj.path(), "./dist/", "cdn.example");
  ASSERT_TRUE(pkg) << pkg.error().message();
  EXPECT_EQ(Names(pkg->files), (std::vector<std::string>{"app.js", "index.html"}));
  ASSERT_EQ(pkg->large.size(), 1u);
  const auto& lf = pkg->large[0];
  EXPECT_EQ(lf.name, "media/intro.mp4");
  EXPECT_EQ(lf.size, 26214401u);
  // The SHA-256 of 26,214,401 zero bytes.
  auto zeros = base::RunCapture(
      [&] {
        base::Command c;
        c.program = "sha256sum";
        c.args = {lf.diskPath};
        return c;
      }(),
      std::chrono::seconds(60));
  ASSERT_TRUE(zeros);
  EXPECT_EQ(lf.sha256, zeros->out.substr(0, 64));
  EXPECT_EQ(lf.contentType, "video/mp4");
  EXPECT_EQ(lf.cdnURL, "https://cdn.example/lg/" + lf.sha256);
  EXPECT_EQ(*ReadContent(pkg->files[1]), "<video src=\"" + lf.cdnURL + "\"></video>");
  ASSERT_EQ(pkg->warnings.size(), 1u);
  EXPECT_NE(pkg->warnings[0].find("app.js"), std::string::npos);

  // Without a CDN host the large file can't be set aside.
  auto noCDN = PackageStatic(proj.path(), "dist", "");
  ASSERT_FALSE(noCDN);
  EXPECT_TRUE(noCDN.error().message().starts_with("\"media/intro.mp4\" is 25.0 MB")) << noCDN.error().message();
}

TEST(HostingPackage, StaticSiteFromTheProjectFolder) {
  TempDir proj;
  Git(proj.path(), {"init", "-q"});
  proj.Write(".gitignore", "drafts/\n");
  proj.Write(".git-keep/x", "hidden folder");
  proj.Write("index.html", "home");
  proj.Write("drafts/post.html", "ignored by git");
  proj.Write("quenlor.json", "{}");
  for (const char* out : {"", ".", "./"}) {
    SCOPED_TRACE(out);
    auto pkg = PackageStatic(proj.path(), out, "cdn.example");
    ASSERT_TRUE(pkg) << pkg.error().message();
    EXPECT_EQ(Names(pkg->files), std::vector<std::string>{"index.html"});
  }

  TempDir empty;
  empty.Write("dist/.hidden", "filtered");
  auto none = PackageStatic(empty.path(), "dist", "cdn.example");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(),
            "no files found in the build output (" + empty.Join("dist") + "). Did the build succeed?");
}

}  // namespace
}  // namespace quenlor::hosting
