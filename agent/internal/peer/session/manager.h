// The peer manager: the agent's WebRTC sessions with the user's phone and
// the user's other computers. It takes the signalling envelopes that concern
// sessions, accepts signed offers and answers them at once with a signed
// answer, trickles ICE candidates both ways through the signalling service,
// keeps the table of live sessions and hands every data channel that the
// other side opens to the channel router. It also dials sessions of its own
// to another computer (Dial) and opens channels towards a client
// (OpenChannel of Peer).
//
// Threads: HandleEnvelope runs on the signalling client's reading task, one
// envelope at a time; the WebRTC adapter calls the session callbacks on
// tasks of its own. The manager's lock guards only its session table and is
// never held while a connection is closed, an envelope is sent or a
// signature is checked.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/internal/peer/datachannel.h"
#include "agent/internal/peer/deps.h"
#include "agent/internal/peer/events.h"
#include "agent/internal/peer/session/auth.h"
#include "agent/internal/peer/session/computers.h"
#include "agent/internal/peer/session/freshen.h"
#include "agent/internal/peer/session/gitsync.h"
#include "agent/internal/peer/session/turns.h"
#include "agent/internal/peer/sync.h"
#include "pkg/base/error.h"
#include "pkg/base/log.h"
#include "pkg/base/stop.h"

namespace quenlor::rtc {
class PeerConnection;
struct Config;
}  // namespace quenlor::rtc

namespace quenlor::v1 {
class Answer;
class IceCandidate;
class Offer;
}  // namespace quenlor::v1

namespace quenlor::chats {
struct autonomousPendingTurn;  // an entry of the turn log (agent/internal/chats/turnlog.h)
}  // namespace quenlor::chats

namespace quenlor::peer {

/// Serves a channel that the other side of a session opened: the router's
/// function (the same type as LocalRouter), given the session as opener and
/// the session's logger.
using ChannelRoute = std::function<void(DataChannelPtr ch, std::shared_ptr<ChannelOpener> opener, base::Logger log)>;

/// Makes a peer connection; rtc::NewPeerConnection by default.
using ConnectionFactory = std::function<base::Result<std::shared_ptr<rtc::PeerConnection>>(const rtc::Config&)>;

/// Settings of the manager; the defaults are the product's.
struct ManagerOptions {
  /// Where the channels that the other side opens go; without one they are
  /// closed as unknown.
  ChannelRoute route;
  /// The service-corrected clock that offers and answers are stamped and
  /// checked with (netclock's when empty), and the local clock of the nonce
  /// memory (the system clock when empty).
  TimeSource now;
  TimeSource local;
  /// Makes the peer connections (tests keep their candidates on loopback).
  ConnectionFactory connect;
  /// How long OpenChannel waits for a channel to open.
  std::chrono::milliseconds open_wait{15000};
  /// How long Dial waits for its channel once the offer is sent.
  std::chrono::milliseconds dial_wait{45000};
  /// Channels the other side of one session may hold open at once; every
  /// TCP connection through a forward is a channel of its own, so this is
  /// generous. Beyond it a new channel is closed with a warning.
  size_t max_channels = 1024;
  /// Bytes that may wait in a channel of the other side's for it to read;
  /// a send beyond this closes the channel. Framed writers wait at 4 MiB,
  /// so only a client that stopped reading reaches it.
  uint64_t max_send_buffer = 16u << 20;
  /// Where the manager's own events ("sync", "gitChanged") go: every local
  /// client and every peer. Without it they go nowhere.
  std::shared_ptr<Events> events;
};

class Manager;

/// One WebRTC session. Opens channels towards the client on it.
class Peer : public ChannelOpener, public std::enable_shared_from_this<Peer> {
 public:
  Peer(std::string session_id, std::string remote, std::shared_ptr<rtc::PeerConnection> pc, base::Logger log,
       bool from_agent, bool dialled, std::chrono::milliseconds open_wait);
  ~Peer() override;

  const std::string& SessionID() const { return session_id_; }
  /// The other side's device id.
  const std::string& Remote() const { return remote_; }
  /// The session came from another computer of the user.
  bool FromAgent() const { return from_agent_; }
  /// The session was dialled by this agent.
  bool Dialled() const { return dialled_; }
  const base::Logger& Log() const { return log_; }

  /// Opens a channel (ordered, reliable) and waits for it to open: the
  /// creation's error unchanged, or "data channel %q did not open within
  /// %s". The wait does not end early when the session closes.
  base::Result<DataChannelPtr> OpenChannel(std::string_view label) override;

 private:
  friend class Manager;

