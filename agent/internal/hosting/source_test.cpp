#include "agent/internal/hosting/source.h"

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
#include "testsupport/hosting_service.h"
#include "testsupport/standin.h"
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

  auto pkg = PackageSource(proj.path(), WriteTarGz);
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

  auto pkg = PackageSource(proj.path(), WriteTarGz);
  ASSERT_TRUE(pkg) << pkg.error().message();
  EXPECT_EQ(ArchiveNames(pkg->gz), (std::vector<std::string>{".gitignore", "new file.txt", "quenlor.json", "src/app.ts"}));
  EXPECT_EQ(ArchiveFile(pkg->gz, "quenlor.json"), "{\n  \"name\": \"demo\"\n}\n");
  EXPECT_EQ(*base::ReadFile(proj.Join("quenlor.json")), R"({"name":"demo","hosting":{"site":"app-0123456789"}})");

  // A tracked folder replaced by a link to somewhere else is not followed.
  TempDir outside;
  outside.Write("secret.txt", "outside the project");
  proj.Write("shared/secret.txt", "tracked");
  RunIn(proj.path(), {"git", "add", "shared/secret.txt"});
  fs::remove_all(proj.Join("shared"));
  fs::create_directory_symlink(outside.path(), proj.Join("shared"));
  auto listed = GitSourceFiles(proj.path());
  ASSERT_TRUE(listed);
  ASSERT_NE(std::find(listed->begin(), listed->end(), "shared/secret.txt"), listed->end());
  auto linked = PackageSource(proj.path(), WriteTarGz);
  ASSERT_TRUE(linked) << linked.error().message();
  EXPECT_EQ(ArchiveNames(linked->gz),
            (std::vector<std::string>{".gitignore", "new file.txt", "quenlor.json", "src/app.ts"}));

  TempDir plain;
  EXPECT_FALSE(GitSourceFiles(plain.path()));
}

TEST(HostingSource, SizeLimits) {
  TempDir proj;
  for (int i = 0; i < 10; ++i) proj.Write("src/f" + std::to_string(i) + ".txt", "small");
  Sized(proj.Join("media/intro.mp4"), 6 * 1024 * 1024);
  Sized(proj.Join("media/exact.bin"), 5 * 1024 * 1024);
  auto pkg = PackageSource(proj.path(), WriteTarGz);
  ASSERT_TRUE(pkg) << pkg.error().message();
  EXPECT_EQ(pkg->files, 11);
  EXPECT_EQ(pkg->skipped, std::vector<std::string>{"media/intro.mp4"});
  EXPECT_EQ(pkg->bytes, 50u + 5 * 1024 * 1024);

  // Small files that pass 25 MiB together.
  TempDir many;
  for (int i = 0; i < 6; ++i) Sized(many.Join("part" + std::to_string(i)), 5 * 1024 * 1024);
  auto big = PackageSource(many.path(), WriteTarGz);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), "source too big");
  EXPECT_TRUE(big.error().Is(kSourceTooBigKind));

  TempDir none;
  none.Write(".env", "only secrets");
  auto empty = PackageSource(none.path(), WriteTarGz);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "no files to share");
}

}  // namespace
}  // namespace quenlor::hosting

