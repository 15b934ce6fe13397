#include "agent/internal/exec/attachment.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "agent/internal/exec/internal.h"
#include "agent/internal/exec/registry.h"

namespace quenlor::exec {

size_t ReplayShares::Share(size_t most) const {
  const size_t n = std::max<size_t>(active_.load(std::memory_order_relaxed), 1);
  return std::min(most, std::max<size_t>(total_ / n, 1));
}

Attachment::Attachment(std::shared_ptr<Execer> ex, std::shared_ptr<Session> s, ReplayShares& shares, size_t target,
                       size_t group)
    : ex_(std::move(ex)), s_(std::move(s)), shares_(shares), target_(target), group_(group) {}

void Attachment::Start() {
  RunDetached([self = shared_from_this()] { self->Run(); });
}

void Attachment::SetReplay(uint64_t first, uint64_t end, bool full) {
  next_ = first;
  replay_end_ = end;
  replay_full_ = full;
}

void Attachment::Stored() {
  {
    std::lock_guard l(mu_);
    pending_ = true;
  }
  cv_.notify_all();
}

void Attachment::FellBehind() {
  {
    std::lock_guard l(mu_);
    behind_ = true;
  }
  ex_->sender.Abort();
  cv_.notify_all();
}

void Attachment::Stop() {
  {
    std::lock_guard l(mu_);
    stopped_ = true;
  }
  cv_.notify_all();
  s_->WakeHeld();
}

bool Attachment::Holds() {
  std::lock_guard l(mu_);
  return !stopped_ && !behind_ && !ended_;
}

void Attachment::GiveUp(const std::string& why) {
  ex_->log.Warn("exec attachment closed", {{"session", s_->id}, {"err", why}});
  ex_->Fail(why);
}

bool Attachment::SendReplay() {
  ReplayShares::Turn turn(shares_);
  bool first = true;
  for (;;) {
    {
      std::lock_guard l(mu_);
      if (stopped_) return false;
    }
    if (!first) {
      {
        std::lock_guard l(s_->mu);
        if (next_ >= replay_end_) break;
      }
      // The next share is read once what was sent before has mostly left,
      // so that a replay holds about a share and the channel's low watermark.
      if (!ex_->sender.WaitLow()) return false;
    }
    // The next share of the replay, copied out of the buffer; the frames
    // after it stay there, held for this attachment like live ones.
    std::vector<std::string> group;
    uint64_t seq;
    bool full;
    {
      std::lock_guard l(s_->mu);
      seq = next_;
      full = replay_full_;
      if (seq < replay_end_) {
        if (seq < s_->base_seq) {
          // Gone unsent: the pumps stored on past a stalled client, or a
          // later channel took the session over and nothing was held.
          if (s_->cur.get() != this) return true;
          std::lock_guard al(mu_);
          behind_ = true;
          return false;
        }
        const size_t share = shares_.Share(group_);
        size_t bytes = 0;
        for (uint64_t i = seq - s_->base_seq; i < s_->frames.size() && seq + group.size() < replay_end_; ++i) {
          const size_t size = s_->frames.FrameSize(i);
          if (!group.empty() && bytes + size > share) break;
          group.push_back(s_->frames.Frame(i));
          bytes += size;
        }
        next_ += group.size();
      }
    }
    std::vector<ReplayChunk> chunks;
    if (group.empty()) {
      // Nothing to replay: one empty batch tells where the live frames start.
      chunks.push_back({GzipFrames(group, 0, 0), 0});
    } else {
      s_->hold_cv.notify_all();  // what it copied out may go now
      chunks = PackReplay(group, target_, group_);
      std::vector<std::string>().swap(group);  // before the sends wait for room
    }
    for (auto& chunk : chunks) {
      v1::ExecFrame f;
      auto* r = f.mutable_replay();
      r->set_base_seq(seq);
      r->set_full_resync(full && first);
      r->set_frames_gz(std::move(chunk.gz));
      first = false;
      std::string bytes = Encode(f);
      if (auto st = ex_->sender.Send(bytes); !st) {
        if (ex_->sender.aborted()) return false;
        ex_->log.Warn("replay batch send failed", {{"session", s_->id},
                                                   {"bytes", static_cast<uint64_t>(bytes.size())},
                                                   {"frames", static_cast<uint64_t>(chunk.n)},
                                                   {"err", st.error().message()}});
        GiveUp("replay could not be delivered: " + st.error().message());
        return false;
      }
      progress_.fetch_add(1, std::memory_order_relaxed);
      seq += chunk.n;
    }
  }
  return true;
}

void Attachment::Run() {
  // How much one pull copies out of the session's buffer.
  constexpr size_t kPullBytes = 256u << 10;
  bool ok = SendReplay();
  while (ok) {
    {
      std::unique_lock l(mu_);
      cv_.wait(l, [&] { return stopped_ || behind_ || pending_; });
      if (stopped_ || behind_) break;
      pending_ = false;
    }
    std::vector<std::string> batch;
    {
      std::lock_guard l(s_->mu);
      if (s_->cur.get() != this) break;  // a later channel took over the live frames
      if (next_ < s_->base_seq) {
        std::lock_guard al(mu_);
        behind_ = true;
        break;
      }
      size_t bytes = 0;
      for (uint64_t i = next_ - s_->base_seq; i < s_->frames.size() && bytes < kPullBytes; ++i) {
        batch.push_back(s_->frames.Frame(i));
        bytes += batch.back().size();
      }
      next_ += batch.size();
      if (next_ < s_->base_seq + s_->frames.size()) {
        std::lock_guard al(mu_);
        pending_ = true;
      }
    }
    if (!batch.empty()) s_->hold_cv.notify_all();  // what it pulled may go now
    for (const auto& frame : batch) {
      if (auto st = ex_->sender.Send(frame); !st) {
        if (!ex_->sender.aborted()) GiveUp("output could not be delivered: " + st.error().message());
        ok = false;
        break;
      }
      progress_.fetch_add(1, std::memory_order_relaxed);
    }
  }
  bool behind;
  {
    std::lock_guard l(mu_);
    behind = behind_ && !stopped_;
    ended_ = true;
  }
  s_->WakeHeld();
  if (behind && !ex_->Done()) GiveUp("output fell behind; reattach to resume");
}

}  // namespace quenlor::exec
