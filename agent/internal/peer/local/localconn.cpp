#include "agent/internal/peer/local/localconn.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "pkg/base/format.h"

namespace quenlor::peer {

/// Counts as a hold of its connection while it lives.
class LocalConn::HoldToken {
 public:
  explicit HoldToken(std::weak_ptr<LocalConn> c) : conn_(std::move(c)) {}
  ~HoldToken() {
    if (auto c = conn_.lock()) {
      c->holds_.fetch_sub(1);
      c->NotifyIdle();
    }
  }

 private:
  std::weak_ptr<LocalConn> conn_;
};

LocalConn::~LocalConn() { ::close(fd_); }

bool LocalConn::Start() {
  // The system's limit may give less.
  if (opts_.send_buffer > 0)
    (void)::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &opts_.send_buffer, sizeof opts_.send_buffer);
  // No write on the socket waits, also one that moves a stream from a pipe
  // (whose waiting the descriptor alone decides); the reader waits with
  // poll.
  if (const int fl = ::fcntl(fd_, F_GETFL); fl >= 0) (void)::fcntl(fd_, F_SETFL, fl | O_NONBLOCK);
  return writer_.Start(shared_from_this());
}

void LocalConn::Forget(uint32_t id) {
  std::lock_guard lk(mu_);
  chans_.erase(id);
  pending_.erase(id);
}

std::shared_ptr<void> LocalConn::TakeHold() {
  holds_.fetch_add(1);
  return std::make_shared<HoldToken>(weak_from_this());
}

void LocalConn::NotifyIdle() {
  if (!eof_.load() && !abort_.load()) return;  // nobody waits
  std::lock_guard lk(idle_mu_);
  ++idle_gen_;
  idle_cv_.notify_all();
}

void LocalConn::Abort() {
  abort_.store(true);
  ::shutdown(fd_, SHUT_RDWR);
  NotifyIdle();
}

base::Result<DataChannelPtr> LocalConn::OpenChannel(std::string_view label) {
  if (label.size() > kLocalMaxPayload) return base::Fail("local frame too large");
  auto pending = std::make_shared<Pending>();
  std::shared_ptr<LocalChannel> ch;
  {
    std::lock_guard lk(mu_);
    // A client that has stopped sending can no longer acknowledge an open.
    if (closed_ || eof_.load()) return base::Fail("local client disconnected");
    uint32_t id = next_id_;
    next_id_ += 2;
    if (next_id_ == 0) next_id_ = 2;  // 0 belongs to hello and welcome
    // Registered before the open frame goes out, so that data the client
    // sends right after its acknowledgement finds the channel.
    ch = std::make_shared<LocalChannel>(shared_from_this(), id, std::string(label));
    chans_[id] = ch;
    pending_[id] = pending;
  }
  auto forget = [&] {
    std::lock_guard lk(mu_);
    if (auto it = chans_.find(ch->id()); it != chans_.end() && it->second == ch) chans_.erase(it);
    if (auto it = pending_.find(ch->id()); it != pending_.end() && it->second == pending) pending_.erase(it);
  };
  if (auto s = writer_.WriteFrame(kLocalOpen, ch->id(), label); !s) {
    forget();
    return base::Fail(s.error());
  }
  std::unique_lock plk(pending->mu);
  if (!pending->cv.wait_for(plk, opts_.open_wait, [&] { return pending->done; })) {
    plk.unlock();
    forget();
    ch->MarkClosed();
    return base::Fail(base::Format("timed out opening local channel %s", std::string(label)));
  }
  if (!pending->ok) return base::Fail("local client disconnected");
  return DataChannelPtr(ch);
}

