#include "desktop/toolchain/ollama.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>
#include <vector>

#include "desktop/store/store.h"
#include "desktop/toolchain/immutable_testutil.h"
#include "desktop/toolchain/toolchain.h"
#include "pkg/base/digest.h"
#include "pkg/base/file.h"
#include "pkg/base/hex.h"
#include "pkg/base/platform.h"
#include "pkg/base/process.h"
#include "pkg/base/strings.h"
#include "testsupport/ollama_standin.h"
#include "testsupport/scoped_env.h"
#include "testsupport/tempdir.h"
#include "testsupport/tinyproxy.h"

namespace quenlor::desktop::toolchain {
namespace {

namespace fs = std::filesystem;
using testsupport::OllamaReleaseHost;
using testsupport::OllamaStandinSpec;
using testsupport::ScopedEnv;
using testsupport::StandIn;
using testsupport::TempDir;

std::string Read(const std::string& path) {
  auto s = base::ReadFile(path);
  return s ? *s : "<" + s.error().message() + ">";
}

// What the installed server says it is.
std::string VersionOf(const std::string& exe) {
  base::Command cmd;
  cmd.program = exe;
  cmd.args = {"--version"};
  auto out = base::RunCapture(cmd, std::chrono::seconds(20));
  return out ? std::string(base::TrimSpace(out->out)) : out.error().message();
}

class OllamaInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    std::error_code ec;
    fs::remove_all(store::ToolchainDir(), ec);
  }

  InstallDeps DepsFor(const std::string& base) const {
    InstallDeps d;
    d.hosts.source = d.hosts.api = d.hosts.compat = d.hosts.library = base;
    return d;
  }

  EmitProgress Recorder() {
    return [this](const LlmProgress& p) { events.push_back(p); };
  }

  std::string ArchiveUrl(const std::string& base, std::string_view version) const {
    return OllamaDownloadUrl(base, version, ThisHostOs(), ThisHostArm64());
  }

  // The current install, which a failed run must leave as it was.
  void WriteCurrentInstall() {
    base::MkdirAll(store::OllamaDir() + "/bin");
    ASSERT_TRUE(base::WriteFileAtomic(store::OllamaDir() + "/bin/ollama", "current", 0755));
  }
  void ExpectCurrentInstallKept() {
    EXPECT_EQ(Read(store::OllamaDir() + "/bin/ollama"), "current");
    EXPECT_FALSE(base::ExistsNoFollow(store::OllamaDir() + ".prev"));
  }

  // Staging folders go to a temporary folder of this test alone.
  TempDir tmp;
  ScopedEnv tmpdir{"TMPDIR", tmp.path()};
  std::vector<LlmProgress> events;
};

TEST_F(OllamaInstall, InstallsTheVerifiedReleaseAndReportsItsProgress) {
  OllamaReleaseHost host;
  host.AddRelease(std::string(kPinnedOllamaVersion), {});
  ASSERT_TRUE(InstallOllama(DepsFor(host.base_url()), Recorder()));

  // As the release unpacks: the program at bin/ollama.
  auto exe = store::ToolchainOllamaExe();
  ASSERT_EQ(exe, store::OllamaDir() + "/bin/ollama");
  EXPECT_EQ(VersionOf(*exe), "ollama version is " + std::string(kPinnedOllamaVersion));
  EXPECT_FALSE(base::ExistsNoFollow(StagingDir(kPinnedOllamaVersion)));

  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(ToJSON(events.front()).dump(),
            R"({"phase":"download","pct":0.0,"message":"Downloading Ollama...","done":false,"error":null})");
  double last = 0;
  for (size_t i = 1; i + 1 < events.size(); ++i) {
    EXPECT_EQ(events[i].phase, "download");
    EXPECT_EQ(events[i].message, "Downloading Ollama...");
    ASSERT_TRUE(events[i].pct.has_value());
    EXPECT_GE(*events[i].pct, last);
    last = *events[i].pct;
  }
  EXPECT_EQ(last, 1.0);
  EXPECT_EQ(ToJSON(events.back()).dump(),
            R"({"phase":"extract","pct":null,"message":"Extracting...","done":false,"error":null})");
  for (const auto& e : events) EXPECT_FALSE(e.done);

  // The digests were asked for beside the archive.
  EXPECT_EQ(host.server().RequestsTo("GET", "/ollama/ollama/releases/download/*").size(), 2u);
}

