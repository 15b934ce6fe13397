// The git group of the control service: each kind is one call of the git
// service, answered with the service's result as it comes back, or with an
// error whose code comes from the git mapping (kinds with a result) or from
// errCode (kinds answered with ok). Nothing here runs git itself.
#include <string>
#include <vector>

#include "agent/internal/git/git.h"
#include "agent/internal/peer/ctl/ctl.h"
#include "quenlor/v1/control.pb.h"

namespace quenlor::peer {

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
    case R::kGitRevertCommit: {
      const v1::GitRevertCommit& r = req.git_revert_commit();
      return answer(svc.RevertCommit(r.path(), r.commit()), resp.mutable_git_commit_result());
    }
    case R::kGitRestoreVersion: {
      const v1::GitRestoreVersion& r = req.git_restore_version();
      return answer(svc.RestoreVersion(r.path(), r.commit(), r.message()), resp.mutable_git_commit_result());
    }

    // Computer sync needs the peer manager's sync service, which this
    // agent does not have.
    case R::kGitSyncStart:
    case R::kGitSyncStatus:
      return sendError(id, kCodeFeatureDisabled, kSyncOff);

    case R::kGitMergeSyncRef: {
      const std::string& prefer = req.git_merge_sync_ref().prefer();
      if (!prefer.empty() && prefer != "local" && prefer != "synced")
        return sendError(id, kCodeInvalidArgument, "prefer is local or synced");
      // Settling and merging synced refs are not operations of this
      // build's git service: answered as without one.
      return sendError(id, kCodeFeatureDisabled, kGitOff);
    }

    // Kinds whose operation this build's git service does not have yet are
    // answered as an agent without a git service answers them.
    default:
      return sendError(id, kCodeFeatureDisabled, kGitOff);
  }
}

}  // namespace quenlor::peer
