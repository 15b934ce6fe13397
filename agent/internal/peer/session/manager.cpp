// The session table, the envelopes of sessions, accepted offers and their
// callbacks.
#include "agent/internal/peer/session/manager.h"

#include <utility>

#include "agent/internal/peer/rtc/rtc.h"
#include "agent/internal/peer/session/session_internal.h"
#include "pkg/base/file.h"
#include "pkg/base/format.h"
#include "pkg/base/strings.h"
#include "quenlor/v1/signaling.pb.h"

namespace quenlor::peer {

namespace {

/// The name of an envelope's kind for the log ("NotifyRequest"), or "none".
std::string KindName(const v1::Envelope& env) {
  if (env.kind_case() == v1::Envelope::KIND_NOT_SET) return "none";
  const auto* field = env.GetDescriptor()->FindFieldByNumber(env.kind_case());
  return field && field->message_type() ? field->message_type()->name() : "unknown";
}

}  // namespace

Manager::Manager(Deps deps, ManagerOptions options)
    : deps_(std::move(deps)),
      opts_(std::move(options)),
      log_(deps_.Log.handler() ? deps_.Log : base::DefaultLogger()),
      auth_(deps_.Identity, deps_.Resolver, log_, opts_.now, opts_.local) {
  if (!opts_.connect) opts_.connect = [](const rtc::Config& c) { return rtc::NewPeerConnection(c); };
  // The exec service's chat-ended hook, the warm dev-server runner's hooks
  // and its reaper are installed here once those services exist.
}

Manager::~Manager() {
  // Sessions left open end their video streams, which are joined.
  {
    std::lock_guard lk(mu_);
    for (auto& [id, p] : peers_) p->videoCancel_.Raise();
  }
  video_.JoinAll();
}

std::shared_ptr<Manager> NewManager(Deps deps, ManagerOptions options) {
  return std::make_shared<Manager>(std::move(deps), std::move(options));
}

size_t Manager::LivePeerCount() {
  std::lock_guard lk(mu_);
  return peers_.size();
}

std::shared_ptr<Peer> Manager::peer(std::string_view session_id) {
  std::lock_guard lk(mu_);
  auto it = peers_.find(session_id);
  return it == peers_.end() ? nullptr : it->second;
}

base::Status Manager::send(const v1::Envelope& env) {
  if (!deps_.Signal) return base::Fail("no signalling client");
  return deps_.Signal->Send(env);
}

base::Result<std::shared_ptr<rtc::PeerConnection>> Manager::newConnection(std::string_view session_id) {
  rtc::Config cfg;
  if (deps_.Signal) {
    for (const auto& s : deps_.Signal->ICEServers()) {
      rtc::IceServer ice;
      ice.urls.assign(s.urls().begin(), s.urls().end());
      ice.username = s.username();
      ice.credential = s.credential();
      cfg.ice_servers.push_back(std::move(ice));
    }
  }
  cfg.log = log_.With("session_id", session_id);
  auto pc = opts_.connect(cfg);
  if (!pc) return base::Fail(base::Errorf("new peer connection: %w", pc.error()));
  return pc;
}

void Manager::filePeer(const std::shared_ptr<Peer>& p) {
  std::lock_guard lk(mu_);
  peers_[p->SessionID()] = p;
}

void Manager::closePeer(std::string_view session_id, std::string_view reason) {
  std::shared_ptr<Peer> p;
  {
    std::lock_guard lk(mu_);
    auto it = peers_.find(session_id);
    if (it == peers_.end()) return;
    p = std::move(it->second);
    peers_.erase(it);
  }
  p->Log().Info("closing peer", {{"reason", reason}});
  p->close();
}

void Manager::removePeer(std::string_view session_id, const Peer* peer) {
  std::shared_ptr<Peer> p;
  {
    std::lock_guard lk(mu_);
    auto it = peers_.find(session_id);
    if (it == peers_.end() || it->second.get() != peer) return;
    p = std::move(it->second);
    peers_.erase(it);
  }
  p->close();
}

void Manager::Close() {
  // The warm dev-server runner is shut down here once it exists.
  std::map<std::string, std::shared_ptr<Peer>, std::less<>> all;
  {
    std::lock_guard lk(mu_);
    all.swap(peers_);
  }
  for (auto& [id, p] : all) p->close();
  video_.JoinAll();
}

void Manager::startVideo(const std::shared_ptr<Peer>& p) {
  auto track = p->pc_->AddVideoTrack();
  if (!track) {
    p->Log().Warn(track.error().Is(rtc::kTrackCreateKind) ? "emulator video: create track failed"
                                                          : "emulator video: add track failed",
                  {{"err", track.error()}});
    return;
  }
  video_.Go([source = deps_.Video, track = *track, stop = p->videoCancel_, log = p->Log()] {
    auto st = source->StreamVideo(stop, [&](std::string sample, std::chrono::nanoseconds duration) {
      // A closed connection refuses samples until the stream sees its stop.
      (void)track->WriteSample(sample, duration);
    });
    if (!st && !stop.Raised()) log.Warn("emulator video: stream ended", {{"err", st.error()}});
  });
}

void Manager::HandleEnvelope(const v1::Envelope& env) {
  switch (env.kind_case()) {
    case v1::Envelope::kPresence:
      return;
    case v1::Envelope::kSessionError: {
      const auto& e = env.session_error();
      log_.Warn("session error from peer",
                {{"session_id", e.session_id()}, {"code", e.code()}, {"message", e.message()}});
      if (auto p = peer(e.session_id()); p && p->Dialled()) {
        p->deliver(base::Fail(base::Format("the other computer refused: %s", e.message())));
      }
      closePeer(e.session_id(), "remote session error");
      return;
    }
    case v1::Envelope::kCandidate:
      handleCandidate(env.candidate());
      return;
    case v1::Envelope::kOffer: {
      const auto& o = env.offer();
      if (auto st = handleOffer(o); !st) {
        log_.Error("offer failed", {{"session_id", o.session_id()}, {"err", st.error()}});
        v1::Envelope out;
        auto* se = out.mutable_session_error();
        se->set_session_id(o.session_id());
        se->set_code("offer_failed");
        se->set_message(st.error().message());
        se->set_to_device_id(o.from_device_id());
        (void)send(out);
      }
      return;
    }
    case v1::Envelope::kAnswer: {
      const auto& a = env.answer();
      if (auto st = handleAnswer(a); !st) {
        log_.Error("answer failed", {{"session_id", a.session_id()}, {"err", st.error()}});
      }
      return;
    }
    case v1::Envelope::kConnect:
      log_.Info("connect request",
                {{"session_id", env.connect().session_id()}, {"from", env.connect().from_device_id()}});
      // The daemon's envelope handler also hands it to the early dev-server
      // starts on a managed computer.
      return;
    default:
      log_.Debug("ignoring envelope", {{"kind", KindName(env)}});
      return;
  }
}

void Manager::handleCandidate(const v1::IceCandidate& c) {
  auto p = peer(c.session_id());
  if (!p) {
    log_.Debug("candidate for unknown session", {{"session_id", c.session_id()}});
    return;
  }
  p->addCandidate(c.candidate(), c.sdp_mid(), c.sdp_mline_index());
}

void Manager::installCommon(const std::shared_ptr<Peer>& p) {
  std::weak_ptr<Manager> wm = weak_from_this();
  std::weak_ptr<Peer> wp = p;
  p->pc_->OnIceCandidate([wm, wp](const rtc::Candidate& c) {
    auto m = wm.lock();
    auto p = wp.lock();
    if (!m || !p) return;
    v1::Envelope env;
    auto* ic = env.mutable_candidate();
    ic->set_session_id(p->SessionID());
    ic->set_to_device_id(p->Remote());
    ic->set_candidate(c.candidate);
    ic->set_sdp_mid(c.sdp_mid);
    ic->set_sdp_mline_index(c.sdp_mline_index);
    p->localCandidate(std::move(env), [&m](const v1::Envelope& e) { return m->send(e); });
  });
}

base::Status Manager::handleOffer(const v1::Offer& o) {
  if (o.session_id().empty()) return base::Fail("offer without session_id");
  if (auto st = auth_.verifyOffer(o); !st) return base::Fail(base::Errorf("verify offer: %w", st.error()));

  closePeer(o.session_id(), "replaced by new offer");

  const bool from_agent = o.from_device_kind() == v1::DEVICE_KIND_AGENT;
  auto pc = newConnection(o.session_id());
  if (!pc) return base::Fail(pc.error());
  auto p = std::make_shared<Peer>(o.session_id(), o.from_device_id(), *pc, log_.With("session_id", o.session_id()),
                                  from_agent, false, opts_.open_wait);
  auto fail = [&](base::Error e) -> base::Status {
    p->close();
    return base::Fail(std::move(e));
  };

  installCommon(p);
  std::weak_ptr<Manager> wm = weak_from_this();
  std::weak_ptr<Peer> wp = p;
  p->pc_->OnConnectionState([wm, wp](rtc::State s) {
    auto m = wm.lock();
    auto p = wp.lock();
    if (!m || !p) return;
    p->Log().Info("peer connection state", {{"state", rtc::Name(s)}});
    // Closing the session also ends its emulator video stream.
    if (s == rtc::State::Failed || s == rtc::State::Closed) m->removePeer(p->SessionID(), p.get());
  });
  p->pc_->OnIceConnectionState([wm, wp](rtc::IceState s) {
    auto m = wm.lock();
    auto p = wp.lock();
    if (!m || !p) return;
    p->Log().Info("ice connection state", {{"state", rtc::Name(s)}});
    // A disconnected session may still recover; only failure ends it.
    if (s == rtc::IceState::Failed) m->removePeer(p->SessionID(), p.get());
  });
  p->pc_->OnDataChannel([wm, wp](std::shared_ptr<rtc::DataChannel> ch) {
    auto m = wm.lock();
    auto p = wp.lock();
    if (!m || !p) {
      (void)ch->Close();
      return;
    }
    m->incomingChannel(p, std::move(ch));
  });

  if (auto st = p->pc_->SetRemoteDescription(rtc::SdpType::Offer, o.sdp()); !st) {
    return fail(base::Errorf("set remote description: %w", st.error()));
  }
  if (deps_.Video && o.sdp().find("m=video") != std::string::npos) startVideo(p);
  auto answer = p->pc_->CreateAnswer();
  if (!answer) return fail(base::Errorf("create answer: %w", answer.error()));
  if (auto st = p->pc_->SetLocalDescription(rtc::SdpType::Answer, *answer); !st) {
    return fail(base::Errorf("set local description: %w", st.error()));
  }
  const std::string sdp = p->pc_->LocalDescription();
  auto own = auth_.sign(sdp, o.session_id());
  if (!own) return fail(own.error());

  filePeer(p);

  v1::Envelope env;
  auto* a = env.mutable_answer();
  a->set_session_id(o.session_id());
  a->set_to_device_id(p->Remote());
  a->set_sdp(sdp);
  a->set_fingerprint_sig(own->fingerprint_sig);
  a->set_nonce(own->nonce);
  a->set_ts_unix(own->ts_unix);
  if (auto st = send(env); !st) {
    removePeer(p->SessionID(), p.get());
    return base::Fail(base::Errorf("send answer: %w", st.error()));
  }
  p->Log().Info("answer sent", {{"to", p->Remote()}});
  return base::Ok();
}

void Manager::incomingChannel(const std::shared_ptr<Peer>& p, DataChannelPtr ch) {
  const std::string label = ch->Label();
  p->Log().Info("incoming data channel", {{"label", LogLabel(label)}});
  const auto servedToAgents = [&] {
    for (const std::string& prefix : opts_.agent_labels)
      if (base::HasPrefix(label, prefix)) return true;
    return false;
  };
  if (p->FromAgent() && !servedToAgents()) {
    p->Log().Warn("refused channel from another agent (only project sync is served to agents)",
                  {{"label", LogLabel(label)}});
    (void)ch->Close();
    return;
  }
  if (p->open_channels_->fetch_add(1) >= opts_.max_channels) {
    --*p->open_channels_;
    p->Log().Warn("too many data channels open on this session; closing",
                  {{"label", LogLabel(label)}, {"limit", opts_.max_channels}});
    (void)ch->Close();
    return;
  }
  auto counted = PeerChannel::Wrap(std::move(ch), p->open_channels_, opts_.max_send_buffer, p->Log());
  if (!opts_.route) {
    p->Log().Warn("unknown data channel label; closing", {{"label", LogLabel(label)}});
    (void)counted->Close();
    return;
  }
  opts_.route(std::move(counted), p, p->Log());
}

}  // namespace quenlor::peer
