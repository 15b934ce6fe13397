#include "desktop/toolchain/download.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "desktop/toolchain/immutable_testutil.h"
#include "pkg/base/file.h"
#include "pkg/base/platform.h"
#include "pkg/base/process.h"
#include "pkg/base/strings.h"
#include "testsupport/closed_port.h"
#include "testsupport/scoped_env.h"
#include "testsupport/tempdir.h"
#include "testsupport/tinyproxy.h"
#include "testsupport/toolchain_hosts.h"
#include "testsupport/update_feed.h"

namespace quenlor::desktop::toolchain {
namespace {

namespace fs = std::filesystem;
using testsupport::PackFolder;
using testsupport::PackFormat;
using testsupport::ServedArchive;
using testsupport::TempDir;
using testsupport::ToolchainReleaseHost;

ArchiveCheck Sha256(std::string hex) {
  ArchiveCheck c;
  c.sha256 = std::move(hex);
  return c;
}

std::string Read(const std::string& path) { return base::ReadFile(path).value_or("<missing>"); }

struct Event {
  std::string phase;
  std::optional<double> pct;
};

class Download : public ::testing::Test {
 protected:
  // The events the page would get, in order.
  std::vector<Event> Events() {
    std::lock_guard lock(mu);
    return events;
  }
  DownloadDeps Deps() {
    DownloadDeps d;
    d.ca_file = host.ca_file();
    d.emit = [this](const std::string& name, const nlohmann::ordered_json& p) {
      ASSERT_EQ(name, "deps://progress");
      EXPECT_EQ(p["tool"], "node");
      std::lock_guard lock(mu);
      Event e{p["phase"].get<std::string>(), std::nullopt};
      if (!p["pct"].is_null()) e.pct = p["pct"].get<double>();
      events.push_back(e);
    };
    return d;
  }
  // A Node-like release folder: a program, a library and the relative link
  // that Node's archive has for npm.
  std::string NodeTree(const std::string& version) {
    const std::string root = tmp.Join("tree-" + version);
    base::MkdirAll(root + "/bin");
    base::MkdirAll(root + "/lib/node_modules/npm/bin");
    base::WriteFileAtomic(root + "/bin/node", "#!/bin/sh\necho v" + version + "\n", 0755);
    base::WriteFileAtomic(root + "/lib/node_modules/npm/bin/npm-cli.js", "// npm " + version + "\n", 0644);
    ::symlink("../lib/node_modules/npm/bin/npm-cli.js", (root + "/bin/npm").c_str());
    return root;
  }
  std::string Pack(const std::string& tree, PackFormat f, const std::string& prefix, const std::string& name) {
    const std::string path = tmp.Join(name);
    EXPECT_FALSE(PackFolder(tree, path, f, prefix).empty());
    return path;
  }
  std::string NodeUrl(const std::string& v) {
    return host.base_url() + "/dist/v" + v + "/" + ToolchainReleaseHost::NodeFile(v);
  }
  ArchiveCheck NodeCheck(const std::string& v) {
    ArchiveCheck c;
    c.sums_url = host.base_url() + "/dist/v" + v + "/SHASUMS256.txt";
    c.file = ToolchainReleaseHost::NodeFile(v);
    return c;
  }
  // The toolchain's node folder holding an older working release.
  std::string OldNode() {
    const std::string dest = tmp.Join("toolchain/node");
    base::MkdirAll(dest + "/bin");
    base::WriteFileAtomic(dest + "/bin/node", "old", 0755);
    return dest;
  }
  // What is left of our downloads in the temporary folder.
  std::vector<std::string> Leftovers() {
    std::vector<std::string> out;
    for (const auto& n : base::ListNames(base::TempDir()).value_or(std::vector<std::string>{})) {
      if (base::HasPrefix(n, "quenlor-dl-node-" + std::to_string(::getpid()) + "-")) out.push_back(n);
    }
    return out;
  }

