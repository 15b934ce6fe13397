// The generator's round trip: the fixture folder, embedded at build time by
// quenlor-assetgen, comes back byte for byte, with openssl's script hash.
#include "desktop/context/asset_table.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "desktop/context/fixture_assets_test.h"
#include "pkg/base/digest.h"
#include "pkg/base/file.h"
#include "pkg/base/process.h"
#include "pkg/base/base64.h"
#include "testsupport/tempdir.h"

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

TEST(AssetGenerator, EmbedsTheModuleScriptsHashOrFails) {
  const std::string script = "export {};\n";
  const std::string hash = "'sha256-" + base::Base64Encode(base::Sha256(script)) + "'";
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
    int status;
    std::string in_output;  // in the generated source, or in the error for a failure
  };
  const Case cases[] = {
      {"relative module script after a classic one",
       {{"index.html", "<script src=\"/c.js\"></script><script type=\"module\" src=\"./assets/m.js\"></script>"},
        {"c.js", "classic"},
        {"assets/m.js", script}},
       0,
       hash},
      {"no module script",
       {{"index.html", "<script src=\"/c.js\"></script>"}, {"c.js", "x"}},
       1,
       "loads no module script"},
      {"no document", {{"assets/m.js", script}}, 1, "loads no module script"},
      {"script missing", {{"index.html", "<script type=\"module\" src=\"/gone.js\"></script>"}}, 1, "module script:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    for (const auto& [name, content] : c.files) dir.Write("page/" + name, content);
    base::Command cmd;
    cmd.program = QUENLOR_ASSETGEN;
    cmd.args = {dir.Join("page"), dir.Join("out.cpp"), "ns::Assets"};
    auto out = base::RunCapture(std::move(cmd), std::chrono::seconds(60));
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(out->status.code, c.status) << out->err;
    if (c.status == 0) {
      auto src = base::ReadFile(dir.Join("out.cpp"));
      ASSERT_TRUE(src);
      EXPECT_NE(src->find(c.in_output), std::string::npos);
      EXPECT_NE(src->find("namespace ns {"), std::string::npos);
    } else {
      EXPECT_NE(out->err.find(c.in_output), std::string::npos) << out->err;
      EXPECT_FALSE(base::FileExists(dir.Join("out.cpp")));
    }
  }
}

}  // namespace
}  // namespace quenlor::desktop::context
