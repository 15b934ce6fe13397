// One session: its dial result, its candidates and the channels the agent
// opens on it; and the wrapper of the channels that the other side opens,
// which counts them and bounds what waits in them.
#include <utility>

#include "agent/internal/peer/rtc/rtc.h"
#include "agent/internal/peer/session/manager.h"
#include "agent/internal/peer/session/session_internal.h"
#include "pkg/base/format.h"
#include "quenlor/v1/signaling.pb.h"

namespace quenlor::peer {

namespace {

/// Local candidates kept for a dialled session until its offer is out; a
/// session gathers a handful per network interface.
constexpr size_t kMaxPendingCandidates = 256;

/// The open wait of OpenChannel, shared with the channel's open callback,
/// which may run after the wait has given up.
struct OpenWait {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
};

}  // namespace

// ---- PeerChannel ----

PeerChannel::PeerChannel(std::shared_ptr<DataChannel> inner, std::shared_ptr<std::atomic<size_t>> count,
                         uint64_t max_buffered, base::Logger log)
    : inner_(std::move(inner)), state_(std::make_shared<State>()), max_buffered_(max_buffered), log_(std::move(log)) {
  state_->count = std::move(count);
}

std::shared_ptr<PeerChannel> PeerChannel::Wrap(std::shared_ptr<DataChannel> inner,
                                               std::shared_ptr<std::atomic<size_t>> count, uint64_t max_buffered,
                                               base::Logger log) {
  std::shared_ptr<PeerChannel> ch(new PeerChannel(std::move(inner), std::move(count), max_buffered, std::move(log)));
  // The inner channel's close callback holds only the shared state, so a
  // channel that nobody holds any more is still counted until it closes.
  ch->inner_->OnClose([state = ch->state_] { state->closed(); });
  return ch;
}

void PeerChannel::State::closed() {
  std::function<void()> cb;
  {
    std::lock_guard lk(mu);
    if (done) return;
    done = true;
    // Uncounted before anyone can see the channel closed: a channel the
    // other side opens once this one is seen closed finds its place free.
    if (count) --*count;
    cb = std::move(onClose);
    onClose = nullptr;
  }
  if (cb) cb();
}

PeerChannel::~PeerChannel() = default;

uint64_t PeerChannel::BufferedAmount() { return inner_->BufferedAmount(); }
base::Status PeerChannel::Close() { return inner_->Close(); }
std::string PeerChannel::Label() const { return inner_->Label(); }
void PeerChannel::OnBufferedAmountLow(uint64_t threshold, std::function<void()> cb) {
  inner_->OnBufferedAmountLow(threshold, std::move(cb));
}
void PeerChannel::OnMessage(std::function<void(std::string_view)> cb) { inner_->OnMessage(std::move(cb)); }
base::Status PeerChannel::Send(std::string_view m) {
  if (max_buffered_ != 0 && inner_->BufferedAmount() + m.size() > max_buffered_) {
    if (!overflowed_.exchange(true)) {
      log_.Warn("data channel not read by the other side; closing",
                {{"label", LogLabel(inner_->Label())}, {"buffered", inner_->BufferedAmount()}});
      (void)inner_->Close();
    }
    return base::Fail("data channel send buffer full");
  }
  return inner_->Send(m);
}
std::shared_ptr<void> PeerChannel::Hold() { return inner_->Hold(); }

void PeerChannel::OnClose(std::function<void()> cb) {
  {
    std::lock_guard lk(state_->mu);
    if (!state_->done) {
      state_->onClose = std::move(cb);
      return;
    }
  }
  if (cb) cb();  // already closed: runs at once
}

// ---- Peer ----

Peer::Peer(std::string session_id, std::string remote, std::shared_ptr<rtc::PeerConnection> pc, base::Logger log,
           bool from_agent, bool dialled, std::chrono::milliseconds open_wait)
    : session_id_(std::move(session_id)),
      remote_(std::move(remote)),
      pc_(std::move(pc)),
      log_(std::move(log)),
      from_agent_(from_agent),
      dialled_(dialled),
      open_wait_(open_wait),
      offerSent_(!dialled) {}

Peer::~Peer() { videoCancel_.Raise(); }

base::Result<DataChannelPtr> Peer::OpenChannel(std::string_view label) {
  auto dc = pc_->CreateDataChannel(std::string(label));
  if (!dc) return base::Fail(dc.error());
  auto wait = std::make_shared<OpenWait>();
  (*dc)->OnOpen([wait] {
    {
      std::lock_guard lk(wait->mu);
      wait->open = true;
    }
    wait->cv.notify_all();
  });
  std::unique_lock lk(wait->mu);
  if (!wait->cv.wait_for(lk, open_wait_, [&] { return wait->open; })) {
    lk.unlock();
    (void)(*dc)->Close();
    return base::Fail(base::Format("data channel %q did not open within %s", label, base::FormatDuration(open_wait_)));
  }
  return DataChannelPtr(*dc);
}

void Peer::deliver(base::Status result) {
  {
    std::lock_guard lk(mu_);
    if (dialResult_) return;
    dialResult_ = std::move(result);
  }
  dialCv_.notify_all();
}

std::optional<base::Status> Peer::waitDial(std::chrono::milliseconds d) {
  std::unique_lock lk(mu_);
  if (!dialCv_.wait_for(lk, d, [&] { return dialResult_.has_value(); })) return std::nullopt;
  return dialResult_;
}

void Peer::addCandidate(const std::string& candidate, const std::string& sdp_mid, uint32_t sdp_mline_index) {
  if (auto st = pc_->AddIceCandidate(candidate, sdp_mid, sdp_mline_index); !st) {
    log_.Warn("add ice candidate", {{"err", st.error()}});
  }
}

void Peer::localCandidate(v1::Envelope env, const std::function<base::Status(const v1::Envelope&)>& send) {
  {
    std::lock_guard lk(mu_);
    if (!offerSent_) {
      if (localPending_.size() < kMaxPendingCandidates) localPending_.push_back(std::move(env));
      return;
    }
  }
  if (auto st = send(env); !st) log_.Debug("candidate not sent", {{"err", st.error()}});
}

void Peer::offerSent(const std::function<base::Status(const v1::Envelope&)>& send) {
  std::vector<v1::Envelope> pending;
  {
    std::lock_guard lk(mu_);
    offerSent_ = true;
    pending.swap(localPending_);
  }
  for (const auto& env : pending) {
    if (auto st = send(env); !st) log_.Debug("candidate not sent", {{"err", st.error()}});
  }
}

void Peer::close() {
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
  }
  videoCancel_.Raise();
  pc_->Close();
}

}  // namespace quenlor::peer
