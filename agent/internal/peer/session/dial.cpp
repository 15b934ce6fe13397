// Outgoing sessions: the agent dials another computer of the user (for the
// services that talk to the other computers), sends it a signed offer and
// waits for its first channel to open; the other agent's signed answer is
// checked and applied.
#include <utility>

#include "agent/internal/peer/rtc/rtc.h"
#include "agent/internal/peer/session/manager.h"
#include "pkg/base/format.h"
#include "quenlor/v1/signaling.pb.h"

namespace quenlor::peer {

base::Result<Dialled> Manager::Dial(std::string_view target_in, std::string_view label, std::string_view purpose) {
  const std::string target(target_in);
  if (target.empty()) return base::Fail("dial: empty target device id");
  auto id = newSessionID();
  if (!id) return base::Fail(id.error());
  auto pc = newConnection(*id);
  if (!pc) return base::Fail(pc.error());

  auto p = std::make_shared<Peer>(*id, target, *pc, log_.With("session_id", *id).With("dial_to", target), false, true,
                                  opts_.open_wait);
  auto fail = [&](base::Error e) -> base::Result<Dialled> {
    p->close();
    return base::Fail(std::move(e));
  };
  auto dc = p->pc_->CreateDataChannel(std::string(label));
  if (!dc) return fail(base::Errorf("create data channel: %w", dc.error()));

  std::weak_ptr<Peer> wp = p;
  (*dc)->OnOpen([wp] {
    if (auto p = wp.lock()) p->deliver(base::Ok());
  });
  installCommon(p);
  std::weak_ptr<Manager> wm = weak_from_this();
  p->pc_->OnConnectionState([wm, wp](rtc::State s) {
    auto m = wm.lock();
    auto p = wp.lock();
    if (!m || !p) return;
    p->Log().Info("dial peer state", {{"state", rtc::Name(s)}});
    if (s == rtc::State::Failed || s == rtc::State::Closed) {
      p->deliver(base::Fail(base::Format("connection %s", rtc::Name(s))));
      m->removePeer(p->SessionID(), p.get());
    }
  });
  p->pc_->OnIceConnectionState([wm, wp](rtc::IceState s) {
    auto m = wm.lock();
    auto p = wp.lock();
    if (!m || !p) return;
    if (s == rtc::IceState::Failed) {
      p->deliver(base::Fail("ice failed"));
      m->removePeer(p->SessionID(), p.get());
    }
  });
  // Channels that the other computer opens on a dialled session are not served.

  auto offer = p->pc_->CreateOffer();
  if (!offer) return fail(base::Errorf("create offer: %w", offer.error()));
  if (auto st = p->pc_->SetLocalDescription(rtc::SdpType::Offer, *offer); !st) {
    return fail(base::Errorf("set local description: %w", st.error()));
  }
  const std::string sdp = p->pc_->LocalDescription();
  auto own = auth_.sign(sdp, *id);
  if (!own) return fail(own.error());

  filePeer(p);

  v1::Envelope env;
  auto* o = env.mutable_offer();
  o->set_session_id(*id);
  o->set_to_device_id(target);
  o->set_sdp(sdp);
  o->set_fingerprint_sig(own->fingerprint_sig);
  o->set_nonce(own->nonce);
  o->set_ts_unix(own->ts_unix);
  if (!purpose.empty()) o->set_purpose(std::string(purpose));
  if (auto st = send(env); !st) {
    removePeer(*id, p.get());
    return base::Fail(base::Errorf("send offer: %w", st.error()));
  }
  p->Log().Info("offer sent", {{"to", target}});
  p->offerSent([this](const v1::Envelope& e) { return send(e); });

  auto result = p->waitDial(opts_.dial_wait);
  if (!result) {
    removePeer(*id, p.get());
    return base::Fail(base::Format("dial %s: not connected within %s", target, base::FormatDuration(opts_.dial_wait)));
  }
  if (!*result) {
    removePeer(*id, p.get());
    return base::Fail(base::Errorf("dial %s: %w", target, result->error()));
  }
  return Dialled{p, DataChannelPtr(*dc)};
}

void Manager::Hangup(std::string_view session_id, std::string_view reason) { closePeer(session_id, reason); }

base::Status Manager::handleAnswer(const v1::Answer& a) {
  auto p = peer(a.session_id());
  if (!p) return base::Fail(base::Format("answer for unknown session %s", a.session_id()));
  if (auto st = auth_.verifyAnswer(a, p->Remote()); !st) {
    return base::Fail(base::Errorf("verify answer: %w", st.error()));
  }
  if (auto st = p->pc_->SetRemoteDescription(rtc::SdpType::Answer, a.sdp()); !st) {
    return base::Fail(base::Errorf("set remote description: %w", st.error()));
  }
  p->Log().Info("answer applied", {{"from", a.from_device_id()}});
  return base::Ok();
}

}  // namespace quenlor::peer
