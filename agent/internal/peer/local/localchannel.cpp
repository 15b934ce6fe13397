#include "agent/internal/peer/local/localchannel.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>
#include <thread>
#include <utility>

#include "agent/internal/peer/local/localconn.h"
#include "agent/internal/peer/local/localtasks.h"
#include "agent/internal/peer/local/localwriter.h"
#include "pkg/base/platform.h"

namespace quenlor::peer {

using namespace std::chrono_literals;

namespace {
constexpr auto kRoomCheck = 50ms;  // how often a reader waiting for room looks again
constexpr auto kDrainLinger = 5s;  // how long an idle delivery task waits for more
// The largest buffer of a handled message a channel keeps for the next
// message that queues.
constexpr size_t kChannelSpareCapacity = 64u << 10;
// The pipe through which SendFrom moves a stream.
constexpr size_t kRelayPipe = 256u << 10;
}  // namespace

base::Status LocalChannel::Close() {
  std::function<void()> cb;
  {
    std::lock_guard lk(mu_);
    if (closed_) return base::Ok();
    closed_ = true;
    WakeRelayLocked();
    // The agent's own decision: what the client sent and was not handled
    // yet is not wanted any more.
    cb = DropLocked();
    // Under the lock, so that no Send of this channel queues after it.
    (void)conn_->writer().WriteFrame(kLocalClose, id_, {});
  }
  conn_->Forget(id_);
  if (cb) cb();
  return base::Ok();
}

bool LocalChannel::MarkClosed() {
  std::function<void()> cb;
  {
    std::lock_guard lk(mu_);
    if (closed_) return false;
    closed_ = true;
    WakeRelayLocked();
    if (draining_) {
      // The client's last messages are still handed over, in order; the
      // delivery task runs the close callback after them.
      close_after_drain_ = true;
      work_.notify_all();
      return true;
    }
    cb = DropLocked();
  }
  if (cb) cb();
  return true;
}

void LocalChannel::CloseFull() {
  std::function<void()> cb;
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    WakeRelayLocked();
    queued_.clear();
    queued_bytes_ = 0;
    if (draining_) {
      // The handler is busy with a message: the close callback follows it
      // on the delivery task, never on the connection's reader.
      close_after_drain_ = true;
      work_.notify_all();
    } else {
      cb = DropLocked();
    }
    (void)conn_->writer().WriteFrame(kLocalClose, id_, {});
  }
  conn_->Forget(id_);
  conn_->log().Warn("local channel receive queue full; closing", {{"label", LogLabel(label_)}});
  conn_->NotifyIdle();
  if (cb) cb();
}

std::function<void()> LocalChannel::DropLocked() {
  // Callbacks and queued messages go, so that whatever they keep alive (a
  // control service holding this channel) is released.
  std::function<void()> cb = std::move(on_close_);
  on_close_ = nullptr;
  on_msg_.reset();
  on_quick_.reset();
  on_take_.reset();
  on_splice_.reset();
  queued_.clear();
  spare_ = std::string();
  queued_bytes_ = 0;
  close_after_drain_ = false;
  work_.notify_all();
  room_.notify_all();
  {
    std::lock_guard low(low_mu_);
    on_low_.reset();
  }
  return cb;
}

void LocalChannel::OnBufferedAmountLow(uint64_t threshold, std::function<void()> callback) {
  std::lock_guard lk(low_mu_);
  low_threshold_ = threshold;
  on_low_ = callback ? std::make_shared<const std::function<void()>>(std::move(callback)) : nullptr;
}

void LocalChannel::Drained(uint64_t n) {
  uint64_t before = buffered_.fetch_sub(n);
  uint64_t after = before - n;
  std::shared_ptr<const std::function<void()>> cb;
  {
    std::lock_guard lk(low_mu_);
    if (before > low_threshold_ && after <= low_threshold_) cb = on_low_;
  }
  if (cb) (*cb)();
  if (after == 0 && relay_made_.load()) {
    // Under the lock, so that a SendFrom about to wait for the queue either
    // sees it empty or is woken.
    std::lock_guard lk(mu_);
    relay_cv_.notify_all();
  }
}

void LocalChannel::WakeRelayLocked() {
  relay_cv_.notify_all();
  if (relay_) relay_->closed.Raise();
}

void LocalChannel::DropRelayed(size_t n) {
  // The pipe's reading end does not wait: a failed step may have taken some
  // of the bytes already.
  char buf[16384];
  while (n > 0) {
    ssize_t r = ::read(relay_->rd.get(), buf, std::min(n, sizeof buf));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return;
    n -= static_cast<size_t>(r);
  }
}

