// The running agent program keeps the bases of projects with automatic sync
// on fresh: a chat worktree that a local client asks for branches from the
// newest version of the base in the project's online repository, and once
// the signalling connection is up the agent catches up on every such
// project by itself.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "agent/cmd/quenlor/agent_process_test.h"
#include "agent/cmd/quenlor/frame_client_test.h"
#include "agent/internal/autosync/autosync.h"
#include "agent/internal/git/git_test_support.h"
#include "agent/internal/ctl/git_requests_test.h"
#include "quenlor/v1/control.pb.h"
#include "testsupport/signalling.h"
#include "testsupport/standin.h"

namespace quenlor::cmd {
namespace {

using namespace std::chrono_literals;
using git::testing::Commit;
using git::testing::Git;
using git::testing::Head;
using git::testing::WriteFile;
using ctl::testing::Make;
using R = v1::CtlRequest;
using A = v1::CtlResponse;

constexpr const char* kDevice = "dev-fresh";
constexpr const char* kToken = "tok-fresh-51d2";

class FreshenE2E : public git::testing::GitTest {
 protected:
  void SetUp() override {
    GitTest::SetUp();
    QUENLOR_SKIP_WHEN_DISK_LOW(tmp_.path());
  }
  /// A project with one commit whose online repository (a bare one in a
  /// folder of the files root: remotes elsewhere on the computer are
  /// refused) has a newer commit made elsewhere; returns that commit.
  std::string ProjectBehindOnline(const std::string& name) {
    const std::string dir = Folder(name, true);
    const std::string online = root_ + "/.online/" + name + ".git";
    Git(tmp_.path(), {"clone", "-q", "--bare", dir, online});
    Git(dir, {"remote", "add", "origin", "file://" + online});
    Git(dir, {"fetch", "-q", "origin"});
    Git(dir, {"branch", "-q", "--set-upstream-to=origin/main", "main"});
    const std::string other = tmp_.Join(name + "-elsewhere");
    Git(tmp_.path(), {"clone", "-q", "file://" + online, other});
    Commit(other, "online.txt", "from elsewhere\n", "Saved elsewhere");
    Git(other, {"push", "-q", "origin", "main"});
    return Head(other);
  }
};

TEST_F(FreshenE2E, ChatsStartFromTheNewestBaseAndConnectionsCatchUp) {
  const std::string appOnline = ProjectBehindOnline("app");
  const std::string libOnline = ProjectBehindOnline("lib");
  const std::string offOnline = ProjectBehindOnline("off");
  const std::string offBefore = Head(root_ + "/off");

  testsupport::StandIn api;
  testsupport::SignalService signal(api);
  signal.AddDevice({kToken, kDevice, v1::DEVICE_KIND_AGENT, std::string(32, 'f')});
  const std::string cfgDir = tmp_.Join("cfg");
  std::filesystem::create_directories(cfgDir);
  const std::string cfg = cfgDir + "/config.toml";
  WriteFile(cfg, "log_level = \"debug\"\ndevice_id = \"" + std::string(kDevice) + "\"\ndevice_token = \"" + kToken +
                     "\"\napi_url = \"" + api.URL() + "\"\n[files]\nroot = \"" + root_ + "\"\n");
  ASSERT_TRUE(autosync::Set(cfgDir, "/app", true));
  ASSERT_TRUE(autosync::Set(cfgDir, "/lib", true));

  AgentProcess agent({"--config", cfg, "run"}, {"QUENLOR_FRESHEN_WAIT=25s"});
  ASSERT_TRUE(agent.Saw("msg=\"local client socket listening\"")) << agent.err();
  FrameClient client(cfgDir, "freshen test", true);
  ASSERT_TRUE(client.ready()) << agent.err();

  // A new chat of "app": its branch starts from the online version, and the
  // base moved there too.
  auto a = client.Call(Make([](R& r) {
    r.mutable_git_worktree_add()->set_path("/app");
    r.mutable_git_worktree_add()->set_worktree_path(".quenlor/worktrees/app/chat1");
    r.mutable_git_worktree_add()->set_branch("chat1");
    r.mutable_git_worktree_add()->set_create_branch(true);
  }));
  ASSERT_TRUE(a) << agent.err();
  ASSERT_EQ(a->body_case(), A::kGitWorktreeAddResult) << a->ShortDebugString() << agent.err();
  EXPECT_EQ(Head(root_ + "/.quenlor/worktrees/app/chat1"), appOnline) << agent.err();
  EXPECT_EQ(Head(root_ + "/app"), appOnline);

  // Nobody started a chat of "lib": the catch-up after the connection came
  // up freshened it. "off" has automatic sync off and stays as it was.
  ASSERT_TRUE(agent.Saw("msg=\"signaling connected\"", 30s)) << agent.err();
  EXPECT_TRUE(testsupport::WaitUntil([&] { return Head(root_ + "/lib") == libOnline; }, 30s)) << agent.err();
  EXPECT_TRUE(agent.Saw("project=/lib", 30s)) << agent.err();
  EXPECT_EQ(Head(root_ + "/off"), offBefore);
  EXPECT_NE(offBefore, offOnline);
}

}  // namespace
}  // namespace quenlor::cmd