  TempDir tmp;
  ToolchainReleaseHost host;
  std::mutex mu;
  std::vector<Event> events;
};

TEST_F(Download, ATopFolderIsDroppedAndLinksStayLinks) {
  host.ServeNode("22.21.1", ServedArchive::File(
                                Pack(NodeTree("22.21.1"), PackFormat::kTarGz, "node-v22.21.1-linux-x64", "node.tgz")));
  const std::string dest = OldNode();
  auto st =
      DownloadAndExtract(Deps(), ToolId::kNode, NodeUrl("22.21.1"), dest, ArchiveKind::kTarGz, NodeCheck("22.21.1"));
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(Read(dest + "/bin/node"), "#!/bin/sh\necho v22.21.1\n");
  std::error_code ec;
  EXPECT_EQ(fs::read_symlink(dest + "/bin/npm", ec).string(), "../lib/node_modules/npm/bin/npm-cli.js");
  EXPECT_EQ(Read(dest + "/bin/npm"), "// npm 22.21.1\n");
  EXPECT_TRUE(Leftovers().empty());

  // Events: 0 first, a fraction after every chunk ending at the whole, then
  // the unpacking; no final event.
  auto ev = Events();
  ASSERT_GE(ev.size(), 3u);
  EXPECT_EQ(ev.front().phase, "download");
  EXPECT_EQ(ev.front().pct, 0.0);
  EXPECT_EQ(ev.back().phase, "extract");
  EXPECT_FALSE(ev.back().pct.has_value());
  double last = 0;
  for (size_t i = 1; i + 1 < ev.size(); ++i) {
    EXPECT_EQ(ev[i].phase, "download");
    ASSERT_TRUE(ev[i].pct.has_value());
    EXPECT_GE(*ev[i].pct, last);
    last = *ev[i].pct;
  }
  EXPECT_EQ(last, 1.0);
}

TEST_F(Download, EntriesWithoutOneTopFolderAreKeptAsTheyAre) {
  struct Case {
    PackFormat format;
    ArchiveKind kind;
    std::vector<std::string> files;
  };
  const Case cases[] = {
      {PackFormat::kZip, ArchiveKind::kZip, {"bin/gh", "LICENSE"}},
      {PackFormat::kTarGz, ArchiveKind::kTarGz, {"only-file"}},
      {PackFormat::kTarBz2, ArchiveKind::kTarBz2, {"a/one", "b/two"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string tree = tmp.Join("t" + std::to_string(n));
    for (const auto& f : c.files) tmp.Write("t" + std::to_string(n) + "/" + f, f);
    const std::string path = "/files/a" + std::to_string(n);
    host.ServeFile(path, ServedArchive::File(Pack(tree, c.format, "", "a" + std::to_string(n))));
    const std::string dest = tmp.Join("dest" + std::to_string(n));
    auto st = DownloadAndExtract(Deps(), ToolId::kNode, host.base_url() + path, dest, c.kind,
                                 Sha256(testsupport::FileSha256(tmp.Join("a" + std::to_string(n)))));
    ASSERT_TRUE(st) << n << ": " << st.error().message();
    for (const auto& f : c.files) EXPECT_EQ(Read(dest + "/" + f), f) << n;
    ++n;
  }
}

TEST_F(Download, ATarBz2SkipsItsLinks) {
  const std::string tree = tmp.Join("git");
  tmp.Write("git/usr/bin/sh", "sh");
  tmp.Write("git/etc/profile", "profile");
  ASSERT_EQ(::symlink("sh", (tree + "/usr/bin/bash").c_str()), 0);
  ASSERT_EQ(::symlink("/etc/passwd", (tree + "/passwd").c_str()), 0);
  host.ServeFile("/git.tar.bz2", ServedArchive::File(Pack(tree, PackFormat::kTarBz2, "", "git.tar.bz2")));
  const std::string dest = tmp.Join("tc/git");
  auto st = DownloadAndExtract(Deps(), ToolId::kNode, host.base_url() + "/git.tar.bz2", dest, ArchiveKind::kTarBz2,
                               Sha256(testsupport::FileSha256(tmp.Join("git.tar.bz2"))));
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(Read(dest + "/usr/bin/sh"), "sh");
  EXPECT_FALSE(base::ExistsNoFollow(dest + "/usr/bin/bash"));
  EXPECT_FALSE(base::ExistsNoFollow(dest + "/passwd"));
}

// A release archive holding a device, a pipe or a link that leads out of
// the tool's folder installs nothing: the old folder stays, nothing of the
// download is left, and nothing is made outside.
TEST_F(Download, ArchivesWithEntriesThatAreNoToolFilesInstallNothing) {
  using testsupport::TarEntry;
  const std::string dest = OldNode();
  const std::string outside = tmp.Join("outside");
  const struct {
    const char* what;
    TarEntry entry;
  } cases[] = {
      {"block device", {"node/disk", "", TarEntry::Type::kBlockDevice}},
      {"character device", {"node/null", "", TarEntry::Type::kCharDevice, 0666}},
      {"named pipe", {"node/lib/pipe", "", TarEntry::Type::kFifo}},
      {"link to an absolute path", {"node/lib/out", outside, TarEntry::Type::kSymlink}},
      {"link climbing out", {"node/bin/out", "../../../outside", TarEntry::Type::kSymlink}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "bad" + std::to_string(n++) + ".tgz";
    ASSERT_TRUE(testsupport::WriteTarGz(tmp.Join(name), {{"node/bin/node", "new"}, c.entry}));
    host.ServeFile("/" + name, ServedArchive::File(tmp.Join(name)));
    auto st = DownloadAndExtract(Deps(), ToolId::kNode, host.base_url() + "/" + name, dest, ArchiveKind::kTarGz,
                                 Sha256(testsupport::FileSha256(tmp.Join(name))));
    ASSERT_FALSE(st);
    EXPECT_EQ(Read(dest + "/bin/node"), "old");
    EXPECT_EQ(base::ListNames(dest).value_or(std::vector<std::string>{}), std::vector<std::string>{"bin"});
    EXPECT_TRUE(Leftovers().empty());
    EXPECT_FALSE(base::ExistsNoFollow(outside));
  }
}

// Every failure before the archive is whole and checked leaves the old
// folder working, and nothing of the download behind.
TEST_F(Download, FailuresLeaveTheOldFolderAsItWas) {
  const std::string good = Pack(NodeTree("22.21.1"), PackFormat::kTarGz, "node-v22.21.1-linux-x64", "node.tgz");
  const std::string dest = OldNode();
  struct Case {
    ServedArchive::Answer answer;
    ServedArchive::Digest digest;
    std::string error;  // the start of the error's text
  };
  const std::string url = NodeUrl("22.21.1");
  const std::string file = ToolchainReleaseHost::NodeFile("22.21.1");
  const Case cases[] = {
      {ServedArchive::Answer::kNotFound, ServedArchive::Digest::kRight,
       "download: bad status from " + url + ": the server answered with status 404"},
      {ServedArchive::Answer::kWhole, ServedArchive::Digest::kWrong,
       "the archive " + file + " failed its verification: its SHA-256 differs from the one its host publishes"},
      {ServedArchive::Answer::kWhole, ServedArchive::Digest::kMissing,
       "the archive " + file + " failed its verification: its host publishes no digest for it"},
      {ServedArchive::Answer::kCutOff, ServedArchive::Digest::kRight, "download: download chunk: "},
      {ServedArchive::Answer::kEmpty, ServedArchive::Digest::kRight,
       "the archive " + file + " failed its verification: its SHA-256 differs"},
  };
  for (const auto& c : cases) {
    ServedArchive a = ServedArchive::File(good);
    a.answer = c.answer;
    a.digest = c.digest;
    host.ServeNode("22.21.1", a);
    {
      std::lock_guard lock(mu);
      events.clear();
    }
    auto st = DownloadAndExtract(Deps(), ToolId::kNode, url, dest, ArchiveKind::kTarGz, NodeCheck("22.21.1"));
    ASSERT_FALSE(st) << c.error;
    EXPECT_TRUE(base::HasPrefix(st.error().message(), c.error)) << st.error().message();
    EXPECT_EQ(Read(dest + "/bin/node"), "old") << c.error;
    EXPECT_TRUE(Leftovers().empty()) << c.error;
    // Nothing is unpacked before the check.
    for (const auto& e : Events()) EXPECT_EQ(e.phase, "download") << c.error;
  }
  // A length of 0 is a fraction of 0 in every event.
  for (const auto& e : Events()) EXPECT_EQ(e.pct, 0.0);

  // And a good archive then replaces the old folder.
  host.ServeNode("22.21.1", ServedArchive::File(good));
  ASSERT_TRUE(DownloadAndExtract(Deps(), ToolId::kNode, url, dest, ArchiveKind::kTarGz, NodeCheck("22.21.1")));
  EXPECT_EQ(Read(dest + "/bin/node"), "#!/bin/sh\necho v22.21.1\n");
}

// With the temporary folder on another file system, the new tree is copied
// whole beside the old folder before the old one goes: a copy that fails
// leaves the old folder working and nothing beside it.
TEST_F(Download, AcrossFileSystemsTheOldFolderGoesOnlyOnceTheCopyIsWhole) {
  struct stat shm {
  }, here{};
  if (::stat("/dev/shm", &shm) != 0 || ::stat(tmp.path().c_str(), &here) != 0 || shm.st_dev == here.st_dev) {
    GTEST_SKIP() << "no second file system at /dev/shm";
  }
  char tmpl[] = "/dev/shm/quenlor-dl-test-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  struct Gone {
    std::string dir;
    ~Gone() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } gone{tmpl};
  testsupport::ScopedEnv on_shm("TMPDIR", tmpl);

  // A named pipe in the archive: unpacked, but the copy refuses it.
  const std::string tree = NodeTree("22.21.1");
  ASSERT_EQ(::mkfifo((tree + "/lib/pipe").c_str(), 0644), 0);
  base::Command tar;
  tar.program = "tar";
  tar.args = {"-czf", tmp.Join("pipe.tgz"), "-C", tree, "."};
  auto packed = base::RunCapture(tar, std::chrono::seconds(30));
  ASSERT_TRUE(packed && packed->status.ok());
  host.ServeFile("/pipe.tgz", ServedArchive::File(tmp.Join("pipe.tgz")));
  const std::string dest = OldNode();
  auto st = DownloadAndExtract(Deps(), ToolId::kNode, host.base_url() + "/pipe.tgz", dest, ArchiveKind::kTarGz,
                               Sha256(testsupport::FileSha256(tmp.Join("pipe.tgz"))));
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("not a folder, a link or a regular file"), std::string::npos)
      << st.error().message();
  EXPECT_EQ(Read(dest + "/bin/node"), "old");
  EXPECT_EQ(base::ListNames(tmp.Join("toolchain")).value_or(std::vector<std::string>{}),
            std::vector<std::string>{"node"});

  ::unlink((tree + "/lib/pipe").c_str());
  host.ServeNode("22.21.1", ServedArchive::File(Pack(tree, PackFormat::kTarGz, "node-v22.21.1-linux-x64", "n.tgz")));
  st = DownloadAndExtract(Deps(), ToolId::kNode, NodeUrl("22.21.1"), dest, ArchiveKind::kTarGz, NodeCheck("22.21.1"));
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(Read(dest + "/bin/node"), "#!/bin/sh\necho v22.21.1\n");
  std::error_code ec;
  EXPECT_EQ(fs::read_symlink(dest + "/bin/npm", ec).string(), "../lib/node_modules/npm/bin/npm-cli.js");
  EXPECT_EQ(base::ListNames(tmp.Join("toolchain")).value_or(std::vector<std::string>{}),
            std::vector<std::string>{"node"});
  EXPECT_EQ(base::ListNames(tmpl).value_or(std::vector<std::string>{"?"}), std::vector<std::string>{});
}

// A bind mount shares the device number of the file system it shows, yet a
// rename across it fails (EXDEV): the tree is then copied beside the old
// folder, which stays when the copy fails. Halves of copies an earlier run
// left beside it go.
TEST_F(Download, AcrossABindMountTheOldFolderStaysWhenTheCopyFails) {
  if (::geteuid() != 0) GTEST_SKIP() << "a bind mount needs root";
  base::MkdirAll(tmp.Join("shown"));
  base::MkdirAll(tmp.Join("bound"));
  auto run = [](std::vector<std::string> args) {
    base::Command c;
    c.program = args.front();
    c.args.assign(args.begin() + 1, args.end());
    auto r = base::RunCapture(c, std::chrono::seconds(30));
    return r && r->status.ok();
  };
  if (!run({"mount", "--bind", tmp.Join("shown"), tmp.Join("bound")})) GTEST_SKIP() << "mount --bind is refused here";
  struct Unmount {
    std::function<void()> f;
    ~Unmount() { f(); }
  } unmount{[&] { run({"umount", tmp.Join("bound")}); }};
  base::MkdirAll(tmp.Join("bound/t"));
  testsupport::ScopedEnv in_bound("TMPDIR", tmp.Join("bound/t"));

  const std::string tree = NodeTree("22.21.1");
  ASSERT_EQ(::mkfifo((tree + "/lib/pipe").c_str(), 0644), 0);
  base::Command tar;
  tar.program = "tar";
  tar.args = {"-czf", tmp.Join("pipe.tgz"), "-C", tree, "."};
  auto packed = base::RunCapture(tar, std::chrono::seconds(30));
  ASSERT_TRUE(packed && packed->status.ok());
  host.ServeFile("/pipe.tgz", ServedArchive::File(tmp.Join("pipe.tgz")));
  const std::string dest = OldNode();
  base::MkdirAll(dest + ".partial-1-2/bin");
  auto st = DownloadAndExtract(Deps(), ToolId::kNode, host.base_url() + "/pipe.tgz", dest, ArchiveKind::kTarGz,
                               Sha256(testsupport::FileSha256(tmp.Join("pipe.tgz"))));
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("not a folder, a link or a regular file"), std::string::npos)
      << st.error().message();
  EXPECT_EQ(Read(dest + "/bin/node"), "old");
  // The pipe is refused while unpacking, before anything is placed: the
  // toolchain is as it was, the earlier half included, which the next
  // placing clears.
  EXPECT_EQ(base::ListNames(tmp.Join("toolchain")).value_or(std::vector<std::string>{}),
            (std::vector<std::string>{"node", "node.partial-1-2"}));

  ::unlink((tree + "/lib/pipe").c_str());
  host.ServeNode("22.21.1", ServedArchive::File(Pack(tree, PackFormat::kTarGz, "node-v22.21.1-linux-x64", "n.tgz")));
  st = DownloadAndExtract(Deps(), ToolId::kNode, NodeUrl("22.21.1"), dest, ArchiveKind::kTarGz, NodeCheck("22.21.1"));
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(Read(dest + "/bin/node"), "#!/bin/sh\necho v22.21.1\n");
  EXPECT_EQ(base::ListNames(tmp.Join("toolchain")).value_or(std::vector<std::string>{}),
            std::vector<std::string>{"node"});
}

TEST_F(Download, WithoutALengthTheEventsCarryNoFraction) {
  // Large enough to arrive in several chunks.
  const std::string tree = tmp.Join("big");
  std::string filler;
  for (int i = 0; filler.size() < (2 << 20); ++i) filler += std::to_string(i * 2654435761u);
  tmp.Write("big/data", filler);
  ServedArchive a = ServedArchive::File(Pack(tree, PackFormat::kZip, "", "big.zip"));
  a.answer = ServedArchive::Answer::kChunked;
  host.ServeFile("/big.zip", a);
  const std::string dest = tmp.Join("dest");
  auto st = DownloadAndExtract(Deps(), ToolId::kNode, host.base_url() + "/big.zip", dest, ArchiveKind::kZip,
                               Sha256(testsupport::FileSha256(tmp.Join("big.zip"))));
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(Read(dest + "/data"), filler);
  auto ev = Events();
  ASSERT_GE(ev.size(), 3u);
  EXPECT_EQ(ev.front().pct, 0.0);
  for (size_t i = 1; i + 1 < ev.size(); ++i) EXPECT_FALSE(ev[i].pct.has_value()) << i;
}

TEST_F(Download, AFailedAnswerCreatesNoFile) {
  host.ServeFile("/gone", [] {
    ServedArchive a;
    a.answer = ServedArchive::Answer::kNotFound;
    return a;
  }());
  const std::string path = tmp.Join("file.zip");
  auto st = DownloadFile(Deps(), host.base_url() + "/gone", path, std::nullopt);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "download: bad status from " + host.base_url() + "/gone: the server answered with status 404");
  EXPECT_FALSE(base::ExistsNoFollow(path));

