// The git group against a real git service over a files root on a temporary
// folder: the answer of every kind the service has, the git error mapping,
// requests shaped like options, paths that leave the root, the gate with the
// repository watch, and a channel that keeps answering after each refusal.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "agent/internal/ctl/ctl.h"
#include "agent/internal/ctl/ctl_fixture_test.h"
#include "agent/internal/ctl/files_requests_test.h"
#include "agent/internal/ctl/git_requests_test.h"
#include "agent/internal/git/git.h"
#include "agent/internal/git/git_test_support.h"
#include "pkg/base/strings.h"
#include "quenlor/v1/control.pb.h"
#include "testsupport/scoped_env.h"
#include "testsupport/tempdir.h"

namespace quenlor::ctl {
namespace {

namespace fs = std::filesystem;
using git::testing::Commit;
using git::testing::Git;
using git::testing::Head;
using git::testing::WriteFile;
using testing::Branches;
using testing::CommitFiles;
using testing::Diff;
using testing::Incoming;
using testing::LineStats;
using testing::Log;
using testing::Make;
using testing::Restore;
using testing::Revert;
using testing::Slurp;
using testing::Status;
using R = v1::CtlRequest;
using A = v1::CtlResponse;

/// The control fixture with the git group's gate and the repository watch
/// recorded.
class CtlGit : public testing::CtlFixture {
 protected:
  void SetUp() override {
    CtlFixture::SetUp();
    Bind(true, true);
  }

  void Bind(bool gitFlag, bool withService) {
    Deps deps;
    deps.Features.Files = true;
    deps.Features.Git = gitFlag;
    deps.Files = files_;
    if (withService) deps.Git = git_;
    BindCtl(deps, [this](Ctl& c) {
      c.GitWatch = [this](const std::string& path) {
        std::lock_guard l(watchMu_);
        watched_.push_back(path);
      };
    });
  }

  void ExpectError(const A& a, int code, const std::string& message) {
    ASSERT_EQ(a.body_case(), A::kError) << a.ShortDebugString();
    EXPECT_EQ(static_cast<int>(a.error().code()), code) << a.error().message();
    EXPECT_EQ(a.error().message(), message);
  }
  /// The channel still serves: a ping gets its ok.
  void ExpectServing() {
    R p;
    p.mutable_ping();
    EXPECT_EQ(Call(p).body_case(), A::kOk);
  }
  std::vector<std::string> Watched() {
    std::lock_guard l(watchMu_);
    return watched_;
  }

