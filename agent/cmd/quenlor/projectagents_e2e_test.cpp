// The running agent program sets the coding assistants up in the git
// projects of its files root: once at its start for every repository right
// under the root, and again when an exec channel starts an assistant chat
// in a repository's main working tree (not in a linked worktree, and not
// without the bridge scripts).
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "agent/cmd/quenlor/agent_process_test.h"
#include "agent/internal/git/git_test_support.h"
#include "agent/internal/localclient/localclient.h"
#include "pkg/base/json.h"
#include "quenlor/v1/exec.pb.h"
#include "testsupport/closed_port.h"

namespace quenlor::cmd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using git::testing::Git;
using git::testing::ReadFile;
using git::testing::WriteFile;

constexpr const char* kPatterns =
    "/.quenlor/agents/\n/CLAUDE.local.md\n/.claude/settings.local.json\n/.mcp.json\n/.codex/config.toml\n"
    "/.codex/hooks.json\n";

class ProjectAgentsE2E : public git::testing::GitTest {
 protected:
  // The bridge folder as the desktop application ships it: a bridge that
  // ends at once, the hook script and the MCP server script.
  std::string Bridge() {
    const std::string dir = tmp_.Join("resources/claude-bridge");
    WriteFile(dir + "/bridge.mjs", "process.exit(0);\n");
    WriteFile(dir + "/project-hook.mjs", "");
    WriteFile(dir + "/desk-mcp.mjs", "");
    return dir + "/bridge.mjs";
  }

  void Start(const std::vector<std::string>& env) {
    cfgDir_ = tmp_.Join("cfg");
    fs::create_directories(cfgDir_);
    const std::string cfg = cfgDir_ + "/config.toml";
    WriteFile(cfg, "log_level = \"debug\"\ndevice_id = \"dev-pa\"\ndevice_token = \"tok\"\napi_url = \"" +
                       api_.URL() + "\"\n[files]\nroot = \"" + root_ + "\"\n");
    agent_ = std::make_unique<AgentProcess>(std::vector<std::string>{"--config", cfg, "run"}, env);
    ASSERT_TRUE(agent_->Saw("msg=\"local client socket listening\"")) << agent_->err();
  }

  // The exclude file's patterns come last in a set-up.
  bool SetUpDone(const std::string& project) {
    return ReadFile(project + "/.git/info/exclude").find(kPatterns) != std::string::npos;
  }

  // Starts a Claude chat through an exec channel in the folder (a path of
  // the files root) and waits until its bridge has ended.
  void Chat(const std::string& label, const std::string& cwd) {
    auto client = localclient::Dial(cfgDir_, "project agents test");
    ASSERT_TRUE(client) << client.error().message();
    auto ch = (*client)->Open(label);
    ASSERT_TRUE(ch) << ch.error().message();
    v1::ExecStart s;
    s.add_argv("@claude-bridge");
    s.set_session_id(label);
    s.set_cwd(cwd);
    ASSERT_TRUE((*ch)->Send(s.SerializeAsString()));
    for (;;) {
      auto m = (*ch)->Msgs.RecvFor(30s);
      ASSERT_TRUE(m) << agent_->err();
      v1::ExecFrame f;
      ASSERT_TRUE(f.ParseFromString(*m));
      ASSERT_FALSE(f.has_error()) << f.error().message();
      if (f.has_exit()) break;
    }
  }

  testsupport::ClosedPort api_;
  std::string cfgDir_;
  std::unique_ptr<AgentProcess> agent_;
};

TEST_F(ProjectAgentsE2E, TheStartUpSweepSetsUpTheProjectsUnderTheRoot) {
  const std::string app = Folder("app", true);
  const std::string other = Folder("other", true);
  WriteFile(other + "/CLAUDE.local.md", "my own notes\n");
  Start({"QUENLOR_CLAUDE_BRIDGE=" + Bridge()});

  ASSERT_TRUE(testsupport::WaitUntil([&] { return SetUpDone(app) && SetUpDone(other); }, 30s)) << agent_->err();
  auto env = base::ParseJSON(ReadFile(app + "/.quenlor/agents/env.json"));
  ASSERT_TRUE(env && env->is_object());
  EXPECT_EQ(env->value("QUENLOR_NOTIFY_SOCKET", ""), cfgDir_ + "/agent.sock");
  EXPECT_EQ(env->value("QUENLOR_GUIDE", ""), cfgDir_ + "/guides/QUENLOR.md");
  EXPECT_EQ(ReadFile(app + "/.quenlor/agents/QUENLOR.md"), ReadFile(cfgDir_ + "/guides/QUENLOR.md"));
  auto mcp = base::ParseJSON(ReadFile(app + "/.mcp.json"));
  ASSERT_TRUE(mcp);
  EXPECT_EQ((*mcp)["mcpServers"]["quenlor"]["args"][0], tmp_.Join("resources/claude-bridge/desk-mcp.mjs"));
  EXPECT_TRUE(git::testing::Trim(ReadFile(other + "/CLAUDE.local.md")).starts_with("my own notes\n\n<!-- quenlor-agents:begin"));
  // What the set-up wrote is the user's local set-up, out of git.
  EXPECT_EQ(Git(app, {"status", "--porcelain", "--untracked-files=all"}), "");
}