  // A file that was there before an answer that fails before its body is
  // left alone: the call never wrote to it.
  tmp.Write("file.zip", "kept");
  ASSERT_FALSE(DownloadFile(Deps(), host.base_url() + "/gone", path, std::nullopt));
  EXPECT_EQ(Read(path), "kept");
  DownloadDeps refused = Deps();
  testsupport::ClosedPort closed;
  refused.download_proxy = [&] { return "127.0.0.1:" + std::to_string(closed.Port()); };
  ASSERT_FALSE(DownloadFile(refused, host.base_url() + "/gone", path, std::nullopt));
  EXPECT_EQ(Read(path), "kept");
  ::unlink(path.c_str());

  // A checked file that differs is not left behind either; a right one is kept.
  host.ServeFile("/f", ServedArchive::Bytes("contents"));
  EXPECT_FALSE(DownloadFile(Deps(), host.base_url() + "/f", path, Sha256(std::string(64, 'a'))));
  EXPECT_FALSE(base::ExistsNoFollow(path));
  ASSERT_TRUE(DownloadFile(Deps(), host.base_url() + "/f", path, [] {
    ArchiveCheck c;
    c.sha1_digest = "4a756ca07e9487f482465a99e8286abc86ba4dc7";
    return c;
  }()));
  EXPECT_EQ(Read(path), "contents");
  struct stat st_file {};
  ASSERT_EQ(::stat(path.c_str(), &st_file), 0);
  EXPECT_EQ(st_file.st_mode & 0777, 0600u);
}

// A folder that can't hold the file: the answer came, the file can't be
// made, and the error says which step failed.
TEST_F(Download, AFolderThatCannotHoldTheFileFailsWithItsCreate) {
  host.ServeFile("/f", ServedArchive::Bytes("contents"));
  const std::string dir = tmp.Join("held");
  base::MkdirAll(dir);
  Immutable held(dir);
  if (!held.set) GTEST_SKIP() << NoImmutable("the \"create <path>\" failure of a download");
  const std::string path = dir + "/f";
  auto st = DownloadFile(Deps(), host.base_url() + "/f", path, std::nullopt);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "download: create " + path + ": open " + path + ": operation not permitted");
  EXPECT_FALSE(base::ExistsNoFollow(path));
}