std::unique_ptr<LocalChannel::Relay> LocalChannel::MakeRelay() {
  auto r = std::make_unique<Relay>();
  int p[2], q[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return nullptr;
  r->rd = base::Fd(p[0]);
  r->wr = base::Fd(p[1]);
  // The stage's bytes are always there when read, and it always has room
  // for what is moved into it: neither pipe waits, except for the stream.
  if (::pipe2(q, O_CLOEXEC | O_NONBLOCK) != 0) return nullptr;
  r->stage_rd = base::Fd(q[0]);
  r->stage_wr = base::Fd(q[1]);
  (void)::fcntl(p[0], F_SETFL, O_NONBLOCK);
  if (r->waiter.stop_fd() < 0) return nullptr;
  // Room for several reads of a fast stream; the system's default also works.
  (void)::fcntl(r->wr.get(), F_SETPIPE_SZ, static_cast<int>(kRelayPipe));
  // A pipe holds a count of buffers, whatever their size. The stage takes
  // what one step moves out of the stream's pipe, a buffer of it split at
  // each frame's end, and a buffer per header.
  const long page = ::sysconf(_SC_PAGESIZE);
  const int held = ::fcntl(r->wr.get(), F_GETPIPE_SZ);
  if (page <= 0 || held <= 0) return nullptr;
  const long need = (held / page + 2 * static_cast<long>(LocalWriter::kStageFrames)) * page;
  (void)::fcntl(r->stage_wr.get(), F_SETPIPE_SZ, static_cast<int>(need));
  if (::fcntl(r->stage_wr.get(), F_GETPIPE_SZ) < need) return nullptr;
  return r;
}

std::optional<base::Result<size_t>> LocalChannel::SendFrom(int fd, size_t max) {
  std::lock_guard one(relay_mu_);
  if (!relay_) {
    auto r = MakeRelay();
    if (!r) return std::nullopt;
    std::lock_guard lk(mu_);
    relay_ = std::move(r);
    relay_made_ = true;
  }
  {
    std::lock_guard lk(mu_);
    if (closed_) return base::Fail("local channel closed");
  }
  // Waits for the stream, also where fd itself does not wait; the pipe is
  // empty between calls.
  ssize_t n;
  for (;;) {
    n = ::splice(fd, nullptr, relay_->wr.get(), nullptr, std::min(max, kRelayPipe), SPLICE_F_MOVE);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, -1) < 0 && errno != EINTR) return base::Fail(base::ErrnoError(errno));
      continue;
    }
    break;
  }
  if (n < 0 && (errno == EINVAL || errno == ESPIPE)) return std::nullopt;  // fd cannot be spliced: read it
  if (n < 0) return base::Fail(base::ErrnoError(errno));
  if (n == 0) return size_t{0};
  const size_t got = static_cast<size_t>(n);
  size_t left = got;
  while (left > 0) {
    LocalWriter::PipeStep step;
    {
      std::unique_lock lk(mu_);
      if (closed_) {
        lk.unlock();
        DropRelayed(left);
        return base::Fail("local channel closed");
      }
      auto r = conn_->writer().WriteDataFromPipe(
          id_, {relay_->rd.get(), relay_->stage_rd.get(), relay_->stage_wr.get()}, left, this);
      if (!r) {
        lk.unlock();
        DropRelayed(left);
        return base::Fail(r.error());
      }
      step = *r;
      left -= step.sent;
      if (step.wait == LocalWriter::PipeStep::Wait::kQueue) {
        // The frames of this channel that the writer has go first.
        relay_cv_.wait(lk, [&] { return closed_ || buffered_.load() == 0; });
        continue;
      }
    }
    if (left > 0 && step.wait == LocalWriter::PipeStep::Wait::kRoom) {
      // A close ends the wait; the step above then finds it.
      if (relay_->waiter.Wait(conn_->fd(), POLLOUT) == base::Wake::kFailed) {
        DropRelayed(left);
        return base::Fail(base::ErrnoError(errno));
      }
    }
  }
  return got;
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

void LocalChannel::OnQuickMessage(std::function<bool(std::string_view)> callback) {
  std::lock_guard lk(mu_);
  if (closed_) return;
  on_quick_ = callback ? std::make_shared<const std::function<bool(std::string_view)>>(std::move(callback)) : nullptr;
}

void LocalChannel::OnQuickMessageTake(std::function<bool(std::string&)> callback) {
  std::lock_guard lk(mu_);
  if (closed_) return;
  on_take_ = callback ? std::make_shared<const std::function<bool(std::string&)>>(std::move(callback)) : nullptr;
}

void LocalChannel::OnQuickSplice(std::function<Spliced(int, size_t)> callback) {
  std::lock_guard lk(mu_);
  if (closed_) return;
  on_splice_ = callback ? std::make_shared<const std::function<Spliced(int, size_t)>>(std::move(callback)) : nullptr;
}

