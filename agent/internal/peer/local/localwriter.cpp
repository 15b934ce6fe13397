#include "agent/internal/peer/local/localwriter.h"

#include <fcntl.h>
#include <poll.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>

#include "agent/internal/peer/local/localchannel.h"
#include "agent/internal/peer/local/localconn.h"
#include "agent/internal/peer/local/localtasks.h"
#include "pkg/base/file.h"
#include "pkg/base/platform.h"

namespace quenlor::peer {

using namespace std::chrono_literals;

namespace {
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
// The socket's send buffer while channels share the connection, and how
// long it stays so after they last did (see FitSendBuffer).
constexpr int kSharedSendBuffer = 16u << 10;
constexpr auto kSharedHold = 100ms;
// What SendFrom counts of the socket's buffer per frame: beyond the bytes,
// the system keeps at most two buffers of bookkeeping (header and payload)
// per frame, some 1.5 KiB; a frame goes only with room for it and the
// margin, so the write never waits.
constexpr size_t kPipeFrameCost = 2048;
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

LocalWriter::LocalWriter(LocalConn& conn) : conn_(conn), fd_(conn.fd()) {}

bool LocalWriter::Start(std::shared_ptr<LocalConn> owner) {
  {
    std::lock_guard lk(qmu_);
    socklen_t len = sizeof bulk_buffer_;
    if (::getsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &bulk_buffer_, &len) != 0) bulk_buffer_ = 0;
    writer_ = true;
  }
  const std::shared_ptr<LocalTasks>& tasks = conn_.tasks();
  tasks->Add();
  try {
    task_.Go([this, self = std::move(owner), tasks]() mutable {
      WriteLoop();
      self.reset();
      tasks->Done();
    });
  } catch (const std::system_error& e) {
    tasks->Done();
    {
      std::lock_guard lk(qmu_);
      writer_ = false;
    }
    conn_.log().Error("local client writer not started", {{"err", e.what()}});
    return false;
  }
  return true;
}

void LocalWriter::Stop() {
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
  task_.JoinAll();
}

bool LocalWriter::Dead() {
  std::lock_guard lk(qmu_);
  return dead_;
}

bool LocalWriter::Idle() {
  std::lock_guard lk(qmu_);
  return q_frames_ == 0 && !busy_;
}

/// One system call's worth of frames: where each piece's bytes are and
/// which queue it belongs to, in the order they go out.
struct LocalWriter::Batch {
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

void LocalWriter::LetWaitersGo() {
  if (!QueueWanted()) return;
  std::unique_lock lk(waiters_mu_);
  waiters_cv_.wait(lk, [&] { return !QueueWanted(); });
}

std::unique_lock<std::mutex> LocalWriter::LockQueue() {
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

base::Status LocalWriter::WriteFrame(uint8_t kind, uint32_t id, std::string_view payload, LocalChannel* ch) {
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
    if (!copy && q_bytes_ + total > conn_.options().max_queued) {
      overflow = q_bytes_;
      FailLocked("", 0);
    } else {
      spare = TakeSpareLocked(total);
    }
  }
  if (overflow) {
    conn_.log().Warn("local client not reading; closing the connection",
                     {{"queued", *overflow}, {"limit", conn_.options().max_queued}});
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

base::Status LocalWriter::WriteDataFrames(uint32_t id, std::span<const std::string_view> payloads, LocalChannel* ch,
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

std::optional<LocalWriter::SocketRoom> LocalWriter::SocketRoomLocked() {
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

base::Result<LocalWriter::PipeStep> LocalWriter::WriteDataFromPipe(uint32_t id, const RelayPipes& pipes, size_t left,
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

bool LocalWriter::QueueStagedLocked(uint32_t id, int stage, std::span<const size_t> frames, size_t went,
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

void LocalWriter::QueuePartialLocked(uint32_t id, const char* header, std::string_view payload, size_t done,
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

void LocalWriter::QueueLocked(uint32_t id, std::string bytes, LocalChannel* ch, uint64_t payload, bool control) {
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

void LocalWriter::FillBatch(Batch& b) {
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

void LocalWriter::CommitBatch(const Batch& b, size_t n,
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

std::string LocalWriter::TakeSpareLocked(size_t want) {
  std::string s;
  if (!spare_.empty() && spare_.back().capacity() >= want) {
    s = std::move(spare_.back());
    spare_.pop_back();
    spare_bytes_ -= s.capacity();
  }
  s.reserve(want);
  return s;
}

void LocalWriter::KeepSpareLocked(std::string&& s) {
  if (spare_.size() >= kSpareBuffers || spare_bytes_ + s.capacity() > kSpareBytes) return;
  s.clear();
  spare_bytes_ += s.capacity();
  spare_.push_back(std::move(s));
}

void LocalWriter::TrimSparesLocked(size_t keep) {
  while (spare_.size() > keep) {
    spare_bytes_ -= spare_.back().capacity();
    spare_.pop_back();
  }
}

std::vector<LocalWriter::Out> LocalWriter::DropQueuesLocked() {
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

void LocalWriter::FailLocked(std::string_view why, int err) {
  if (dead_) return;
  dead_ = true;
  if (!why.empty() && !conn_.aborting())
    conn_.log().Debug("local client connection failed", {{"op", why}, {"err", base::ErrnoError(err)}});
  // Wakes the reader and the writer; the reader then shuts the connection down.
  ::shutdown(fd_, SHUT_RDWR);
  wcv_.notify_all();
  conn_.NotifyIdle();
}

void LocalWriter::FitSendBuffer(bool shared) {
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

void LocalWriter::FitSendBufferForDirect(uint32_t id) {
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

void LocalWriter::FitBatchToRoom(Batch& b) {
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

void LocalWriter::WriteLoop() {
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
    if (empty) conn_.NotifyIdle();
    lk = LockQueue();
  }
  std::vector<Out> dropped = DropQueuesLocked();
  writer_ = false;
  lk.unlock();
  // Whatever waits for the channels to drain is released; their sends fail from now on.
  for (auto& o : dropped)
    if (o.ch) o.ch->Drained(o.payload);
  conn_.NotifyIdle();
}

size_t LocalWriter::QueuedFramesForTest() {
  std::lock_guard lk(qmu_);
  return q_frames_;
}

}  // namespace quenlor::peer
