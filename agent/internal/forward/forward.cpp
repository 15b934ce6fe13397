#include "agent/internal/forward/forward.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "pkg/base/dial.h"
#include "pkg/base/fd.h"
#include "pkg/base/format.h"
#include "pkg/base/platform.h"
#include "pkg/base/strings.h"
#include "pkg/base/waiter.h"
#include "pkg/wire/writer.h"
#include "quenlor/v1/forward.pb.h"

namespace quenlor::forward {
namespace {

/// The largest read from the TCP connection. The framed writer cuts it into
/// channel messages of at most 16 KiB; a read of several messages' worth
/// saves a system call and a wake-up of this task per message.
constexpr size_t kReadSize = 128 * 1024;
/// Watermarks of the channel's outgoing buffer, sized by the bytes in flight
/// (kInFlightBytes) rather than by a handful of messages.
constexpr uint64_t kHighWater = kInFlightBytes;
constexpr uint64_t kLowWater = kHighWater / 4;
/// Buffers of written messages kept while the queue is empty: enough for a
/// stream whose messages are written about as fast as they come, and little
/// for a forward that waits.
constexpr size_t kIdleSpares = 8;
constexpr size_t kIdleSpareBytes = 256u << 10;
/// The pipes that large messages from a local client go through on their
/// way to the server. Two, so that the client's next bytes go into one
/// while the other is written to the server: a pipe is locked for the whole
/// of a write from it. Each has room for a megabyte, so that the server's
/// socket takes them in large pieces.
constexpr int kPipes = 2;
constexpr size_t kPipeSize = 1u << 20;

/// A connected TCP socket; closed when the last task lets go of it.
struct Conn {
  explicit Conn(base::Fd f) : sock(std::move(f)), fd(sock.get()) {}
  const base::Fd sock;
  const int fd;
};

std::string DialError(std::string_view addr, std::string_view what) {
  return base::Format("dial tcp %s: %s", addr, what);
}

/// Connects to the loopback address of the family within limit.
base::Result<std::shared_ptr<Conn>> Dial(int family, uint16_t port, std::chrono::milliseconds limit) {
  const char* host = family == AF_INET ? "127.0.0.1" : "::1";
  const std::string addr = base::JoinHostPort(host, port);
  // The socket stays without waits: each task waits on it with poll, so
  // that moving bytes from a pipe never holds a task past its limits.
  auto fd = base::DialTCP(host, port, {.deadline = std::chrono::steady_clock::now() + limit, .nonblocking = true});
  if (!fd) {
    const base::Error& e = fd.error();
    if (e.Is(base::kDialTimeout)) return base::Fail(DialError(addr, "i/o timeout"));
    if (const base::Error* c = e.Find(base::kDialConnect)) {
      if (c->Is(base::kDialConnectCall))
        return base::Fail(DialError(addr, base::Format("connect: %s", std::strerror(c->code()))));
      return base::Fail(DialError(addr, std::strerror(c->code())));
    }
    return base::Fail(DialError(addr, e.message()));
  }
  auto conn = std::make_shared<Conn>(std::move(*fd));
  // Interactive traffic (a dev server's live reload) goes out at once.
  int one = 1;
  (void)::setsockopt(conn->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return conn;
}

/// One piece of the stream for the server: a channel message's bytes, or
/// the count of bytes that wait in one of the forward's pipes.
struct Piece {
  std::string bytes;
  size_t piped = 0;
  int pipe = 0;  // which of the forward's pipes, when piped
  size_t size() const { return piped > 0 ? piped : bytes.size(); }
};

/// Waits until fd has bytes to read (or has ended or failed).
void WaitReadable(int fd) { (void)base::Waiter().Wait(fd, POLLIN); }

/// Writes the messages in order, as few system calls as the socket allows.
/// The socket is written without blocking; when it is full, wait() is asked
/// to wait until it can take more, and a false from it gives up. written
/// counts the bytes that went out.
template <typename Wait>
bool WriteAll(int fd, std::span<const Piece> msgs, Wait&& wait, std::atomic<uint64_t>& written) {
  constexpr size_t kMaxIov = 64;
  iovec iov[kMaxIov];
  size_t next = 0;  // the first message not yet in iov
  size_t count = 0, first = 0;
  for (;;) {
    // Refill: the unwritten iovecs move to the front, then more messages follow.
    if (first > 0) {
      std::copy(iov + first, iov + count, iov);
      count -= first;
      first = 0;
    }
    while (count < kMaxIov && next < msgs.size()) {
      const std::string& m = msgs[next].bytes;
      if (!m.empty()) iov[count++] = {const_cast<char*>(m.data()), m.size()};
      ++next;
    }
    if (count == 0) return true;
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = count;
    ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!wait()) return false;
      continue;
    }
    if (n <= 0) return false;
    written += static_cast<uint64_t>(n);
    for (size_t left = static_cast<size_t>(n); left > 0;) {
      if (left >= iov[first].iov_len) {
        left -= iov[first].iov_len;
        ++first;
      } else {
        iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
        iov[first].iov_len -= left;
        left = 0;
      }
    }
  }
}

/// Moves n bytes from the pipe to the socket as WriteAll writes.
template <typename Wait>
bool SpliceAll(int pipe, int fd, size_t n, Wait&& wait, std::atomic<uint64_t>& written) {
  while (n > 0) {
    ssize_t k = ::splice(pipe, nullptr, fd, nullptr, n, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (k < 0 && errno == EINTR) continue;
    if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // The socket is full, unless the pipe holds less than it should.
      int in_pipe = 0;
      if (::ioctl(pipe, FIONREAD, &in_pipe) != 0 || in_pipe <= 0) return false;
      if (!wait()) return false;
      continue;
    }
    if (k <= 0) return false;
    written += static_cast<uint64_t>(k);
    n -= static_cast<size_t>(k);
  }
  return true;
}

/// Starts fn on a task of its own; false when no thread could be made.
template <typename F>
bool Go(F&& fn) {
  try {
    std::thread(std::forward<F>(fn)).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

/// One forwarded channel. The queue and the done signal are the only state
/// the channel's callbacks and the tasks share.
class Forwarder : public std::enable_shared_from_this<Forwarder> {
 public:
  Forwarder(std::shared_ptr<DataChannel> dc, Config cfg, base::Logger log)
      : dc_(std::move(dc)),
        cfg_(std::move(cfg)),
        log_(std::move(log)),
        wake_(woken_) {}

  void Start() {
    auto self = shared_from_this();
    dc_->OnMessage([self](std::string_view m) { self->Received(m); });
    // A message that finds room is queued on the channel's own reader,
    // which spares the hand-off to its delivery task, and keeps the buffer
    // the channel read it into, which spares its copy; one that would wait
    // for room goes the way of the others.
    dc_->OnQuickMessageTake([self](std::string& m) { return self->ReceivedTake(m); });
    // Once the server is connected, a large message that finds room may go
    // from the client's socket into a pipe and from there to the server,
    // its bytes never copied through this process.
    dc_->OnQuickSplice([self](int fd, size_t len) { return self->ReceivedSplice(fd, len); });
    dc_->OnClose([self] { self->FireDone(); });
    if (!Go([self] {
          base::SetThreadName("fwd.open");
          self->Run();
        })) {
      log_.Error("forward task not started");
      (void)dc_->Close();
    }
  }

 private:
  /// Whether a message of size bytes fits in the queue now.
  bool RoomFor(size_t size) const {
    return msgs_.empty() || (msgs_.size() < kQueueMessages && queued_ + size <= kQueueBytes);
  }

  /// Received for a message that needs no wait: true when it was taken
  /// (queued, or dropped as Received would drop it). A queued message keeps
  /// its own buffer; the channel gets a spare one (or none) in its place.
  bool ReceivedTake(std::string& m) {
    std::unique_lock lk(mu_);
    if (!stopped_ && !abandoned_ && !RoomFor(m.size())) return false;
    if (stopped_ || abandoned_) return true;
    std::string msg = std::move(m);
    m = TakeSpareLocked();
    PushLocked(std::move(msg), lk);
    return true;
  }

  /// The quick splice handler: moves up to len bytes of a message from the
  /// client's socket fd into the pipes, as far as they take them, each
  /// piece queued as it comes, so that the server gets it at once. more:
  /// it stopped only because the socket had nothing more yet.
  DataChannel::Spliced ReceivedSplice(int fd, size_t len) {
    DataChannel::Spliced out;
    std::unique_lock lk(mu_);
    if (!piping_ || stopped_ || abandoned_ || !RoomFor(std::min(len, kPipeSize))) return out;
    for (int idle_tries = 0; out.moved < len;) {
      const int p = PickPipeLocked(false);
      if (p < 0) break;
      const int wr = pipes_[p].wr.get();
      // The splice runs outside the lock: the task writing to the server
      // takes what is queued meanwhile. Nothing else queues for this
      // channel while its handler runs.
      lk.unlock();
      ssize_t n = ::splice(fd, nullptr, wr, nullptr, len - out.moved, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      const int err = errno;
      lk.lock();
      if (n > 0) {
        idle_tries = 0;
        out.moved += static_cast<size_t>(n);  // gone from the socket, whatever happens to them now
        if (stopped_ || abandoned_) break;    // dropped, as a message would be
        pipes_[p].bytes += static_cast<size_t>(n);
        queued_ += static_cast<size_t>(n);
        if (!msgs_.empty() && msgs_.back().piped > 0 && msgs_.back().pipe == p) {
          msgs_.back().piped += static_cast<size_t>(n);
        } else {
          msgs_.push_back(Piece{{}, static_cast<size_t>(n), p});
        }
        if (taker_waits_) {
          lk.unlock();
          ready_.notify_one();
          lk.lock();
        }
        continue;
      }
      if (n < 0 && err == EINTR) continue;
      if (n == 0 || (err != EAGAIN && err != EWOULDBLOCK)) break;  // the reader finds the end or the failure
      // Either side may have said no. A socket without bytes yet is waited
      // for by the reader, which offers the rest again. A full pipe hands
      // over to an empty one; with none, the rest is read as usual.
      pollfd w[2] = {{fd, POLLIN, 0}, {wr, POLLOUT, 0}};
      if (::poll(w, 2, 0) < 0) break;
      if (!(w[1].revents & POLLOUT)) {
        if (PickPipeLocked(true) < 0) break;
        continue;
      }
      if (!(w[0].revents & POLLIN)) {
        out.more = true;
        break;
      }
      if (++idle_tries == 3) break;  // both are ready, yet nothing moved
    }
    return out;
  }

  /// The pipe to splice into next, made at its first use; -1 when there is
  /// none. Another pipe than the one being filled is taken when that one is
  /// being written to the server (or, with away, in any case), if one is
  /// empty; bytes stay in order whichever pipe they go to, as each piece
  /// names its own.
  int PickPipeLocked(bool away) {
    if (!away && fill_ != draining_ && OpenPipeLocked(fill_)) return fill_;
    for (int i = 1; i < kPipes; ++i) {
      const int q = (fill_ + i) % kPipes;
      if (q != draining_ && pipes_[q].bytes == 0 && OpenPipeLocked(q)) return fill_ = q;
    }
    if (away) return -1;
    return OpenPipeLocked(fill_) ? fill_ : -1;
  }

  /// Makes pipe i at its first use; false when it could not be made.
  bool OpenPipeLocked(int i) {
    Pipe& p = pipes_[i];
    if (p.wr.valid()) return true;
    if (p.failed) return false;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
      p.failed = true;
      return false;
    }
    // A smaller pipe (the system's limit for pipes may be lower) still works.
    (void)::fcntl(fds[1], F_SETPIPE_SZ, static_cast<int>(kPipeSize));
    p.rd = base::Fd(fds[0]);
    p.wr = base::Fd(fds[1]);
    return true;
  }

  /// Queues a message that has room; lk is released.
  void QueueLocked(std::string_view m, std::unique_lock<std::mutex>& lk) {
    // The copy goes into the buffer of a message already written when one
    // is kept: a steady stream then takes no fresh memory (and page faults)
    // per message.
    std::string msg = TakeSpareLocked();
    msg.assign(m);
    PushLocked(std::move(msg), lk);
  }

  /// A kept buffer of a written message, or an empty string.
  std::string TakeSpareLocked() {
    if (spare_.empty()) return {};
    std::string s = std::move(spare_.back());
    spare_.pop_back();
    spare_bytes_ -= s.capacity();
    return s;
  }

  /// Queues a message; lk is released.
  void PushLocked(std::string m, std::unique_lock<std::mutex>& lk) {
    queued_ += m.size();
    msgs_.push_back(Piece{std::move(m)});
    // Only a copy task that found the queue empty sleeps on it: a busy one
    // takes this message with the others it finds, without a wake-up each.
    const bool wake = taker_waits_;
    lk.unlock();
    if (wake) ready_.notify_one();
  }

  void Received(std::string_view m) {
    std::unique_lock lk(mu_);
    // A full queue holds the channel back while the server takes bytes. A
    // server that takes none for the flush limit ends the forward: the
    // channel cannot tell this task that it closed while the task waits
    // here, so the forward does not wait for that.
    uint64_t seen = sent_;
    auto until = std::chrono::steady_clock::now() + cfg_.FlushLimit;
    while (!RoomFor(m.size()) && !done_ && !stopped_ && !abandoned_) {
      if (room_.wait_until(lk, until) != std::cv_status::timeout) continue;
      if (!writing_ || sent_ != seen) {
        seen = sent_;
        until = std::chrono::steady_clock::now() + cfg_.FlushLimit;
        continue;
      }
      abandoned_ = true;
      lk.unlock();
      WakeWriter();
      (void)dc_->Close();
      return;
    }
    if (stopped_ || abandoned_ || !RoomFor(m.size())) return;  // the channel closed while waiting
    QueueLocked(m, lk);
  }

  void FireDone() {
    std::shared_ptr<wire::Writer> writer;
    {
      std::lock_guard lk(mu_);
      if (done_) return;
      done_ = true;
      flush_until_ = std::chrono::steady_clock::now() + cfg_.FlushLimit;
      writer = writer_;
    }
    ready_.notify_all();
    room_.notify_all();
    // Its flush has a deadline from now on.
    WakeWriter();
    // Releases the TCP-to-channel task if it waits for the channel to drain.
    if (writer) writer->Close();
  }

  /// Wakes the channel-to-TCP task if it waits for a full socket.
  void WakeWriter() { woken_.Raise(); }

  /// Nothing more is taken from the channel: what waits is dropped and a
  /// delivery waiting for room returns.
  void StopTaking() {
    {
      std::lock_guard lk(mu_);
      stopped_ = true;
      piping_ = false;
      msgs_.clear();
      queued_ = 0;
      spare_.clear();
      spare_bytes_ = 0;
    }
    room_.notify_all();
  }

  /// Moves every queued message (at least one) into out, in order; false
  /// once the queue is empty and the channel has closed. The buffers of the
  /// messages out held before are kept for the next messages to queue, as
  /// far as the queue's bounds go; the queue found empty, a few stay.
  bool TakeAll(std::vector<Piece>& out) {
    std::unique_lock lk(mu_);
    for (auto& piece : out) {
      if (piece.piped > 0) continue;
      std::string& m = piece.bytes;
      // Spares and queued messages together stay within twice the queue's
      // bounds: a full queue beside a full batch being written, the most a
      // forward holds without them. So a stream that keeps the queue full
      // still reads into buffers already written.
      if (spare_.size() + msgs_.size() >= 2 * kQueueMessages ||
          spare_bytes_ + queued_ + m.capacity() > 2 * kQueueBytes)
        break;
      m.clear();
      spare_bytes_ += m.capacity();
      spare_.push_back(std::move(m));
    }
    if (msgs_.empty()) {
      while (spare_.size() > kIdleSpares || spare_bytes_ > kIdleSpareBytes) {
        spare_bytes_ -= spare_.back().capacity();
        spare_.pop_back();
      }
    }
    lk.unlock();
    out.clear();  // what was not kept is freed outside the lock
    lk.lock();
    taker_waits_ = true;
    ready_.wait(lk, [&] { return !msgs_.empty() || done_; });
    taker_waits_ = false;
    if (msgs_.empty()) return false;
    out.reserve(msgs_.size());
    for (auto& m : msgs_) out.push_back(std::move(m));
    msgs_.clear();
    queued_ = 0;
    lk.unlock();
    room_.notify_all();
    return true;
  }

  /// The next queued message; nothing once the queue is empty and the
  /// channel has closed.
  std::optional<Piece> Next() {
    std::vector<Piece> one;
    {
      std::unique_lock lk(mu_);
      taker_waits_ = true;
      ready_.wait(lk, [&] { return !msgs_.empty() || done_; });
      taker_waits_ = false;
      if (msgs_.empty()) return std::nullopt;
      one.push_back(std::move(msgs_.front()));
      msgs_.pop_front();
      queued_ -= one.front().size();
    }
    room_.notify_all();
    return std::move(one.front());
  }

  void Run() {
    auto first = Next();
    if (!first) return;  // closed before the open: nobody to answer

    v1::ForwardOpen open;
    if (first->piped > 0 || !open.ParseFromString(first->bytes) || open.port() == 0 || open.port() > 65535) {
      return Refuse(v1::ForwardRefused::REASON_UNSPECIFIED, "invalid ForwardOpen");
    }
    port_ = open.port();
    if (!cfg_.Enabled) {
      return Refuse(v1::ForwardRefused::REASON_FEATURE_DISABLED, "port forwarding is disabled on this agent");
    }
    const auto& allowed = cfg_.AllowedPorts;
    if (!allowed.empty() && std::find(allowed.begin(), allowed.end(), int64_t{port_}) == allowed.end()) {
      return Refuse(v1::ForwardRefused::REASON_PORT_NOT_ALLOWED,
                    base::Format("port %d is not in allowed_ports", port_));
    }
    if (cfg_.ReservedPorts) {
      auto reserved = cfg_.ReservedPorts();
      if (std::find(reserved.begin(), reserved.end(), port_) != reserved.end()) {
        return Refuse(v1::ForwardRefused::REASON_PORT_NOT_ALLOWED,
                      base::Format("port %d is reserved for the agent's own use", port_));
      }
    }

    auto conn = Dial(AF_INET, static_cast<uint16_t>(port_), cfg_.ConnectLimit);
    if (!conn) conn = Dial(AF_INET6, static_cast<uint16_t>(port_), cfg_.ConnectLimit);
    if (!conn) return Refuse(v1::ForwardRefused::REASON_DIAL_FAILED, conn.error().message());
    std::shared_ptr<Conn> tcp = std::move(*conn);

    if (!dc_->Send(v1::ForwardAccepted().SerializeAsString())) {
      StopTaking();
      ::shutdown(tcp->fd, SHUT_RDWR);
      (void)dc_->Close();
      return;
    }
    auto writer = wire::NewWriterWatermarks(dc_, kLowWater, kHighWater);
    bool closed;
    {
      std::lock_guard lk(mu_);
      writer_ = writer;
      closed = done_;
      piping_ = !stopped_;
    }
    if (closed) writer->Close();

    log_.Info("forward open", {{"port", port_}});
    auto self = shared_from_this();
    // The tasks own the connection: it closes when both have ended,
    // however long the channel keeps this object.
    if (!Go([self, tcp] {
          base::SetThreadName("fwd.to-tcp");
          self->ChannelToTCP(*tcp);
        })) {
      log_.Error("forward task not started", {{"port", port_}});
      StopTaking();
      ::shutdown(tcp->fd, SHUT_RDWR);
      (void)dc_->Close();
      return;
    }
    if (!Go([self, writer, tcp] {
          base::SetThreadName("fwd.from-tcp");
          self->TCPToChannel(*tcp, *writer);
        })) {
      log_.Error("forward task not started", {{"port", port_}});
      (void)dc_->Close();  // ends the other task, which closes the connection
    }
  }

  void Refuse(v1::ForwardRefused::Reason reason, const std::string& msg) {
    StopTaking();
    v1::ForwardRefused r;
    r.set_reason(reason);
    r.set_message(msg);
    std::string bytes;
    if (r.SerializeToString(&bytes)) (void)dc_->Send(bytes);
    log_.Info("forward refused", {{"reason", static_cast<int>(reason)}, {"msg", msg}});
    (void)dc_->Close();
  }

  /// Waits until the socket can take more bytes. Once the channel has
  /// closed the wait has a deadline; false when it has passed.
  bool WaitWritable(const Conn& tcp) {
    for (;;) {
      base::Waiter::Deadline until;
      {
        std::lock_guard lk(mu_);
        if (abandoned_) return false;
        if (done_) until = flush_until_;
      }
      if (until && std::chrono::steady_clock::now() >= *until) return false;
      // Once the channel has closed, only the flush limit ends the wait.
      const base::Waiter plain;
      switch ((until ? plain : wake_).Wait(tcp.fd, POLLOUT, until)) {
        case base::Wake::kReady:
          return true;  // writable, or failed: the next send tells which
        case base::Wake::kStopped:
          continue;  // closed or given up: looked at above
        case base::Wake::kTimedOut:
        case base::Wake::kFailed:
          return false;
      }
    }
  }

  void ChannelToTCP(const Conn& tcp) {
    // Runs until the channel has closed and what it delivered before is
    // written, so the local server gets the client's last bytes before the
    // end of its input. What queued while a write was under way goes out
    // together in the next one. A server that does not take them within
    // the flush limit after the close loses them.
    {
      std::lock_guard lk(mu_);
      writing_ = true;
    }
    std::vector<Piece> batch;
    bool gave_up = false;
    auto wait = [&] { return WaitWritable(tcp); };
    while (TakeAll(batch)) {
      const uint64_t before = sent_;
      bool ok = true;
      for (size_t i = 0; ok && i < batch.size();) {
        size_t j = i;
        while (j < batch.size() && batch[j].piped == 0) ++j;
        if (j > i) ok = WriteAll(tcp.fd, std::span<const Piece>(batch).subspan(i, j - i), wait, sent_);
        if (ok && j < batch.size()) {
          const Piece& piece = batch[j];
          int rd;
          {
            // The reader splices into another pipe meanwhile, if it can.
            std::lock_guard lk(mu_);
            draining_ = piece.pipe;
            rd = pipes_[piece.pipe].rd.get();
          }
          const uint64_t at = sent_;
          ok = SpliceAll(rd, tcp.fd, piece.piped, wait, sent_);
          std::lock_guard lk(mu_);
          pipes_[piece.pipe].bytes -= static_cast<size_t>(sent_ - at);
          draining_ = -1;
        }
        i = j + 1;
      }
      if (!ok) {
        size_t left = 0;
        for (const auto& m : batch) left += m.size();
        left -= static_cast<size_t>(sent_ - before);
        {
          std::lock_guard lk(mu_);
          gave_up = done_ || abandoned_;
          left += queued_;
        }
        if (gave_up) {
          log_.Info("forward dropped bytes the server did not take in time",
                    {{"port", port_}, {"bytes", static_cast<uint64_t>(left)}});
        }
        (void)dc_->Close();
        break;
      }
    }
    StopTaking();
    batch.clear();
    batch.shrink_to_fit();
    if (gave_up) {
      // The socket's own buffer goes too: the connection is reset when its
      // descriptor closes.
      linger l{1, 0};
      (void)::setsockopt(tcp.fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    } else {
      ::shutdown(tcp.fd, SHUT_WR);
    }
    // Also ends the other task's read; the descriptor closes with the last owner.
    ::shutdown(tcp.fd, SHUT_RDWR);
  }

  void TCPToChannel(const Conn& tcp, wire::Writer& writer) {
    // A channel that takes the stream from the socket itself (the local
    // client socket's) gets it without its bytes passing through this
    // process; any other gets what is read here.
    bool moved = true;
    for (std::optional<wire::WriteResult> r; moved;) {
      r = writer.WriteFrom(tcp.fd, kReadSize);
      moved = r.has_value();
      if (moved && (!r->ok() || r->n == 0)) break;
    }
    std::string buf(moved ? 0 : kReadSize, '\0');
    while (!moved) {
      ssize_t n = ::recv(tcp.fd, buf.data(), buf.size(), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        WaitReadable(tcp.fd);
        continue;
      }
      if (n <= 0) break;
      if (!writer.Write(std::string_view(buf.data(), static_cast<size_t>(n))).ok()) break;
    }
    writer.Close();
    (void)dc_->Close();
    log_.Debug("forward closed", {{"port", port_}});
  }

  const std::shared_ptr<DataChannel> dc_;
  const Config cfg_;
  const base::Logger log_;
  uint32_t port_ = 0;

  std::mutex mu_;
  std::condition_variable ready_;  // a message came or the channel closed
  std::condition_variable room_;   // the queue has room, or nothing more is taken
  std::deque<Piece> msgs_;
  size_t queued_ = 0;  // bytes in msgs_, those in the pipe included
  struct Pipe {
    base::Fd rd, wr;      // made at the first use
    bool failed = false;  // it could not be made
    size_t bytes = 0;     // spliced in and not yet written to the server
  };
  Pipe pipes_[kPipes];  // the pipes of spliced messages
  int fill_ = 0;        // the pipe spliced into
  int draining_ = -1;   // the pipe the channel-to-TCP task writes from, or -1
  bool piping_ = false;             // the server is connected: the pipe may take messages
  std::vector<std::string> spare_;  // empty buffers of written messages, for the next ones
  size_t spare_bytes_ = 0;          // their capacity
  bool taker_waits_ = false;        // the channel-to-TCP task sleeps on ready_
  bool done_ = false;               // the channel has closed
  bool stopped_ = false;            // the channel-to-TCP task has ended: nothing more is taken
  bool writing_ = false;            // the channel-to-TCP task runs
  bool abandoned_ = false;          // the server took nothing for the flush limit: the forward ends
  std::chrono::steady_clock::time_point flush_until_;  // set with done_
  std::atomic<uint64_t> sent_{0};  // bytes written to the server so far
  std::shared_ptr<wire::Writer> writer_;
  base::Stop woken_;          // raised once the channel has closed or the forward was given up
  const base::Waiter wake_;   // a socket wait that woken_ ends
};

}  // namespace

void Serve(std::shared_ptr<DataChannel> ch, Config cfg, base::Logger log) {
  if (!ch) return;
  if (!log.handler()) log = base::DefaultLogger();
  log = log.With("channel", ch->Label());
  std::make_shared<Forwarder>(std::move(ch), std::move(cfg), std::move(log))->Start();
}

}  // namespace quenlor::forward