TEST_F(OllamaInstall, AnArchiveWithALoneTopFolderIsUnwrapped) {
  OllamaReleaseHost host;
  host.AddRelease(std::string(kPinnedOllamaVersion), {}, false, false, /*top_folder=*/true);
  ASSERT_TRUE(InstallOllama(DepsFor(host.base_url()), {}));
  auto exe = store::ToolchainOllamaExe();
  ASSERT_EQ(exe, store::OllamaDir() + "/bin/ollama");
  EXPECT_EQ(VersionOf(*exe), "ollama version is " + std::string(kPinnedOllamaVersion));
  EXPECT_EQ(base::ListNames(store::OllamaDir()).value_or(std::vector<std::string>{}),
            (std::vector<std::string>{"bin", "lib"}));
}

TEST_F(OllamaInstall, ReplacesAnInstallWholeAndKeepsTheModels) {
  tmp.Write("unused", "");
  base::MkdirAll(store::OllamaDir() + "/lib/ollama");
  ASSERT_TRUE(base::WriteFileAtomic(store::OllamaDir() + "/lib/ollama/only-in-old.so", "old"));
  ASSERT_TRUE(base::WriteFileAtomic(store::OllamaDir() + "/bin/ollama", "old", 0755));
  testsupport::AddStoreModel(store::OllamaModelsDir(), "llama3:8b");
  OllamaReleaseHost host;
  host.AddRelease(std::string(kPinnedOllamaVersion), {});

  // Without an emitter the run is the same, telling no one.
  ASSERT_TRUE(InstallOllama(DepsFor(host.base_url()), {}));
  EXPECT_FALSE(base::ExistsNoFollow(store::OllamaDir() + "/lib/ollama/only-in-old.so"));
  EXPECT_EQ(VersionOf(store::OllamaDir() + "/bin/ollama"), "ollama version is " + std::string(kPinnedOllamaVersion));
  EXPECT_TRUE(base::ExistsNoFollow(store::OllamaModelsDir() + "/manifests/registry.ollama.ai/library/llama3/8b"));
  EXPECT_FALSE(base::ExistsNoFollow(store::OllamaDir() + ".prev"));
}

TEST_F(OllamaInstall, RefusesAnArchiveThatFailsItsVerification) {
  struct Case {
    const char* name;
    bool no_digest, bad_digest;
    std::string want;
  };
  const std::string file = fs::path(ArchiveUrl("h", "1")).filename().string();
  const Case cases[] = {
      {"wrong digest", false, true,
       "download ollama: the Ollama archive failed its verification: its SHA-256 differs from the published one"},
      {"no digest line", true, false,
       "download ollama: the Ollama archive failed its verification: no published digest for " + file},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    WriteCurrentInstall();
    OllamaReleaseHost host;
    host.AddRelease(std::string(kPinnedOllamaVersion), {}, c.no_digest, c.bad_digest);
    auto st = InstallOllama(DepsFor(host.base_url()), Recorder());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.want);
    EXPECT_EQ(OuterMessage(st.error()), "download ollama");
    ExpectCurrentInstallKept();
    // The archive stays in the staging folder; nothing was unpacked.
    EXPECT_TRUE(base::ExistsNoFollow(StagingDir(kPinnedOllamaVersion) + "/a.tar.zst"));
    EXPECT_FALSE(base::ExistsNoFollow(StagingDir(kPinnedOllamaVersion) + "/x"));
  }

  // No digests file at all.
  SetUp();
  WriteCurrentInstall();
  StandIn server;
  TempDir pack;
  const std::string archive = pack.Join("a.tar.zst");
  testsupport::PackOllamaRelease(archive, {});
  const std::string url = ArchiveUrl(server.URL(), kPinnedOllamaVersion);
  server.Route("GET", url.substr(server.URL().size()),
               [&](const StandIn::Request&) { return StandIn::Reply(200, Read(archive)); });
  auto st = InstallOllama(DepsFor(server.URL()), {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "download ollama: the Ollama archive failed its verification: no published digest for " + file);
  ExpectCurrentInstallKept();
}

