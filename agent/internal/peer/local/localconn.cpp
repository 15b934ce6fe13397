#include "agent/internal/peer/local/localconn.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "pkg/base/file.h"
#include "pkg/base/format.h"
#include "pkg/base/platform.h"

namespace quenlor::peer {

using namespace std::chrono_literals;

namespace {
constexpr auto kRoomCheck = 50ms;  // how often a reader waiting for room looks again
constexpr auto kDrainLinger = 5s;  // how long an idle delivery task waits for more
// One system call of the writer takes at most this many frames and bytes.
// A channel's buffered amount falls as each call returns with what the
// socket took.
constexpr int kWriteFrames = 64;
constexpr size_t kWriteBytes = 512u << 10;
// Buffers of written frames kept for the next frames to queue, so that a
// steady stream does not take fresh memory (and page faults) per frame;
// once everything is written, a few stay.
constexpr size_t kSpareBuffers = 512;
constexpr size_t kSpareBytes = 8u << 20;
constexpr size_t kIdleSpares = 4;
// The largest buffer of a handled message a channel keeps for the next
// message that queues.
constexpr size_t kChannelSpareCapacity = 64u << 10;
// The socket's send buffer while channels share the connection, and how
// long it stays so after they last did (see FitSendBuffer).
constexpr int kSharedSendBuffer = 16u << 10;
constexpr auto kSharedHold = 100ms;
// The pipe through which SendFrom moves a stream, and what it counts of the
// socket's buffer per frame: beyond the bytes, the system keeps at most two
// buffers of bookkeeping (header and payload) per frame, some 1.5 KiB; a
// frame goes only with room for it and the margin, so the write never
// waits.
constexpr size_t kRelayPipe = 256u << 10;
constexpr size_t kPipeFrameCost = 2048;
// The frames laid out in the stage pipe for one write to the socket.
constexpr size_t kStageFrames = 16;
constexpr size_t kPipeMargin = 4096;
constexpr size_t kPipeMinRoom = kPipeFrameCost + 1024;

/// Moves n bytes that wait in one pipe to another that has room for them;
/// false when fewer moved.
bool MoveFull(int from, int to, size_t n) {
  while (n > 0) {
    ssize_t r = ::splice(from, nullptr, to, nullptr, n, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    n -= static_cast<size_t>(r);
  }
  return true;
}

/// Writes as much of the iovecs as the socket takes without waiting; the
/// bytes written, or -1 with errno set when the socket failed.
ssize_t SendSome(int fd, iovec* v, int count) {
  size_t done = 0;
  while (count > 0) {
    msghdr msg{};
    msg.msg_iov = v;
    msg.msg_iovlen = static_cast<size_t>(count);
    ssize_t n = ::sendmsg(fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      return -1;
    }
    size_t left = static_cast<size_t>(n);
    done += left;
    while (count > 0 && left >= v->iov_len) {
      left -= v->iov_len;
      ++v;
      --count;
    }
    if (count > 0) {
      v->iov_base = static_cast<char*>(v->iov_base) + left;
      v->iov_len -= left;
    }
  }
  return static_cast<ssize_t>(done);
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
    WakeRelayLocked();
    // The agent's own decision: what the client sent and was not handled
    // yet is not wanted any more.
    cb = DropLocked();
    // Under the lock, so that no Send of this channel queues after it.
    (void)conn_->WriteFrame(kLocalClose, id_, {});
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
    (void)conn_->WriteFrame(kLocalClose, id_, {});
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
  if (after == 0 && relay_wake_.load() >= 0) {
    // Under the lock, so that a SendFrom about to wait for the queue either
    // sees it empty or is woken.
    std::lock_guard lk(mu_);
    relay_cv_.notify_all();
  }
}

void LocalChannel::WakeRelayLocked() {
  relay_cv_.notify_all();
  const int wake = relay_wake_.load();
  if (wake < 0) return;
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wake, &one, sizeof one);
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
  r->wake = base::Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!r->wake.valid()) return nullptr;
  // Room for several reads of a fast stream; the system's default also works.
  (void)::fcntl(r->wr.get(), F_SETPIPE_SZ, static_cast<int>(kRelayPipe));
  // A pipe holds a count of buffers, whatever their size. The stage takes
  // what one step moves out of the stream's pipe, a buffer of it split at
  // each frame's end, and a buffer per header.
  const long page = ::sysconf(_SC_PAGESIZE);
  const int held = ::fcntl(r->wr.get(), F_GETPIPE_SZ);
  if (page <= 0 || held <= 0) return nullptr;
  const long need = (held / page + 2 * static_cast<long>(kStageFrames)) * page;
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
    relay_wake_ = relay_->wake.get();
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
    LocalConn::PipeStep step;
    {
      std::unique_lock lk(mu_);
      if (closed_) {
        lk.unlock();
        DropRelayed(left);
        return base::Fail("local channel closed");
      }
      auto r = conn_->WriteDataFromPipe(id_, {relay_->rd.get(), relay_->stage_rd.get(), relay_->stage_wr.get()}, left,
                                        this);
      if (!r) {
        lk.unlock();
        DropRelayed(left);
        return base::Fail(r.error());
      }
      step = *r;
      left -= step.sent;
      if (step.wait == LocalConn::PipeStep::Wait::kQueue) {
        // The frames of this channel that the writer has go first.
        relay_cv_.wait(lk, [&] { return closed_ || buffered_.load() == 0; });
        continue;
      }
    }
    if (left > 0 && step.wait == LocalConn::PipeStep::Wait::kRoom) {
      pollfd p[2] = {{conn_->fd(), POLLOUT, 0}, {relay_->wake.get(), POLLIN, 0}};
      int r = ::poll(p, 2, -1);
      if (r < 0 && errno != EINTR) {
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
  return conn_->WriteFrame(kLocalData, id_, message, this);
}

base::Status LocalChannel::SendMany(std::span<const std::string_view> messages, size_t* sent) {
  *sent = 0;
  for (std::string_view m : messages)
    if (m.size() > kLocalMaxPayload) return base::Fail("local frame too large");
  std::lock_guard lk(mu_);
  if (closed_) return base::Fail("local channel closed");
  return conn_->WriteDataFrames(id_, messages, this, sent);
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

// ---- LocalConn ----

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
  {
    std::lock_guard lk(qmu_);
    socklen_t len = sizeof bulk_buffer_;
    if (::getsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &bulk_buffer_, &len) != 0) bulk_buffer_ = 0;
    writer_ = true;
  }
  tasks_->Add();
  try {
    std::thread([self = shared_from_this(), tasks = tasks_]() mutable {
      self->WriteLoop();
      self.reset();
      tasks->Done();
    }).detach();
  } catch (const std::system_error& e) {
    tasks_->Done();
    {
      std::lock_guard lk(qmu_);
      writer_ = false;
    }
    log_.Error("local client writer not started", {{"err", e.what()}});
    return false;
  }
  return true;
}

/// One system call's worth of frames: where each piece's bytes are and
/// which queue it belongs to, in the order they go out.
struct LocalConn::Batch {
  struct Piece {
    uint32_t id;
    size_t len;
  };
  iovec iov[kWriteFrames];
  Piece pieces[kWriteFrames];
  int count = 0;
  size_t bytes = 0;
  /// The frames taken in turn, as the index of their piece.
  std::vector<int> turns;
  /// With whole set, a frame goes in only when all of it fits in what is
  /// left of limit (the first one also when first_anyway is set), so that
  /// no frame is left half on the socket.
  size_t limit = kWriteBytes;
  bool whole = false;
  bool first_anyway = false;
  bool stopped = false;

