// The request groups: which body kinds each group takes, behind which gate.
// Every kind belongs to exactly one group. A group whose service is missing
// answers through its gate (code 5); a kind whose handler this build does
// not have yet is answered as unknown.
#include "agent/internal/ctl/ctl.h"

#include "quenlor/v1/control.pb.h"

namespace quenlor::ctl {

using R = v1::CtlRequest;

bool Ctl::dispatchTerminal(uint64_t id, const R& req) {
  switch (req.body_case()) {
    case R::kTerminalCreate:
    case R::kTerminalAttach:
    case R::kTerminalList:
    case R::kTerminalKill:
    case R::kTerminalResize:
    case R::kTerminalDetach:
    case R::kTerminalSearch:
    case R::kTerminalOpenOnComputer:
    case R::kHerdrAction:
      terminal(id, [&] {
        if (!Term) return sendError(id, kCodeFeatureDisabled, "terminal feature is disabled on this agent");
        handleTerminal(id, req);
      });
      return true;
    default:
      return false;
  }
}

bool Ctl::dispatchFiles(uint64_t id, const R& req) {
  switch (req.body_case()) {
    case R::kFilesList:
    case R::kFilesStat:
    case R::kFilesRead:
    case R::kFilesMkdir:
    case R::kFilesWrite:
    case R::kFilesRemove:
      files(id, [&] { handleFiles(id, req); });
      return true;
    default:
      return false;
  }
}

bool Ctl::dispatchEmulators(uint64_t id, const R& req) {
  switch (req.body_case()) {
    case R::kEmulatorList:
    case R::kEmulatorStart:
    case R::kEmulatorStop:
    case R::kEmulatorListAvds:
    case R::kEmulatorOsList:
    case R::kEmulatorOsDownload:
    case R::kEmulatorOsProgress:
    case R::kEmulatorInput:
    case R::kEmulatorKey:
      emulators(id, [&] { handleEmulators(id, req); });
      return true;
    case R::kPhysicalDeviceList:
      physicalDevices(id, [&] { handlePhysicalDevices(id); });
      return true;
    default:
      return false;
  }
}

bool Ctl::dispatchGit(uint64_t id, const R& req) {
  switch (req.body_case()) {
    case R::kGitStatus:
      // The watch keeps the repository's changes coming to the events
      // channels while status requests come; it starts even with the gate shut.
      if (GitWatch) GitWatch(req.git_status().path());
      [[fallthrough]];
    case R::kGitLog:
    case R::kGitBranches:
    case R::kGitDiff:
    case R::kGitIncoming:
    case R::kGitLineStats:
      // Long reads: answered from a worker, in any order.
      gitAsync(id, [this, id, req] { handleGit(id, req); });
      return true;
    case R::kGitInit:
    case R::kGitRemoteList:
    case R::kGitRemoteAdd:
    case R::kGitRemoteRemove:
    case R::kGitAdd:
    case R::kGitCommitCreate:
    case R::kGitFetch:
    case R::kGitPull:
    case R::kGitPush:
    case R::kGithubRepoCreate:
    case R::kGithubAuthStatus:
    case R::kGithubAuthToken:
    case R::kGitAuthDeviceStart:
    case R::kGitAuthDeviceFinish:
    case R::kGitAuthLogout:
    case R::kGitCommitFiles:
    case R::kGitCheckout:
    case R::kGitBranchDelete:
    case R::kGitUnstage:
    case R::kGitDiscard:
    case R::kGitSyncStart:
    case R::kGitSyncStatus:
    case R::kGitWorktreeAdd:
    case R::kGitWorktreeList:
    case R::kGitWorktreeRemove:
    case R::kGitEnsureReady:
    case R::kGitMergeToBase:
    case R::kGitMergeContinue:
    case R::kGitMergeAbort:
    case R::kGitResolveConflict:
    case R::kGitMergeSyncRef:
    case R::kGitRevertCommit:
    case R::kGitRestoreVersion:
      // In place, one at a time and in order on this channel.
      gitGate(id, [&] { handleGit(id, req); });
      return true;
    default:
      return false;
  }
}

bool Ctl::dispatchSystem(uint64_t id, const R& req) {
  switch (req.body_case()) {
    case R::kSystemInfo:
      handleSystemInfo(id);
      return true;
    case R::kDesktopApprovalsGet:
      handleDesktopApprovals(id, nullptr);
      return true;
    case R::kDesktopApprovalsSet:
      handleDesktopApprovals(id, &req.desktop_approvals_set());
      return true;
    case R::kDesktopUpdate:
      handleDesktopUpdate(id, req.desktop_update());
      return true;
    case R::kAutonomousGet:
      sendAutonomousConfig(id);
      return true;
    case R::kAutonomousSet:
      handleAutonomousSet(id, req.autonomous_set());
      return true;
    case R::kAutonomousPending:
      handleAutonomousPending(id, req.autonomous_pending());
      return true;
    case R::kDiskCleanupScan:
      handleDiskCleanupScan(id);
      return true;
    case R::kDiskCleanupRun:
      handleDiskCleanupRun(id, req.disk_cleanup_run());
      return true;
    default:
      return false;
  }
}

// dispatchProject is in ctl_project.cpp.

// dispatchPublish is in ctl_publish.cpp.

}  // namespace quenlor::ctl
