#include "agent/internal/exec/sender.h"

namespace quenlor::exec {

FrameSender::FrameSender(peer::DataChannelPtr ch, uint64_t low, uint64_t high)
    : ch_(std::move(ch)), st_(std::make_shared<State>()), low_(low), high_(high) {
  // The channel may keep the callback after the sender is gone, so it holds
  // only the shared flags.
  ch_->OnBufferedAmountLow(low, [st = st_] {
    {
      std::lock_guard l(st->mu);
      st->low = true;
    }
    st->cond.notify_all();
  });
}

base::Status FrameSender::Send(std::string_view msg) {
  {
    std::unique_lock l(st_->mu);
    for (;;) {
      if (st_->aborted) return base::Fail("send aborted");
      if (ch_->BufferedAmount() < high_) break;
      st_->low = false;
      st_->cond.wait(l, [this] { return st_->low || st_->aborted; });
    }
  }
  return ch_->Send(msg);
}

base::Status FrameSender::WaitLow() {
  std::unique_lock l(st_->mu);
  for (;;) {
    if (st_->aborted) return base::Fail("send aborted");
    // Checked under the flags' lock: a drain past the watermark after this
    // check wakes the wait below.
    if (ch_->BufferedAmount() <= low_) return base::Ok();
    st_->low = false;
    st_->cond.wait(l, [this] { return st_->low || st_->aborted; });
  }
}

void FrameSender::Abort() {
  {
    std::lock_guard l(st_->mu);
    st_->aborted = true;
  }
  st_->cond.notify_all();
}

bool FrameSender::aborted() {
  std::lock_guard l(st_->mu);
  return st_->aborted;
}

}  // namespace quenlor::exec
