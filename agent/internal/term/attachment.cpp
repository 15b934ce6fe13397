#include "agent/internal/term/attachment.h"

namespace quenlor::term {

Attachment::Attachment(std::shared_ptr<Channel> ch, std::string client, uint32_t c, uint32_t r, Tasks tasks)
    : cols(c), rows(r), ch_(std::move(ch)), client_(std::move(client)), tasks_(std::move(tasks)) {
  w_ = wire::NewWriterWatermarks(ch_, kLowWater, kHighWater);
}

Attachment::~Attachment() = default;

std::shared_ptr<Attachment> Attachment::Make(std::shared_ptr<Channel> ch, std::string client, uint32_t cols,
                                             uint32_t rows, Tasks tasks) {
  std::shared_ptr<Attachment> a(new Attachment(std::move(ch), std::move(client), cols, rows, tasks));
  tasks.Go([a] { a->Run(); });
  return a;
}

void Attachment::Run() {
  for (;;) {
    std::shared_ptr<const std::string> chunk;
    {
      std::unique_lock lk(mu_);
      // A claimed write goes first: it was handed over before anything
      // that is queued now.
      // Set and cleared under the lock that the wait gives up while it
      // sleeps: whoever reads it true finds the sender asleep.
      sender_waits_ = true;
      wake_.wait(lk, [&] { return closed_ || (!writing_ && (!queue_.empty() || closing_)); });
      sender_waits_ = false;
      if (closed_ || queue_.empty()) break;
      chunk = std::move(queue_.front());
      queue_.pop_front();
      pending_ -= chunk->size();
      writing_ = true;
    }
    bool ok = w_->Write(*chunk).ok();
    {
      std::lock_guard lk(mu_);
      writing_ = false;
    }
    if (!ok) {
      Lost();
      return;
    }
  }
  Close();
}

void Attachment::Lost() {
  bool was_closed = Closed();
  Close();
  std::function<void()> fn;
  {
    std::lock_guard lk(mu_);
    if (!was_closed && !closing_) fn = std::move(on_lost_);
  }
  if (fn) fn();
}

bool Attachment::SenderWaits() const {
  std::lock_guard lk(mu_);
  return sender_waits_;
}

void Attachment::SetOnLost(std::function<void()> fn) {
  std::lock_guard lk(mu_);
  on_lost_ = std::move(fn);
}

bool Attachment::Send(std::string_view p) {
  if (p.empty()) return true;
  return Send(std::make_shared<const std::string>(p));
}

bool Attachment::Send(const std::shared_ptr<const std::string>& piece) {
  if (piece->empty()) return true;
  {
    std::lock_guard lk(mu_);
    if (closed_ || closing_) return false;
    if (pending_ + piece->size() <= kMaxPending) {
      queue_.push_back(piece);
      pending_ += piece->size();
      wake_.notify_one();
      return true;
    }
  }
  // Closing calls into the channel, which may call back into the manager:
  // never under the caller's locks.
  tasks_.Go([self = shared_from_this()] { self->Lost(); });
  return false;
}

bool Attachment::Claim(size_t n) {
  if (n == 0 || n > kDirectMax || !ch_->SendNeverWaits()) return false;
  // Only this screen's writes raise the amount, and none runs while the
  // claim holds: below the mark now, the writer will not wait.
  if (ch_->BufferedAmount() + n >= kHighWater) return false;
  std::lock_guard lk(mu_);
  if (closed_ || closing_ || writing_ || !queue_.empty()) return false;
  writing_ = true;
  return true;
}

void Attachment::WriteClaimed(std::string_view p) {
  bool ok = w_->Write(p).ok();
  bool wake;
  {
    std::lock_guard lk(mu_);
    writing_ = false;
    // The sender waits only for queued pieces or a finish; after a lone
    // echo it has neither, and waking it would cost a thread switch.
    wake = !queue_.empty() || closing_;
  }
  if (wake) wake_.notify_one();
  // Closing calls into the channel and the manager: not on the caller's turn.
  if (!ok) tasks_.Go([self = shared_from_this()] { self->Lost(); });
}

void Attachment::Close() {
  {
    std::lock_guard lk(mu_);
    // Closing the channel may call straight back in here (its close
    // callback drops the attachment): the second call returns at once.
    if (closed_) return;
    closed_ = true;
    queue_.clear();
    pending_ = 0;
  }
  wake_.notify_all();
  w_->Close();
  // The channel of a screen that stopped reading may hold its Close up (its
  // connection is full); whoever closes the screen must not wait for that.
  tasks_.Go([ch = ch_] { (void)ch->Close(); });
}

void Attachment::Finish() {
  {
    std::lock_guard lk(mu_);
    closing_ = true;
  }
  wake_.notify_all();
}

bool Attachment::Closed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

}  // namespace quenlor::term