TEST_F(Download, GoesThroughTheDownloadProxy) {
  testsupport::Tinyproxy proxy;
  if (!proxy.ok()) GTEST_SKIP() << proxy.problem();
  host.ServeNode("22.21.1", ServedArchive::File(
                                Pack(NodeTree("22.21.1"), PackFormat::kTarGz, "node-v22.21.1-linux-x64", "node.tgz")));
  DownloadDeps deps = Deps();
  deps.download_proxy = [&] { return proxy.address(); };  // host:port, no scheme
  const std::string dest = tmp.Join("tc/node");
  auto st =
      DownloadAndExtract(deps, ToolId::kNode, NodeUrl("22.21.1"), dest, ArchiveKind::kTarGz, NodeCheck("22.21.1"));
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_TRUE(base::FileExists(dest + "/bin/node"));
  // Both the archive and its digest list went through the tunnel.
  const std::string hostport = host.base_url().substr(std::string("https://").size());
  EXPECT_NE(proxy.Log().find("CONNECT " + hostport), std::string::npos) << proxy.Log();

  // A setting the client can't use fails before any request, its password
  // never shown.
  const size_t before = host.server().Requests().size();
  const std::pair<std::string, std::string> bad[] = {
      {"no proxy here", "download: proxy no proxy here: "},
      {"http://user:s3cret@bad host:8080", "download: proxy http://bad host:8080: "},
      {"ftp://user:s3cret@127.0.0.1:21", "download: proxy ftp://127.0.0.1:21: "},
  };
  for (const auto& [setting, prefix] : bad) {
    deps.download_proxy = [s = setting] { return s; };
    auto failed =
        DownloadAndExtract(deps, ToolId::kNode, NodeUrl("22.21.1"), dest, ArchiveKind::kTarGz, NodeCheck("22.21.1"));
    ASSERT_FALSE(failed) << setting;
    EXPECT_TRUE(base::HasPrefix(failed.error().message(), prefix)) << failed.error().message();
    EXPECT_EQ(failed.error().message().find("s3cret"), std::string::npos) << failed.error().message();
  }
  EXPECT_EQ(host.server().Requests().size(), before);

  // A proxy that isn't there: the request fails, and the password stays out
  // of the client's message too.
  testsupport::ClosedPort closed;
  deps.download_proxy = [&] { return "user:s3cret@127.0.0.1:" + std::to_string(closed.Port()); };
  auto failed =
      DownloadAndExtract(deps, ToolId::kNode, NodeUrl("22.21.1"), dest, ArchiveKind::kTarGz, NodeCheck("22.21.1"));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(base::HasPrefix(failed.error().message(), "download: request " + NodeUrl("22.21.1") + ": "))
      << failed.error().message();
  EXPECT_EQ(failed.error().message().find("s3cret"), std::string::npos) << failed.error().message();
  EXPECT_TRUE(base::FileExists(dest + "/bin/node"));
}