  /// Ends a dialler's wait; the first result wins.
  void deliver(base::Status result);
  /// Waits up to d for the dial's result; nullopt when none came.
  std::optional<base::Status> waitDial(std::chrono::milliseconds d);
  /// Adds a remote candidate; a failure is only logged.
  void addCandidate(const std::string& candidate, const std::string& sdp_mid, uint32_t sdp_mline_index);
  /// Sends a local candidate, or keeps it until the offer is out (the
  /// other side drops candidates of a session it has not heard of).
  void localCandidate(v1::Envelope env, const std::function<base::Status(const v1::Envelope&)>& send);
  /// The offer is out: sends the local candidates kept so far.
  void offerSent(const std::function<base::Status(const v1::Envelope&)>& send);
  /// Closes the connection (once).
  void close();

  const std::string session_id_;
  const std::string remote_;
  const std::shared_ptr<rtc::PeerConnection> pc_;
  const base::Logger log_;
  const bool from_agent_;
  const bool dialled_;
  const std::chrono::milliseconds open_wait_;

  std::mutex mu_;  // guards the fields below
  std::condition_variable dialCv_;
  std::optional<base::Status> dialResult_;
  bool offerSent_;
  std::vector<v1::Envelope> localPending_;
  bool closed_ = false;

  /// Channels the other side holds open now; shared with their close callbacks.
  std::shared_ptr<std::atomic<size_t>> open_channels_ = std::make_shared<std::atomic<size_t>>(0);
};

/// The peer manager. Make it with NewManager. Thread-safe.
class Manager : public SyncService, public std::enable_shared_from_this<Manager> {
 public:
  Manager(Deps deps, ManagerOptions options);
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  /// Handles one envelope of the signalling websocket that the daemon does
  /// not take itself. Runs on the signalling client's reading task.
  void HandleEnvelope(const v1::Envelope& env);

  /// Sessions in the table.
  size_t LivePeerCount();

  /// Ends every session.
  void Close();

  /// A dialled session and its first channel, open.
  struct Dialled {
    std::shared_ptr<Peer> peer;
    DataChannelPtr channel;
  };
  /// Opens a session to another computer of the user with a first channel
  /// of the label, and waits until that channel is open (up to dial_wait
  /// after the offer is sent). The purpose "gitsync" is sent for labels that
  /// begin "gitsync-". The caller closes the session with closePeer.
  base::Result<Dialled> Dial(std::string_view target, std::string_view label);

  /// Removes the session from the table and closes it ("closing peer" with
  /// the reason); nothing when it is not there.
  void closePeer(std::string_view session_id, std::string_view reason);
  /// Removes the table entry only while it still holds this very session,
  /// and only then closes its connection.
  void removePeer(std::string_view session_id, const Peer* peer);
  /// The session in the table under the id, or null.
  std::shared_ptr<Peer> peer(std::string_view session_id);

  /// Accepts an offer; the error is what the other side gets in its
  /// "offer_failed" session error.
  base::Status handleOffer(const v1::Offer& offer);
  /// Applies an answer to a dialled session.
  base::Status handleAnswer(const v1::Answer& answer);
  void handleCandidate(const v1::IceCandidate& candidate);

  // ---- computer sync (gitsync*.cpp, gitwatch.cpp, computers.cpp) ----

  base::Result<std::string> StartGitSync(std::string_view to_device_id, std::string_view source_path,
                                         std::string_view target_path, bool combine,
                                         std::string_view prefer) override;
  std::optional<v1::GitSyncStatusResult> GitSyncStatus(std::string_view session_id) override;
  void watchGit(const std::string& path) override;
  void serveGitSyncChannel(DataChannelPtr ch, std::shared_ptr<ChannelOpener> opener) override;
  void serveGitBundleChannel(DataChannelPtr ch) override;

