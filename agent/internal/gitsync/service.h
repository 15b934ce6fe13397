// Package gitsync: project sync between the user's computers. Explicit
// pushes of a project to another computer (and their status for the
// screens), the serving side of pushes, branch pulls and save hints that
// other computers send, the automatic sync that keeps a project's base
// fresh before a chat branches from it, hints the other computers after a
// save and pushes the base online, and the repository change watch that
// status requests keep alive.
//
// It talks to the other computers over sessions of its own, opened through
// the peer layer's dialler, and serves the "gitsync-"/"gitbundle-" channels
// that the router hands it. It depends on the peer layer only for the
// dialler and the channel types, never on the peer manager or its
// sessions; everything else (the git services, the files root, the
// configuration folder, where events and notifications go) comes in
// through Deps.
//
// Threads: every exchange, pull, hint and freshen runs on a task of its
// own; the service's locks guard only its tables and are never held while
// a channel is read or a session is dialled.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/internal/gitsync/computers.h"
#include "agent/internal/gitsync/freshen.h"
#include "agent/internal/gitsync/gitsync.h"
#include "agent/internal/gitsync/sync.h"
#include "agent/internal/peer/datachannel.h"
#include "agent/internal/peer/dial.h"
#include "pkg/base/error.h"
#include "pkg/base/log.h"
#include "pkg/base/stop.h"
#include "pkg/base/threads.h"

namespace quenlor::files {
class Service;  // the files root service (agent/internal/files/files.h)
}  // namespace quenlor::files

namespace quenlor::gitsync {

/// Publishes an event of a kind with its data to every local client and
/// every peer.
using PublishFunc = std::function<void(std::string_view kind, const nlohmann::ordered_json& data)>;
/// Sends a push notification to the user's phone: title, body, link, dedupe key.
using PushFunc = std::function<void(std::string_view title, std::string_view body, std::string_view link,
                                    std::string_view dedupe_key)>;

/// What the daemon hands to the computer sync; copied. Every field is
/// optional: what is absent switches its part off.
struct Deps {
  /// Opens the sessions to the other computers; without one no other
  /// computer is reached.
  std::shared_ptr<peer::Dialler> Dialler;
  /// The git service over the files root; absent when the git feature is
  /// off (pushes are refused and sync channels closed).
  std::shared_ptr<git::Service> Git;
  /// The git service of the personal store in the configuration folder;
  /// absent without one (the store is then reached through Git).
  std::shared_ptr<git::Service> UserStoreGit;
  /// The files root service, which names the projects; absent: no automatic
  /// sync.
  std::shared_ptr<files::Service> Files;
  /// The agent's configuration folder: the automatic-sync settings and the
  /// sync status live there, the personal store below it; "" without one.
  std::string ConfigDir;
  /// Where "sync" and "gitChanged" go; without it they go nowhere.
  PublishFunc Publish;
  /// Where the clash notice goes.
  PushFunc Push;
  /// The service's address and this computer's token and id, for the list
  /// of the user's other computers. DeviceToken is a secret: never logged.
  std::string APIURL;
  std::string DeviceToken;
  std::string DeviceID;
  base::Logger Log;
};

/// The computer sync. Make it with NewService. Thread-safe.
class Service : public SyncService, public std::enable_shared_from_this<Service> {
 public:
  explicit Service(Deps deps);
  ~Service() override;
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  /// Ends the repository watches and waits for each pass that is running,
  /// so none outlives the agent's shutdown. Later watch requests start none.
  void Close();

  // ---- explicit pushes and the serving side (gitsync*.cpp, gitwatch.cpp) ----

  base::Result<std::string> StartGitSync(std::string_view to_device_id, std::string_view source_path,
                                         std::string_view target_path, bool combine,
                                         std::string_view prefer) override;
  std::optional<v1::GitSyncStatusResult> GitSyncStatus(std::string_view session_id) override;
  void watchGit(const std::string& path) override;
  void serveGitSyncChannel(peer::DataChannelPtr ch, std::shared_ptr<peer::ChannelOpener> opener) override;
  void serveGitBundleChannel(peer::DataChannelPtr ch) override;

