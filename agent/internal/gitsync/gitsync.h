// Git sync between two of the user's computers: the source's push record
// (syncState), the target's side of one exchange (gitSyncResponder), the
// pull grants a push leaves behind, and the texts both sides share.
//
// A push: the source dials the target with "gitsync-<id>", sends "init",
// learns the target's branch tips from "have", bundles only what the target
// lacks, streams the bundle file on "gitbundle-<id>", and waits for
// "result". The target protects its uncommitted work with a snapshot
// commit, fetches the bundle into refs/quenlor-sync/, fast-forwards the
// branch when it can, and settles a diverged branch only when the user asked
// to combine.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "agent/internal/peer/datachannel.h"
#include "agent/internal/gitsync/gitsync_wire.h"
#include "pkg/base/error.h"
#include "quenlor/v1/git.pb.h"

namespace quenlor::git {
class Service;
}

namespace quenlor::gitsync {

class Service;

// ---- push states ----
inline constexpr std::string_view kSyncConnecting = "connecting";
inline constexpr std::string_view kSyncComparing = "comparing";
inline constexpr std::string_view kSyncTransferring = "transferring";
inline constexpr std::string_view kSyncMerging = "merging";
inline constexpr std::string_view kSyncDone = "done";
inline constexpr std::string_view kSyncFailed = "error";

/// The commit message of the snapshot that protects the target's
/// uncommitted work before a push lands.
inline constexpr std::string_view kSnapshotBeforeSync = "quenlor: snapshot before sync";
/// The commit message of the personal store's snapshot on the source.
inline constexpr std::string_view kUserStoreSnapshot = "quenlor: personal memory & skills";

/// How long a push's pull grant lets the pushing computer pull the path back.
inline constexpr std::chrono::seconds kPullGrantFor{600};
/// Overall limit of bringing a settled version back to the source.
inline constexpr std::chrono::seconds kBringBackWait{120};

/// The record of one push started on this computer. Thread-safe.
class syncState {
 public:
  explicit syncState(std::function<void()> on_change) : onChange_(std::move(on_change)) {
    state_ = std::string(kSyncConnecting);
  }
  /// Moves to the state (not once done).
  void set(std::string_view state);
  /// Ends in "error" with the sentence.
  void fail(std::string_view message);
  /// Ends in "done".
  void finish(bool ok, std::string_view outcome, std::string_view detail, std::vector<std::string> files);
  /// Stores the commit lists of the result; no event.
  void setLists(std::vector<std::string> only_source, std::vector<std::string> only_target);
  v1::GitSyncStatusResult snapshot() const;

 private:
  void changed();
  mutable std::mutex mu_;
  std::string state_;
  bool done_ = false;
  bool ok_ = false;
  std::string outcome_, detail_, errMsg_;
  std::vector<std::string> files_, onlySource_, onlyTarget_;
  const std::function<void()> onChange_;
};

/// The target's side of one exchange, from the arrival of its control
/// channel to the end of serveGitSync. The bundle channel's callbacks touch
/// only the bundle file, writeErr, the byte count and the two signals; the
/// serving task reads writeErr after bytesDone.
struct gitSyncResponder : std::enable_shared_from_this<gitSyncResponder> {
  Service* m = nullptr;
  std::shared_ptr<syncConn> ctl;
  std::string dir;         ///< the temporary folder "quenlor-sync-in-*"
  std::string bundlePath;  ///< dir + "/in.bundle"
  std::string peerDevice;  ///< the other computer, when its agent opened the session; else ""

  std::mutex mu;  // guards the fields below
  std::condition_variable cv;
  std::FILE* bundleF = nullptr;
  std::string writeErr;       ///< the first write failure
  int64_t received = 0;       ///< bytes taken from the bundle channel
  int64_t cap = kSyncBundleMax;  ///< more bytes than this set writeErr to kSyncTooLarge and are dropped
  bool bytesDone = false;     ///< the bundle channel closed
  bool bundleReady = false;   ///< the bundle channel arrived
  peer::DataChannelPtr bundleCh;

  ~gitSyncResponder();
  /// Takes the bundle channel: raises bundleReady, writes what arrives to
  /// bundleF, raises bytesDone on its close.
  void attachBundle(peer::DataChannelPtr ch);
  /// Waits until the bundle channel closed; false after the limit.
  bool waitBytes(std::chrono::milliseconds limit);
  /// Waits until the bundle channel arrived; false after the limit.
  bool waitReady(std::chrono::milliseconds limit);
  /// Closes the bundle file (once); the close's failure lands in writeErr.
  void closeFile();
};

/// Pull grants: the pushing computer may pull the target path back for
/// kPullGrantFor. An empty device grants nothing. Thread-safe; each
/// computer sync service keeps its own.
class PullGrants {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  /// now: the clock of the grants; the system clock when empty.
  explicit PullGrants(Clock now = {}) : now_(std::move(now)) {}

  void grant(std::string_view device, std::string_view path);
  bool granted(std::string_view device, std::string_view path) const;

 private:
  std::chrono::steady_clock::time_point time() const;

  Clock now_;
  mutable std::mutex mu_;  // guards at_
  std::map<std::string, std::chrono::steady_clock::time_point> at_;
};

/// Makes the personal store's folder (the root of its own git service) a
/// repository on "main" when it is not one yet.
base::Status ensureStoreRepo(const git::Service& svc, const std::string& dir);

/// What settling a diverged project branch gave, as the push reports it.
struct settleOutcome {
  std::string outcome;
  std::string detail;
  std::vector<std::string> files;
  std::string newTip;  ///< "" when the tip did not move
  std::vector<std::string> onlySource, onlyTarget;
};
/// Settles the branch of the project (request path) with the user's
/// preference ("", "source" or "target").
settleOutcome settleSynced(const git::Service& svc, std::string_view target_path, std::string_view branch,
                           std::string_view prefer);

/// The detail sentence of a push outcome on the branch.
std::string syncDetail(std::string_view outcome, std::string_view branch);
/// "a.go, b.go, ..." of a clash: all up to 5, else 5 and "and N more".
std::string clashFileList(const std::vector<std::string>& files);
/// Whether a push with this outcome counts as good.
bool syncOutcomeGood(std::string_view outcome);
/// The subject of a commit as a sync list shows it: automatic snapshots
/// read "Changes that weren't saved yet".
std::string syncSubject(std::string_view subject);

}  // namespace quenlor::gitsync