  /// The target's side of a "gitsync-<id>" channel: a responder with its
  /// temporary bundle file, stored under the id; null when git is off (the
  /// channel is closed) or the temporary file cannot be made (the channel
  /// got an "error").
  std::shared_ptr<gitSyncResponder> acceptGitSync(DataChannelPtr ch, std::string_view id,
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

  /// Publishes the event to the local clients and, when to_peers, to the peers.
  void publish(std::string_view kind, const nlohmann::ordered_json& data, bool to_peers);
  /// The agent's configuration folder (that of the notify socket); "" without one.
  std::string configDir() const;
  const Deps& deps() const { return deps_; }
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

  // ---- turns the agent starts by itself (turns.cpp) ----

  /// Starts, defers or refuses one wake; every outcome is in the result.
  AutonomousResult StartAutonomousTurn(AutonomousRequest req);
  /// The extra environment of an agent-started turn at the depth.
  std::vector<std::string> autonomousEnv(const base::Logger& log, int64_t depth);
  /// Brings back a chat workspace the clean-up removed and notes its use.
  void prepareWorkspace(const std::function<base::Result<std::string>(const std::string&)>& locate,
                        const std::string& path);
  /// The folder resolver of autonomous turns (nothing without the files
  /// service: the turn runs in the agent's own folder).
  std::function<base::Result<std::string>(const std::string&)> autonomousResolveCwd(const base::Logger& log);
  /// An automation's AI run (triggered.cpp); every outcome is in the result.
  TriggeredTurnResult StartTriggeredTurn(TriggeredTurnSpec spec);
  /// A texted message as a new turn of its chat; every outcome is in the result.
  TextTurnResult StartTextTurn(TextTurnSpec spec);
  /// The project's absolute folder, prepared for the turn.
  base::Result<std::string> triggeredCwd(const std::string& folder, const base::Logger& log);
  /// The chat worktree (path under the files root, absolute folder, branch);
  /// all empty when the turn runs in the project itself.
  struct chatWorktree {
    std::string rel, abs, branch;
  };
  chatWorktree ensureAutomationWorktree(const std::string& project_abs, const std::string& chat_id,
                                        const base::Logger& log);
  /// Adds a turn just started to the turn log in dir, with its project as
  /// the phone names it and its chat worktree.
  void recordStartedTurn(const std::string& dir, chats::autonomousPendingTurn turn, const std::string& project_abs,
                         const chatWorktree& wt);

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
  /// Dials the device with the label unless the deadline comes first ("could
  /// not reach the computer in time"); a dial that succeeds after that
  /// closes its session with abandon_reason.
  base::Result<Dialled> dialBefore(std::chrono::steady_clock::time_point deadline, const std::string& device_id,
                                   const std::string& label, std::string_view abandon_reason);
  /// Runs fn on a task of its own, counted until it ends.
  void spawnSync(std::function<void()> fn);

  std::shared_ptr<freshenState> freshen_ = std::make_shared<freshenState>();
  struct taskCount {
    std::mutex mu;
    std::condition_variable cv;
    int running = 0;
  };
  std::shared_ptr<taskCount> syncTasks_ = std::make_shared<taskCount>();

 private:
  /// Hands the task registry its helper-script folder, the API address and
  /// the verify script locator.
  void shareTaskSettings();
  /// A connection for a session; to_agent when the far side is another
  /// computer's agent (our own stack).
  base::Result<std::shared_ptr<rtc::PeerConnection>> newConnection(bool to_agent);
  base::Status send(const v1::Envelope& env);
  void installCommon(const std::shared_ptr<Peer>& p);
  void incomingChannel(const std::shared_ptr<Peer>& p, DataChannelPtr ch);
  void filePeer(const std::shared_ptr<Peer>& p);

  Deps deps_;
  ManagerOptions opts_;
  base::Logger log_;
  Auth auth_;

  std::mutex mu_;  // guards peers_
  std::map<std::string, std::shared_ptr<Peer>, std::less<>> peers_;

  // ---- computer sync ----
  struct gitWatch {
    std::chrono::steady_clock::time_point asked;
  };
  void runInitiator(std::shared_ptr<syncState> st, std::string id, std::string to, std::string source,
                    std::string target, bool combine, std::string prefer);
  void runGitWatch(std::string path);

  std::mutex syncMu_;  // guards syncSessions_ and responders_
  std::map<std::string, std::shared_ptr<syncState>, std::less<>> syncSessions_;
  std::map<std::string, std::shared_ptr<gitSyncResponder>, std::less<>> responders_;
  std::mutex gitWatchMu_;  // guards gitWatches_, every watch's asked and gitWatchStop_
  std::condition_variable gitWatchCv_;
  bool gitWatchStop_ = false;
  int gitWatchThreads_ = 0;  // watch threads running; Close waits for none
  std::map<std::string, gitWatch, std::less<>> gitWatches_;
};

/// Points the git service's two computer-sync hooks at the manager (held
/// weakly): a new chat branch from a project's base first freshens the base,
/// waiting at most wait, and merged chat work saved on a base is hinted to
/// the other computers and pushed online.
void InstallSyncHooks(git::Service& git, const std::shared_ptr<Manager>& manager, std::chrono::nanoseconds wait);

/// Settings of the repository watch: the polling interval and how long a
/// watch outlives the latest status request. Tests shorten them.
extern std::chrono::milliseconds gitWatchEvery;
extern std::chrono::milliseconds gitWatchFor;

/// A new manager. deps is copied: the identity signs, Signal carries the
/// envelopes and its ICE servers, Resolver holds the other devices' keys
/// (none known when absent), Log is the manager's logger.
std::shared_ptr<Manager> NewManager(Deps deps, ManagerOptions options = {});

/// A fresh session id: 16 random bytes as 32 lower-case hexadecimal characters.
base::Result<std::string> newSessionID();

}  // namespace quenlor::peer