  /// The target's side of a "gitsync-<id>" channel: a responder with its
  /// temporary bundle file, stored under the id; null when git is off (the
  /// channel is closed) or the temporary file cannot be made (the channel
  /// got an "error").
  std::shared_ptr<gitSyncResponder> acceptGitSync(peer::DataChannelPtr ch, std::string_view id,
                                                  std::string_view from_device);
  /// Serves one exchange to its end (push, pull or save hint by its first
  /// message); always removes the responder and its folder.
  void serveGitSync(std::shared_ptr<gitSyncResponder> r, std::string id);
  /// The responder waiting under the id, or null.
  std::shared_ptr<gitSyncResponder> responder(std::string_view id);
  /// The serving side of a pull and of a save hint, handed the first message.
  void servePull(gitSyncResponder& r, const syncMsg& req);
  void serveHint(gitSyncResponder& r, const syncMsg& req);
  /// Pulls branch of the other computer's remote_path into ref (which must
  /// begin "refs/quenlor-pull/") of this computer's path, before the
  /// deadline. True when the other computer had nothing new.
  base::Result<bool> pullFromPeer(std::chrono::steady_clock::time_point deadline, std::string_view device_id,
                                  std::string_view path, std::string_view remote_path, std::string_view branch,
                                  std::string_view ref);

  /// The personal store's git service and its request path. On the source
  /// the store is made and its changes committed first.
  struct storeRef {
    std::shared_ptr<git::Service> svc;
    std::string path;
  };
  base::Result<storeRef> userStore(bool source);
  /// Brings the target's settled version of the branch back to the source
  /// path; the sentence for the user.
  std::string bringBack(std::string_view device, std::string_view source_path, std::string_view target_path,
                        std::string_view branch, std::string_view sha);

  /// The user's other computers that the service sees online now.
  base::Result<std::vector<computer>> otherComputers(const base::Stop& ctx);
  /// Automatic sync is on for the project on this computer.
  bool AutoSyncEnabled(std::string_view project);
  /// Records or clears the project's sync status after a fast-forward.
  void recordSyncStatus(std::string_view rel, std::string_view repo_abs, std::string_view outcome,
                        std::string_view source, int ahead);
  /// Tells the phone once per other tip that two computers both saved changes.
  void pushSyncClash(std::string_view rel, std::string_view source, std::string_view other_tip);

  /// What this service remembers of the other computers, and the pulls
  /// that pushes to this computer granted.
  ComputerMemory& computerMemory() { return computers_; }
  PullGrants& pullGrants() { return grants_; }

  /// Publishes the event to the local clients and the peers.
  void publish(std::string_view kind, const nlohmann::ordered_json& data);
  /// The agent's configuration folder; "" without one.
  std::string configDir() const;
  const base::Logger& log() const { return log_; }

  // ---- base freshening, branch pulls and save hints (freshen.cpp, pull.cpp, hint.cpp) ----

  /// Freshens the project whose main checkout is repo_abs from the user's
  /// other computers (then its online repository), waiting at most wait;
  /// the run goes on in the background after that but no longer moves the
  /// base. Nothing happens unless automatic sync is on for the project.
  void FreshenBase(const std::string& repo_abs, std::chrono::nanoseconds wait);
  /// The git service's hook after merged chat work was saved on the base
  /// checkout: hints the other computers and pushes the base online.
  void MirrorBase(const std::string& base_abs, const std::string& branch);
  /// Freshens every project with automatic sync on, one after another, after
  /// a short pause; ends early once stop is raised.
  void CatchUp(const base::Stop& stop = base::Stop());
  /// Fast-forwards a chat worktree's branch to the base branch; the outcome
  /// word, "skipped: " + an error, or "" without git or base branch.
  std::string FreshenWorktree(std::string_view worktree_rel, std::string_view base_branch);
  /// Hints every other online computer that the branch of the project was saved.
  void HintOthers(const std::string& rel, const std::string& branch);
  /// The result of the project's latest freshen run once it ended; nullopt
  /// while none ended.
  std::optional<FreshenResult> latestFreshen(std::string_view rel);
  /// Waits until no background task of the freshens, pulls and hints runs;
  /// false after the limit.
  bool waitSyncIdle(std::chrono::milliseconds limit);

