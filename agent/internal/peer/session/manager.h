// The peer manager: the agent's WebRTC sessions with the user's phone and
// the user's other computers. It takes the signalling envelopes that concern
// sessions, accepts signed offers and answers them at once with a signed
// answer, trickles ICE candidates both ways through the signalling service,
// keeps the table of live sessions and hands every data channel that the
// other side opens to the channel router. It also dials sessions of its own
// to another computer for the services beside it (the Dialler seam) and
// opens channels towards a client (OpenChannel of Peer).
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
#include <thread>
#include <vector>

#include "agent/internal/peer/datachannel.h"
#include "agent/internal/peer/deps.h"
#include "agent/internal/peer/dial.h"
#include "agent/internal/peer/session/auth.h"
#include "pkg/base/error.h"
#include "pkg/base/log.h"
#include "pkg/base/stop.h"
#include "pkg/base/threads.h"

namespace quenlor::rtc {
class PeerConnection;
struct Config;
}  // namespace quenlor::rtc

namespace quenlor::v1 {
class Answer;
class IceCandidate;
class Offer;
}  // namespace quenlor::v1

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
  /// The label prefixes of the channels that another computer's agent may
  /// open (the services that serve other computers register theirs through
  /// the daemon); every other channel from an agent is refused. None by
  /// default.
  std::vector<std::string> agent_labels;
};

class Manager;

/// One WebRTC session. Opens channels towards the client on it.
class Peer : public RemoteSession, public std::enable_shared_from_this<Peer> {
 public:
  Peer(std::string session_id, std::string remote, std::shared_ptr<rtc::PeerConnection> pc, base::Logger log,
       bool from_agent, bool dialled, std::chrono::milliseconds open_wait);
  ~Peer() override;

  const std::string& SessionID() const override { return session_id_; }
  /// The other side's device id.
  const std::string& Remote() const override { return remote_; }
  /// The session came from another computer of the user.
  bool FromAgent() const override { return from_agent_; }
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
  /// Raised when the session closes: ends its emulator video stream.
  const base::Stop videoCancel_;

  /// Channels the other side holds open now; shared with their close callbacks.
  std::shared_ptr<std::atomic<size_t>> open_channels_ = std::make_shared<std::atomic<size_t>>(0);
};

/// The peer manager. Make it with NewManager. Thread-safe.
class Manager : public Dialler, public std::enable_shared_from_this<Manager> {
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

  /// Opens a session to another computer of the user with a first channel
  /// of the label, and waits until that channel is open (up to dial_wait
  /// after the offer is sent). A purpose other than "" goes into the offer.
  /// The caller closes the session with Hangup (closePeer).
  base::Result<Dialled> Dial(std::string_view target, std::string_view label, std::string_view purpose) override;
  /// closePeer for the services that dial.
  void Hangup(std::string_view session_id, std::string_view reason) override;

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

 private:
  /// A connection for a session; the stack's records carry the session's id.
  base::Result<std::shared_ptr<rtc::PeerConnection>> newConnection(std::string_view session_id);
  base::Status send(const v1::Envelope& env);
  void installCommon(const std::shared_ptr<Peer>& p);
  void incomingChannel(const std::shared_ptr<Peer>& p, DataChannelPtr ch);
  void filePeer(const std::shared_ptr<Peer>& p);
  /// Sends the emulator's screen on the session when its offer asks for
  /// video; a failure is only logged.
  void startVideo(const std::shared_ptr<Peer>& p);

  Deps deps_;
  ManagerOptions opts_;
  base::Logger log_;
  Auth auth_;

  std::mutex mu_;  // guards peers_
  std::map<std::string, std::shared_ptr<Peer>, std::less<>> peers_;
  /// The sessions' video streams: each on a thread of its own, joined when
  /// it has ended (at the next start) or when the manager closes.
  base::ThreadSet video_;

};

/// A new manager. deps is copied: the identity signs, Signal carries the
/// envelopes and its ICE servers, Resolver holds the other devices' keys
/// (none known when absent), Log is the manager's logger.
std::shared_ptr<Manager> NewManager(Deps deps, ManagerOptions options = {});

}  // namespace quenlor::peer