void LocalConn::Run(LocalFrameReader& reader, const OpenHandler& on_open) {
  reader.SetPolled();  // Start made the socket so
  LocalFrame f;
  int err = 0;
  LocalFrameReader::Status st;
  // A channel whose handler takes its stream off the socket (a forward's)
  // gets large payloads without their bytes being read here.
  reader.SetTaker([this](uint32_t id, int fd, size_t len) -> LocalFrameReader::Taken {
    std::shared_ptr<LocalChannel> ch;
    {
      std::lock_guard lk(mu_);
      if (auto it = chans_.find(id); it != chans_.end()) ch = it->second;
    }
    if (!ch) return {};
    auto t = ch->TakeFromSocket(fd, len);
    return {t.moved, t.more};
  });
  for (;;) {
    st = reader.Next(&f, &err);
    if (st != LocalFrameReader::Status::kFrame) {
      if (st == LocalFrameReader::Status::kBadLength)
        log_.Warn("local client connection ended",
                  {{"err", base::Format("bad local frame length %d", reader.parser().bad_length())}});
      else if (st == LocalFrameReader::Status::kFailed && !abort_.load())
        log_.Debug("local client connection ended", {{"err", base::ErrnoError(err)}});
      break;
    }
    switch (f.kind) {
      case kLocalOpen:
        if (f.id % 2 == 1) {
          std::shared_ptr<LocalChannel> ch;
          {
            std::lock_guard lk(mu_);
            if (closed_ || chans_.contains(f.id)) break;  // ignored, nothing answered
            if (f.payload.size() <= kLocalMaxLabel) {
              ch = std::make_shared<LocalChannel>(shared_from_this(), f.id, std::move(f.payload));
              chans_[f.id] = ch;
            }
          }
          if (!ch) {
            log_.Warn("local channel label too long; refusing",
                      {{"label", LogLabel(f.payload)}, {"bytes", f.payload.size()}});
            (void)writer_.WriteFrame(kLocalClose, f.id, {});
            break;
          }
          (void)writer_.WriteFrame(kLocalOpen, f.id, {});
          log_.Info("incoming local channel", {{"label", LogLabel(ch->Label())}});
          on_open(ch);
        } else {
          std::shared_ptr<Pending> p;
          {
            std::lock_guard lk(mu_);
            if (auto it = pending_.find(f.id); it != pending_.end()) {
              p = std::move(it->second);
              pending_.erase(it);
            }
          }
          if (p) {
            std::lock_guard plk(p->mu);
            p->done = true;
            p->ok = true;
            p->cv.notify_all();
          }
        }
        break;
      case kLocalData: {
        std::shared_ptr<LocalChannel> ch;
        {
          std::lock_guard lk(mu_);
          if (auto it = chans_.find(f.id); it != chans_.end()) ch = it->second;
        }
        if (f.taken > 0 && f.payload.empty()) break;  // all of it went to the channel's handler
        // A channel whose handler does not keep up is closed; the others go on.
        if (ch && ch->Deliver(f.payload, opts_.stuck_limit) == LocalChannel::Delivery::kFull)
          ch->CloseFull();
        break;
      }
      case kLocalClose: {
        std::shared_ptr<LocalChannel> ch;
        {
          std::lock_guard lk(mu_);
          if (auto it = chans_.find(f.id); it != chans_.end()) {
            ch = std::move(it->second);
            chans_.erase(it);
          }
        }
        if (ch) ch->MarkClosed();
        break;
      }
      default:
        break;  // a second hello, a welcome or an unknown kind: ignored
    }
    if (abort_.load()) break;
  }
  // A client that only stopped sending still gets what it is owed.
  if (st == LocalFrameReader::Status::kEnd && !abort_.load()) FinishOwed();
  Shutdown();
}

void LocalConn::FinishOwed() {
  std::map<uint32_t, std::shared_ptr<Pending>> pending;
  {
    std::lock_guard lk(mu_);
    eof_.store(true);
    pending.swap(pending_);
  }
  // Opens waiting for an acknowledgement fail now: none can come any more.
  for (auto& [id, p] : pending) {
    std::lock_guard plk(p->mu);
    p->done = true;
    p->cv.notify_all();
  }
  log_.Debug("local client stopped sending; finishing answers");
  const auto deadline = std::chrono::steady_clock::now() + opts_.drain_limit;
  std::unique_lock il(idle_mu_);
  for (;;) {
    uint64_t gen = idle_gen_;
    il.unlock();
    bool done = NothingOwed();
    il.lock();
    if (done) return;
    if (!idle_cv_.wait_until(il, deadline, [&] { return idle_gen_ != gen; })) {
      il.unlock();
      log_.Warn("local client connection closed with answers still owed", {{"after", opts_.drain_limit}});
      return;
    }
  }
}

bool LocalConn::NothingOwed() {
  if (abort_.load()) return true;
  if (writer_.Dead()) return true;
  // What is owed moves one way: a message waiting or being handled, a hold
  // taken for its answer, the answer's frames in the output queue. Each step
  // begins before the one before it ends (a handler takes its hold before it
  // returns, a holder queues its answer before it gives the hold back), so
  // looking at them in this order misses nothing that moves on meanwhile;
  // in the other order a hold taken between two looks would be missed.
  std::vector<std::shared_ptr<LocalChannel>> chans;
  {
    std::lock_guard lk(mu_);
    for (auto& [id, ch] : chans_) chans.push_back(ch);
  }
  for (auto& ch : chans)
    if (!ch->Idle()) return false;
  if (holds_.load() > 0) return false;
  return writer_.Idle();
}

void LocalConn::Shutdown() {
  std::map<uint32_t, std::shared_ptr<LocalChannel>> table;
  std::map<uint32_t, std::shared_ptr<Pending>> pending;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    table.swap(chans_);
    pending.swap(pending_);
  }
  writer_.Stop();
  for (auto& [id, ch] : table) ch->MarkClosed();
  // Opens still waiting fail now rather than at their time limit.
  for (auto& [id, p] : pending) {
    std::lock_guard plk(p->mu);
    p->done = true;
    p->cv.notify_all();
  }
}

}  // namespace quenlor::peer