  bool full() const { return stopped || count >= kWriteFrames || bytes >= limit; }
  bool Fits(const Out& f, size_t off) {
    if (!whole || bytes + (f.bytes.size() - off) <= limit || (count == 0 && first_anyway)) return true;
    stopped = true;
    return false;
  }
  void Add(uint32_t id, const Out& f, size_t off) {
    iov[count] = {const_cast<char*>(f.bytes.data()) + off, f.bytes.size() - off};
    pieces[count] = {id, f.bytes.size() - off};
    bytes += f.bytes.size() - off;
    ++count;
  }
};

void LocalConn::LetWaitersGo() {
  if (!QueueWanted()) return;
  std::unique_lock lk(waiters_mu_);
  waiters_cv_.wait(lk, [&] { return !QueueWanted(); });
}

std::unique_lock<std::mutex> LocalConn::LockQueue() {
  LetWaitersGo();
  std::unique_lock lk(qmu_, std::try_to_lock);
  if (lk) return lk;
  q_waiting_.fetch_add(1);
  lk.lock();
  // Counted until the lock is had, so that no stream takes it meanwhile.
  if (q_waiting_.fetch_sub(1) == 1) {
    { std::lock_guard wl(waiters_mu_); }
    waiters_cv_.notify_all();
  }
  return lk;
}

base::Status LocalConn::WriteFrame(uint8_t kind, uint32_t id, std::string_view payload, LocalChannel* ch) {
  if (payload.size() > kLocalMaxPayload) return base::Fail("local frame too large");
  char header[kLocalHeaderSize];
  PutLocalHeader(header, kind, id, payload.size());
  const size_t total = kLocalHeaderSize + payload.size();
  const bool control = kind != kLocalData;
  std::optional<size_t> overflow;
  std::string spare;
  {
    auto lk = LockQueue();
    if (dead_ || stop_) return base::Fail("local client disconnected");
    bool copy = false;  // taken whatever the limit
    if (!busy_ && !partial_ && !outs_.contains(id)) {
      // The socket is free and nothing of this id waits: the frame goes
      // out from the caller's buffer, as far as the socket takes it at once.
      FitSendBufferForDirect(id);
      iovec iov[2] = {{header, kLocalHeaderSize}, {const_cast<char*>(payload.data()), payload.size()}};
      ssize_t n = SendSome(fd_, iov, payload.empty() ? 1 : 2);
      if (n < 0) {
        int e = errno;
        FailLocked("write", e);
        return base::Fail(base::ErrnoError(e));
      }
      size_t done = static_cast<size_t>(n);
      if (done == total) return base::Ok();
      if (done > 0) {
        QueuePartialLocked(id, header, payload, done, ch, control);
        return base::Ok();
      }
      // Nothing went: the frame waits like any other, taken whatever the
      // limit when it finds every queue empty.
      if (q_frames_ == 0) copy = true;
    }
    if (!copy && q_bytes_ + total > opts_.max_queued) {
      overflow = q_bytes_;
      FailLocked("", 0);
    } else {
      spare = TakeSpareLocked(total);
    }
  }
  if (overflow) {
    log_.Warn("local client not reading; closing the connection",
              {{"queued", *overflow}, {"limit", opts_.max_queued}});
    return base::Fail("local client not reading");
  }
  // Copied outside the lock, which the writer and the other channels want
  // meanwhile; the frames of one channel keep their order, since its sends
  // come one at a time (under the channel's lock).
  spare.append(header, kLocalHeaderSize);
  spare.append(payload);
  {
    auto lk = LockQueue();
    if (dead_ || stop_) return base::Fail("local client disconnected");
    QueueLocked(id, std::move(spare), ch, payload.size(), control);
  }
  wcv_.notify_one();
  return base::Ok();
}

base::Status LocalConn::WriteDataFrames(uint32_t id, std::span<const std::string_view> payloads, LocalChannel* ch,
                                        size_t* sent) {
  *sent = 0;
  for (bool wanted = true; wanted;) {
    wanted = false;
    auto lk = LockQueue();
    if (dead_ || stop_) return base::Fail("local client disconnected");
    // While the socket is free and nothing of this id waits, runs of frames
    // go out from the caller's buffers, as far as the socket takes them.
    // A client that reads as fast would keep the lock here for the whole
    // stream: between runs, whoever waits for it goes first.
    while (*sent < payloads.size() && !busy_ && !partial_ && !outs_.contains(id)) {
      if (QueueWanted()) {
        wanted = true;
        break;
      }
      FitSendBufferForDirect(id);
      char headers[kLocalRun][kLocalHeaderSize];
      iovec iov[2 * kLocalRun];
      const size_t count = std::min(kLocalRun, payloads.size() - *sent);
      ssize_t n = SendSome(fd_, iov, PutLocalDataRun(id, payloads.subspan(*sent, count), headers, iov));
      if (n < 0) {
        int e = errno;
        FailLocked("write", e);
        return base::Fail(base::ErrnoError(e));
      }
      size_t done = static_cast<size_t>(n);
      size_t i = 0;
      while (i < count && done >= kLocalHeaderSize + payloads[*sent + i].size()) {
        done -= kLocalHeaderSize + payloads[*sent + i].size();
        ++i;
      }
      *sent += i;
      if (i < count && done > 0) {
        // The frames after the one begun queue behind its rest.
        QueuePartialLocked(id, headers[i], payloads[*sent], done, ch, false);
        ++*sent;
      }
      if (i < count) break;  // the socket is full
    }
  }
  // The rest waits in the queue, as single frames do.
  for (; *sent < payloads.size(); ++*sent)
    if (auto s = WriteFrame(kLocalData, id, payloads[*sent], ch); !s) return s;
  return base::Ok();
}

std::optional<LocalConn::SocketRoom> LocalConn::SocketRoomLocked() {
  int size = 0, queued = 0;
  socklen_t len = sizeof size;
  if (::getsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &size, &len) != 0 || ::ioctl(fd_, SIOCOUTQ, &queued) != 0 || size <= 0)
    return std::nullopt;
  // A write waits only once the socket holds its whole buffer; the margin
  // covers the system's own bookkeeping beyond what is counted per frame.
  SocketRoom r;
  r.buffer = static_cast<size_t>(size);
  const size_t free = size > queued ? static_cast<size_t>(size - queued) : 0;
  r.free = free > kPipeMargin ? free - kPipeMargin : 0;
  r.free += room_overstated_.load();
  return r;
}

base::Result<LocalConn::PipeStep> LocalConn::WriteDataFromPipe(uint32_t id, const RelayPipes& pipes, size_t left,
                                                               LocalChannel* ch) {
  PipeStep step;
  {
    auto lk = LockQueue();
    if (dead_ || stop_) return base::Fail("local client disconnected");
    const bool mine = outs_.contains(id);
    if (mine && ch->BufferedAmount() > 0) {
      step.wait = PipeStep::Wait::kQueue;
      return step;
    }
    std::optional<size_t> room;
    if (!busy_ && !partial_ && !mine) {
      // Once writable the socket has three quarters of its buffer free; one
      // whose buffer then holds no frame is read and queued like any other.
      FitSendBufferForDirect(id);
      auto r = SocketRoomLocked();
      if (r && r->buffer - r->buffer / 4 >= kPipeMinRoom + kPipeMargin) room = r->free;
    }
    while (room && step.sent < left) {
      if (*room < kPipeMinRoom) {
        step.wait = PipeStep::Wait::kRoom;
        return step;
      }
      if (QueueWanted()) return step;  // the next step lets the waiter go first
      // The frames are laid out in the stage, each header before its
      // payload, and go to the socket in one write: the client then reads
      // several frames from one buffer of the system, where a header
      // written apart took a buffer of its own.
      size_t frames[kStageFrames];
      size_t count = 0, staged = 0, wire = 0;
      while (count < kStageFrames && step.sent + staged < left && *room >= kPipeMinRoom) {
        const size_t frame = std::min({left - step.sent - staged, wire::kChunkSize, *room - kPipeFrameCost});
        char header[kLocalHeaderSize];
        PutLocalHeader(header, kLocalData, id, frame);
        ssize_t h;
        do {
          h = ::write(pipes.stage_wr, header, kLocalHeaderSize);
        } while (h < 0 && errno == EINTR);
        if (h != static_cast<ssize_t>(kLocalHeaderSize) || !MoveFull(pipes.data, pipes.stage_wr, frame)) {
          FailLocked("write", EIO);
          return base::Fail("local relay pipe failed");
        }
        frames[count++] = frame;
        staged += frame;
        wire += kLocalHeaderSize + frame;
        *room -= std::min(*room, frame + kPipeFrameCost);
      }
      size_t went = 0;
      while (went < wire) {
        ssize_t m = ::splice(pipes.stage_rd, nullptr, fd_, nullptr, wire - went, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (m < 0 && errno == EINTR) continue;
        if (m < 0 && errno != EAGAIN) {
          int e = errno;
          FailLocked("write", e);
          return base::Fail(base::ErrnoError(e));
        }
        if (m <= 0) break;
        went += static_cast<size_t>(m);
      }
      step.sent += staged;
      if (went < wire) {
        // The socket took part of the frames (or none of them): the rest
        // is read back and queues ahead of everything else.
        if (!QueueStagedLocked(id, pipes.stage_rd, std::span<const size_t>(frames, count), went, ch)) {
          FailLocked("write", EIO);
          return base::Fail("local relay pipe failed");
        }
        break;
      }
    }
  }
  // The rest is read and queues behind what waits, as Send's frames do.
  std::string chunk;
  while (step.sent < left) {
    chunk.resize(std::min(left - step.sent, wire::kChunkSize));
    if (!base::ReadFull(pipes.data, chunk.data(), chunk.size())) return base::Fail("local relay pipe failed");
    if (auto s = WriteFrame(kLocalData, id, chunk, ch); !s) return base::Fail(s.error());
    step.sent += chunk.size();
  }
  return step;
}

bool LocalConn::QueueStagedLocked(uint32_t id, int stage, std::span<const size_t> frames, size_t went,
                                  LocalChannel* ch) {
  for (size_t frame : frames) {
    if (went >= kLocalHeaderSize + frame) {
      went -= kLocalHeaderSize + frame;
      continue;
    }
    // The stage holds this frame from its byte went on: the rest of the
    // header, then of the payload. Only the unsent part of payload is filled.
    char header[kLocalHeaderSize];
    PutLocalHeader(header, kLocalData, id, frame);
    if (went < kLocalHeaderSize) {
      char gone[kLocalHeaderSize];
      if (!base::ReadFull(stage, gone, kLocalHeaderSize - went)) return false;
    }
    const size_t from = went > kLocalHeaderSize ? went - kLocalHeaderSize : 0;
    std::string payload(frame, '\0');
    if (!base::ReadFull(stage, payload.data() + from, frame - from)) return false;
    if (went > 0) {
      QueuePartialLocked(id, header, payload, went, ch, false);
    } else {
      QueueLocked(id, std::string(header, kLocalHeaderSize) + payload, ch, frame, false);
      wcv_.notify_one();
    }
    went = 0;
  }
  return true;
}

void LocalConn::QueuePartialLocked(uint32_t id, const char* header, std::string_view payload, size_t done,
                                   LocalChannel* ch, bool control) {
  // Part of the frame is on the socket: its rest goes before anything else.
  std::string rest = TakeSpareLocked(kLocalHeaderSize + payload.size() - done);
  if (done < kLocalHeaderSize) rest.append(header + done, kLocalHeaderSize - done);
  rest.append(payload.substr(done > kLocalHeaderSize ? done - kLocalHeaderSize : 0));
  QueueLocked(id, std::move(rest), ch, payload.size(), control);
  partial_ = true;
  partial_id_ = id;
  wcv_.notify_one();
}

void LocalConn::QueueLocked(uint32_t id, std::string bytes, LocalChannel* ch, uint64_t payload, bool control) {
  Out o;
  o.bytes = std::move(bytes);
  o.control = control;
  if (ch) {
    o.ch = ch->shared_from_this();
    o.payload = payload;
    ch->Queued(payload);
  }
  q_bytes_ += o.bytes.size();
  ++q_frames_;
  auto [it, added] = outs_.try_emplace(id);
  it->second.frames.push_back(std::move(o));
  // A channel that had nothing waiting has the next turn; one that keeps
  // the writer busy goes to the back after each of its turns.
  if (added) turns_.push_front(id);
}

void LocalConn::FillBatch(Batch& b) {
  b.count = 0;
  b.bytes = 0;
  b.stopped = false;
  b.turns.clear();
  // How far into each queue this batch has taken, in the order of turns_.
  std::vector<size_t> taken(turns_.size(), 0);
  auto index_of = [&](uint32_t id) {
    for (size_t i = 0; i < turns_.size(); ++i)
      if (turns_[i] == id) return i;
    return turns_.size();
  };
  // The rest of a frame already started.
  if (partial_) {
    const OutQueue& q = outs_.at(partial_id_);
    b.Add(partial_id_, q.frames.front(), q.off);
    taken[index_of(partial_id_)] = 1;
  }
  // Opens, acknowledgements and closes that head their queues.
  for (size_t i = 0; i < turns_.size() && !b.full(); ++i) {
    const OutQueue& q = outs_.at(turns_[i]);
    while (taken[i] < q.frames.size() && q.frames[taken[i]].control && !b.full()) {
      if (!b.Fits(q.frames[taken[i]], taken[i] == 0 ? q.off : 0)) break;
      b.Add(turns_[i], q.frames[taken[i]], taken[i] == 0 ? q.off : 0);
      ++taken[i];
    }
  }
  // Then a frame of each queue in turn, round and round while there is room.
  for (bool more = true; more && !b.full();) {
    more = false;
    for (size_t i = 0; i < turns_.size() && !b.full(); ++i) {
      const OutQueue& q = outs_.at(turns_[i]);
      if (taken[i] >= q.frames.size()) continue;
      if (!b.Fits(q.frames[taken[i]], taken[i] == 0 ? q.off : 0)) break;
      b.Add(turns_[i], q.frames[taken[i]], taken[i] == 0 ? q.off : 0);
      b.turns.push_back(b.count - 1);
      ++taken[i];
      more = more || taken[i] < q.frames.size();
    }
  }
}

void LocalConn::CommitBatch(const Batch& b, size_t n,
                            std::vector<std::pair<std::shared_ptr<LocalChannel>, uint64_t>>& written) {
  const bool was_partial = partial_;
  partial_ = false;
  int done = 0;  // pieces written whole
  for (; done < b.count; ++done) {
    const auto& piece = b.pieces[done];
    OutQueue& q = outs_.at(piece.id);
    if (n < piece.len) {
      // A frame cut by the end of the write goes on first next time, also
      // one that was begun in an earlier write and got nothing this time.
      if (n > 0 || (done == 0 && was_partial)) {
        q.off += n;
        partial_ = true;
        partial_id_ = piece.id;
      }
      break;
    }
    n -= piece.len;
    Out& f = q.frames.front();
    q_bytes_ -= f.bytes.size();
    --q_frames_;
    if (f.ch) written.emplace_back(std::move(f.ch), f.payload);
    KeepSpareLocked(std::move(f.bytes));
    q.frames.pop_front();
    q.off = 0;
  }
  // A queue whose frame went out (or began to) has had its turn: it goes
  // to the back of the line, in the order the turns were taken.
  for (int piece : b.turns) {
    if (piece > done || (piece == done && !partial_)) break;
    const uint32_t id = b.pieces[piece].id;
    if (auto it = std::find(turns_.begin(), turns_.end(), id); it != turns_.end()) {
      turns_.erase(it);
      turns_.push_back(id);
    }
  }
  for (auto it = turns_.begin(); it != turns_.end();) {
    auto q = outs_.find(*it);
    if (q->second.frames.empty()) {
      outs_.erase(q);
      it = turns_.erase(it);
    } else {
      ++it;
    }
  }
}

std::string LocalConn::TakeSpareLocked(size_t want) {
  std::string s;
  if (!spare_.empty() && spare_.back().capacity() >= want) {
    s = std::move(spare_.back());
    spare_.pop_back();
    spare_bytes_ -= s.capacity();
  }
  s.reserve(want);
  return s;
}

void LocalConn::KeepSpareLocked(std::string&& s) {
  if (spare_.size() >= kSpareBuffers || spare_bytes_ + s.capacity() > kSpareBytes) return;
  s.clear();
  spare_bytes_ += s.capacity();
  spare_.push_back(std::move(s));
}

void LocalConn::TrimSparesLocked(size_t keep) {
  while (spare_.size() > keep) {
    spare_bytes_ -= spare_.back().capacity();
    spare_.pop_back();
  }
}

std::vector<LocalConn::Out> LocalConn::DropQueuesLocked() {
  std::vector<Out> dropped;
  dropped.reserve(q_frames_);
  for (auto& [id, q] : outs_)
    for (auto& o : q.frames) dropped.push_back(std::move(o));
  outs_.clear();
  turns_.clear();
  partial_ = false;
  q_frames_ = 0;
  q_bytes_ = 0;
  return dropped;
}

void LocalConn::FailLocked(std::string_view why, int err) {
  if (dead_) return;
  dead_ = true;
  if (!why.empty() && !abort_.load()) log_.Debug("local client connection failed", {{"op", why}, {"err", base::ErrnoError(err)}});
  // Wakes the reader and the writer; the reader then shuts the connection down.
  ::shutdown(fd_, SHUT_RDWR);
  wcv_.notify_all();
  NotifyIdle();
}

void LocalConn::FitSendBuffer(bool shared) {
  // The socket is one line for every channel: what it holds is ahead of
  // any frame queued later. While a single stream has the connection, a
  // large buffer lets it flow with few wake-ups; while channels share it,
  // a small one keeps another channel's answer from waiting behind all of
  // it. The size follows the traffic, and stays small a while after
  // channels last shared, as answers come and go.
  auto now = std::chrono::steady_clock::now();
  if (shared) shared_at_ = now;
  bool want_small = now - shared_at_ < kSharedHold;
  if (want_small == small_buffer_ || bulk_buffer_ <= 0) return;
  int size = want_small ? kSharedSendBuffer : bulk_buffer_ / 2;  // the system doubles what it is given
  if (::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &size, sizeof size) != 0) return;
  small_buffer_ = want_small;
  socklen_t len = sizeof small_size_;
  if (!want_small || ::getsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &small_size_, &len) != 0) small_size_ = 0;
}

