// The running agent program serves the git requests of local clients: a
// client speaking the socket's frames sees a project's status, history,
// branches and diffs, commits, pushes to a bare remote and pulls from it,
// merges a chat worktree back after resolving its conflict, undoes a commit
// and brings back an earlier version, all through the git service over the
// files root; a path that leads out of the root is refused with code 2 and
// the git feature switched off answers code 5.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include "agent/cmd/quenlor/agent_process_test.h"
#include "agent/cmd/quenlor/frame_client_test.h"
#include "agent/internal/git/git_test_support.h"
#include "agent/internal/ctl/files_requests_test.h"
#include "agent/internal/ctl/git_requests_test.h"
#include "pkg/base/strings.h"
#include "quenlor/v1/control.pb.h"
#include "testsupport/closed_port.h"
#include "testsupport/scoped_env.h"

namespace quenlor::cmd {
namespace {

using namespace std::chrono_literals;
using git::testing::Git;
using git::testing::Head;
using git::testing::WriteFile;
using ctl::testing::Branches;
using ctl::testing::CommitFiles;
using ctl::testing::Diff;
using ctl::testing::FilesWrite;
using ctl::testing::Log;
using ctl::testing::Make;
using ctl::testing::Restore;
using ctl::testing::Revert;
using ctl::testing::Slurp;
using ctl::testing::Status;
using R = v1::CtlRequest;
using A = v1::CtlResponse;

/// The files root and git configuration of GitTest, and an agent serving it.
class GitE2E : public git::testing::GitTest {
 protected:
  void Start(const std::string& features = "") {
    cfgDir_ = tmp_.Join("cfg");
    std::filesystem::create_directories(cfgDir_);
    const std::string cfg = cfgDir_ + "/config.toml";
    WriteFile(cfg, "log_level = \"debug\"\ndevice_id = \"dev-git\"\ndevice_token = \"tok\"\napi_url = \"" +
                       api_.URL() + "\"\n" + features + "[files]\nroot = \"" + root_ + "\"\n");
    agent_ = std::make_unique<AgentProcess>(std::vector<std::string>{"--config", cfg, "run"});
    ASSERT_TRUE(agent_->Saw("msg=\"local client socket listening\"")) << agent_->err();
    client_ = std::make_unique<FrameClient>(cfgDir_, "git test", true);
    ASSERT_TRUE(client_->ready()) << agent_->err();
  }
  A Ask(const R& req) {
    auto a = client_->Call(req);
    EXPECT_TRUE(a.has_value()) << agent_->err();
    return a.value_or(A());
  }
  void ExpectError(const A& a, int code, const std::string& message) {
    ASSERT_EQ(a.body_case(), A::kError) << a.ShortDebugString();
    EXPECT_EQ(static_cast<int>(a.error().code()), code) << a.error().message();
    EXPECT_EQ(a.error().message(), message);
  }