DataChannel::Spliced LocalChannel::TakeFromSocket(int fd, size_t len) {
  std::unique_lock lk(mu_);
  if (!on_splice_ || !on_msg_ || closed_ || in_handler_ || !queued_.empty()) return {};
  auto splice = on_splice_;
  in_handler_ = true;  // as for a quick handler: the connection sees the frame as owed meanwhile
  lk.unlock();
  const Spliced taken = (*splice)(fd, len);
  splice.reset();
  lk.lock();
  in_handler_ = false;
  if (taken.moved > 0) {
    ++handled_;
    room_.notify_all();
  }
  lk.unlock();
  conn_->NotifyIdle();
  return taken;
}

base::Status LocalChannel::Send(std::string_view message) {
  if (message.size() > kLocalMaxPayload) return base::Fail("local frame too large");
  std::lock_guard lk(mu_);
  if (closed_) return base::Fail("local channel closed");
  return conn_->writer().WriteFrame(kLocalData, id_, message, this);
}

base::Status LocalChannel::SendMany(std::span<const std::string_view> messages, size_t* sent) {
  *sent = 0;
  for (std::string_view m : messages)
    if (m.size() > kLocalMaxPayload) return base::Fail("local frame too large");
  std::lock_guard lk(mu_);
  if (closed_) return base::Fail("local channel closed");
  return conn_->writer().WriteDataFrames(id_, messages, this, sent);
}

std::shared_ptr<void> LocalChannel::Hold() { return conn_->TakeHold(); }

LocalChannel::Delivery LocalChannel::Deliver(std::string& message, std::chrono::milliseconds stuck_limit) {
  std::unique_lock lk(mu_);
  if ((on_take_ || on_quick_) && on_msg_ && !closed_ && !in_handler_ && queued_.empty()) {
    // Nothing of this channel is ahead of the message: a quick handler may
    // finish it here, which spares the hand-off to the delivery task.
    auto take = on_take_;
    auto quick = on_quick_;
    in_handler_ = true;  // the connection sees the message as owed meanwhile
    lk.unlock();
    bool taken = take ? (*take)(message) : (*quick)(message);
    take.reset();
    quick.reset();
    lk.lock();
    in_handler_ = false;
    if (taken) {
      ++handled_;
      room_.notify_all();
      lk.unlock();
      conn_->NotifyIdle();
      return Delivery::kHandled;
    }
  }
  auto full = [&] { return queued_.size() >= kLocalQueueMessages || queued_bytes_ >= kLocalQueueBytes; };
  uint64_t seen = handled_;
  auto progress_at = std::chrono::steady_clock::now();
  while (!closed_ && full()) {
    // A burst the handler works through is held back like any busy channel;
    // a handler that finishes nothing must not hold the other channels.
    if (conn_->aborting()) return Delivery::kDropped;
    room_.wait_for(lk, kRoomCheck);
    auto now = std::chrono::steady_clock::now();
    if (handled_ != seen) {
      seen = handled_;
      progress_at = now;
    } else if (now - progress_at >= stuck_limit) {
      return Delivery::kFull;
    }
  }
  if (closed_) return Delivery::kDropped;  // as for a channel that is not open
  queued_bytes_ += message.size();
  queued_.push_back(std::move(message));
  // The reader reads the next message into the buffer of one handled.
  message = std::exchange(spare_, std::string());
  if (draining_) {
    lk.unlock();  // the woken delivery task then finds the lock free
    work_.notify_one();
    return Delivery::kQueued;
  }
  StartDrainLocked();
  return Delivery::kQueued;
}

bool LocalChannel::Idle() {
  std::lock_guard lk(mu_);
  return !in_handler_ && (queued_.empty() || !on_msg_);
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
      base::SetThreadName("local.deliver");
      self->Drain();
      tasks->Done();
    }).detach();
  } catch (const std::system_error& e) {
    draining_ = false;
    tasks->Done();
    conn_->log().Error("local channel delivery not started", {{"label", LogLabel(label_)}, {"err", e.what()}});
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
    auto handler = on_msg_;
    in_handler_ = true;
    lk.unlock();
    (*handler)(msg);
    handler.reset();
    lk.lock();
    in_handler_ = false;
    ++handled_;
    if (spare_.capacity() == 0 && msg.capacity() <= kChannelSpareCapacity) {
      msg.clear();
      spare_ = std::move(msg);
    }
    room_.notify_all();
    if (queued_.empty()) {
      lk.unlock();
      conn_->NotifyIdle();
      lk.lock();
    }
  }
  // Still under the lock: a message queued from now on starts a new task.
  draining_ = false;
  if (!close_after_drain_) return;
  auto cb = DropLocked();
  lk.unlock();
  if (cb) cb();
}

}  // namespace quenlor::peer