void LocalConn::FitSendBufferForDirect(uint32_t id) {
  // A stream that the client reads as fast goes straight onto the socket
  // and never queues, and neither does an answer that then finds room; the
  // writer, which sees channels share only in its queues, would leave the
  // buffer large and every answer behind all of it. A frame that would go
  // behind more of another channel's bytes than the small buffer holds
  // counts as sharing.
  const bool other = direct_id_ && *direct_id_ != id;
  direct_id_ = id;
  int queued = 0;
  const bool shared = other && ::ioctl(fd_, SIOCOUTQ, &queued) == 0 && queued > kSharedSendBuffer;
  if (shared || small_buffer_) FitSendBuffer(shared);
}

void LocalConn::FitBatchToRoom(Batch& b) {
  // While channels share the connection, the writer puts only whole frames
  // on the socket and leaves the room it does not fill: a small answer
  // from another channel then goes straight onto the socket from its
  // sender, with no frame half written ahead of it and no wait for this
  // writer's turn.
  b.limit = kWriteBytes;
  b.whole = false;
  int queued = 0;
  if (!small_buffer_ || small_size_ <= 0 || ::ioctl(fd_, SIOCOUTQ, &queued) != 0) return;
  b.whole = true;
  // Once the socket is writable again a frame larger than the room goes
  // anyway, in part; so the writer always makes progress.
  b.first_anyway = static_cast<int64_t>(queued) * 4 <= small_size_;
  size_t room = queued < small_size_ ? static_cast<size_t>(small_size_ - queued) : 0;
  // The system counts its own bookkeeping per buffer against the room.
  size_t overhead = room / 8 + 2048;
  b.limit = room > overhead ? room - overhead : 0;
}

