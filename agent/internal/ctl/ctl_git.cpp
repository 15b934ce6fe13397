// The git group of the control service: each kind is one call of the git
// service, answered with the service's result as it comes back, or with an
// error whose code comes from the git mapping (kinds with a result) or from
// errCode (kinds answered with ok). Nothing here runs git itself.
#include <string>
#include <vector>

#include "agent/internal/ctl/ctl.h"
#include "agent/internal/git/git.h"
#include "quenlor/v1/control.pb.h"

namespace quenlor::ctl {

namespace {

using R = v1::CtlRequest;

constexpr std::string_view kGitOff = "git feature is disabled on this agent";
constexpr std::string_view kSyncOff = "sync is unavailable on this agent";

std::vector<std::string> listOf(const google::protobuf::RepeatedPtrField<std::string>& files) {
  return {files.begin(), files.end()};
}

}  // namespace

int Ctl::gitErrCode(const base::Error& err) {
  if (git::Is(err, git::ErrNotRepo)) return kCodeNotFound;
  if (git::Is(err, git::ErrAuthRequired)) return kCodePermissionDenied;
  if (git::Is(err, git::ErrNoGHCLI)) return kCodeInvalidArgument;
  if (git::Is(err, git::ErrGHNoAuth)) return kCodeInvalidArgument;
  if (git::Is(err, git::ErrWorkspaceRoot)) return kCodeInvalidArgument;
  // The files root's own refusals keep their codes here too: a path that
  // leaves the root is refused as such, whichever kind carried it.
  return errCode(err);
}

void Ctl::handleGit(uint64_t id, const R& req) {
  v1::CtlResponse resp;
  resp.set_req_id(id);
  // Sends the result in the answer's field, or the failure with the git mapping.
  auto answer = [&](auto&& result, auto* field) {
    if (!result) return sendError(id, gitErrCode(result.error()), result.error().message());
    *field = std::move(*result);
    send(resp);
  };
  git::Service& svc = *Git;

  switch (req.body_case()) {
    case R::kGitStatus:
      return answer(svc.Status(req.git_status().path()), resp.mutable_git_status_result());
    case R::kGitLog: {
      const v1::GitLog& r = req.git_log();
      return answer(svc.Log(r.path(), r.max_count()), resp.mutable_git_log_result());
    }
    case R::kGitBranches:
      return answer(svc.Branches(req.git_branches().path()), resp.mutable_git_branches_result());
    case R::kGitDiff: {
      const v1::GitDiff& r = req.git_diff();
      return answer(svc.Diff(r.path(), r.file(), r.staged(), r.commit()), resp.mutable_git_diff_result());
    }
    case R::kGitIncoming:
      return answer(svc.Incoming(req.git_incoming().path()), resp.mutable_git_incoming_result());
    case R::kGitLineStats:
      return answer(svc.LineStats(req.git_line_stats().path()), resp.mutable_git_line_stats_result());
    case R::kGitCommitFiles: {
      const v1::GitCommitFiles& r = req.git_commit_files();
      return answer(svc.CommitFiles(r.path(), r.commit()), resp.mutable_git_commit_files_result());
    }
    case R::kGitInit: {
      const v1::GitInit& r = req.git_init();
      return okOrErr(id, svc.Init(r.path(), r.default_branch()));
    }
    case R::kGitRemoteList:
      return answer(svc.RemoteList(req.git_remote_list().path()), resp.mutable_git_remote_list_result());
    case R::kGitRemoteAdd: {
      const v1::GitRemoteAdd& r = req.git_remote_add();
      return okOrErr(id, svc.RemoteAdd(r.path(), r.name(), r.url()));
    }
    case R::kGitRemoteRemove: {
      const v1::GitRemoteRemove& r = req.git_remote_remove();
      return okOrErr(id, svc.RemoteRemove(r.path(), r.name()));
    }
    case R::kGitAdd:
      return okOrErr(id, svc.Add(req.git_add().path(), listOf(req.git_add().files())));
    case R::kGitCommitCreate: {
      const v1::GitCommitCreate& r = req.git_commit_create();
      return answer(svc.CommitCreate(r.path(), r.message()), resp.mutable_git_commit_result());
    }
    case R::kGitFetch: {
      const v1::GitFetch& r = req.git_fetch();
      return okOrErr(id, svc.Fetch(r.path(), r.remote()));
    }
    case R::kGitPull: {
      const v1::GitPull& r = req.git_pull();
      return answer(svc.Pull(r.path(), r.remote(), r.branch()), resp.mutable_git_pull_result());
    }
    case R::kGitPush: {
      const v1::GitPush& r = req.git_push();
      return answer(svc.Push(r.path(), r.remote(), r.branch(), r.set_upstream(), r.force()),
                    resp.mutable_git_push_result());
    }
    case R::kGitCheckout: {
      const v1::GitCheckout& r = req.git_checkout();
      return okOrErr(id, svc.Checkout(r.path(), r.branch(), r.create()));
    }
    case R::kGitBranchDelete: {
      const v1::GitBranchDelete& r = req.git_branch_delete();
      return okOrErr(id, svc.BranchDelete(r.path(), r.name(), r.force()));
    }
    case R::kGitUnstage:
      return okOrErr(id, svc.Unstage(req.git_unstage().path(), listOf(req.git_unstage().files())));
    case R::kGitDiscard:
      return okOrErr(id, svc.Discard(req.git_discard().path(), listOf(req.git_discard().files())));
    case R::kGitWorktreeAdd: {
      const v1::GitWorktreeAdd& r = req.git_worktree_add();
      // The base ref comes before the create flag here.
      return answer(svc.WorktreeAdd(r.path(), r.worktree_path(), r.branch(), r.base_ref(), r.create_branch()),
                    resp.mutable_git_worktree_add_result());
    }
    case R::kGitWorktreeList:
      return answer(svc.WorktreeList(req.git_worktree_list().path()), resp.mutable_git_worktree_list_result());
    case R::kGitWorktreeRemove: {
      const v1::GitWorktreeRemove& r = req.git_worktree_remove();
      return okOrErr(id, svc.WorktreeRemove(r.path(), r.worktree_path(), r.force()));
    }
    case R::kGitEnsureReady:
      return okOrErr(id, svc.EnsureReady(req.git_ensure_ready().path()));
    case R::kGitMergeToBase: {
      const v1::GitMergeToBase& r = req.git_merge_to_base();
      return answer(svc.MergeToBaseOpts(r.worktree_path(), r.delete_after(), r.commit()),
                    resp.mutable_git_merge_result());
    }
    case R::kGitMergeContinue: {
      const v1::GitMergeContinue& r = req.git_merge_continue();
      return answer(svc.MergeContinueOpts(r.worktree_path(), r.delete_after(), r.commit()),
                    resp.mutable_git_merge_result());
    }
    case R::kGitMergeAbort:
      return okOrErr(id, svc.MergeAbort(req.git_merge_abort().worktree_path()));
    case R::kGitResolveConflict: {
      const v1::GitResolveConflict& r = req.git_resolve_conflict();
      return okOrErr(id, svc.ResolveConflict(r.path(), listOf(r.files()), r.strategy()));
    }
    case R::kGitRevertCommit: {
      const v1::GitRevertCommit& r = req.git_revert_commit();
      return answer(svc.RevertCommit(r.path(), r.commit()), resp.mutable_git_commit_result());
    }
    case R::kGitRestoreVersion: {
      const v1::GitRestoreVersion& r = req.git_restore_version();
      return answer(svc.RestoreVersion(r.path(), r.commit(), r.message()), resp.mutable_git_commit_result());
    }

    // Computer sync runs in the peer manager; a control object made without
    // one (the local socket's own tests, a manager already gone) has none.
    case R::kGitSyncStart: {
      if (!Sync) return sendError(id, kCodeFeatureDisabled, kSyncOff);
      const v1::GitSyncStart& r = req.git_sync_start();
      auto started = Sync->StartGitSync(r.to_device_id(), r.source_path(), r.target_path(), r.combine(), r.prefer());
      if (!started) return sendError(id, kCodeInvalidArgument, started.error().message());
      resp.mutable_git_sync_start_result()->set_session_id(*started);
      return send(resp);
    }
    case R::kGitSyncStatus: {
      if (!Sync) return sendError(id, kCodeFeatureDisabled, kSyncOff);
      auto snap = Sync->GitSyncStatus(req.git_sync_status().session_id());
      if (!snap) return sendError(id, kCodeNotFound, "unknown sync session");
      *resp.mutable_git_sync_status_result() = std::move(*snap);
      return send(resp);
    }

    case R::kGitMergeSyncRef: {
      const v1::GitMergeSyncRef& r = req.git_merge_sync_ref();
      if (!r.prefer().empty()) {
        if (r.prefer() != "local" && r.prefer() != "synced")
          return sendError(id, kCodeInvalidArgument, "prefer is local or synced");
        // The user chose a side: the branch is settled with it. A failure
        // of the settle is an answer of its own, never a control error.
        auto settled = svc.SettleSynced(r.path(), r.branch(), r.prefer(), "");
        v1::GitMergeResult& result = *resp.mutable_git_merge_result();
        result.set_base_branch(r.branch());
        if (!settled) {
          result.set_status("error");
          result.set_detail(settled.error().message());
        } else {
          result.set_status("merged");
          result.set_commit(settled->Sha);
          result.set_detail(settled->Outcome);
        }
        return send(resp);
      }
      auto merged = svc.MergeSyncRef(r.path(), r.branch());
      if (!merged) return sendError(id, gitErrCode(merged.error()), merged.error().message());
      if (r.abort_on_conflict() && merged->status() == "conflicts") {
        // The target stays as it was; the answer still names the files.
        if (auto out = svc.BackOutSyncMerge(r.path()); !out)
          merged->set_detail("could not back out: " + out.error().message());
        else
          merged->set_detail("both computers changed the same lines; nothing was changed on the target");
      }
      *resp.mutable_git_merge_result() = std::move(*merged);
      return send(resp);
    }

    // Source-host sign-in and repository creation. A device sign-in's
    // progress is always an answer of its own, never an error.
    case R::kGithubRepoCreate: {
      const v1::GitHubRepoCreate& r = req.github_repo_create();
      return answer(svc.GitHubRepoCreate(r.path(), r.name(), r.private_(), r.description()),
                    resp.mutable_github_repo_create_result());
    }
    case R::kGithubAuthStatus:
      *resp.mutable_github_auth_status_result() = svc.GitHubAuthStatus();
      return send(resp);
    case R::kGithubAuthToken:
      return okOrErr(id, svc.GitHubAuthToken(req.github_auth_token().token()));
    case R::kGitAuthDeviceStart:
      return answer(svc.AuthDeviceStart(), resp.mutable_git_auth_device_start_result());
    case R::kGitAuthDeviceFinish:
      *resp.mutable_git_auth_device_finish_result() = svc.AuthDeviceFinish();
      return send(resp);
    case R::kGitAuthLogout:
      return okOrErr(id, svc.AuthLogout());

    // Every git kind has its case above; dispatchGit sends no other here.
    default:
      return sendError(id, kCodeFeatureDisabled, kGitOff);
  }
}

}  // namespace quenlor::ctl