TEST_F(ProjectAgentsE2E, TheGuideCopyOfAnEarlierRunOutlastsTheStartUpCleanUp) {
  const std::string app = Folder("app", true);
  // What an earlier run left: a guide copy that carries the managed marker.
  WriteFile(app + "/.quenlor/agents/QUENLOR.md",
            "<!-- quenlor-framework v5 — managed by Quenlor; do not edit by hand -->\n# Old\n");
  // The clean-up walk goes in name order: once this is cleaned, it is done.
  WriteFile(root_ + "/zz/.gitignore",
            "# Quenlor-managed docs (auto-generated; safe to ignore)\nQUENLOR.md\nQUENLOR-APP-GUIDE.md\nAGENTS.md\n"
            "CLAUDE.md\n");
  Start({"QUENLOR_CLAUDE_BRIDGE=" + Bridge()});
  const std::string guide = cfgDir_ + "/guides/QUENLOR.md";
  ASSERT_TRUE(testsupport::WaitUntil([&] { return SetUpDone(app) && !fs::exists(root_ + "/zz/.gitignore"); }, 30s))
      << agent_->err();
  EXPECT_FALSE(ReadFile(guide).empty());
  EXPECT_EQ(ReadFile(app + "/.quenlor/agents/QUENLOR.md"), ReadFile(guide));
}

TEST_F(ProjectAgentsE2E, AChatStartSetsUpItsRepositoryButNotALinkedWorktree) {
  // Two levels down, out of the start-up sweep's reach.
  const std::string app = Folder("group/app", true);
  const std::string linked = root_ + "/group/linked";
  Git(app, {"worktree", "add", "-q", linked, "-b", "side"});
  // The project's MCP server list holds a token; its task list does not.
  WriteFile(app + "/.quenlor/mcp.json", R"({"servers":{"db":{"command":["db"],"env":{"DB_TOKEN":"sk-1"}}}})");
  WriteFile(app + "/.quenlor/tasks.json", "{}");
  Start({"QUENLOR_CLAUDE_BRIDGE=" + Bridge()});

  Chat("exec-linked", "/group/linked");
  Chat("exec-app", "/group/app");
  ASSERT_TRUE(testsupport::WaitUntil([&] { return SetUpDone(app); }, 30s)) << agent_->err();
  EXPECT_TRUE(fs::exists(app + "/.claude/settings.local.json"));
  EXPECT_TRUE(fs::exists(app + "/.codex/hooks.json"));
  EXPECT_FALSE(fs::exists(linked + "/.quenlor/agents"));
  EXPECT_FALSE(fs::exists(linked + "/CLAUDE.local.md"));
  // The project was prepared for the turn as well: its managed .gitignore
  // keeps the shared task list in git and the token out of it.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return fs::exists(app + "/.gitignore"); }, 30s)) << agent_->err();
  const std::string untracked = Git(app, {"status", "--porcelain", "--untracked-files=all"});
  EXPECT_NE(untracked.find("?? .quenlor/tasks.json"), std::string::npos) << untracked;
  EXPECT_EQ(untracked.find("mcp.json"), std::string::npos) << untracked << ReadFile(app + "/.gitignore");
}

TEST_F(ProjectAgentsE2E, WithoutTheBridgeNothingIsWritten) {
  const std::string app = Folder("app", true);
  Start({"QUENLOR_RESOURCES=" + tmp_.Join("nothing-here")});
  // The sweep has run once the guides are in place and a set-up was tried.
  ASSERT_TRUE(agent_->Saw("msg=\"project agent setup skipped\"", 30s)) << agent_->err();
  EXPECT_TRUE(agent_->Saw("component=project-agents")) << agent_->err();
  EXPECT_FALSE(fs::exists(app + "/.quenlor"));
  EXPECT_FALSE(fs::exists(app + "/CLAUDE.local.md"));
  EXPECT_EQ(ReadFile(app + "/.git/info/exclude").find("/CLAUDE.local.md"), std::string::npos);
}

}  // namespace
}  // namespace quenlor::cmd
