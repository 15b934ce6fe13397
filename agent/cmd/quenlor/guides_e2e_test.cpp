// The running agent program writes the guide documents into the "guides"
// folder of its configuration folder at start, and walks the files root at
// every start for what older versions left in its projects.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "agent/cmd/quenlor/agent_process_test.h"
#include "pkg/base/file.h"
#include "testsupport/closed_port.h"
#include "testsupport/tempdir.h"

namespace quenlor::cmd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kDocsBlock =
    "# Quenlor-managed docs (auto-generated; safe to ignore)\nQUENLOR.md\nQUENLOR-APP-GUIDE.md\nAGENTS.md\nCLAUDE.md\n";
const std::string kStoreBlock =
    "# Quenlor project store: ignore transient state, keep the shared files tracked\n.quenlor/*\n!.quenlor/docs/\n"
    "!.quenlor/tasks.json\n!.quenlor/mcp.json\n!.quenlor/memory/\n!.quenlor/skills/\n";

std::string read(const std::string& path) { return base::ReadFile(path).value_or("<missing>"); }

TEST(GuidesE2E, StartWritesTheGuidesAndCleansTheFilesRoot) {
  testsupport::TempDir tmp;
  testsupport::ClosedPort api;
  const std::string root = tmp.Join("root");
  // The configuration folder lies inside the files root: the walk must
  // leave the guides folder (whose files carry the managed marker) alone.
  const std::string cfgDir = root + "/agentcfg";
  const std::string cfg = tmp.Write("root/agentcfg/config.toml",
                                    "device_id = \"dev-guides\"\ndevice_token = \"tok\"\napi_url = \"" + api.URL() +
                                        "\"\n[files]\nroot = \"" + root + "\"\n");
  // A project used with the system: the docs block goes, its other blocks stay.
  tmp.Write("root/app/quenlor.json", "{}");
  tmp.Write("root/app/.gitignore", "node_modules/\n\n" + kStoreBlock + "\n" + kDocsBlock);
  tmp.Write("root/app/QUENLOR.md",
            "<!-- quenlor-framework v4 — managed by Quenlor; do not edit by hand -->\n# Old\n");
  // A folder not used with it: every managed block goes, the user's lines stay.
  tmp.Write("root/old/.gitignore", "dist/\n\n" + kStoreBlock);
  tmp.Write("root/old/QUENLOR.md", "# My own notes on Quenlor\n");
  // Dependencies are never entered.
  tmp.Write("root/old/node_modules/pkg/.gitignore", kDocsBlock);
  // Visited last (the walk goes in name order): once it is cleaned, the walk is done.
  tmp.Write("root/zz/.gitignore", kDocsBlock);

  AgentProcess agent({"--config", cfg, "run"});
  ASSERT_TRUE(testsupport::WaitUntil([&] { return !fs::exists(root + "/zz/.gitignore"); }, 30s)) << agent.err();

  const std::string platform = read(cfgDir + "/guides/QUENLOR.md");
  const std::string app = read(cfgDir + "/guides/QUENLOR-APP-GUIDE.md");
  EXPECT_TRUE(platform.starts_with("<!-- quenlor-framework v6 — managed by Quenlor; do not edit by hand -->\n"))
      << platform.substr(0, 200);
  EXPECT_TRUE(app.starts_with("<!-- managed by Quenlor; do not edit by hand -->\r\n")) << app.substr(0, 200);

  EXPECT_EQ(read(root + "/app/.gitignore"), "node_modules/\n\n" + kStoreBlock);
  EXPECT_FALSE(fs::exists(root + "/app/QUENLOR.md"));
  EXPECT_EQ(read(root + "/old/.gitignore"), "dist/\n");
  EXPECT_EQ(read(root + "/old/QUENLOR.md"), "# My own notes on Quenlor\n");
  EXPECT_EQ(read(root + "/old/node_modules/pkg/.gitignore"), kDocsBlock);
  EXPECT_TRUE(agent.Saw("msg=\"framework: removed Quenlor's docs from a project\"")) << agent.err();
  // The walk's count is logged once it is done, and it leaves no marker
  // that would keep the next start from walking again.
  EXPECT_TRUE(agent.Saw("msg=\"removed Quenlor docs from projects\" component=framework count=")) << agent.err();
  EXPECT_FALSE(fs::exists(cfgDir + "/framework-cleanup-v3"));
  EXPECT_TRUE(agent.alive());
  EXPECT_EQ(agent.Stop(), 0) << agent.err();

  // The next start brings the guides up to date again and cleans what a
  // project brought back since, also where an older version left its
  // marker of a walk done once.
  tmp.Write("root/agentcfg/framework-cleanup-v3", "done\n");
  tmp.Write("root/aa/.gitignore", "build/\n\n" + kDocsBlock);
  fs::remove(cfgDir + "/guides/QUENLOR.md");
  AgentProcess again({"--config", cfg, "run"});
  ASSERT_TRUE(testsupport::WaitUntil([&] { return read(root + "/aa/.gitignore") == "build/\n"; }, 30s))
      << read(root + "/aa/.gitignore") << again.err();
  EXPECT_TRUE(fs::exists(cfgDir + "/guides/QUENLOR.md"));
  EXPECT_TRUE(again.Saw("msg=\"removed Quenlor docs from projects\" component=framework count=1")) << again.err();
  EXPECT_EQ(again.Stop(), 0) << again.err();
  // What the first start cleaned stays as it left it.
  EXPECT_EQ(read(root + "/app/.gitignore"), "node_modules/\n\n" + kStoreBlock);
}

}  // namespace
}  // namespace quenlor::cmd