  std::mutex watchMu_;
  std::vector<std::string> watched_;
};

/// One request of each of the 39 kinds, on the path.
std::vector<R> EveryKind(const std::string& p) {
  std::vector<R> all = {Status(p), Log(p), Branches(p), Diff(p, "", false, ""), Incoming(p), LineStats(p),
                        CommitFiles(p, "HEAD")};
  auto add = [&](auto set) {
    R r;
    set(r);
    all.push_back(r);
  };
  add([&](R& r) { r.mutable_git_init()->set_path(p); });
  add([&](R& r) { r.mutable_git_remote_list()->set_path(p); });
  add([&](R& r) { r.mutable_git_remote_add()->set_path(p); });
  add([&](R& r) { r.mutable_git_remote_remove()->set_path(p); });
  add([&](R& r) { r.mutable_git_add()->set_path(p); });
  add([&](R& r) { r.mutable_git_commit_create()->set_path(p); });
  add([&](R& r) { r.mutable_git_fetch()->set_path(p); });
  add([&](R& r) { r.mutable_git_pull()->set_path(p); });
  add([&](R& r) { r.mutable_git_push()->set_path(p); });
  add([&](R& r) { r.mutable_github_repo_create()->set_path(p); });
  add([&](R& r) { r.mutable_github_auth_status(); });
  add([&](R& r) { r.mutable_github_auth_token(); });
  add([&](R& r) { r.mutable_git_auth_device_start(); });
  add([&](R& r) { r.mutable_git_auth_device_finish(); });
  add([&](R& r) { r.mutable_git_auth_logout(); });
  add([&](R& r) { r.mutable_git_checkout()->set_path(p); });
  add([&](R& r) { r.mutable_git_branch_delete()->set_path(p); });
  add([&](R& r) { r.mutable_git_unstage()->set_path(p); });
  add([&](R& r) { r.mutable_git_discard()->set_path(p); });
  add([&](R& r) { r.mutable_git_sync_start()->set_source_path(p); });
  add([&](R& r) { r.mutable_git_sync_status(); });
  add([&](R& r) { r.mutable_git_worktree_add()->set_path(p); });
  add([&](R& r) { r.mutable_git_worktree_list()->set_path(p); });
  add([&](R& r) { r.mutable_git_worktree_remove()->set_path(p); });
  add([&](R& r) { r.mutable_git_ensure_ready()->set_path(p); });
  add([&](R& r) { r.mutable_git_merge_to_base()->set_worktree_path(p); });
  add([&](R& r) { r.mutable_git_merge_continue()->set_worktree_path(p); });
  add([&](R& r) { r.mutable_git_merge_abort()->set_worktree_path(p); });
  add([&](R& r) { r.mutable_git_resolve_conflict()->set_path(p); });
  add([&](R& r) { r.mutable_git_merge_sync_ref()->set_path(p); });
  all.push_back(Revert(p, ""));
  all.push_back(Restore(p, "", ""));
  return all;
}

/// The repository's state as a client could see it changed: status and refs.
std::string RepoState(const std::string& dir) {
  return Git(dir, {"status", "--porcelain=v1", "-uall"}) + Git(dir, {"for-each-ref"}) +
         Git(dir, {"rev-parse", "HEAD"});
}

TEST_F(CtlGit, EveryReadKindAnswersWithTheServiceResult) {
  const std::string app = Folder("app", true);
  WriteFile(app + "/notes.txt", "one\ntwo\n");
  Git(app, {"add", "notes.txt"});
  Git(app, {"commit", "-q", "-m", "Add notes"});
  WriteFile(app + "/notes.txt", "one\ntwo\nthree\n");
  WriteFile(app + "/new.txt", "new\n");
  const std::string head = std::string(base::TrimSpace(Git(app, {"rev-parse", "HEAD"})));
  Git(app, {"branch", "feature"});

  A a = Call(Status("/app"));
  ASSERT_EQ(a.body_case(), A::kGitStatusResult) << a.ShortDebugString();
  EXPECT_TRUE(a.git_status_result().is_repo());
  EXPECT_EQ(a.git_status_result().branch(), "main");
  std::set<std::string> paths;
  for (const auto& f : a.git_status_result().files()) paths.insert(f.path());
  EXPECT_EQ(paths, (std::set<std::string>{"new.txt", "notes.txt"}));

  a = Call(Log("/app", 1));
  ASSERT_EQ(a.body_case(), A::kGitLogResult) << a.ShortDebugString();
  ASSERT_EQ(a.git_log_result().commits_size(), 1);
  EXPECT_EQ(a.git_log_result().commits(0).hash(), head);
  EXPECT_EQ(a.git_log_result().commits(0).message(), "Add notes");
  EXPECT_EQ(a.git_log_result().total(), 2);

  a = Call(Branches("/app"));
  ASSERT_EQ(a.body_case(), A::kGitBranchesResult) << a.ShortDebugString();
  std::set<std::string> names;
  for (const auto& b : a.git_branches_result().branches()) names.insert(b.name());
  EXPECT_EQ(names, (std::set<std::string>{"feature", "main"}));

  a = Call(Diff("/app", "notes.txt", false, ""));
  ASSERT_EQ(a.body_case(), A::kGitDiffResult) << a.ShortDebugString();
  EXPECT_NE(a.git_diff_result().diff().find("+three"), std::string::npos) << a.git_diff_result().diff();
  a = Call(Diff("/app", "", false, head));
  EXPECT_NE(a.git_diff_result().diff().find("+two"), std::string::npos) << a.git_diff_result().diff();

  a = Call(CommitFiles("/app", head));
  ASSERT_EQ(a.body_case(), A::kGitCommitFilesResult) << a.ShortDebugString();
  EXPECT_EQ(a.git_commit_files_result().message(), "Add notes");
  ASSERT_EQ(a.git_commit_files_result().files_size(), 1);
  EXPECT_EQ(a.git_commit_files_result().files(0).path(), "notes.txt");
  EXPECT_EQ(a.git_commit_files_result().files(0).additions(), 2);

  a = Call(LineStats("/app"));
  ASSERT_EQ(a.body_case(), A::kGitLineStatsResult) << a.ShortDebugString();
  EXPECT_EQ(a.git_line_stats_result().commit(), head.substr(0, 7));
  EXPECT_GE(a.git_line_stats_result().lines(), 2);

  // Incoming commits of an upstream that is ahead.
  const std::string remote = Folder("remote.git");
  Git(remote, {"init", "-q", "--bare"});
  Git(app, {"remote", "add", "origin", remote});
  Git(app, {"push", "-q", "-u", "origin", "main"});
  const std::string other = Folder("other");
  Git(other, {"clone", "-q", remote, "."});
  WriteFile(other + "/later.txt", "later\n");
  Git(other, {"add", "later.txt"});
  Git(other, {"commit", "-q", "-m", "Later on the remote"});
  Git(other, {"push", "-q", "origin", "main"});
  Git(app, {"fetch", "-q", "origin"});
  a = Call(Incoming("/app"));
  ASSERT_EQ(a.body_case(), A::kGitIncomingResult) << a.ShortDebugString();
  ASSERT_EQ(a.git_incoming_result().commits_size(), 1);
  EXPECT_EQ(a.git_incoming_result().commits(0).message(), "Later on the remote");

  // A folder that is not a repository: the reads answer empty results.
  Folder("plain");
  a = Call(Status("/plain"));
  ASSERT_EQ(a.body_case(), A::kGitStatusResult) << a.ShortDebugString();
  EXPECT_FALSE(a.git_status_result().is_repo());
  a = Call(Log("/plain"));
  ASSERT_EQ(a.body_case(), A::kGitLogResult) << a.ShortDebugString();
  EXPECT_EQ(a.git_log_result().commits_size(), 0);
  ExpectServing();
}

TEST_F(CtlGit, StagingCommitsBranchesAndRemotesThroughTheChannel) {
  Folder("app");
  const std::string app = root_ + "/app";
  const std::string remote = Folder("remote.git");
  Git(remote, {"init", "-q", "--bare"});

  EXPECT_EQ(Call(Make([](R& r) {
              r.mutable_git_init()->set_path("/app");
              r.mutable_git_init()->set_default_branch("trunk");
            })).body_case(),
            A::kOk);
  EXPECT_EQ(std::string(base::TrimSpace(Git(app, {"symbolic-ref", "--short", "HEAD"}))), "trunk");
  WriteFile(app + "/a.txt", "a\n");
  WriteFile(app + "/b.txt", "b\n");
  EXPECT_EQ(Call(Make([](R& r) {
              r.mutable_git_add()->set_path("/app");
              r.mutable_git_add()->add_files("a.txt");
            })).body_case(),
            A::kOk);
  A a = Call(Make([](R& r) {
    r.mutable_git_commit_create()->set_path("/app");
    r.mutable_git_commit_create()->set_message("Add a");
  }));
  ASSERT_EQ(a.body_case(), A::kGitCommitResult) << a.ShortDebugString();
  EXPECT_EQ(a.git_commit_result().hash(), std::string(base::TrimSpace(Git(app, {"rev-parse", "HEAD"}))));

  // Stage everything, take b.txt back out of the index, then throw it away.
  EXPECT_EQ(Call(Make([](R& r) { r.mutable_git_add()->set_path("/app"); })).body_case(), A::kOk);
  EXPECT_EQ(Call(Make([](R& r) {
              r.mutable_git_unstage()->set_path("/app");
              r.mutable_git_unstage()->add_files("b.txt");
            })).body_case(),
            A::kOk);
  EXPECT_EQ(Git(app, {"status", "--porcelain"}), "?? b.txt\n");
  EXPECT_EQ(Call(Make([](R& r) {
              r.mutable_git_discard()->set_path("/app");
              r.mutable_git_discard()->add_files("b.txt");
            })).body_case(),
            A::kOk);
  EXPECT_FALSE(fs::exists(app + "/b.txt"));

  // Branches.
  EXPECT_EQ(Call(Make([](R& r) {
              r.mutable_git_checkout()->set_path("/app");
              r.mutable_git_checkout()->set_branch("topic");
              r.mutable_git_checkout()->set_create(true);
            })).body_case(),
            A::kOk);
  EXPECT_EQ(Call(Make([](R& r) {
              r.mutable_git_checkout()->set_path("/app");
              r.mutable_git_checkout()->set_branch("trunk");
            })).body_case(),
            A::kOk);
  EXPECT_EQ(Call(Make([](R& r) {
              r.mutable_git_branch_delete()->set_path("/app");
              r.mutable_git_branch_delete()->set_name("topic");
            })).body_case(),
            A::kOk);
  EXPECT_EQ(Git(app, {"branch", "--format=%(refname:short)"}), "trunk\n");

  // Remotes: add, list, push with upstream, fetch and pull what another clone pushed.
  EXPECT_EQ(Call(Make([&](R& r) {
              r.mutable_git_remote_add()->set_path("/app");
              r.mutable_git_remote_add()->set_name("origin");
              r.mutable_git_remote_add()->set_url(remote);
            })).body_case(),
            A::kOk);
  a = Call(Make([](R& r) { r.mutable_git_remote_list()->set_path("/app"); }));
  ASSERT_EQ(a.body_case(), A::kGitRemoteListResult) << a.ShortDebugString();
  ASSERT_GE(a.git_remote_list_result().remotes_size(), 1);
  EXPECT_EQ(a.git_remote_list_result().remotes(0).name(), "origin");
  EXPECT_EQ(a.git_remote_list_result().remotes(0).url(), remote);
  a = Call(Make([](R& r) {
    r.mutable_git_push()->set_path("/app");
    r.mutable_git_push()->set_remote("origin");
    r.mutable_git_push()->set_branch("trunk");
    r.mutable_git_push()->set_set_upstream(true);
  }));
  ASSERT_EQ(a.body_case(), A::kGitPushResult) << a.ShortDebugString();
  EXPECT_EQ(std::string(base::TrimSpace(Git(remote, {"rev-parse", "trunk"}))),
            std::string(base::TrimSpace(Git(app, {"rev-parse", "HEAD"}))));
  const std::string other = Folder("other");
  Git(other, {"clone", "-q", "-b", "trunk", remote, "."});
  WriteFile(other + "/c.txt", "c\n");
  Git(other, {"add", "c.txt"});
  Git(other, {"commit", "-q", "-m", "Add c"});
  Git(other, {"push", "-q", "origin", "trunk"});
  EXPECT_EQ(Call(Make([](R& r) { r.mutable_git_fetch()->set_path("/app"); })).body_case(), A::kOk);
  a = Call(Make([](R& r) { r.mutable_git_pull()->set_path("/app"); }));
  ASSERT_EQ(a.body_case(), A::kGitPullResult) << a.ShortDebugString();
  EXPECT_FALSE(a.git_pull_result().has_conflicts());
  EXPECT_EQ(Slurp(app + "/c.txt"), "c\n");
  EXPECT_EQ(Call(Make([](R& r) {
              r.mutable_git_remote_remove()->set_path("/app");
              r.mutable_git_remote_remove()->set_name("origin");
            })).body_case(),
            A::kOk);
  EXPECT_EQ(Git(app, {"remote"}), "");
  ExpectServing();
}

TEST_F(CtlGit, InPlaceKindsAreAnsweredInTheOrderTheyCame) {
  const std::string app = Folder("app", true);
  const std::string remote = Folder("remote.git");
  Git(remote, {"init", "-q", "--bare"});
  Git(app, {"remote", "add", "origin", remote});
  Git(app, {"push", "-q", "-u", "origin", "main"});
  std::vector<uint64_t> ids;
  for (int i = 0; i < 3; i++) {
    ids.push_back(Send(Make([](R& r) { r.mutable_git_pull()->set_path("/app"); })));
    ids.push_back(Send(Make([](R& r) { r.mutable_git_push()->set_path("/app"); })));
    ids.push_back(Send(Make([](R& r) { r.mutable_git_remote_list()->set_path("/app"); })));
  }
  for (uint64_t id : ids) EXPECT_NE(AnswerTo(id).body_case(), A::kError) << id;
  std::vector<uint64_t> order;
  for (const auto& m : ch_->Sent()) {
    A r;
    ASSERT_TRUE(r.ParseFromString(m));
    order.push_back(r.req_id());
  }
  EXPECT_EQ(order, ids);
}

TEST_F(CtlGit, OkKindsUseTheGeneralMappingAndResultKindsTheGitOne) {
  Folder("plain");
  const std::string app = Folder("app", true);
  const std::string before = RepoState(app);
  // Not a repository: code 1 where the kind has a result, 4 where it answers ok.
  A a = Call(Make([](R& r) {
    r.mutable_git_commit_create()->set_path("/plain");
    r.mutable_git_commit_create()->set_message("x");
  }));
  ExpectError(a, 1, "git: not a git repository");
  a = Call(Make([](R& r) { r.mutable_git_fetch()->set_path("/plain"); }));
  ASSERT_EQ(a.body_case(), A::kError) << a.ShortDebugString();
  EXPECT_EQ(static_cast<int>(a.error().code()), 4) << a.error().message();
  // A path that leaves the root is code 2 in both.
  fs::create_directory_symlink(tmp_.path(), root_ + "/up");
  for (const R& req : {Make([](R& r) { r.mutable_git_fetch()->set_path("/up"); }),
                       Make([](R& r) { r.mutable_git_init()->set_path("/up/made"); }),
                       Make([](R& r) { r.mutable_git_add()->set_path("/up"); }),
                       Make([](R& r) { r.mutable_git_push()->set_path("/up"); }),
                       Make([](R& r) { r.mutable_git_commit_create()->set_path("/up"); })}) {
    SCOPED_TRACE(req.ShortDebugString());
    ExpectError(Call(req), 2, "files: path escapes root");
  }
  EXPECT_FALSE(fs::exists(tmp_.Join("made")));
  // Values shaped like options, files that leave the project, a URL of a
  // transport that runs commands: each refused, nothing changed.
  const std::string marker = tmp_.Join("ext-ran");
  WriteFile(tmp_.Join("outside.txt"), "stays\n");
  for (const R& req : {Make([](R& r) {
                         r.mutable_git_checkout()->set_path("/app");
                         r.mutable_git_checkout()->set_branch("--orphan=x");
                       }),
                       Make([](R& r) {
                         r.mutable_git_branch_delete()->set_path("/app");
                         r.mutable_git_branch_delete()->set_name("-D");
                       }),
                       Make([](R& r) {
                         r.mutable_git_add()->set_path("/app");
                         r.mutable_git_add()->add_files("../../outside.txt");
                       }),
                       Make([](R& r) {
                         r.mutable_git_discard()->set_path("/app");
                         r.mutable_git_discard()->add_files("../../outside.txt");
                       }),
                       Make([](R& r) {
                         r.mutable_git_remote_add()->set_path("/app");
                         r.mutable_git_remote_add()->set_name("--mirror=fetch");
                         r.mutable_git_remote_add()->set_url("x");
                       }),
                       Make([&](R& r) {
                         r.mutable_git_pull()->set_path("/app");
                         r.mutable_git_pull()->set_remote("ext::sh -c touch% " + marker);
                       }),
                       Make([&](R& r) {
                         r.mutable_git_push()->set_path("/app");
                         r.mutable_git_push()->set_remote("--receive-pack=touch " + marker);
                       })}) {
    SCOPED_TRACE(req.ShortDebugString());
    a = Call(req);
    ASSERT_EQ(a.body_case(), A::kError) << a.ShortDebugString();
    EXPECT_NE(static_cast<int>(a.error().code()), 5) << a.error().message();
    ExpectServing();
  }
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_EQ(Slurp(tmp_.Join("outside.txt")), "stays\n");
  EXPECT_EQ(RepoState(app), before);
}

R WorktreeAdd(const std::string& repo, const std::string& wt, const std::string& branch) {
  R r;
  auto* w = r.mutable_git_worktree_add();
  w->set_path(repo);
  w->set_worktree_path(wt);
  w->set_branch(branch);
  w->set_create_branch(true);
  return r;
}
R MergeToBase(const std::string& wt, bool deleteAfter, bool commit) {
  R r;
  r.mutable_git_merge_to_base()->set_worktree_path(wt);
  r.mutable_git_merge_to_base()->set_delete_after(deleteAfter);
  r.mutable_git_merge_to_base()->set_commit(commit);
  return r;
}

TEST_F(CtlGit, ChatWorktreesAreMadeListedMergedResolvedAndRemoved) {
  const std::string repo = Folder("p", true);
  // A project made ready from nothing; the root itself never is one, and
  // that refusal takes the general mapping.
  EXPECT_EQ(Call(Make([](R& r) { r.mutable_git_ensure_ready()->set_path("/fresh"); })).body_case(), A::kOk);
  EXPECT_FALSE(Head(root_ + "/fresh").empty());
  A a = Call(Make([](R& r) { r.mutable_git_ensure_ready()->set_path("/"); }));
  ExpectError(a, 4, git::ErrWorkspaceRoot.message());
  EXPECT_FALSE(fs::exists(root_ + "/.git"));

  const std::string c1 = ".quenlor/worktrees/p/c1", c2 = ".quenlor/worktrees/p/c2";
  a = Call(WorktreeAdd("/p", c1, "c1"));
  ASSERT_EQ(a.body_case(), A::kGitWorktreeAddResult) << a.ShortDebugString();
  EXPECT_EQ(a.git_worktree_add_result().branch(), "c1") << a.ShortDebugString();
  ASSERT_EQ(Call(WorktreeAdd("/p", c2, "c2")).body_case(), A::kGitWorktreeAddResult);
  a = Call(Make([](R& r) { r.mutable_git_worktree_list()->set_path("/p"); }));
  ASSERT_EQ(a.body_case(), A::kGitWorktreeListResult) << a.ShortDebugString();
  std::set<std::string> branches;
  for (const auto& w : a.git_worktree_list_result().worktrees()) branches.insert(w.branch());
  EXPECT_EQ(branches, (std::set<std::string>{"main", "c1", "c2"}));

  // The first chat's change conflicts with the base: resolved in the chat,
  // then the merge goes on and commits.
  Commit(root_ + "/" + c1, "README.md", "chat one\n", "chat edit");
  Commit(repo, "README.md", "base edit\n", "base edit");
  a = Call(MergeToBase(c1, true, true));
  ASSERT_EQ(a.body_case(), A::kGitMergeResult) << a.ShortDebugString();
  ASSERT_EQ(a.git_merge_result().status(), "conflicts") << a.ShortDebugString();
  EXPECT_EQ(std::vector<std::string>(a.git_merge_result().conflicts().begin(), a.git_merge_result().conflicts().end()),
            std::vector<std::string>{"README.md"});
  EXPECT_EQ(Call(Make([&](R& r) {
              r.mutable_git_resolve_conflict()->set_path(c1);
              r.mutable_git_resolve_conflict()->add_files("README.md");
              r.mutable_git_resolve_conflict()->set_strategy("ours");
            })).body_case(),
            A::kOk);
  a = Call(Make([&](R& r) {
    r.mutable_git_merge_continue()->set_worktree_path(c1);
    r.mutable_git_merge_continue()->set_delete_after(true);
    r.mutable_git_merge_continue()->set_commit(true);
  }));
  ASSERT_EQ(a.body_case(), A::kGitMergeResult) << a.ShortDebugString();
  EXPECT_EQ(a.git_merge_result().status(), "merged") << a.ShortDebugString();
  EXPECT_EQ(a.git_merge_result().commit(), Head(repo));
  EXPECT_EQ(Slurp(repo + "/README.md"), "chat one\n");
  EXPECT_FALSE(fs::exists(root_ + "/" + c1));

  // The second chat conflicts too and is given up: the base as it was.
  Commit(root_ + "/" + c2, "README.md", "chat two\n", "chat edit");
  const std::string base = Head(repo);
  a = Call(MergeToBase(c2, false, false));
  ASSERT_EQ(a.git_merge_result().status(), "conflicts") << a.ShortDebugString();
  EXPECT_EQ(Call(Make([&](R& r) { r.mutable_git_merge_abort()->set_worktree_path(c2); })).body_case(), A::kOk);
  EXPECT_EQ(Head(repo), base);
  EXPECT_EQ(Git(repo, {"status", "--porcelain"}), "");
  EXPECT_EQ(Call(Make([&](R& r) {
              r.mutable_git_worktree_remove()->set_path("/p");
              r.mutable_git_worktree_remove()->set_worktree_path(c2);
              r.mutable_git_worktree_remove()->set_force(true);
            })).body_case(),
            A::kOk);
  EXPECT_FALSE(fs::exists(root_ + "/" + c2));

  // Refusals: a worktree outside the root, an unknown strategy, a merge of
  // a folder that is not a chat worktree.
  fs::create_directory_symlink(tmp_.path(), root_ + "/up");
  ExpectError(Call(WorktreeAdd("/p", "up/escaped", "esc")), 2, "files: path escapes root");
  EXPECT_FALSE(fs::exists(tmp_.Join("escaped")));
  a = Call(Make([&](R& r) {
    r.mutable_git_resolve_conflict()->set_path("/p");
    r.mutable_git_resolve_conflict()->add_files("README.md");
    r.mutable_git_resolve_conflict()->set_strategy("mine");
  }));
  ExpectError(a, 4, "unknown resolve strategy \"mine\"");
  ExpectError(Call(MergeToBase("/up", false, false)), 2, "files: path escapes root");
  ExpectServing();
}

class CtlGitSyncRef : public CtlGit {
 protected:
  /// A project whose main conflicts with the commit another computer synced for it.
  void SetUp() override {
    CtlGit::SetUp();
    repo_ = Folder("p", true);
    const std::string head = Head(repo_);
    Git(repo_, {"checkout", "-q", "--detach"});
    Commit(repo_, "README.md", "theirs\n", "from the other computer");
    Git(repo_, {"update-ref", "refs/quenlor-sync/main", Head(repo_)});
    Git(repo_, {"checkout", "-q", "main"});
    Commit(repo_, "README.md", "ours\n", "local edit");
    local_ = Head(repo_);
  }
  R MergeSync(bool abortOnConflict, const std::string& prefer = "") {
    R r;
    auto* m = r.mutable_git_merge_sync_ref();
    m->set_path("/p");
    m->set_branch("main");
    m->set_abort_on_conflict(abortOnConflict);
    m->set_prefer(prefer);
    return r;
  }
  std::string repo_, local_;
};

TEST_F(CtlGitSyncRef, AConflictIsBackedOutWhenAskedAndLeftOpenOtherwise) {
  A a = Call(MergeSync(true));
  ASSERT_EQ(a.body_case(), A::kGitMergeResult) << a.ShortDebugString();
  EXPECT_EQ(a.git_merge_result().status(), "conflicts");
  EXPECT_EQ(a.git_merge_result().detail(), "both computers changed the same lines; nothing was changed on the target");
  ASSERT_EQ(a.git_merge_result().conflicts_size(), 1);
  EXPECT_EQ(a.git_merge_result().conflicts(0), "README.md");
  EXPECT_EQ(Head(repo_), local_);
  EXPECT_EQ(Git(repo_, {"status", "--porcelain"}), "");

  a = Call(MergeSync(false));
  ASSERT_EQ(a.body_case(), A::kGitMergeResult) << a.ShortDebugString();
  EXPECT_EQ(a.git_merge_result().status(), "conflicts");
  EXPECT_EQ(a.git_merge_result().detail(), "resolve the conflicts, then commit to finish the merge");
  EXPECT_FALSE(Git(repo_, {"rev-parse", "--verify", "--quiet", "MERGE_HEAD"}).empty());
}

TEST_F(CtlGitSyncRef, APreferenceSettlesWithThatSideAndAnEscapingPathIsRefused) {
  A settled = Call(MergeSync(false, "synced"));
  ASSERT_EQ(settled.body_case(), A::kGitMergeResult) << settled.ShortDebugString();
  EXPECT_EQ(settled.git_merge_result().status(), "merged");
  EXPECT_EQ(settled.git_merge_result().detail(), "took-synced");
  EXPECT_EQ(settled.git_merge_result().base_branch(), "main");
  EXPECT_EQ(settled.git_merge_result().commit(), Head(repo_));
  EXPECT_EQ(git::testing::ReadFile(repo_ + "/README.md"), "theirs\n");
  EXPECT_EQ(git::testing::Trim(Git(repo_, {"rev-parse", "HEAD^1"})), local_);
  // Settled already: the same request changes nothing more.
  A again = Call(MergeSync(false, "local"));
  ASSERT_EQ(again.body_case(), A::kGitMergeResult) << again.ShortDebugString();
  EXPECT_EQ(again.git_merge_result().detail(), "up-to-date");
  // A failing settle is a merge result with status "error".
  R missing = MergeSync(false, "local");
  missing.mutable_git_merge_sync_ref()->set_branch("");
  Git(repo_, {"checkout", "-q", "-b", "other"});
  A failed = Call(missing);
  ASSERT_EQ(failed.body_case(), A::kGitMergeResult) << failed.ShortDebugString();
  EXPECT_EQ(failed.git_merge_result().status(), "error");
  EXPECT_EQ(failed.git_merge_result().base_branch(), "");
  EXPECT_EQ(failed.git_merge_result().detail(), "no synced commits to settle for other; run the sync again");
  Git(repo_, {"checkout", "-q", "main"});
  local_ = Head(repo_);
  ExpectError(Call(MergeSync(false, "Local")), 3, "prefer is local or synced");
  fs::create_directory_symlink(tmp_.path(), root_ + "/up");
  R r = MergeSync(true);
  r.mutable_git_merge_sync_ref()->set_path("/up");
  ExpectError(Call(r), 2, "files: path escapes root");
  EXPECT_EQ(Head(repo_), local_);
  EXPECT_EQ(Git(repo_, {"status", "--porcelain"}), "");
  ExpectServing();
}

TEST_F(CtlGit, VersionsAnswerTheNewCommitOrTheGitCode) {
  const std::string app = Folder("app", true);
  WriteFile(app + "/notes.txt", "first\n");
  Git(app, {"add", "notes.txt"});
  Git(app, {"commit", "-q", "-m", "First notes"});
  const std::string first = std::string(base::TrimSpace(Git(app, {"rev-parse", "HEAD"})));
  WriteFile(app + "/notes.txt", "second\n");
  Git(app, {"commit", "-q", "-am", "Second notes"});

  A a = Call(Revert("/app", "HEAD"));
  ASSERT_EQ(a.body_case(), A::kGitCommitResult) << a.ShortDebugString();
  std::string head = std::string(base::TrimSpace(Git(app, {"rev-parse", "HEAD"})));
  EXPECT_EQ(a.git_commit_result().hash(), head);
  EXPECT_TRUE(base::HasPrefix(head, a.git_commit_result().short_hash())) << a.ShortDebugString();
  EXPECT_EQ(Slurp(app + "/notes.txt"), "first\n");

  WriteFile(app + "/notes.txt", "third\n");
  Git(app, {"commit", "-q", "-am", "Third notes"});
  a = Call(Restore("/app", first, "Back to the first notes"));
  ASSERT_EQ(a.body_case(), A::kGitCommitResult) << a.ShortDebugString();
  head = std::string(base::TrimSpace(Git(app, {"rev-parse", "HEAD"})));
  EXPECT_EQ(a.git_commit_result().hash(), head);
  EXPECT_EQ(std::string(base::TrimSpace(Git(app, {"log", "-1", "--format=%s"}))), "Back to the first notes");
  EXPECT_EQ(Slurp(app + "/notes.txt"), "first\n");

  // Refusals: the service's text, with the git codes; nothing changes. A
  // folder under a repository that encloses the files root (a dotfiles
  // repository in the home folder) is not a repository of the project's.
  Git(tmp_.path(), {"init", "-q"});
  Folder("plain");
  WriteFile(app + "/notes.txt", "unsaved\n");
  const std::string before = RepoState(app);
  struct Case {
    R req;
    int code;
    std::string message;
  } cases[] = {
      {Revert("/plain", "HEAD"), 1, "git: not a git repository"},
      {Restore("/plain", "HEAD", ""), 1, "git: not a git repository"},
      {Revert("/app", "--hard"), 4, "invalid commit \"--hard\""},
      {Restore("/app", "-p", ""), 4, "invalid commit \"-p\""},
      {Revert("/app", "HEAD"), 4, git::ErrUncommitted.message()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.req.ShortDebugString());
    ExpectError(Call(c.req), c.code, c.message);
    ExpectServing();
  }
  EXPECT_EQ(RepoState(app), before);
}

TEST_F(CtlGit, PathsThatLeaveTheRootAreRefusedWithCodeTwo) {
  const std::string app = Folder("app", true);
  // A repository outside the files root, reached by a link inside it.
  const std::string out = Folder("../outside-repo", true);
  fs::create_directory_symlink(out, root_ + "/up");
  fs::create_directory_symlink(out, app + "/sub");
  const std::string before = RepoState(app), outBefore = RepoState(out);
  for (const std::string path : {"up", "/up/", "up/deeper/still", "/app/sub", "app/sub/x"}) {
    for (const R& req : {Status(path), Log(path), Branches(path), Diff(path, "", false, ""), Incoming(path),
                         LineStats(path), CommitFiles(path, "HEAD"), Revert(path, "HEAD"),
                         Restore(path, "HEAD", "")}) {
      SCOPED_TRACE(req.ShortDebugString());
      A a = Call(req);
      EXPECT_EQ(a.body_case(), A::kError) << a.ShortDebugString();
      EXPECT_EQ(static_cast<int>(a.error().code()), 2) << a.error().message();
      EXPECT_EQ(a.error().message(), "files: path escapes root");
    }
    ExpectServing();
  }
  // ".." stops at the root, as in the files requests.
  for (const std::string path : {"..", "/../..", "app/../.."}) {
    SCOPED_TRACE(path);
    A a = Call(Status(path));
    ASSERT_EQ(a.body_case(), A::kGitStatusResult) << a.ShortDebugString();
    EXPECT_FALSE(a.git_status_result().is_repo());
  }
  EXPECT_EQ(RepoState(app), before);
  EXPECT_EQ(RepoState(out), outBefore);
}

TEST_F(CtlGit, OptionShapedValuesAreNeverReadAsOptions) {
  const std::string app = Folder("app", true);
  const std::string before = RepoState(app);
  const std::string out = root_ + "/app/leak.txt";
  for (const R& req : {Diff("/app", "", false, "--output=" + out), Diff("/app", "--output=" + out, false, ""),
                       Diff("/app", "", true, "--no-index"), CommitFiles("/app", "--output=" + out),
                       CommitFiles("/app", "-p"), Log("/app", -5)}) {
    SCOPED_TRACE(req.ShortDebugString());
    A a = Call(req);
    // Either refused, or an answer that is not git's reading of an option.
    if (a.body_case() == A::kError) {
      EXPECT_NE(static_cast<int>(a.error().code()), 5) << a.error().message();
      EXPECT_FALSE(a.error().message().empty());
    }
    EXPECT_FALSE(fs::exists(out)) << "git wrote where an option told it to";
    ExpectServing();
  }
  EXPECT_EQ(RepoState(app), before);
}

TEST_F(CtlGit, GitMappingOfServiceErrors) {
  const base::Error escapes = base::Error("files: path escapes root").WithKind(std::string(kFilesEscapesRootKind));
  struct Case {
    base::Error err;
    int code;
  } cases[] = {
      {git::ErrNotRepo, 1},
      {git::ErrNotRepo.Wrap("commit"), 1},
      {git::ErrAuthRequired, 2},
      {git::ErrAuthRequired.Wrap("push origin"), 2},
      {git::ErrNoGHCLI, 3},
      {git::ErrGHNoAuth, 3},
      {git::ErrWorkspaceRoot.Wrap("ensure ready"), 3},
      {escapes, 2},
      {escapes.Wrap("status"), 2},
      {git::ErrUncommitted, 4},
      {git::ErrPushRejected, 4},
      {base::Error("git: something else"), 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err.message());
    EXPECT_EQ(Ctl::gitErrCode(c.err), c.code);
  }
  // The general mapping knows no git errors.
  EXPECT_EQ(Ctl::errCode(git::ErrNotRepo), 4);
  EXPECT_EQ(Ctl::errCode(git::ErrAuthRequired), 4);
}

TEST_F(CtlGit, EmptyRequestsOfEveryKindReachTheServiceAndChangeNothing) {
  // Repository creation meets a gh that is not signed in, never a real one.
  WriteFile(tmp_.Join("bin/gh"), "#!/bin/sh\necho 'not logged in' >&2\nexit 1\n");
  fs::permissions(tmp_.Join("bin/gh"), fs::perms::owner_all);
  testsupport::ScopedEnv path("PATH", tmp_.Join("bin") + ":" + base::Getenv("PATH"));
  const std::string app = Folder("app", true);
  const std::string before = RepoState(app);
  for (const R& req : EveryKind("/app")) {
    SCOPED_TRACE(req.ShortDebugString());
    A a = Call(req);
    if (req.body_case() == R::kGitSyncStart || req.body_case() == R::kGitSyncStatus) {
      ExpectError(a, 5, "sync is unavailable on this agent");
    } else if (a.body_case() == A::kError) {
      // The service's own answer to an empty request, never the gate's.
      EXPECT_NE(static_cast<int>(a.error().code()), 5) << a.error().message();
    }
  }
  EXPECT_EQ(RepoState(app), before);
  ExpectServing();
}

TEST_F(CtlGit, MergeSyncRefRefusesAPreferenceOtherThanLocalOrSynced) {
  for (const std::string prefer : {"Local", "SYNCED", "source", " local"}) {
    SCOPED_TRACE(prefer);
    R r;
    r.mutable_git_merge_sync_ref()->set_path("/app");
    r.mutable_git_merge_sync_ref()->set_prefer(prefer);
    ExpectError(Call(r), 3, "prefer is local or synced");
  }
  ExpectServing();
}

TEST_F(CtlGit, AClosedGateAnswersEveryKindWithCodeFiveAndStillFeedsTheWatch) {
  const std::string app = Folder("app", true);
  const std::string before = RepoState(app);
  for (bool flag : {false, true}) {
    SCOPED_TRACE(flag ? "flag on, no service" : "flag off");
    Bind(flag, flag ? false : true);
    {
      std::lock_guard l(watchMu_);
      watched_.clear();
    }
    for (const R& req : EveryKind("/app")) {
      SCOPED_TRACE(req.ShortDebugString());
      ExpectError(Call(req), 5, "git feature is disabled on this agent");
    }
    EXPECT_EQ(Watched(), std::vector<std::string>{"/app"});
    ExpectServing();
  }
  // A status request without a body reaches the watch with an empty path.
  R empty;
  empty.mutable_git_status();
  ExpectError(Call(empty), 5, "git feature is disabled on this agent");
  EXPECT_EQ(Watched(), (std::vector<std::string>{"/app", ""}));
  EXPECT_EQ(RepoState(app), before);
}

TEST_F(CtlGit, StatusReachesTheWatchBeforeItIsAnswered) {
  Folder("app", true);
  A a = Call(Status("/app"));
  EXPECT_EQ(a.body_case(), A::kGitStatusResult);
  EXPECT_EQ(Watched(), std::vector<std::string>{"/app"});
  // Other kinds do not start the watch.
  Call(Log("/app"));
  EXPECT_EQ(Watched(), std::vector<std::string>{"/app"});
}

TEST_F(CtlGit, ReadsSentBackToBackAreAllAnsweredEachWithItsOwnId) {
  Folder("app", true);
  Folder("lib", true);
  std::vector<uint64_t> ids;
  for (int i = 0; i < 8; i++) ids.push_back(Send(Status(i % 2 ? "/app" : "/lib")));
  ids.push_back(Send(Log("/app")));
  for (uint64_t id : ids) {
    A a = AnswerTo(id);
    EXPECT_NE(a.body_case(), A::kError) << a.ShortDebugString();
  }
  EXPECT_EQ(ch_->SentCount(), ids.size());
}

}  // namespace
}  // namespace quenlor::ctl
