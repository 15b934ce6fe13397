// The running agent seeds a chat worktree that a client adds: the git
// service's worktree-added hook starts the seeding in the background, and
// its record (a clone where the file system has copy-on-write clones, the
// debug line where it has none) shows up in the agent's log.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "agent/cmd/quenlor/agent_process_test.h"
#include "agent/cmd/quenlor/frame_client_test.h"
#include "agent/internal/git/git_test_support.h"
#include "agent/internal/ctl/git_requests_test.h"
#include "agent/internal/wtseed/wtseed.h"
#include "quenlor/v1/control.pb.h"
#include "testsupport/closed_port.h"

namespace quenlor::cmd {
namespace {

using namespace std::chrono_literals;
using git::testing::Git;
using git::testing::WriteFile;
using ctl::testing::Make;
using R = v1::CtlRequest;
using A = v1::CtlResponse;

class WtseedE2E : public git::testing::GitTest {};

TEST_F(WtseedE2E, AChatWorktreeAddedThroughTheAgentIsSeeded) {
  const std::string app = Folder("app", true);
  WriteFile(app + "/.gitignore", "node_modules/\n");
  Git(app, {"add", ".gitignore"});
  Git(app, {"commit", "-q", "-m", "ignores"});
  WriteFile(app + "/node_modules/pkg/index.js", "module.exports = 1;\n");
  // Old enough not to count as being written.
  const auto old = std::filesystem::file_time_type::clock::now() - 10min;
  for (const char* p : {"/node_modules/pkg/index.js", "/node_modules/pkg", "/node_modules"}) {
    std::filesystem::last_write_time(app + p, old);
  }
  // Whether this machine's temporary folder has clones decides which record to expect.
  const std::string probe = tmp_.Write("probe", "x");
  const bool clones = wtseed::cloneFile(probe, tmp_.Join("probe-clone")).has_value();

  testsupport::ClosedPort api;
  const std::string cfgDir = tmp_.Join("cfg");
  std::filesystem::create_directories(cfgDir);
  const std::string cfg = cfgDir + "/config.toml";
  WriteFile(cfg, "log_level = \"debug\"\ndevice_id = \"dev-seed\"\ndevice_token = \"tok\"\napi_url = \"" + api.URL() +
                     "\"\n[files]\nroot = \"" + root_ + "\"\n");
  AgentProcess agent({"--config", cfg, "run"});
  ASSERT_TRUE(agent.Saw("msg=\"local client socket listening\"")) << agent.err();
  FrameClient client(cfgDir, "seed test", true);
  ASSERT_TRUE(client.ready()) << agent.err();

  const std::string chat = ".quenlor/worktrees/app/chat1";
  auto a = client.Call(Make([&](R& r) {
    r.mutable_git_worktree_add()->set_path("/app");
    r.mutable_git_worktree_add()->set_worktree_path(chat);
    r.mutable_git_worktree_add()->set_branch("chat1");
    r.mutable_git_worktree_add()->set_create_branch(true);
  }));
  ASSERT_TRUE(a.has_value()) << agent.err();
  ASSERT_EQ(a->body_case(), A::kGitWorktreeAddResult) << a->ShortDebugString();
  const std::string chatDir = root_ + "/" + chat;
  if (clones) {
    ASSERT_TRUE(agent.Saw("msg=\"worktree seeded\" component=wtseed worktree=" + chatDir, 30s)) << agent.err();
    EXPECT_EQ(git::testing::ReadFile(chatDir + "/node_modules/pkg/index.js"), "module.exports = 1;\n");
  } else {
    ASSERT_TRUE(agent.Saw("msg=\"worktree seed: no copy-on-write here\" component=wtseed worktree=" + chatDir, 30s))
        << agent.err();
    EXPECT_FALSE(std::filesystem::exists(chatDir + "/node_modules"));
  }
  EXPECT_EQ(agent.err().find("worktree seed failed"), std::string::npos) << agent.err();
}

}  // namespace
}  // namespace quenlor::cmd