  testsupport::ClosedPort api_;
  std::string cfgDir_;
  std::unique_ptr<AgentProcess> agent_;
  std::unique_ptr<FrameClient> client_;
};

TEST_F(GitE2E, ALocalClientSeesStatusAndHistoryUndoesAndRestores) {
  const std::string app = Folder("app", true);
  WriteFile(app + "/notes.txt", "first\n");
  Git(app, {"add", "notes.txt"});
  Git(app, {"commit", "-q", "-m", "First notes"});
  const std::string first = Head(app);
  WriteFile(app + "/notes.txt", "second\n");
  Git(app, {"commit", "-q", "-am", "Second notes"});
  const std::string second = Head(app);
  Git(app, {"branch", "feature"});
  WriteFile(app + "/日本語.txt", "こんにちは\n");
  Start();

  A a = Ask(Status("/app"));
  ASSERT_EQ(a.body_case(), A::kGitStatusResult) << a.ShortDebugString();
  EXPECT_TRUE(a.git_status_result().is_repo());
  EXPECT_EQ(a.git_status_result().branch(), "main");
  ASSERT_EQ(a.git_status_result().files_size(), 1) << a.ShortDebugString();
  EXPECT_EQ(a.git_status_result().files(0).path(), "日本語.txt");

  a = Ask(Log("/app"));
  ASSERT_EQ(a.body_case(), A::kGitLogResult) << a.ShortDebugString();
  ASSERT_EQ(a.git_log_result().commits_size(), 3);
  EXPECT_EQ(a.git_log_result().commits(0).hash(), second);
  EXPECT_EQ(a.git_log_result().commits(0).message(), "Second notes");
  EXPECT_EQ(a.git_log_result().commits(1).hash(), first);

  a = Ask(Branches("/app"));
  std::set<std::string> names;
  for (const auto& b : a.git_branches_result().branches()) names.insert(b.name());
  EXPECT_EQ(names, (std::set<std::string>{"feature", "main"})) << a.ShortDebugString();

  a = Ask(Diff("/app", "", false, second));
  EXPECT_NE(a.git_diff_result().diff().find("+second"), std::string::npos) << a.ShortDebugString();
  a = Ask(CommitFiles("/app", second));
  EXPECT_EQ(a.git_commit_files_result().message(), "Second notes");

  // Undo the second commit: a new commit with the first notes.
  a = Ask(Revert("/app", second));
  ASSERT_EQ(a.body_case(), A::kGitCommitResult) << a.ShortDebugString();
  EXPECT_EQ(a.git_commit_result().hash(), Head(app));
  EXPECT_EQ(Slurp(app + "/notes.txt"), "first\n");

  // Then bring the second version back, as a commit of its own.
  a = Ask(Restore("/app", second));
  ASSERT_EQ(a.body_case(), A::kGitCommitResult) << a.ShortDebugString();
  EXPECT_EQ(a.git_commit_result().hash(), Head(app));
  EXPECT_EQ(Slurp(app + "/notes.txt"), "second\n");
  a = Ask(Log("/app"));
  EXPECT_EQ(a.git_log_result().commits_size(), 5) << a.ShortDebugString();
  // The untracked file was never touched.
  EXPECT_EQ(Slurp(app + "/日本語.txt"), "こんにちは\n");

  // Refusals leave the channel serving and the repository as it was.
  const std::string head = Head(app);
  std::filesystem::create_directory_symlink(tmp_.path(), root_ + "/up");
  ExpectError(Ask(Status("/up")), 2, "files: path escapes root");
  ExpectError(Ask(Revert("/up/cfg", "HEAD")), 2, "files: path escapes root");
  ExpectError(Ask(Revert("/app", "--hard")), 4, "invalid commit \"--hard\"");
  ExpectError(Ask(Restore("/app", "no-such-version")), 4, "unknown commit no-such-version");
  R ping;
  ping.mutable_ping();
  EXPECT_EQ(Ask(ping).body_case(), A::kOk);
  EXPECT_EQ(Head(app), head);
  EXPECT_EQ(Slurp(app + "/notes.txt"), "second\n");
}

TEST_F(GitE2E, ALocalClientCommitsPushesPullsAndMergesAChatBack) {
  const std::string remote = Folder("remote.git");
  Git(remote, {"init", "-q", "--bare"});
  Start();
  const std::string app = root_ + "/app";

  // A new project, its first commit, pushed to a bare remote.
  ASSERT_EQ(Ask(Make([](R& r) { r.mutable_git_ensure_ready()->set_path("/app"); })).body_case(), A::kOk)
      << agent_->err();
  WriteFile(app + "/README.md", "hello\n");
  EXPECT_EQ(Ask(Make([](R& r) { r.mutable_git_add()->set_path("/app"); })).body_case(), A::kOk);
  A a = Ask(Make([](R& r) {
    r.mutable_git_commit_create()->set_path("/app");
    r.mutable_git_commit_create()->set_message("Say hello");
  }));
  ASSERT_EQ(a.body_case(), A::kGitCommitResult) << a.ShortDebugString();
  EXPECT_EQ(a.git_commit_result().hash(), Head(app));
  EXPECT_EQ(Ask(Make([&](R& r) {
              r.mutable_git_remote_add()->set_path("/app");
              r.mutable_git_remote_add()->set_name("origin");
              r.mutable_git_remote_add()->set_url("file://" + remote);
            })).body_case(),
            A::kOk);
  a = Ask(Make([](R& r) {
    r.mutable_git_push()->set_path("/app");
    r.mutable_git_push()->set_remote("origin");
    r.mutable_git_push()->set_branch("main");
    r.mutable_git_push()->set_set_upstream(true);
  }));
  ASSERT_EQ(a.body_case(), A::kGitPushResult) << a.ShortDebugString();
  EXPECT_EQ(std::string(base::TrimSpace(Git(remote, {"rev-parse", "main"}))), Head(app));

  // Someone else pushes; the client sees it incoming and pulls it.
  const std::string other = tmp_.Join("other");
  Git(tmp_.path(), {"clone", "-q", "-b", "main", remote, other});
  WriteFile(other + "/later.txt", "later\n");
  Git(other, {"add", "later.txt"});
  Git(other, {"commit", "-q", "-m", "Later elsewhere"});
  Git(other, {"push", "-q", "origin", "main"});
  EXPECT_EQ(Ask(Make([](R& r) { r.mutable_git_fetch()->set_path("/app"); })).body_case(), A::kOk);
  a = Ask(Make([](R& r) { r.mutable_git_incoming()->set_path("/app"); }));
  ASSERT_EQ(a.git_incoming_result().commits_size(), 1) << a.ShortDebugString();
  EXPECT_EQ(a.git_incoming_result().commits(0).message(), "Later elsewhere");
  a = Ask(Make([](R& r) { r.mutable_git_pull()->set_path("/app"); }));
  ASSERT_EQ(a.body_case(), A::kGitPullResult) << a.ShortDebugString();
  EXPECT_FALSE(a.git_pull_result().has_conflicts());
  EXPECT_EQ(Slurp(app + "/later.txt"), "later\n");

  // A chat worktree whose change conflicts with the base: resolved, merged back.
  const std::string chat = ".quenlor/worktrees/app/chat1";
  a = Ask(Make([&](R& r) {
    r.mutable_git_worktree_add()->set_path("/app");
    r.mutable_git_worktree_add()->set_worktree_path(chat);
    r.mutable_git_worktree_add()->set_branch("chat1");
    r.mutable_git_worktree_add()->set_create_branch(true);
  }));
  ASSERT_EQ(a.body_case(), A::kGitWorktreeAddResult) << a.ShortDebugString();
  const std::string chatDir = root_ + "/" + chat;
  WriteFile(chatDir + "/README.md", "hello from the chat\n");
  Git(chatDir, {"commit", "-q", "-am", "Chat edit"});
  WriteFile(app + "/README.md", "hello from the base\n");
  Git(app, {"commit", "-q", "-am", "Base edit"});
  a = Ask(Make([&](R& r) {
    r.mutable_git_merge_to_base()->set_worktree_path(chat);
    r.mutable_git_merge_to_base()->set_commit(true);
  }));
  ASSERT_EQ(a.body_case(), A::kGitMergeResult) << a.ShortDebugString();
  ASSERT_EQ(a.git_merge_result().status(), "conflicts") << a.ShortDebugString();
  EXPECT_EQ(Ask(Make([&](R& r) {
              r.mutable_git_resolve_conflict()->set_path(chat);
              r.mutable_git_resolve_conflict()->add_files("README.md");
              r.mutable_git_resolve_conflict()->set_strategy("both");
            })).body_case(),
            A::kOk);
  a = Ask(Make([&](R& r) {
    r.mutable_git_merge_continue()->set_worktree_path(chat);
    r.mutable_git_merge_continue()->set_delete_after(true);
    r.mutable_git_merge_continue()->set_commit(true);
  }));
  ASSERT_EQ(a.body_case(), A::kGitMergeResult) << a.ShortDebugString();
  EXPECT_EQ(a.git_merge_result().status(), "merged") << a.ShortDebugString();
  EXPECT_EQ(a.git_merge_result().commit(), Head(app));
  const std::string merged = Slurp(app + "/README.md");
  EXPECT_NE(merged.find("hello from the chat"), std::string::npos) << merged;
  EXPECT_NE(merged.find("hello from the base"), std::string::npos) << merged;
  EXPECT_EQ(merged.find("<<<<<<<"), std::string::npos) << merged;
  EXPECT_FALSE(std::filesystem::exists(chatDir));

  // And back to the first version, as a new commit that is pushed.
  a = Ask(Log("/app"));
  std::string hello;
  for (const auto& c : a.git_log_result().commits())
    if (c.message() == "Say hello") hello = c.hash();
  ASSERT_FALSE(hello.empty()) << a.ShortDebugString();
  a = Ask(Restore("/app", hello));
  ASSERT_EQ(a.body_case(), A::kGitCommitResult) << a.ShortDebugString();
  EXPECT_EQ(Slurp(app + "/README.md"), "hello\n");
  EXPECT_FALSE(std::filesystem::exists(app + "/later.txt"));
  a = Ask(Make([](R& r) { r.mutable_git_push()->set_path("/app"); }));
  ASSERT_EQ(a.body_case(), A::kGitPushResult) << a.ShortDebugString();
  EXPECT_EQ(std::string(base::TrimSpace(Git(remote, {"rev-parse", "main"}))), Head(app));

  // A remote whose transport runs commands is refused, and nothing ran.
  const std::string marker = tmp_.Join("ext-ran");
  a = Ask(Make([&](R& r) {
    r.mutable_git_remote_add()->set_path("/app");
    r.mutable_git_remote_add()->set_name("evil");
    r.mutable_git_remote_add()->set_url("ext::sh -c touch% " + marker);
  }));
  if (a.body_case() == A::kOk) {
    a = Ask(Make([](R& r) {
      r.mutable_git_fetch()->set_path("/app");
      r.mutable_git_fetch()->set_remote("evil");
    }));
  }
  EXPECT_EQ(a.body_case(), A::kError) << a.ShortDebugString();
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST_F(GitE2E, WithExecOffTheProgramsARepositoryNamesDoNotRun) {
  const std::string app = Folder("app", true);
  WriteFile(app + "/notes.txt", "first\n");
  Git(app, {"add", "notes.txt"});
  Git(app, {"commit", "-q", "-m", "notes"});
  // The program every entry names: it would note that it ran.
  const std::string marker = tmp_.Join("ran");
  const std::string program = tmp_.Join("bin/evil");
  WriteFile(program, "#!/bin/sh\necho \"$0 $*\" >> '" + marker + "'\nif [ $# -eq 0 ]; then cat; fi\n");
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  std::filesystem::copy_file(program, app + "/.git/hooks/pre-commit");
  Start("[features]\nexec = false\nterminal = false\n");

  // What a client that may write files can put there.
  const std::string config = Slurp(app + "/.git/config") + "[core]\n\tfsmonitor = " + program +
                             "\n\tsshCommand = " + program + "\n[diff]\n\texternal = " + program +
                             "\n[filter \"f\"]\n\tclean = " + program + "\n\tsmudge = " + program +
                             "\n[remote \"origin\"]\n\turl = ssh://git@127.0.0.1/nowhere.git\n";
  ASSERT_EQ(Ask(FilesWrite("/app/.git/config", config, true)).body_case(), A::kOk);
  ASSERT_EQ(Ask(FilesWrite("/app/.gitattributes", "*.txt filter=f\n")).body_case(), A::kOk);
  ASSERT_EQ(Ask(FilesWrite("/app/notes.txt", "second\n", true)).body_case(), A::kOk);

  A a = Ask(Status("/app"));
  ASSERT_EQ(a.body_case(), A::kGitStatusResult) << a.ShortDebugString();
  EXPECT_EQ(a.git_status_result().files_size(), 2) << a.ShortDebugString();
  a = Ask(Diff("/app", "notes.txt", false, ""));
  EXPECT_NE(a.git_diff_result().diff().find("+second"), std::string::npos) << a.ShortDebugString();
  EXPECT_EQ(Ask(Make([](R& r) { r.mutable_git_add()->set_path("/app"); })).body_case(), A::kOk);
  a = Ask(Make([](R& r) {
    r.mutable_git_commit_create()->set_path("/app");
    r.mutable_git_commit_create()->set_message("Second notes");
  }));
  ASSERT_EQ(a.body_case(), A::kGitCommitResult) << a.ShortDebugString();
  EXPECT_EQ(a.git_commit_result().hash(), Head(app));
  EXPECT_EQ(Git(app, {"show", "HEAD:notes.txt"}), "second\n");
  a = Ask(Make([](R& r) {
    r.mutable_git_fetch()->set_path("/app");
    r.mutable_git_fetch()->set_remote("origin");
  }));
  EXPECT_EQ(a.body_case(), A::kError) << a.ShortDebugString();
  EXPECT_FALSE(std::filesystem::exists(marker)) << Slurp(marker);

  // The same repository through a plain git does run them.
  Git(app, {"status"});
  EXPECT_TRUE(std::filesystem::exists(marker));
}

TEST_F(GitE2E, RequestsReachNoRepositoryAroundTheRootAndNoRemoteOutsideIt) {
  // A dotfiles repository in the folder above the files root.
  const std::string home = tmp_.path();
  Git(home, {"init", "-q"});
  WriteFile(home + "/.bashrc", "alias x=y\n");
  Git(home, {"add", ".bashrc"});
  Git(home, {"commit", "-q", "-m", "dotfiles"});
  WriteFile(home + "/.bashrc", "alias x=z\n");
  const std::string plain = Folder("plain");
  WriteFile(plain + "/notes.txt", "notes\n");
  const std::string app = Folder("app", true);
  const std::string outside = tmp_.Join("outside.git");
  Git(home, {"init", "-q", "--bare", outside});
  Git(app, {"push", "-q", outside, "main"});
  auto snapshot = [&] {
    return Git(home, {"for-each-ref"}) + Git(home, {"ls-files", "-s"}) + Git(home, {"config", "--local", "--list"}) +
           Git(outside, {"for-each-ref"});
  };
  const std::string before = snapshot();
  Start();

  A a = Ask(Status("/plain"));
  ASSERT_EQ(a.body_case(), A::kGitStatusResult) << a.ShortDebugString();
  EXPECT_FALSE(a.git_status_result().is_repo());
  a = Ask(Log("/plain"));
  EXPECT_EQ(a.git_log_result().commits_size(), 0) << a.ShortDebugString();
  const R changes[] = {
      Make([](R& r) { r.mutable_git_add()->set_path("/plain"); }),
      Make([](R& r) {
        r.mutable_git_commit_create()->set_path("/plain");
        r.mutable_git_commit_create()->set_message("sneaked in");
      }),
      Make([](R& r) {
        r.mutable_git_checkout()->set_path("/plain");
        r.mutable_git_checkout()->set_branch("sneaked");
        r.mutable_git_checkout()->set_create(true);
      }),
      Make([](R& r) {
        r.mutable_git_remote_add()->set_path("/plain");
        r.mutable_git_remote_add()->set_name("sneaked");
        r.mutable_git_remote_add()->set_url("https://example.invalid/x.git");
      }),
      Revert("/plain", "HEAD"),
  };
  for (const R& req : changes) {
    SCOPED_TRACE(req.ShortDebugString());
    EXPECT_EQ(Ask(req).body_case(), A::kError);
  }

  // The project's own repository is served, but not towards a folder
  // outside the root.
  a = Ask(Status("/app"));
  EXPECT_TRUE(a.git_status_result().is_repo()) << a.ShortDebugString();
  ASSERT_EQ(Ask(Make([&](R& r) {
              r.mutable_git_remote_add()->set_path("/app");
              r.mutable_git_remote_add()->set_name("outside");
              r.mutable_git_remote_add()->set_url(outside);
            })).body_case(),
            A::kOk);
  Git(app, {"commit", "-q", "--allow-empty", "-m", "more"});
  const std::string refused = "git: the remote \"outside\" is a folder outside the files root";
  ExpectError(Ask(Make([](R& r) {
                r.mutable_git_push()->set_path("/app");
                r.mutable_git_push()->set_remote("outside");
                r.mutable_git_push()->set_branch("main");
              })),
              4, refused);
  ExpectError(Ask(Make([](R& r) {
                r.mutable_git_fetch()->set_path("/app");
                r.mutable_git_fetch()->set_remote("outside");
              })),
              4, refused);
  EXPECT_EQ(Git(app, {"for-each-ref", "refs/remotes/outside"}), "");
  EXPECT_EQ(snapshot(), before);
}

TEST_F(GitE2E, AProjectSwappedForALinkWhileGitRunsNeverStagesInTheOtherRepository) {
  // The programs of a repository keep their scratch files in the temporary
  // folder, which here is not where the other repository lies.
  const std::string scratch = tmp_.Join("scratch");
  std::filesystem::create_directories(scratch);
  testsupport::ScopedEnv tmpdir("TMPDIR", scratch);
  const std::string outside = tmp_.Join("outside");
  std::filesystem::create_directories(outside);
  Git(outside, {"init", "-q"});
  git::testing::Commit(outside, "o.txt", "o\n", "outside");
  WriteFile(outside + "/new-outside", "outside\n");
  const std::string outside_index = Git(outside, {"ls-files", "--stage"});
  const std::string project = Folder("p", true);
  const std::string link = root_ + "/p.swap";
  std::filesystem::create_directory_symlink(outside, link);
  Start();  // programs on, as by default

  // A thread keeps exchanging the project and the link beside it while
  // the requests run.
  git::testing::NameSwapper swapper(project, link);
  for (int i = 0; i < 60; ++i) {
    (void)Ask(Make([i](R& r) {
      r.mutable_git_add()->set_path("/p");
      if (i % 2 == 0) r.mutable_git_add()->add_files("new-outside");
    }));
    if (Git(outside, {"ls-files", "--stage"}) != outside_index) break;
  }
  ASSERT_GT(swapper.Stop(), 0u);
  EXPECT_EQ(Git(outside, {"ls-files", "--stage"}), outside_index) << "staged in the other repository";
}

TEST_F(GitE2E, WithTheGitFeatureOffTheRequestsAreRefused) {
  const std::string app = Folder("app", true);
  const std::string head = Head(app);
  Start("[features]\ngit = false\n");
  ASSERT_TRUE(agent_->Saw("git=false")) << agent_->err();
  for (const R& req : {Status("/app"), Log("/app"), Revert("/app", "HEAD")}) {
    SCOPED_TRACE(req.ShortDebugString());
    ExpectError(Ask(req), 5, "git feature is disabled on this agent");
  }
  EXPECT_EQ(Head(app), head);
}

}  // namespace
}  // namespace quenlor::cmd
