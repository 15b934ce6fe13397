// Two computers of the same user, each the real agent program with its own
// configuration folder and files root, signed in to the same stand-in: a
// local client of one asks it to push a project to the other (GitSyncStart
// over client.sock) and follows the push to its end (GitSyncStatus); the
// agents meet over real WebRTC sessions through the signalling service.
#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>

#include "agent/cmd/quenlor/two_computers_test.h"
#include "agent/internal/git/git_test_support.h"
#include "quenlor/v1/control.pb.h"

namespace quenlor::cmd {
namespace {

namespace fs = std::filesystem;
using git::testing::Commit;
using git::testing::Git;
using git::testing::Head;
using git::testing::ReadFile;
using git::testing::Trim;
using R = v1::CtlRequest;
using A = v1::CtlResponse;

class GitSyncE2E : public TwoComputersTest {
 protected:
  void SetUp() override {
    TwoComputersTest::SetUp();
    QUENLOR_SKIP_WHEN_DISK_LOW(tmp_.path());
    one_ = Start("dev-one");
    two_ = Start("dev-two");
  }
  // A failed case shows both agents' log records, which tell where a
  // transfer between them went wrong.
  void TearDown() override {
    if (!HasFailure()) return;
    if (one_.proc) std::cerr << "log records of dev-one:\n" << one_.proc->err() << "\n";
    if (two_.proc) std::cerr << "log records of dev-two:\n" << two_.proc->err() << "\n";
  }

  Computer one_, two_;
};

TEST_F(GitSyncE2E, AProjectTravelsBothWaysBetweenTwoRunningAgents) {
  ASSERT_TRUE(one_.client && one_.client->ready() && two_.client && two_.client->ready());
  const std::string appOne = InitApp(one_);
  const std::string appTwo = two_.root + "/app";
  Commit(appOne, "src/main.c", "int main(void) { return 0; }\n", "code");

  auto created = Push(one_, two_, "/app", "");
  EXPECT_EQ(created.state(), "done") << created.error() << "\n" << two_.proc->err();
  EXPECT_TRUE(created.ok());
  EXPECT_EQ(created.outcome(), "created");
  EXPECT_EQ(Head(appTwo), Head(appOne));
  EXPECT_EQ(ReadFile(appTwo + "/src/main.c"), "int main(void) { return 0; }\n");

  // Work goes on on the other computer and comes back.
  Commit(appTwo, "src/more.c", "int more;\n", "more on two");
  auto back = Push(two_, one_, "/app", "/app");
  EXPECT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(back.outcome(), "updated");
  EXPECT_EQ(back.detail(), "Fast-forwarded main to your latest commits.");
  EXPECT_EQ(Head(appOne), Head(appTwo));
  EXPECT_EQ(ReadFile(appOne + "/src/more.c"), "int more;\n");
  EXPECT_EQ(Trim(Git(appOne, {"status", "--porcelain"})), "");

  auto again = Push(one_, two_, "/app", "/app");
  EXPECT_EQ(again.outcome(), "up-to-date");
  EXPECT_EQ(again.detail(), "The target already has your latest commits.");

  // Both computers moved on: the push combines the two on the target,
  // whether or not combine was asked for.
  Commit(appOne, "one.txt", "one\n", "on one");
  Commit(appTwo, "two.txt", "two\n", "on two");
  auto combined = Push(one_, two_, "/app", "/app");
  EXPECT_EQ(combined.outcome(), "merged") << combined.detail() << combined.error();
  EXPECT_TRUE(combined.ok());
  EXPECT_EQ(ReadFile(appTwo + "/one.txt"), "one\n");
  EXPECT_EQ(ReadFile(appTwo + "/two.txt"), "two\n");
  EXPECT_EQ(Trim(Git(appTwo, {"status", "--porcelain"})), "");
  // The combined version is brought back to the computer that pushed.
  EXPECT_NE(combined.detail().find("Both computers now have the same version."), std::string::npos)
      << combined.detail();
  EXPECT_EQ(Head(appOne), Head(appTwo));
  EXPECT_EQ(ReadFile(appOne + "/two.txt"), "two\n");

  // A target that leads out of the other computer's files root (through a
  // link inside it) is refused there, and nothing is made outside.
  const std::string elsewhere = tmp_.Join("elsewhere");
  fs::create_directories(elsewhere);
  fs::create_directory_symlink(elsewhere, two_.root + "/link");
  auto outside = Push(one_, two_, "/app", "/link/app");
  EXPECT_EQ(outside.state(), "error");
  EXPECT_NE(outside.error().find("target path is not usable as a git repo"), std::string::npos)
      << outside.error();
  EXPECT_TRUE(fs::is_empty(elsewhere));

  R unknown;
  unknown.mutable_git_sync_status()->set_session_id("0123456789abcdef0123456789abcdef");
  A nf = Ask(one_, unknown);
  ASSERT_EQ(nf.body_case(), A::kError);
  EXPECT_EQ(nf.error().code(), 1);
  EXPECT_EQ(nf.error().message(), "unknown sync session");
  R bad;
  bad.mutable_git_sync_start()->set_to_device_id("dev-two");
  bad.mutable_git_sync_start()->set_source_path("/app");
  bad.mutable_git_sync_start()->set_prefer("Source");
  A refused = Ask(one_, bad);
  ASSERT_EQ(refused.body_case(), A::kError);
  EXPECT_EQ(refused.error().code(), 3);
  EXPECT_EQ(refused.error().message(), "prefer must be source, target or empty");
}

}  // namespace
}  // namespace quenlor::cmd