TEST_F(OllamaInstall, AFailedFetchOfTheDigestsIsNoMissingDigest) {
  WriteCurrentInstall();
  StandIn server;
  TempDir pack;
  const std::string archive = pack.Join("a.tar.zst");
  testsupport::PackOllamaRelease(archive, {});
  const std::string url = ArchiveUrl(server.URL(), kPinnedOllamaVersion);
  const std::string dir = url.substr(server.URL().size(), url.rfind('/') - server.URL().size());
  server.Route("GET", url.substr(server.URL().size()),
               [&](const StandIn::Request&) { return StandIn::Reply(200, Read(archive)); });
  // The connection ends without an answer.
  server.Route("GET", dir + "/sha256sum.txt", [](const StandIn::Request&) { return StandIn::Reply::Close(); });
  auto st = InstallOllama(DepsFor(server.URL()), {});
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::HasPrefix(st.error().message(), "download ollama: fetch the published digests: GET "))
      << st.error().message();
  EXPECT_EQ(st.error().message().find("no published digest"), std::string::npos) << st.error().message();
  ExpectCurrentInstallKept();
  EXPECT_FALSE(base::ExistsNoFollow(StagingDir(kPinnedOllamaVersion) + "/x"));
}

TEST_F(OllamaInstall, ABadStatusNamesTheAddressAndCreatesNoArchive) {
  WriteCurrentInstall();
  OllamaReleaseHost host;  // serves no release
  auto st = InstallOllama(DepsFor(host.base_url()), Recorder());
  ASSERT_FALSE(st);
  const std::string url = ArchiveUrl(host.base_url(), kPinnedOllamaVersion);
  EXPECT_EQ(st.error().message(), "download ollama: bad status from " + url + ": the server answered with status 404");
  EXPECT_FALSE(base::ExistsNoFollow(StagingDir(kPinnedOllamaVersion) + "/a.tar.zst"));
  // Nor the folder it would have gone to.
  EXPECT_FALSE(base::ExistsNoFollow(StagingDir(kPinnedOllamaVersion)));
  ExpectCurrentInstallKept();
  ASSERT_EQ(events.size(), 1u);  // only the first "download" event
}

TEST_F(OllamaInstall, WithoutAContentLengthTheProgressHasNoMeasure) {
  // A chunked answer of an archive with bin/ollama at its top.
  StandIn server;
  TempDir pack;
  const std::string archive = pack.Join("a.tar.zst");
  const std::string sha = testsupport::PackOllamaRelease(archive, {}, /*top_folder=*/false);
  const std::string url = ArchiveUrl(server.URL(), kPinnedOllamaVersion);
  const std::string dir = url.substr(server.URL().size(), url.rfind('/') - server.URL().size());
  const std::string file = url.substr(url.rfind('/') + 1);
  server.Route("GET", dir + "/" + file, [&](const StandIn::Request&) {
    return StandIn::Reply(200, Read(archive), {{"Transfer-Encoding", "chunked"}});
  });
  server.Route("GET", dir + "/sha256sum.txt",
               [&](const StandIn::Request&) { return StandIn::Reply(200, sha + " *" + file + "\r\n"); });

  auto staging = DownloadOllama(DepsFor(server.URL()), kPinnedOllamaVersion, Recorder());
  ASSERT_TRUE(staging) << staging.error().message();
  EXPECT_EQ(*staging, StagingDir(kPinnedOllamaVersion));
  EXPECT_TRUE(base::ExistsNoFollow(*staging + "/x/bin/ollama"));
  EXPECT_FALSE(base::ExistsNoFollow(*staging + "/a.tar.zst"));
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front().pct, 0.0);
  for (size_t i = 1; i < events.size(); ++i) EXPECT_EQ(events[i].pct, std::nullopt) << i;
}

