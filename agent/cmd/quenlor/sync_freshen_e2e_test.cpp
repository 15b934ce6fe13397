// A project with automatic sync on, on two running agents of the same user:
// when a local client of one computer asks for a new chat worktree, the
// base is first freshened from the other computer over a real peer session
// (a pull of the base branch), so the chat starts from the commit saved
// there moments ago; and chat work merged on one computer is hinted to the
// other, whose base moves to it.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>

#include "agent/cmd/quenlor/two_computers_test.h"
#include "agent/internal/git/git_test_support.h"
#include "agent/internal/ctl/git_requests_test.h"
#include "pkg/base/json.h"
#include "quenlor/v1/control.pb.h"

namespace quenlor::cmd {
namespace {

namespace fs = std::filesystem;
using git::testing::Commit;
using git::testing::Git;
using git::testing::Head;
using git::testing::ReadFile;
using git::testing::Trim;
using ctl::testing::Make;
using R = v1::CtlRequest;
using A = v1::CtlResponse;

/// The first line of the log that holds text; empty when none does.
std::string LineWith(const std::string& log, const std::string& text) {
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);)
    if (line.find(text) != std::string::npos) return line;
  return {};
}

class SyncFreshenE2E : public TwoComputersTest {
 protected:
  void SetUp() override {
    TwoComputersTest::SetUp();
    QUENLOR_SKIP_WHEN_DISK_LOW(tmp_.path());
    // The service lists both computers as online; each agent leaves itself out.
    server_.Route("GET", "/v1/agent/computers", [](const testsupport::StandIn::Request&) {
      return testsupport::StandIn::Reply::JSON(
          200, R"({"computers":[{"device_id":"dev-one","name":"One","online":true},)"
               R"({"device_id":"dev-two","name":"Two","online":true}]})");
    });
    // A waits long for the freshen before a chat starts, so that a loaded
    // machine still brings the other computer's commits in first.
    one_ = Start("dev-one", {"QUENLOR_FRESHEN_WAIT=20s"});
    two_ = Start("dev-two");
  }

  /// Switches automatic sync on for the project as the workspaces do.
  void AutoSyncOn(Computer& c, const std::string& project) {
    R r;
    r.mutable_workspaces_call()->set_op("auto_sync_set");
    r.mutable_workspaces_call()->set_json(nlohmann::json{{"path", project}, {"on", true}}.dump());
    A a = Ask(c, r);
    ASSERT_EQ(a.body_case(), A::kWorkspacesResult) << a.ShortDebugString();
    EXPECT_EQ(a.workspaces_result().error(), "");
    EXPECT_EQ(a.workspaces_result().json(), nlohmann::json({{"on", true}, {"path", project}}).dump());
  }

  /// Asks the computer for the chat worktree chat1 of /app.
  A AddChat(Computer& c) {
    return Ask(c, Make([](R& r) {
                 r.mutable_git_worktree_add()->set_path("/app");
                 r.mutable_git_worktree_add()->set_worktree_path(".quenlor/worktrees/app/chat1");
                 r.mutable_git_worktree_add()->set_branch("chat1");
                 r.mutable_git_worktree_add()->set_create_branch(true);
               }));
  }

  Computer one_, two_;
};

TEST_F(SyncFreshenE2E, ANewChatStartsFromTheCommitSavedOnTheOtherComputer) {
  ASSERT_TRUE(one_.client && one_.client->ready() && two_.client && two_.client->ready());
  const std::string appOne = InitApp(one_);
  const std::string appTwo = two_.root + "/app";

  // The project reaches the other computer.
  auto created = Push(one_, two_, "/app", "");
  ASSERT_TRUE(created.ok()) << created.error() << "\n" << two_.proc->err();
  ASSERT_EQ(Head(appTwo), Head(appOne));
  const std::string before = Head(appOne);

  // Work is saved on the base branch of the other computer; this one has
  // no online repository to learn of it from.
  Commit(appTwo, "src/two.c", "int two;\n", "saved on two");
  const std::string twoTip = Head(appTwo);
  ASSERT_NE(twoTip, before);
  ASSERT_EQ(Trim(Git(appOne, {"remote"})), "");

  AutoSyncOn(two_, "/app");
  AutoSyncOn(one_, "/app");

  const std::string chat = one_.root + "/.quenlor/worktrees/app/chat1";
  A added = AddChat(one_);
  ASSERT_EQ(added.body_case(), A::kGitWorktreeAddResult)
      << added.ShortDebugString() << "\n" << one_.proc->err() << "\n" << two_.proc->err();

  // The chat branches from the other computer's commit, and the base moved
  // there too, pulled from that computer.
  EXPECT_EQ(Head(chat), twoTip) << one_.proc->err() << "\n" << two_.proc->err();
  EXPECT_EQ(Trim(Git(chat, {"rev-parse", "--abbrev-ref", "HEAD"})), "chat1");
  EXPECT_EQ(ReadFile(chat + "/src/two.c"), "int two;\n");
  EXPECT_EQ(Head(appOne), twoTip);
  EXPECT_EQ(Trim(Git(appOne, {"status", "--porcelain"})), "");
  ASSERT_TRUE(one_.proc->Saw("msg=\"freshen: base updated\"", 30s)) << one_.proc->err();
  const std::string updated = LineWith(one_.proc->err(), "msg=\"freshen: base updated\"");
  EXPECT_NE(updated.find("project=/app"), std::string::npos) << updated;
  EXPECT_NE(updated.find("dev-two"), std::string::npos) << updated;
  // The other computer kept its version.
  EXPECT_EQ(Head(appTwo), twoTip);
}

TEST_F(SyncFreshenE2E, ChatWorkMergedOnOneComputerMovesTheOtherComputersBase) {
  ASSERT_TRUE(one_.client && one_.client->ready() && two_.client && two_.client->ready());
  const std::string appOne = InitApp(one_);
  const std::string appTwo = two_.root + "/app";
  auto created = Push(one_, two_, "/app", "");
  ASSERT_TRUE(created.ok()) << created.error() << "\n" << two_.proc->err();
  AutoSyncOn(two_, "/app");
  AutoSyncOn(one_, "/app");

  // A chat on this computer, merged back and saved on its base.
  const std::string chat = one_.root + "/.quenlor/worktrees/app/chat1";
  A a = AddChat(one_);
  ASSERT_EQ(a.body_case(), A::kGitWorktreeAddResult) << a.ShortDebugString() << "\n" << one_.proc->err();
  Commit(chat, "src/chat.c", "int chat;\n", "chat work");
  a = Ask(one_, Make([](R& r) {
        r.mutable_git_merge_to_base()->set_worktree_path(".quenlor/worktrees/app/chat1");
        r.mutable_git_merge_to_base()->set_commit(true);
      }));
  ASSERT_EQ(a.body_case(), A::kGitMergeResult) << a.ShortDebugString();
  ASSERT_EQ(a.git_merge_result().status(), "merged") << a.ShortDebugString();
  const std::string saved = Head(appOne);

  // The save is hinted to the other computer, which pulls it and moves its
  // clean base there, so its next chat starts from the merged work.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return Head(appTwo) == saved; }, 60s))
      << one_.proc->err() << "\n" << two_.proc->err();
  EXPECT_EQ(ReadFile(appTwo + "/src/chat.c"), "int chat;\n");
  EXPECT_EQ(Trim(Git(appTwo, {"status", "--porcelain"})), "");
  EXPECT_TRUE(one_.proc->Saw("msg=\"save hint delivered\"", 30s)) << one_.proc->err();
}

}  // namespace
}  // namespace quenlor::cmd
