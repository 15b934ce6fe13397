// A test phone: a second WebRTC peer in the test process, standing in for
// the user's phone against an agent. It signs in to the service stand-in's
// signalling websocket with a device token of its own, offers sessions to
// the agent signed with its own Ed25519 identity (its public key registered
// at the stand-in, so that the agent pins it through the peer-key endpoint),
// trickles candidates both ways, applies the agent's answer and hands the
// test the data channels: those it opens ("ctl", "events", ...) and those
// the agent opens back ("term-<id>"). On request it spoils its offers (a
// forged signature, a stamp off by some seconds, no signature, no nonce,
// another key) or sends an earlier offer again, so that tests can watch the
// agent refuse them. Candidates are gathered on 127.0.0.1 only.
//
// Thread-safe: every member may be called from any thread. The phone's
// envelopes are handled on its signalling client's reading thread.
#pragma once

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <condition_variable>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/internal/peer/rtc/rtc.h"
#include "pkg/base/error.h"
#include "pkg/base/log.h"
#include "pkg/identity/identity.h"
#include "quenlor/v1/signaling.pb.h"

namespace quenlor::testsupport {

/// The bound of the phone's waits unless a call names another.
inline constexpr std::chrono::milliseconds kPhoneWait{20000};

/// The messages of one data channel, kept for a test that waits for them.
class ChannelInbox {
 public:
  /// Takes over the channel's message and close callbacks.
  static std::shared_ptr<ChannelInbox> Of(const std::shared_ptr<peer::DataChannel>& ch);

  /// The next message not yet taken; nullopt when none came in time or the
  /// channel closed with none left.
  std::optional<std::string> Next(std::chrono::milliseconds wait = kPhoneWait);
  /// Waits until every message so far, joined, contains text.
  bool WaitText(std::string_view text, std::chrono::milliseconds wait = kPhoneWait);
  /// Every message so far, joined.
  std::string Text();
  bool WaitClosed(std::chrono::milliseconds wait = kPhoneWait);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> all_;
  size_t taken_ = 0;
  bool closed_ = false;
};

/// How a test phone's offer is spoilt on purpose; the default makes a genuine offer.
struct OfferSpoil {
  bool forge = false;            ///< one bit of the signature flipped
  bool no_signature = false;     ///< fingerprint_sig left empty
  bool no_nonce = false;         ///< nonce left empty (the signature still covers one)
  std::chrono::seconds skew{0};  ///< added to the stamp, which is this clock's whole second, rounded down
  /// Signs with this key instead of the phone's (a key it no longer has).
  std::optional<identity::Identity> sign_with = std::nullopt;
};

class TestPhone {
 public:
  struct Options {
    std::string api_url;          ///< required: the stand-in's address (StandIn::URL())
    std::string token;            ///< required: the phone's device token at the stand-in
    identity::Identity identity;  ///< required: signs the offers
    std::string agent;            ///< required: the device id sessions are offered to
    /// The agent's public key: when set, an answer whose signature does not
    /// verify with it is not applied (as a real phone refuses it).
    std::string agent_key;
    base::Logger log;  ///< the default logger when it has no handler
    /// Every session's offer asks for H.264 video (a receive-only video
    /// section); what arrives is kept per session (Session::Frames).
    bool video = false;
  };

  /// One access unit of video as it arrived.
  struct Frame {
    std::string bytes;  ///< Annex B
    std::chrono::steady_clock::time_point at;
  };

  using Spoil = OfferSpoil;

  /// One session of the phone with the agent.
  class Session {
   public:
    const std::string& ID() const { return id_; }
    /// The offer envelope as it was sent.
    v1::Envelope SentOffer();
    /// The channel made before the offer.
    std::shared_ptr<rtc::DataChannel> First() const { return first_; }
    /// Waits until the first channel is open.
    bool WaitOpen(std::chrono::milliseconds wait = kPhoneWait);
    /// Opens a further channel and waits until it is open: "channel %q did
    /// not open within %s".
    base::Result<std::shared_ptr<rtc::DataChannel>> Open(std::string_view label,
                                                        std::chrono::milliseconds wait = kPhoneWait);
    /// The next channel the agent opened whose label begins with prefix
    /// (channels with other labels stay for later calls); null when none came.
    std::shared_ptr<rtc::DataChannel> Incoming(std::string_view prefix, std::chrono::milliseconds wait = kPhoneWait);
    /// The next session error the agent sent for this session; nullopt when none came.
    std::optional<v1::SessionError> Error(std::chrono::milliseconds wait = kPhoneWait);
    /// Why the agent's answer was not applied; "" when it was or none came.
    std::string AnswerProblem();
    /// Closes the connection (the agent learns of it through the stack).
    void Close();
    /// The video access units received so far (with Options::video).
    std::vector<Frame> Frames();
    /// Waits until at least n access units have arrived.
    bool WaitFrames(size_t n, std::chrono::milliseconds wait = kPhoneWait);

   private:
    friend class TestPhone;
    std::string id_;
    std::shared_ptr<rtc::PeerConnection> pc_;
    std::shared_ptr<rtc::DataChannel> first_;

    std::mutex mu_;
    std::condition_variable cv_;
    v1::Envelope offer_;
    bool offer_sent_ = false;
    std::vector<v1::Envelope> pending_;  // local candidates held until the offer is out
    std::deque<std::shared_ptr<rtc::DataChannel>> incoming_;
    std::deque<v1::SessionError> errors_;
    std::string answer_problem_;
    std::vector<Frame> frames_;
  };

  /// Signs in and waits for the hello acknowledgement: "sign in: no hello
  /// acknowledgement within %s" when none comes.
  static base::Result<std::unique_ptr<TestPhone>> Start(Options options, std::chrono::milliseconds wait = kPhoneWait);
  /// Closes every session, then the websocket.
  ~TestPhone();
  TestPhone(const TestPhone&) = delete;
  TestPhone& operator=(const TestPhone&) = delete;

  /// Starts a session with a first channel of the label and sends its
  /// offer, then its candidates; returns without waiting for the answer.
  base::Result<std::shared_ptr<Session>> Offer(std::string_view first_label = "ctl", const Spoil& spoil = {});
  /// A genuine offer, then waits until the first channel is open: "session
  /// %s did not come up within %s" (with the agent's refusal or the
  /// answer's problem when there is one).
  base::Result<std::shared_ptr<Session>> Connect(std::string_view first_label = "ctl",
                                                 std::chrono::milliseconds wait = kPhoneWait);
  /// Sends the session's offer envelope again, unchanged.
  base::Status Replay(Session& session);
  /// Signs later offers with this key (after a rotation at the stand-in).
  void SetIdentity(identity::Identity id);

  struct State;

 private:
  explicit TestPhone(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace quenlor::testsupport