namespace quenlor::hosting {
namespace {

using testsupport::StandIn;

constexpr const char* kSlug = "app-0123456789";
constexpr const char* kListing = "/v1/hosting/sites/app-0123456789/listing";
constexpr const char* kUpload = "/v1/hosting/sites/app-0123456789/source";

struct Shared {
  std::string warning;
  std::vector<std::string> logs;
};

Shared Share(const StandIn& service, const std::string& project) {
  Options opts;
  opts.Path = project;
  opts.Slug = kSlug;
  opts.Env = "production";
  opts.APIURL = service.URL();
  opts.DeviceToken = "device-token";
  Shared out;
  base::Stop stop;
  out.warning = ShareSource(stop, opts, WriteTarGz, [&out](const Event& e) {
    EXPECT_EQ(e.Type, "log");
    ASSERT_TRUE(e.Data.ends_with("\n"));
    out.logs.push_back(e.Data.substr(0, e.Data.size() - 1));
  });
  return out;
}

/// Ten small files and a 6 MiB video.
void SmallProject(const TempDir& proj) {
  for (int i = 0; i < 10; ++i) proj.Write("src/f" + std::to_string(i) + ".ts", "export {}");
  Sized(proj.Join("media/intro.mp4"), 6 * 1024 * 1024);
}

const std::string kSaving = "Saving a copy of the code for people who make their own copy…";
const std::string kTooBig =
    "People can't copy this version: its code is bigger than 25 MB. Remove big files (videos, downloads) from the "
    "project and publish again.";

TEST(HostingSource, ShareTexts) {
  const std::string sevenFlagged = R"({"code":"source_secrets","error":"secrets found","files":["a.txt","b.txt",)"
                                   R"("c.txt","d.txt","e.txt","f.txt","g.txt"]})";
  const std::string secretsText =
      "People can't copy this version: it looks like it contains a password or key in a.txt, b.txt, c.txt, d.txt, "
      "e.txt and 2 more. Remove it and publish again.";
  struct Case {
    const char* name;
    StandIn::Reply listing;
    std::optional<StandIn::Reply> upload;  // nullopt: no upload expected
    std::string warning;
    std::vector<std::string> logs;
  } cases[] = {
      {"copies off in the listing", StandIn::Reply::JSON(200, R"({"listing":{"listed":true,"allow_copies":false}})"),
       std::nullopt, "", {}},
      {"no listing yet", StandIn::Reply::JSON(200, R"({})"), std::nullopt, "", {}},
      {"accepted", StandIn::Reply::JSON(200, R"({"listing":{"listed":false,"allow_copies":true}})"),
       StandIn::Reply::JSON(200, R"({"files":10})"), "",
       {kSaving,
        "People can make their own copy of this version (10 files). Left out because they're over 5 MB: "
        "media/intro.mp4."}},
      {"seven flagged files", StandIn::Reply::JSON(200, R"({"listing":{"allow_copies":true}})"),
       StandIn::Reply::JSON(422, sevenFlagged), secretsText, {kSaving, secretsText}},
      {"flagged without names", StandIn::Reply::JSON(200, R"({"listing":{"allow_copies":true}})"),
       StandIn::Reply::JSON(422, R"({"code":"source_secrets"})"),
       "People can't copy this version: it looks like it contains a password or key. Remove it and publish again.",
       {kSaving,
        "People can't copy this version: it looks like it contains a password or key. Remove it and publish again."}},
      {"too big for the service", StandIn::Reply::JSON(200, R"({"listing":{"allow_copies":true}})"),
       StandIn::Reply::JSON(413, R"({"code":"source_too_big","error":"too big"})"), kTooBig, {kSaving, kTooBig}},
      {"copies turned off meanwhile", StandIn::Reply::JSON(200, R"({"listing":{"allow_copies":true}})"),
       StandIn::Reply::JSON(403, R"({"code":"copies_off","error":"off"})"), "", {kSaving}},
      {"service error", StandIn::Reply::JSON(200, R"({"listing":{"allow_copies":true}})"),
       StandIn::Reply::JSON(500, R"({"error":"  disk full \n"})"),
       "People can't copy this version right now (disk full). Publish again to try again.",
       {kSaving, "People can't copy this version right now (disk full). Publish again to try again."}},
      {"service error without a message", StandIn::Reply::JSON(200, R"({"listing":{"allow_copies":true}})"),
       StandIn::Reply(502, "<html>bad gateway</html>"),
       "People can't copy this version right now (error 502). Publish again to try again.",
       {kSaving, "People can't copy this version right now (error 502). Publish again to try again."}},
      {"service unreachable", StandIn::Reply::JSON(200, R"({"listing":{"allow_copies":true}})"), StandIn::Reply::Close(),
       "People can't copy this version right now (couldn't reach Quenlor). Publish again to try again.",
       {kSaving, "People can't copy this version right now (couldn't reach Quenlor). Publish again to try again."}},
      // An unreadable listing: the copy goes anyway, and only the two content
      // refusals speak.
      {"unreadable, accepted", StandIn::Reply(500), StandIn::Reply::JSON(200, R"({"files":10})"), "",
       {"People can make their own copy of this version (10 files). Left out because they're over 5 MB: "
        "media/intro.mp4."}},
      {"unreadable, copies off", StandIn::Reply::JSON(200, "not json"),
       StandIn::Reply::JSON(403, R"({"code":"copies_off"})"), "", {}},
      {"unreadable, other refusal", StandIn::Reply(404), StandIn::Reply::JSON(400, R"({"code":"bad","error":"no"})"),
       "", {}},
      {"unreadable, unreachable", StandIn::Reply::Close(), StandIn::Reply::Close(), "", {}},
      {"unreadable, secrets", StandIn::Reply(500), StandIn::Reply::JSON(422, sevenFlagged), secretsText,
       {secretsText}},
      {"unreadable, too big", StandIn::Reply(500), StandIn::Reply::JSON(413, R"({"code":"source_too_big"})"), kTooBig,
       {kTooBig}},
  };
  TempDir proj;
  SmallProject(proj);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::HostingService hosting;
    StandIn& service = hosting.server();
    service.Script("GET", kListing, {c.listing});
    // Twice: curl sends a request again once when a kept connection closes unanswered.
    if (c.upload) service.Script("PUT", kUpload, {*c.upload, *c.upload});
    auto got = Share(service, proj.path());
    EXPECT_EQ(got.warning, c.warning);
    EXPECT_EQ(got.logs, c.logs);
    auto listings = service.RequestsTo("GET", kListing);
    ASSERT_EQ(listings.size(), 1u);
    EXPECT_EQ(listings[0].Header("Authorization"), "Bearer device-token");
    auto uploads = service.RequestsTo("PUT", kUpload);
    if (c.upload) {
      EXPECT_GE(uploads.size(), 1u);
    } else {
      EXPECT_TRUE(uploads.empty());
    }
  }
}

TEST(HostingSource, UploadCarriesTheArchive) {
  TempDir proj;
  SmallProject(proj);
  proj.Write("quenlor.json", R"({"hosting":{"site":"app-0123456789"},"name":"demo"})");
  proj.Write(".env.local", "KEY=secret");
  testsupport::HostingService hosting;
  hosting.SetListing(true, true);
  auto got = Share(hosting.server(), proj.path());
  EXPECT_EQ(got.warning, "");
  auto uploads = hosting.server().RequestsTo("PUT", kUpload);
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].Header("Content-Type"), "application/gzip");
  EXPECT_EQ(uploads[0].Header("Authorization"), "Bearer device-token");
  auto sources = hosting.Sources();
  ASSERT_EQ(sources.size(), 1u);
  TempDir got_dir;
  auto gz = TarGz(got_dir.Write("copy.tar.gz", sources[0]), sources[0].size());
  std::vector<std::string> want = {"quenlor.json"};
  for (int i = 0; i < 10; ++i) want.push_back("src/f" + std::to_string(i) + ".ts");
  EXPECT_EQ(ArchiveNames(gz), want);
  EXPECT_EQ(ArchiveFile(gz, "quenlor.json"), "{\n  \"name\": \"demo\"\n}\n");
}

