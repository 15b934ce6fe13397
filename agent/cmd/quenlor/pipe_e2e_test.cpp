// The running agent program answers the assistants' "merge" requests on its
// local control pipe through the git service over the files root: a chat
// worktree is merged into its project and committed, a merge without one in
// progress is aborted quietly, and a folder outside the root is an error. A
// request that is not JSON is refused with our own words, never the JSON
// library's.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "agent/cmd/quenlor/agent_process_test.h"
#include "agent/cmd/quenlor/pipe_call_test.h"
#include "agent/internal/git/git_test_support.h"
#include "testsupport/closed_port.h"

namespace quenlor::cmd {
namespace {

using git::testing::Git;
using git::testing::Head;
using git::testing::WriteFile;

class PipeE2E : public git::testing::GitTest {
 protected:
  void Start() {
    cfgDir_ = tmp_.Join("cfg");
    std::filesystem::create_directories(cfgDir_);
    const std::string cfg = cfgDir_ + "/config.toml";
    WriteFile(cfg, "log_level = \"debug\"\ndevice_id = \"dev-pipe\"\ndevice_token = \"tok\"\napi_url = \"" +
                       api_.URL() + "\"\n[files]\nroot = \"" + root_ + "\"\n");
    agent_ = std::make_unique<AgentProcess>(std::vector<std::string>{"--config", cfg, "run"});
    ASSERT_TRUE(agent_->Saw("msg=\"notify pipe listening\"")) << agent_->err();
  }
  nlohmann::json Merge(const std::string& action, const std::string& cwd) {
    nlohmann::json req = {{"type", "merge"}, {"action", action}, {"cwd", cwd}};
    return ParsedJSON(PipeCall(cfgDir_ + "/agent.sock", req.dump()));
  }

  testsupport::ClosedPort api_;
  std::string cfgDir_;
  std::unique_ptr<AgentProcess> agent_;
};

TEST_F(PipeE2E, AnAssistantMergesItsChatWorktreeIntoTheProject) {
  const std::string app = Folder("app", true);
  const std::string chat = root_ + "/.quenlor/worktrees/app/chat1";
  Git(app, {"worktree", "add", "-q", "-b", "chat1", chat});
  WriteFile(chat + "/feature.txt", "from the chat\n");
  Git(chat, {"add", "feature.txt"});
  Git(chat, {"commit", "-q", "-m", "Chat work"});
  Start();

  nlohmann::json a = Merge("", chat);
  ASSERT_EQ(a.value("status", ""), "merged") << a.dump() << agent_->err();
  EXPECT_EQ(a.value("ok", false), true);
  EXPECT_EQ(a.value("commit", ""), Head(app));
  EXPECT_TRUE(a.value("detail", "").starts_with("Saved: your changes were merged and committed")) << a.dump();
  EXPECT_TRUE(std::filesystem::exists(app + "/feature.txt"));
  // The worktree stays for the chat's next turn.
  EXPECT_TRUE(std::filesystem::exists(chat));

  a = Merge("abort", chat);
  EXPECT_EQ(a.value("status", ""), "aborted") << a.dump();

  const std::string outside = tmp_.Join("elsewhere");
  std::filesystem::create_directories(outside);
  a = Merge("", outside);
  EXPECT_EQ(a.value("status", ""), "error") << a.dump();
  EXPECT_FALSE(a.value("detail", "").empty()) << a.dump();
  EXPECT_EQ(agent_->Stop(), 0) << agent_->err();
}

TEST_F(PipeE2E, AMalformedRequestIsRefusedInOurOwnWords) {
  Start();
  for (const std::string line : {"{\"type\":\"merge\",", "[1,]", "{'type':'merge'}", "{\"type\":\"merge\"} x",
                                 "\"unterminated", "tru"}) {
    SCOPED_TRACE(line);
    const std::string answer = PipeCall(cfgDir_ + "/agent.sock", line);
    EXPECT_TRUE(ParsedJSON(answer).is_object()) << answer << agent_->err();
    EXPECT_NE(answer.find("bad request: invalid JSON: "), std::string::npos) << answer;
    EXPECT_EQ(answer.find("json.exception"), std::string::npos) << answer;
  }
  EXPECT_EQ(agent_->Stop(), 0) << agent_->err();
}

}  // namespace
}  // namespace quenlor::cmd
