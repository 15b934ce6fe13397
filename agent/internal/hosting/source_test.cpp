#include "agent/internal/hosting/source.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "pkg/base/file.h"
#include "pkg/base/json.h"
#include "pkg/base/process.h"
#include "testsupport/tempdir.h"

namespace quenlor::hosting {
namespace {

using testsupport::TempDir;
namespace fs = std::filesystem;

base::Output RunIn(const std::string& dir, std::vector<std::string> argv) {
  base::Command cmd;
  cmd.program = argv.front();
  cmd.args.assign(argv.begin() + 1, argv.end());
  cmd.dir = dir;
  auto out = base::RunCapture(std::move(cmd), std::chrono::seconds(60));
  EXPECT_TRUE(out && out->status.ok()) << (out ? out->err : out.error().message());
  return out ? *out : base::Output{};
}

void Sized(const std::string& path, uint64_t size) {
  fs::create_directories(fs::path(path).parent_path());
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
  ::close(fd);
}

/// The names in the archive, in order, and the content of one of them.
std::vector<std::string> ArchiveNames(const TarGz& gz) {
  std::string out = RunIn("/", {"tar", "-tzf", gz.path()}).out;
  std::vector<std::string> names;
  for (size_t pos = 0; pos < out.size();) {
    size_t nl = out.find('\n', pos);
    names.push_back(out.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return names;
}

std::string ArchiveFile(const TarGz& gz, const std::string& name) {
  return RunIn("/", {"tar", "-xzOf", gz.path(), name}).out;
}

TEST(HostingSource, ExcludedPaths) {
  struct Case {
    const char* path;
    bool excluded;
  } cases[] = {
      {".env", true},
      {".env.local", true},
      {"docs/.env.example", true},
      {".ENV.production", true},
      {"id_rsa", true},
      {"keys/id_rsa.pub", true},
      {"id_ed25519_sk", true},
      {"signing.P12", true},
      {"certs/server.pem", true},
      {"android/app/release.keystore", true},
      {"ios/dist.mobileprovision", true},
      {".npmrc", true},
      {".netrc", true},
      {"assets/.DS_Store", true},
      {".git/config", true},
      {"a/.quenlor/chat.json", true},
      {"recordings/take1.mp4", true},
      {"web/node_modules/x/index.js", true},
      // What the publish filter calls sensitive is never shared either.
      {"credentials.json", true},
      {"config/service-account-prod.json", true},
      {"my-app-firebase-adminsdk-abc12.json", true},
      {"secrets.yaml", true},
      {"conf/.htpasswd", true},
      {"conf/htpasswd", true},
      {"data/app.sqlite3", true},
      {"prisma/dev.db", true},
      {"vault.kdbx", true},
      {"putty.ppk", true},
      // Shared.
      {"src/index.ts", false},
      {"environment.ts", false},
      {".envrc", false},
      {"recordings.md", false},
      {"src/recordings/list.tsx", true},
      {"node_modules", false},
      {"README.md", false},
      {"package.json", false},
      {"src/keys.ts", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(SourceExcluded(c.path), c.excluded);
  }
}

TEST(HostingSource, ProjectFileLosesTheRecordedSite) {
  struct Case {
    const char* in;
    const char* want;  // nullptr: not shared
  } cases[] = {
      {R"({"name":"x","hosting":{"site":"app-abc"}})", "{\n  \"name\": \"x\"\n}\n"},
      {R"({"z":1,"hosting":{"site":"s","build":"npm run b"},"a":"<&>"})",
       "{\n  \"a\": \"\\u003c\\u0026\\u003e\",\n  \"hosting\": {\n    \"build\": \"npm run b\"\n  },\n  \"z\": 1\n}\n"},
      {R"({"targets":[{"path":"web","hosting":{"site":"s"}},{"hosting":{"site":"t","output":"dist"}},3]})",
       "{\n  \"targets\": [\n    {\n      \"path\": \"web\"\n    },\n    {\n      \"hosting\": {\n        \"output\": "
       "\"dist\"\n      }\n    },\n    3\n  ]\n}\n"},
      {R"({"hosting":"not an object"})", "{\n  \"hosting\": \"not an object\"\n}\n"},
      {"[1,2]", nullptr},
      {"{broken", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = StripHostingSite(c.in);
    if (!c.want) {
      EXPECT_FALSE(got);
    } else {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(HostingSource, ListsAtMostFiveNames) {
  EXPECT_EQ(ListFiles({}), "");
  EXPECT_EQ(ListFiles({"a"}), "a");
  EXPECT_EQ(ListFiles({"a", "b", "c", "d", "e"}), "a, b, c, d, e");
  EXPECT_EQ(ListFiles({"a", "b", "c", "d", "e", "f", "g"}), "a, b, c, d, e and 2 more");
}

TEST(HostingSource, WalkWithoutGit) {
  TempDir proj;
  proj.Write("index.html", "x");
  proj.Write("dist/bundle.js", "built");
  proj.Write("build/out.js", "built");
  proj.Write("out/page.html", "built");
  proj.Write("src/dist/helper.ts", "source");
  proj.Write("src/build/step.ts", "source");
  proj.Write("web/node_modules/m/i.js", "deps");
  proj.Write("web/.next/cache", "cache");
  proj.Write(".quenlor/chats/1.json", "local");
  proj.Write(".wrangler/state", "local");
  proj.Write(".env", "KEY=1");
  fs::create_symlink(proj.Join("index.html"), proj.Join("link.html"));
  auto list = SourceFileList(proj.path());
  ASSERT_TRUE(list) << list.error().message();
  EXPECT_EQ(*list, (std::vector<std::string>{".env", "index.html", "link.html", "src/build/step.ts",
                                             "src/dist/helper.ts"}));

  auto pkg = PackageSource(proj.path());
  ASSERT_TRUE(pkg) << pkg.error().message();
  EXPECT_EQ(ArchiveNames(pkg->gz), (std::vector<std::string>{"index.html", "src/build/step.ts", "src/dist/helper.ts"}));
  EXPECT_EQ(pkg->files, 3);
  EXPECT_EQ(pkg->bytes, 13u);
}

TEST(HostingSource, GitListsTrackedAndUnignoredFiles) {
  TempDir proj;
  RunIn(proj.path(), {"git", "init", "-q"});
  proj.Write(".gitignore", "dist/\n*.log\n");
  proj.Write("src/app.ts", "tracked");
  proj.Write("dist/app.js", "ignored");
  proj.Write("debug.log", "ignored");
  proj.Write("new file.txt", "untracked");
  proj.Write("quenlor.json", R"({"name":"demo","hosting":{"site":"app-0123456789"}})");
  RunIn(proj.path(), {"git", "add", "src/app.ts", ".gitignore"});
  auto files = GitSourceFiles(proj.path());
  ASSERT_TRUE(files);
  std::vector<std::string> sorted = *files;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, (std::vector<std::string>{".gitignore", "new file.txt", "quenlor.json", "src/app.ts"}));

  auto pkg = PackageSource(proj.path());
  ASSERT_TRUE(pkg) << pkg.error().message();
  EXPECT_EQ(ArchiveNames(pkg->gz), (std::vector<std::string>{".gitignore", "new file.txt", "quenlor.json", "src/app.ts"}));
  EXPECT_EQ(ArchiveFile(pkg->gz, "quenlor.json"), "{\n  \"name\": \"demo\"\n}\n");
  EXPECT_EQ(*base::ReadFile(proj.Join("quenlor.json")), R"({"name":"demo","hosting":{"site":"app-0123456789"}})");

  TempDir plain;
  EXPECT_FALSE(GitSourceFiles(plain.path()));
}

TEST(HostingSource, SizeLimits) {
  TempDir proj;
  for (int i = 0; i < 10; ++i) proj.Write("src/f" + std::to_string(i) + ".txt", "small");
  Sized(proj.Join("media/intro.mp4"), 6 * 1024 * 1024);
  Sized(proj.Join("media/exact.bin"), 5 * 1024 * 1024);
  auto pkg = PackageSource(proj.path());
  ASSERT_TRUE(pkg) << pkg.error().message();
  EXPECT_EQ(pkg->files, 11);
  EXPECT_EQ(pkg->skipped, std::vector<std::string>{"media/intro.mp4"});
  EXPECT_EQ(pkg->bytes, 50u + 5 * 1024 * 1024);

  // Small files that pass 25 MiB together.
  TempDir many;
  for (int i = 0; i < 6; ++i) Sized(many.Join("part" + std::to_string(i)), 5 * 1024 * 1024);
  auto big = PackageSource(many.path());
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), "source too big");
  EXPECT_TRUE(big.error().Is(kSourceTooBigKind));

  TempDir none;
  none.Write(".env", "only secrets");
  auto empty = PackageSource(none.path());
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "no files to share");
}

}  // namespace
}  // namespace quenlor::hosting