// A password may hold "/", "?" or "#" unescaped: the whole user info stays
// out of the error, the parser's own sentence (which quotes a piece of the
// text) included.
TEST_F(Download, AProxyPasswordNeverShowsInPart) {
  struct Case {
    std::string setting, secret, shown;
  } cases[] = {
      {"http://u:pa/ss@h:1", "pa", "download: proxy http://h:1: not a proxy address"},
      {"u:p#w@h:1", "p#w", "download: proxy h:1: not a proxy address"},
      {"u:p?w@h:1", "p?w", "download: proxy h:1: not a proxy address"},
  };
  const size_t before = host.server().Requests().size();
  for (const auto& c : cases) {
    DownloadDeps deps = Deps();
    deps.download_proxy = [s = c.setting] { return s; };
    auto st = DownloadFile(deps, host.base_url() + "/f", tmp.Join("f"), std::nullopt);
    ASSERT_FALSE(st) << c.setting;
    EXPECT_EQ(st.error().message(), c.shown);
    EXPECT_EQ(st.error().message().find(c.secret), std::string::npos) << st.error().message();
  }
  EXPECT_EQ(host.server().Requests().size(), before);
}

TEST(RedactProxySetting, TakesTheUserInfoToTheLastAt) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"http://u:pw@proxy:3128", "http://proxy:3128"},
      {"proxy:3128", "proxy:3128"},
      {"http://u:pa/ss@h:1", "http://h:1"},
      {"u:p#w@h:1", "h:1"},
      {"u:p?w@h:1", "h:1"},
      {"u:p://w@h:1", "h:1"},
      {"socks5h://u:p@x/y@h:1", "socks5h://h:1"},
      {"http://h:1/?x=1", "http://h:1/"},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactProxySetting(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace quenlor::desktop::toolchain
