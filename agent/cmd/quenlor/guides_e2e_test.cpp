// The running agent program writes the guide documents into the "guides"
// folder of its configuration folder at start, and walks the files root once
// for what older versions left in its projects.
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
  // The walk is done once: its marker is written and its count logged.
  const std::string marker = cfgDir + "/framework-cleanup-v3";
  ASSERT_TRUE(testsupport::WaitUntil([&] { return fs::exists(marker); }, 30s)) << agent.err();
  EXPECT_EQ(read(marker), "done\n");
  EXPECT_EQ(fs::status(marker).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_TRUE(agent.Saw("msg=\"removed Quenlor docs from projects\" component=framework count=")) << agent.err();
  EXPECT_TRUE(agent.alive());
  EXPECT_EQ(agent.Stop(), 0) << agent.err();

  // The next start brings the guides up to date again but leaves the projects alone.
  tmp.Write("root/aa/.gitignore", kDocsBlock);
  fs::remove(cfgDir + "/guides/QUENLOR.md");
  AgentProcess again({"--config", cfg, "run"});
  ASSERT_TRUE(testsupport::WaitUntil([&] { return fs::exists(cfgDir + "/guides/QUENLOR.md"); }, 30s))
      << again.err();
  ASSERT_TRUE(again.Saw("msg=\"notify pipe listening\"")) << again.err();
  EXPECT_EQ(again.Stop(), 0) << again.err();
  EXPECT_EQ(read(root + "/aa/.gitignore"), kDocsBlock);
  EXPECT_EQ(again.err().find("removed Quenlor"), std::string::npos) << again.err();
}

}  // namespace
}  // namespace quenlor::cmd