 private:
  FreshenResult freshen(const std::string& rel, const std::string& repo_abs, freshenRun& run);
  void applyFetched(const std::string& rel, const std::string& repo_abs);
  void applyNow(const std::string& rel, const std::string& repo_abs);
  bool applyFreshen(const std::string& rel, const std::string& repo_abs, const std::string& branch,
                    const std::string& best, int ahead, const std::string& source, freshenRun* run,
                    const base::Logger& log, FreshenResult& res);
  void noteDiverged(const std::string& rel, const std::string& repo_abs, const std::string& branch,
                    const std::string& dref, const std::string& dsha, int n, const base::Logger& log,
                    FreshenResult& res);
  /// The source of a pull ref as the sync status names it: "remote:" + name
  /// for a ref of one of the repository's remotes, else the device id.
  std::string sourceOfRef(const std::string& repo_abs, const std::string& ref, const std::string& branch);
  void pushOnline(const std::string& base_abs, const std::string& branch);
  base::Status sendHint(std::chrono::steady_clock::time_point deadline, const std::string& device_id,
                        const std::string& path, const std::string& branch);
  void prefetch(const std::string& device, const std::string& path, const std::string& branch);
  /// Dials the device with the sync purpose and a first channel of the
  /// label; "no other computer can be reached" without a dialler.
  base::Result<peer::Dialled> dial(std::string_view device_id, std::string_view label);
  /// Ends a session that dial made.
  void hangup(std::string_view session_id, std::string_view reason);
  /// Dials the device with the label unless the deadline comes first ("could
  /// not reach the computer in time"); a dial that succeeds after that
  /// closes its session with abandon_reason.
  base::Result<peer::Dialled> dialBefore(std::chrono::steady_clock::time_point deadline,
                                         const std::string& device_id, const std::string& label,
                                         std::string_view abandon_reason);
  /// Runs fn on a task of its own, counted until it ends.
  void spawnSync(std::function<void()> fn);

  struct gitWatch {
    std::chrono::steady_clock::time_point asked;
  };
  void runInitiator(std::shared_ptr<syncState> st, std::string id, std::string to, std::string source,
                    std::string target, bool combine, std::string prefer);
  void runGitWatch(std::string path);

  Deps deps_;
  base::Logger log_;
  ComputerMemory computers_;
  PullGrants grants_;

  std::shared_ptr<freshenState> freshen_ = std::make_shared<freshenState>();
  struct taskCount {
    std::mutex mu;
    std::condition_variable cv;
    int running = 0;
  };
  std::shared_ptr<taskCount> syncTasks_ = std::make_shared<taskCount>();

  std::mutex syncMu_;  // guards syncSessions_, responders_, earlyBundles_ and endedExchanges_
  std::map<std::string, std::shared_ptr<syncState>, std::less<>> syncSessions_;
  std::map<std::string, std::shared_ptr<gitSyncResponder>, std::less<>> responders_;
  /// Bundle channels that came before their exchange's control channel, by
  /// id, until that channel comes or they close: channels opened one after
  /// the other may arrive in either order.
  std::map<std::string, peer::DataChannelPtr, std::less<>> earlyBundles_;
  /// The ids of the last exchanges served to their end, oldest first: a
  /// bundle channel for one of them comes too late and is closed.
  std::deque<std::string> endedExchanges_;
  std::mutex gitWatchMu_;  // guards gitWatches_, every watch's asked and gitWatchStop_
  std::condition_variable gitWatchCv_;
  bool gitWatchStop_ = false;
  std::map<std::string, gitWatch, std::less<>> gitWatches_;
  base::ThreadSet gitWatchThreads_;  // the watches; Close joins them (last, so it goes first)
};

/// A new computer sync service over deps.
std::shared_ptr<Service> NewService(Deps deps);

/// Points the git service's two computer-sync hooks at the service (held
/// weakly): a new chat branch from a project's base first freshens the base,
/// waiting at most wait, and merged chat work saved on a base is hinted to
/// the other computers and pushed online.
void InstallSyncHooks(git::Service& git, const std::shared_ptr<Service>& sync, std::chrono::nanoseconds wait);

/// Settings of the repository watch: the polling interval and how long a
/// watch outlives the latest status request. Tests shorten them.
extern std::chrono::milliseconds gitWatchEvery;
extern std::chrono::milliseconds gitWatchFor;

}  // namespace quenlor::gitsync
