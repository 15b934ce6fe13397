// The generator's round trip: the fixture folder, embedded at build time by
// quenlor-assetgen, comes back byte for byte, with openssl's script hash.
#include "desktop/context/asset_table.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "desktop/context/fixture_assets_test.h"
#include "pkg/base/file.h"
#include "pkg/base/process.h"

namespace quenlor::desktop::context {
namespace {

namespace fs = std::filesystem;

// "'sha256-<base64>'" of the file as openssl computes it.
std::string OpensslScriptHash(const std::string& path) {
  base::Command cmd;
  cmd.program = "sh";
  cmd.args = {"-c", "openssl dgst -sha256 -binary \"$1\" | openssl base64 -A", "sh", path};
  auto out = base::RunCapture(std::move(cmd), std::chrono::seconds(60));
  EXPECT_TRUE(out && out->status.code == 0) << (out ? out->err : out.error().message());
  return out ? "'sha256-" + out->out + "'" : "";
}

TEST(AssetTable, GeneratedTableHoldsTheFolderByteForByte) {
  const std::string folder = QUENLOR_FIXTURE_PAGE;
  const AssetTable table = FixtureAssets();
  std::set<std::string> on_disk, in_table;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    std::string key = "/" + fs::relative(entry.path(), folder).generic_string();
    on_disk.insert(key);
    SCOPED_TRACE(key);
    auto want = base::ReadFile(entry.path().string());
    ASSERT_TRUE(want);
    EXPECT_EQ(table.Get(key), *want);
  }
  for (const AssetEntry& e : table.List()) {
    in_table.insert(std::string(e.path));
    EXPECT_FALSE(e.stored.empty());
  }
  EXPECT_EQ(in_table, on_disk);
  EXPECT_EQ(table.Get("/INDEX.html"), std::nullopt);
  EXPECT_EQ(table.Get("index.html"), std::nullopt);
}

TEST(AssetTable, HashIsTheModuleScriptsDigest) {
  const AssetTable table = FixtureAssets();
  const std::string hash = OpensslScriptHash(std::string(QUENLOR_FIXTURE_PAGE) + "/assets/app.js");
  EXPECT_EQ(hash.size(), 53u);
  EXPECT_EQ(table.Hashes("/index.html"), std::vector<std::string>{hash});
  EXPECT_EQ(table.Hashes("/about.html"), std::vector<std::string>{hash});
}

TEST(AssetTable, PerPageHashesFollowTheSharedOnes) {
  const AssetTable fixture = FixtureAssets();
  AssetTable table(fixture.List(), {"'sha256-all'"}, {{"/about.html", {"'sha256-about'"}}});
  EXPECT_EQ(table.Hashes("/about.html"), (std::vector<std::string>{"'sha256-all'", "'sha256-about'"}));
  EXPECT_EQ(table.Hashes("/index.html"), std::vector<std::string>{"'sha256-all'"});
}

TEST(AssetTable, CorruptStoredBytesGiveNothing) {
  static const AssetEntry kBroken[] = {{"/x.txt", "not brotli at all"}};
  AssetTable table(kBroken, {});
  EXPECT_EQ(table.Get("/x.txt"), std::nullopt);
}

}  // namespace
}  // namespace quenlor::desktop::context