TEST_F(OllamaInstall, ALeftoverStagingFolderIsReplacedAndALinkNeverFollowed) {
  OllamaReleaseHost host;
  host.AddRelease(std::string(kPinnedOllamaVersion), {});
  const std::string staging = StagingDir(kPinnedOllamaVersion);
  for (bool as_link : {false, true}) {
    SCOPED_TRACE(as_link ? "a link" : "a folder");
    SetUp();
    std::error_code ec;
    fs::remove_all(staging, ec);
    TempDir other;
    if (as_link) {
      other.Write("keep", "keep");
      ASSERT_EQ(::symlink(other.path().c_str(), staging.c_str()), 0);
    } else {
      tmp.Write(fs::path(staging).filename().string() + "/a.tar.zst", "an old partial archive");
      tmp.Write(fs::path(staging).filename().string() + "/x/stale", "stale");
    }
    auto got = DownloadOllama(DepsFor(host.base_url()), kPinnedOllamaVersion, {});
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_TRUE(base::IsRealDir(staging));
    struct stat st {};
    ASSERT_EQ(::lstat(staging.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_FALSE(base::ExistsNoFollow(staging + "/x/stale"));
    // The release as it unpacks: the program at bin/ollama.
    EXPECT_TRUE(base::ExistsNoFollow(staging + "/x/bin/ollama"));
    if (as_link) {
      EXPECT_EQ(Read(other.Join("keep")), "keep");
    }
  }
}

TEST_F(OllamaInstall, AStagingFolderOfAnotherUserIsRefusedAndKept) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "not root: a folder of another user can't be made, so the refusal of a staging folder that "
                    "isn't ours goes untested";
  }
  OllamaReleaseHost host;
  host.AddRelease(std::string(kPinnedOllamaVersion), {});
  const std::string staging = StagingDir(kPinnedOllamaVersion);
  tmp.Write(fs::path(staging).filename().string() + "/theirs", "theirs");
  ASSERT_EQ(::chown(staging.c_str(), 65534, 65534), 0);
  auto got = DownloadOllama(DepsFor(host.base_url()), kPinnedOllamaVersion, {});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "the staging folder " + staging + " isn't ours");
  EXPECT_EQ(Read(staging + "/theirs"), "theirs");
  EXPECT_TRUE(host.server().Requests().empty());
}

TEST_F(OllamaInstall, AnOldServerThatCannotBeMovedAsideStaysAndSoDoesTheStaging) {
  WriteCurrentInstall();
  OllamaReleaseHost host;
  host.AddRelease(std::string(kPinnedOllamaVersion), {});
  Immutable locked(store::OllamaDir());
  if (!locked.set) GTEST_SKIP() << NoImmutable("an install whose old server can't be moved aside");
  auto st = InstallOllama(DepsFor(host.base_url()), {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "move the old Ollama aside: rename " + store::OllamaDir() + ": operation not permitted");
  ExpectCurrentInstallKept();
  EXPECT_TRUE(base::ExistsNoFollow(StagingDir(kPinnedOllamaVersion) + "/x/bin/ollama"));
}

TEST_F(OllamaInstall, DownloadsThroughTheDownloadProxy) {
  testsupport::Tinyproxy proxy;
  if (!proxy.ok()) GTEST_SKIP() << proxy.problem();
  OllamaReleaseHost host;
  host.AddRelease(std::string(kPinnedOllamaVersion), {});
  InstallDeps deps = DepsFor(host.base_url());
  deps.download_proxy = [&] { return proxy.address(); };
  ASSERT_TRUE(InstallOllama(deps, {}));
  EXPECT_TRUE(store::ToolchainOllamaExe().has_value());
  const std::string url = ArchiveUrl(host.base_url(), kPinnedOllamaVersion);
  EXPECT_NE(proxy.Log().find(url), std::string::npos) << proxy.Log();
  auto seen = host.server().RequestsTo("GET", url.substr(host.base_url().size()));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_NE(seen[0].Header("Via").find("tinyproxy"), std::string::npos);

  // A setting the client can't use fails before any request.
  deps.download_proxy = [] { return std::string("no proxy here"); };
  auto st = DownloadOllama(deps, kPinnedOllamaVersion, {});
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::HasPrefix(st.error().message(), "download ollama: proxy no proxy here: ")) << st.error().message();
}

