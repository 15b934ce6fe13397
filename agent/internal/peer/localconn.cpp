#include "agent/internal/peer/localconn.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <system_error>
#include <thread>
#include <vector>

#include "pkg/base/format.h"

namespace quenlor::peer {

using namespace std::chrono_literals;

namespace {
constexpr auto kOpenWait = 10s;
constexpr auto kDrainLinger = 5s;    // how long an idle delivery task waits for more
constexpr auto kRoomCheck = 100ms;   // how often a reader waiting for room looks at the socket

/// True when the other end has hung up (both directions gone).
bool HungUp(int fd) {
  pollfd p{fd, 0, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL));
}
}  // namespace

// ---- LocalTasks ----

void LocalTasks::Add() {
  std::lock_guard lk(mu_);
  ++n_;
}

void LocalTasks::Done() {
  std::lock_guard lk(mu_);
  if (--n_ == 0) cv_.notify_all();
}

bool LocalTasks::WaitIdle(std::chrono::milliseconds d) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, d, [&] { return n_ == 0; });
}

// ---- LocalChannel ----

base::Status LocalChannel::Close() {
  std::function<void()> cb;
  {
    std::lock_guard lk(mu_);
    if (closed_) return base::Ok();
    closed_ = true;
    // The agent's own decision: what the client sent and was not handled
    // yet is not wanted any more.
    cb = DropLocked();
  }
  conn_->Forget(id_);
  conn_->WriteFrame(kLocalClose, id_, {});  // a broken connection is noticed by the reader
  if (cb) cb();
  return base::Ok();
}

bool LocalChannel::MarkClosed() {
  std::function<void()> cb;
  {
    std::lock_guard lk(mu_);
    if (closed_) return false;
    closed_ = true;
    if (draining_) {
      // The client's last messages are still handed over, in order; the
      // delivery task runs the close callback after them.
      close_after_drain_ = true;
      work_.notify_all();
      room_.notify_all();
      return true;
    }
    cb = DropLocked();
  }
  if (cb) cb();
  return true;
}

std::function<void()> LocalChannel::DropLocked() {
  // Callbacks and queued messages go, so that whatever they keep alive (a
  // control service holding this channel) is released.
  std::function<void()> cb = std::move(on_close_);
  on_close_ = nullptr;
  on_msg_.reset();
  queued_.clear();
  queued_bytes_ = 0;
  close_after_drain_ = false;
  room_.notify_all();
  work_.notify_all();
  return cb;
}

void LocalChannel::OnClose(std::function<void()> callback) {
  {
    std::lock_guard lk(mu_);
    if (!closed_ || close_after_drain_) {
      on_close_ = std::move(callback);
      return;
    }
  }
  if (callback) callback();
}

void LocalChannel::OnMessage(std::function<void(std::string_view)> callback) {
  std::lock_guard lk(mu_);
  if (closed_ && !close_after_drain_) return;
  on_msg_ = callback ? std::make_shared<const std::function<void(std::string_view)>>(std::move(callback)) : nullptr;
  StartDrainLocked();
}

base::Status LocalChannel::Send(std::string_view message) {
  {
    std::lock_guard lk(mu_);
    if (closed_) return base::Fail("local channel closed");
  }
  if (message.size() > kLocalMaxPayload) return base::Fail("local frame too large");
  if (int e = conn_->WriteFrame(kLocalData, id_, message); e != 0) return base::Fail(base::ErrnoError(e));
  return base::Ok();
}

bool LocalChannel::Deliver(std::string message) {
  std::unique_lock lk(mu_);
  while (!closed_ && (queued_.size() >= kLocalQueueMessages || queued_bytes_ >= kLocalQueueBytes)) {
    room_.wait_for(lk, kRoomCheck);
    if (conn_->aborting()) return false;
    if (closed_ || (queued_.size() < kLocalQueueMessages && queued_bytes_ < kLocalQueueBytes)) break;
    // Nothing drains while nobody handles the channel; a client that has
    // gone meanwhile must not keep this reader waiting for ever.
    lk.unlock();
    bool gone = HungUp(conn_->fd());
    lk.lock();
    if (gone) return false;
  }
  if (closed_) return true;  // dropped, as for a channel that is not open
  queued_bytes_ += message.size();
  queued_.push_back(std::move(message));
  if (draining_) {
    lk.unlock();  // the woken delivery task then finds the lock free
    work_.notify_one();
    return true;
  }
  StartDrainLocked();
  return true;
}

