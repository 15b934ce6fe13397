#include "agent/internal/exec/attachment.h"

#include <utility>

#include "agent/internal/exec/internal.h"
#include "agent/internal/exec/registry.h"

namespace quenlor::exec {

Attachment::Attachment(std::shared_ptr<Execer> ex, std::shared_ptr<Session> s, size_t target, size_t group)
    : ex_(std::move(ex)), s_(std::move(s)), target_(target), group_(group) {}

void Attachment::Start() {
  RunDetached([self = shared_from_this()] { self->Run(); });
}

void Attachment::SetReplay(std::vector<std::string> frames, uint64_t base, bool full, uint64_t next) {
  std::lock_guard l(mu_);
  replay_ = std::move(frames);
  replay_base_ = base;
  replay_full_ = full;
  next_ = next;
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
  std::vector<std::string> frames;
  uint64_t seq;
  bool full;
  {
    std::lock_guard l(mu_);
    frames.swap(replay_);
    seq = replay_base_;
    full = replay_full_;
  }
  std::vector<ReplayChunk> chunks;
  if (frames.empty()) {
    chunks.push_back({GzipFrames(frames, 0, 0), 0});
  } else {
    chunks = PackReplay(frames, target_, group_);
  }
  for (size_t i = 0; i < chunks.size(); ++i) {
    v1::ExecFrame f;
    auto* r = f.mutable_replay();
    r->set_base_seq(seq);
    r->set_full_resync(full && i == 0);
    r->set_frames_gz(std::move(chunks[i].gz));
    std::string bytes = Encode(f);
    if (auto st = ex_->sender.Send(bytes); !st) {
      if (ex_->sender.aborted()) return false;
      ex_->log.Warn("replay batch send failed", {{"session", s_->id},
                                                 {"bytes", static_cast<uint64_t>(bytes.size())},
                                                 {"frames", static_cast<uint64_t>(chunks[i].n)},
                                                 {"err", st.error().message()}});
      GiveUp("replay could not be delivered: " + st.error().message());
      return false;
    }
    progress_.fetch_add(1, std::memory_order_relaxed);
    seq += chunks[i].n;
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
        batch.push_back(s_->frames[i]);
        bytes += s_->frames[i].size();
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