TEST_F(OllamaInstall, RefusesAVersionThatIsNoVersion) {
  OllamaReleaseHost host;
  const std::string long_text = "1." + std::string(100, 'x');
  const std::pair<std::string, std::string> cases[] = {
      {"../../etc", "../../etc"}, {"", ""}, {"v1.2", "v1.2"}, {"1.2/x", "1.2/x"}, {long_text, long_text.substr(0, 64)}};
  for (const auto& [version, shown] : cases) {
    auto st = DownloadOllama(DepsFor(host.base_url()), version, Recorder());
    ASSERT_FALSE(st) << version;
    EXPECT_EQ(st.error().message(), "not an Ollama version: " + shown);
  }
  EXPECT_TRUE(events.empty());
  EXPECT_TRUE(host.server().Requests().empty());
  for (const auto& name : base::ListNames(tmp.path()).value_or(std::vector<std::string>{})) {
    EXPECT_FALSE(base::HasPrefix(name, "quenlor-ollama-")) << name;
  }
}

TEST_F(OllamaInstall, TheApplicationsStopEndsADownload) {
  StandIn server;
  const std::string url = ArchiveUrl(server.URL(), kPinnedOllamaVersion);
  server.Script("GET", url.substr(server.URL().size()), {StandIn::Reply(200, "late").After(std::chrono::seconds(60))});
  base::Stop stop;
  InstallDeps deps = DepsFor(server.URL());
  deps.stop = &stop;
  std::thread raiser([&] {
    testsupport::WaitUntil([&] { return server.Requests().size() == 1; });
    stop.Raise();
  });
  auto st = DownloadOllama(deps, kPinnedOllamaVersion, {});
  raiser.join();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "download ollama: request " + url + ": GET " + url + ": canceled");
}

// A placing that fails after the old server was moved aside puts the old
// one back: the staging folder is on another file system (so the unpacked
// folder is copied, not renamed) and the release holds a named pipe, which
// the copy (of folders, links and regular files) refuses.
TEST_F(OllamaInstall, AFailedPlacingPutsTheOldServerBack) {
  struct stat shm {
  }, here{};
  const std::string config = base::UserConfigDir().value_or("/");
  if (::stat("/dev/shm", &shm) != 0 || ::stat(config.c_str(), &here) != 0 || shm.st_dev == here.st_dev) {
    GTEST_SKIP() << "no second file system at /dev/shm";
  }
  char tmpl[] = "/dev/shm/quenlor-install-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string shm_tmp = tmpl;
  ScopedEnv on_shm("TMPDIR", shm_tmp);

  TempDir pack;
  pack.Write("tree/ollama/bin/ollama", "new");
  ASSERT_EQ(::mkfifo(pack.Join("tree/ollama/lib.so").c_str(), 0644), 0);
  const std::string archive = pack.Join("a.tar.zst");
  base::Command tar;
  tar.program = "tar";
  tar.args = {"--zstd", "-cf", archive, "-C", pack.Join("tree"), "ollama"};
  auto packed = base::RunCapture(tar, std::chrono::seconds(30));
  ASSERT_TRUE(packed && packed->status.ok()) << (packed ? packed->err : packed.error().message());
  const std::string data = Read(archive);

  StandIn server;
  const std::string url = ArchiveUrl(server.URL(), kPinnedOllamaVersion);
  const std::string dir = url.substr(server.URL().size(), url.rfind('/') - server.URL().size());
  const std::string file = url.substr(url.rfind('/') + 1);
  server.Route("GET", dir + "/" + file, [&](const StandIn::Request&) { return StandIn::Reply(200, data); });
  server.Route("GET", dir + "/sha256sum.txt", [&](const StandIn::Request&) {
    return StandIn::Reply(200, base::HexEncode(base::Sha256(data)) + "  " + file + "\n");
  });

  WriteCurrentInstall();
  auto st = InstallOllama(DepsFor(server.URL()), {});
  std::error_code ec;
  fs::remove_all(shm_tmp, ec);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("lib.so"), std::string::npos) << st.error().message();
  ExpectCurrentInstallKept();
}

TEST(OuterMessage, DropsTheWrappedCauses) {
  base::Error inner("connection refused");
  EXPECT_EQ(OuterMessage(inner), "connection refused");
  EXPECT_EQ(OuterMessage(inner.Wrap("request x").Wrap("download ollama")), "download ollama");
  EXPECT_EQ(OuterMessage(base::Error("a: b")), "a: b");
}

}  // namespace
}  // namespace quenlor::desktop::toolchain