void LocalChannel::StartDrainLocked() {
  if (draining_) {
    work_.notify_one();
    return;
  }
  if (!on_msg_ || queued_.empty()) return;
  draining_ = true;
  auto tasks = conn_->tasks();
  tasks->Add();
  try {
    std::thread([self = shared_from_this(), tasks] {
      self->Drain();
      tasks->Done();
    }).detach();
  } catch (const std::system_error& e) {
    draining_ = false;
    tasks->Done();
    conn_->log().Error("local channel delivery not started", {{"label", label_}, {"err", e.what()}});
  }
}

void LocalChannel::Drain() {
  std::unique_lock lk(mu_);
  for (;;) {
    if (!on_msg_) break;
    if (queued_.empty()) {
      if (close_after_drain_) break;
      if (!work_.wait_for(lk, kDrainLinger, [&] { return close_after_drain_ || !on_msg_ || !queued_.empty(); }))
        break;
      continue;
    }
    std::string msg = std::move(queued_.front());
    queued_.pop_front();
    queued_bytes_ -= msg.size();
    room_.notify_one();
    auto handler = on_msg_;
    lk.unlock();
    (*handler)(msg);
    handler.reset();
    lk.lock();
  }
  // Still under the lock: a message queued from now on starts a new task.
  draining_ = false;
  if (!close_after_drain_) return;
  auto cb = DropLocked();
  lk.unlock();
  if (cb) cb();
}

// ---- LocalConn ----

LocalConn::~LocalConn() { ::close(fd_); }

int LocalConn::WriteFrame(uint8_t kind, uint32_t id, std::string_view payload) {
  if (payload.size() > kLocalMaxPayload) return EMSGSIZE;
  std::lock_guard lk(wmu_);
  return WriteLocalFrame(fd_, kind, id, payload);
}

void LocalConn::Forget(uint32_t id) {
  std::lock_guard lk(mu_);
  chans_.erase(id);
  pending_.erase(id);
}

void LocalConn::Abort() {
  abort_.store(true);
  ::shutdown(fd_, SHUT_RDWR);
}

base::Result<DataChannelPtr> LocalConn::OpenChannel(std::string_view label) {
  if (label.size() > kLocalMaxPayload) return base::Fail("local frame too large");
  auto pending = std::make_shared<Pending>();
  std::shared_ptr<LocalChannel> ch;
  {
    std::lock_guard lk(mu_);
    if (closed_) return base::Fail("local client disconnected");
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
  if (int e = WriteFrame(kLocalOpen, ch->id(), label); e != 0) {
    forget();
    return base::Fail(base::ErrnoError(e));
  }
  std::unique_lock plk(pending->mu);
  if (!pending->cv.wait_for(plk, kOpenWait, [&] { return pending->done; })) {
    plk.unlock();
    forget();
    ch->MarkClosed();
    return base::Fail(base::Format("timed out opening local channel %s", std::string(label)));
  }
  if (!pending->ok) return base::Fail("local client disconnected");
  return DataChannelPtr(ch);
}

void LocalConn::Run(LocalFrameReader& reader, const OpenHandler& on_open) {
  LocalFrame f;
  int err = 0;
  for (;;) {
    auto st = reader.Next(&f, &err);
    if (st != LocalFrameReader::Status::kFrame) {
      if (st == LocalFrameReader::Status::kBadLength)
        log_.Warn("local client connection ended",
                  {{"err", base::Format("bad local frame length %d", reader.parser().bad_length())}});
      else if (st == LocalFrameReader::Status::kFailed && !abort_.load())
        log_.Debug("local client connection ended", {{"err", base::ErrnoError(err)}});
      break;
    }
    bool keep_going = true;
    switch (f.kind) {
      case kLocalOpen:
        if (f.id % 2 == 1) {
          std::shared_ptr<LocalChannel> ch;
          {
            std::lock_guard lk(mu_);
            if (closed_ || chans_.contains(f.id)) break;  // ignored, nothing answered
            ch = std::make_shared<LocalChannel>(shared_from_this(), f.id, std::move(f.payload));
            chans_[f.id] = ch;
          }
          WriteFrame(kLocalOpen, f.id, {});
          log_.Info("incoming local channel", {{"label", ch->Label()}});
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
        if (ch) keep_going = ch->Deliver(std::move(f.payload));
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
    if (!keep_going || abort_.load()) break;
  }
  Shutdown();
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
  ::shutdown(fd_, SHUT_RDWR);
  for (auto& [id, ch] : table) ch->MarkClosed();
  // Opens still waiting fail now rather than at their time limit.
  for (auto& [id, p] : pending) {
    std::lock_guard plk(p->mu);
    p->done = true;
    p->cv.notify_all();
  }
}

}  // namespace quenlor::peer