void LocalConn::WriteLoop() {
  base::SetThreadName("local.write");
  std::vector<std::pair<std::shared_ptr<LocalChannel>, uint64_t>> written;
  auto batch = std::make_unique<Batch>();
  bool hung_up = false;
  std::unique_lock lk(qmu_);
  for (;;) {
    wcv_.wait(lk, [&] { return stop_ || dead_ || q_frames_ > 0; });
    if (stop_ || dead_) break;
    FitSendBuffer(turns_.size() > 1);
    FitBatchToRoom(*batch);
    batch->first_anyway = batch->first_anyway || hung_up;
    FillBatch(*batch);
    if (batch->count == 0) {
      // Nothing fits whole: wait until the socket is writable again. A
      // socket that hung up gets its next frame anyway, whose write then
      // fails and ends the connection.
      lk.unlock();
      pollfd p{fd_, POLLOUT, 0};
      (void)::poll(&p, 1, -1);
      hung_up = (p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0;
      lk = LockQueue();
      continue;
    }
    hung_up = false;
    busy_ = true;
    lk.unlock();
    msghdr msg{};
    msg.msg_iov = batch->iov;
    msg.msg_iovlen = static_cast<size_t>(batch->count);
    // The writer takes what the socket has room for and comes back for the
    // rest, so that written frames are credited to their channels at once
    // and a framed writer waiting at its high watermark refills the queue
    // while the client reads; a blocking call would credit nothing until
    // the whole batch was in.
    ssize_t n;
    int err = 0;
    do {
      n = ::sendmsg(fd_, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
      err = n < 0 ? errno : 0;
    } while (n < 0 && err == EINTR);
    lk = LockQueue();
    busy_ = false;
    if (n < 0 && (err == EAGAIN || err == EWOULDBLOCK)) {
      // The socket is full. The writer waits for room off the socket, so
      // that a frame may go straight out if room comes first, and then
      // takes the turns afresh, so that what was queued meanwhile is in the
      // next write.
      lk.unlock();
      pollfd p{fd_, POLLOUT, 0};
      (void)::poll(&p, 1, -1);  // the one place that waits on the socket; a shutdown wakes it
      lk = LockQueue();
      continue;
    }
    if (n < 0) {
      FailLocked("write", err);
      break;
    }
    CommitBatch(*batch, static_cast<size_t>(n), written);
    bool empty = q_frames_ == 0;
    if (empty) TrimSparesLocked(kIdleSpares);
    if (written.empty() && !empty) continue;
    lk.unlock();
    for (auto& [ch, len] : written) ch->Drained(len);
    written.clear();
    if (empty) NotifyIdle();
    lk = LockQueue();
  }
  std::vector<Out> dropped = DropQueuesLocked();
  writer_ = false;
  lk.unlock();
  // Whatever waits for the channels to drain is released; their sends fail from now on.
  for (auto& o : dropped)
    if (o.ch) o.ch->Drained(o.payload);
  NotifyIdle();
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

size_t LocalConn::QueuedFramesForTest() {
  std::lock_guard lk(qmu_);
  return q_frames_;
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
  if (auto s = WriteFrame(kLocalOpen, ch->id(), label); !s) {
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
            (void)WriteFrame(kLocalClose, f.id, {});
            break;
          }
          (void)WriteFrame(kLocalOpen, f.id, {});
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
  {
    std::lock_guard lk(qmu_);
    if (dead_) return true;
  }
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
  std::lock_guard lk(qmu_);
  return q_frames_ == 0 && !busy_;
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
  std::vector<Out> dropped;
  {
    std::lock_guard lk(qmu_);
    stop_ = true;
    if (!writer_) dropped = DropQueuesLocked();
  }
  wcv_.notify_all();
  ::shutdown(fd_, SHUT_RDWR);  // a writer waiting on the socket fails now
  for (auto& o : dropped)
    if (o.ch) o.ch->Drained(o.payload);
  for (auto& [id, ch] : table) ch->MarkClosed();
  // Opens still waiting fail now rather than at their time limit.
  for (auto& [id, p] : pending) {
    std::lock_guard plk(p->mu);
    p->done = true;
    p->cv.notify_all();
  }
}

}  // namespace quenlor::peer