TEST(HostingSource, PackingFailures) {
  struct Case {
    const char* name;
    StandIn::Reply listing;
    bool tooBig;
    std::string warning;
  } cases[] = {
      {"nothing to share", StandIn::Reply::JSON(200, R"({"listing":{"allow_copies":true}})"), false,
       "People can't copy this version: its code couldn't be packed (no files to share). Publish again to try again."},
      {"over 25 MiB of small files", StandIn::Reply::JSON(200, R"({"listing":{"allow_copies":true}})"), true, kTooBig},
      {"nothing to share, unreadable listing", StandIn::Reply(500), false, ""},
      {"too big, unreadable listing", StandIn::Reply(500), true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir proj;
    proj.Write(".env", "KEY=1");
    if (c.tooBig)
      for (int i = 0; i < 6; ++i) Sized(proj.Join("part" + std::to_string(i)), 5 * 1024 * 1024);
    testsupport::HostingService hosting;
    StandIn& service = hosting.server();
    service.Script("GET", kListing, {c.listing});
    auto got = Share(service, proj.path());
    EXPECT_EQ(got.warning, c.warning);
    EXPECT_EQ(got.logs, c.warning.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.warning});
    EXPECT_TRUE(service.RequestsTo("PUT", kUpload).empty());
  }
}

}  // namespace
}  // namespace quenlor::hosting
