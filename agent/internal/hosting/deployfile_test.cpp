#include "agent/internal/hosting/deployfile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "agent/internal/hosting/deploypack.h"
#include "pkg/base/digest.h"
#include "pkg/base/file.h"
#include "pkg/base/hex.h"
#include "pkg/base/json.h"
#include "pkg/base/process.h"
#include "testsupport/scoped_env.h"
#include "testsupport/tempdir.h"

namespace quenlor::hosting {
namespace {

using testsupport::TempDir;

std::string RunTool(std::vector<std::string> argv) {
  base::Command cmd;
  cmd.program = argv.front();
  cmd.args.assign(argv.begin() + 1, argv.end());
  auto out = base::RunCapture(std::move(cmd), std::chrono::seconds(60));
  EXPECT_TRUE(out) << (out ? "" : out.error().message());
  if (!out) return "";
  EXPECT_TRUE(out->status.ok()) << out->err;
  return out->out;
}

// A name of 150 bytes, one with non-ASCII letters, on-disk and in-memory
// content, an empty file and one that is a whole number of blocks.
struct Fixture {
  TempDir dir;
  std::string longName = std::string(120, 'a') + "/" + std::string(29, 'b');
  std::vector<DeployFile> files;
  Fixture() {
    std::string big(70000, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7919) % 251);
    files.push_back(DeployFile::InMemory("metadata.json", R"({"a":1})"));
    files.push_back(DeployFile::OnDisk("assets/big.bin", dir.Write("big.bin", big), big.size()));
    files.push_back(DeployFile::OnDisk(longName, dir.Write("long.txt", "long name\n"), 10));
    files.push_back(DeployFile::InMemory("caf\xc3\xa9/\xe6\x97\xa5\xe6\x9c\xac.txt", "unicode\n"));
    files.push_back(DeployFile::InMemory("empty", ""));
    files.push_back(DeployFile::InMemory("block", std::string(512, 'x')));
  }
};

TEST(HostingPackageTar, SameListGivesSameBytesInAPrivateFile) {
  Fixture fx;
  auto a = MakeTarGz(fx.files, WriteTarGz);
  ASSERT_TRUE(a) << a.error().message();
  auto b = MakeTarGz(fx.files, WriteTarGz);
  ASSERT_TRUE(b) << b.error().message();
  ASSERT_NE(a->path(), b->path());
  auto ba = base::ReadFile(a->path());
  auto bb = base::ReadFile(b->path());
  ASSERT_TRUE(ba && bb);
  EXPECT_EQ(*ba, *bb);
  EXPECT_EQ(a->size(), ba->size());
  // gzip header: no name flag, zero modification time.
  ASSERT_GT(ba->size(), 10u);
  EXPECT_EQ(static_cast<unsigned char>((*ba)[0]), 0x1f);
  EXPECT_EQ((*ba)[3], 0) << "no flags (no file name)";
  EXPECT_EQ(ba->substr(4, 4), std::string(4, '\0')) << "mtime 0";
  struct stat st{};
  ASSERT_EQ(stat(a->path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(HostingPackageTar, ReadersSeeRegularFilesWithNoOwnerOrTime) {
  Fixture fx;
  auto gz = MakeTarGz(fx.files, WriteTarGz);
  ASSERT_TRUE(gz) << gz.error().message();

  // tar lists every entry as a 0644 regular file of user 0/0 at the epoch.
  std::string listing = RunTool({"tar", "--numeric-owner", "-tzvf", gz->path()});
  std::vector<std::string> lines = {};
  for (size_t pos = 0; pos < listing.size();) {
    size_t nl = listing.find('\n', pos);
    lines.push_back(listing.substr(pos, nl - pos));
    pos = nl + 1;
  }
  ASSERT_EQ(lines.size(), fx.files.size()) << listing;
  for (size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(lines[i]);
    EXPECT_TRUE(lines[i].starts_with("-rw-r--r-- 0/0 "));
    EXPECT_NE(lines[i].find(" 1970-01-01 00:00 "), std::string::npos);
    EXPECT_TRUE(lines[i].ends_with(" " + fx.files[i].name));
  }

  // Python's tarfile reads the same names, sizes and contents, no owner names.
  const char* script = R"(
import sys, tarfile, json, hashlib
out = []
with tarfile.open(sys.argv[1], "r:gz") as t:
    for m in t.getmembers():
        data = t.extractfile(m).read()
        out.append({"name": m.name, "size": m.size, "mode": m.mode, "mtime": m.mtime, "uname": m.uname,
                    "gname": m.gname, "reg": m.isreg(), "sha": hashlib.sha256(data).hexdigest(),
                    "binary": "hdrcharset" in m.pax_headers})
print(json.dumps(out))
)";
  auto parsed = base::ParseJSON(RunTool({"python3", "-c", script, gz->path()}));
  ASSERT_TRUE(parsed) << parsed.error().message();
  ASSERT_EQ(parsed->size(), fx.files.size());
  for (size_t i = 0; i < fx.files.size(); ++i) {
    const auto& m = (*parsed)[i];
    SCOPED_TRACE(fx.files[i].name);
    EXPECT_EQ(m["name"], fx.files[i].name);
    EXPECT_EQ(m["size"], fx.files[i].size);
    EXPECT_EQ(m["mode"], 0644);
    EXPECT_EQ(m["mtime"], 0);
    EXPECT_EQ(m["uname"], "");
    EXPECT_EQ(m["gname"], "");
    EXPECT_EQ(m["reg"], true);
    // A UTF-8 name is the extended header's plain path, not raw bytes.
    EXPECT_EQ(m["binary"], false);
    auto content = ReadContent(fx.files[i]);
    ASSERT_TRUE(content);
    EXPECT_EQ(m["sha"], base::HexEncode(base::Sha256(*content)));
  }
}

TEST(HostingPackageTar, AFileThatChangedSizeFailsAndLeavesNoPackage) {
  TempDir dir;
  TempDir tmp;
  testsupport::ScopedEnv env("TMPDIR", tmp.path());
  std::string path = dir.Write("a.txt", "hello");
  for (uint64_t listed : {uint64_t{3}, uint64_t{9}}) {
    SCOPED_TRACE(listed);
    std::vector<DeployFile> files = {DeployFile::InMemory("ok", "x"), DeployFile::OnDisk("a.txt", path, listed)};
    auto gz = MakeTarGz(files, WriteTarGz);
    ASSERT_FALSE(gz);
    EXPECT_EQ(gz.error().message(), "a.txt changed while it was being published");
    auto c = ReadContent(files[1]);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().message(), "a.txt changed while it was being published");
  }
  EXPECT_EQ(base::ListNames(tmp.path())->size(), 0u);
}

TEST(HostingPackageTar, ThePackageFileGoesWithItsObject) {
  TempDir tmp;
  testsupport::ScopedEnv env("TMPDIR", tmp.path());
  std::string path;
  {
    auto gz = MakeTarGz({DeployFile::InMemory("a", "b")}, WriteTarGz);
    ASSERT_TRUE(gz);
    path = gz->path();
    EXPECT_TRUE(path.starts_with(tmp.path() + "/"));
    TarGz moved = std::move(*gz);
    EXPECT_TRUE(gz->path().empty());
    EXPECT_TRUE(base::FileExists(path));
  }
  EXPECT_FALSE(base::FileExists(path));
}

TEST(HostingPackageTar, ContentIsReadFromDiskOnlyWhenAsked) {
  TempDir dir;
  std::string path = dir.Write("page.html", "<p>hi</p>");
  DeployFile f = DeployFile::OnDisk("page.html", path, 9);
  EXPECT_EQ(*ReadContent(f), "<p>hi</p>");
  auto small = ReadContent(f, 4);
  ASSERT_FALSE(small);
  std::vector<DeployFile> list = {DeployFile::InMemory("b", "22"), f, DeployFile::InMemory("B", "1")};
  SortDeployFiles(list);
  EXPECT_EQ(list[0].name, "B");
  EXPECT_EQ(list[2].name, "page.html");
  EXPECT_EQ(TotalSize(list), 12u);
}

}  // namespace
}  // namespace quenlor::hosting
